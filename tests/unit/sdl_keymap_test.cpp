// The window's keys: SDL key presses and text to BIOS codes, each key given once.
#include "host/window/sdl_keymap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace machine {

using host::BiosKeyForSdlKey;
using host::BiosKeysForText;
using host::SdlKeyCommand;
using host::SdlKeyCommandFor;
using host::SdlKeyTranslator;
namespace {

// One key press and the BIOS code it should give. A code holds the scan code in its high byte and
// the character in its low byte: Enter is 0x1C0D, scan code 0x1C with character 0x0D. A key
// without a character, such as F1 at 0x3B00, has zero in the low byte.
struct KeyCase {
  const char* name;
  SDL_Keycode key;
  uint16_t modifiers;
  // Empty means that the press alone gives no code, which is not the same as a code of zero. Such
  // a key either has no BIOS code or is left to the text event that SDL sends for it.
  std::optional<uint16_t> code;
};

// The rows fix which modifier wins: Alt before Ctrl before Shift. Ctrl+Alt+X is therefore 0x2D00,
// the same as Alt+X, and Ctrl+Shift+F1 is 0x5E00, the same as Ctrl+F1. They mix left and right
// modifier keys, so a mapping that looked at one side alone would fail. Caps Lock and Num Lock
// must be ignored on F2, while on keypad 8 Num Lock decides between Up and a typed digit.
TEST(SdlKeymap, KeyPressesGiveTheStandardCodes) {
  const KeyCase cases[] = {
      {"Esc", SDLK_ESCAPE, KMOD_NONE, 0x011B},
      {"Enter", SDLK_RETURN, KMOD_NONE, 0x1C0D},
      {"keypad Enter", SDLK_KP_ENTER, KMOD_NONE, 0x1C0D},
      {"Backspace", SDLK_BACKSPACE, KMOD_NONE, 0x0E08},
      {"Tab", SDLK_TAB, KMOD_NONE, 0x0F09},
      {"Shift+Tab", SDLK_TAB, KMOD_LSHIFT, 0x0F00},
      {"F1", SDLK_F1, KMOD_NONE, 0x3B00},
      {"F10", SDLK_F10, KMOD_NONE, 0x4400},
      {"F12", SDLK_F12, KMOD_NONE, 0x8600},
      {"Shift+F1", SDLK_F1, KMOD_RSHIFT, 0x5400},
      {"Ctrl+F1", SDLK_F1, KMOD_LCTRL, 0x5E00},
      {"Alt+F1", SDLK_F1, KMOD_LALT, 0x6800},
      {"Shift+F10", SDLK_F10, KMOD_LSHIFT, 0x5D00},
      {"Alt+F10", SDLK_F10, KMOD_RALT, 0x7100},
      {"Up", SDLK_UP, KMOD_NONE, 0x4800},
      {"Down", SDLK_DOWN, KMOD_NONE, 0x5000},
      {"Left", SDLK_LEFT, KMOD_NONE, 0x4B00},
      {"Right", SDLK_RIGHT, KMOD_NONE, 0x4D00},
      {"Ctrl+Left", SDLK_LEFT, KMOD_RCTRL, 0x7300},
      {"Alt+Up", SDLK_UP, KMOD_LALT, 0x9800},
      {"Home", SDLK_HOME, KMOD_NONE, 0x4700},
      {"Ctrl+Home", SDLK_HOME, KMOD_LCTRL, 0x7700},
      {"Ctrl+End", SDLK_END, KMOD_LCTRL, 0x7500},
      {"PgUp", SDLK_PAGEUP, KMOD_NONE, 0x4900},
      {"Ctrl+PgUp", SDLK_PAGEUP, KMOD_LCTRL, 0x8400},
      {"Alt+PgDn", SDLK_PAGEDOWN, KMOD_LALT, 0xA100},
      {"Ins", SDLK_INSERT, KMOD_NONE, 0x5200},
      {"Ctrl+Ins", SDLK_INSERT, KMOD_LCTRL, 0x9200},
      {"Del", SDLK_DELETE, KMOD_NONE, 0x5300},
      {"Alt+Del", SDLK_DELETE, KMOD_LALT, 0xA300},
      // The BIOS gives the grey keys their plain code with Shift.
      {"Shift+Home", SDLK_HOME, KMOD_LSHIFT, 0x4700},
      {"Alt wins over Ctrl", SDLK_UP, KMOD_LALT | KMOD_LCTRL, 0x9800},
      {"Ctrl wins over Shift", SDLK_F1, KMOD_LCTRL | KMOD_LSHIFT, 0x5E00},
      {"Caps and Num Lock change nothing", SDLK_F2, KMOD_CAPS | KMOD_NUM, 0x3C00},
      // Num Lock off: the keypad's digits are the keys printed under them.
      {"keypad 8 is Up", SDLK_KP_8, KMOD_NONE, 0x4800},
      {"keypad 7 is Home", SDLK_KP_7, KMOD_NONE, 0x4700},
      {"keypad 3 is PgDn", SDLK_KP_3, KMOD_NONE, 0x5100},
      {"keypad 0 is Ins", SDLK_KP_0, KMOD_NONE, 0x5200},
      {"keypad point is Del", SDLK_KP_PERIOD, KMOD_NONE, 0x5300},
      {"Ctrl+keypad 4 is Ctrl+Left", SDLK_KP_4, KMOD_LCTRL, 0x7300},
      {"keypad 8 with Num Lock types", SDLK_KP_8, KMOD_NUM, std::nullopt},
      {"keypad 5 has no key", SDLK_KP_5, KMOD_NONE, std::nullopt},
      // Character keys with Ctrl or Alt.
      {"Ctrl+A", SDLK_a, KMOD_LCTRL, 0x1E01},
      {"Ctrl+C", SDLK_c, KMOD_RCTRL, 0x2E03},
      {"Ctrl+Z", SDLK_z, KMOD_LCTRL, 0x2C1A},
      {"Ctrl+Shift+A is Ctrl+A", SDLK_a, KMOD_LCTRL | KMOD_LSHIFT, 0x1E01},
      {"Ctrl+[", SDLK_LEFTBRACKET, KMOD_LCTRL, 0x1A1B},
      {"Ctrl+2", SDLK_2, KMOD_LCTRL, 0x0300},
      {"Ctrl+Space", SDLK_SPACE, KMOD_LCTRL, 0x3920},
      {"Alt+X", SDLK_x, KMOD_LALT, 0x2D00},
      {"Alt+A", SDLK_a, KMOD_RALT, 0x1E00},
      {"Alt+1", SDLK_1, KMOD_LALT, 0x7800},
      {"Alt+-", SDLK_MINUS, KMOD_LALT, 0x8200},
      {"Ctrl+Alt+X is Alt+X", SDLK_x, KMOD_LALT | KMOD_LCTRL, 0x2D00},
      // Characters come from text input.
      {"a", SDLK_a, KMOD_NONE, std::nullopt},
      {"Shift+A", SDLK_a, KMOD_LSHIFT, std::nullopt},
      {"1", SDLK_1, KMOD_NONE, std::nullopt},
      {"space", SDLK_SPACE, KMOD_NONE, std::nullopt},
      {"AltGr+Q", SDLK_q, KMOD_MODE, std::nullopt},
      {"Ctrl+1 has no code", SDLK_1, KMOD_LCTRL, std::nullopt},
      {"Alt on a key beyond ASCII", 0xF6, KMOD_LALT, std::nullopt},
      {"a modifier alone", SDLK_LSHIFT, KMOD_LSHIFT, std::nullopt},
      {"a key the BIOS lacks", SDLK_PRINTSCREEN, KMOD_NONE, std::nullopt},
  };
  for (const KeyCase& c : cases) {
    // A mismatch does not end the loop, and the row's name is printed with it, so one run lists
    // all the wrong rows.
    EXPECT_EQ(host::BiosKeyForSdlKey(c.key, c.modifiers), c.code) << c.name;
  }
}

struct CommandCase {
  const char* name;
  SDL_Keycode key;
  uint16_t modifiers;
  // None leaves the key to the program. Ctrl+Ins is None here and has the code 0x9200 in the table
  // above.
  host::SdlKeyCommand command;
};

// A window command depends on the exact modifiers. Shift may be added to F11 or Ctrl+V without
// changing the command, but Alt added to Ctrl+V takes the paste away, in line with Alt winning
// over Ctrl in the key codes.
TEST(SdlKeymap, WindowKeepsFullScreenAndPasteKeys) {
  const CommandCase cases[] = {
      {"F11", SDLK_F11, KMOD_NONE, host::SdlKeyCommand::ToggleFullScreen},
      {"Shift+F11", SDLK_F11, KMOD_LSHIFT, host::SdlKeyCommand::ToggleFullScreen},
      {"Ctrl+V", SDLK_v, KMOD_LCTRL, host::SdlKeyCommand::Paste},
      {"Ctrl+Shift+V", SDLK_v, KMOD_RCTRL | KMOD_LSHIFT, host::SdlKeyCommand::Paste},
      {"Shift+Ins", SDLK_INSERT, KMOD_RSHIFT, host::SdlKeyCommand::Paste},
      {"F12 goes to the program", SDLK_F12, KMOD_NONE, host::SdlKeyCommand::None},
      {"V", SDLK_v, KMOD_NONE, host::SdlKeyCommand::None},
      {"Alt+V", SDLK_v, KMOD_LALT, host::SdlKeyCommand::None},
      {"Ctrl+Alt+V", SDLK_v, KMOD_LALT | KMOD_LCTRL, host::SdlKeyCommand::None},
      {"Ins", SDLK_INSERT, KMOD_NONE, host::SdlKeyCommand::None},
      {"Ctrl+Ins", SDLK_INSERT, KMOD_LCTRL, host::SdlKeyCommand::None},
  };
  for (const CommandCase& c : cases) {
    EXPECT_EQ(host::SdlKeyCommandFor(c.key, c.modifiers), c.command) << c.name;
  }
}

struct TextCase {
  const char* name;
  std::string text;
  std::vector<uint16_t> keys;
};

// Text is UTF-8, and a character outside ASCII must vanish with all its bytes: in "a\xc3\xa4b"
// both middle bytes go and two codes remain. CR followed by LF counts as one line end, so "k\r\nx"
// gives three codes, while "\n\n" gives two Enters. Some literals are split in two because a hex
// escape would otherwise swallow a following letter such as a, b or c.
TEST(SdlKeymap, TextTypesAsciiCharactersAndLineEnds) {
  const TextCase cases[] = {
      {"letters", "aZ", {0x1E61, 0x2C5A}},
      {"digits and signs", "1!/ @", {0x0231, 0x0221, 0x352F, 0x3920, 0x0340}},
      {"CR LF is one Enter", "k\r\nx", {0x256B, 0x1C0D, 0x2D78}},
      {"LF alone", "a\nb", {0x1E61, 0x1C0D, 0x3062}},
      {"CR alone", "a\rb", {0x1E61, 0x1C0D, 0x3062}},
      {"two line ends", "\n\n", {0x1C0D, 0x1C0D}},
      {"tab", "\t", {0x0F09}},
      {"other control characters and DEL are dropped", "\x01\x1b\x7f" "a", {0x1E61}},
      {"characters beyond ASCII are dropped whole", "a\xc3\xa4" "b\xe2\x82\xac" "c",
       {0x1E61, 0x3062, 0x2E63}},
      {"empty", "", {}},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(host::BiosKeysForText(c.text), c.keys) << c.name;
  }
}

// One event of a stream: a key press, a text, or the end of a batch of events.
struct Event {
  enum Kind { Down, Text, Flush } kind;
  // The defaults let a helper name just the fields its kind of event uses; the loop below reads no
  // others.
  SDL_Keycode key = 0;
  uint16_t modifiers = KMOD_NONE;
  const char* text = "";
};
Event Press(SDL_Keycode key, uint16_t modifiers = KMOD_NONE) { return {Event::Down, key, modifiers}; }
// The event keeps the pointer and does not own the text, so it must outlive the event, as the
// string literals in the table do.
Event Typed(const char* text) { return {Event::Text, 0, KMOD_NONE, text}; }
Event End() { return {Event::Flush}; }

struct StreamCase {
  const char* name;
  std::vector<Event> events;
  std::vector<uint16_t> keys;
};

// SDL reports a press and the text it types as separate events, so a key could be counted twice or
// lost. The hard case is right Alt, which may be a plain Alt or AltGr: with text "x" for the X key
// it is Alt+X (0x2D00), with "@" for the Q key it is the character (0x0340), and with no text it
// is Alt again. The answer has to wait for the next event.
TEST(SdlKeyTranslator, GivesEachKeyOnce) {
  const StreamCase cases[] = {
      {"a letter comes from its text", {Press(SDLK_a), Typed("a"), End()}, {0x1E61}},
      {"Shift gives the capital", {Press(SDLK_a, KMOD_LSHIFT), Typed("A"), End()}, {0x1E41}},
      {"a layout's own character", {Press(SDLK_z), Typed("y"), End()}, {0x1579}},
      {"a held key repeats", {Press(SDLK_e), Typed("e"), Press(SDLK_e), Typed("e"), End()},
       {0x1265, 0x1265}},
      {"Ctrl+letter from the press", {Press(SDLK_c, KMOD_LCTRL), End()}, {0x2E03}},
      {"Alt+letter once though text follows", {Press(SDLK_x, KMOD_LALT), Typed("x"), End()},
       {0x2D00}},
      {"Ctrl+digit types nothing", {Press(SDLK_1, KMOD_LCTRL), Typed("1"), End()}, {}},
      {"named key then text of the next press", {Press(SDLK_RETURN), Press(SDLK_b), Typed("b")},
       {0x1C0D, 0x3062}},
      {"keypad cursor key drops a stray digit", {Press(SDLK_KP_8), Typed("8"), End()}, {0x4800}},
      {"keypad digit with Num Lock", {Press(SDLK_KP_8, KMOD_NUM), Typed("8"), End()}, {0x0938}},
      {"right Alt with the key's letter is Alt", {Press(SDLK_x, KMOD_RALT), Typed("x"), End()},
       {0x2D00}},
      {"right Alt without text is Alt", {Press(SDLK_x, KMOD_RALT), End()}, {0x2D00}},
      {"right Alt held back until the next press",
       {Press(SDLK_x, KMOD_RALT), Press(SDLK_b), Typed("b"), End()}, {0x2D00, 0x3062}},
      {"AltGr types its character", {Press(SDLK_q, KMOD_RALT), Typed("@"), End()}, {0x0340}},
      {"AltGr beyond ASCII types nothing", {Press(SDLK_e, KMOD_RALT), Typed("\xe2\x82\xac"), End()},
       {}},
      {"AltGr reported as mode", {Press(SDLK_q, KMOD_MODE), Typed("@"), End()}, {0x0340}},
      {"composed text without a press", {Typed("ab"), End()}, {0x1E61, 0x3062}},
      {"characters beyond ASCII are dropped", {Press(0xF6), Typed("\xc3\xb6"), End()}, {}},
      {"F11 and its text are the window's", {Press(SDLK_F11), Typed("x"), End()}, {}},
      {"paste key gives no key", {Press(SDLK_v, KMOD_LCTRL), End()}, {}},
  };
  for (const StreamCase& c : cases) {
    // A translator remembers a press until its text arrives, so each stream starts with a new one;
    // a press left over from one row would otherwise leak into the next.
    host::SdlKeyTranslator translator;
    std::vector<uint16_t> keys;
    for (const Event& e : c.events) {
      switch (e.kind) {
        case Event::Down: translator.KeyDown(e.key, e.modifiers, keys); break;
        case Event::Text: translator.TextInput(e.text, keys); break;
        // The end of a batch settles a right Alt press that got no text: for X it gives 0x2D00
        // here, since nothing more is coming that could make it AltGr.
        case Event::Flush: translator.Flush(keys); break;
      }
    }
    // Comparing the whole list checks order and repeats as well as codes, so a key given twice
    // fails like a lost one.
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

// KeyDown answers in two ways: its return value tells the window what to do, and the codes for the
// program are added to the list.
TEST(SdlKeyTranslator, ReportsWhatTheWindowMustDo) {
  host::SdlKeyTranslator translator;
  std::vector<uint16_t> keys;
  EXPECT_EQ(translator.KeyDown(SDLK_F11, KMOD_NONE, keys), host::SdlKeyCommand::ToggleFullScreen);
  EXPECT_EQ(translator.KeyDown(SDLK_INSERT, KMOD_LSHIFT, keys), host::SdlKeyCommand::Paste);
  EXPECT_EQ(translator.KeyDown(SDLK_F12, KMOD_NONE, keys), host::SdlKeyCommand::None);
  // Three presses leave one code, that of F12. The two window commands must add nothing, or the
  // program would receive Shift+Ins as a key too.
  EXPECT_EQ(keys, std::vector<uint16_t>{0x8600});
}

}  // namespace
}  // namespace machine
