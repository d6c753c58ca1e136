/*
 * Checks how a listening tone is picked and how a tone shows in the spectrum drawn from captured
 * sound. A tuner starts from its pass band, takes a capture rate and is then asked for tones, by a
 * click or by the automatic finder; the rate has to come first, because a request before it is
 * refused. The spectrum likewise turns samples into rows once it has a rate, and the tests read
 * the newest rows back in decibels per bin.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/audio_waterfall.h"
#include "dsp/tuning.h"

namespace dsp {
namespace {

// Until a tune succeeds, send_hz() is empty and listen_hz() is the constructor's 986; afterwards
// both give the tone asked for.
TEST(Tuning, ListensAtThePassBandUntilTunedAndAnswersWhereATuneHeardTheStation) {
  Tuning tuning(986);
  EXPECT_DOUBLE_EQ(tuning.listen_hz(), 986);
  EXPECT_FALSE(tuning.shifted());
  EXPECT_FALSE(tuning.send_hz());
  std::string why;
  EXPECT_FALSE(tuning.Listen(1500, Tuning::By::kClick, &why)) << "no capture rate yet";
  EXPECT_NE(why.find("cannot be retuned"), std::string::npos) << why;
  tuning.SetCaptureRate(48000);
  EXPECT_TRUE(tuning.Listen(1500, Tuning::By::kClick));
  EXPECT_DOUBLE_EQ(tuning.listen_hz(), 1500);
  ASSERT_TRUE(tuning.send_hz());
  EXPECT_DOUBLE_EQ(*tuning.send_hz(), 1500);
}

TEST(Tuning, RefusesTonesTheCaptureCannotHold) {
  struct Case {
    double rate_hz;
    double hz;
    const char* said;
  } cases[] = {
      {2450, 1500, "holds tones up to"}, {48000, 30000, "holds tones up to"}, {8000, 10, "the lowest tone"},
      {48000, NAN, "holds tones up to"},
  };
  // Half the capture rate is the limit: 2450 reaches 1225, so 1500 fails but the starting tone of
  // 1200 fits. NAN is listed because each ordered comparison with it is false.
  for (const Case& c : cases) {
    Tuning tuning(986, 1200.0);
    tuning.SetCaptureRate(c.rate_hz);
    std::string why;
    EXPECT_FALSE(tuning.Listen(c.hz, Tuning::By::kClick, &why)) << c.rate_hz << " " << c.hz;
    EXPECT_NE(why.find(c.said), std::string::npos) << why;
    EXPECT_DOUBLE_EQ(tuning.listen_hz(), 1200) << "a refused tone leaves the tuning as it was";
  }
}

TEST(Tuning, AClickEndsTheFinderAndAFixedSendToneStays) {
  Tuning tuning(986, std::nullopt, 845.0, true);
  tuning.SetCaptureRate(8000);
  EXPECT_TRUE(tuning.automatic());
  EXPECT_TRUE(tuning.Listen(1500, Tuning::By::kAuto));
  EXPECT_TRUE(tuning.Listen(1700, Tuning::By::kClick));
  EXPECT_FALSE(tuning.automatic());
  EXPECT_FALSE(tuning.Listen(1400, Tuning::By::kAuto)) << "the finder no longer tunes";
  EXPECT_DOUBLE_EQ(tuning.listen_hz(), 1700);
  EXPECT_DOUBLE_EQ(*tuning.send_hz(), 845);
}

TEST(AudioWaterfall, ATonePeaksInItsBinAtFullScale) {
  for (double rate : {2450.0, 8000.0, 44100.0, 48000.0}) {
    AudioWaterfall spectrum(rate);
    const double tone = 1000;
    std::vector<float> samples(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<float>(std::sin(2 * std::numbers::pi * tone * static_cast<double>(i) / rate));
    }
    spectrum.Feed(samples.data(), samples.size());
    EXPECT_EQ(spectrum.rows_made(), static_cast<uint64_t>(AudioWaterfall::kRowsPerSecond));
    EXPECT_GE(spectrum.bins() * spectrum.bin_hz(), std::min(rate / 2, AudioWaterfall::kTopHz) - spectrum.bin_hz());
    const AudioWaterfall::Rows rows = spectrum.Latest(3);
    ASSERT_EQ(rows.rows, 3);
    int peak = 0;
    for (int b = 0; b < rows.bins; ++b) {
      if (rows.db[static_cast<std::size_t>(b)] > rows.db[static_cast<std::size_t>(peak)]) peak = b;
    }
    EXPECT_NEAR(peak * rows.bin_hz, tone, rows.bin_hz) << rate;
    // The sine has amplitude 1, which counts as 0 dB.
    EXPECT_NEAR(rows.db[static_cast<std::size_t>(peak)], 0, 1.5) << rate;
    EXPECT_LT(rows.db[static_cast<std::size_t>(rows.bins / 8)], -60) << rate;
  }
}

TEST(AudioWaterfall, GivesNoRowsBeforeItIsStartedAndRefusesARateTooLow) {
  AudioWaterfall spectrum;
  const std::vector<float> samples(4000, 0.5f);
  spectrum.Feed(samples.data(), samples.size());
  EXPECT_EQ(spectrum.rows_made(), 0u);
  EXPECT_EQ(spectrum.Latest(5).rows, 0);
  EXPECT_THROW(spectrum.Start(500), std::invalid_argument);
  spectrum.Start(8000);
  spectrum.Feed(samples.data(), samples.size());
  // 4000 samples at 8000 a second are half a second, so five rows; those fed before Start add
  // none.
  EXPECT_EQ(spectrum.rows_made(), 5u);
}

}  // namespace
}  // namespace dsp
