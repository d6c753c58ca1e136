#include "entry/program_view.h"

#include <cmath>
#include <cstring>

#include "program/card/fm.h"
#include "program/display/display.h"
#include "program/include/pword.h"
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
  const uint16_t block_fnum = pc::fh::fm_get_block_fnum(static_cast<int16_t>(tone_hz));
  const int block = block_fnum / 1024;
  const int fnum = block_fnum % 1024;
  return fnum * kChipRateHz / std::ldexp(1.0, 20 - block);
}

}  // namespace

machine::ProgramView ViewOfProgram() {
  machine::ProgramView view;
  // Spectrum column k, drawn at x = k, shows bin k - 1: the strip's first column is at x = 1.
  view.screen.strip_left = 1;
  view.screen.strip_top = pc::fh::kStripTop;
  view.screen.strip_width = pc::fh::kStripRight - view.screen.strip_left + 1;
  view.screen.strip_height = pc::fh::kStripBottom - pc::fh::kStripTop + 1;
  view.screen.band_last_row = pc::fh::kBandStartRow;
  // The markers are the spectrum columns either side of the pass band's.
  view.pass_band.first_bin = pc::fh::kMarkerLow;
  view.pass_band.last_bin = pc::fh::kMarkerHigh - 2;
  view.pass_band.transform_size = kTransformSize;
  view.tone_hz = pc::fh::kToneHz;
  view.chip_tone_hz = ChipToneHz(pc::fh::kToneHz);
  view.transmitter.keyer = pc::fh::txsampler;
  view.transmitter.text_waiting = [] { return strnlen(pc::fh::pword, sizeof pc::fh::pword); };
  return view;
}

}  // namespace entry
