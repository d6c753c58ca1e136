// What the tape costs. On the program's thread, once a line: taking the line that moved up off
// the screen. On the file's writer thread: compressing a line once, when it comes, and writing
// the file, for the length of tape a 10-minute run (17 lines), two hours (200) and a day (2400)
// leave. The lines are a received band's mix of faint noise and strokes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "entry/program_view.h"
#include "host/band/tape.h"
#include "machine/machine.h"
#include "machine/vga.h"

namespace {

host::TapeLine NoisyLine(uint32_t& noise) {
  host::TapeLine line;
  line.pixels.resize(static_cast<std::size_t>(host::TapeLine::kRows) * host::TapeLine::kColumns);
  for (uint8_t& pixel : line.pixels) {
    noise = noise * 1664525u + 1013904223u;
    // Mostly faint noise (colours 13..15), now and then a stroke's dark pixel.
    const uint32_t draw = noise >> 24;
    pixel = static_cast<uint8_t>(draw < 200 ? 13 + draw % 3 : draw % 13);
  }
  line.began = "12:34:56";
  return line;
}

void BM_TapeTakeLine(benchmark::State& state) {
  machine::Options options;
  options.fast = true;
  options.card_present = false;
  machine::Machine m(options);
  host::Tape tape(m, entry::ViewOfProgram().screen, host::Tape::Clock::kMachine);
  m.vga().SetMode(machine::Vga::Mode::Graphics);
  uint32_t noise = 1;
  const host::TapeLine line = NoisyLine(noise);
  for (int y = 0; y < host::TapeLine::kRows; ++y)
    m.vga().WriteRow(0, 257 + y, host::TapeLine::kColumns, &line.pixels[static_cast<std::size_t>(y) * host::TapeLine::kColumns]);
  // What the VGA tells the tape when the program's copy has moved the band up.
  for (auto _ : state) tape.ImagePut(0, 196, 631, 89);
  state.SetLabel("per line, on the program's thread");
}
// Each line taken is kept: a bounded number of them.
BENCHMARK(BM_TapeTakeLine)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_TapeAddLine(benchmark::State& state) {
  uint32_t noise = 1;
  std::vector<host::TapeLine> lines;
  for (int i = 0; i < 16; ++i) lines.push_back(NoisyLine(noise));
  host::TapePng png;
  std::size_t i = 0;
  for (auto _ : state) png.Add(lines[i++ % lines.size()]);
  state.SetLabel("per line (35.9 s of reception)");
}
BENCHMARK(BM_TapeAddLine)->Unit(benchmark::kMillisecond);

void BM_TapeSave(benchmark::State& state) {
  uint32_t noise = 1;
  host::TapePng png;
  for (int i = 0; i < state.range(0); ++i) png.Add(NoisyLine(noise));
  char pattern[] = "/tmp/feldhell-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/tape.png";
  std::string error;
  for (auto _ : state) {
    if (!png.Save(host::TapeColours{}, path, &error)) state.SkipWithError(error.c_str());
  }
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
  state.SetLabel(std::to_string(state.range(0)) + " lines");
}
BENCHMARK(BM_TapeSave)->Arg(17)->Arg(200)->Arg(2400)->Unit(benchmark::kMillisecond);

}  // namespace
