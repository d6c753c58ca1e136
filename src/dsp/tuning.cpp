/*
 * Keeps the tone listened to and the tone sent behind one mutex, so that several threads can read
 * and retune them. After construction only Listen moves the tone, and it refuses until
 * SetCaptureRate has given a positive rate, since the bounds come from FrequencyShifter at that
 * rate. An accepted click or finder tone also becomes what send_hz returns, unless the constructor
 * was given a fixed one.
 */
#include "dsp/tuning.h"

#include <cmath>
#include <cstdio>

#include "dsp/tone_filters.h"

namespace dsp {

// A tone given here is not checked against any bounds: the capture's rate is still 0.
Tuning::Tuning(double pass_band_hz, std::optional<double> listen_hz, std::optional<double> send_hz, bool automatic)
    : pass_band_hz_(pass_band_hz),
      fixed_send_hz_(send_hz),
      listen_hz_(listen_hz.value_or(pass_band_hz)),
      shifted_(listen_hz.has_value()),
      by_(listen_hz ? By::kCommandLine : By::kNone),
      automatic_(automatic) {}

void Tuning::SetCaptureRate(double rate_hz) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_rate_hz_ = rate_hz;
}

double Tuning::capture_rate_hz() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_rate_hz_;
}

double Tuning::lowest_hz() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_rate_hz_ > 0 ? FrequencyShifter::EdgeHz(capture_rate_hz_) : 0;
}

double Tuning::highest_hz() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_rate_hz_ > 0 ? FrequencyShifter::HighestHz(capture_rate_hz_) : 0;
}

double Tuning::listen_hz() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listen_hz_;
}

bool Tuning::shifted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shifted_;
}

Tuning::By Tuning::listen_by() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_;
}

bool Tuning::automatic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return automatic_;
}

// The caller holds mutex_, which must not be locked twice. At 48000 Hz a tone fits from 240 to
// 23660 Hz, and the pass band's middle must lie in that range too.
bool Tuning::FitsLocked(double hz) const {
  return capture_rate_hz_ > 0 && std::isfinite(hz) && FrequencyShifter::Fits(capture_rate_hz_, hz, pass_band_hz_);
}

bool Tuning::Listen(double hz, By by, std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (by == By::kAuto && !automatic_) return false;
  if (!FitsLocked(hz)) {
    if (why != nullptr) {
      char text[200];
      if (capture_rate_hz_ <= 0) {
        std::snprintf(text, sizeof text, "this input comes at the receiver's own rate and cannot be retuned");
      } else if (!std::isfinite(hz) || hz > FrequencyShifter::HighestHz(capture_rate_hz_)) {
        std::snprintf(text, sizeof text, "a capture at %.0f Hz holds tones up to %.0f Hz: no station at %.0f Hz",
                      capture_rate_hz_, FrequencyShifter::HighestHz(capture_rate_hz_), hz);
      } else {
        std::snprintf(text, sizeof text, "no station can be heard at %.0f Hz: the lowest tone is %.0f Hz", hz,
                      FrequencyShifter::EdgeHz(capture_rate_hz_));
      }
      *why = text;
    }
    return false;
  }
  if (by == By::kClick) automatic_ = false;
  // A new source counts even at the same tone, because it can change send_hz: a click on the
  // command line's own tone sets answer_.
  if (listen_hz_ != hz || !shifted_ || by_ != by) ++changes_;
  listen_hz_ = hz;
  shifted_ = true;
  by_ = by;
  if (by == By::kClick || by == By::kAuto) answer_ = true;
  return true;
}

std::optional<double> Tuning::send_hz() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fixed_send_hz_) return fixed_send_hz_;
  if (answer_) return listen_hz_;
  return std::nullopt;
}

uint64_t Tuning::changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

}  // namespace dsp
