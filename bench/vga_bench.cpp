// What the receive screen's drawing costs the VGA: a pixel, and a frame's strip (the spectrum
// moved up a row through a copy of its 20 rows, then its new row drawn pixel by pixel). Each
// kept to one thread, as on virtual time (argument 0), and shared with another thread's
// reader, every call taking the lock (1).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "machine/vga.h"

namespace {

void Prepare(machine::Vga& vga, benchmark::State& state) {
  vga.SetMode(machine::Vga::Mode::Graphics);
  if (state.range(0) != 0) {
    vga.Share();
    state.SetLabel("shared");
  } else {
    vga.KeepToOneThread();
    state.SetLabel("one thread");
  }
}

void BM_VgaPixel(benchmark::State& state) {
  machine::Vga vga;
  Prepare(vga, state);
  int x = 0;
  uint8_t colour = 0;
  for (auto _ : state) {
    vga.SetPixel(x, 50, colour);
    x = (x + 1) & 127;
    colour = static_cast<uint8_t>((colour + 1) & 15);
  }
}
BENCHMARK(BM_VgaPixel)->Arg(0)->Arg(1);

void BM_VgaStrip(benchmark::State& state) {
  machine::Vga vga;
  Prepare(vga, state);
  uint8_t row[129];
  uint8_t colour = 0;
  for (auto _ : state) {
    for (int y = 31; y <= 50; ++y) {
      vga.ReadRow(0, y, 129, row);
      vga.WriteRow(0, y - 1, 129, row);
    }
    for (int x = 1; x <= 128; ++x) vga.SetPixel(x, 50, static_cast<uint8_t>((x + colour) & 15));
    ++colour;
  }
  state.SetLabel(state.range(0) != 0 ? "per frame, shared" : "per frame, one thread");
}
BENCHMARK(BM_VgaStrip)->Arg(0)->Arg(1);

}  // namespace
