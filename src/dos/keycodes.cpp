/*
 * Turns key names and characters into BIOS key codes by searching two fixed tables, one for named
 * keys and one for US character keys. A name is lowercased, stripped of one modifier prefix,
 * mapped through the aliases and then looked up, first among the named keys and then, if a
 * modifier was given, among the character keys. A character goes the other way, from its ASCII
 * value back to the key that produces it. The tables are constant and nothing is kept between
 * calls.
 */
#include "dos/keycodes.h"

#include <array>
#include <cctype>
#include <string>

namespace dos {
namespace {

// The named keys, one a line: plain, with Shift, with Ctrl, with Alt. The grey cursor keys
// give their plain code with Shift (the BIOS reports no shift state in the code); Alt with
// them, Ctrl+Tab, Alt+Esc/Enter/Backspace/Tab and F11/F12 are the enhanced keyboard's codes.
struct NamedRow {
  // Must equal the row's position in the table, because BiosKeyFor indexes by the enum value
  // instead of searching.
  NamedKey key;
  // Lowercase, since it is compared with text that has already been lowercased.
  std::string_view name;
  uint16_t plain, shift, ctrl, alt;
};
// The rows follow the order of NamedKey exactly. A key added to the enum needs its row at the same
// place, or the keys after it return their neighbours' codes.
constexpr std::array<NamedRow, 27> kNamedKeys = {{
    {NamedKey::Esc,       "esc",       0x011B, 0x011B, 0x011B, 0x0100},
    {NamedKey::Enter,     "enter",     0x1C0D, 0x1C0D, 0x1C0A, 0x1C00},
    {NamedKey::Backspace, "backspace", 0x0E08, 0x0E08, 0x0E7F, 0x0E00},
    {NamedKey::Tab,       "tab",       0x0F09, 0x0F00, 0x9400, 0xA500},
    {NamedKey::Space,     "space",     0x3920, 0x3920, 0x3920, 0x3920},
    {NamedKey::Up,        "up",        0x4800, 0x4800, 0x8D00, 0x9800},
    {NamedKey::Down,      "down",      0x5000, 0x5000, 0x9100, 0xA000},
    {NamedKey::Left,      "left",      0x4B00, 0x4B00, 0x7300, 0x9B00},
    {NamedKey::Right,     "right",     0x4D00, 0x4D00, 0x7400, 0x9D00},
    {NamedKey::Home,      "home",      0x4700, 0x4700, 0x7700, 0x9700},
    {NamedKey::End,       "end",       0x4F00, 0x4F00, 0x7500, 0x9F00},
    {NamedKey::PgUp,      "pgup",      0x4900, 0x4900, 0x8400, 0x9900},
    {NamedKey::PgDn,      "pgdn",      0x5100, 0x5100, 0x7600, 0xA100},
    {NamedKey::Ins,       "ins",       0x5200, 0x5200, 0x9200, 0xA200},
    {NamedKey::Del,       "del",       0x5300, 0x5300, 0x9300, 0xA300},
    {NamedKey::F1,        "f1",        0x3B00, 0x5400, 0x5E00, 0x6800},
    {NamedKey::F2,        "f2",        0x3C00, 0x5500, 0x5F00, 0x6900},
    {NamedKey::F3,        "f3",        0x3D00, 0x5600, 0x6000, 0x6A00},
    {NamedKey::F4,        "f4",        0x3E00, 0x5700, 0x6100, 0x6B00},
    {NamedKey::F5,        "f5",        0x3F00, 0x5800, 0x6200, 0x6C00},
    {NamedKey::F6,        "f6",        0x4000, 0x5900, 0x6300, 0x6D00},
    {NamedKey::F7,        "f7",        0x4100, 0x5A00, 0x6400, 0x6E00},
    {NamedKey::F8,        "f8",        0x4200, 0x5B00, 0x6500, 0x6F00},
    {NamedKey::F9,        "f9",        0x4300, 0x5C00, 0x6600, 0x7000},
    {NamedKey::F10,       "f10",       0x4400, 0x5D00, 0x6700, 0x7100},
    {NamedKey::F11,       "f11",       0x8500, 0x8700, 0x8900, 0x8B00},
    {NamedKey::F12,       "f12",       0x8600, 0x8800, 0x8A00, 0x8C00},
}};

// The second name has to be spelled as in kNamedKeys, where the lookup continues after the
// replacement.
struct Alias {
  std::string_view alias, name;
};
constexpr std::array<Alias, 6> kAliases = {{
    {"escape", "esc"}, {"return", "enter"}, {"insert", "ins"},
    {"delete", "del"}, {"pageup", "pgup"},  {"pagedown", "pgdn"},
}};

// The character keys of the US layout by scan code: the character without and with Shift,
// and the codes with Ctrl and with Alt (0: the key gives none).
struct CharRow {
  uint8_t scan;
  char plain, shifted;
  // The low byte of a nonzero ctrl code is the control character itself, which BiosKeyForChar
  // relies on to search backwards: 0x1E01 is found for 0x01.
  uint16_t ctrl, alt;
};
// A character appears in one row only, so the order of the rows does not affect a search. Space is
// absent and is handled by the callers.
constexpr std::array<CharRow, 47> kCharKeys = {{
    {0x02, '1', '!', 0x0000, 0x7800}, {0x03, '2', '@', 0x0300, 0x7900},
    {0x04, '3', '#', 0x0000, 0x7A00}, {0x05, '4', '$', 0x0000, 0x7B00},
    {0x06, '5', '%', 0x0000, 0x7C00}, {0x07, '6', '^', 0x071E, 0x7D00},
    {0x08, '7', '&', 0x0000, 0x7E00}, {0x09, '8', '*', 0x0000, 0x7F00},
    {0x0A, '9', '(', 0x0000, 0x8000}, {0x0B, '0', ')', 0x0000, 0x8100},
    {0x0C, '-', '_', 0x0C1F, 0x8200}, {0x0D, '=', '+', 0x0000, 0x8300},
    {0x10, 'q', 'Q', 0x1011, 0x1000}, {0x11, 'w', 'W', 0x1117, 0x1100},
    {0x12, 'e', 'E', 0x1205, 0x1200}, {0x13, 'r', 'R', 0x1312, 0x1300},
    {0x14, 't', 'T', 0x1414, 0x1400}, {0x15, 'y', 'Y', 0x1519, 0x1500},
    {0x16, 'u', 'U', 0x1615, 0x1600}, {0x17, 'i', 'I', 0x1709, 0x1700},
    {0x18, 'o', 'O', 0x180F, 0x1800}, {0x19, 'p', 'P', 0x1910, 0x1900},
    {0x1A, '[', '{', 0x1A1B, 0x1A00}, {0x1B, ']', '}', 0x1B1D, 0x1B00},
    {0x1E, 'a', 'A', 0x1E01, 0x1E00}, {0x1F, 's', 'S', 0x1F13, 0x1F00},
    {0x20, 'd', 'D', 0x2004, 0x2000}, {0x21, 'f', 'F', 0x2106, 0x2100},
    {0x22, 'g', 'G', 0x2207, 0x2200}, {0x23, 'h', 'H', 0x2308, 0x2300},
    {0x24, 'j', 'J', 0x240A, 0x2400}, {0x25, 'k', 'K', 0x250B, 0x2500},
    {0x26, 'l', 'L', 0x260C, 0x2600}, {0x27, ';', ':', 0x0000, 0x2700},
    {0x28, '\'', '"', 0x0000, 0x2800}, {0x29, '`', '~', 0x0000, 0x2900},
    {0x2B, '\\', '|', 0x2B1C, 0x2B00}, {0x2C, 'z', 'Z', 0x2C1A, 0x2C00},
    {0x2D, 'x', 'X', 0x2D18, 0x2D00}, {0x2E, 'c', 'C', 0x2E03, 0x2E00},
    {0x2F, 'v', 'V', 0x2F16, 0x2F00}, {0x30, 'b', 'B', 0x3002, 0x3000},
    {0x31, 'n', 'N', 0x310E, 0x3100}, {0x32, 'm', 'M', 0x320D, 0x3200},
    {0x33, ',', '<', 0x0000, 0x3300}, {0x34, '.', '>', 0x0000, 0x3400},
    {0x35, '/', '?', 0x0000, 0x3500},
}};

// Puts the scan code in the high byte: 0x10 and 'q' (0x71) give 0x1071. The cast keeps a negative
// char from spreading its sign bits over the scan code.
uint16_t CharCode(uint8_t scan, char c) {
  return static_cast<uint16_t>(scan << 8 | static_cast<uint8_t>(c));
}

// Matches either character of a key, so '1' and '!' both find scan code 0x02. The result points
// into the constant table and is null for a character without a row.
const CharRow* FindCharKey(char c) {
  for (const CharRow& row : kCharKeys) {
    if (row.plain == c || row.shifted == c) return &row;
  }
  return nullptr;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr stops at the end of a shorter text, so the comparison then simply fails.
  return text.substr(0, prefix.size()) == prefix;
}

// The character only selects the key and the modifier selects the code, so Shift with '1' and
// Shift with '!' both give 0x0221.
std::optional<uint16_t> CharKeyWithModifier(char c, KeyModifier modifier) {
  if (c == ' ') return BiosKeyFor(NamedKey::Space, modifier);
  const CharRow* row = FindCharKey(c);
  if (row == nullptr) return std::nullopt;
  uint16_t code = 0;
  switch (modifier) {
    case KeyModifier::None: code = CharCode(row->scan, row->plain); break;
    case KeyModifier::Shift: code = CharCode(row->scan, row->shifted); break;
    case KeyModifier::Ctrl: code = row->ctrl; break;
    case KeyModifier::Alt: code = row->alt; break;
  }
  // Zero marks a missing combination, as with Ctrl+1. Ctrl+2 still passes, because its code 0x0300
  // has a zero ASCII byte but a nonzero scan code.
  if (code == 0) return std::nullopt;
  return code;
}

}  // namespace

uint16_t BiosKeyFor(NamedKey key, KeyModifier modifier) {
  // No bounds check: the key must be one of the enum's values.
  const NamedRow& row = kNamedKeys[static_cast<std::size_t>(key)];
  switch (modifier) {
    case KeyModifier::Shift: return row.shift;
    case KeyModifier::Ctrl: return row.ctrl;
    case KeyModifier::Alt: return row.alt;
    case KeyModifier::None: break;
  }
  return row.plain;
}

std::optional<uint16_t> BiosKeyByName(std::string_view name) {
  // This string must outlive the view below, which points into it until an alias replaces it.
  std::string lower = Lower(name);
  std::string_view rest = lower;
  KeyModifier modifier = KeyModifier::None;
  // The '+' key itself may follow a prefix ("Shift++"), so a prefix is only recognised with
  // something after it.
  struct Prefix {
    std::string_view text;
    KeyModifier modifier;
  };
  for (Prefix prefix : {Prefix{"shift+", KeyModifier::Shift}, Prefix{"ctrl+", KeyModifier::Ctrl},
                        Prefix{"alt+", KeyModifier::Alt}}) {
    // "shift++" leaves "+", which yields 0x0D2B, while a bare "shift+" keeps its prefix and
    // matches no name.
    if (StartsWith(rest, prefix.text) && rest.size() > prefix.text.size()) {
      modifier = prefix.modifier;
      rest.remove_prefix(prefix.text.size());
      // One prefix at most is removed, so "ctrl+alt+x" leaves "alt+x", which is not a key name,
      // and the result is nullopt.
      break;
    }
  }
  // Runs after the prefix is removed, so aliases work with modifiers too: "ctrl+delete" becomes
  // "del" and gives 0x9300.
  for (const Alias& alias : kAliases) {
    if (rest == alias.alias) rest = alias.name;
  }
  for (const NamedRow& row : kNamedKeys) {
    if (rest == row.name) return BiosKeyFor(row.key, modifier);
  }
  if (rest.size() == 1 && modifier != KeyModifier::None) {
    return CharKeyWithModifier(rest[0], modifier);
  }
  return std::nullopt;
}

uint16_t BiosKeyForChar(char c) {
  const auto byte = static_cast<uint8_t>(c);
  // These keys come before the table search, which would otherwise answer with a Ctrl combination:
  // 0x0D would give Ctrl+M, 0x320D, instead of Enter.
  switch (byte) {
    case 0x08: return bios_key::kBackspace;
    case 0x09: return bios_key::kTab;
    case 0x0D: return bios_key::kEnter;
    case 0x1B: return bios_key::kEsc;
    case 0x20: return bios_key::kSpace;
    case 0x7F: return BiosKeyFor(NamedKey::Backspace, KeyModifier::Ctrl);
    default: break;
  }
  if (byte >= 0x80) return byte;
  if (byte < 0x20) {
    // Control characters come from Ctrl and the key whose code carries them.
    for (const CharRow& row : kCharKeys) {
      // Skipping zero codes matters for character 0: the row for '1' has no Ctrl code, yet its low
      // byte would match. The search goes on to Ctrl+2 and returns 0x0300.
      if (row.ctrl != 0 && (row.ctrl & 0xFF) == byte) return row.ctrl;
    }
    return byte;
  }
  const CharRow* row = FindCharKey(c);
  // Combines the scan code with the character passed in, so no separate Shift test is needed: '!'
  // gives 0x0221 and '1' gives 0x0231.
  return row != nullptr ? CharCode(row->scan, c) : byte;
}

}  // namespace dos
