// What the receive chain's stages share: the working array the transforms run in place on, and
// the sizes of the spectrum strip and the Hell pixels' levels.
#pragma once

namespace dos::program {

constexpr int kMaxPoints = 2048;

// 1-based and interleaved: element k (1..N) has its real part at 2k - 1 and its imaginary part
// at 2k.
extern float dat[2 * kMaxPoints + 1];

// Spectrum columns 1..128 of the strip.
constexpr int kSpectrumColumns = 128;
// A Hell pixel's level runs from 0 (no signal) to this.
constexpr int kMaxLevel = 15;

}  // namespace dos::program
