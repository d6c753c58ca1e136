// The last step of a captured stream on its way to the tick rate: from 8 times that rate,
// where the resampler can hand it over without holding it back long, down to one sample a tick.
#pragma once

#include <cstddef>
#include <vector>

#include "dsp/fir.h"

namespace dsp {

// Every eighth sample of a stream at 8 times the tick rate, low-passed first: a symmetric FIR
// filter, windowed sinc (Kaiser) cut off at the tick rate's half, 1225 Hz, flat to 1100 Hz and
// down 70 dB from 1350 Hz, so that nothing folds into the 900..1100 Hz the receiver looks at.
// Its delay is half its length, 8.6 ms.
class TickDecimator {
 public:
  static constexpr int kFactor = 8;

  TickDecimator();
  // Appends one output sample for every kFactor input samples to `out`.
  void Process(const float* in, std::size_t count, std::vector<float>& out);
  const std::vector<float>& taps() const { return filter_.taps(); }

 private:
  Fir filter_;
  int phase_ = 0;
};

}  // namespace dsp
