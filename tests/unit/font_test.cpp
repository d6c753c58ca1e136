// The transmit font: glyph widths, the blank columns that space the characters, the
// lower-case copies and the bit layout of the column words.
#include <gtest/gtest.h>

#include <cstdint>

#include "program/tx/font.h"

namespace {

using dos::program::letel;
using dos::program::lets;
using dos::program::mask;

// The table starts at '!' (0x21), so a space has no entry. The code is not checked: callers here
// stay within 0x21 to 0x7F.
const letel& Glyph(int code) { return lets[code - 0x21]; }

TEST(Font, WidthsOfTheNarrowAndWideGlyphs) {
  struct Case {
    const char* name;
    int code;
    int ncols;
  };
  const Case cases[] = {
      {"vertical bar", '|', 3}, {"!", '!', 4},         {"(", '(', 5},  {"{", '{', 6},
      {"}", '}', 6},            {"A", 'A', 7},         {"&", '&', 8},  {"?", '?', 8},
      {"M", 'M', 9},            {"W", 'W', 9},         {"m", 'm', 9},  {"w", 'w', 9},
      {"full block", 0x7F, 7},  {"I", 'I', 5},         {"1", '1', 5},  {"grave", '`', 4},
  };
  for (const Case& c : cases) EXPECT_EQ(Glyph(c.code).ncols, c.ncols) << c.name;
}

TEST(Font, EveryGlyphHasThreeToNineColumnsAndZeroWordsPastItsEnd) {
  for (int code = 0x21; code <= 0x7F; ++code) {
    const letel& g = Glyph(code);
    EXPECT_GE(g.ncols, 3) << "code " << code;
    EXPECT_LE(g.ncols, 9) << "code " << code;
    // Unused words must be zero, because other tests here compare all nine words whatever the
    // width.
    for (int k = g.ncols; k < 9; ++k) EXPECT_EQ(g.el[k], 0) << "code " << code << " word " << k;
  }
}

TEST(Font, ColumnWordsUseExactlyTheFourteenRows) {
  unsigned all = 0;
  for (const letel& g : lets)
    for (uint16_t word : g.el) {
      // Rows take bits 0 to 13, so the top two bits must be clear in each word. The combined value
      // then shows that no row is left unused.
      EXPECT_EQ(word & 0xC000u, 0u);
      all |= word;
    }
  EXPECT_EQ(all, 0x3FFFu);
}

TEST(Font, LowerCaseIsSentAsUpperCase) {
  for (int code = 'a'; code <= 'z'; ++code) {
    const letel& lower = Glyph(code);
    // Lower-case letters have entries of their own, 0x20 after the capitals, so a change to a
    // capital has to be made in its copy too.
    const letel& upper = Glyph(code - 0x20);
    EXPECT_EQ(lower.ncols, upper.ncols) << static_cast<char>(code);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(lower.el[k], upper.el[k]) << static_cast<char>(code) << k;
  }
}

TEST(Font, SpacingLivesInTheGlyphs) {
  // Five glyphs start with ink and end with two blank columns; the block has no blank at all;
  // every other glyph has one blank column on each side.
  int blank_both_sides = 0;
  for (int code = 0x21; code <= 0x7F; ++code) {
    const letel& g = Glyph(code);
    const uint16_t first = g.el[0];
    const uint16_t last = g.el[g.ncols - 1];
    // Safe to index because no glyph has fewer than three columns.
    const uint16_t before_last = g.el[g.ncols - 2];
    switch (code) {
      case '6':
      case '8':
      case '?':
      case 'N':
      case 'n':
        EXPECT_NE(first, 0) << static_cast<char>(code);
        EXPECT_EQ(last, 0) << static_cast<char>(code);
        EXPECT_EQ(before_last, 0) << static_cast<char>(code);
        break;
      case 0x7F:
        EXPECT_NE(first, 0);
        EXPECT_NE(last, 0);
        break;
      default:
        EXPECT_EQ(first, 0) << static_cast<char>(code);
        EXPECT_EQ(last, 0) << static_cast<char>(code);
        if (first == 0 && last == 0) ++blank_both_sides;
    }
  }
  // 95 codes from 0x21 to 0x7F, less the five that start with ink and the block, leave 89.
  EXPECT_EQ(blank_both_sides, 89);
}

TEST(Font, FullBlockHasAllRowsOnInSevenColumns) {
  const letel& g = Glyph(0x7F);
  ASSERT_EQ(g.ncols, 7);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(g.el[k], 0x3FFF) << k;
}

TEST(Font, SampleGlyphsColumnByColumn) {
  struct Case {
    const char* name;
    int code;
    int ncols;
    uint16_t el[9];
  };
  const Case cases[] = {
      {"L", 'L', 7, {0x0000, 0x0FFC, 0x000C, 0x000C, 0x000C, 0x000C, 0x0000}},
      {"M", 'M', 9, {0x0000, 0x0FFC, 0x0600, 0x0300, 0x0180, 0x0300, 0x0600, 0x0FFC, 0x0000}},
      {"6", '6', 7, {0x0FF8, 0x18CC, 0x318C, 0x018C, 0x00F8, 0x0000, 0x0000}},
      {"&", '&', 8, {0x0000, 0x1838, 0x36EC, 0x338C, 0x36CC, 0x1878, 0x00CC, 0x0000}},
      {"vertical bar", '|', 3, {0x0000, 0x1F3E, 0x0000}},
      {"Z", 'Z', 7, {0x0000, 0x0C1C, 0x0C7C, 0x0CCC, 0x0F8C, 0x1228, 0x0000}},
      {"!", '!', 4, {0x0000, 0x3FCC, 0x3FCC, 0x0000}},
      {"~", '~', 7, {0x0000, 0x0600, 0x0C00, 0x0600, 0x0300, 0x0600, 0x0000}},
  };
  for (const Case& c : cases) {
    const letel& g = Glyph(c.code);
    EXPECT_EQ(g.ncols, c.ncols) << c.name;
    // The shorter lists above are filled up with zeros, so going through all nine words also
    // checks the padding after the glyph.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(g.el[k], c.el[k]) << c.name << " column " << k + 1;
  }
}

TEST(Font, LStemCoversRowsThreeToTwelve) {
  // The stem is 0x0FFC, bits 2 to 11. Row r is bit r - 1, which gives rows 3 to 12. Low rows are
  // at the foot of the letter: the bar of the L, 0x000C, lies in rows 3 and 4.
  const uint16_t stem = Glyph('L').el[1];
  for (int row = 1; row <= 14; ++row)
    EXPECT_EQ((stem & mask[row]) != 0, row >= 3 && row <= 12) << "row " << row;
}

TEST(Font, MaskPicksOneRowEach) {
  // Rows count from 1, so entry 0 is an empty mask that matches no row, and entry r holds 1 << (r
  // - 1), up to 0x2000 for row 14.
  const int16_t expected[15] = {0x0000, 0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040,
                                0x0080, 0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x2000};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(mask[i], expected[i]) << "row " << i;
}

}  // namespace
