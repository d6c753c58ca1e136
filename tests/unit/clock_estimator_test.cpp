#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/clock_estimator.h"
#include "machine/machine.h"

namespace dsp {
namespace {

constexpr double kPassBandHz = 986;
constexpr double kPixelHz = machine::kTickRateHz / ClockEstimator::kTicksPerPixel;

// A station keying a tone at `tone_hz` as a recording at `rate_hz` holds it when the card that
// made it ran `ppm` fast: every pixel takes (1 + ppm / 1e6) times its nominal length in the
// file's samples. Text-like keying: characters of a few columns of 14 pixels, about a third of
// them on, a blank column between characters and a few between words; in white noise.
class Station {
 public:
  Station(double rate_hz, double ppm, uint32_t seed, double tone_hz = kPassBandHz)
      : samples_per_pixel_(rate_hz * (1 + ppm * 1e-6) / kPixelHz), tone_step_(tone_hz / rate_hz), random_(seed) {}

  // `keying`: false for the station silent (noise alone).
  std::vector<float> Make(double seconds, double rate_hz, bool keying, float noise = 0.1f) {
    std::normal_distribution<float> gauss(0, noise);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate_hz));
    for (float& sample : out) {
      pixel_phase_ += 1 / samples_per_pixel_;
      while (pixel_phase_ >= 1) {
        pixel_phase_ -= 1;
        NextPixel();
      }
      tone_phase_ += tone_step_;
      tone_phase_ -= std::floor(tone_phase_);
      const float tone = keying && on_ ? 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * tone_phase_)) : 0;
      sample = tone + gauss(random_);
    }
    return out;
  }

 private:
  void NextPixel() {
    if (++row_ == 14) {
      row_ = 0;
      if (--columns_left_ <= 0) {
        // The next character, or the gap between words.
        columns_left_ = std::uniform_int_distribution<int>(4, 7)(random_);
        blank_ = !blank_ && std::uniform_int_distribution<int>(0, 5)(random_) == 0;
        if (blank_) columns_left_ = 3;
      }
    }
    const bool gap_column = columns_left_ == 1;  // the column between characters
    on_ = !blank_ && !gap_column && std::uniform_int_distribution<int>(0, 2)(random_) == 0;
  }

  double samples_per_pixel_;
  double tone_step_;
  std::mt19937 random_;
  double pixel_phase_ = 0;
  double tone_phase_ = 0;
  int row_ = 0;
  int columns_left_ = 0;
  bool blank_ = false;
  bool on_ = false;
};

// The follower from `rate_hz` to the tick rate, fed a piece of 10 ms at a time, as a capture
// would, and its output observed.
struct Follow {
  explicit Follow(double rate_hz)
      : estimate(std::make_shared<ClockEstimate>()),
        follower(rate_hz, machine::kTickRateHz, 1, kPassBandHz, estimate, "test") {}
  void Feed(const std::vector<float>& in) {
    const std::size_t piece = 480;
    std::vector<float> out(8192);
    for (std::size_t at = 0; at < in.size();) {
      std::size_t used = 0;
      std::size_t produced = 0;
      ASSERT_EQ(follower.Process(in.data() + at, std::min(piece, in.size() - at), &used, out.data(), out.size(),
                                 &produced),
                nullptr);
      follower.Observe(out.data(), produced);
      at += used;
    }
  }
  std::shared_ptr<ClockEstimate> estimate;
  ClockFollower follower;
};

TEST(ClockEstimator, FollowsAStationsClockErrorOfEitherSignAndSettlesOnIt) {
  struct Case {
    double rate_hz;
    double ppm;
  };
  const Case cases[] = {{8000, 0},     {8000, 1000},  {8000, -1000}, {8000, 2000},
                        {8000, -2000}, {11025, 300}, {11025, -5000}, {8000, 8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate_hz) + " Hz, " + std::to_string(c.ppm) + " ppm");
    Station station(c.rate_hz, c.ppm, 7);
    Follow run(c.rate_hz);
    run.Feed(station.Make(30, c.rate_hz, true));
    const ClockEstimate::State state = run.estimate->state();
    EXPECT_TRUE(state.following);
    EXPECT_TRUE(state.locked);
    EXPECT_TRUE(state.settled);
    // 114 ppm slants a line of the band (629 columns of 14 pixels) by a pixel.
    EXPECT_NEAR(state.ppm, c.ppm, 25);
    EXPECT_EQ(run.follower.estimator().lag(), ClockEstimator::kLags[2]);
  }
}

TEST(ClockEstimator, NoiseAloneLeavesTheCorrectionAtZero) {
  for (float noise : {0.02f, 0.1f, 0.5f}) {
    SCOPED_TRACE(noise);
    Station station(8000, 1000, 3);
    Follow run(8000);
    run.Feed(station.Make(60, 8000, false, noise));
    const ClockEstimate::State state = run.estimate->state();
    EXPECT_FALSE(state.locked);
    EXPECT_FALSE(state.settled);
    EXPECT_EQ(state.ppm, 0);
  }
}

TEST(ClockEstimator, AStationThatStopsLeavesTheLastEstimate) {
  Station station(8000, -1500, 11);
  Follow run(8000);
  run.Feed(station.Make(30, 8000, true));
  const double heard = run.estimate->ppm();
  EXPECT_NEAR(heard, -1500, 25);
  run.Feed(station.Make(90, 8000, false));
  const ClockEstimate::State state = run.estimate->state();
  EXPECT_FALSE(state.locked);
  EXPECT_TRUE(state.settled);
  EXPECT_NEAR(state.ppm, heard, 5);
}

TEST(ClockEstimator, SaysOnceWhenItSettlesAndAgainOnlyForANewValue) {
  Follow run(8000);
  std::vector<double> said;
  run.estimate->OnSettled([&said](double ppm) { said.push_back(ppm); });
  Station first(8000, 1000, 5);
  run.Feed(first.Make(60, 8000, true));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NEAR(said[0], 1000, 25);
  run.Feed(first.Make(20, 8000, false));
  Station second(8000, -600, 6);
  run.Feed(second.Make(60, 8000, true));
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NEAR(said[1], -600, 25);
}

}  // namespace
}  // namespace dsp
