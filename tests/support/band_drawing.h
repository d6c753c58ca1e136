// The program's band drawing made ready in a test: its image store, the band's first column
// and row, the grey palette chosen and the colours filled in, as the receiver starts.
#pragma once

#include <vector>

#include "program/display/display.h"
#include "program/include/settings.h"

namespace band_drawing {

inline void Reset(std::vector<unsigned char>& image_store) {
  image_store.resize(dos::program::kImageStoreBytes);
  dos::program::imagestore = image_store.data();
  dos::program::horz = 0;
  dos::program::vert = dos::program::kBandStartRow;
  dos::program::grey = -1;
  dos::program::fillpalette();
}

}  // namespace band_drawing
