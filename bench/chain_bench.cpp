// The receive chain's cost per frame: window, both transforms, spectrum and detector.
#include <benchmark/benchmark.h>

#include <cmath>

#include "include/settings.h"
#include "rx/chain.h"

namespace {

void BM_Frame(benchmark::State& state) {
  using namespace pc::fh;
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
  state.SetLabel("ns per frame of 128 samples");
}
BENCHMARK(BM_Frame);

void BM_Transform(benchmark::State& state) {
  using namespace pc::fh;
  nsamples = 256;
  float input[513];
  for (int i = 1; i <= 512; ++i) input[i] = static_cast<float>(100 * std::sin(i * 0.1));
  for (auto _ : state) {
    // Fresh data each time: transforming the result again would grow it without bound.
    for (int i = 1; i <= 512; ++i) dat[i] = input[i];
    fft();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Transform);

}  // namespace

BENCHMARK_MAIN();
