#include "entry/demo.h"

#include "program/tx/keyer.h"

namespace entry {

std::vector<uint8_t> DemoKeying() {
  std::vector<uint8_t> keying;
  int8_t pixels[pc::fh::kMaxCharPixels];
  for (char c : machine::DemoInput::kText) {
    const int n = pc::fh::rasterise_char(static_cast<unsigned char>(c), 1, pixels);
    keying.insert(keying.end(), pixels, pixels + n);
  }
  return keying;
}

std::unique_ptr<machine::DemoInput> MakeDemoInput() {
  return std::make_unique<machine::DemoInput>(DemoKeying());
}

}  // namespace entry
