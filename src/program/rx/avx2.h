// The receive chain's sums of products four and eight at a time on a processor's AVX2 unit:
// each rounded as extended precision rounds it, as the SSE2 code does two (the transforms) or
// one (the spectrum) at a time, so every bit of the results is the same. Only for a processor
// that has AVX2.
#pragma once

#include <cstdint>

namespace dos::program {

// Whether the processor (and the system) can run the functions below.
bool has_avx2();
// Whether the chain runs them: where the processor can, unless use_avx2 (fft.h) said otherwise.
extern bool avx2_used;

// Transforms dat's `points` elements in place: element k of the reordered array is element
// reversed[k] + 1 of dat; the stage whose blocks hold h butterflies takes its h twiddle factors
// (floats, widened) from wr[h..2h) and wi[h..2h), 32-byte aligned.
void transform_avx2(int points, const uint16_t* reversed, const double* wr, const double* wi);

// spectrum() (chain.h) for nsf and slope, the marker columns aside.
void spectrum_avx2(float nsf, float slope, int* colours);

}  // namespace dos::program
