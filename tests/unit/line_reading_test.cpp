// A line's text decided glyph by glyph: which line writes a glyph cut by the border between two
// lines, and amateur text breaking a tie between close readings.
#include "readout/line_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readout/amateur_text.h"

namespace readout {
namespace {

constexpr int kLine = 628 * 14;

// A glyph of one clear reading, or of two readings `margin` apart, at [begin, end).
GlyphReading Glyph(char ch, int begin, int end, char other = 0, float margin = 0.0f) {
  GlyphReading glyph;
  glyph.candidates.options.push_back({ch, 0.0f});
  if (other) glyph.candidates.options.push_back({other, -margin});
  glyph.begin = begin;
  glyph.end = end;
  glyph.middle = (begin + end) / 2;
  glyph.middle_seen = glyph.middle >= 0 && glyph.middle < kLine;
  glyph.at_border = begin < 0 || end > kLine - 9 * 14;
  return glyph;
}

LineReading Line(std::vector<GlyphReading> glyphs) {
  LineReading reading;
  reading.glyphs = std::move(glyphs);
  reading.placed = true;
  reading.stream_pixels = kLine;
  return reading;
}

TEST(LineSeam, AGlyphAtTheBorderIsWrittenByOneLine) {
  struct Case {
    const char* name;
    LineReading first, second;
    bool follows;
    std::string texts;
  };
  const Case cases[] = {
      // The E lies at the first line's end: the second, which shows it whole after the first
      // line's last columns, writes it, and leaves out the A the first wrote.
      {"the second line writes a glyph at the border", Line({Glyph('A', kLine - 300, kLine - 200), Glyph('E', kLine - 100, kLine - 2)}),
       Line({Glyph('A', -300, -200), Glyph('E', -100, -2), Glyph('F', -2, 96)}), true, "A|EF"},
      {"and one cut by it", Line({Glyph('A', kLine - 240, kLine - 140), Glyph('E', kLine - 40, kLine + 58)}),
       Line({Glyph('A', -240, -140), Glyph('E', -40, 58), Glyph('F', 58, 156)}), true, "A|EF"},
      // The two lines' places a few pixels apart: still once.
      {"places a few pixels later", Line({Glyph('A', kLine - 240, kLine - 140)}),
       Line({Glyph('A', -237, -137), Glyph('E', -137, -39)}), true, "A|E"},
      {"places a few pixels earlier", Line({Glyph('A', kLine - 240, kLine - 140)}),
       Line({Glyph('A', -245, -145), Glyph('E', -145, -47)}), true, "A|E"},
      // The first line's text ended well before its end: the second writes all it shows.
      {"a glyph before the line's start the first line left", Line({Glyph('A', kLine - 900, kLine - 800)}),
       Line({Glyph('E', -120, -22), Glyph('F', -22, 76)}), true, "A|EF"},
      // A line whose only glyph lies at its end writes nothing, and the next writes the glyph.
      {"a line of one glyph at its end", Line({Glyph('E', kLine - 40, kLine + 58)}),
       Line({Glyph('E', -40, 58), Glyph('F', 58, 156)}), true, "|EF"},
      {"a line of one glyph cut by its end", Line({Glyph('E', kLine - 80, kLine + 18)}),
       Line({Glyph('E', -80, 18), Glyph('F', 18, 116)}), true, "|EF"},
      // Without the line before in view (a break between them), each line writes the glyphs
      // whose middle column it holds.
      {"no seam after a break", Line({Glyph('A', kLine - 240, kLine - 140), Glyph('E', kLine - 40, kLine + 58)}),
       Line({Glyph('E', -40, 58), Glyph('F', 58, 156)}), false, "A|EF"},
  };
  for (const Case& c : cases) {
    LineSeam seam;
    const std::string first = seam.Next(c.first, true);
    const std::string second = seam.Next(c.second, c.follows);
    EXPECT_EQ(first + "|" + second, c.texts) << c.name;
  }
}

TEST(LineSeam, AReadingWithoutPlacesIsWrittenAsItIs) {
  LineSeam seam;
  EXPECT_EQ(seam.Next(Line({Glyph('A', kLine - 240, kLine - 140), Glyph('E', kLine - 80, kLine + 18)}), true), "A");
  // Text alone: nothing to tell a seam by, and nothing left out after it.
  EXPECT_EQ(seam.Next(LineReading::FromText("E  FG _H"), true), "E FG _H");
  EXPECT_EQ(seam.Next(Line({Glyph('E', -80, 18), Glyph('F', 18, 116)}), true), "F")
      << "after a line without places, a glyph is this line's when it holds the middle column";
}

// A word whose glyphs are each given as the reading and, where it is close, its rival.
struct Letter {
  char best;
  char rival = 0;
  float margin = 0.0f;
};
std::string Word(const std::vector<Letter>& letters) {
  std::vector<CharCandidates> glyphs;
  for (const Letter& l : letters) {
    CharCandidates c;
    c.options.push_back({l.best, 0.0f});
    if (l.rival) c.options.push_back({l.rival, -l.margin});
    glyphs.push_back(c);
  }
  std::vector<const CharCandidates*> word;
  for (const auto& g : glyphs) word.push_back(&g);
  return ReadWord(word);
}

TEST(AmateurText, BreaksATieTheWordTells) {
  struct Case {
    const char* name;
    std::vector<Letter> word;
    std::string written;
  };
  const Case cases[] = {
      {"Q or O in a Q code", {{'O', 'Q', 0.4f}, {'T'}, {'H'}}, "QTH"},
      {"O or Q in a word", {{'Q', 'O', 0.1f}, {'M'}}, "OM"},
      {"5 or S in a report", {{'S', '5', 1.0f}, {'9'}, {'9'}}, "599"},
      {"5 or S before NN", {{'S', '5', 0.2f}, {'N'}, {'N'}}, "5NN"},
      {"0 or O in a call sign", {{'2'}, {'E'}, {'O', '0', 1.5f}, {'X'}, {'Y'}, {'Z'}}, "2E0XYZ"},
      {"1 or I in a call sign", {{'D'}, {'L'}, {'I', '1', 0.3f}, {'A'}, {'B'}, {'C'}}, "DL1ABC"},
      {"I or 1 in a word", {{'1', 'I', 0.3f}, {'S'}}, "IS"},
      {"a portable call", {{'G'}, {'4'}, {'X'}, {'Y'}, {'Z'}, {'/'}, {'F', 'P', 0.5f}}, "G4XYZ/P"},
      {"a number", {{'1'}, {'O', '0', 0.5f}, {'0'}, {'W'}}, "100W"},
      // Nothing the words tell between the two: left unread.
      {"a tie the word does not tell", {{'C', 'G', 0.2f}, {'A'}, {'T'}}, "_AT"},
      {"two ties, four words as likely", {{'O', 'Q', 0.2f}, {'R', 'B', 0.5f}, {'W'}}, "__W"},
      // A reading clear of its rival by the margin is written as read, whatever the word.
      {"a clear reading is never changed", {{'O', 'Q', kLeastMargin}, {'T'}, {'H'}}, "OTH"},
      {"a clear S stays in S99", {{'S', '5', 3.0f}, {'9'}, {'9'}}, "S99"},
  };
  for (const Case& c : cases) EXPECT_EQ(Word(c.word), c.written) << c.name;
}

TEST(AmateurText, NeverWritesACharacterTheBandDoesNotShow) {
  // An unreadable glyph with no candidate stays '_' even where one letter would make a Q code.
  CharCandidates none, t, h;
  t.options = {{'T', 0.0f}};
  h.options = {{'H', 0.0f}};
  EXPECT_EQ(ReadWord({&none, &t, &h}), "_TH");
  // A tie between two readings neither of which makes the Q code: the word picks neither Q.
  CharCandidates o_or_c;
  o_or_c.options = {{'O', 0.0f}, {'C', -0.5f}};
  EXPECT_EQ(ReadWord({&o_or_c, &t, &h}), "_TH");
}

TEST(AmateurText, TellsTheKindsOfWord) {
  struct Case {
    const char* word;
    int kind;
  };
  const Case cases[] = {
      {"CQ", 3},      {"QSL", 3},    {"5NN", 3},   {"579", 3},    {"DL1ABC", 3}, {"K1A", 3},  {"2E0XYZ", 3},
      {"G4XYZ/P", 3}, {"DL1ABC/QRP", 3}, {"EA8/DL1ABC", 3}, {"CPY?", 3},   {"14.063", 2}, {"1830Z", 2},
      {"100W", 2},    {"HELLO", 1},  {"S99", 0},   {"2EOXYZ", 0}, {"1S", 0},     {"", 0},     {"DL1ABC/XYZW", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(AmateurClass(c.word), c.kind) << c.word;
}

}  // namespace
}  // namespace readout
