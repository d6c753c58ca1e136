/*
 * Checks the 256-point transforms fft and revfft against inputs whose spectra are known in closed
 * form. They work in place on the shared dat, with nsamples giving the length, so each test fills
 * dat, calls a transform and reads the answer from the same array. A test that runs both must
 * refill dat in between.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "rx/fft.h"

namespace pc::fh {
namespace {

constexpr int N = 256;
constexpr double kPi = 3.14159265358979323846;

class Fft : public ::testing::Test {
 protected:
  void SetUp() override {
    nsamples = N;
    for (auto& d : dat) d = 0.0f;
  }
  // Elements count from 1, so element k holds bin k - 1: element 1 is dat[1] and dat[2], and
  // dat[0] is not read.
  static float re(int k) { return dat[2 * k - 1]; }
  static float im(int k) { return dat[2 * k]; }
};

TEST_F(Fft, ImpulseGivesOneEverywhereBothWays) {
  for (auto transform : {&fft, &revfft}) {
    // The first transform left its output in dat; without clearing it the second would not see an
    // impulse.
    SetUp();
    dat[1] = 1.0f;
    transform();
    for (int k = 1; k <= N; ++k) {
      EXPECT_NEAR(re(k), 1.0f, 1e-6) << k;
      EXPECT_NEAR(im(k), 0.0f, 1e-6) << k;
    }
  }
}

TEST_F(Fft, ConstantGoesToElementOne) {
  for (int k = 1; k <= N; ++k) dat[2 * k - 1] = 1.0f;
  fft();
  EXPECT_NEAR(re(1), 256.0f, 1e-3);
  for (int k = 2; k <= N; ++k) {
    EXPECT_NEAR(re(k), 0.0f, 1e-3) << k;
    EXPECT_NEAR(im(k), 0.0f, 1e-3) << k;
  }
}

// fft uses the positive exponent: e^(+2 pi i 5n/N) lands on element N - 4, revfft on 6.
TEST_F(Fft, ComplexExponentialPeaksWhereTheSignSays) {
  struct Case {
    const char* name;
    void (*transform)();
    int peak;
  };
  const Case cases[] = {{"fft", &fft, N - 4}, {"revfft", &revfft, 6}};
  for (const auto& c : cases) {
    SetUp();
    for (int n = 0; n < N; ++n) {
      dat[2 * n + 1] = static_cast<float>(std::cos(2 * kPi * 5 * n / N));
      dat[2 * n + 2] = static_cast<float>(std::sin(2 * kPi * 5 * n / N));
    }
    c.transform();
    for (int k = 1; k <= N; ++k) {
      float expected = k == c.peak ? 256.0f : 0.0f;
      EXPECT_NEAR(re(k), expected, 2e-3) << c.name << " element " << k;
      EXPECT_NEAR(im(k), 0.0f, 2e-3) << c.name << " element " << k;
    }
  }
}

// A cosine is two opposite exponentials of half size, so 256 / 2 = 128 lands on elements 6 and 252
// whichever sign the transform uses.
TEST_F(Fft, RealCosineSplitsIntoTwoHalves) {
  for (auto transform : {&fft, &revfft}) {
    SetUp();
    for (int n = 0; n < N; ++n) dat[2 * n + 1] = static_cast<float>(std::cos(2 * kPi * 5 * n / N));
    transform();
    EXPECT_NEAR(re(6), 128.0f, 2e-3);
    EXPECT_NEAR(re(N - 4), 128.0f, 2e-3);
    EXPECT_NEAR(re(7), 0.0f, 2e-3);
  }
}

// Neither direction divides by N, so values up to 100 come back up to 25600.
TEST_F(Fft, RoundTripGivesNTimesTheInput) {
  float input[2 * N + 1];
  for (int i = 1; i <= 2 * N; ++i) input[i] = dat[i] = static_cast<float>(std::sin(i * 0.37) * 100);
  fft();
  revfft();
  for (int i = 1; i <= 2 * N; ++i) EXPECT_NEAR(dat[i], N * input[i], 0.05f) << i;
}

}  // namespace
}  // namespace pc::fh
