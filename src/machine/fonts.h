// The VGA's character generator: code page 437 glyphs made from the console fonts at build
// time. One byte per glyph row, bit 7 the leftmost pixel.
#pragma once

#include <cstdint>

namespace machine::fonts {

// The graphics screen's text font.
extern const uint8_t font8x8[256][8];
// The text screen's font: an 80x25 screen of 8x16 cells is 640x400 pixels.
extern const uint8_t font8x16[256][16];

}  // namespace machine::fonts
