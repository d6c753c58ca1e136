/*
 * Builds the demo's keying character by character with the transmitter's rasteriser and wraps it
 * in a source.
 */
#include "entry/demo.h"

#include "program/tx/keyer.h"

namespace entry {

std::vector<uint8_t> DemoKeying() {
  std::vector<uint8_t> keying;
  int8_t pixels[dos::program::kMaxCharPixels];
  for (char c : host::DemoInput::kText) {
    const int n = dos::program::rasterise_char(static_cast<unsigned char>(c), 1, pixels);
    // Only the first n entries belong to this character.
    keying.insert(keying.end(), pixels, pixels + n);
  }
  return keying;
}

std::unique_ptr<host::DemoInput> MakeDemoInput() {
  return std::make_unique<host::DemoInput>(DemoKeying());
}

}  // namespace entry
