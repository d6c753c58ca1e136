// The keys a host (the terminal, the window) has brought that the BIOS keyboard buffer has no
// room for yet. The buffer takes 16; a paste or a flood of keys would otherwise wait here
// without limit, and Esc with them behind every key typed before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "machine/keyboard.h"

namespace host {

// What a host queue has dropped since it was last asked.
struct DroppedKeys {
  std::size_t past_bound = 0;  // arrived while the queue was full
  std::size_t ahead = 0;       // waiting when Esc or F10 came, and given up for it
  std::size_t total() const { return past_bound + ahead; }
  bool operator==(const DroppedKeys&) const = default;
};

// A bounded queue of keys in the order they came, in which the keys that change the mode do
// not wait behind a flood. While the typing ahead of Esc or F10 can go into the buffer with
// it, everything keeps its order. When it cannot, the typing gives way: Esc (any code whose
// character is ESC: it leaves transmit mode and the tune-up, and ends reception) drops it, as
// it would only be typed into a transmission being ended; F10 goes ahead of its characters,
// which then reach the transmission as the type-ahead would have, and drops its keys without
// a character (the receive screen's commands would be other commands in transmit mode). Not
// thread-safe: its owner locks around it.
class HostKeyQueue {
 public:
  // Enough for any paste the program's own buffers can hold (319 characters of type-ahead or
  // of text to send) with room to spare; a flood past it is dropped.
  static constexpr std::size_t kCapacity = 1024;

  explicit HostKeyQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Past the bound a typed key is refused; Esc or F10 takes the newest typed key's place.
  void Add(uint16_t code);
  void Add(const std::vector<uint16_t>& codes) {
    for (uint16_t code : codes) Add(code);
  }
  // Counts keys its host had no room to bring at all (the rest of a paste).
  void CountDropped(std::size_t keys) { dropped_.past_bound += keys; }

  // Moves keys into the buffer while it has room. True when typing gave way to Esc or F10.
  bool Give(machine::Keyboard& keyboard);

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // What was dropped since the last call, and starts counting anew.
  DroppedKeys TakeDropped();
  bool HasDropped() const { return dropped_.total() > 0; }

  // Esc, whatever the modifier; F10.
  static bool LeavesMode(uint16_t code);
  static bool EntersTransmit(uint16_t code);

 private:
  // Makes the mode's key at `at` the first, as the typing ahead of it gives way.
  void GiveWay(std::deque<uint16_t>::iterator at);

  std::size_t capacity_;
  std::deque<uint16_t> keys_;
  std::size_t mode_keys_ = 0;  // Esc and F10 among keys_
  DroppedKeys dropped_{};
};

// The notice for keys a host dropped, e.g. "1200 keys from the terminal were dropped: 176 past
// the 1024 that can wait, 1024 typed ahead of Esc or F10", without the "feldhell: ".
std::string DroppedKeysMessage(const std::string& host, const DroppedKeys& dropped, std::size_t capacity);

}  // namespace host
