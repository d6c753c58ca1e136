#include "rx/fft.h"

#include <cmath>
#include <cstdint>

#include "rx/extended.h"

namespace pc::fh {

float dat[2 * kMaxPoints + 1];
int nsamples = 256;

namespace {

// Every statement is evaluated in extended precision and its result stored as a float, as the
// receiver has always computed it; the pictures depend on these roundings. A statement of one
// operation on floats is written in float: rounding its exact result to the 64-bit extended
// significand and then to 24 bits gives the same float as rounding it once (64 >= 2 * 24 + 2),
// and float arithmetic is much cheaper than the x87 unit.
using ext = long double;

// The transform's own constant for 2 pi.
constexpr double kTwoPi = 6.2831852;

// The twiddle factors of every stage, in the order the butterflies use them, as the
// trigonometric recurrence produces them in single precision. They depend only on N and the
// direction, so the recurrence runs once and each transform reads back the same floats.
struct Twiddles {
  int points = 0;
  float wr[kMaxPoints];
  float wi[kMaxPoints];
};
Twiddles forward_twiddles;
Twiddles reverse_twiddles;

const Twiddles& twiddles(Twiddles& t, double two_pi) {
  if (t.points == nsamples) return t;
  uint16_t n = static_cast<uint16_t>(2 * nsamples);
  int k = 0;
  for (uint16_t mmax = 2; n > mmax; mmax = static_cast<uint16_t>(2 * mmax)) {
    float theta = static_cast<float>(static_cast<ext>(two_pi) / mmax);
    float wtemp = static_cast<float>(std::sin(static_cast<double>(0.5L * theta)));
    float wpr = -2.0f * wtemp * wtemp;  // the doubling is exact: one rounding
    float wpi = static_cast<float>(std::sin(static_cast<double>(theta)));
    float wr = 1.0f;
    float wi = 0.0f;
    for (uint16_t m = 1; m < mmax; m += 2) {
      t.wr[k] = wr;
      t.wi[k] = wi;
      ++k;
      wtemp = wr;
      wr = static_cast<float>(static_cast<ext>(wtemp) * wpr - static_cast<ext>(wi) * wpi + wr);
      wi = static_cast<float>(static_cast<ext>(wi) * wpr + static_cast<ext>(wtemp) * wpi + wi);
    }
  }
  t.points = nsamples;
  return t;
}

void transform(const Twiddles& t) {
  const int n = 2 * nsamples;
  int j = 1;
  for (int i = 1; i <= n; i += 2) {
    if (j > i) {
      float swap = dat[j];
      dat[j] = dat[i];
      dat[i] = swap;
      swap = dat[j + 1];
      dat[j + 1] = dat[i + 1];
      dat[i + 1] = swap;
    }
    int m = n / 2;
    while (m >= 2 && j > m) {
      j -= m;
      m /= 2;
    }
    j += m;
  }

  float* d = dat;
  int k = 0;
  for (int mmax = 2; n > mmax; mmax *= 2) {
    const int istep = 2 * mmax;
    // The first twiddle factor of a stage is exactly 1 + 0i: its products are the data itself,
    // and the butterflies are plain sums (zeros may differ in sign only, which nothing reads).
    for (int i = 1; i <= n; i += istep) {
      const int jj = i + mmax;
      const float tempr = d[jj];
      const float tempi = d[jj + 1];
      d[jj] = d[i] - tempr;
      d[jj + 1] = d[i + 1] - tempi;
      d[i] = d[i] + tempr;
      d[i + 1] = d[i + 1] + tempi;
    }
    ++k;
    for (int m = 3; m < mmax; m += 2, ++k) {
      const float wr = t.wr[k];
      const float wi = t.wi[k];
      for (int i = m; i <= n; i += istep) {
        const int jj = i + mmax;
        const float tempr = sum_of_products(wr, d[jj], -wi, d[jj + 1]);
        const float tempi = sum_of_products(wr, d[jj + 1], wi, d[jj]);
        d[jj] = d[i] - tempr;
        d[jj + 1] = d[i + 1] - tempi;
        d[i] = d[i] + tempr;
        d[i + 1] = d[i + 1] + tempi;
      }
    }
  }
}

}  // namespace

void fft() { transform(twiddles(forward_twiddles, kTwoPi)); }
void revfft() { transform(twiddles(reverse_twiddles, -kTwoPi)); }

}  // namespace pc::fh
