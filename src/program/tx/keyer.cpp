// The pixel queue, its writer (the rasteriser) and its reader (the keyer).
#include "program/tx/keyer.h"

#include "program/card/fm.h"
#include "program/include/settings.h"

namespace dos::program {

int8_t inword[kQueueSlots];
std::atomic<int16_t> lacount{0};
std::atomic<int16_t> lbcount{0};
int16_t tone_on = 0;
int16_t txdecim = 0;
letel tmplet{};

namespace {

constexpr unsigned char kLastCode = 0x7F;  // the full block
constexpr unsigned char kFirstGlyph = 0x21;
constexpr int kSpaceColumns = 5;
// Fewer pixels than this waiting (about 41 ms of keying) and the next character is due.
constexpr int kQueueLowPixels = 10;

// Set by the first pixel queued after arming; the keyer stays idle until then. A test of
// lacount against 0 would say the same at the start, but lacount wraps at 16 bits and, moving
// in whole columns, comes to rest on 0 again after every 14 * 32768 pixels (about 31 minutes
// of keying): the keyer would then fall silent with pixels waiting. The flag is stored with
// release after each pixel, so the keyer's acquire load of it also makes the slots visible.
std::atomic<bool> queued_since_arming{false};

void queue_pixel(int8_t pixel) {
  const int16_t n = lacount.load(std::memory_order_relaxed);
  inword[n & kQueueSlotMask] = pixel;
  lacount.store(static_cast<int16_t>(n + 1), std::memory_order_release);
  queued_since_arming.store(true, std::memory_order_release);
}

}  // namespace

void arm_keyer_counters() {
  tone_on = 0;
  txdecim = 0;
  lbcount.store(0, std::memory_order_relaxed);
  lacount.store(0, std::memory_order_relaxed);
  queued_since_arming.store(false, std::memory_order_release);
}

int rasterise_char(unsigned char c, int repeats, int8_t* pixels) {
  if (c < kSpace || c > kLastCode) return 0;
  int n = 0;
  if (c == kSpace) {
    for (int i = 0; i < kSpaceColumns * kRowsPerColumn * repeats; ++i) pixels[n++] = 0;
    return n;
  }
  const letel& glyph = lets[c - kFirstGlyph];
  for (int k = 1; k <= glyph.ncols; ++k)
    for (int r = 1; r <= repeats; ++r)
      for (int i = 1; i <= kRowsPerColumn; ++i) pixels[n++] = (glyph.el[k - 1] & mask[i]) != 0 ? 1 : 0;
  return n;
}

void transchar(unsigned char c) {
  if (c < kSpace || c > kLastCode) return;
  if (c != kSpace) tmplet = lets[c - kFirstGlyph];
  int8_t pixels[kMaxCharPixels];
  const int n = rasterise_char(c, dubble == 1 ? 2 : 1, pixels);
  for (int i = 0; i < n; ++i) queue_pixel(pixels[i]);
}

bool queuelow() {
  const int16_t waiting = static_cast<int16_t>(lacount.load(std::memory_order_acquire) -
                                               lbcount.load(std::memory_order_acquire));
  return waiting < kQueueLowPixels;
}

void txsampler() {
  if (++txdecim < kTicksPerPixel) return;
  txdecim = 0;
  if (!queued_since_arming.load(std::memory_order_acquire)) return;

  // No underrun check: the feeding rule keeps pixels waiting. Should the reader overtake the
  // writer anyway, it keys older slots until the writer has passed it again.
  const int16_t n = lbcount.load(std::memory_order_relaxed);
  const int8_t pixel = inword[n & kQueueSlotMask];
  lbcount.store(static_cast<int16_t>(n + 1), std::memory_order_release);

  if (pixel == 1) {
    // One FM_PLAY_TONE at the start of an on run; the tone is never restarted inside it.
    if (tone_on == 1) return;
    tone_on = 1;
    FM_PLAY_TONE(kToneChannel, kToneHz, kToneVolume);
  } else {
    tone_on = 0;
    FM_STOP_TONE(kToneChannel);
  }
}

}  // namespace dos::program
