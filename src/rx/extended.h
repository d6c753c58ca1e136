// The receiver evaluates each statement in the x87 unit's extended precision (64-bit
// significand) and stores the result as a float. For a*b + c*d on floats the products are exact
// in double as in extended, so both round the exact sum once before it is stored; the two
// stored floats can differ only when the double lands exactly on a midpoint between two
// floats. That case is rare and is computed in extended precision itself.
#pragma once

#include <cstdint>
#include <cstring>

namespace pc::fh {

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

}  // namespace pc::fh
