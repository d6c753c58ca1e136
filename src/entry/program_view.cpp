#include "entry/program_view.h"

#include <cmath>
#include <cstring>

#include "program/card/fm.h"
#include "program/display/band_signal.h"
#include "program/display/display.h"
#include "program/include/pword.h"
#include "program/include/settings.h"
#include "program/rx/chain.h"
#include "program/tx/keyer.h"

namespace entry {

namespace {

// The FM chip's sample rate: its 3.58 MHz clock over 72.
constexpr double kChipRateHz = 3579545.0 / 72;
// The receiver's transform takes two frames of 128 samples.
constexpr int kTransformSize = 256;

// Where `tone_hz` sounds on the chip: the F-number the driver computes for it, at the chip's
// true rate, F-number * rate / 2^(20 - block).
double ChipToneHz(int tone_hz) {
  const uint16_t block_fnum = dos::program::fm_get_block_fnum(static_cast<int16_t>(tone_hz));
  const int block = block_fnum / 1024;
  const int fnum = block_fnum % 1024;
  return fnum * kChipRateHz / std::ldexp(1.0, 20 - block);
}

}  // namespace

machine::ProgramView ViewOfProgram() {
  machine::ProgramView view;
  // Spectrum column k, drawn at x = k, shows bin k - 1: the strip's first column is at x = 1.
  view.screen.strip_left = 1;
  view.screen.strip_top = dos::program::kStripTop;
  view.screen.strip_width = dos::program::kStripRight - view.screen.strip_left + 1;
  view.screen.strip_height = dos::program::kStripBottom - dos::program::kStripTop + 1;
  view.screen.band_last_row = dos::program::kBandStartRow;
  view.screen.print_rows = dos::program::kColumnPixels;
  view.screen.line_columns = dos::program::kLineColumns;
  view.screen.line_pitch = dos::program::kMoveTop - dos::program::kMoveToTop;
  view.screen.band_top = dos::program::kMoveToTop;
  view.screen.move_left = dos::program::kMoveLeft;
  view.screen.move_columns = dos::program::kMoveRight - dos::program::kMoveLeft + 1;
  // The markers are the spectrum columns either side of the pass band's.
  view.pass_band.first_bin = dos::program::kMarkerLow;
  view.pass_band.last_bin = dos::program::kMarkerHigh - 2;
  view.pass_band.transform_size = kTransformSize;
  view.tone_hz = dos::program::kToneHz;
  view.chip_tone_hz = ChipToneHz(dos::program::kToneHz);
  view.transmitter.keyer = dos::program::txsampler;
  view.transmitter.text_waiting = [] { return strnlen(dos::program::pword, sizeof dos::program::pword); };
  view.band_scale.denominator = [] { return static_cast<double>(dos::program::sens_denom); };
  view.band_scale.threshold = [] { return dos::program::threshold; };
  view.band_scale.start_denominator = static_cast<double>(dos::program::sens_denom);
  view.band_scale.start_threshold = dos::program::threshold;
  view.band_signal.line = [](float* signals, uint64_t* serials) {
    for (int c = 0; c < dos::program::kLineColumns; ++c) {
      for (int k = 0; k < dos::program::kColumnPixels; ++k) {
        const dos::program::BandSignal& pixel = dos::program::band_signals[c][k];
        *signals++ = pixel.signal;
        *serials++ = pixel.serial;
      }
    }
  };
  view.band_signal.drawn = [] { return dos::program::band_pixels_drawn; };
  return view;
}

}  // namespace entry
