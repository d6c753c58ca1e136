// Answering where the station calls: once the receiver has been tuned to a station (a click,
// --rx-tone auto), the transmitter sends on that station's tone, unless --tx-tone fixes it.
// The tone is taken when a transmission begins and kept to its end: the program's thread says
// when transmit mode begins (Over), and the output's filter (FilteredSink) moves to the tone
// the next time its input is silent, which is before the transmission's first sound.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "dsp/tuning.h"

namespace dsp {

class AnswerTone {
 public:
  // On the program's thread, each time it waits: whether it transmits. A transmission that
  // begins takes the tone `tuning` sends on (Tuning::send_hz).
  void Check(bool transmitting, const Tuning& tuning);

  // The tone of the transmission begun since `*seen` was last brought up to date, if it has
  // one. The output's thread.
  std::optional<double> Take(uint64_t* seen);

  // What the output's filters added to the sound's delay when they began to move the tone,
  // in samples of the output's rate: the keying lines are held that much longer. Any thread.
  void AddDelay(std::size_t samples) { added_delay_.fetch_add(samples, std::memory_order_relaxed); }
  std::size_t added_delay() const { return added_delay_.load(std::memory_order_relaxed); }

 private:
  bool transmitting_ = false;  // the program's thread's
  std::mutex mutex_;
  uint64_t overs_ = 0;
  std::optional<double> tone_hz_;
  std::atomic<std::size_t> added_delay_{0};
};

}  // namespace dsp
