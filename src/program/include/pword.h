// The transmit text: what has been typed or read from a message file and not yet handed to the
// rasteriser, NUL-terminated; index 0 goes next. It never holds more than kPwordMax
// characters. Transmit mode owns it (tx/transmit.cpp).
#pragma once

namespace dos::program {

constexpr int kPwordSize = 321;
constexpr int kPwordMax = 319;
extern char pword[kPwordSize];

}  // namespace dos::program
