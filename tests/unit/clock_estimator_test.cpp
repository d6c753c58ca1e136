#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sndfile.h>
#include <unistd.h>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/clock_estimator.h"
#include "host/audio/audio_sources.h"
#include "host/audio/capture_path.h"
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

constexpr double kTickRateHz = machine::kTickRateHz;

// The follower, fed tick samples a piece of 10 ms at a time, as a capture would.
struct Follow {
  Follow() : estimate(std::make_shared<ClockEstimate>()), follower(kTickRateHz, kPassBandHz, estimate) {}
  void Feed(const std::vector<float>& in) {
    const std::size_t piece = 25;
    std::vector<float> out;
    for (std::size_t at = 0; at < in.size(); at += piece) {
      out.clear();
      follower.Process(in.data() + at, std::min(piece, in.size() - at), out);
      made += out.size();
      largest_step = std::max(largest_step, std::fabs(estimate->ppm() - last));
      last = estimate->ppm();
    }
  }
  std::shared_ptr<ClockEstimate> estimate;
  ClockFollower follower;
  std::size_t made = 0;
  double last = 0;
  double largest_step = 0;  // of the correction, from one piece to the next
};

// A tone through the resampler comes out as the same tone at 1 / step its frequency, in the
// input's own time, anything else (images, the tabled phases' error) far below the 8-bit
// samples' 48 dB: across the receiver's pass band and the clock errors it follows.
TEST(VariableResampler, MovesATonesFrequencyByTheStepAndNothingElse) {
  for (double hz : {300.0, 909.0, 986.0, 1062.0, 1100.0}) {
    for (double step : {1.0, 1.002, 0.998, 1.01, 0.99}) {
      SCOPED_TRACE(std::to_string(hz) + " Hz, step " + std::to_string(step));
      VariableResampler resampler;
      resampler.SetStep(step);
      std::vector<float> in(static_cast<std::size_t>(4 * kTickRateHz));
      for (std::size_t n = 0; n < in.size(); ++n) {
        in[n] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / kTickRateHz));
      }
      std::vector<float> out;
      for (std::size_t at = 0; at < in.size(); at += 100) resampler.Process(in.data() + at, 100, out);
      // Output n is the input at n * step.
      double error = 0;
      double power = 0;
      const std::size_t from = 100;
      const std::size_t to = out.size() - 100;
      for (std::size_t n = from; n < to; ++n) {
        const double want = 0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) * step / kTickRateHz);
        error += (out[n] - want) * (out[n] - want);
        power += want * want;
      }
      EXPECT_LT(10 * std::log10(error / power), -60);
      EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(in.size()) / step, VariableResampler::kTaps);
    }
  }
}

TEST(ClockEstimator, FollowsAStationsClockErrorOfEitherSignAndSettlesOnIt) {
  for (double ppm : {0.0, 300.0, 1000.0, -1000.0, 2000.0, -2000.0, -5000.0, 8000.0}) {
    SCOPED_TRACE(std::to_string(ppm) + " ppm");
    Station station(kTickRateHz, ppm, 7);
    Follow run;
    const std::vector<float> sound = station.Make(30, kTickRateHz, true, 0.06f);
    run.Feed(sound);
    const ClockEstimate::State state = run.estimate->state();
    EXPECT_TRUE(state.following);
    EXPECT_TRUE(state.locked);
    EXPECT_TRUE(state.settled);
    // 114 ppm slants a line of the band (629 columns of 14 pixels) by a pixel.
    EXPECT_NEAR(state.ppm, ppm, 25);
    EXPECT_EQ(run.follower.estimator().lag(), ClockEstimator::kLags[2]);
    // Smoothly: a block's step at most, however far it has to go.
    EXPECT_LE(run.largest_step, ClockEstimator::kStepPpm);
    // The output holds the station's pixels at the receiver's clock: as many samples as the
    // station sent, less what settling took, bar the resampler's hold.
    EXPECT_NEAR(static_cast<double>(run.made), static_cast<double>(sound.size()) / (1 + ppm * 1e-6),
                std::fabs(ppm) * 1e-6 * 20 * kTickRateHz + VariableResampler::kTaps);
  }
}

TEST(ClockEstimator, NoiseAloneLeavesTheCorrectionAtZero) {
  for (float noise : {0.02f, 0.1f, 0.5f}) {
    SCOPED_TRACE(noise);
    Station station(kTickRateHz, 1000, 3);
    Follow run;
    run.Feed(station.Make(60, kTickRateHz, false, noise));
    const ClockEstimate::State state = run.estimate->state();
    EXPECT_FALSE(state.locked);
    EXPECT_FALSE(state.settled);
    EXPECT_EQ(state.ppm, 0);
  }
}

TEST(ClockEstimator, AStationTooWeakToBeSureOfIsLeftAsItIsNeverCorrectedWrongly) {
  // The tone's power against the noise's over the tick rate's 1225 Hz, key down: 10 dB and
  // 4 dB are followed; 0.6 dB, -2 dB and -4 dB are not.
  struct Case {
    float noise;
    bool followed;
  };
  const Case cases[] = {{0.11f, true}, {0.22f, true}, {0.33f, false}, {0.45f, false}, {0.55f, false}};
  for (const Case& c : cases) {
    for (double ppm : {1000.0, -2000.0}) {
      for (uint32_t seed : {7u, 8u, 9u}) {
        SCOPED_TRACE("noise " + std::to_string(c.noise) + ", " + std::to_string(ppm) + " ppm, seed " + std::to_string(seed));
        Station station(kTickRateHz, ppm, seed);
        Follow run;
        run.Feed(station.Make(60, kTickRateHz, true, c.noise));
        if (c.followed) {
          EXPECT_NEAR(run.estimate->ppm(), ppm, 25);
          EXPECT_TRUE(run.estimate->settled());
        } else {
          EXPECT_EQ(run.estimate->ppm(), 0);
          EXPECT_FALSE(run.estimate->settled());
        }
      }
    }
  }
}

TEST(ClockEstimator, AStationThatStopsLeavesTheLastEstimate) {
  Station station(kTickRateHz, -1500, 11);
  Follow run;
  run.Feed(station.Make(30, kTickRateHz, true, 0.06f));
  const double heard = run.estimate->ppm();
  EXPECT_NEAR(heard, -1500, 25);
  run.Feed(station.Make(90, kTickRateHz, false, 0.06f));
  const ClockEstimate::State state = run.estimate->state();
  EXPECT_FALSE(state.locked);
  EXPECT_TRUE(state.settled);
  EXPECT_NEAR(state.ppm, heard, 5);
  // A follower made anew on the same estimate (a capture device reopened) goes on from there:
  // the station, back, is upright from its first block.
  ClockFollower again(kTickRateHz, kPassBandHz, run.estimate);
  EXPECT_DOUBLE_EQ(again.estimator().applied(), state.ppm);
  EXPECT_DOUBLE_EQ(again.estimator().target(), state.ppm);
}

TEST(ClockEstimate, LabelsWhatItFollows) {
  struct Case {
    bool follow;
    double ppm;
    bool locked;
    bool settled;
    const char* label;
  };
  const Case cases[] = {{false, 0, false, false, ""},
                        {true, 0, false, false, "clock: listening"},
                        {true, 412.4, true, false, "clock +412 ppm"},
                        {true, -1006.2, true, true, "clock -1006 ppm, settled"},
                        {true, 0, true, false, "clock +0 ppm"}};
  for (const Case& c : cases) {
    ClockEstimate estimate;
    if (c.follow) estimate.Follow();
    if (c.ppm != 0 || c.locked || c.settled) estimate.Update(c.ppm, c.locked, c.settled);
    EXPECT_EQ(estimate.Label(), c.label);
  }
}

TEST(ClockEstimator, SaysOnceWhenItSettlesAndAgainOnlyForANewValue) {
  Follow run;
  std::vector<double> said;
  run.estimate->OnSettled([&said](double ppm) { said.push_back(ppm); });
  Station first(kTickRateHz, 1000, 5);
  run.Feed(first.Make(60, kTickRateHz, true, 0.06f));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NEAR(said[0], 1000, 25);
  run.Feed(first.Make(20, kTickRateHz, false, 0.06f));
  Station second(kTickRateHz, -600, 6);
  run.Feed(second.Make(60, kTickRateHz, true, 0.06f));
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NEAR(said[1], -600, 25);
}

// The two hosts that follow the clock: a capture device's converter, fed the callbacks'
// buffers, and a recording, read as the machine reads it; each at a few rates, a station at
// the pass band's middle or moved there (--rx-tone).
TEST(ClockEstimator, TheCaptureAndARecordingFollowTheStationsClock) {
  struct Case {
    const char* input;
    int rate_hz;
    double ppm;
    double tone_hz;
  };
  const Case cases[] = {{"capture", 48000, 1000, kPassBandHz}, {"capture", 44100, -1500, 1500},
                        {"capture", 8000, 2000, kPassBandHz},  {"recording", 48000, -1000, 845},
                        {"recording", 11025, 2000, kPassBandHz}, {"recording", 2450, 700, kPassBandHz}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " at " + std::to_string(c.rate_hz) + " Hz, " + std::to_string(c.ppm) + " ppm");
    // A 2450 Hz recording stands for the tick rate: its pixels are 10 samples long.
    Station station(c.rate_hz == 2450 ? kTickRateHz : c.rate_hz, c.ppm, 9, c.tone_hz);
    const std::vector<float> sound = station.Make(30, c.rate_hz, true);
    const std::optional<double> moved = c.tone_hz != kPassBandHz ? std::optional<double>(c.tone_hz) : std::nullopt;
    auto estimate = std::make_shared<ClockEstimate>();
    std::vector<uint8_t> ticks;
    if (std::string(c.input) == "capture") {
      host::CaptureConverter converter(c.rate_hz, 0, moved, kPassBandHz);
      converter.FollowClock(estimate, kPassBandHz);
      for (std::size_t at = 0; at < sound.size(); at += 512) {
        converter.Convert(sound.data() + at, std::min<std::size_t>(512, sound.size() - at), ticks);
      }
    } else {
      char dir[] = "/tmp/feldhell-clock-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      const std::string path = std::string(dir) + "/rec.wav";
      SF_INFO info{};
      info.samplerate = c.rate_hz;
      info.channels = 1;
      info.format = SF_FORMAT_WAV | (c.rate_hz == 2450 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
      SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
      ASSERT_NE(file, nullptr);
      sf_writef_float(file, sound.data(), static_cast<sf_count_t>(sound.size()));
      sf_close(file);
      host::FileInput input(path, 0, moved, kPassBandHz, estimate);
      EXPECT_FALSE(input.byte_exact());
      std::vector<uint8_t> piece(4096);
      while (std::size_t got = input.Read(piece.data(), piece.size())) ticks.insert(ticks.end(), piece.begin(), piece.begin() + got);
      std::filesystem::remove_all(dir);
    }
    // As many tick samples as the station sent at the receiver's clock: the recording's length
    // stretched or shrunk by the clock error, less what settling took.
    EXPECT_NEAR(static_cast<double>(ticks.size()), 30 * machine::kTickRateHz / (1 + c.ppm * 1e-6), 40 * 2450e-3 + 300);
    const ClockEstimate::State state = estimate->state();
    EXPECT_TRUE(state.following);
    EXPECT_TRUE(state.settled);
    EXPECT_NEAR(state.ppm, c.ppm, 25);
  }
}

}  // namespace
}  // namespace dsp
