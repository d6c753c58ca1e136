// What --rx-ppm auto costs, per minute of sound: the estimator alone on the tick samples; a
// 48 kHz recording read with the fixed resampler and with the one that follows the clock; the
// capture's converter from 48 kHz, fixed and following.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/clock_estimator.h"
#include "host/audio/audio_sources.h"
#include "host/audio/capture_path.h"
#include "machine/machine.h"

namespace {

// Length of the made-up signal. One iteration of each benchmark here works through all of it, so
// the time reported is per minute of sound.
constexpr int kSeconds = 60;
constexpr double kPassBandHz = 986;

// A station at 986 Hz keying pixels of 10 ticks, about a third of them on, in a little noise,
// at `rate` Hz.
std::vector<float> Keyed(double rate, int seconds) {
  std::vector<float> out(static_cast<std::size_t>(rate * seconds));
  uint32_t noise = 1;
  uint32_t keying = 7;
  // At the tick rate this is 10 samples; at 48000 Hz it need not be a whole number, so it stays a
  // double.
  const double pixel_samples = rate / (machine::kTickRateHz / 10);
  bool on = false;
  double next_pixel = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (static_cast<double>(i) >= next_pixel) {
      // Adding to the last edge, not to i, carries the fraction over, so the pixels keep their
      // mean length over the whole minute.
      next_pixel += pixel_samples;
      keying = keying * 1664525u + 1013904223u;
      // The top byte gives 0 to 255, of which 86 values divide by 3: 33.6% of pixels on. keying
      // steps once a pixel, apart from noise, so the pattern is the same at either rate.
      on = (keying >> 24) % 3 == 0;
    }
    noise = noise * 1664525u + 1013904223u;
    const double tone = on ? 0.4 * std::sin(2 * std::numbers::pi * kPassBandHz * static_cast<double>(i) / rate) : 0;
    // The noise spans -0.025 to 0.025, so the peak stays below 0.43 and the 16-bit file cannot
    // clip.
    out[i] = static_cast<float>(tone + 0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
  }
  return out;
}

void BM_ClockEstimator(benchmark::State& state) {
  const std::vector<float> ticks = Keyed(machine::kTickRateHz, kSeconds);
  for (auto _ : state) {
    dsp::ClockEstimator estimator(machine::kTickRateHz, kPassBandHz);
    for (std::size_t at = 0; at < ticks.size(); at += 490) {
      estimator.Feed(ticks.data() + at, std::min<std::size_t>(490, ticks.size() - at));
      // The estimator's own next value goes straight back as the one applied, with no resampler
      // between, so its cost is timed alone.
      estimator.SetApplied(estimator.NextApplied());
    }
    benchmark::DoNotOptimize(estimator.target());
  }
  state.SetLabel("per minute of tick samples");
}
BENCHMARK(BM_ClockEstimator)->Unit(benchmark::kMillisecond);

void BM_FileInputClock(benchmark::State& state) {
  const bool following = state.range(0) != 0;
  // A writable array, because mkdtemp puts the name it chose over the Xs.
  char dir[] = "/tmp/feldhell-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string path = std::string(dir) + "/rec.wav";
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) std::abort();
  const std::vector<float> sound = Keyed(48000, kSeconds);
  sf_writef_float(file, sound.data(), static_cast<sf_count_t>(sound.size()));
  sf_close(file);
  std::vector<uint8_t> out(4096);
  for (auto _ : state) {
    state.PauseTiming();
    // Reading runs to the end of the file, so each pass needs a new input; making it is kept off
    // the clock.
    auto input = std::make_unique<host::FileInput>(path, 0, std::nullopt, kPassBandHz,
                                                   following ? std::make_shared<dsp::ClockEstimate>() : nullptr);
    state.ResumeTiming();
    while (input->Read(out.data(), out.size()) != 0) benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    // Destroyed while timing is paused, which must be resumed before the iteration ends.
    input.reset();
    state.ResumeTiming();
  }
  // The file goes first, since rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
  state.SetLabel(std::string(following ? "--rx-ppm auto" : "fixed") + ", 48 kHz 16-bit, per minute");
}
BENCHMARK(BM_FileInputClock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CaptureConverterClock(benchmark::State& state) {
  const bool following = state.range(0) != 0;
  const std::vector<float> sound = Keyed(48000, kSeconds);
  std::vector<uint8_t> out;
  out.reserve(4096);
  for (auto _ : state) {
    // Made inside the timed loop, so its construction counts here, spread over 2880000 / 512 =
    // 5625 calls of Convert.
    host::CaptureConverter converter(48000, 0);
    if (following) converter.FollowClock(std::make_shared<dsp::ClockEstimate>(), kPassBandHz);
    // The callbacks' 10.7 ms buffers.
    for (std::size_t at = 0; at < sound.size(); at += 512) {
      out.clear();
      converter.Convert(sound.data() + at, std::min<std::size_t>(512, sound.size() - at), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetLabel(std::string(following ? "--rx-ppm auto" : "fixed") + ", 48 kHz, per minute");
}
BENCHMARK(BM_CaptureConverterClock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
