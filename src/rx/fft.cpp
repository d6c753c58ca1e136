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

void transform(double two_pi) {
  uint16_t n = static_cast<uint16_t>(2 * nsamples);
  uint16_t j = 1;
  for (uint16_t i = 1; i <= n; i += 2) {
    if (j > i) {
      float t = dat[j];
      dat[j] = dat[i];
      dat[i] = t;
      t = dat[j + 1];
      dat[j + 1] = dat[i + 1];
      dat[i + 1] = t;
    }
    uint16_t m = n / 2;
    while (m >= 2 && j > m) {
      j = static_cast<uint16_t>(j - m);
      m /= 2;
    }
    j = static_cast<uint16_t>(j + m);
  }

  uint16_t mmax = 2;
  while (n > mmax) {
    uint16_t istep = static_cast<uint16_t>(2 * mmax);
    float theta = static_cast<float>(static_cast<ext>(two_pi) / mmax);
    float wtemp = static_cast<float>(std::sin(static_cast<double>(0.5L * theta)));
    float wpr = -2.0f * wtemp * wtemp;  // the doubling is exact: one rounding
    float wpi = static_cast<float>(std::sin(static_cast<double>(theta)));
    float wr = 1.0f;
    float wi = 0.0f;
    for (uint16_t m = 1; m < mmax; m += 2) {
      for (uint16_t i = m; i <= n; i = static_cast<uint16_t>(i + istep)) {
        uint16_t jj = static_cast<uint16_t>(i + mmax);
        float tempr = sum_of_products(wr, dat[jj], -wi, dat[jj + 1]);
        float tempi = sum_of_products(wr, dat[jj + 1], wi, dat[jj]);
        dat[jj] = dat[i] - tempr;
        dat[jj + 1] = dat[i + 1] - tempi;
        dat[i] = dat[i] + tempr;
        dat[i + 1] = dat[i + 1] + tempi;
      }
      wtemp = wr;
      wr = static_cast<float>(static_cast<ext>(wtemp) * wpr - static_cast<ext>(wi) * wpi + wr);
      wi = static_cast<float>(static_cast<ext>(wi) * wpr + static_cast<ext>(wtemp) * wpi + wi);
    }
    mmax = istep;
  }
}

}  // namespace

void fft() { transform(kTwoPi); }
void revfft() { transform(-kTwoPi); }

}  // namespace pc::fh
