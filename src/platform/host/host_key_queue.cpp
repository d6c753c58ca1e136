/*
 * Holds key codes from a host until the Keyboard accepts them. Add puts Esc and F10 in one queue
 * and other keys in a second, and Give empties the first before touching the second. Discarded
 * keys are counted by reason until TakeDropped collects the counts.
 */
#include "platform/host/host_key_queue.h"

#include <algorithm>

#include "platform/keycodes.h"

namespace machine {

namespace {
constexpr uint16_t kCharacterMask = 0x00FF;
constexpr uint16_t kEscCharacter = 0x1B;

bool HasCharacter(uint16_t code) { return (code & kCharacterMask) != 0; }
}  // namespace

bool HostKeyQueue::LeavesMode(uint16_t code) { return (code & kCharacterMask) == kEscCharacter; }

bool HostKeyQueue::EntersTransmit(uint16_t code) { return code == bios_key::kF10; }

void HostKeyQueue::Add(uint16_t code) {
  if (LeavesMode(code)) {
    dropped_.ahead += typed_.size();
    typed_.clear();
  } else if (EntersTransmit(code)) {
    // Codes without a character go, the rest keep their order: of 0x1E61, 0x3B00, 0x3062 only
    // 0x3B00 is removed, and ahead grows by 1.
    const auto commands = std::remove_if(typed_.begin(), typed_.end(), [](uint16_t c) { return !HasCharacter(c); });
    dropped_.ahead += static_cast<std::size_t>(typed_.end() - commands);
    typed_.erase(commands, typed_.end());
  } else {
    if (size() >= capacity_) {
      ++dropped_.past_bound;
      return;
    }
    typed_.push_back(code);
    return;
  }
  if (first_.size() >= capacity_) {
    ++dropped_.past_bound;
    return;
  }
  // The mode's key gets in before any typed key: the newest typed key makes room.
  if (size() >= capacity_) {
    typed_.pop_back();
    ++dropped_.past_bound;
  }
  first_.push_back(code);
}

void HostKeyQueue::Give(Keyboard& keyboard) {
  while (!first_.empty() && keyboard.Push(first_.front())) first_.pop_front();
  // While the keyboard refuses a mode key, typed keys wait too, or they would overtake it.
  if (!first_.empty()) return;
  while (!typed_.empty() && keyboard.Push(typed_.front())) typed_.pop_front();
}

DroppedKeys HostKeyQueue::TakeDropped() {
  const DroppedKeys dropped = dropped_;
  // Counting restarts here, so a later call does not report the same keys again.
  dropped_ = {};
  return dropped;
}

// With past_bound 2, ahead 1 and capacity 16 the text ends "2 past the 16 that can wait, 1 typed
// ahead of Esc or F10".
std::string DroppedKeysMessage(const std::string& host, const DroppedKeys& dropped, std::size_t capacity) {
  auto keys = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " key" : " keys"); };
  std::string message = keys(dropped.total()) + " from " + host + (dropped.total() == 1 ? " was" : " were") + " dropped: ";
  if (dropped.past_bound > 0) message += std::to_string(dropped.past_bound) + " past the " + std::to_string(capacity) + " that can wait";
  if (dropped.past_bound > 0 && dropped.ahead > 0) message += ", ";
  if (dropped.ahead > 0) message += std::to_string(dropped.ahead) + " typed ahead of Esc or F10";
  return message;
}

}  // namespace machine
