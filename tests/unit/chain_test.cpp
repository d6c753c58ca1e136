#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <cstring>
#include <vector>

#include "program/include/settings.h"
#include "program/rx/chain.h"

namespace dos::program {
namespace {

constexpr int N = 256;
constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 2450.0;

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    nsamples = N;
    nsf = 256.0f;
    slope = 2.0f;
    makewindow();
    count = 0;
    store = 0.0f;
    threshold = 0;
    sens_level = 3;
    choose_sensitivity();
    for (auto& s : tempindat) s = 0;
  }

  // Fills the frame history with a tone on frequency bin `bin` (may be fractional).
  static void tone(double bin, double amplitude) {
    for (int n = 0; n < N; ++n) {
      tempindat[n] = static_cast<int>(std::lround(amplitude * std::cos(2 * kPi * bin * n / N)));
    }
  }

  // Runs the frame history through the chain; returns the levels and the strip colours.
  static int run(int levels[kMaxFramePixels], int colours[kSpectrumColumns + 1]) {
    loadframe();
    fft();
    spectrum(colours);
    passband();
    revfft();
    return detect(levels);
  }
};

TEST_F(Chain, WindowHasItsDocumentedShape) {
  EXPECT_NEAR(windcon[1], 0.000602, 1e-6);
  EXPECT_FLOAT_EQ(windcon[32], 0.5f);
  EXPECT_NEAR(windcon[63], 0.999398, 1e-6);
  EXPECT_FLOAT_EQ(windcon[224], 0.5f);
  EXPECT_NEAR(windcon[255], 0.000602, 1e-6);
  EXPECT_LT(windcon[256], 1e-12f);
  for (int i = 64; i <= 191; ++i) EXPECT_EQ(windcon[i], 1.0f) << i;
  // Symmetric about 128 up to the float rounding of the two cosines (the constant is not 2 pi).
  for (int k = 1; k <= 127; ++k) EXPECT_NEAR(windcon[128 - k], windcon[128 + k], 1e-6) << k;
}

TEST_F(Chain, SensitivityLevelsChooseTheirDivisors) {
  const float expected[] = {512, 256, 128, 64, 32, 16};
  for (int level = 1; level <= 6; ++level) {
    sens_level = level;
    choose_sensitivity();
    EXPECT_EQ(sens_denom, expected[level - 1]) << level;
  }
  sens_level = 7;
  choose_sensitivity();
  EXPECT_EQ(sens_denom, 16.0f) << "an unknown level keeps the divisor";
}

TEST_F(Chain, SilenceIsWhiteExceptTheMarkers) {
  int levels[kMaxFramePixels];
  int colours[kSpectrumColumns + 1];
  int n = run(levels, colours);
  EXPECT_EQ(n, 12);
  for (int i = 0; i < n; ++i) EXPECT_EQ(levels[i], 0);
  for (int k = 1; k <= kSpectrumColumns; ++k) {
    EXPECT_EQ(colours[k], (k == 95 || k == 113) ? 0 : 15) << k;
  }
}

TEST_F(Chain, ConstantOffsetShowsAtTheLeftAndIsFilteredOut) {
  for (auto& s : tempindat) s = 50;
  sens_level = 6;
  choose_sensitivity();
  int levels[kMaxFramePixels];
  int colours[kSpectrumColumns + 1];
  int n = run(levels, colours);
  EXPECT_EQ(colours[1], 0);
  EXPECT_LT(colours[2], 15);
  EXPECT_EQ(colours[10], 15);
  for (int i = 0; i < n; ++i) EXPECT_EQ(levels[i], 0) << i;
}

// Frames carry 12.8 pixels on average: the groups of ten run across frame boundaries.
TEST_F(Chain, PixelsStraddleFrames) {
  int levels[kMaxFramePixels];
  int colours[kSpectrumColumns + 1];
  int total = 0;
  for (int frame = 0; frame < 5; ++frame) total += run(levels, colours);
  EXPECT_EQ(total, 64);  // 5 * 128 samples / 10
  EXPECT_EQ(count, 0);
}

TEST_F(Chain, DetectorScalesClipsAndSubtractsThreshold) {
  struct Case {
    const char* name;
    int sens;
    int thr;
    float per_sample;  // |Re y| / 32 of each of the ten samples
    int level;
  };
  const Case cases[] = {
      {"sum 240 at level 6 is the top", 6, 0, 24.0f, 15},
      {"sum 239.9 at level 6 falls short", 6, 0, 23.99f, 14},
      {"threshold takes from the level", 6, 3, 10.0f, 3},         // 100/16 = 6.25 -> 6 - 3
      {"level stays at 0 up to the threshold", 6, 6, 10.0f, 0},
      {"15 + threshold still reaches the top", 6, 5, 32.0f, 15},  // 320/16 = 20 - 5
      {"level 3 divides by 128", 3, 0, 64.0f, 5},                 // 640/128
      {"huge sums are clipped", 1, 0, 1e9f, 15},
  };
  for (const auto& c : cases) {
    sens_level = c.sens;
    choose_sensitivity();
    threshold = c.thr;
    count = 0;
    store = 0.0f;
    for (auto& d : dat) d = 0.0f;
    // Alternate signs: the detector rectifies.
    for (int i = 64; i < 74; ++i) dat[2 * i - 1] = (i % 2 ? 1 : -1) * c.per_sample * 32.0f;
    int levels[kMaxFramePixels];
    int n = detect(levels);
    ASSERT_EQ(n, 12) << c.name;
    EXPECT_EQ(levels[0], c.level) << c.name;
  }
}

TEST_F(Chain, PassBandKeepsAboutNineHundredToElevenHundredHertz) {
  sens_level = 6;
  choose_sensitivity();
  auto level_for = [&](double bin) {
    tone(bin, 127);
    int levels[kMaxFramePixels];
    int colours[kSpectrumColumns + 1];
    int n = run(levels, colours);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += levels[i];
    return sum / n;
  };
  EXPECT_EQ(level_for(80), 0) << "765.6 Hz is outside";
  EXPECT_EQ(level_for(125), 0) << "1196.3 Hz is outside";
  EXPECT_EQ(level_for(103), 15) << "986.7 Hz is inside";
}

TEST_F(Chain, EdgeBinsPassAtHalfAmplitude) {
  sens_level = 1;
  choose_sensitivity();
  // Sum the detector's raw output over the frame for a tone on a bin.
  auto sum_for = [&](double bin) {
    tone(bin, 127);
    loadframe();
    fft();
    passband();
    revfft();
    double sum = 0;
    for (int i = 64; i <= 191; ++i) sum += std::fabs(dat[2 * i - 1]);
    return sum;
  };
  double centre = sum_for(103);
  EXPECT_NEAR(sum_for(95) / centre, 0.5, 0.02);
  EXPECT_NEAR(sum_for(112) / centre, 0.5, 0.02);
  // The window spreads a tone over its neighbours: bin 96 loses a little to bin 95.
  EXPECT_GT(sum_for(96) / centre, 0.85);
}

TEST_F(Chain, ToneShowsInTheStripAtItsBin) {
  tone(103, 100);
  int levels[kMaxFramePixels];
  int colours[kSpectrumColumns + 1];
  run(levels, colours);
  EXPECT_EQ(colours[104], 0) << "element 104 is bin 103";
  EXPECT_EQ(colours[60], 15);
  (void)kRate;
}


// t1 t1 + t2 t2 for these two lands as a double exactly on a midpoint between two floats while
// the exact sum lies just above it: extended precision rounds up, to 0x1.c82246p+1, which this
// slope takes to level 1; the double's even neighbour 0x1.c82244p+1 would give level 0. In bins
// that the strip works out in different places of its groups.
TEST_F(Chain, TheStripRoundsItsSquaresAsExtendedPrecisionDoes) {
  std::vector<bool> units{false};
  if (use_avx2(true)) units.push_back(true);
  nsf = 1.0f;
  slope = 0x1.1f5abp-2f;
  for (const bool avx2 : units) {
    use_avx2(avx2);
    for (auto& d : dat) d = 0.0f;
    const int bins[] = {2, 7, 100, 128};
    for (int k : bins) {
      dat[2 * k - 1] = 0x1.e342a4p+0f;
      dat[2 * k] = 0x1.5849fep-12f;
    }
    int colours[kSpectrumColumns + 1];
    spectrum(colours);
    for (int k = 1; k <= kSpectrumColumns; ++k) {
      const bool tone = std::find(std::begin(bins), std::end(bins), k) != std::end(bins);
      const int expected = (k == kMarkerLow || k == kMarkerHigh) ? 0 : tone ? 14 : 15;
      EXPECT_EQ(colours[k], expected) << (avx2 ? "AVX2" : "SSE2") << ", bin " << k;
    }
  }
  use_avx2(true);
}

// Every bit the chain computes, frame after frame of a keyed tone in noise: both transforms'
// results, the strip's colours and the pixel levels. The expected hash was taken from the chain
// when its arithmetic was settled; a change to any rounding on the way shows here.
TEST_F(Chain, EveryBitOfAKeyedToneInNoiseStaysAsItWas) {
  sens_level = 4;
  choose_sensitivity();
  // On SSE2, and on AVX2 where the processor has it: the same bits.
  std::vector<bool> units{false};
  if (use_avx2(true)) units.push_back(true);
  for (const bool avx2 : units) {
    use_avx2(avx2);
    for (auto& s : tempindat) s = 0;
    count = 0;
    store = 0.0f;
    uint64_t hash = 0xCBF29CE484222325u;
    auto add = [&hash](const void* data, std::size_t bytes) {
      const auto* p = static_cast<const unsigned char*>(data);
      for (std::size_t i = 0; i < bytes; ++i) {
        hash ^= p[i];
        hash *= 0x100000001B3u;
      }
    };
    uint32_t seed = 2024;
    int total = 0;
    for (int frame = 0; frame < 300; ++frame) {
      // Half a frame of new samples, as readframe takes them: keyed on for 3 frames in every 5.
      for (int n = 0; n < N / 2; ++n) tempindat[n] = tempindat[n + N / 2];
      const double amplitude = frame % 5 < 3 ? 90.0 : 0.0;
      for (int n = N / 2; n < N; ++n) {
        seed = seed * 1664525u + 1013904223u;
        const int noise = static_cast<int>(seed >> 27) - 16;
        const double t = frame * (N / 2) + n;
        tempindat[n] = static_cast<int>(std::lround(amplitude * std::sin(2 * kPi * 985.0 * t / kRate))) + noise;
      }
      int levels[kMaxFramePixels];
      int colours[kSpectrumColumns + 1];
      loadframe();
      fft();
      add(&dat[1], sizeof(float) * 2 * N);
      spectrum(colours);
      add(&colours[1], sizeof(int) * kSpectrumColumns);
      passband();
      revfft();
      add(&dat[1], sizeof(float) * 2 * N);
      const int n = detect(levels);
      add(levels, sizeof(int) * n);
      for (int i = 0; i < n; ++i) total += levels[i];
    }
    const char* unit = avx2 ? "AVX2" : "SSE2";
    EXPECT_GT(total, 0) << unit << ": the tone is seen";
    EXPECT_EQ(hash, 0x262e77b7aca7fc66u) << unit << ": 0x" << std::hex << hash;
  }
  use_avx2(true);
}

}  // namespace
}  // namespace dos::program
