// Which form of the symmetric FIR is faster: the plain dot product over the window (what
// dsp/fir.h computes) or the folded one, which adds each pair of samples as far from the
// middle before one multiplication and so halves the multiplications, but reads half of the
// window backwards. Both on the same window of the same doubled ring, eight running sums wide,
// each out of line as the filter's own is, for the capture's decimator and the keying shaper's
// short and long edges; then the filter itself, to show that it costs what the plain form does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "dsp/fir.h"
#include "dsp/tick_decimator.h"
#include "dsp/tone_filters.h"
#include "entry/program_view.h"

namespace {

constexpr std::size_t kPiece = 1024;

std::vector<float> Taps(int which) {
  if (which == 0) return dsp::TickDecimator().taps();
  return dsp::KeyingShaper(48000, entry::ViewOfProgram().chip_tone_hz, which).taps();
}

// A tone that never stops, so that no window is silence.
std::vector<float> Tone(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(0.3 * std::sin(0.11 * static_cast<double>(i)));
  return s;
}

[[gnu::noinline]] float Direct(const float* taps, const float* window, std::size_t n) {
  float sums[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) sums[j] += taps[k + j] * window[k + j];
  }
  float sum = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
  for (; k < n; ++k) sum += taps[k] * window[k];
  return sum;
}

[[gnu::noinline]] float Folded(const float* taps, const float* window, std::size_t n) {
  const std::size_t half = n / 2;
  float sums[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= half; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) sums[j] += taps[k + j] * (window[k + j] + window[n - 1 - k - j]);
  }
  float sum = taps[half] * window[half];
  for (; k < half; ++k) sum += taps[k] * (window[k] + window[n - 1 - k]);
  return sum + (((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7])));
}

template <float (*Form)(const float*, const float*, std::size_t)>
void BM_Form(benchmark::State& state) {
  const std::vector<float> taps = Taps(static_cast<int>(state.range(0)));
  const std::size_t n = taps.size();
  const std::vector<float> in = Tone(kPiece);
  std::vector<float> ring(2 * n, 0.0f);
  std::vector<float> out(kPiece);
  std::size_t pos = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kPiece; ++i) {
      ring[pos] = in[i];
      ring[pos + n] = in[i];
      pos = pos + 1 == n ? 0 : pos + 1;
      out[i] = Form(taps.data(), ring.data() + pos, n);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("0: decimator, else shaper edge ms; per 1024 outputs");
  state.counters["taps"] = static_cast<double>(n);
}
BENCHMARK(BM_Form<Direct>)->Name("BM_FirDirect")->Arg(0)->Arg(2)->Arg(8);
BENCHMARK(BM_Form<Folded>)->Name("BM_FirFolded")->Arg(0)->Arg(2)->Arg(8);

void BM_Fir(benchmark::State& state) {
  dsp::Fir filter(Taps(static_cast<int>(state.range(0))));
  const std::vector<float> in = Tone(kPiece);
  std::vector<float> out(kPiece);
  for (auto _ : state) {
    filter.Process(kPiece, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("0: decimator, else shaper edge ms; per 1024 outputs");
  state.counters["taps"] = static_cast<double>(filter.length());
}
BENCHMARK(BM_Fir)->Arg(0)->Arg(2)->Arg(8);

}  // namespace
