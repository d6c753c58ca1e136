// The one FIR filter and its Kaiser design: what comes out for what goes in, however the input
// is cut into pieces, and the low-pass the design gives.
#include "dsp/fir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/tick_decimator.h"

namespace machine {

using dsp::BesselI0;
using dsp::Fir;
using dsp::KaiserBeta;
using dsp::KaiserLength;
using dsp::KaiserLowPass;
using dsp::KaiserWindow;
using dsp::TickDecimator;
namespace {

// The filter's output computed the long way: y[n] = sum of taps[k] x[n - L + 1 + k].
std::vector<float> Reference(const std::vector<float>& taps, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  // Signed, because the index computed below goes negative while the window still reaches back
  // before the first input.
  const long length = static_cast<long>(taps.size());
  for (long n = 0; n < static_cast<long>(in.size()); ++n) {
    double sum = 0;
    for (long k = 0; k < length; ++k) {
      const long at = n - length + 1 + k;
      // Samples before the start count as zero. With three taps and n = 0, only k = 2 gives an
      // index of 0, so the last tap meets the newest sample.
      if (at >= 0) sum += static_cast<double>(taps[static_cast<std::size_t>(k)]) * in[static_cast<std::size_t>(at)];
    }
    out[static_cast<std::size_t>(n)] = static_cast<float>(sum);
  }
  return out;
}

std::vector<float> Noise(std::size_t n) {
  std::vector<float> s(n);
  uint32_t state = 12345;
  for (float& v : s) {
    // A fixed seed and unsigned wrap-around give the same sequence on every run.
    state = state * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly; dividing by 2^24 and taking off 0.5
    // gives values from -0.5 up to but not including 0.5.
    v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  }
  return s;
}

TEST(Fir, FiltersAsTheConvolutionWithTheTapsInTheWindowsOrder) {
  struct Case {
    const char* name;
    std::vector<float> taps;
  };
  const Case cases[] = {
      {"one tap", {0.5f}},
      {"fewer than eight, not symmetric", {1.0f, -2.0f, 0.25f}},
      {"eight and a few, not symmetric", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, -1.0f}},
      {"the capture's decimator", dsp::TickDecimator().taps()},
  };
  const std::vector<float> in = Noise(1500);
  for (const Case& c : cases) {
    dsp::Fir filter(c.taps);
    std::vector<float> out(in.size());
    filter.Process(in.size(), in.data(), out.data());
    const std::vector<float> want = Reference(c.taps, in);
    for (std::size_t n = 0; n < in.size(); ++n)
      ASSERT_NEAR(out[n], want[n], 1e-5) << c.name << " at sample " << n;
  }
}

TEST(Fir, PiecesOfAnySizeGiveTheSameSamplesAsTheWhole) {
  const std::vector<float> taps = dsp::TickDecimator().taps();
  const std::vector<float> in = Noise(3000);
  dsp::Fir whole(taps);
  std::vector<float> want(in.size());
  whole.Process(in.size(), in.data(), want.data());
  // Compared for exact equality, not within a tolerance: the history carried from one call to the
  // next must give the very same float sums wherever the input is cut.
  for (std::size_t piece : {1u, 7u, 341u, 342u, 1000u}) {
    Fir pieces(taps);
    // Starts as a copy of the input, since input and output are the same buffer below; a filter
    // that read a sample after overwriting it would differ from the whole run.
    std::vector<float> out(in);  // in place
    for (std::size_t at = 0; at < out.size(); at += piece) {
      // The last piece may be shorter: pieces of 7 leave 4 of the 3000 samples.
      const std::size_t n = std::min(piece, out.size() - at);
      pieces.Process(n, out.data() + at, out.data() + at);
    }
    EXPECT_EQ(out, want) << "pieces of " << piece;
  }
}

TEST(Fir, SampleReadsTheHistoryBackFromTheNewest) {
  dsp::Fir filter({1, 2, 3, 4, 5});
  // Thirteen pushes go through the five-sample history more than twice, so ages 0 to 4 must read
  // 13 down to 9, with nothing older showing through.
  for (int i = 1; i <= 13; ++i) filter.Push(static_cast<float>(i));
  for (std::size_t age = 0; age < filter.length(); ++age)
    EXPECT_EQ(filter.Sample(age), static_cast<float>(13 - age)) << "age " << age;
}

TEST(Fir, AWindowOfSilenceGivesSilenceAndTheToneComesBack) {
  const std::vector<float> taps{0.25f, -0.5f, 1.0f, -0.5f, 0.25f};
  dsp::Fir filter(taps);
  // Ten ones, twenty zeros, a single 2 at index 30, then zeros. The five-tap window holds only
  // zeros from sample 14 to 29, and the output must pick up again at 30.
  std::vector<float> in(40, 0.0f);
  for (std::size_t n = 0; n < 10; ++n) in[n] = 1.0f;
  in[30] = 2.0f;
  std::vector<float> out(in.size());
  filter.Process(in.size(), in.data(), out.data());
  const std::vector<float> want = Reference(taps, in);
  for (std::size_t n = 0; n < in.size(); ++n) EXPECT_FLOAT_EQ(out[n], want[n]) << "sample " << n;
  // From 5 zeros after the last sound on, the window is silence.
  Fir tail(taps);
  // 31 samples end just on the 2 at index 30. Four zeros later it is still the oldest of the five
  // in the window; the fifth zero pushes it out, and only then may silent() turn true.
  tail.Process(31, in.data(), out.data());
  EXPECT_FALSE(tail.silent());
  std::vector<float> zeros(5, 0.0f);
  tail.Process(4, zeros.data(), out.data());
  EXPECT_FALSE(tail.silent());
  tail.Process(1, zeros.data(), out.data());
  EXPECT_TRUE(tail.silent());
  EXPECT_EQ(out[0], 0.0f);
}

TEST(Kaiser, BesselAndTheWindowTakeTheirKnownValues) {
  EXPECT_DOUBLE_EQ(dsp::BesselI0(0), 1);
  EXPECT_NEAR(dsp::BesselI0(1), 1.2660658777520084, 1e-12);
  EXPECT_NEAR(dsp::BesselI0(5), 27.239871823604442, 1e-9);
  // Kaiser's design formulas at 70 dB: 61.3 is 70 - 8.7, 62 is 70 - 8, and 0.2285 is 2.285 times
  // the width 0.1.
  EXPECT_NEAR(dsp::KaiserBeta(70), 0.1102 * 61.3, 1e-12);
  EXPECT_NEAR(dsp::KaiserLength(70, 0.1), 62 / 0.2285, 1e-9);
  EXPECT_DOUBLE_EQ(dsp::KaiserWindow(6, 0), 1);
  // The window runs from -1 to 1. At its edge the numerator is BesselI0(0) = 1, which leaves 1 /
  // BesselI0(beta).
  EXPECT_NEAR(dsp::KaiserWindow(6, 1), 1 / dsp::BesselI0(6), 1e-15);
  EXPECT_DOUBLE_EQ(dsp::KaiserWindow(6, -0.5), KaiserWindow(6, 0.5));
}

// The gain of `taps` at `hz` for a rate of `rate_hz`.
double Gain(const std::vector<float>& taps, double rate_hz, double hz) {
  double re = 0;
  double im = 0;
  for (std::size_t k = 0; k < taps.size(); ++k) {
    re += taps[k] * std::cos(2 * std::numbers::pi * hz * static_cast<double>(k) / rate_hz);
    im += taps[k] * std::sin(2 * std::numbers::pi * hz * static_cast<double>(k) / rate_hz);
  }
  return std::hypot(re, im);
}

TEST(Kaiser, TheLowPassIsFlatInItsPassBandAndDownInItsStopBand) {
  struct Case {
    const char* name;
    double rate_hz, cutoff_hz, transition_hz, attenuation_db;
  };
  const Case cases[] = {
      {"the capture's decimator", 19600.5, 1225, 250, 70},
      {"a wide transition", 48000, 4000, 2000, 50},
      {"a deep stop band", 8000, 1000, 400, 90},
  };
  for (const Case& c : cases) {
    const std::vector<float> taps = dsp::KaiserLowPass(c.rate_hz, c.cutoff_hz, c.transition_hz, c.attenuation_db);
    // An odd count with mirrored taps has a centre tap, which makes the delay a whole number of
    // samples.
    EXPECT_EQ(taps.size() % 2, 1u) << c.name;
    for (std::size_t k = 0; k < taps.size(); ++k) EXPECT_EQ(taps[k], taps[taps.size() - 1 - k]) << c.name;
    EXPECT_NEAR(Gain(taps, c.rate_hz, 0), 1, 1e-5) << c.name;
    // The cutoff sits in the middle of the transition: 1225 Hz with a width of 250 gives a pass
    // band up to 1100 Hz and a stop band from 1350 Hz. At 70 dB the ripple is about 0.00032.
    const double pass_edge = c.cutoff_hz - c.transition_hz / 2;
    const double stop_edge = c.cutoff_hz + c.transition_hz / 2;
    const double ripple = std::pow(10, -c.attenuation_db / 20);
    for (double hz = 0; hz <= pass_edge; hz += c.transition_hz / 10)
      EXPECT_NEAR(Gain(taps, c.rate_hz, hz), 1, 2 * ripple + 1e-5) << c.name << " at " << hz << " Hz";
    for (double hz = stop_edge; hz <= c.rate_hz / 2; hz += c.transition_hz / 10)
      EXPECT_LT(20 * std::log10(Gain(taps, c.rate_hz, hz)), -c.attenuation_db + 1) << c.name << " at " << hz << " Hz";
  }
}

}  // namespace
}  // namespace machine
