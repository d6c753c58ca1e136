// What one capture callback's sound costs to become tick samples: 1024 frames at 48000 Hz
// through the resampler and the decimator. Measured warm; a thread just woken from its wait
// takes several times as long.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "host/audio/sdl_audio.h"

namespace {

void BM_CaptureConverter(benchmark::State& state) {
  host::CaptureConverter converter(48000, 0);
  // A second of a 985 Hz tone in a little noise, fed round and round in callback-sized pieces.
  constexpr std::size_t kPiece = 1024;
  std::vector<float> sound(48 * kPiece);
  uint32_t noise = 1;
  for (std::size_t n = 0; n < sound.size(); ++n) {
    noise = noise * 1664525u + 1013904223u;
    sound[n] = 0.3f * static_cast<float>(std::sin(2 * 3.14159265358979 * 985.0 * static_cast<double>(n) / 48000)) +
               0.01f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
  }
  std::vector<uint8_t> out;
  std::size_t at = 0;
  for (auto _ : state) {
    out.clear();
    converter.Convert(sound.data() + at, kPiece, out);
    at = (at + kPiece) % sound.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("per 1024 frames (21.3 ms of sound)");
}
BENCHMARK(BM_CaptureConverter);

}  // namespace
