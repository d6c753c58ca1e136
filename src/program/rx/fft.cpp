#include "program/rx/fft.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>

#include "program/rx/extended.h"
#include "program/rx/avx2.h"

namespace dos::program {

float dat[2 * kMaxPoints + 1];
int nsamples = 256;

namespace {

// Every statement is evaluated in extended precision and its result stored as a float, as the
// receiver has always computed it; the pictures depend on these roundings. A statement of one
// operation on floats is written in float: rounding its exact result to the 64-bit extended
// significand and then to 24 bits gives the same float as rounding it once (64 >= 2 * 24 + 2),
// and float arithmetic is much cheaper than the x87 unit.
using ext = long double;

// The twiddle factors of every stage, in the order the butterflies use them, as the
// trigonometric recurrence produces them in single precision. They depend only on N and the
// direction, so the recurrence runs once and each transform reads back the same floats.
struct Twiddles {
  int points = 0;
  float wr[kMaxPoints];
  float wi[kMaxPoints];
  // The same widened to double, for the AVX2 stages: the stage whose blocks hold h butterflies
  // at [h, 2h).
  alignas(32) double wide_wr[kMaxPoints];
  alignas(32) double wide_wi[kMaxPoints];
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
      t.wide_wr[k + 1] = wr;
      t.wide_wi[k + 1] = wi;
      ++k;
      wtemp = wr;
      wr = static_cast<float>(static_cast<ext>(wtemp) * wpr - static_cast<ext>(wi) * wpi + wr);
      wi = static_cast<float>(static_cast<ext>(wi) * wpr + static_cast<ext>(wtemp) * wpi + wi);
    }
  }
  t.points = nsamples;
  return t;
}

// Two butterflies side by side: tempr = wr * re - wi * im and tempi = wr * im + wi * re, each
// a sum of two products, in double two at a time (see extended.h for why that is exact), and
// in extended precision when either result could round otherwise.
inline void butterfly_pair(const float* wr, const float* wi, float* lo, float* hi) {
  const __m128 h = _mm_loadu_ps(hi);  // re0 im0 re1 im1
  const __m128d re = _mm_cvtps_pd(_mm_shuffle_ps(h, h, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128d im = _mm_cvtps_pd(_mm_shuffle_ps(h, h, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m128d c =
      _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wr))));
  const __m128d s =
      _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wi))));
  const __m128d sr = _mm_sub_pd(_mm_mul_pd(c, re), _mm_mul_pd(s, im));
  const __m128d si = _mm_add_pd(_mm_mul_pd(c, im), _mm_mul_pd(s, re));
  __m128 t;
  if (pair_rounds_like_extended(sr, si)) [[likely]] {
    const __m128 tr = _mm_cvtpd_ps(sr);
    const __m128 ti = _mm_cvtpd_ps(si);
    t = _mm_unpacklo_ps(tr, ti);  // tempr0 tempi0 tempr1 tempi1
  } else {
    alignas(16) float v[4];
    v[0] = sum_of_products(wr[0], hi[0], -wi[0], hi[1]);
    v[1] = sum_of_products(wr[0], hi[1], wi[0], hi[0]);
    v[2] = sum_of_products(wr[1], hi[2], -wi[1], hi[3]);
    v[3] = sum_of_products(wr[1], hi[3], wi[1], hi[2]);
    t = _mm_load_ps(v);
  }
  const __m128 l = _mm_loadu_ps(lo);
  _mm_storeu_ps(hi, _mm_sub_ps(l, t));
  _mm_storeu_ps(lo, _mm_add_ps(l, t));
}

// The bit-reversal permutation's swaps, (i, j) with j > i, found once for N; and for the AVX2
// stages, the element each place takes (0-based).
struct Swaps {
  int points = 0;
  int count = 0;
  uint16_t i[kMaxPoints];
  uint16_t j[kMaxPoints];
  uint16_t reversed[kMaxPoints];
};
Swaps swaps;

const Swaps& bit_reversal() {
  if (swaps.points == nsamples) return swaps;
  const int n = 2 * nsamples;
  swaps.count = 0;
  int j = 1;
  for (int i = 1; i <= n; i += 2) {
    swaps.reversed[(i - 1) / 2] = static_cast<uint16_t>((j - 1) / 2);
    if (j > i) {
      swaps.i[swaps.count] = static_cast<uint16_t>(i);
      swaps.j[swaps.count] = static_cast<uint16_t>(j);
      ++swaps.count;
    }
    int m = n / 2;
    while (m >= 2 && j > m) {
      j -= m;
      m /= 2;
    }
    j += m;
  }
  swaps.points = nsamples;
  return swaps;
}

void transform(const Twiddles& t) {
  const int n = 2 * nsamples;
  const Swaps& order = bit_reversal();
  for (int s = 0; s < order.count; ++s) {
    const int i = order.i[s];
    const int j = order.j[s];
    float swap = dat[j];
    dat[j] = dat[i];
    dat[i] = swap;
    swap = dat[j + 1];
    dat[j + 1] = dat[i + 1];
    dat[i + 1] = swap;
  }

  float* d = dat;
  // The first stage has one twiddle factor, exactly 1 + 0i: its products are the data itself,
  // and the butterflies are plain sums (zeros may differ in sign only, which nothing reads).
  for (int i = 1; i <= n; i += 4) {
    const float tempr = d[i + 2];
    const float tempi = d[i + 3];
    d[i + 2] = d[i] - tempr;
    d[i + 3] = d[i + 1] - tempi;
    d[i] = d[i] + tempr;
    d[i + 1] = d[i + 1] + tempi;
  }
  // Within a stage every butterfly works on its own pair of elements, so the order in which
  // they are done does not change a bit of the result: they are done block by block, two
  // neighbouring twiddle factors at a time.
  int k = 1;
  for (int mmax = 4; n > mmax; mmax *= 2) {
    const int istep = 2 * mmax;
    const int count = mmax / 2;  // butterflies per block, one per twiddle factor
    const float* wr = t.wr + k;
    const float* wi = t.wi + k;
    for (int block = 1; block <= n; block += istep) {
      float* lo = d + block;         // butterfly q: element lo[2q], lo[2q + 1]
      float* hi = d + block + mmax;  // and its partner mmax further on
      for (int q = 0; q < count; q += 2) butterfly_pair(wr + q, wi + q, lo + 2 * q, hi + 2 * q);
    }
    k += count;
  }
}

void run(const Twiddles& t) {
  if (avx2_used) {
    transform_avx2(nsamples, bit_reversal().reversed, t.wide_wr, t.wide_wi);
  } else {
    transform(t);
  }
}

}  // namespace

bool use_avx2(bool on) {
  avx2_used = on && has_avx2();
  return avx2_used;
}

void fft() { run(twiddles(forward_twiddles, kTwoPi)); }
void revfft() { run(twiddles(reverse_twiddles, -kTwoPi)); }

}  // namespace dos::program
