// The BIOS keyboard buffer: 16 key codes (scan code * 256 + ASCII), filled by the hosts and
// emptied by the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace machine {

class Keyboard {
 public:
  static constexpr std::size_t kCapacity = 16;

  // False when the buffer is full (the key is not taken).
  bool Push(uint16_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == kCapacity) return false;
    keys_[(head_ + count_) % kCapacity] = code;
    ++count_;
    return true;
  }
  bool Peek(uint16_t& code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return false;
    code = keys_[head_];
    return true;
  }
  bool Pop(uint16_t& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return false;
    code = keys_[head_];
    head_ = (head_ + 1) % kCapacity;
    --count_;
    return true;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::array<uint16_t, kCapacity> keys_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace machine
