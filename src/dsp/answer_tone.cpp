/*
 * Hands a tone from one thread to another: Check latches it only on the change to transmitting and
 * bumps a counter, which Take compares with the caller's own.
 */
#include "dsp/answer_tone.h"

namespace dsp {

void AnswerTone::Check(bool transmitting, const Tuning& tuning) {
  const bool begins = transmitting && !transmitting_;
  transmitting_ = transmitting;
  if (!begins) return;
  const std::optional<double> send_hz = tuning.send_hz();
  std::lock_guard<std::mutex> lock(mutex_);
  ++overs_;
  tone_hz_ = send_hz;
}

std::optional<double> AnswerTone::Take(uint64_t* seen) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (*seen == overs_) return std::nullopt;
  *seen = overs_;
  return tone_hz_;
}

}  // namespace dsp
