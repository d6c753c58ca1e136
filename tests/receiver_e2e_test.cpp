// The receiver end to end: the whole program, headless on virtual time, fed generated
// recordings and key scripts; the screen and the port trace are read back.
#include <gtest/gtest.h>

#include <cstring>

#include "e2e.h"
#include "platform/fonts.h"

namespace {

using e2e::Dir;
using e2e::Png;
using e2e::ReadPng;


constexpr int kBandBottom = 314;  // first copy: rows 301..314 at x = column + 1
// A row inside the spectrum strip, where bin k shows at x = k + 1.
constexpr int kStripRow = 50;

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override { e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n"); }

  // Decodes `samples` and returns the final screen.
  Png Decode(const std::vector<uint8_t>& samples, std::vector<std::string> extra = {}) {
    e2e::WriteWav8(dir / "in.wav", samples);
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "in.wav",
                                     "--screenshot", "rx.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    last = e2e::Run(dir, args);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. If no snapshot can
    // be read, the caller gets an empty Png of width 0.
    EXPECT_EQ(last.code, 0) << last.err;
    return ReadPng(dir / "rx.png");
  }

  // True when the 8x8 text is drawn in colour 15 on 0 with its top left corner at (x, y).
  static ::testing::AssertionResult TextAt(const Png& png, int x, int y, const std::string& text) {
    // Character i starts 8 * i pixels right of x, and bit 0x80 of a glyph row is its leftmost
    // pixel. Background pixels are compared too, so remains of an older text inside these cells
    // fail the check.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const uint8_t* glyph = machine::fonts::font8x8[static_cast<uint8_t>(text[i])];
      for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
          int want = (glyph[row] & (0x80 >> col)) ? 15 : 0;
          int px = x + static_cast<int>(i) * 8 + col;
          if (png.at(px, y + row) != want) {
            return ::testing::AssertionFailure()
                   << "'" << text << "' character " << i << " pixel (" << px << ", " << y + row
                   << ") is " << int(png.at(px, y + row));
          }
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  Dir dir;
  e2e::Result last;
};

// Columns fill from the bottom up: 86 * 14 = 1204 pixels, and the remaining 12 of 1216 take column
// 87 from row 314 to row 303, leaving row 302 black.
TEST_F(Receiver, SilencePaintsWhiteColumnsAndAWhiteStrip) {
  // 12250 samples: 95 whole frames, 1216 pixels: 86 columns and 12 pixels of the next.
  Png png = Decode(std::vector<uint8_t>(12250, 127));
  ASSERT_EQ(png.width, 640);
  ASSERT_EQ(png.height, 480);
  ASSERT_TRUE(png.indexed);
  for (int x = 1; x <= 86; ++x) {
    for (int y = 301; y <= 314; ++y) ASSERT_EQ(png.at(x, y), 15) << x << "," << y;
    // The upper copy of the band lies 14 rows higher and one column to the left.
    for (int y = 287; y <= 300; ++y) ASSERT_EQ(png.at(x - 1, y), 15) << x - 1 << "," << y;
  }
  for (int y = 303; y <= 314; ++y) EXPECT_EQ(png.at(87, y), 15) << y;
  EXPECT_EQ(png.at(87, 302), 0);
  EXPECT_EQ(png.at(88, 314), 0);
  // Columns 95 and 113 stay black even in silence.
  for (int x = 1; x <= 128; ++x) EXPECT_EQ(png.at(x, kStripRow), (x == 95 || x == 113) ? 0 : 15) << x;
  EXPECT_EQ(png.at(0, kStripRow), 0) << "column 0 is never painted";
  // The grey palette: index i shows 4i + 3 of 63.
  ASSERT_EQ(png.palette.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    // Scales a 6-bit level to 8 bits, with 31 added for rounding: index 1 has level 7, and (1785 +
    // 31) / 63 gives 28.
    int expected = ((4 * i + 3) * 255 + 31) / 63;
    EXPECT_EQ(png.palette[i][0], expected) << i;
    EXPECT_EQ(png.palette[i][2], expected) << i;
  }
}

TEST_F(Receiver, ToneInThePassBandPaintsBlackColumns) {
  // The frequency is exactly that of bin 103, so the strip shows it at x = 104, midway between the
  // two fixed black columns.
  Png png = Decode(e2e::Tone(103 * e2e::kTickRate / 256, 3.0, 100));
  // At the silence test's ten samples a pixel, 3 seconds paint about 52 columns, so column 40 is
  // surely reached; the first few are left unchecked.
  for (int x = 5; x <= 40; ++x) {
    for (int y = 301; y <= kBandBottom; ++y) ASSERT_EQ(png.at(x, y), 0) << x << "," << y;
  }
  EXPECT_EQ(png.at(104, kStripRow), 0) << "the tone's bin in the strip";
  EXPECT_EQ(png.at(30, kStripRow), 15);
}

TEST_F(Receiver, OffBandTonesLeaveTheBandWhiteEvenAtTopSensitivity) {
  struct Case {
    const char* name;
    double bin;
  };
  e2e::WriteFile(dir / "sens.keys", "F3 F3 F3  # sensitivity 6");
  // Amplitude 127 is the largest that fits: 128 + 127 = 255, while one more would wrap a peak to
  // 0. Both bins lie outside the strip's two black columns.
  for (const Case c : {Case{"765.6 Hz", 80}, Case{"1196.3 Hz", 125}}) {
    Png png = Decode(e2e::Tone(c.bin * e2e::kTickRate / 256, 2.0, 127), {"--keys", "sens.keys"});
    // Checked before any pixel is read, since at() does not check its range and an empty Png has
    // no pixels.
    ASSERT_EQ(png.width, 640) << c.name;
    for (int x = 5; x <= 30; ++x) {
      for (int y = 301; y <= kBandBottom; ++y) ASSERT_EQ(png.at(x, y), 15) << c.name << " " << x << "," << y;
    }
  }
}

// One run takes all the keys, so each text shows the sum of the presses before it. The fourth F3
// still leaves the sensitivity at 6.
TEST_F(Receiver, TheStatusTextsFollowTheKeys) {
  e2e::WriteFile(dir / "keys", "@0.5 F3 F3 F3 F3 F7 F7 F8 F2 F5 Left @1.5");
  Png png = Decode(std::vector<uint8_t>(2 * 2450, 127), {"--keys", "keys"});
  EXPECT_TRUE(TextAt(png, 150, 1, "Q 9 Z Z X  F E L D H E L L  P R O G R A M  (v 1.2)"));
  // The trailing space makes the check cover the blank cell after the text as well.
  EXPECT_TRUE(TextAt(png, 500, 50, "Mic Gain = -2 dB "));
  EXPECT_TRUE(TextAt(png, 500, 60, "Threshold  = 1"));
  EXPECT_TRUE(TextAt(png, 500, 70, "AGC is ON"));
  EXPECT_TRUE(TextAt(png, 500, 80, "Slow Speed"));
  EXPECT_TRUE(TextAt(png, 500, 90, "Sensitivity = 6"));
  EXPECT_TRUE(TextAt(png, 0, 320, "Type Ahead Buffer :"));
  // The 8 leading spaces are compared too, so "Speed" has to start at x = 64.
  EXPECT_TRUE(TextAt(png, 0, 415, "        Speed    Sensitivity    SB16    Colour    Threshold             Transmit"));
}

}  // namespace
