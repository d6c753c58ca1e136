// The glyphs of another station's font cut out of a line's sent columns, and their images.
#include "readout/glyph_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace readout {
namespace {

// A line of sent columns from a picture: '#' a column inked in its middle rows, '.' blank, ' '
// a column the line does not show.
InkColumns Columns(const std::string& picture) {
  InkColumns ink;
  for (std::size_t i = 0; i < picture.size(); ++i) {
    InkColumn c{};
    if (picture[i] == '#')
      for (int k = 4; k < 10; ++k) c[k] = 0.95f;
    for (float& v : c) v = std::max(v, 0.02f);
    ink.ink.push_back(c);
    ink.seen.push_back(picture[i] != ' ');
    ink.start.push_back(static_cast<int>(i) * 14);
  }
  return ink;
}

TEST(GlyphSegments, CutsTheLineIntoPiecesAtItsSpeed) {
  struct Case {
    const char* name;
    std::string picture;
    int speed;
    int sent;                                 // the sent column the first piece begins at
    std::vector<std::pair<int, int>> pieces;  // in columns of the line's speed
  };
  // The glyphs' columns differ one from the next (a row more or less), as real glyphs do: at
  // slow speed only the pairs of the right phase are alike.
  const Case cases[] = {
      // 25 columns twice: the second time the glyphs begin at the other parity.
      {"normal", "..###.##..#....###.#..##...###.##..#....###.#..##.", 1, 2,
       {{2, 4}, {6, 7}, {10, 10}, {15, 17}, {19, 19}, {22, 23}, {27, 29}, {31, 32}, {35, 35}, {40, 42}, {44, 44}, {47, 48}}},
      {"slow, pairs from an even column", "....######..####....##........######..##....####..", 2, 4,
       {{2, 4}, {6, 7}, {10, 10}, {15, 17}, {19, 19}, {22, 23}}},
      {"slow, pairs from an odd column", ".....######..####....##........######..##....####..", 2, 5,
       {{2, 4}, {6, 7}, {10, 10}, {15, 17}, {19, 19}, {22, 23}}},
      {"slow, a glyph's first copy faint", ".....#####..####....##........######..##....####..", 2, 4,
       {{2, 4}, {6, 7}, {10, 10}, {15, 17}, {19, 19}, {22, 23}}},
      {"unshown columns are blank", "   ###.##.  #.##   ", 1, 3, {{3, 5}, {7, 8}, {12, 12}, {14, 15}}},
  };
  for (const Case& c : cases) {
    InkColumns ink = Columns(c.picture);
    // Vary each column's ink, so that neighbouring columns of a glyph differ.
    for (std::size_t i = 0; i < ink.ink.size(); ++i) {
      if (c.picture[i] == '#') ink.ink[i][(c.speed == 2 ? (i - c.sent % 2) / 2 : i) % 2 + 1] = 0.95f;
    }
    const GlyphLine line = CutLine(ink);
    EXPECT_EQ(line.speed, c.speed) << c.name;
    EXPECT_EQ(line.pieces, c.pieces) << c.name;
    if (!line.pieces.empty()) {
      EXPECT_EQ(line.first_sent[line.pieces[0].first], c.sent) << c.name;
    }
  }
}

TEST(GlyphSegments, PlacesTheModelsGlyphsInTheLine) {
  // Whatever the model reads them as, the glyphs come back at their columns' pixels in the
  // line, after the columns of the line before: what the text log needs to write a glyph cut
  // by the border between two lines once.
  struct Place {
    int begin, end;  // pixels of the line
    bool at_border, middle_seen;
  };
  struct Case {
    const char* name;
    std::string picture;
    int before;  // columns of the line before
    std::vector<Place> places;
  };
  const Case cases[] = {
      {"a line alone, a glyph at its end", "..###...###....##", 0,
       {{28, 70, false, true}, {112, 154, false, true}, {210, 238, true, true}}},
      {"a glyph near the end may be a glyph of two pieces", "..###...###.", 0, {{28, 70, false, true}, {112, 154, true, true}}},
      {"a glyph cut by the stream's start is left out", "##....###....###....", 0, {{84, 126, false, true}, {182, 224, false, true}}},
      {"after the line before", "..##...####....###....", 5,
       {{-42, -14, true, false}, {28, 84, false, true}, {140, 182, false, true}}},
      {"a glyph across the border: its middle in the line", ".##...####....###....", 7,
       {{-84, -56, true, false}, {-14, 42, true, true}, {98, 140, false, true}}},
  };
  for (const Case& c : cases) {
    const InkColumns ink = Columns(c.picture);
    const int columns = static_cast<int>(c.picture.size());
    const LineReading reading = ReadByModel(ink, GlyphModel::Builtin(), c.before * 14, (columns - c.before) * 14);
    EXPECT_TRUE(reading.placed) << c.name;
    EXPECT_EQ(reading.stream_pixels, (columns - c.before) * 14) << c.name;
    ASSERT_EQ(reading.glyphs.size(), c.places.size()) << c.name;
    for (std::size_t i = 0; i < c.places.size(); ++i) {
      const GlyphReading& g = reading.glyphs[i];
      const Place& p = c.places[i];
      EXPECT_EQ(g.begin, p.begin) << c.name << ", glyph " << i;
      EXPECT_EQ(g.end, p.end) << c.name << ", glyph " << i;
      EXPECT_GE(g.middle, g.begin) << c.name << ", glyph " << i;
      EXPECT_LT(g.middle, g.end) << c.name << ", glyph " << i;
      EXPECT_EQ(g.at_border, p.at_border) << c.name << ", glyph " << i;
      EXPECT_EQ(g.middle_seen, p.middle_seen) << c.name << ", glyph " << i;
    }
  }
}

TEST(GlyphSegments, TheImageHoldsAGlyphInItsMiddleAndBringsAWideOneDown) {
  // Inked columns in rows 4..9: a narrow glyph keeps its columns, centred; one wider than the
  // image is spread over all its columns, the mean of those each covers.
  constexpr int kColumns = GlyphModel::kImageColumns;
  struct Case {
    const char* name;
    std::string glyph;
    int before;               // blank columns before it in the line
    std::string image;        // the image's columns, '#' inked, '-' half, '.' blank
    float width;
  };
  const std::vector<Case> cases = {
      {"narrow", "##..", 0, "......##........", 4 / 16.0f},
      {"narrow, later in the line", "##..", 5, "......##........", 4 / 16.0f},
      {"odd width", "#.#", 3, "......#.#.......", 3 / 16.0f},
      {"as wide as the image", "#..............#", 0, "#..............#", 1.0f},
      {"twice as wide", "##..##..##..##..##..##..##..##..", 0, "#.#.#.#.#.#.#.#.", 2.0f},
      {"wider still: half columns", "#.......#.......#.......#.......#.......#.......#.......#.......", 2,
       "-.-.-.-.-.-.-.-.", 2.0f},
  };
  for (const Case& c : cases) {
    InkColumns ink = Columns(std::string(c.before, '.') + c.glyph + "...");
    const int width = static_cast<int>(c.glyph.size());
    const std::vector<float> image = GlyphImage(ink.ink, c.before, width);
    ASSERT_EQ(image.size(), static_cast<std::size_t>(GlyphModel::kImageSize)) << c.name;
    for (int k = 0; k < 14; ++k)
      for (int j = 0; j < kColumns; ++j) {
        const bool middle = k >= 4 && k < 10;
        const char want = c.image[j];
        float expected = want == '#' && middle ? 0.95f : want == '.' && width <= kColumns ? 0.0f : 0.02f;
        if (want == '-') expected = middle ? 0.25f * 0.95f + 0.75f * 0.02f : 0.02f;
        if (want == '.' && width <= kColumns && j >= (kColumns - width) / 2 && j < (kColumns - width) / 2 + width)
          expected = 0.02f;
        EXPECT_NEAR(image[k * kColumns + j], expected, 1e-5) << c.name << ", row " << k << ", column " << j;
      }
    EXPECT_FLOAT_EQ(image[14 * kColumns], c.width) << c.name << ": the width";
    float ink_sum = 0;
    for (int i = 0; i < width; ++i)
      for (float v : ink.ink[c.before + i]) ink_sum += v;
    EXPECT_NEAR(image[14 * kColumns + 1], ink_sum / (14 * width), 1e-5) << c.name << ": the ink";
  }
}

}  // namespace
}  // namespace readout
