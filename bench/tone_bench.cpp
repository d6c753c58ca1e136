// What the tone filters cost: the frequency shifter (--tx-tone, --rx-tone) at a sound card's
// and a recording's rates, the keying shaper (--tx-shape) for short and long edges, and the
// output's whole filter, each on 1024 samples of a keyed tone (21.3 ms at 48 kHz).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/tone_filters.h"
#include "entry/program_view.h"

using dsp::FrequencyShifter;

namespace {

constexpr std::size_t kPiece = 1024;
// The card's tone, where it sounds on the chip.
const double kChipToneHz = entry::ViewOfProgram().chip_tone_hz;

// A second of the card's tone keyed on and off every 4 ms, as text keys it.
std::vector<float> KeyedTone(double rate_hz) {
  std::vector<float> s(static_cast<std::size_t>(rate_hz));
  for (std::size_t n = 0; n < s.size(); ++n) {
    const double t = static_cast<double>(n) / rate_hz;
    const bool on = static_cast<long>(t / 0.004) % 3 != 0;
    s[n] = on ? static_cast<float>(0.3 * std::sin(2 * 3.14159265358979 * kChipToneHz * t)) : 0.0f;
  }
  return s;
}

void BM_FrequencyShifter(benchmark::State& state) {
  const double rate_hz = static_cast<double>(state.range(0));
  dsp::FrequencyShifter shifter(rate_hz, 140);
  const std::vector<float> in = KeyedTone(rate_hz);
  std::vector<float> out(kPiece);
  std::size_t at = 0;
  for (auto _ : state) {
    shifter.Process(in.data() + at, out.data(), kPiece);
    at = (at + kPiece) % (in.size() - kPiece);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("per 1024 samples");
  state.counters["taps"] = static_cast<double>(2 * shifter.delay() + 1);
}
BENCHMARK(BM_FrequencyShifter)->Arg(2450)->Arg(48000)->Arg(192000);

void BM_KeyingShaper(benchmark::State& state) {
  dsp::KeyingShaper shaper(48000, kChipToneHz, static_cast<double>(state.range(0)));
  const std::vector<float> in = KeyedTone(48000);
  std::vector<float> out(kPiece);
  std::size_t at = 0;
  for (auto _ : state) {
    shaper.Process(in.data() + at, out.data(), kPiece);
    at = (at + kPiece) % (in.size() - kPiece);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("edge ms; per 1024 samples at 48 kHz");
  state.counters["taps"] = static_cast<double>(shaper.taps().size());
}
BENCHMARK(BM_KeyingShaper)->Arg(2)->Arg(8);

// The output stage's samples through --tx-shape 2 --tx-tone 985, as a sink gets them.
void BM_TransmitFilter(benchmark::State& state) {
  dsp::TransmitFilter filter(2, 985, kChipToneHz);
  const std::vector<float> tone = KeyedTone(48000);
  std::vector<int16_t> in(tone.size());
  for (std::size_t n = 0; n < in.size(); ++n) in[n] = static_cast<int16_t>(std::lround(tone[n] * 32767));
  std::vector<int16_t> out;
  std::size_t at = 0;
  for (auto _ : state) {
    out.clear();
    filter.Process(in.data() + at, kPiece, out);
    at = (at + kPiece) % (in.size() - kPiece);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("--tx-shape 2 --tx-tone 985; per 1024 samples");
}
BENCHMARK(BM_TransmitFilter);

}  // namespace
