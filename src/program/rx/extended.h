// The receiver evaluates each statement in the x87 unit's extended precision (64-bit
// significand) and stores the result as a float. For a*b + c*d on floats the products are exact
// in double as in extended, so both round the exact sum once before it is stored; the two
// stored floats can differ only when the double lands exactly on a midpoint between two
// floats. That case is rare and is computed in extended precision itself.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace dos::program {

// The same test for two results in each of two registers: all four must pass.
inline bool pair_rounds_like_extended(__m128d a, __m128d b) {
  // The 29 dropped bits sit in the low half of each lane: a midpoint there shows in a 32-bit
  // compare of the low dwords.
  const __m128i dropped = _mm_set1_epi64x((int64_t{1} << 29) - 1);
  const __m128i midpoint = _mm_set1_epi64x(int64_t{1} << 28);
  const __m128i ma = _mm_cmpeq_epi32(_mm_and_si128(_mm_castpd_si128(a), dropped), midpoint);
  const __m128i mb = _mm_cmpeq_epi32(_mm_and_si128(_mm_castpd_si128(b), dropped), midpoint);
  const int midpoints = _mm_movemask_epi8(_mm_or_si128(ma, mb)) & 0x0F0F;
  // Magnitudes well inside the float range, or exact zeros.
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d low = _mm_set1_pd(0x1p-100);
  const __m128d high = _mm_set1_pd(0x1p100);
  const __m128d zero = _mm_setzero_pd();
  const __m128d aa = _mm_and_pd(a, abs_mask);
  const __m128d ab = _mm_and_pd(b, abs_mask);
  const __m128d ok_a = _mm_or_pd(_mm_and_pd(_mm_cmpge_pd(aa, low), _mm_cmple_pd(aa, high)),
                                 _mm_cmpeq_pd(aa, zero));
  const __m128d ok_b = _mm_or_pd(_mm_and_pd(_mm_cmpge_pd(ab, low), _mm_cmple_pd(ab, high)),
                                 _mm_cmpeq_pd(ab, zero));
  return midpoints == 0 && _mm_movemask_pd(_mm_and_pd(ok_a, ok_b)) == 3;
}

[[gnu::noinline]] inline float sum_of_products_extended(float a, float b, float c, float d) {
  return static_cast<float>(static_cast<long double>(a) * b + static_cast<long double>(c) * d);
}

inline float sum_of_products(float a, float b, float c, float d) {
  double s = static_cast<double>(a) * b + static_cast<double>(c) * d;
  uint64_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  // The 29 bits a float does not keep, and an exponent well inside the float's normal range.
  constexpr uint64_t kDropped = (uint64_t{1} << 29) - 1;
  constexpr uint64_t kMidpoint = uint64_t{1} << 28;
  uint64_t exponent = (bits >> 52) & 0x7FF;
  if ((bits & kDropped) != kMidpoint && exponent > 1023 - 120 && exponent < 1023 + 120) [[likely]] {
    return static_cast<float>(s);
  }
  // An exact zero (the products cancel, or are zero) is zero in either precision, sign included.
  if (s == 0.0) return static_cast<float>(s);
  return sum_of_products_extended(a, b, c, d);
}

}  // namespace dos::program
