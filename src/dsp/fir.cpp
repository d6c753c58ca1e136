#include "dsp/fir.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace dsp {

double BesselI0(double x) {
  double sum = 1;
  double term = 1;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < sum * 1e-12) break;
  }
  return sum;
}

double KaiserBeta(double attenuation_db) { return 0.1102 * (attenuation_db - 8.7); }

double KaiserLength(double attenuation_db, double transition_rad) {
  return (attenuation_db - 8) / (2.285 * transition_rad);
}

double KaiserWindow(double beta, double r) {
  return BesselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / BesselI0(beta);
}

std::vector<float> KaiserLowPass(double rate_hz, double cutoff_hz, double transition_hz,
                                 double attenuation_db) {
  const double beta = KaiserBeta(attenuation_db);
  const double width = 2 * std::numbers::pi * transition_hz / rate_hz;
  std::size_t length = static_cast<std::size_t>(std::ceil(KaiserLength(attenuation_db, width))) + 1;
  length |= 1;
  const double fc = cutoff_hz / rate_hz;
  const double middle = static_cast<double>(length - 1) / 2;
  std::vector<float> taps(length);
  double sum = 0;
  for (std::size_t n = 0; n < length; ++n) {
    const double t = static_cast<double>(n) - middle;
    const double sinc = t == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
    taps[n] = static_cast<float>(sinc * KaiserWindow(beta, t / middle));
    sum += taps[n];
  }
  for (float& tap : taps) tap = static_cast<float>(tap / sum);
  return taps;
}

namespace {

// The sum of a[k] b[k] over k < n, eight lanes at a time. Out of line: as a function of its
// own the compiler keeps the eight sums in two vector registers; inlined into a caller's loop it
// spreads them over shuffles and takes four times as long (bench/fir_bench.cpp).
[[gnu::noinline]] float Dot(const float* a, const float* b, std::size_t n) {
  float sums[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) sums[j] += a[k + j] * b[k + j];
  }
  float sum =
      ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
  for (; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

}  // namespace

Fir::Fir(std::vector<float> taps) : taps_(std::move(taps)) {
  history_.assign(2 * taps_.size(), 0.0f);
}

float Fir::Output() const { return Dot(taps_.data(), history_.data() + pos_, taps_.size()); }

void Fir::Process(std::size_t count, const float* in, float* out) {
  for (std::size_t i = 0; i < count; ++i) {
    Push(in[i]);
    out[i] = silent() ? 0.0f : Output();
  }
}

}  // namespace dsp
