// A capture path's shift that follows the tuning, live: where the receiver listens may change
// on any block (a click on the waterfall, the station finder), and the path's FrequencyShifter
// is brought to it before the block goes through.
//
// A path that has not been tuned has no shifter and passes its sound on untouched. The first
// tune makes one: its delay (at 48 kHz 189 samples, 3.9 ms, about a pixel; at 2450 Hz the same
// number of samples, 77 ms, 19 pixels) would otherwise appear at that moment as that much of
// the sound heard twice. So the new shifter is first fed the last delay() samples the path
// passed on unshifted, and the path drops the first delay() samples it then gives: the sound
// goes on from the very sample where it stopped being passed on as it was, shifted, nothing
// heard twice and nothing lost. A recording keeps every sample at its time; a capture device's
// sound reaches the receiver delay() samples later from then on (its clock waits for them).
// Later tunes move the shifter's oscillator without a step of phase (FrequencyShifter::SetShift).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/tone_filters.h"
#include "dsp/tuning.h"

namespace dsp {

class ShiftFollower {
 public:
  // Tells `tuning` the capture's true rate.
  ShiftFollower(std::shared_ptr<Tuning> tuning, double rate_hz);

  // Before each block: brings `shifter` (none until the first tune) to the tuning's station.
  // Returns how many of the shifter's next outputs the path must drop (its delay, at the first
  // tune; else 0).
  std::size_t Follow(std::unique_ptr<FrequencyShifter>& shifter);
  // Each block as it came, after Follow and before it is shifted: the samples a first tune
  // feeds its new shifter.
  void Keep(const float* in, std::size_t count);

  const Tuning& tuning() const { return *tuning_; }

 private:
  std::shared_ptr<Tuning> tuning_;
  double rate_hz_;
  uint64_t seen_changes_ = UINT64_MAX;
  std::unique_ptr<FrequencyShifter> spare_;  // the shifter of the first tune, made beforehand
  std::vector<float> recent_;               // the last spare_->delay() samples, oldest first
};

}  // namespace dsp
