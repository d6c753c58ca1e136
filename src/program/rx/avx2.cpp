#include "program/rx/avx2.h"

#include <immintrin.h>

#include "program/rx/extended.h"
#include "program/rx/workspace.h"

namespace dos::program {
namespace {

// The elements while they are transformed, real and imaginary parts apart: four neighbouring
// butterflies then read their elements and factors with one load each.
alignas(32) float re[kMaxPoints];
alignas(32) float im[kMaxPoints];

// Which of eight sums of products, four in a and four in b, may round otherwise as a double
// than in extended precision (see extended.h): a double exactly on a midpoint between two
// floats, or a magnitude outside 2^-100..2^100 other than zero. Their bits are looked at in
// halves, the low 32 bits (where the 29 a float drops lie) and the high 32 (the exponent), eight
// of each in one register. The mask has a bit for each sum, in the order the halves come:
//
//   mask bit   7     6     5     4     3     2     1     0
//              b 3   b 2   a 3   a 2   b 1   b 0   a 1   a 0
[[gnu::target("avx2")]] inline int unsure_sums(__m256d a, __m256d b) {
  const __m256 fa = _mm256_castpd_ps(a);
  const __m256 fb = _mm256_castpd_ps(b);
  const __m256i low = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i high = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m256i on_midpoint =
      _mm256_cmpeq_epi32(_mm256_and_si256(low, _mm256_set1_epi32((1 << 29) - 1)), _mm256_set1_epi32(1 << 28));
  // 2^-100 <= |x| < 2^100: the exponent field from 1023 - 100 to 1023 + 99.
  const __m256i magnitude = _mm256_and_si256(high, _mm256_set1_epi32(INT32_MAX));
  constexpr int32_t kLowest = (1023 - 100) << 20;
  constexpr int32_t kSpan = ((1023 + 100) << 20) - 1 - kLowest;
  const __m256i offset = _mm256_sub_epi32(magnitude, _mm256_set1_epi32(kLowest));
  const __m256i usual = _mm256_cmpeq_epi32(_mm256_min_epu32(offset, _mm256_set1_epi32(kSpan)), offset);
  const __m256i zero = _mm256_cmpeq_epi32(_mm256_or_si256(magnitude, low), _mm256_setzero_si256());
  return _mm256_movemask_ps(_mm256_castsi256_ps(on_midpoint)) |
         (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(usual, zero))) ^ 0xFF);
}

// A product t = w * hi of four butterflies, its real and imaginary parts.
struct Products {
  __m128 re;
  __m128 im;
};

// The lanes of a and b (bits 0..3 and 4..7) an unsure_sums mask stands for.
inline int lanes_of_a(int unsure) { return (unsure & 0x3) | (unsure >> 2 & 0xC); }
inline int lanes_of_b(int unsure) { return lanes_of_a(unsure >> 2); }

// The lanes of x (bit l for lane l) exactly on a midpoint between two floats, and those outside
// 2^-100..2^100 other than zero, as unsure_sums finds them.
[[gnu::target("avx2")]] inline int midpoint_lanes(__m256d x) {
  const __m256i dropped = _mm256_and_si256(_mm256_castpd_si256(x), _mm256_set1_epi64x((int64_t{1} << 29) - 1));
  return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(dropped, _mm256_set1_epi64x(int64_t{1} << 28))));
}
[[gnu::target("avx2")]] inline int unusual_lanes(__m256d x) {
  const __m256d magnitude = _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX)));
  const __m256d usual =
      _mm256_or_pd(_mm256_and_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p-100), _CMP_GE_OQ),
                                 _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p100), _CMP_LT_OQ)),
                   _mm256_cmp_pd(magnitude, _mm256_setzero_pd(), _CMP_EQ_OQ));
  return _mm256_movemask_pd(usual) ^ 0xF;
}

// The lanes where a + b, rounded to `sum`, lost something: the error of the sum (Knuth's
// two-sum, exact) is not zero.
[[gnu::target("avx2")]] inline int inexact_lanes(__m256d a, __m256d b, __m256d sum) {
  const __m256d b_part = _mm256_sub_pd(sum, a);
  const __m256d error = _mm256_add_pd(_mm256_sub_pd(a, _mm256_sub_pd(sum, b_part)), _mm256_sub_pd(b, b_part));
  return _mm256_movemask_pd(_mm256_cmp_pd(error, _mm256_setzero_pd(), _CMP_NEQ_UQ));
}

// The butterflies whose t a double may have rounded otherwise (unsure_sums found some), their
// t computed again where it must be. A double on a midpoint is mostly the exact sum itself (the
// products have few bits between them, as they have where the pass band left zeros): the float
// rounded from the exact sum is the one extended precision gives too. Only the sums that lost
// something on the way there, and magnitudes out of the usual range, are worked out again.
[[gnu::target("avx2"), gnu::noinline]] Products settle(__m256d wr, __m256d wi, __m128 hi_re, __m128 hi_im,
                                                   Products t) {
  const __m256d r = _mm256_cvtps_pd(hi_re);
  const __m256d i = _mm256_cvtps_pd(hi_im);
  // The same sums as the butterflies', a - b being a + (-b) to the bit.
  const __m256d re_a = _mm256_mul_pd(wr, r);
  const __m256d re_b = _mm256_xor_pd(_mm256_mul_pd(wi, i), _mm256_set1_pd(-0.0));
  const __m256d im_a = _mm256_mul_pd(wr, i);
  const __m256d im_b = _mm256_mul_pd(wi, r);
  const __m256d sum_re = _mm256_add_pd(re_a, re_b);
  const __m256d sum_im = _mm256_add_pd(im_a, im_b);
  const int again = (midpoint_lanes(sum_re) & inexact_lanes(re_a, re_b, sum_re)) | unusual_lanes(sum_re) |
                    (midpoint_lanes(sum_im) & inexact_lanes(im_a, im_b, sum_im)) | unusual_lanes(sum_im);
  if (again == 0) return t;
  alignas(32) double c[4], s[4];
  alignas(16) float x[4], y[4], tr[4], ti[4];
  _mm256_store_pd(c, wr);
  _mm256_store_pd(s, wi);
  _mm_store_ps(x, hi_re);
  _mm_store_ps(y, hi_im);
  _mm_store_ps(tr, t.re);
  _mm_store_ps(ti, t.im);
  for (int lane = 0; lane < 4; ++lane) {
    if ((again >> lane & 1) == 0) continue;
    const float wrf = static_cast<float>(c[lane]);
    const float wif = static_cast<float>(s[lane]);
    tr[lane] = sum_of_products(wrf, x[lane], -wif, y[lane]);
    ti[lane] = sum_of_products(wrf, y[lane], wif, x[lane]);
  }
  return {_mm_load_ps(tr), _mm_load_ps(ti)};
}

// Four butterflies, each on its own pair of elements lo and hi with its own factor w:
// t = w * hi (tempr = wr re - wi im, tempi = wr im + wi re: sums of two products, exact in double,
// rounded once), then hi = lo - t and lo = lo + t in float.
[[gnu::target("avx2")]] inline void butterflies(__m256d wr, __m256d wi, __m128& lo_re, __m128& lo_im,
                                                __m128& hi_re, __m128& hi_im) {
  const __m256d r = _mm256_cvtps_pd(hi_re);
  const __m256d i = _mm256_cvtps_pd(hi_im);
  const __m256d sum_re = _mm256_sub_pd(_mm256_mul_pd(wr, r), _mm256_mul_pd(wi, i));
  const __m256d sum_im = _mm256_add_pd(_mm256_mul_pd(wr, i), _mm256_mul_pd(wi, r));
  Products t{_mm256_cvtpd_ps(sum_re), _mm256_cvtpd_ps(sum_im)};
  const int unsure = unsure_sums(sum_re, sum_im);
  if (unsure != 0) [[unlikely]] t = settle(wr, wi, hi_re, hi_im, t);
  hi_re = _mm_sub_ps(lo_re, t.re);
  hi_im = _mm_sub_ps(lo_im, t.im);
  lo_re = _mm_add_ps(lo_re, t.re);
  lo_im = _mm_add_ps(lo_im, t.im);
}

}  // namespace

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool avx2_used = has_avx2();

// Within a stage every butterfly works on its own pair of elements, so the order in which they
// are done does not change a bit of the result: here four neighbouring ones at a time.
[[gnu::target("avx2")]] void transform_avx2(int points, const uint16_t* reversed, const double* wr,
                                            const double* wi) {
  const int n = points;
  // The reordering, and the first stage: its one twiddle factor is exactly 1 + 0i, so its
  // products are the data itself and the butterflies are plain sums (zeros may differ in sign
  // only, which nothing reads).
  for (int k = 0; k < n; k += 2) {
    const float* a = &dat[2 * reversed[k] + 1];
    const float* b = &dat[2 * reversed[k + 1] + 1];
    re[k] = a[0] + b[0];
    im[k] = a[1] + b[1];
    re[k + 1] = a[0] - b[0];
    im[k + 1] = a[1] - b[1];
  }
  if (n >= 8) {
    // The second stage's blocks hold two butterflies: two blocks at a time.
    const __m256d second_wr = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(wr + 2));
    const __m256d second_wi = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(wi + 2));
    for (int block = 0; block < n; block += 8) {
      const __m128 r0 = _mm_load_ps(re + block), r1 = _mm_load_ps(re + block + 4);
      const __m128 i0 = _mm_load_ps(im + block), i1 = _mm_load_ps(im + block + 4);
      __m128 lo_re = _mm_movelh_ps(r0, r1), hi_re = _mm_movehl_ps(r1, r0);
      __m128 lo_im = _mm_movelh_ps(i0, i1), hi_im = _mm_movehl_ps(i1, i0);
      butterflies(second_wr, second_wi, lo_re, lo_im, hi_re, hi_im);
      _mm_store_ps(re + block, _mm_movelh_ps(lo_re, hi_re));
      _mm_store_ps(re + block + 4, _mm_movehl_ps(hi_re, lo_re));
      _mm_store_ps(im + block, _mm_movelh_ps(lo_im, hi_im));
      _mm_store_ps(im + block + 4, _mm_movehl_ps(hi_im, lo_im));
    }
  } else if (n == 4) {
    for (int q = 0; q < 2; ++q) {
      const float c = static_cast<float>(wr[2 + q]);
      const float s = static_cast<float>(wi[2 + q]);
      const float t_re = sum_of_products(c, re[2 + q], -s, im[2 + q]);
      const float t_im = sum_of_products(c, im[2 + q], s, re[2 + q]);
      re[2 + q] = re[q] - t_re;
      im[2 + q] = im[q] - t_im;
      re[q] = re[q] + t_re;
      im[q] = im[q] + t_im;
    }
  }
  for (int half = 4; half < n; half *= 2) {
    for (int block = 0; block < n; block += 2 * half) {
      float* lo_re = re + block;
      float* lo_im = im + block;
      float* hi_re = lo_re + half;
      float* hi_im = lo_im + half;
      for (int q = 0; q < half; q += 4) {
        __m128 lr = _mm_load_ps(lo_re + q), li = _mm_load_ps(lo_im + q);
        __m128 hr = _mm_load_ps(hi_re + q), hi = _mm_load_ps(hi_im + q);
        butterflies(_mm256_load_pd(wr + half + q), _mm256_load_pd(wi + half + q), lr, li, hr, hi);
        _mm_store_ps(lo_re + q, lr);
        _mm_store_ps(lo_im + q, li);
        _mm_store_ps(hi_re + q, hr);
        _mm_store_ps(hi_im + q, hi);
      }
    }
  }
  // Back into dat, the parts of each element side by side.
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128 r = _mm_load_ps(re + k);
    const __m128 i = _mm_load_ps(im + k);
    _mm_storeu_ps(&dat[2 * k + 1], _mm_unpacklo_ps(r, i));
    _mm_storeu_ps(&dat[2 * k + 5], _mm_unpackhi_ps(r, i));
  }
  for (; k < n; ++k) {
    dat[2 * k + 1] = re[k];
    dat[2 * k + 2] = im[k];
  }
}

namespace {

// Four bins' |X|^2 / nsf^2 as spectrum() sums it: t1 = re / nsf and t2 = im / nsf, then
// t1 t1 + t2 t2 as a double.
struct Squares {
  __m128 t1;
  __m128 t2;
  __m256d sum;
};

[[gnu::target("avx2")]] inline Squares squares(const float* element, __m128 nsf) {
  const __m128 a = _mm_loadu_ps(element);      // re0 im0 re1 im1
  const __m128 b = _mm_loadu_ps(element + 4);  // re2 im2 re3 im3
  Squares s;
  s.t1 = _mm_div_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), nsf);
  s.t2 = _mm_div_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), nsf);
  const __m256d t1 = _mm256_cvtps_pd(s.t1);
  const __m256d t2 = _mm256_cvtps_pd(s.t2);
  s.sum = _mm256_add_pd(_mm256_mul_pd(t1, t1), _mm256_mul_pd(t2, t2));
  return s;
}

// The sums as floats; those a double may have rounded otherwise computed again.
[[gnu::target("avx2")]] inline __m128 tempf(const Squares& s, int lanes) {
  __m128 f = _mm256_cvtpd_ps(s.sum);
  if (lanes != 0) [[unlikely]] {
    alignas(16) float t1[4], t2[4], out[4];
    _mm_store_ps(t1, s.t1);
    _mm_store_ps(t2, s.t2);
    _mm_store_ps(out, f);
    for (int lane = 0; lane < 4; ++lane) {
      if ((lanes >> lane & 1) != 0) out[lane] = sum_of_products(t1[lane], t1[lane], t2[lane], t2[lane]);
    }
    f = _mm_load_ps(out);
  }
  return f;
}

// 15 - level for four bins: the level is slope * tempf (a product of floats, exact in double),
// cut to an integer, at most 15 (a value without a number cuts to the lowest int) and at least 0.
[[gnu::target("avx2")]] inline __m128i colour(__m128 tempf, __m256d slope) {
  const __m256d product = _mm256_mul_pd(slope, _mm256_cvtps_pd(tempf));
  // min(15, x) gives x itself when x has no number, which then cuts to the lowest int.
  const __m128i level = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_set1_pd(kMaxLevel), product));
  return _mm_sub_epi32(_mm_set1_epi32(kMaxLevel), _mm_max_epi32(level, _mm_setzero_si128()));
}

}  // namespace

[[gnu::target("avx2")]] void spectrum_avx2(float nsf, float slope, int* colours) {
  const __m128 divisor = _mm_set1_ps(nsf);
  const __m256d factor = _mm256_set1_pd(slope);
  for (int k = 1; k <= kSpectrumColumns; k += 8) {
    const Squares a = squares(&dat[2 * k - 1], divisor);
    const Squares b = squares(&dat[2 * k + 7], divisor);
    const int unsure = unsure_sums(a.sum, b.sum);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(colours + k), colour(tempf(a, lanes_of_a(unsure)), factor));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(colours + k + 4), colour(tempf(b, lanes_of_b(unsure)), factor));
  }
}

}  // namespace dos::program
