// The receive chain's cost per frame: window, both transforms, spectrum and detector; and one
// transform alone. Each on SSE2 (argument 0) and, where the processor has it, AVX2 (1): the
// same bits either way.
#include <benchmark/benchmark.h>

#include <cmath>

#include "program/include/settings.h"
#include "program/rx/chain.h"

namespace {

// Chooses the unit the argument names; false (and the benchmark skipped) when it is missing.
bool UseUnit(benchmark::State& state) {
  const bool avx2 = state.range(0) != 0;
  if (dos::program::use_avx2(avx2) != avx2) {
    state.SkipWithError("the processor has no AVX2");
    return false;
  }
  state.SetLabel(avx2 ? "AVX2" : "SSE2");
  return true;
}

void BM_Frame(benchmark::State& state) {
  using namespace dos::program;
  if (!UseUnit(state)) return;
  nsamples = 256;
  nsf = 256.0f;
  slope = 2.0f;
  makewindow();
  choose_sensitivity();
  // A keyed 985 Hz tone with a little of everything else.
  for (int n = 0; n < 256; ++n) {
    tempindat[n] = static_cast<int>(std::lround(60 * std::sin(n * 2.526) + 5 * std::sin(n * 0.3)));
  }
  int colours[kSpectrumColumns + 1];
  int levels[kMaxFramePixels];
  for (auto _ : state) {
    loadframe();
    fft();
    spectrum(colours);
    passband();
    revfft();
    benchmark::DoNotOptimize(detect(levels));
    benchmark::ClobberMemory();
  }
  use_avx2(true);
}
// A frame is 128 samples.
BENCHMARK(BM_Frame)->Arg(0)->Arg(1);

void BM_Transform(benchmark::State& state) {
  using namespace dos::program;
  if (!UseUnit(state)) return;
  nsamples = 256;
  float input[513];
  for (int i = 1; i <= 512; ++i) input[i] = static_cast<float>(100 * std::sin(i * 0.1));
  for (auto _ : state) {
    // Fresh data each time: transforming the result again would grow it without bound.
    for (int i = 1; i <= 512; ++i) dat[i] = input[i];
    fft();
    benchmark::ClobberMemory();
  }
  use_avx2(true);
}
BENCHMARK(BM_Transform)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
