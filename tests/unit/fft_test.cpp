#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "program/rx/fft.h"

namespace dos::program {
namespace {

constexpr int N = 256;
constexpr double kPi = 3.14159265358979323846;

class Fft : public ::testing::Test {
 protected:
  void SetUp() override {
    nsamples = N;
    for (auto& d : dat) d = 0.0f;
  }
  void TearDown() override { use_avx2(true); }
  static float re(int k) { return dat[2 * k - 1]; }
  static float im(int k) { return dat[2 * k]; }
  // The ways the transforms can run here: on SSE2, and on AVX2 where the processor has it.
  static std::vector<const char*> Units() {
    std::vector<const char*> units{"SSE2"};
    if (use_avx2(true)) units.push_back("AVX2");
    return units;
  }
  static void Use(const char* unit) { use_avx2(std::string_view(unit) == "AVX2"); }
};

TEST_F(Fft, ImpulseGivesOneEverywhereBothWays) {
  for (auto transform : {&fft, &revfft}) {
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

TEST_F(Fft, RoundTripGivesNTimesTheInput) {
  float input[2 * N + 1];
  for (int i = 1; i <= 2 * N; ++i) input[i] = dat[i] = static_cast<float>(std::sin(i * 0.37) * 100);
  fft();
  revfft();
  for (int i = 1; i <= 2 * N; ++i) EXPECT_NEAR(dat[i], N * input[i], 0.05f) << i;
}


// Eight points, x1 alone: it reaches the last stage's four butterflies unchanged, so element
// 1 + q is w_q x1 and element 5 + q its negative. These x1 make w_q x1 a sum whose double lands
// exactly on a midpoint between two floats while the exact sum lies just beside it: the double
// alone would round to the even neighbour, extended precision (and so the transform) to the
// other one.
TEST_F(Fft, ProductsWhoseDoubleLandsOnAMidpointRoundAsInExtendedPrecision) {
  struct Case {
    const char* name;
    void (*transform)();
    float re, im;  // x1
    int element;
    float expected;  // its real part; the double alone gives the neighbour
  };
  const Case cases[] = {
      {"fft, second butterfly", &fft, 0x1.7a97cap+0f, 0x1.bcdd34p-29f, 2, 0x1.0bb4a6p+0f},
      {"fft, fourth butterfly", &fft, 0x1.46bc24p+0f, 0x1.5c61c8p-26f, 4, -0x1.ce12aap-1f},
      {"revfft, second butterfly", &revfft, 0x1.7a97cap+0f, -0x1.bcdd34p-29f, 2, 0x1.0bb4a6p+0f},
      {"revfft, fourth butterfly", &revfft, 0x1.46bc24p+0f, -0x1.5c61c8p-26f, 4, -0x1.ce12aap-1f},
  };
  for (const char* unit : Units()) {
    Use(unit);
    for (const auto& c : cases) {
      SetUp();
      nsamples = 8;
      dat[3] = c.re;
      dat[4] = c.im;
      c.transform();
      EXPECT_EQ(re(c.element), c.expected) << unit << ", " << c.name;
      EXPECT_EQ(re(c.element + 4), -c.expected) << unit << ", " << c.name;
    }
  }
}

// Every bit of the results, for inputs that reach every rounding the transforms make: wide
// magnitudes and both signs, and the sparse spectra the receiver transforms back. The inputs are
// made with exact operations only, and the expected hashes were taken from the transforms when
// they were first written, so any change to how a butterfly rounds shows here.
uint64_t HashOfElements(uint64_t hash, int points) {
  for (int i = 1; i <= 2 * points; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &dat[i], sizeof bits);
    for (int b = 0; b < 4; ++b) {
      hash ^= (bits >> (8 * b)) & 0xFF;
      hash *= 0x100000001B3u;
    }
  }
  return hash;
}

TEST_F(Fft, EveryBitOfTheResultsStaysAsItWas) {
  struct Case {
    const char* name;
    int points;
    bool real;         // imaginary parts zero, as the receiver's frames are
    int band;          // elements kept at each end of the spectrum (0: all)
    int low_exponent;  // inputs are integers of 16 bits times 2^low_exponent ..
    int exponents;     // .. 2^(low_exponent + exponents)
    uint64_t hash;
  };
  const Case cases[] = {
      {"two points", 2, false, 0, -8, 4, 0xcca4315c00ad33bbu},
      {"four points", 4, false, 0, -8, 4, 0x5f8a7f651159200bu},
      {"eight points", 8, false, 0, -8, 4, 0x8abd48d4cb5f4950u},
      {"frames of real samples", 256, true, 0, -8, 0, 0x7131afeea02f6a8du},
      {"sparse spectra", 256, false, 24, -8, 8, 0x1f43ea3f8473809cu},
      {"wide magnitudes", 256, false, 0, -8, 40, 0x0f3e9b8e7c8f90b5u},
      // Products below 2^-100 and sums above 2^100 are computed in extended precision.
      {"tiny magnitudes, subnormal floats among them", 256, false, 0, -150, 20, 0xbb965676b7d65ec3u},
      {"huge magnitudes", 256, false, 0, 80, 12, 0x2ad2001ec28c9cb8u},
      {"the largest size", 2048, false, 0, -8, 12, 0x9b64946f3b628c11u},
  };
  // Forty frames each way of the case's inputs; the hash of every result, in order.
  auto hash_of = [](const Case& c, const char* unit) {
    nsamples = c.points;
    uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return seed;
    };
    uint64_t hash = 0xCBF29CE484222325u;
    for (int frame = 0; frame < 40; ++frame) {
      for (auto transform : {&fft, &revfft}) {
        for (int k = 0; k < c.points; ++k) {
          for (int part = 0; part < 2; ++part) {
            const int value = static_cast<int16_t>(next() >> 16);
            const int exponent = c.low_exponent + static_cast<int>(next() >> 8) % (c.exponents + 1);
            float x = std::ldexp(static_cast<float>(value), exponent);
            if (part == 1 && c.real) x = 0.0f;
            const bool outside = c.band > 0 && k >= c.band && k < c.points - c.band;
            dat[2 * k + 1 + part] = outside ? 0.0f : x;
          }
        }
        // What lies beyond the transform's elements is left alone.
        const int beyond = std::min(2 * kMaxPoints, 2 * c.points + 16);
        for (int i = 2 * c.points + 1; i <= beyond; ++i) dat[i] = 7.0f;
        transform();
        hash = HashOfElements(hash, c.points);
        for (int i = 2 * c.points + 1; i <= beyond; ++i) EXPECT_EQ(dat[i], 7.0f) << unit << ", " << c.name << ": " << i;
      }
    }
    return hash;
  };
  for (const char* unit : Units()) {
    Use(unit);
    for (const auto& c : cases) {
      const uint64_t hash = hash_of(c, unit);
      EXPECT_EQ(hash, c.hash) << unit << ", " << c.name << ": 0x" << std::hex << hash;
    }
  }
  nsamples = N;
}

}  // namespace
}  // namespace dos::program
