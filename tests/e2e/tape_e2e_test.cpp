// The tape through the whole program: headless runs on virtual time with --tape, the picture
// they leave against the screen the program showed, a transmission in the middle, the file
// while the run goes on, and the paths it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "e2e.h"
#include "tape_picture.h"

namespace {

using e2e::Dir;
using e2e::Png;
using e2e::ReadPng;
using namespace tape_picture;

// The tape's own colour indices after the screen's 16.
constexpr uint8_t kMarginText = 17;
constexpr uint8_t kTransmission = 18;
constexpr uint8_t kTransmissionText = 19;

// A line of the band is 628 columns of 14 pixels at 10 samples a pixel: 87920 ticks, 35.9 s.
constexpr double kLineSeconds = 628.0 * 14 * 10 / e2e::kTickRate;
// The earlier lines' and the current line's top rows on the receive screen.
constexpr int kScreenLineTops[] = {197, 227, 257, 287};

class TapeE2e : public ::testing::Test {
 protected:
  void SetUp() override { e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n"); }

  // Whether line `line` of the tape, whose first row is `tape_top`, is the screen's band line
  // from `screen_top` pixel for pixel.
  static ::testing::AssertionResult SameLine(const Png& tape, int tape_top, const Png& screen, int screen_top) {
    for (int y = 0; y < kLineRows; ++y) {
      for (int x = 0; x < kBandColumns; ++x) {
        if (tape.at(kMarginColumns + x, tape_top + y) != screen.at(x, screen_top + y)) {
          return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is "
                                               << int(tape.at(kMarginColumns + x, tape_top + y)) << ", the screen's "
                                               << int(screen.at(x, screen_top + y));
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : e2e::fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  Dir dir;
};

TEST_F(TapeE2e, ATenMinuteDemoRunKeepsEveryLineItReceived) {
  const e2e::Result r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "demo", "--duration", "600",
                                       "--tape", "tape.png", "--screenshot", "rx.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  Png tape = ReadPng(dir / "tape.png");
  const Png screen = ReadPng(dir / "rx.png");
  ASSERT_TRUE(tape.indexed);
  ASSERT_EQ(tape.width, kWidth);
  // Every line that moved up in 600 s, and the current one as far as it got.
  const int moves = static_cast<int>(600 / kLineSeconds);
  ASSERT_EQ(moves, 16);
  ASSERT_EQ(tape.height, (moves + 1) * kLineRows);

  // The tape ends with what the band showed at the end: the three earlier lines, the current.
  const int lines = moves + 1;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(SameLine(tape, (lines - 4 + i) * kLineRows, screen, kScreenLineTops[i])) << "screen line " << i;
  }
  ASSERT_EQ(tape.palette.size(), 20u);
  tape.palette.resize(16);
  EXPECT_EQ(tape.palette, screen.palette) << "the screen's colours";

  // Each line began where the one before moved up.
  for (int k = 0; k < lines; ++k) {
    const std::string label = ReadLabel(tape, kLabelLeft, k * kLineRows + kLineLabelTop, 8, kMarginText);
    const int seconds = Seconds(label);
    ASSERT_GE(seconds, 0) << "line " << k << ": '" << label << "'";
    EXPECT_NEAR(seconds, k * kLineSeconds, 1.0) << "line " << k << ": " << label;
  }

  // The tape changes nothing the program shows.
  const e2e::Result plain =
      e2e::Run(dir, {"--headless", "--fast", "--audio-in", "demo", "--duration", "600", "--screenshot", "plain.png"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(e2e::ReadFile(dir / "plain.png"), e2e::ReadFile(dir / "rx.png"));
  EXPECT_EQ(Files(), (std::vector<std::string>{".stderr", ".stdout", "CALLSIGN.TXT", "plain.png", "rx.png", "tape.png"}))
      << "no temporary file is left";
}

TEST_F(TapeE2e, ATransmissionShowsAsAMarkedBandBetweenTheLines) {
  e2e::WriteFile(dir / "tx.keys", "@60 F10 \"HELLO\" @90 Esc");
  const e2e::Result r =
      e2e::Run(dir, {"--headless", "--fast", "--audio-in", "demo", "--duration", "200", "--keys", "tx.keys",
                     "--tape", "tape.png", "--snap", "59.9:before.png", "--screenshot", "rx.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Png tape = ReadPng(dir / "tape.png");
  const Png before = ReadPng(dir / "before.png");
  const Png screen = ReadPng(dir / "rx.png");
  // The first line; the second as far as it had got at F10; the band; the rest of the second
  // after Esc, and the two after it, 170 s of reception in all; the current line.
  ASSERT_EQ(tape.height, 6 * kLineRows + kTransmissionRows);
  const int band = 2 * kLineRows;
  for (int y = band; y < band + kTransmissionRows; ++y) {
    for (int x = 0; x < tape.width; ++x) {
      const uint8_t pixel = tape.at(x, y);
      ASSERT_TRUE(pixel == kTransmission || pixel == kTransmissionText) << x << "," << y;
    }
  }
  EXPECT_EQ(ReadLabel(tape, kLabelLeft, band + kTransmissionLabelTop, 20, kTransmissionText), "TX 00:01:00-00:01:30");
  EXPECT_EQ(ReadLabel(tape, kLabelLeft, band + kTransmissionRows + kLineLabelTop, 8, kMarginText), "00:01:30")
      << "the band began again after the transmission";

  // What was drawn of the second line before F10 is kept, although the transmit screen wiped it.
  int drawn = 0;
  for (int y = 0; y < kLineRows; ++y) {
    for (int x = 0; x < kBandColumns; ++x) {
      const uint8_t shown = before.at(x, 287 + y);
      if (shown == 0) continue;
      ++drawn;
      ASSERT_EQ(tape.at(kMarginColumns + x, kLineRows + y), shown) << x << "," << y;
    }
  }
  EXPECT_GT(drawn, 3000) << "24 s of the band";
  // The screen after the transmission starts empty: its earlier lines are the tape's since.
  const int after = band + kTransmissionRows;
  EXPECT_TRUE(SameLine(tape, after + 3 * kLineRows, screen, 287)) << "the current line";
  EXPECT_TRUE(SameLine(tape, after + 2 * kLineRows, screen, 257));
  EXPECT_TRUE(SameLine(tape, after + kLineRows, screen, 227));
  EXPECT_TRUE(SameLine(tape, after, screen, 197)) << "the line the transmission broke";
}

TEST_F(TapeE2e, TheFileIsAlwaysAWholePictureWhileTheRunGoesOn) {
  const pid_t pid = e2e::Start(dir, {"--headless", "--fast", "--audio-in", "demo", "--duration", "3600",
                                     "--tape", "tape.png"});
  // Every version the name shows while the run writes it (a new file each time) must decode.
  std::vector<ino_t> versions;
  int broken = 0;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    struct stat info {};
    if (::stat((dir / "tape.png").c_str(), &info) != 0) continue;
    if (!versions.empty() && versions.back() == info.st_ino) continue;
    const Png png = ReadPng(dir / "tape.png");
    if (png.width != kWidth || png.height == 0 || png.height % kLineRows != 0) ++broken;
    versions.push_back(info.st_ino);
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << e2e::ReadFile(dir / ".stderr");
  EXPECT_GE(versions.size(), 2u) << "the file was rewritten as the lines came";
  EXPECT_EQ(broken, 0) << "of " << versions.size() << " versions";
  EXPECT_EQ(ReadPng(dir / "tape.png").height, (static_cast<int>(3600 / kLineSeconds) + 1) * kLineRows);
  EXPECT_EQ(Files(), (std::vector<std::string>{".stderr", ".stdout", "CALLSIGN.TXT", "tape.png"}));
}

TEST_F(TapeE2e, APathThatCannotTakeTheTapeIsRefusedAtStartUp) {
  e2e::fs::create_directory(dir / "taken.png");
  struct Case {
    const char* name;
    std::string path;
    const char* said;
  };
  const Case cases[] = {
      {"not a PNG", "tape.txt", "feldhell: --tape saves a PNG: 'tape.txt' does not end in .png"},
      {"no such directory", "no/tape.png", "feldhell: cannot write the tape no/tape.png: No such file or directory"},
      {"a directory", "taken.png", "feldhell: cannot write the tape taken.png: it is a directory"},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "demo", "--duration", "40",
                                         "--tape", c.path, "--screenshot", "rx.png"});
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.err, std::string(c.said) + "\n") << c.name;
    EXPECT_FALSE(e2e::fs::exists(dir / "rx.png")) << c.name << ": the run did not start";
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{".stderr", ".stdout", "CALLSIGN.TXT", "taken.png"}));
}

}  // namespace
