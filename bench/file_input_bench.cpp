// What reading a recording costs, per minute of it: libsndfile's reading, the channels' mix, the
// resampler to the tick rate and the quantiser, for a 48 kHz mono and a 44.1 kHz stereo 16-bit
// file (read as 16-bit samples) and a 48 kHz float file (read as floats). Opening the file (the
// resampler made, the buffers taken) is not counted: a run does it once.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/audio/audio_sources.h"

namespace {

constexpr int kSeconds = 60;

// A 985 Hz tone in a little noise, written once to a file of its own.
std::string Recording(int rate, int channels, int format) {
  char dir[] = "/tmp/feldhell-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string path = std::string(dir) + "/rec.wav";
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) std::abort();
  std::vector<float> frames(static_cast<std::size_t>(rate) * channels);
  uint32_t noise = 1;
  for (int second = 0; second < kSeconds; ++second) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double t = static_cast<double>(second) + static_cast<double>(i / channels) / rate;
      frames[i] = static_cast<float>(0.4 * std::sin(2 * 3.14159265358979 * 985.0 * t) +
                                     0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
    }
    sf_writef_float(file, frames.data(), rate);
  }
  sf_close(file);
  return path;
}

void BM_FileInput(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const int format = state.range(2) != 0 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16;
  const std::string path = Recording(rate, channels, format);
  std::vector<uint8_t> out(4096);
  for (auto _ : state) {
    state.PauseTiming();
    auto input = std::make_unique<host::FileInput>(path);
    state.ResumeTiming();
    while (input->Read(out.data(), out.size()) != 0) benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    input.reset();
    state.ResumeTiming();
  }
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
  state.SetLabel(std::to_string(rate) + " Hz, " + std::to_string(channels) + (channels == 1 ? " channel, " : " channels, ") +
                 (format == SF_FORMAT_FLOAT ? "float" : "16-bit") + ", per minute");
}
BENCHMARK(BM_FileInput)->Args({48000, 1, 0})->Args({44100, 2, 0})->Args({48000, 1, 1})->Unit(benchmark::kMillisecond);

}  // namespace
