// The codes the BIOS keyboard service hands out: scan code * 256 + ASCII code, with the Shift,
// Ctrl and Alt variants of the standard PC (enhanced 101/102-key, US layout) tables. Every host
// that brings keys (key script, terminal, window) turns what it sees into these codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dos::bios_key {
constexpr uint16_t kEsc = 0x011B;
constexpr uint16_t kEnter = 0x1C0D;
constexpr uint16_t kBackspace = 0x0E08;
constexpr uint16_t kTab = 0x0F09;
constexpr uint16_t kShiftTab = 0x0F00;
constexpr uint16_t kSpace = 0x3920;
constexpr uint16_t kUp = 0x4800;
constexpr uint16_t kDown = 0x5000;
constexpr uint16_t kLeft = 0x4B00;
constexpr uint16_t kRight = 0x4D00;
constexpr uint16_t kHome = 0x4700;
constexpr uint16_t kEnd = 0x4F00;
constexpr uint16_t kPgUp = 0x4900;
constexpr uint16_t kPgDn = 0x5100;
constexpr uint16_t kIns = 0x5200;
constexpr uint16_t kDel = 0x5300;
constexpr uint16_t kF1 = 0x3B00;
constexpr uint16_t kF2 = 0x3C00;
constexpr uint16_t kF3 = 0x3D00;
constexpr uint16_t kF4 = 0x3E00;
constexpr uint16_t kF5 = 0x3F00;
constexpr uint16_t kF6 = 0x4000;
constexpr uint16_t kF7 = 0x4100;
constexpr uint16_t kF8 = 0x4200;
constexpr uint16_t kF9 = 0x4300;
constexpr uint16_t kF10 = 0x4400;
constexpr uint16_t kF11 = 0x8500;
constexpr uint16_t kF12 = 0x8600;
constexpr uint16_t kCtrlC = 0x2E03;
}  // namespace dos::bios_key

namespace dos {

enum class KeyModifier { None, Shift, Ctrl, Alt };

// The keys that have names rather than a character of their own.
enum class NamedKey {
  Esc, Enter, Backspace, Tab, Space,
  Up, Down, Left, Right, Home, End, PgUp, PgDn, Ins, Del,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// The code of a named key with at most one modifier held. Every named key has all four.
uint16_t BiosKeyFor(NamedKey key, KeyModifier modifier);

// Parses a key name: Esc Enter Backspace Tab Space Left Right Up Down Home End PgUp PgDn Ins
// Del F1..F12 (also Escape Return Insert Delete PageUp PageDown), optionally after one of the
// prefixes Shift+ Ctrl+ Alt+. After a prefix a single character names the key that carries it
// on a US keyboard (Alt+X, Ctrl+C, Shift+1, Alt+-). Case is ignored, except that a bare single
// character is not a name (the key script writes text in quotes). nullopt when the name is
// unknown or the combination has no code in the tables.
std::optional<uint16_t> BiosKeyByName(std::string_view name);

// The code a US keyboard produces for a character: a printable ASCII character comes with the
// scan code of its key ('a' 0x1E61, 'A' 0x1E41); a control character with that of its Ctrl
// combination (0x01 0x1E01 Ctrl+A), except the four that have keys of their own (0x08
// Backspace, 0x09 Tab, 0x0D Enter, 0x1B Esc); 0x7F is Ctrl+Backspace; a byte 0x80..0xFF
// (entered with Alt and the keypad on a PC) comes with scan code 0.
uint16_t BiosKeyForChar(char c);

}  // namespace dos
