// --rx-ppm auto through the whole program, headless on virtual time: our own transmission
// recorded, its clock made fast or slow, received with the correction found from the band,
// and the lean of each line of the tape measured against the same transmission received as
// it was sent.
#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "band_slant.h"
#include "e2e.h"
#include "own_transmission.h"
#include "tape_picture.h"

namespace {

using e2e::Dir;

// Long enough for three lines of the band (35.9 s each).
const std::string kText =
    "CQ CQ DE X1ABC THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 CQ CQ DE X1ABC THE QUICK BROWN FOX "
    "JUMPS OVER THE LAZY DOG 0123456789 CQ CQ DE X1ABC THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 "
    "CQ CQ DE X1ABC THE QUICK BROWN";

// The lean of each line of a tape's picture; none for a line with too little text.
std::vector<std::optional<double>> Leans(const e2e::fs::path& tape) {
  const e2e::Png png = e2e::ReadPng(tape);
  std::vector<std::optional<double>> leans;
  for (int top = 0; png.indexed && png.width == tape_picture::kWidth && top + tape_picture::kLineRows <= png.height;
       top += tape_picture::kLineRows) {
    std::vector<uint8_t> line;
    for (int y = top; y < top + tape_picture::kLineRows; ++y) {
      for (int x = tape_picture::kMarginColumns; x < png.width; ++x) line.push_back(png.at(x, y));
    }
    const auto lean = band_slant::MeasureLean(line);
    leans.push_back(lean ? std::optional<double>(lean->pixels) : std::nullopt);
  }
  return leans;
}

class RxPpmAuto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new Dir();
    std::string error;
    ASSERT_TRUE(e2e::RecordOwnTransmission(*dir_, kText, false, 1.0, 2.0, *dir_ / "sent.wav", &error)) << error;
    upright_ = new std::vector<std::optional<double>>(Receive("sent.wav", {}));
  }
  static void TearDownTestSuite() {
    delete upright_;
    upright_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // The recording played `ppm` fast (slow when negative), as sox's speed effect makes it: its
  // sound taken as if at 48000 (1 + ppm / 1e6) Hz and resampled to 48000 Hz.
  static void ChangeClock(double ppm, const e2e::fs::path& out) {
    int rate = 0;
    const std::vector<float> in = e2e::ReadMonoWav(*dir_ / "sent.wav", &rate);
    const double from = rate * (1 + ppm * 1e-6);
    std::vector<float> changed(static_cast<std::size_t>(static_cast<double>(in.size()) * rate / from) + 16);
    std::size_t made = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    ASSERT_EQ(soxr_oneshot(from, rate, 1, in.data(), in.size(), nullptr, changed.data(), changed.size(), &made, &io,
                           &quality, nullptr),
              nullptr);
    changed.resize(made);
    e2e::WriteMonoWav(out, changed, rate);
  }

  // Receives a recording of the card's tone (845 Hz) and returns the leans of its tape.
  static std::vector<std::optional<double>> Receive(const std::string& wav, std::vector<std::string> more,
                                                    e2e::Result* result = nullptr) {
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", wav, "--rx-tone", "845", "--tape", "tape.png"};
    args.insert(args.end(), more.begin(), more.end());
    const e2e::Result r = e2e::Run(*dir_, args);
    EXPECT_EQ(r.code, 0) << r.err;
    if (result != nullptr) *result = r;
    return Leans(*dir_ / "tape.png");
  }

  static Dir* dir_;
  // The leans of the transmission received as it was sent.
  static std::vector<std::optional<double>>* upright_;
};

Dir* RxPpmAuto::dir_ = nullptr;
std::vector<std::optional<double>>* RxPpmAuto::upright_ = nullptr;

// One clock error a test: each is a few runs, long under a sanitizer.
class RxPpmAutoStraightens : public RxPpmAuto, public ::testing::WithParamInterface<double> {};

TEST_P(RxPpmAutoStraightens, ARecordingFastOrSlowAfterItsFirstLineAndSaysTheValueThatKeepsIt) {
  const std::vector<std::optional<double>>& upright = *upright_;
  ASSERT_GE(upright.size(), 3u);
  const double ppm = GetParam();
  ChangeClock(ppm, *dir_ / "changed.wav");
  // What --rx-ppm takes for it: the card that made it ran slow by as much.
  const double keeps = (1 / (1 + ppm * 1e-6) - 1) * 1e6;

  const std::vector<std::optional<double>> leaning = Receive("changed.wav", {});
  e2e::Result r;
  const std::vector<std::optional<double>> followed = Receive("changed.wav", {"--rx-ppm", "auto"}, &r);
  ASSERT_EQ(leaning.size(), upright.size());
  ASSERT_EQ(followed.size(), upright.size());
  // Every line but the first (the estimate settles within it) with text enough to tell.
  int measured = 0;
  for (std::size_t line = 1; line < upright.size(); ++line) {
    if (!upright[line] || !leaning[line] || !followed[line]) continue;
    ++measured;
    // 629 columns of 14 pixels: 8.8 pixels at 1000 ppm.
    EXPECT_GT(std::fabs(*leaning[line] - *upright[line]), 7 * std::fabs(ppm) / 1000) << "line " << line;
    EXPECT_LE(std::fabs(*followed[line] - *upright[line]), 1.0) << "line " << line;
  }
  EXPECT_GE(measured, 2);

  int said = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "feldhell: the station's clock has settled at %*d ppm against ours: --rx-ppm %d",
                        &said),
            1)
      << r.err;
  EXPECT_NEAR(said, keeps, 30);
  // Given back as a number, it keeps the text as upright, from the first line on.
  const std::vector<std::optional<double>> kept = Receive("changed.wav", {"--rx-ppm", std::to_string(said)});
  ASSERT_EQ(kept.size(), upright.size());
  for (std::size_t line = 0; line < upright.size(); ++line) {
    if (upright[line] && kept[line]) {
      EXPECT_LE(std::fabs(*kept[line] - *upright[line]), 1.0) << "line " << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ClockErrors, RxPpmAutoStraightens, ::testing::Values(1000.0, -1000.0, 2000.0, -2000.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return (info.param > 0 ? "Fast" : "Slow") + std::to_string(static_cast<int>(std::fabs(info.param)));
                         });

TEST_F(RxPpmAuto, OnVirtualTimeTheSameRecordingGivesTheSameTapeEachTime) {
  ChangeClock(1500, *dir_ / "changed.wav");
  e2e::Result first;
  Receive("changed.wav", {"--rx-ppm", "auto"}, &first);
  const std::string tape = e2e::ReadFile(*dir_ / "tape.png");
  ASSERT_FALSE(tape.empty());
  e2e::Result second;
  Receive("changed.wav", {"--rx-ppm", "auto"}, &second);
  EXPECT_EQ(e2e::ReadFile(*dir_ / "tape.png"), tape);
  EXPECT_EQ(second.err, first.err);
}

TEST_F(RxPpmAuto, TheSettingsFileKeepsAutoAsTheCommandLineTakesIt) {
  ChangeClock(-1000, *dir_ / "changed.wav");
  e2e::WriteFile(*dir_ / "auto.conf", "rx-ppm = Auto\n");
  e2e::Result r;
  Receive("changed.wav", {"--config", "auto.conf"}, &r);
  int said = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "feldhell: the station's clock has settled at %*d ppm against ours: --rx-ppm %d",
                        &said),
            1)
      << r.err;
  EXPECT_NEAR(said, 1001, 30);
}

TEST_F(RxPpmAuto, NoiseAloneAndTheUprightRecordingAreLeftAsTheyAre) {
  // Noise: nothing settles, nothing is said.
  std::mt19937 random(5);
  std::normal_distribution<float> gauss(0, 0.2f);
  std::vector<float> hiss(48000 * 60);
  for (float& sample : hiss) sample = gauss(random);
  e2e::WriteMonoWav(*dir_ / "noise.wav", hiss, 48000);
  e2e::Result noise;
  Receive("noise.wav", {"--rx-ppm", "auto"}, &noise);
  EXPECT_EQ(noise.err, "");
  // The recording as it was sent settles on next to nothing.
  e2e::Result upright;
  Receive("sent.wav", {"--rx-ppm", "auto"}, &upright);
  int said = 99999;
  ASSERT_EQ(std::sscanf(upright.err.c_str(), "feldhell: the station's clock has settled at %*d ppm against ours: --rx-ppm %d",
                        &said),
            1)
      << upright.err;
  EXPECT_LE(std::abs(said), 15);
}

}  // namespace
