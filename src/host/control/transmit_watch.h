// Ends transmit mode as the operator's Esc would, when nobody else can or should:
//  - the key input has ended for good (a key script that is used up, a terminal that closed)
//    while the program transmits: once the text still to send has gone out (or has stopped
//    going out: the tune-up sends none), Esc;
//  - the watchdog: the transmitter has been keyed for longer than the timeout without a pause.
// It runs on the program's thread each time the program waits (Machine::SetIdleWatch), so it
// reads the program's state where the program itself would, and gives the key only when the
// keyboard buffer is empty: an Esc left over could end the program on the receive screen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace machine {

class Machine;

class TransmitWatch {
 public:
  // What is watched of the program: the timer handler that is installed while it transmits,
  // and the text still waiting to be sent (NUL-terminated, at most `text_size` bytes).
  struct Program {
    void (*keyer)() = nullptr;
    const char* text = nullptr;
    std::size_t text_size = 0;
  };
  using Notice = std::function<void(const std::string& message)>;

  // An Esc is given again this long after the last one while transmit mode goes on (one Esc
  // only leaves the tune-up).
  static constexpr uint64_t kRepeatMicros = 1000000;
  // Text that has not got shorter for this long is not being sent.
  static constexpr uint64_t kStuckMicros = 2000000;
  // The last character handed to the keyer has been sent this long after the text ran out:
  // the widest glyph at slow speed takes 1.03 s.
  static constexpr uint64_t kDrainMicros = 1500000;
  // The keys must have run out this long before: an Esc of the operator's, the last key, is
  // still being taken for a moment after the input has ended, and the program then leaves
  // transmit mode by itself.
  static constexpr uint64_t kSettleMicros = 500000;

  // `timeout_micros` 0: no watchdog. `notice` is told why, once for each time transmit mode
  // is ended.
  TransmitWatch(Machine& machine, Program program, uint64_t timeout_micros, Notice notice);

  // On the program's thread.
  void Check();

 private:
  // Check while the program transmits. Out of line, so that the check while receiving stays a
  // comparison.
  [[gnu::noinline]] void CheckTransmitting();

  Machine& machine_;
  Program program_;
  uint64_t timeout_micros_;
  Notice notice_;
  bool transmitting_ = false;
  uint64_t since_micros_ = 0;        // transmit mode began
  std::size_t text_length_ = 0;
  uint64_t text_since_micros_ = 0;   // the text last got shorter (or transmit mode began)
  bool input_ended_ = false;
  uint64_t input_ended_micros_ = 0;  // the keys were first seen to have run out
  uint64_t next_key_micros_ = 0;
  bool noticed_ = false;
};

}  // namespace machine
