// The transmit font: one glyph of up to 9 columns for every code 0x21..0x7F. A column is a
// 14-bit word, bit 0 the bottom row (sent first), bit 13 the top row.
#pragma once

#include <cstdint>

namespace dos::program {

struct letel {
  int16_t ncols;
  uint16_t el[9];
};

// lets[c - 0x21] is the glyph of code c, 0x21 <= c <= 0x7F.
extern const letel lets[95];
// mask[i] picks row i (1..14) out of a column word; mask[0] is unused.
extern const int16_t mask[15];

}  // namespace dos::program
