// How the receiver puts the signal on the band, so that the reader can judge the signal rather
// than the screen's contrast: each pixel's level is its signal over a denominator the
// sensitivity sets (F3 halves it, F4 doubles it), less a threshold (F7, F8), held to 0..15, and
// drawn in colour 15 - level. The palette (grey or colour) changes the colours those indices
// show, never the indices, and so nothing the reader sees.
#pragma once

#include <array>
#include <cstdint>

namespace readout {

struct BandScale {
  double denominator = 0;  // 0: not known
  int threshold = 0;
  bool known() const { return denominator > 0; }
  bool operator==(const BandScale&) const = default;
};

// The level the reader takes for each colour index, 0..15 (the lower the index, the stronger).
using BandLevels = std::array<uint8_t, 16>;

// The screen's own levels, 15 - index, as they are.
BandLevels ScreenLevels();

// The levels the reader takes for a band drawn at `drawn`, against the `reference` scale the
// reader is made for (the start-up's): a band drawn at a lower gain (F4) has its coarser levels
// spread out as the reference would have shown the least signal of each, so that the reader
// finds its ink and blank as far apart as at the reference's gain; any other band, or one whose
// scale is not known, is read in the screen's own levels (a higher gain shows the signal in
// finer steps, and a threshold takes off levels that cannot be had back).
BandLevels LevelsOnScale(const BandScale& drawn, const BandScale& reference);

}  // namespace readout
