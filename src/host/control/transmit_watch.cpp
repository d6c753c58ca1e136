/*
 * Watches the program transmit and pushes Esc when the watchdog's time is up or the key input has
 * ended and the text has stopped moving. Check sorts out the receiving case; CheckTransmitting
 * keeps the time stamps, which start afresh with each spell of transmitting.
 */
#include "host/control/transmit_watch.h"

#include <cstring>

#include "dos/keycodes.h"
#include "machine/machine.h"

namespace machine {

TransmitWatch::TransmitWatch(Machine& machine, Program program, uint64_t timeout_micros,
                             Notice notice)
    : machine_(machine),
      program_(program),
      timeout_micros_(timeout_micros),
      notice_(std::move(notice)) {}

void TransmitWatch::Check() {
  // Receiving, this is all it costs on every wait of the program.
  if (machine_.last_timer_handler() != program_.keyer) {
    transmitting_ = false;
    return;
  }
  CheckTransmitting();
}

void TransmitWatch::CheckTransmitting() {
  const uint64_t now = machine_.micros();
  const std::size_t length = program_.text ? strnlen(program_.text, program_.text_size) : 0;
  if (!transmitting_) {
    transmitting_ = true;
    since_micros_ = now;
    text_length_ = length;
    text_since_micros_ = now;
    next_key_micros_ = 0;
    noticed_ = false;
    input_ended_ = false;
  }
  // While the keyer is out (the Morse identification runs) the text cannot go out.
  if (length != text_length_ || machine_.timer_handler() != program_.keyer) {
    // Any change of length restarts the clock, growth included, so text still being added is not
    // taken for stuck.
    text_length_ = length;
    text_since_micros_ = now;
  }

  const bool ended = machine_.InputEnded();
  // Stamped only when the input goes from open to ended. With the text empty since 9 s and the
  // input ended at 10 s, Esc is due at 10.5 s.
  if (ended && !input_ended_) input_ended_micros_ = now;
  input_ended_ = ended;

  std::string why;
  if (timeout_micros_ > 0 && now - since_micros_ >= timeout_micros_) {
    why = "the transmitter has been keyed for " + std::to_string(timeout_micros_ / 1000000) +
          " s without a pause (--tx-timeout): back to receive";
  } else if (ended && now - input_ended_micros_ >= kSettleMicros &&
             now - text_since_micros_ >= (length == 0 ? kDrainMicros : kStuckMicros)) {
    why = "the key input has ended: back to receive";
  }
  // The reason is worked out anew on each check, so an Esc held back here goes out later if it
  // still applies.
  if (why.empty() || now < next_key_micros_ || machine_.keyboard().Count() > 0) return;
  machine_.keyboard().Push(bios_key::kEsc);
  next_key_micros_ = now + kRepeatMicros;
  if (!noticed_ && notice_) notice_(why);
  noticed_ = true;
}

}  // namespace machine
