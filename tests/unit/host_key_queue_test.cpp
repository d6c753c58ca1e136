// The hosts' key queue: bounded, with Esc and F10 ahead of the keys typed before them, drained
// into the BIOS keyboard buffer as the program takes keys out.
#include "host/control/host_key_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "machine/keyboard.h"
#include "dos/keycodes.h"

namespace machine {

using host::DroppedKeys;
using host::DroppedKeysMessage;
using host::HostKeyQueue;

// Both counts are named in the output, so a mismatch shows which of the two reasons for dropping
// is off.
void PrintTo(const host::DroppedKeys& dropped, std::ostream* out) {
  *out << "{past_bound " << dropped.past_bound << ", ahead " << dropped.ahead << "}";
}

namespace {

// The low byte 0x1B is the ESC character, as in Esc's own code 0x011B; the high byte, the scan
// code, differs. A queue that compared whole codes would miss it.
constexpr uint16_t kCtrlLeftBracket = 0x1A1B;  // Ctrl+[: the ESC character with another scan code

// Each character becomes a full BIOS key word, scan code in the high byte and character in the low
// one, so expected lists can be compared with what the buffer returns.
std::vector<uint16_t> Typed(const std::string& text) {
  std::vector<uint16_t> keys;
  for (char c : text) keys.push_back(dos::BiosKeyForChar(c));
  return keys;
}

std::vector<uint16_t> Join(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Everything the queue gives, taken out of the buffer whenever it is full.
std::vector<uint16_t> Drain(host::HostKeyQueue& queue) {
  // A fresh buffer, so nothing but this queue's keys can be in the result.
  Keyboard keyboard;
  std::vector<uint16_t> given;
  // One Give can fill at most the free places, so a long queue takes several rounds: 20 waiting
  // keys come out as 16 and then 4. The loop relies on Give moving or dropping something each
  // time, which holds because the buffer is emptied at the end of each round.
  while (!queue.empty()) {
    queue.Give(keyboard);
    uint16_t code = 0;
    while (keyboard.Pop(code)) given.push_back(code);
  }
  return given;
}

// The capacity bounds the queue, not the keyboard buffer. In dropped, the first number counts keys
// lost to that bound and the second those removed because Esc or F10 went ahead.
struct QueueCase {
  const char* name;
  std::size_t capacity;
  std::vector<uint16_t> added;
  std::vector<uint16_t> given;
  host::DroppedKeys dropped;
};

// Twenty letters are more than the 16 places of the buffer, which is what makes Esc or F10 jump
// ahead; the eight-key case fits and stays in order. With 20 letters and F5 before Esc, 21 keys
// go, while the d typed after it stays. In the queue of 3, d is refused and Esc then displaces c,
// so two keys count as past the bound.
TEST(HostKeyQueue, BoundsTheKeysAndPutsEscAndF10First) {
  using namespace dos::bios_key;
  const std::vector<uint16_t> twenty = Typed("abcdefghijklmnopqrst");
  const QueueCase cases[] = {
      {"typing under the bound keeps every key in order", 8, Join({Typed("ab"), {kF2, kLeft}, Typed("c")}),
       Join({Typed("ab"), {kF2, kLeft}, Typed("c")}), {}},
      {"past the bound the newest keys are refused", 4, Typed("abcdef"), Typed("abcd"), {2, 0}},
      {"what fits in the buffer with Esc or F10 keeps its order", 64,
       Join({Typed("ab"), {kF5, kEsc}, Typed("c"), {kF2, kF10}, Typed("d")}),
       Join({Typed("ab"), {kF5, kEsc}, Typed("c"), {kF2, kF10}, Typed("d")}), {}},
      {"Esc drops the typing ahead that the buffer cannot take with it", 64,
       Join({twenty, {kF5, kEsc}, Typed("d")}), Join({{kEsc}, Typed("d")}), {0, 21}},
      {"any key with the ESC character is Esc", 64, Join({twenty, {kCtrlLeftBracket}}), {kCtrlLeftBracket},
       {0, 20}},
      {"F10 goes ahead of the characters and drops the commands", 64,
       Join({Typed("a"), {kF2}, twenty, {kLeft, kBackspace, kF10}}),
       Join({{kF10}, Typed("a"), twenty, {kBackspace}}), {0, 2}},
      {"Esc and F10 keep their order among themselves", 64,
       Join({{kF10}, twenty, {kEsc}, Typed("c"), {kF10}, Typed("d")}),
       Join({{kF10, kEsc}, Typed("c"), {kF10}, Typed("d")}), {0, 20}},
      {"Esc takes the newest typed key's place in a full queue", 3, Join({Typed("abcd"), {kEsc}}),
       Join({Typed("ab"), {kEsc}}), {2, 0}},
      {"a queue full of Esc refuses another", 2, {kEsc, kEsc, kEsc}, {kEsc, kEsc}, {1, 0}},
  };
  for (const QueueCase& c : cases) {
    host::HostKeyQueue queue(c.capacity);
    queue.Add(c.added);
    EXPECT_LE(queue.size(), c.capacity) << c.name;
    // Draining comes before the counts are read, so drops made while giving are counted as well as
    // those made while adding.
    EXPECT_EQ(Drain(queue), c.given) << c.name;
    EXPECT_EQ(queue.TakeDropped(), c.dropped) << c.name;
    EXPECT_EQ(queue.TakeDropped(), host::DroppedKeys{}) << c.name << ": counted once";
  }
}

// The buffer holds keys the program has not taken yet: F10 and then Esc take the next places
// that free, before the typed keys that waited longer.
TEST(HostKeyQueue, EscTakesTheBuffersNextFreePlace) {
  // Of the 40 keys, 16 fill the buffer and 24 stay queued; y and z make that 26 before F10 and Esc
  // arrive.
  Keyboard keyboard;
  host::HostKeyQueue queue;
  queue.Add(Typed(std::string(40, 'x')));
  queue.Give(keyboard);
  ASSERT_EQ(keyboard.Count(), Keyboard::kCapacity);
  queue.Add(Typed("yz"));
  queue.Add(dos::bios_key::kF10);
  queue.Add(dos::bios_key::kEsc);
  uint16_t code = 0;
  // Frees exactly one place, so the next Give has room for F10 but not for Esc.
  ASSERT_TRUE(keyboard.Pop(code));
  queue.Give(keyboard);
  std::vector<uint16_t> in_buffer;
  while (keyboard.Pop(code)) in_buffer.push_back(code);
  ASSERT_EQ(in_buffer.size(), Keyboard::kCapacity);
  EXPECT_EQ(in_buffer.back(), dos::bios_key::kF10);
  queue.Give(keyboard);
  ASSERT_TRUE(keyboard.Pop(code));
  EXPECT_EQ(code, dos::bios_key::kEsc);
  EXPECT_TRUE(queue.empty()) << "the typing behind them went with Esc";
  // The 26 dropped keys are the 24 queued x's plus y and z. The 16 x's already in the buffer are
  // out of the queue's reach and are not counted.
  EXPECT_EQ(queue.TakeDropped(), (host::DroppedKeys{0, 40 - Keyboard::kCapacity + 2}));
}

struct MessageCase {
  const char* name;
  host::DroppedKeys dropped;
  const char* message;
};

// The opening total is the sum of both counts, 1976 + 1024 = 3000 in the last case, and a reason
// whose count is zero is left out. A total of one switches to "key" and "was". The bound passed as
// the last argument appears only with the first reason.
TEST(HostKeyQueue, TheNoticeSaysHowManyKeysWereDroppedAndWhy) {
  const MessageCase cases[] = {
      {"past the bound", {476, 0}, "476 keys from the terminal were dropped: 476 past the 1024 that can wait"},
      {"ahead of Esc", {0, 1}, "1 key from the terminal was dropped: 1 typed ahead of Esc or F10"},
      {"both", {1976, 1024},
       "3000 keys from the terminal were dropped: 1976 past the 1024 that can wait, 1024 typed ahead of Esc or F10"},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EQ(host::DroppedKeysMessage("the terminal", c.dropped, 1024), c.message) << c.name;
  }
}

}  // namespace
}  // namespace machine
