/*
 * Files each received pixel's signal under the column and row plothell draws next, so it must run
 * before plothell.
 */
#include "program/display/band_signal.h"

namespace dos::program {

BandSignal band_signals[kLineColumns][kColumnPixels];
uint64_t band_pixels_drawn = 0;

void note_band_signal(float signal) {
  const int row = kBandStartRow - vert;
  if (horz < 0 || horz >= kLineColumns || row < 0 || row >= kColumnPixels) return;
  band_signals[horz][row] = {signal, ++band_pixels_drawn};
}

}  // namespace dos::program
