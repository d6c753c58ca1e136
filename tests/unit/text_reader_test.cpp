// The reader: lines of the band read back to text. The lines are drawn as a run draws them:
// the transmitter's own rasteriser keys the text, a station with its own pixel phase and rate
// sends it, and the receiver's levels (each pixel the part of it the keyed tone filled, a
// little smeared into the next, noise added) go through the program's plothell onto the
// receive screen, where the tape takes each line as it moves up. Some of the receiver's real
// lines are committed too (bench/data/readout_lines.png, the program's own transmission
// received at 0 dB SNR).
#include "readout/text_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program/display/display.h"
#include "entry/program_view.h"
#include "band_drawing.h"
#include "e2e.h"
#include "entry/reader_font.h"
#include "report/report.h"
#include "program/include/settings.h"
#include "host/band/tape.h"
#include "machine/machine.h"
#include "dos/pc.h"
#include "program/tx/keyer.h"

namespace machine {

using host::Tape;
using host::TapeLine;
using host::kTapeMarginColumns;
using readout::ReaderFont;
using readout::ReaderGlyph;
using readout::TextReader;
namespace {

constexpr int kRows = 14;
constexpr int kLinePixels = 628 * kRows;

// A station sending `text` at its own pixel phase and rate, as the receiver's levels show it.
struct Station {
  std::string text;
  int repeats = 1;      // 2: slow speed, every column twice
  double start = 0.0;   // where its first pixel begins, in the receiver's pixels
  double ppm = 0.0;     // how much faster than the receiver it sends its pixels
  double ink = 12.0;    // the level of a pixel the tone fills
  double noise = 0.0;   // the spread of the noise on every level
  double floor = 0.0;   // the noise's mean level
  uint32_t seed = 1;
  const ReaderFont* font = nullptr;  // another station's font in place of the program's own
};

// The keying of `text` in another station's font: each glyph's columns (bottom row first) and
// a blank column after it, a space four blank columns.
std::vector<int8_t> Keying(const std::string& text, int repeats, const ReaderFont& font) {
  std::vector<int8_t> keying;
  auto column = [&](uint16_t bits) {
    for (int r = 0; r < repeats; ++r)
      for (int k = 0; k < kRows; ++k) keying.push_back(static_cast<int8_t>((bits >> k) & 1));
  };
  for (char c : text) {
    const auto glyph = std::find_if(font.begin(), font.end(), [&](const ReaderGlyph& g) { return g.ch == c; });
    if (c == ' ' || glyph == font.end()) {
      for (int i = 0; i < 4; ++i) column(0);
      continue;
    }
    for (uint16_t bits : glyph->columns) column(bits);
    column(0);
  }
  return keying;
}

// The keying of `text` as the transmitter makes it: one entry a pixel, 1 tone on.
std::vector<int8_t> Keying(const std::string& text, int repeats) {
  std::vector<int8_t> keying;
  int8_t pixels[dos::program::kMaxCharPixels];
  for (char c : text) {
    const int n = dos::program::rasterise_char(static_cast<unsigned char>(c), repeats, pixels);
    keying.insert(keying.end(), pixels, pixels + n);
  }
  return keying;
}

// A stand-in for the receiver's noise: the sum of three uniform draws, about normal.
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed) {}
  double Next() {
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
      state_ = state_ * 1664525u + 1013904223u;
      sum += (state_ >> 8) / 16777216.0 - 0.5;
    }
    return sum * 2.0;  // spread 1
  }

 private:
  uint32_t state_;
};

// The receiver's signal of `count` pixels from `first` on, in levels of the start-up's
// sensitivity: each the part of it the keyed tone filled, a fifth of it smeared into the next
// pixel (the receiver's filter), noise added.
std::vector<double> Signal(const Station& station, int first, int count) {
  const std::vector<int8_t> keying =
      station.font ? Keying(station.text, station.repeats, *station.font) : Keying(station.text, station.repeats);
  const double length = 1.0 / (1.0 + station.ppm * 1e-6);
  std::vector<double> filled(static_cast<std::size_t>(count) + 1, 0.0);
  for (std::size_t n = 0; n < keying.size(); ++n) {
    if (!keying[n]) continue;
    const double from = station.start + n * length - first, to = from + length;
    for (int j = std::max(0, static_cast<int>(std::floor(from))); j < count && j < to; ++j)
      filled[j] += std::max(0.0, std::min(to, j + 1.0) - std::max(from, static_cast<double>(j)));
  }
  Noise noise(station.seed + static_cast<uint32_t>(first));
  std::vector<double> signal(count);
  for (int j = 0; j < count; ++j) {
    const double smeared = filled[j] + (j > 0 ? 0.2 * filled[j - 1] : 0.0);
    signal[j] = station.ink * std::min(1.0, smeared) + station.floor + station.noise * noise.Next();
  }
  return signal;
}

// The levels the receiver draws of that signal.
std::vector<int> Levels(const Station& station, int first, int count) {
  const std::vector<double> signal = Signal(station, first, count);
  std::vector<int> levels(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) levels[i] = std::clamp(static_cast<int>(std::lround(signal[i])), 0, 15);
  return levels;
}

// The receive screen on a machine of its own, the tape watching it, the band drawn by the
// program's plothell.
class TextReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Again for each case of a table: the tape goes before the machine it watches.
    tape_.reset();
    Options options;
    options.fast = true;
    options.card_present = false;
    options.report = report::Say;
    machine_ = std::make_unique<Machine>(options);
    tape_ = std::make_unique<host::Tape>(*machine_, entry::ViewOfProgram().screen, Tape::Clock::kMachine);
    band_drawing::Reset(image_store_);
    dos::program::setupgraph();
  }
  void TearDown() override {
    tape_.reset();
    dos::program::imagestore = nullptr;
  }

  static void Draw(const std::vector<int>& levels) {
    for (int level : levels) dos::program::plothell(level);
  }
  // Draws `lines` whole lines of what the station sends from the start of the band.
  static void Receive(const Station& station, int lines = 1) { Draw(Levels(station, 0, lines * kLinePixels)); }
  // The lines the tape has kept, and then the current one as far as it got.
  std::vector<std::vector<uint8_t>> Lines() {
    tape_->OnEnd();
    std::vector<std::vector<uint8_t>> lines;
    for (const auto& line : tape_->history()->Lines()) lines.push_back(line->pixels);
    return lines;
  }

  // The lines the tape has kept and the current one, each written as the text log writes it:
  // in order, each decided with the one before it in view.
  std::vector<std::string> Written() {
    tape_->OnEnd();
    readout::LineSeam seam;
    std::vector<std::string> texts;
    std::shared_ptr<const TapeLine> before;
    for (const auto& line : tape_->history()->Lines()) {
      const readout::LineReading reading = reader_.ReadGlyphs(line->pixels, line->follows && before ? &before->pixels : nullptr);
      texts.push_back(seam.Next(reading, line->follows));
      before = line;
    }
    return texts;
  }

  const readout::TextReader reader_{entry::MakeReaderFont()};
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<host::Tape> tape_;
  std::vector<unsigned char> image_store_;
};

// Well inside a line: about 80 characters of 7 columns take 7840 of its 8792 pixels.
const std::string kText = "CQ CQ DE X1ABC: THE QUICK BROWN FOX JUMPS OVER 13 LAZY DOGS? 0-2, (4/5) = 6.78 +9!";

TEST_F(TextReaderTest, ReadsACleanLineAsSent) {
  Receive({.text = "   " + kText + "   ", .start = 20.0});
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(reader_.ReadLine(lines[0]), kText) << "the blanks at either end are left out";
}

TEST_F(TextReaderTest, ReadsWhateverTheVerticalPhase) {
  // The sender's columns against the receiver's: from on them to 13.7 pixels on, the glyphs
  // split across the twin print's two copies differently every time.
  for (double start : {0.0, 0.5, 3.25, 6.5, 7.0, 9.75, 13.0, 13.7}) {
    SetUp();
    Receive({.text = kText, .start = 30 * kRows + start});
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << start;
    EXPECT_EQ(reader_.ReadLine(lines[0]), kText) << "phase " << start;
    TearDown();
  }
}

TEST_F(TextReaderTest, ReadsSlowSpeed) {
  const std::string text = "SLOW SPEED: EVERY COLUMN TWICE 1234";
  Receive({.text = text, .repeats = 2, .start = 100.4});
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(reader_.ReadLine(lines[0]), text);
}

TEST_F(TextReaderTest, FollowsAStationOffThePixelRate) {
  // 300 ppm over the 7840 pixels of the text: the phase moves by 2.4 pixels along the line.
  for (double ppm : {-300.0, -100.0, 100.0, 300.0}) {
    for (int repeats : {1, 2}) {
      SetUp();
      const std::string text = repeats == 1 ? kText : kText.substr(0, 40);
      Receive({.text = text, .repeats = repeats, .start = 5.5, .ppm = ppm});
      const auto lines = Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(reader_.ReadLine(lines[0]), text) << ppm << " ppm, " << (repeats == 1 ? "normal" : "slow");
      TearDown();
    }
  }
}

TEST_F(TextReaderTest, ReadsThroughNoise) {
  struct Case {
    const char* name;
    double ink, noise, floor;
  };
  // The receiver's levels: strong and clean, a weaker tone on a noisy floor, a weak one.
  const Case cases[] = {
      {"strong, saturated", 20.0, 0.3, 0.0},
      {"moderate noise", 7.0, 1.0, 1.0},
      {"weak tone in noise", 5.0, 1.1, 1.5},
  };
  for (const Case& c : cases) {
    SetUp();
    Receive({.text = kText, .start = 40.0, .ink = c.ink, .noise = c.noise, .floor = c.floor, .seed = 7});
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(reader_.ReadLine(lines[0]), kText) << c.name;
    TearDown();
  }
}

TEST_F(TextReaderTest, NoSignalReadsNothing) {
  struct Case {
    const char* name;
    double noise, floor;
  };
  const Case cases[] = {
      {"silence", 0.0, 0.0},
      {"faint noise", 0.5, 0.3},
      {"noise", 1.2, 1.5},
      {"strong noise", 2.0, 3.0},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SetUp();
      Receive({.text = "", .noise = c.noise, .floor = c.floor, .seed = seed}, 3);
      const auto lines = Lines();
      ASSERT_EQ(lines.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reader_.ReadLine(lines[i]), "") << c.name << ", seed " << seed << ", line " << i;
      TearDown();
    }
  }
}

TEST_F(TextReaderTest, ClearedPartsTellNothing) {
  // The band is left for the transmit screen in the middle of a space and comes back: the part
  // drawn before is kept as a line of its own, the rest moves up with its left part cleared to
  // colour 0, as strong as the strongest signal.
  const std::string words = "ABC DEF GHI JKL MNO PQR STU VWX YZ0 123 456 789 ABC DEF GHI JKL MNO PQR STU";
  const Station station{.text = words};
  const int cut = static_cast<int>(Keying(words.substr(0, 23), 1).size()) + 35;  // the space after PQR
  const std::vector<int> levels = Levels(station, 0, kLinePixels);
  Draw(std::vector<int>(levels.begin(), levels.begin() + cut));
  dos::closegraph();
  dos::program::setupgraph();
  Draw(std::vector<int>(levels.begin() + cut, levels.end()));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string before = reader_.ReadLine(lines[0]), after = reader_.ReadLine(lines[1]);
  EXPECT_EQ(before, words.substr(0, 23));
  EXPECT_EQ(after, words.substr(24));
  // A line the screen cleared and nothing drew on, all colour 0, holds no signal.
  EXPECT_EQ(reader_.ReadLine(std::vector<uint8_t>(lines[0].size(), 0)), "");
}

TEST_F(TextReaderTest, AGlyphCutByTheLineIsReadOnceWhereItsMiddleIs) {
  // A stream of two lines, a glyph 7 columns wide (E) cut at the lines' border 1 to 6 columns
  // in: the first line holds its middle column once 4 of them are in it.
  for (int in_first = 1; in_first <= 6; ++in_first) {
    SetUp();
    const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXY1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLME";
    // 'E' is the last glyph: it begins in_first columns before the border.
    const int text_pixels = static_cast<int>(Keying(text, 1).size());
    const double start = kLinePixels - in_first * kRows - (text_pixels - 7 * kRows);
    Receive({.text = text, .start = start + 0.3}, 2);
    const auto lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    const std::string first = reader_.ReadLine(lines[0]), second = reader_.ReadLine(lines[1]);
    EXPECT_EQ(first + second, text) << in_first << " columns in the first line: " << first << " | " << second;
    EXPECT_EQ(first.back() == 'E', in_first >= 4) << in_first;
    TearDown();
  }
}

TEST_F(TextReaderTest, ACharacterCutByTheLinesBorderIsWrittenOnce) {
  // The border between two lines at every place within a glyph and in a new glyph every few
  // steps, at both speeds, on the pixel rate and off it: read in order, the two lines hold every
  // character sent once, none twice and none lost, and those about the border as sent (the
  // border may fall on a space or in a word; far from it, 1000 ppm may cost a letter).
  auto letters = [](const std::string& text) {
    std::string out;
    for (char c : text)
      if (c != ' ') out += c;
    return out;
  };
  for (int repeats : {1, 2}) {
    const std::string text = repeats == 1 ? kText + " " + kText.substr(0, 30) : kText.substr(0, 50);
    for (double ppm : {0.0, 300.0, -300.0, 1000.0, -1000.0}) {
      for (int step = 0; step < 24; ++step) {
        SetUp();
        const double start = 150.0 + step * 13.3 * repeats;
        Receive({.text = text, .repeats = repeats, .start = start, .ppm = ppm}, 2);
        const std::vector<std::string> written = Written();
        ASSERT_EQ(written.size(), 2u);
        const std::string read = letters(written[0] + written[1]), sent = letters(text);
        const std::size_t border = letters(written[0]).size();
        const std::string where = std::string(repeats == 1 ? "normal" : "slow") + ", " + std::to_string(ppm) +
                                  " ppm, from pixel " + std::to_string(start) + ": " + written[0] + " | " + written[1];
        ASSERT_EQ(read.size(), sent.size()) << where;
        ASSERT_GE(border, 3u) << where;
        EXPECT_EQ(read.substr(border - 3, 6), sent.substr(border - 3, 6)) << where;
        TearDown();
      }
    }
  }
}

TEST_F(TextReaderTest, TheSameSignalReadsTheSameAtAnySensitivity) {
  // The receiver's level is the signal over the sensitivity's denominator (128 at start-up; F3
  // halves it, F4 doubles it) less the threshold (F7 raises it), held to 0..15. Read with the
  // scale it was drawn at, a band reads as the start-up's does, in noise too, down to a quarter
  // of the gain, where the ink takes only two levels.
  struct Case {
    const char* name;
    readout::BandScale scale;
  };
  const readout::BandScale start{128.0, 0};
  const Case cases[] = {
      {"start-up", start}, {"F3", {64.0, 0}},   {"F3 twice", {32.0, 0}}, {"F4", {256.0, 0}},
      {"F4 twice", {512.0, 0}}, {"F7", {128.0, 1}}, {"F4 and F7", {256.0, 1}},
  };
  const std::string text = kText.substr(0, 60);
  for (double noise : {0.6, 1.0}) {
    const Station station{.text = text, .start = 40.0, .ink = 6.0, .noise = noise, .floor = 1.0, .seed = 11};
    const std::vector<double> signal = Signal(station, 0, kLinePixels);
    for (const Case& c : cases) {
      SetUp();
      std::vector<int> levels;
      for (double v : signal)
        levels.push_back(std::clamp(static_cast<int>(std::floor(std::max(0.0, v) * start.denominator / c.scale.denominator)) -
                                        c.scale.threshold, 0, 15));
      Draw(levels);
      const auto lines = Lines();
      ASSERT_EQ(lines.size(), 1u);
      const readout::BandLevels on_scale = readout::LevelsOnScale(c.scale, start);
      EXPECT_EQ(readout::LineText(reader_.ReadGlyphs(lines[0], nullptr, &on_scale)), text) << c.name << ", noise " << noise;
      TearDown();
    }
  }
}

TEST(BandScale, ACoarserBandIsSpreadToTheStartUpsSteps) {
  const readout::BandScale start{128.0, 0};
  // Drawn at the start-up's gain or a higher one, with any threshold, or not known: the
  // screen's own levels.
  for (const readout::BandScale drawn : {start, readout::BandScale{64.0, 0}, readout::BandScale{32.0, 3},
                                         readout::BandScale{128.0, 2}, readout::BandScale{}})
    EXPECT_EQ(readout::LevelsOnScale(drawn, start), readout::ScreenLevels()) << drawn.denominator << "/" << drawn.threshold;
  EXPECT_EQ(readout::ScreenLevels()[0], 15);
  EXPECT_EQ(readout::ScreenLevels()[15], 0);
  struct Case {
    readout::BandScale drawn;
    int level, on_start;  // a level drawn, and the start-up's level of the least signal that draws it
  };
  const Case cases[] = {
      {{256.0, 0}, 0, 0}, {{256.0, 0}, 3, 6}, {{256.0, 0}, 8, 15}, {{256.0, 0}, 15, 15},  // half the gain
      {{512.0, 1}, 1, 4}, {{512.0, 1}, 3, 12},                                             // a quarter
  };
  for (const Case& c : cases)
    EXPECT_EQ(readout::LevelsOnScale(c.drawn, start)[15 - c.level], c.on_start)
        << c.drawn.denominator << "/" << c.drawn.threshold << ": level " << c.level;
}

TEST_F(TextReaderTest, BlankRunsReadAsOneSpace) {
  struct Case {
    const char* name;
    std::string sent, read;
  };
  const Case cases[] = {
      {"a space", "AB CD", "AB CD"},
      {"spaces", "AB     CD", "AB CD"},
      {"no space", "ABCD", "ABCD"},
  };
  for (const Case& c : cases) {
    SetUp();
    Receive({.text = c.sent + " " + kText, .start = 60.0});
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(reader_.ReadLine(lines[0]), c.read + " " + kText) << c.name;
    TearDown();
  }
  // A pause between two transmissions, each at a phase of its own.
  SetUp();
  std::vector<int> levels = Levels({.text = "FIRST WORDS", .start = 30.0}, 0, 3000);
  const std::vector<int> second = Levels({.text = "SECOND WORDS", .start = 4.6}, 0, kLinePixels - 3000);
  levels.insert(levels.end(), second.begin(), second.end());
  Draw(levels);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(reader_.ReadLine(lines[0]), "FIRST WORDS SECOND WORDS");
}

TEST_F(TextReaderTest, ACharacterBetweenTwoGlyphsIsUnreadable) {
  // A font of two glyphs that are each other's columns swapped, and in the middle of the line a
  // character with both columns' ink in both columns: it is as much the one as the other.
  const uint16_t a = 0x0FC0, b = 0x003F;
  const readout::ReaderFont font = {{' ', {0, 0, 0, 0, 0}}, {'X', {0, a, b, 0}}, {'Y', {0, b, a, 0}}};
  const readout::TextReader reader(font);
  std::vector<int> levels(kLinePixels, 0);
  auto put = [&](int column, uint16_t bits) {
    for (int k = 0; k < kRows; ++k)
      if (bits & (1u << k)) levels[(40 + column) * kRows + k] = 12;
  };
  const std::vector<std::vector<uint16_t>> sent = {{0, a, b, 0}, {0, b, a, 0}, {0, a | b, a | b, 0}, {0, b, a, 0}, {0, a, b, 0}};
  int column = 0;
  for (const auto& glyph : sent)
    for (uint16_t bits : glyph) put(column++, bits);
  Draw(levels);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(reader.ReadLine(lines[0]), "XY_YX");
}

TEST_F(TextReaderTest, ReadsTheReceiversOwnLines) {
  // Three lines of the standard text at normal speed, three at slow speed from a station 300 ppm
  // fast, both at 0 dB SNR in 3 kHz, and two of noise alone (bench/readout_accuracy.py).
  const e2e::Png png = e2e::ReadPng(FELDHELL_SOURCE_DIR "/bench/data/readout_lines.png");
  ASSERT_TRUE(png.indexed);
  ASSERT_EQ(png.height, 8 * host::TapeLine::kRows);
  const char* sent[] = {
      "CQ CQ CQ DE X1ABC X1ABC K. GM OM, TNX FER CALL. UR RST 5",
      "79 IN LONDON; NAME JOHN. RIG 100W (DIPOLE @ 12M), WX: SUNNY +21C. 73 & GL! QRZ? 0123456789 #42 $7",
      "50% *HI* <A> [B] {C} 'X' \"Y\" A=B-C/D \\ ^~_| ` THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG. PSE QSL V",
      "M OM, TNX FER CALL. UR RST 579 IN LONDON; NAME J",  // the O is cut by the line's end
      "HN. RIG 100W (DIPOLE @ 12M), WX: SUNNY +21C. 73 &",
      "GL! QRZ? 0123456789 #42 $7 50% *HI* <A> [B] {C} 'X",
      "",
      "",
  };
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> line;
    for (int y = 0; y < host::TapeLine::kRows; ++y)
      for (int x = 0; x < host::TapeLine::kColumns; ++x) line.push_back(png.at(host::kTapeMarginColumns + x, i * TapeLine::kRows + y));
    std::string read = reader_.ReadLine(line);
    // The cut O shows three of its seven columns: read as unreadable, or not at all.
    if (i == 3 && !read.empty() && read.back() == '_') read.pop_back();
    EXPECT_EQ(read, sent[i]) << "line " << i;
  }
}

TEST_F(TextReaderTest, ReadsOnManyThreadsAtOnce) {
  Receive({.text = kText, .start = 9.5, .ink = 7.0, .noise = 1.0, .floor = 1.0}, 2);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> alone;
  for (const auto& line : lines) alone.push_back(reader_.ReadLine(line));
  std::vector<std::vector<std::string>> read(4);
  std::vector<std::thread> threads;
  for (auto& texts : read)
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round)
        for (const auto& line : lines) texts.push_back(reader_.ReadLine(line));
    });
  for (auto& t : threads) t.join();
  for (const auto& texts : read)
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], alone[i % lines.size()]) << i;
  EXPECT_EQ(alone[0], kText);
}

// Another station's font, drawn here and never seen by the model: 5x7 capitals, digits and
// punctuation, each row sent twice (a 7-row font on 14 rows); `fat` smears every glyph a column
// to the right, as a bold font is.
ReaderFont DrawnFont(bool fat) {
  struct Drawn {
    char ch;
    std::vector<std::string> rows;  // top row first
  };
  static const Drawn drawn[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###.."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"####.", "....#", "....#", ".###.", "....#", "....#", "####."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {'?', {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."}},
    {'/', {"....#", "....#", "...#.", "..#..", ".#...", "#....", "#...."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'=', {".....", ".....", "#####", ".....", "#####", ".....", "....."}},
  };
  ReaderFont font;
  for (const Drawn& d : drawn) {
    const int width = static_cast<int>(d.rows[0].size()) + (fat ? 1 : 0);
    std::vector<uint16_t> columns(width, 0);
    for (int c = 0; c < width; ++c)
      for (int r = 0; r < 7; ++r) {
        const auto inked = [&](int at) { return at >= 0 && at < static_cast<int>(d.rows[r].size()) && d.rows[r][at] == '#'; };
        if (inked(c) || (fat && inked(c - 1))) columns[c] |= static_cast<uint16_t>(3u << (12 - 2 * r));
      }
    font.push_back({d.ch, columns});
  }
  return font;
}

// What was read against what was sent, blanks left out and '_' standing for any character:
// the characters read right, and the wrong ones (read for another, or for none), by the
// alignment with the fewest wrong.
struct Reading {
  int right = 0;
  int wrong = 0;
};
Reading Compare(const std::string& read, const std::string& sent) {
  std::string a, b;
  for (char c : read)
    if (c != ' ') a += c;
  for (char c : sent)
    if (c != ' ') b += c;
  // cost[i][j]: a[:i] against b[:j], as (wrong, -right), least first.
  std::vector<std::vector<std::pair<int, int>>> cost(a.size() + 1, std::vector<std::pair<int, int>>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    for (std::size_t j = 0; j <= b.size(); ++j) {
      if (i == 0 && j == 0) continue;
      std::pair<int, int> best{1 << 20, 0};
      if (j > 0) best = std::min(best, cost[i][j - 1]);  // a character sent, not read
      if (i > 0) best = std::min(best, {cost[i - 1][j].first + (a[i - 1] != '_'), cost[i - 1][j].second});
      if (i > 0 && j > 0) {
        const bool same = a[i - 1] == b[j - 1];
        best = std::min(best, {cost[i - 1][j - 1].first + (!same && a[i - 1] != '_'), cost[i - 1][j - 1].second - same});
      }
      cost[i][j] = best;
    }
  return {-cost[a.size()][b.size()].second, cost[a.size()][b.size()].first};
}

const std::string kOtherText = "CQ CQ DE X1ABC 73, THE QUICK BROWN FOX JUMPS OVER 2 LAZY DOGS? 0123456789 A/B=C-D.";

TEST_F(TextReaderTest, ReadsAnotherStationsFont) {
  struct Case {
    const char* name;
    bool fat;
    int repeats;
    double start, ppm, ink, noise, floor;
    double least_right;  // the share of the characters sent read right, at least (the model's
                         // figures on this font, a little less)
  };
  const Case cases[] = {
      {"clean", false, 1, 20.0, 0.0, 12.0, 0.0, 0.0, 0.35},
      {"fat, half a pixel off", true, 1, 7.5, 0.0, 12.0, 0.0, 0.0, 0.35},
      // A font of doubled rows at slow speed the model is seldom sure of: '_' then, never a
      // wrong character.
      {"slow speed", false, 2, 100.4, 0.0, 12.0, 0.0, 0.0, 0.0},
      {"300 ppm fast, in noise", false, 1, 3.25, 300.0, 7.0, 1.0, 1.0, 0.2},
  };
  for (const Case& c : cases) {
    SetUp();
    const ReaderFont font = DrawnFont(c.fat);
    const std::string text = c.repeats == 1 ? kOtherText : kOtherText.substr(0, 40);
    Receive({.text = text, .repeats = c.repeats, .start = c.start, .ppm = c.ppm, .ink = c.ink, .noise = c.noise,
             .floor = c.floor, .seed = 3, .font = &font});
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string read = reader_.ReadLine(lines[0]);
    const Reading reading = Compare(read, text);
    // Never a character for another: what the model is not sure of is '_'.
    EXPECT_EQ(reading.wrong, 0) << c.name << ": " << read;
    const int sent = static_cast<int>(std::count_if(text.begin(), text.end(), [](char ch) { return ch != ' '; }));
    EXPECT_GE(reading.right, c.least_right * sent) << c.name << ": " << read;
    TearDown();
  }
}

TEST_F(TextReaderTest, AGlyphOfAnotherFontCutByTheLinesBorderIsWrittenOnce) {
  // The border between two lines at every column of the Q of "THE QUICK", in another station's
  // font, which the model reads: in order, the first line ends with the three glyphs of THE and
  // the second begins with the five of QUICK, the Q once and whole (as '_' or Q).
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  };
  const ReaderFont font = DrawnFont(false);
  // Both lines well filled: a line of another font with only a few glyphs is taken for noise.
  std::string text = "CQ CQ DE X1ABC";
  for (int i = 0; i < 4; ++i) text += " THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG";
  // The Q and the blank column after it: 6 columns.
  for (int column = 0; column < 6; ++column) {
    SetUp();
    const double start = 414.0 + column * kRows;
    Receive({.text = text, .start = start, .font = &font}, 2);
    const std::vector<std::string> written = Written();
    ASSERT_EQ(written.size(), 2u);
    const std::string where = "from pixel " + std::to_string(start) + ": " + written[0] + " | " + written[1];
    const std::vector<std::string> first = words(written[0]), second = words(written[1]);
    ASSERT_FALSE(first.empty() || second.empty()) << where;
    EXPECT_EQ(first.back().size(), 3u) << where;
    EXPECT_EQ(second.front().size(), 5u) << where;
    EXPECT_EQ(Compare(written[0] + " " + written[1], text).wrong, 0) << where;
    TearDown();
  }
}

TEST_F(TextReaderTest, AGlyphOfNoFontIsUnreadable) {
  // Two letters printed over each other, alone between two words of another station's font:
  // no character, written as '_' (or, taken for noise, not at all), never as a letter.
  ReaderFont font = DrawnFont(false);
  const auto find = [&](char ch) { return std::find_if(font.begin(), font.end(), [&](const ReaderGlyph& g) { return g.ch == ch; })->columns; };
  std::vector<uint16_t> both = find('X');
  const std::vector<uint16_t> o = find('O');
  for (std::size_t i = 0; i < both.size(); ++i) both[i] |= o[i];
  font.push_back({'*', both});
  Receive({.text = "THE QUICK BROWN FOX * JUMPS OVER THE LAZY DOG", .start = 50.0, .font = &font});
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string read = reader_.ReadLine(lines[0]);
  // Against the words alone, the glyph between them may only be '_'.
  EXPECT_EQ(Compare(read, "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG").wrong, 0) << read;
}

TEST_F(TextReaderTest, TellsOurOwnFontFromAnothers) {
  // Which lines keep the template read and which go to the model. Our own font stays on its
  // templates in noise too, a line dense with punctuation (few inked pixels a glyph, many
  // glyphs alike) included: the model reads it worse. A bold font of another station, at slow
  // speed above all, is explained by pieces of our glyphs: the model's.
  const std::string punctuation = "<A> [B] {C} 'X' \"Y\" A=B-C/D ^~_| #42 $7 50% *HI* (1,2); 3.4:5?";
  struct Case {
    const char* name;
    bool ours;
    bool fat;
    int repeats;
    double ppm, ink, noise, floor;
  };
  const Case cases[] = {
      {"ours, clean", true, false, 1, 0.0, 12.0, 0.0, 0.0},
      {"ours, punctuation in noise", true, false, 1, 300.0, 5.0, 1.3, 1.5},
      {"ours, punctuation in noise, slow", true, false, 2, -300.0, 5.0, 1.3, 1.5},
      {"ours, punctuation in heavy noise", true, false, 1, 0.0, 4.0, 1.4, 1.5},
      {"another, bold, slow", false, true, 2, 0.0, 12.0, 0.0, 0.0},
      {"another, bold, slow, in noise", false, true, 2, 300.0, 7.0, 1.0, 1.0},
      {"another, bold", false, true, 1, 0.0, 12.0, 0.3, 0.0},
      {"another, thin, slow", false, false, 2, 0.0, 12.0, 0.3, 0.0},
  };
  for (const Case& c : cases) {
    SetUp();
    const ReaderFont font = DrawnFont(c.fat);
    const std::string text = c.repeats == 1 ? (c.ours ? punctuation : kOtherText) : (c.ours ? punctuation : kOtherText).substr(0, 40);
    Receive({.text = text, .repeats = c.repeats, .start = 6.5, .ppm = c.ppm, .ink = c.ink, .noise = c.noise, .floor = c.floor,
             .seed = 11, .font = c.ours ? nullptr : &font});
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const TextReader::FontTest test = reader_.TellFont(lines[0]);
    ASSERT_TRUE(test.signal) << c.name;
    EXPECT_EQ(test.own, c.ours) << c.name << ": fit " << test.fit << ", noise " << test.noise << ", unsure " << test.unsure << ", pieces " << test.pieces;
    TearDown();
  }
}

TEST_F(TextReaderTest, TwoGlyphsOfAnotherFontThatTouchAreReadApart) {
  // Two glyphs keyed with no blank column between them, so that their ink runs together into
  // one piece: never read as another character; read as the two where the model is sure of
  // each half (as it is of L and T, F and X; of the 7 beside a T it is not).
  struct Case {
    const char* name;
    std::string pair;
    bool apart;
  };
  const Case cases[] = {{"L and T", "LT", true}, {"F and X", "FX", true}, {"T and 7", "T7", false}};
  for (const Case& c : cases) {
    SetUp();
    ReaderFont font = DrawnFont(false);
    const auto find = [&](char ch) { return std::find_if(font.begin(), font.end(), [&](const ReaderGlyph& g) { return g.ch == ch; })->columns; };
    std::vector<uint16_t> both = find(c.pair[0]);
    const std::vector<uint16_t> second = find(c.pair[1]);
    both.insert(both.end(), second.begin(), second.end());
    font.push_back({'*', both});
    Receive({.text = "THE QUICK BROWN * JUMPS OVER THE LAZY DOG", .start = 50.0, .font = &font});
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string read = reader_.ReadLine(lines[0]);
    const std::string sent = "THE QUICK BROWN " + c.pair + " JUMPS OVER THE LAZY DOG";
    EXPECT_EQ(Compare(read, sent).wrong, 0) << c.name << ": " << read;
    if (c.apart) {
      EXPECT_NE(read.find(" " + c.pair + " "), std::string::npos) << c.name << ": " << read;
    }
    TearDown();
  }
}

TEST_F(TextReaderTest, OurOwnFontIsReadByItsTemplates) {
  // The receiver's own lines at 0 dB read the same with the model as with the font alone.
  const e2e::Png png = e2e::ReadPng(FELDHELL_SOURCE_DIR "/bench/data/readout_lines.png");
  ASSERT_TRUE(png.indexed);
  const readout::TextReader font_only(entry::MakeReaderFont(), nullptr);
  for (int i = 0; i < png.height / host::TapeLine::kRows; ++i) {
    std::vector<uint8_t> line;
    for (int y = 0; y < host::TapeLine::kRows; ++y)
      for (int x = 0; x < host::TapeLine::kColumns; ++x) line.push_back(png.at(host::kTapeMarginColumns + x, i * TapeLine::kRows + y));
    EXPECT_EQ(reader_.ReadLine(line), font_only.ReadLine(line)) << "line " << i;
  }
}

TEST_F(TextReaderTest, AnotherFontsLineThatOurTemplatesExplainGoesToTheModelWhenItReadsOtherText) {
  // Two lines of other stations' fonts (X11 Times 14 at slow speed, +5 dB; X11 6x10 at slow
  // speed, 0 dB, F3 once) that pieces of our glyphs explain about as well as our own noisy
  // lines: the model, sure of several of their glyphs, reads them as other characters than the
  // templates do, so the lines are the model's.
  const e2e::Png png = e2e::ReadPng(FELDHELL_SOURCE_DIR "/bench/data/other_font_lines.png");
  ASSERT_TRUE(png.indexed);
  const readout::TextReader font_only(entry::MakeReaderFont(), nullptr);
  ASSERT_EQ(png.height, 2 * host::TapeLine::kRows);
  for (int i = 0; i < png.height / host::TapeLine::kRows; ++i) {
    std::vector<uint8_t> line;
    for (int y = 0; y < host::TapeLine::kRows; ++y)
      for (int x = 0; x < host::TapeLine::kColumns; ++x) line.push_back(png.at(host::kTapeMarginColumns + x, i * TapeLine::kRows + y));
    const TextReader::FontTest test = reader_.TellFont(line);
    ASSERT_TRUE(test.signal) << "line " << i;
    EXPECT_GE(test.model_sure, 3) << "line " << i;
    EXPECT_GT(2 * test.model_differs, test.model_sure) << "line " << i;
    EXPECT_FALSE(test.own) << "line " << i;
    const std::string read = reader_.ReadLine(line);
    EXPECT_EQ(read, readout::LineText(reader_.ReadByModelAlone(line))) << "line " << i;
    EXPECT_NE(read, font_only.ReadLine(line)) << "line " << i;
  }
}

TEST(ReaderFont, HoldsTheTransmittersGlyphsOnce) {
  const readout::ReaderFont font = entry::MakeReaderFont();
  // 0x20..0x7F less the 26 lower-case letters, sent as capitals.
  ASSERT_EQ(font.size(), 96u - 26u);
  for (const readout::ReaderGlyph& glyph : font) EXPECT_FALSE(glyph.ch >= 'a' && glyph.ch <= 'z') << glyph.ch;
  auto find = [&](char ch) {
    return *std::find_if(font.begin(), font.end(), [&](const readout::ReaderGlyph& g) { return g.ch == ch; });
  };
  // The space: five blank columns. E: its columns first to last, the bottom row in bit 0, one
  // blank column either side.
  EXPECT_EQ(find(' ').columns, std::vector<uint16_t>(5, 0));
  EXPECT_EQ(find('E').columns, (std::vector<uint16_t>{0x0000, 0x0FFC, 0x0CCC, 0x0CCC, 0x0CCC, 0x0C0C, 0x0000}));
  EXPECT_EQ(find(',').columns, (std::vector<uint16_t>{0x0000, 0x0003, 0x0033, 0x003E, 0x0000}));
  EXPECT_EQ(find('M').columns.size(), 9u);
}

}  // namespace
}  // namespace machine
