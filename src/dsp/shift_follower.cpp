/*
 * Checks the tuning's change counter once a block and returns early when it has not moved. Keep
 * holds the tail of the unshifted sound, which Follow runs through the spare shifter before
 * handing that shifter to the path. Later tunes reach it through SetShift.
 */
#include "dsp/shift_follower.h"

#include <algorithm>
#include <utility>

namespace dsp {

ShiftFollower::ShiftFollower(std::shared_ptr<Tuning> tuning, double rate_hz)
    : tuning_(std::move(tuning)), rate_hz_(rate_hz) {
  tuning_->SetCaptureRate(rate_hz);
}

std::size_t ShiftFollower::Follow(std::unique_ptr<FrequencyShifter>& shifter) {
  const uint64_t changes = tuning_->changes();
  // The stored count starts at UINT64_MAX, so a first call with the counter at 0 still gets
  // through.
  if (changes == seen_changes_) return 0;
  seen_changes_ = changes;
  if (!tuning_->shifted()) return 0;
  const double shift_hz = tuning_->pass_band_hz() - tuning_->listen_hz();
  if (shifter) {
    shifter->SetShift(shift_hz);
    return 0;
  }
  if (!spare_) spare_ = std::make_unique<FrequencyShifter>(rate_hz_, shift_hz);
  spare_->SetShift(shift_hz);
  const std::size_t delay = spare_->delay();
  // What came before the first sample kept is silence, as for a shifter made at the start.
  std::vector<float> primer(delay - std::min(delay, recent_.size()), 0.0f);
  // With a delay of 189 and 100 samples kept, 89 zeros precede them.
  primer.insert(primer.end(), recent_.begin(), recent_.end());
  std::vector<float> discard(primer.size());
  spare_->Process(primer.data(), discard.data(), primer.size());
  shifter = std::move(spare_);
  recent_.clear();
  recent_.shrink_to_fit();
  return delay;
}

void ShiftFollower::Keep(const float* in, std::size_t count) {
  if (!spare_) spare_ = std::make_unique<FrequencyShifter>(rate_hz_, 0.0);
  const std::size_t delay = spare_->delay();
  if (count >= delay) {
    recent_.assign(in + (count - delay), in + count);
    return;
  }
  recent_.insert(recent_.end(), in, in + count);
  if (recent_.size() > delay) recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(recent_.size() - delay));
}

}  // namespace dsp
