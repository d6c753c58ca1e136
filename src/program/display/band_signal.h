// Each pixel of the Hell band's current line as the receiver measured it, before the
// sensitivity and threshold made a level of it, kept where the band drew it. The program never
// reads it: it is there for the hosts that read the band's text, so that what they read does
// not depend on the keys that change the band's contrast.
#pragma once

#include <cstdint>

#include "program/display/display.h"

namespace dos::program {

struct BandSignal {
  float signal;     // the detector's sum for the pixel
  uint64_t serial;  // which pixel of the run it was, from 1; 0 for none yet
};

// [column][row], row 0 the bottom one (drawn first), for the current line's columns.
extern BandSignal band_signals[kLineColumns][kColumnPixels];
// How many band pixels have been drawn since the start.
extern uint64_t band_pixels_drawn;

// Notes the signal of the pixel the band is about to draw at its drawing column and row.
void note_band_signal(float signal);

}  // namespace dos::program
