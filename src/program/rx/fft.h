// In-place radix-2 complex transforms of the receive chain's working array. dat is 1-based and
// interleaved: element k (1..N) has its real part at 2k - 1 and its imaginary part at 2k.
#pragma once

#include "program/rx/workspace.h"

namespace dos::program {

// The receiver's own constant for 2 pi, in its window and its transforms' twiddles.
constexpr double kTwoPi = 6.2831852;

extern int nsamples;

// Element k becomes the sum over n of element n * e^(+2 pi i n k / N). Not normalised.
void fft();
// The same with e^(-2 pi i n k / N).
void revfft();

// The transforms (and the spectrum) do their sums of products four and eight at a time where
// the processor has AVX2, else one or two at a time on SSE2; every bit of the results is the
// same either way. For tests: chooses AVX2 (when `on` and the processor has it) or SSE2, and
// says whether AVX2 is used now.
bool use_avx2(bool on);

}  // namespace dos::program
