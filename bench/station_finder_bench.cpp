// What --rx-tone auto costs live: the station finder and the waterfall's rows (AudioWaterfall)
// on one capture callback's sound, 1024 frames at 48000 Hz of a Feld-Hell station in noise,
// each apart and together. A second of sound is 46.9 callbacks: the time a callback takes
// times 46.9 is the share of a core (the live CPU budget for both is 0.3%, 3 ms a second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/audio_waterfall.h"
#include "dsp/station_finder.h"
#include "dsp/tuning.h"

namespace {

constexpr double kRate = 48000;
constexpr std::size_t kPiece = 1024;

// 20 s of a station at 1500 Hz keyed at 245 pixels a second (random columns, blank ones
// between characters) in noise.
std::vector<float> Station() {
  std::vector<float> sound(static_cast<std::size_t>(20 * kRate));
  uint32_t state = 1;
  bool on = false;
  long pixel = -1;
  for (std::size_t n = 0; n < sound.size(); ++n) {
    const long now = static_cast<long>(static_cast<double>(n) / kRate * 245);
    if (now != pixel) {
      pixel = now;
      state = state * 1664525u + 1013904223u;
      on = (pixel / 14) % 7 < 5 && (state >> 20) % 5 < 2;
    }
    state = state * 1664525u + 1013904223u;
    sound[n] = (on ? 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 1500 * static_cast<double>(n) / kRate)) : 0.0f) +
               0.05f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return sound;
}

void Run(benchmark::State& state, bool finder_on, bool spectrum_on) {
  const std::vector<float> sound = Station();
  auto tuning = std::make_shared<dsp::Tuning>(986, std::nullopt, std::nullopt, true);
  tuning->SetCaptureRate(kRate);
  dsp::StationFinder finder(tuning, nullptr);
  finder.Start(kRate);
  dsp::AudioWaterfall spectrum(kRate);
  std::size_t at = 0;
  for (auto _ : state) {
    if (finder_on) finder.Feed(sound.data() + at, kPiece);
    if (spectrum_on) spectrum.Feed(sound.data() + at, kPiece);
    at += kPiece;
    if (at + kPiece > sound.size()) at = 0;
  }
  state.counters["core_%"] = benchmark::Counter(kPiece / kRate / 100, benchmark::Counter::kIsIterationInvariantRate |
                                                                          benchmark::Counter::kInvert);
  state.SetLabel("per 1024 frames (21.3 ms of sound)");
}

void BM_StationFinder(benchmark::State& state) { Run(state, true, false); }
void BM_BandRows(benchmark::State& state) { Run(state, false, true); }
void BM_FinderAndSpectrum(benchmark::State& state) { Run(state, true, true); }
BENCHMARK(BM_StationFinder);
BENCHMARK(BM_BandRows);
BENCHMARK(BM_FinderAndSpectrum);

}  // namespace
