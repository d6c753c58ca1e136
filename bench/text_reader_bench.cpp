// What reading a line of the band costs (TextReader::ReadLine, once a line, 35.9 s of
// reception, on the log's thread). The lines are real: bench/data/readout_lines.png is a tape
// of the program's own transmission received at 0 dB SNR in 3 kHz (bench/readout_accuracy.py's
// recordings): three lines at normal speed, three at slow speed from a station 300 ppm fast,
// and two lines of noise alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "entry/reader_font.h"
#include "readout/text_reader.h"
#include "tape_lines.h"

namespace {

const std::vector<std::vector<uint8_t>>& Lines() {
  static const auto lines = bench::ReadTapeLines(FELDHELL_BENCH_DATA "/readout_lines.png");
  return lines;
}

void BM_ReadLine(benchmark::State& state) {
  const auto& lines = Lines();
  if (lines.size() != 8) {
    state.SkipWithError("bench/data/readout_lines.png: no tape of 8 lines");
    return;
  }
  const readout::TextReader reader(entry::MakeReaderFont());
  const int first = static_cast<int>(state.range(0)), count = static_cast<int>(state.range(1));
  std::size_t characters = 0;
  int i = 0;
  for (auto _ : state) {
    const std::string text = reader.ReadLine(lines[first + i]);
    characters += text.size();
    benchmark::DoNotOptimize(text.data());
    i = (i + 1) % count;
  }
  state.counters["characters/line"] = static_cast<double>(characters) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadLine)->ArgNames({"first", "lines"})->Args({0, 3})->Args({3, 3})->Args({6, 2})->Unit(benchmark::kMillisecond);

}  // namespace
