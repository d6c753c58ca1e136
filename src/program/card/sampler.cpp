/*
 * Passes sound samples through a ring from rxsampler(), which runs on the timer and moves only
 * outbuf, to getdat(), which moves only inbuf and waits while the two are equal.
 */
#include "program/card/sampler.h"

#include "program/card/dsp.h"
#include "dos/pc.h"

namespace dos::program {

unsigned char indat[kRingSize];
std::atomic<int16_t> outbuf{0};
std::atomic<int16_t> inbuf{0};

namespace {
constexpr unsigned char kDirectInput = 0x20;
constexpr int kMidScale = 127;
}  // namespace

void rxsampler() {
  dspwrite(kDirectInput);
  unsigned char sample = dspread();
  int16_t slot = outbuf.load(std::memory_order_relaxed);
  indat[slot] = sample;
  // The index moves after the sample is stored, so a reader that sees the new index also sees the
  // byte.
  outbuf.store(static_cast<int16_t>((slot + 1) & kRingMask), std::memory_order_release);
}

int getdat() {
  int16_t slot = inbuf.load(std::memory_order_relaxed);
  while (slot == outbuf.load(std::memory_order_acquire)) idle();
  int value = static_cast<int>(indat[slot]) - kMidScale;
  inbuf.store(static_cast<int16_t>((slot + 1) & kRingMask), std::memory_order_release);
  return value;
}

void emptyring() {
  outbuf.store(0, std::memory_order_release);
  inbuf.store(0, std::memory_order_release);
}

}  // namespace dos::program
