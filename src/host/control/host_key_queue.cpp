/*
 * Holds a host's keys until the keyboard buffer has room, without letting Esc or F10 wait behind a
 * flood. Add bounds the queue, and Give empties it from the front, calling GiveWay first when the
 * foremost mode key would not fit. Between calls mode_keys_ equals the number of mode keys in
 * keys_, and losses add up in dropped_ until TakeDropped hands them over.
 */
#include "host/control/host_key_queue.h"

#include <algorithm>

#include "dos/keycodes.h"

namespace host {

namespace {
constexpr uint16_t kCharacterMask = 0x00FF;
constexpr uint16_t kEscCharacter = 0x1B;

bool HasCharacter(uint16_t code) { return (code & kCharacterMask) != 0; }
bool IsModeKey(uint16_t code) { return HostKeyQueue::LeavesMode(code) || HostKeyQueue::EntersTransmit(code); }
}  // namespace

bool HostKeyQueue::LeavesMode(uint16_t code) { return (code & kCharacterMask) == kEscCharacter; }

bool HostKeyQueue::EntersTransmit(uint16_t code) { return code == dos::bios_key::kF10; }

void HostKeyQueue::Add(uint16_t code) {
  const bool mode_key = IsModeKey(code);
  if (keys_.size() >= capacity_) {
    // The newest typed key makes room for a mode key; with none, the queue is all mode keys.
    auto newest_typed = std::find_if_not(keys_.rbegin(), keys_.rend(), IsModeKey);
    if (!mode_key || newest_typed == keys_.rend()) {
      ++dropped_.past_bound;
      return;
    }
    // base() of a reverse iterator points one past its element, so the base() of the next one is
    // the key itself. It is a typed key, so mode_keys_ stays as it is.
    keys_.erase(std::next(newest_typed).base());
    ++dropped_.past_bound;
  }
  keys_.push_back(code);
  if (mode_key) ++mode_keys_;
}

// Give passes the first mode key, so nothing ahead of `at` is one and mode_keys_ needs no change.
// With a, b and a key without a character ahead of F10, the queue becomes F10, a, b and
// dropped_.ahead grows by 1.
void HostKeyQueue::GiveWay(std::deque<uint16_t>::iterator at) {
  const uint16_t code = *at;
  const auto ahead = static_cast<std::size_t>(at - keys_.begin());
  if (LeavesMode(code)) {
    keys_.erase(keys_.begin(), at);
    dropped_.ahead += ahead;
    return;
  }
  // F10: its characters after it, its commands dropped.
  std::vector<uint16_t> characters;
  for (auto key = keys_.begin(); key != at; ++key) {
    if (HasCharacter(*key)) characters.push_back(*key);
  }
  dropped_.ahead += ahead - characters.size();
  keys_.erase(keys_.begin(), std::next(at));
  keys_.insert(keys_.begin(), characters.begin(), characters.end());
  keys_.push_front(code);
}

bool HostKeyQueue::Give(machine::Keyboard& keyboard) {
  bool gave_way = false;
  while (!keys_.empty()) {
    const std::size_t room = machine::Keyboard::kCapacity - keyboard.Count();
    if (room == 0) break;
    if (mode_keys_ > 0) {
      // The first mode key, unless it is already among the keys that go in now.
      const auto first = std::find_if(keys_.begin(), keys_.end(), IsModeKey);
      // With room for 4, a mode key at index 3 still goes in; at index 4 it does not.
      if (static_cast<std::size_t>(first - keys_.begin()) >= room) {
        GiveWay(first);
        gave_way = true;
      }
    }
    const uint16_t code = keys_.front();
    if (!keyboard.Push(code)) break;
    keys_.pop_front();
    if (IsModeKey(code)) --mode_keys_;
  }
  return gave_way;
}

DroppedKeys HostKeyQueue::TakeDropped() {
  const DroppedKeys dropped = dropped_;
  dropped_ = {};
  return dropped;
}

std::string DroppedKeysMessage(const std::string& host, const DroppedKeys& dropped, std::size_t capacity) {
  auto keys = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " key" : " keys"); };
  std::string message = keys(dropped.total()) + " from " + host + (dropped.total() == 1 ? " was" : " were") + " dropped: ";
  if (dropped.past_bound > 0) message += std::to_string(dropped.past_bound) + " past the " + std::to_string(capacity) + " that can wait";
  if (dropped.past_bound > 0 && dropped.ahead > 0) message += ", ";
  if (dropped.ahead > 0) message += std::to_string(dropped.ahead) + " typed ahead of Esc or F10";
  return message;
}

}  // namespace host
