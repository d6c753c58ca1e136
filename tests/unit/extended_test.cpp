/*
 * Checks sum_of_products(a, b, c, d) against a * b + c * d worked out in long double and rounded
 * once to float. Results are compared for exact equality, so a single wrong rounding fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "program/rx/extended.h"

namespace dos::program {
namespace {

float reference(float a, float b, float c, float d) {
  return static_cast<float>(static_cast<long double>(a) * b + static_cast<long double>(c) * d);
}

// 1 + 2^-11 + 2^-24 is a midpoint between two floats; 2^-60 more is lost in a double but kept
// in extended precision, which then rounds up.
TEST(SumOfProducts, KeepsTheExtendedResultWhereADoubleWouldLandOnAMidpoint) {
  // a * a is exactly 1 + 2^-11 + 2^-24, and floats just above 1 lie 2^-23 apart, so the tie goes
  // down to the even neighbour unless c * c = 2^-60 is still there to push it up.
  const float a = 1.0f + std::ldexp(1.0f, -12);
  const float c = std::ldexp(1.0f, -30);
  const float expected = 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -23);
  EXPECT_EQ(reference(a, a, c, c), expected) << "the extended unit's own result";
  const double in_double = static_cast<double>(a) * a + static_cast<double>(c) * c;
  EXPECT_NE(static_cast<float>(in_double), expected) << "a double alone rounds it down";
  EXPECT_EQ(sum_of_products(a, a, c, c), expected);
  EXPECT_EQ(sum_of_products(-a, a, -c, c), -expected);
}

TEST(SumOfProducts, MatchesExtendedPrecisionOnTransformLikeValues) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> twiddle(-1.0f, 1.0f);
  std::uniform_real_distribution<float> data(-40000.0f, 40000.0f);
  for (int i = 0; i < 1000000; ++i) {
    float a = twiddle(rng), b = data(rng), c = twiddle(rng), d = data(rng);
    ASSERT_EQ(sum_of_products(a, b, c, d), reference(a, b, c, d)) << a << " " << b << " " << c << " " << d;
  }
}

TEST(SumOfProducts, TinyAndZeroResultsFallBackToExtendedPrecision) {
  const float tiny = std::ldexp(1.0f, -70);
  // Each product is 2^-140, a subnormal float; here they cancel exactly, while below one survives
  // alone.
  EXPECT_EQ(sum_of_products(tiny, tiny, tiny, -tiny), 0.0f);
  EXPECT_EQ(sum_of_products(tiny, tiny, 0.0f, 0.0f), reference(tiny, tiny, 0.0f, 0.0f));
}

}  // namespace
}  // namespace dos::program
