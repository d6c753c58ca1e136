#include "program/rx/chain.h"

#include <cmath>

#include "program/card/sampler.h"
#include "program/rx/avx2.h"
#include "program/rx/extended.h"
#include "program/include/settings.h"

namespace dos::program {

float nsf = 256.0f;
float slope = 2.0f;
float windcon[kMaxPoints + 1];
int tempindat[kMaxPoints];

int count = 0;
float store = 0.0f;
float sens_denom = 128.0f;
int OverLoadFlag = 0;
float pixel_signals[kMaxFramePixels];

namespace {
// Each statement is evaluated in extended precision and stored as a float. Statements of one
// operation on floats are written in float, which rounds them to the same value (see fft.cpp).
using ext = long double;

struct Sensitivity {
  int level;
  float denom;
};
// Each level doubles the gain.
constexpr Sensitivity kSensitivities[] = {
    {1, 512.0f}, {2, 256.0f}, {3, 128.0f}, {4, 64.0f}, {5, 32.0f}, {6, 16.0f},
};

// The pass band in dat indices: elements 96..112 (bins 95..111) and 145..161, the negative
// side one element short of the exact mirror.
constexpr int kPositiveFirst = 191;
constexpr int kPositiveLast = 224;
constexpr int kNegativeFirst = 289;
constexpr int kNegativeLast = 322;

constexpr int kPixelSamples = 10;
}  // namespace

void makewindow() {
  int n = nsamples;
  for (int i = 1; i <= n / 2; ++i) {
    double c = std::cos(static_cast<double>(static_cast<ext>(i) * kTwoPi / (n / 2.0)));
    windcon[i] = static_cast<float>((1.0L - c) * 0.5L);
  }
  for (int i = n / 4; i <= n / 2 + 1; ++i) windcon[i + n / 2] = windcon[i];
  for (int i = n / 4; i <= 3 * n / 4 - 1; ++i) windcon[i] = 1.0f;
}

void choose_sensitivity() {
  for (const auto& s : kSensitivities) {
    if (s.level == sens_level) sens_denom = s.denom;
  }
}

void readframe() {
  int n = nsamples;
  for (int i = n / 2; i <= n - 1; ++i) tempindat[i - n / 2] = tempindat[i];
  for (int i = n / 2; i <= n - 1; ++i) {
    int sample = getdat();
    if (sample <= kOverloadLow || sample >= kOverloadHigh) OverLoadFlag = 1;
    tempindat[i] = sample;
  }
}

void loadframe() {
  for (int i = 1; i <= nsamples; ++i) {
    dat[2 * i - 1] = static_cast<float>(tempindat[i - 1]) * windcon[i];
    dat[2 * i] = 0.0f;
  }
}

void spectrum(int colours[kSpectrumColumns + 1]) {
  if (avx2_used) {
    spectrum_avx2(nsf, slope, colours);
    colours[kMarkerLow] = 0;
    colours[kMarkerHigh] = 0;
    return;
  }
  for (int k = 1; k <= kSpectrumColumns; ++k) {
    float t1 = dat[2 * k - 1] / nsf;
    float t2 = dat[2 * k] / nsf;
    float tempf = sum_of_products(t1, t1, t2, t2);
    // The product of two floats is exact in double as in extended precision, so it truncates
    // to the same integer (and the x87 unit's truncation is slow).
    double product = static_cast<double>(slope) * tempf;
    int plotto = product > kMaxLevel ? kMaxLevel : static_cast<int>(product);
    if (plotto < 0) plotto = 0;
    colours[k] = (k == kMarkerLow || k == kMarkerHigh) ? 0 : kMaxLevel - plotto;
  }
}

void passband() {
  int n = 2 * nsamples;
  for (int i = 1; i < kPositiveFirst; ++i) dat[i] = 0.0f;
  for (int i = kPositiveLast + 1; i < kNegativeFirst; ++i) dat[i] = 0.0f;
  for (int i = kNegativeLast + 1; i <= n; ++i) dat[i] = 0.0f;
}

int detect(int levels[kMaxFramePixels]) {
  int emitted = 0;
  for (int i = nsamples / 4; i <= 3 * nsamples / 4 - 1; ++i) {
    float temp = dat[2 * i - 1] / 32.0f;
    store = store + std::fabs(temp);
    ++count;
    if (count == kPixelSamples) {
      count = 0;
      // A float over a power of two is exact in double: the same quotient as in extended.
      double scaled = static_cast<double>(store) / sens_denom;
      pixel_signals[emitted] = store;
      store = 0.0f;
      // Levels far above the top are clipped before they reach an int.
      int l = scaled > 1e6 ? 1000000 : static_cast<int>(scaled);
      l = l - threshold;
      if (l > kMaxLevel) l = kMaxLevel;
      if (l < 0) l = 0;
      levels[emitted++] = l;
    }
  }
  return emitted;
}

}  // namespace dos::program
