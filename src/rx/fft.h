// In-place radix-2 complex transforms of the receive chain's working array. dat is 1-based and
// interleaved: element k (1..N) has its real part at 2k - 1 and its imaginary part at 2k.
#pragma once

namespace pc::fh {

constexpr int kMaxPoints = 2048;
// The receiver's own constant for 2 pi, in its window and its transforms' twiddles.
constexpr double kTwoPi = 6.2831852;

extern float dat[2 * kMaxPoints + 1];
extern int nsamples;

// Element k becomes the sum over n of element n * e^(+2 pi i n k / N). Not normalised.
void fft();
// The same with e^(-2 pi i n k / N).
void revfft();

}  // namespace pc::fh
