#include "readout/band_scale.h"

#include <algorithm>
#include <cmath>

namespace readout {

BandLevels ScreenLevels() {
  BandLevels levels{};
  for (int index = 0; index < 16; ++index) levels[index] = static_cast<uint8_t>(15 - index);
  return levels;
}

BandLevels LevelsOnScale(const BandScale& drawn, const BandScale& reference) {
  // A band drawn at the reference's gain or above shows the signal in as fine steps or finer:
  // read as it is (mapped down, its finer steps would be lost, and the reader learns each line's
  // levels anyway). The threshold only takes off the weakest levels, which cannot be had back.
  if (!drawn.known() || !reference.known() || drawn.denominator <= reference.denominator) return ScreenLevels();
  // At a lower gain the steps are coarser: each level is put where the reference shows the least
  // signal that draws it, so that the reader finds the band's ink and blank as far apart as at
  // the reference's gain.
  const double ratio = drawn.denominator / reference.denominator;
  BandLevels levels{};
  for (int index = 0; index < 16; ++index) {
    const int level = 15 - index;
    levels[index] = static_cast<uint8_t>(std::clamp(std::floor(level * ratio + 1e-9), 0.0, 15.0));
  }
  return levels;
}

}  // namespace readout
