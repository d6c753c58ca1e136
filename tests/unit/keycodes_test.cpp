// The BIOS key codes: names to codes, characters to codes, against the standard PC tables.
#include "dos/keycodes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace dos {
namespace {

// Looks up BIOS key codes by name and by character and compares them with written-out 16-bit
// values, the key's scan code in the high byte and the character code in the low byte.
// BiosKeyByName returns an optional, so names can be refused, while BiosKeyForChar returns a plain
// number. NameCase rows serve both tables; in the character table the name is a one-character
// string. The last two tests sweep whole ranges and tie the two functions together through the
// shared scan code.
struct NameCase {
  const char* name;
  uint16_t code;
};

TEST(KeyCodes, NamesGiveTheStandardCodes) {
  // For example Ctrl+C is 0x2E03: scan code 0x2E, then character code 3. Keys that produce no
  // character have a low byte of 0, as F1 does with 0x3B00.
  const NameCase cases[] = {
      {"Esc", 0x011B},        {"Enter", 0x1C0D},      {"Backspace", 0x0E08},
      {"Tab", 0x0F09},        {"Space", 0x3920},      {"Left", 0x4B00},
      {"Right", 0x4D00},      {"Up", 0x4800},         {"Down", 0x5000},
      {"Home", 0x4700},       {"End", 0x4F00},        {"PgUp", 0x4900},
      {"PgDn", 0x5100},       {"Ins", 0x5200},        {"Del", 0x5300},
      {"F1", 0x3B00},         {"F2", 0x3C00},         {"F5", 0x3F00},
      {"F6", 0x4000},         {"F9", 0x4300},         {"F10", 0x4400},
      {"F11", 0x8500},        {"F12", 0x8600},
      // The variants that differ from the plain codes.
      {"Shift+F1", 0x5400},   {"Ctrl+F1", 0x5E00},    {"Alt+F1", 0x6800},
      {"Shift+F10", 0x5D00},  {"Ctrl+F10", 0x6700},   {"Alt+F10", 0x7100},
      {"Shift+F11", 0x8700},  {"Shift+F12", 0x8800},  {"Ctrl+F11", 0x8900},
      {"Ctrl+F12", 0x8A00},   {"Alt+F11", 0x8B00},    {"Alt+F12", 0x8C00},
      {"Shift+Tab", 0x0F00},  {"Ctrl+Enter", 0x1C0A}, {"Ctrl+Backspace", 0x0E7F},
      {"Ctrl+Left", 0x7300},  {"Ctrl+Right", 0x7400}, {"Ctrl+Home", 0x7700},
      {"Ctrl+End", 0x7500},   {"Ctrl+PgUp", 0x8400},  {"Ctrl+PgDn", 0x7600},
      // Shift does not change the grey cursor keys' codes.
      {"Shift+Left", 0x4B00}, {"Shift+Home", 0x4700}, {"Shift+Esc", 0x011B},
      // Character keys after a prefix.
      {"Alt+A", 0x1E00},      {"Alt+X", 0x2D00},      {"Alt+1", 0x7800},
      {"Alt+0", 0x8100},      {"Alt+-", 0x8200},      {"Alt+=", 0x8300},
      {"Ctrl+A", 0x1E01},     {"Ctrl+C", 0x2E03},     {"Ctrl+Z", 0x2C1A},
      {"Ctrl+[", 0x1A1B},     {"Ctrl+2", 0x0300},     {"Ctrl+6", 0x071E},
      {"Shift+a", 0x1E41},    {"Shift+1", 0x0221},    {"Shift+=", 0x0D2B},
      {"Shift++", 0x0D2B},
      // Case is ignored; the common longer names are taken too.
      {"esc", 0x011B},        {"f10", 0x4400},        {"CTRL+f1", 0x5E00},
      {"alt+x", 0x2D00},      {"Escape", 0x011B},     {"Return", 0x1C0D},
      {"PageUp", 0x4900},     {"PageDown", 0x5100},   {"Insert", 0x5200},
      {"Delete", 0x5300},
  };
  for (const NameCase& c : cases) {
    std::optional<uint16_t> code = BiosKeyByName(c.name);
    // Stops the test at the first name without a code, because the next line dereferences the
    // optional.
    ASSERT_TRUE(code.has_value()) << c.name;
    EXPECT_EQ(*code, c.code) << c.name;
  }
}

TEST(KeyCodes, UnknownNamesAndCombinationsHaveNoCode) {
  // A bare character is not a name, although the same character is accepted after a prefix. Two
  // prefixes together are refused, a trailing blank is not trimmed, and Ctrl+1 has no code
  // although Ctrl+2 has one.
  for (const char* name : {"", "F13", "F0", "Shift+", "Ctrl+Alt+F1", "Shift+Ctrl+A", "Hyper+F1",
                           "a", "Q", "1", "Ctrl+1", "Ctrl+;", "Alt+F13", "F1+", "Enter ",
                           "Ctrl+", "Spacebar"}) {
    EXPECT_FALSE(BiosKeyByName(name).has_value()) << "'" << name << "'";
  }
}

TEST(KeyCodes, CharactersComeWithTheScanCodeOfTheirKey) {
  const NameCase cases[] = {
      {"a", 0x1E61},  {"A", 0x1E41},  {"z", 0x2C7A},  {"M", 0x324D},  {"1", 0x0231},
      {"!", 0x0221},  {"0", 0x0B30},  {" ", 0x3920},  {"/", 0x352F},  {"?", 0x353F},
      {"=", 0x0D3D},  {"~", 0x297E},  {"`", 0x2960},  {"\"", 0x2822}, {"\\", 0x2B5C},
      {"\x01", 0x1E01}, {"\x03", 0x2E03}, {"\x1A", 0x2C1A},
      {"\x1B", 0x011B}, {"\r", 0x1C0D}, {"\b", 0x0E08}, {"\t", 0x0F09}, {"\x7F", 0x0E7F},
      {"\x82", 0x0082},
  };
  // The row for 0x82 expects 0x0082: a character without a key passes through with scan code 0.
  for (const NameCase& c : cases) {
    EXPECT_EQ(BiosKeyForChar(c.name[0]), c.code) << "char 0x" << std::hex
                                                  << int(static_cast<unsigned char>(c.name[0]));
  }
}

TEST(KeyCodes, EveryPrintableCharacterKeepsItsAsciiCodeAndHasAKey) {
  // Stops at 0x7E, the last printable ASCII character.
  for (int c = 0x20; c < 0x7F; ++c) {
    uint16_t code = BiosKeyForChar(static_cast<char>(c));
    EXPECT_EQ(code & 0xFF, c) << "char " << char(c);
    EXPECT_NE(code >> 8, 0) << "char " << char(c);
  }
}

TEST(KeyCodes, LettersShareOneScanCodeAcrossCaseCtrlAndAlt) {
  for (char c = 'a'; c <= 'z'; ++c) {
    const uint16_t scan = BiosKeyForChar(c) >> 8;
    const std::string letter(1, c);
    const char upper = static_cast<char>(std::toupper(c));
    // The shift binds tighter than the bitwise or, so for 'a' this is 0x1E00 | 0x41 = 0x1E41.
    EXPECT_EQ(BiosKeyForChar(upper), scan << 8 | upper) << c;
    // An empty optional compares unequal to any number, so a missing code fails here without a
    // separate check.
    EXPECT_EQ(BiosKeyByName("Alt+" + letter), scan << 8) << c;
    EXPECT_EQ(BiosKeyByName("Ctrl+" + letter), scan << 8 | (c - 'a' + 1)) << c;
  }
}

}  // namespace
}  // namespace dos
