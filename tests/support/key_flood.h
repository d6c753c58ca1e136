// A paste far bigger than the hosts' key queue: its text and the BIOS codes it types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dos/keycodes.h"

struct KeyFlood {
  explicit KeyFlood(int count) {
    for (int i = 0; i < count; ++i) {
      text += static_cast<char>('a' + i % 26);
      keys.push_back(dos::BiosKeyForChar(text.back()));
    }
  }
  // The codes of its first `n` letters.
  std::vector<uint16_t> First(std::size_t n) const {
    return std::vector<uint16_t>(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n));
  }

  std::string text;
  std::vector<uint16_t> keys;
};
