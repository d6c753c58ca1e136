// The program's band drawing made ready in a test: its image store, the band's first column
// and row, the grey palette chosen and the colours filled in, as the receiver starts.
#pragma once

#include <vector>

#include "program/display/display.h"
#include "program/include/settings.h"

namespace band_drawing {

inline void Reset(std::vector<unsigned char>& image_store) {
  image_store.resize(pc::fh::kImageStoreBytes);
  pc::fh::imagestore = image_store.data();
  pc::fh::horz = 0;
  pc::fh::vert = pc::fh::kBandStartRow;
  pc::fh::grey = -1;
  pc::fh::fillpalette();
}

}  // namespace band_drawing
