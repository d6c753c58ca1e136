// The transforms' butterflies four at a time on a processor's AVX2 unit: the same sums of
// products, each rounded as extended precision rounds it, as fft.cpp's two at a time on SSE2,
// so the results are the same to the bit. Only for a processor that has AVX2.
#pragma once

#include <cstdint>

namespace pc::fh {

// Whether the processor (and the system) can run transform_wide.
bool has_avx2();

// Transforms dat's `points` elements in place: element k of the reordered array is element
// reversed[k] + 1 of dat; the stage whose blocks hold h butterflies takes its h twiddle factors
// (floats, widened) from wr[h..2h) and wi[h..2h), 32-byte aligned.
void transform_wide(int points, const uint16_t* reversed, const double* wr, const double* wi);

}  // namespace pc::fh
