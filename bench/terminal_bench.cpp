// What one look of the terminal's painter costs while the receiver runs: a tenth of a second of
// drawing (two frames' spectrum rows scrolled in, 49 band pixels and their copies), then the
// picture brought up to date and the changes written as half blocks or sixel. The painter
// looks ten times a second, so ten of these are its CPU time in a second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/audio_waterfall.h"
#include "entry/program_view.h"
#include "host/terminal/terminal_picture.h"
#include "machine/vga.h"

namespace {

constexpr int kStripTop = 30;
constexpr int kStripBottom = 50;
constexpr int kBandRow = 314;

// The receive screen's texts, as the program draws them.
void DrawTexts(machine::Vga& vga) {
  vga.AddText(150, 1, 15, "Q 9 Z Z X  F E L D H E L L  P R O G R A M  (v 1.2)");
  vga.AddText(150, 50, 15, "<Right Arrow> to increase input gain");
  vga.AddText(150, 60, 15, "<Left Arrow> to decrease input gain");
  vga.AddText(150, 70, 15, "<ESC> to Quit Program");
  vga.AddText(500, 50, 15, "Mic Gain = -0 dB ");
  vga.AddText(500, 60, 15, "Threshold  = 0");
  vga.AddText(500, 70, 15, "AGC is OFF");
  vga.AddText(500, 80, 15, "Ordinary Speed");
  vga.AddText(500, 90, 15, "Sensitivity = 3");
  vga.AddText(0, 320, 15, "Type Ahead Buffer :");
  vga.AddText(0, 380, 15, "Function keys :");
  vga.AddText(0, 390, 15, "F1      F2      F3      F4      F5      F6      F7      F8      F9      F10");
  vga.AddText(0, 405, 15, "        Toggle  Raise   Lower   Toggle  Toggle  Raise   Lower           Go To");
  vga.AddText(0, 415, 15, "        Speed    Sensitivity    SB16    Colour    Threshold             Transmit");
  vga.AddText(0, 425, 15, "        Normal                  AGC     /Grey                             ");
  vga.AddText(0, 435, 15, "        /Slow                   On/Off  Scale                             ");
}

// The waterfall's rows of a few seconds of noise and a keyed station at 48 kHz, each as the
// painter is given them once a moment (two rows, a fifth of a second).
std::vector<dsp::AudioWaterfall::Rows> WaterfallMoments() {
  constexpr double kRate = 48000;
  dsp::AudioWaterfall spectrum(kRate);
  std::vector<dsp::AudioWaterfall::Rows> moments;
  std::vector<float> tenth(4800);
  uint32_t noise = 7;
  std::size_t at = 0;
  for (int look = 0; look < 60; ++look) {
    for (float& sample : tenth) {
      noise = noise * 1664525u + 1013904223u;
      const bool keyed = (at * 245 / 48000) % 3 != 0;
      sample = 0.01f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) +
               (keyed ? 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 1500 * static_cast<double>(at) / kRate)) : 0);
      ++at;
    }
    spectrum.Feed(tenth.data(), tenth.size());
    if (spectrum.rows_made() % 2 == 0) moments.push_back(spectrum.Latest(4));
  }
  return moments;
}

void Paint(benchmark::State& state, host::PictureForm form, bool with_waterfall = false) {
  const host::TerminalSize size{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 10, 20};
  machine::Vga vga;
  vga.SetMode(machine::Vga::Mode::Graphics);
  DrawTexts(vga);
  host::ScreenPainter painter(form, host::ColourForm::Direct, entry::ViewOfProgram().screen);
  machine::Vga::Picture picture;
  uint64_t generation = 0;
  int first_row = 0;
  int last_row = 0;
  uint32_t noise = 1;
  int column = 0;
  std::vector<uint8_t> row(129);
  std::size_t bytes = 0;
  const std::vector<dsp::AudioWaterfall::Rows> moments = with_waterfall ? WaterfallMoments() : std::vector<dsp::AudioWaterfall::Rows>{};
  host::WaterfallInput waterfall;
  waterfall.listen_hz = 1500;
  waterfall.send_hz = 845;
  std::size_t look = 0;
  for (auto _ : state) {
    for (int frame = 0; frame < 2; ++frame) {
      for (int y = kStripTop; y < kStripBottom; ++y) {
        vga.ReadRow(0, y + 1, 129, row.data());
        vga.WriteRow(0, y, 129, row.data());
      }
      for (int x = 1; x <= 128; ++x) {
        noise = noise * 1664525u + 1013904223u;
        vga.SetPixel(x, kStripBottom, static_cast<uint8_t>(noise >> 28));
      }
    }
    for (int pixel = 0; pixel < 49; ++pixel) {
      noise = noise * 1664525u + 1013904223u;
      const auto colour = static_cast<uint8_t>(noise >> 28);
      const int y = kBandRow - pixel % 14;
      vga.SetPixel(column + 1, y, colour);
      vga.SetPixel(column, y - 14, colour);
      if (pixel % 14 == 13) column = (column + 1) % 628;
    }
    generation = vga.RenderChanges(picture, generation, &first_row, &last_row);
    // A new moment every other look.
    if (with_waterfall) waterfall.rows = moments[look++ / 2 % moments.size()];
    const std::string out = painter.Paint(picture, vga.Texts(), "feldhell: no capture device: demo input", size,
                                          with_waterfall ? &waterfall : nullptr);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.SetLabel("per look (0.1 s of receiving)");
}

void BM_TerminalPaintBlocks(benchmark::State& state) { Paint(state, host::PictureForm::Blocks); }
void BM_TerminalPaintSixel(benchmark::State& state) { Paint(state, host::PictureForm::Sixel); }
BENCHMARK(BM_TerminalPaintBlocks)->Args({80, 25})->Args({120, 40})->Args({240, 70});
BENCHMARK(BM_TerminalPaintSixel)->Args({80, 25})->Args({120, 40});
// The same with the waterfall and its labels (two rows of the band's).
void BM_TerminalPaintWaterfall(benchmark::State& state) { Paint(state, host::PictureForm::Blocks, true); }
BENCHMARK(BM_TerminalPaintWaterfall)->Args({80, 25})->Args({120, 40})->Args({240, 70});

}  // namespace
