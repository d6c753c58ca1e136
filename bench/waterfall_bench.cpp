// What a drawing of the window's waterfall panel costs: the rows of a 48 kHz capture, a new
// row before each drawing (as the window draws it, ten times a second), at the screen's scale
// 1 and 2, with the rows' colours kept from the drawing before (argument 1) or worked out
// afresh (0).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "dsp/audio_waterfall.h"
#include "host/window/waterfall.h"

namespace {

void BM_WaterfallPanel(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const bool kept = state.range(1) != 0;
  constexpr double kRate = 48000;
  dsp::AudioWaterfall spectrum(kRate);
  // A row's worth of a tone over noise.
  std::vector<float> row(static_cast<std::size_t>(kRate / dsp::AudioWaterfall::kRowsPerSecond));
  uint32_t noise = 1;
  uint64_t at = 0;
  auto feed = [&] {
    for (float& sample : row) {
      noise = noise * 1664525u + 1013904223u;
      sample = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 1500 * static_cast<double>(at++) / kRate) +
                                  0.01 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    }
    spectrum.Feed(row.data(), row.size());
  };
  for (int i = 0; i < dsp::AudioWaterfall::kHistoryRows; ++i) feed();
  host::WaterfallView view;
  view.listen_hz = 986;
  view.pass_band_width_hz = 153;
  view.send_hz = 845;
  view.status = "listening at 986 Hz, sending at 845 Hz: click a station to tune";
  host::WaterfallRowCache cache;
  std::vector<uint32_t> pixels;
  for (auto _ : state) {
    state.PauseTiming();
    feed();
    view.rows = spectrum.Latest(host::kWaterfallPanelHeight - host::kWaterfallRowsTop);
    state.ResumeTiming();
    host::DrawWaterfallPanel(view, 640 * scale, host::kWaterfallPanelHeight * scale, scale, pixels,
                             kept ? &cache : nullptr);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetLabel(kept ? "rows kept" : "rows afresh");
}
BENCHMARK(BM_WaterfallPanel)->Args({1, 1})->Args({2, 1})->Args({1, 0})->Args({2, 0})->Unit(benchmark::kMicrosecond);

}  // namespace
