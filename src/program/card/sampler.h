// The receive sampler: the timer handler takes one sample from the DSP per tick into a ring
// that the main flow reads with getdat().
#pragma once

#include <atomic>
#include <cstdint>

namespace dos::program {

constexpr int kRingSize = 4096;
constexpr int16_t kRingMask = 0xFFF;

extern unsigned char indat[kRingSize];
// Each index has one writer: outbuf the handler, inbuf the main flow. The handler publishes a
// slot by storing outbuf with release; the reader acquires it.
extern std::atomic<int16_t> outbuf;
extern std::atomic<int16_t> inbuf;

void rxsampler();
int getdat();
// Empties the ring; only while no handler is installed.
void emptyring();

}  // namespace dos::program
