// What the sound paths of the sound-card host share: libsoxr set up for streams fed in pieces
// of a few milliseconds, and a card's clock error.
#pragma once

#include <soxr.h>

#include <cstdint>

namespace dsp {

// A resampler for one mono stream of `type` samples. libsoxr filters in blocks: with its usual
// (large) transforms it holds back 70..300 ms of a stream fed in pieces of a few milliseconds.
// The smallest transforms, with the medium roll-off, hold back a few hundred output samples,
// the pass band flat. `precision_bits` sets how far down the images are (about 6 dB a bit); up
// to 16 bits libsoxr filters in single precision, which costs a woken thread half the time.
// `passband_end`, a fraction of the output's Nyquist frequency, widens the transition band when
// less than the usual 0.91 need pass: the filter, and its delay, get shorter. Throws
// std::runtime_error naming `what` when libsoxr cannot make it.
soxr_t MakeStreamResampler(double in_rate_hz, double out_rate_hz, soxr_datatype_t type,
                           const char* what, double precision_bits, double passband_end = 0);

// A sound card whose clock runs `ppm` parts per million fast takes or gives this many samples
// for each sample at its nominal rate.
double PpmFactor(double ppm);

}  // namespace dsp
