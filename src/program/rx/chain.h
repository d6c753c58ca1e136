// The receive chain: 256-sample frames overlapping by half are windowed, transformed, shown as
// a spectrum row, cut down to the pass band around 1 kHz, transformed back, and their middle
// 128 samples rectified and summed in groups of ten into Hell pixels of level 0..15.
#pragma once

#include "program/rx/fft.h"

namespace dos::program {

extern float nsf;
extern float slope;
extern float windcon[kMaxPoints + 1];
extern int tempindat[kMaxPoints];

// Detector state, kept from frame to frame; a redraw sets count and store to 0.
extern int count;
extern float store;
extern float sens_denom;
extern int OverLoadFlag;

// The two spectrum columns that frame the pass band.
constexpr int kMarkerLow = 95;
constexpr int kMarkerHigh = 113;
// Most pixels one frame can give: 128 samples, one pixel every 10.
constexpr int kMaxFramePixels = 13;
// A sample at either rail of the 8-bit converter (byte 0 or 255) marks the frame overloaded.
constexpr int kOverloadLow = -127;
constexpr int kOverloadHigh = 128;

// What the detector summed for each pixel of the frame detect() last completed, before the
// sensitivity and threshold: for the band's record of its signal (display/band_signal.h).
extern float pixel_signals[kMaxFramePixels];

// Computes windcon for nsamples.
void makewindow();
// Chooses sens_denom for sens_level; other levels leave it as it was.
void choose_sensitivity();
// Shifts the frame history and reads 128 new samples with getdat(); flags overload.
void readframe();
// Loads tempindat through the window into dat.
void loadframe();
// After fft(): the strip colours 15 - level for elements 1..128 (index 0 unused), colour 0
// in the two marker columns.
void spectrum(int colours[kSpectrumColumns + 1]);
// Zeroes everything in dat outside the pass band.
void passband();
// After revfft(): runs the detector over the middle 128 samples; writes the pixel levels it
// completes and returns their number.
int detect(int levels[kMaxFramePixels]);

}  // namespace dos::program
