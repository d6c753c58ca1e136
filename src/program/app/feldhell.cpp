/*
 * Runs the receiver: main() sets up the card, the image buffer and the screen, then repeats
 * frame(), which turns samples into plotted pixels. Between frames rxkey() handles at most one
 * key. The two loops are steered through cont: kRedraw ends the inner one so that redraw()
 * refreshes the status area before frames go on, and kQuit ends both, after which the palette and
 * the mixer are restored.
 */
#include <cstdlib>
#include <cstring>

#include "program/app/program.h"
#include "program/card/dsp.h"
#include "program/card/fm.h"
#include "program/card/sampler.h"
#include "program/display/band_signal.h"
#include "program/display/display.h"
#include "program/include/constants.h"
#include "program/include/settings.h"
#include "program/include/typeahead.h"
#include "dos/pc.h"
#include "program/rx/chain.h"
#include "program/station/station.h"
#include "program/tx/transmit.h"

namespace dos::program {

char type_ahead[kTypeAheadSize];
int tacount = 0;

namespace {
// What follows the current pass of the loop.
enum Cont { kNextFrame = 0, kRedraw = 1, kQuit = 2 };

constexpr int kMaxSensitivity = 6;
constexpr int kMinSensitivity = 1;
constexpr int kMaxThreshold = 50;
constexpr int kMinThreshold = 1;
constexpr unsigned char kAgcOff = 0x01;

int cont = kNextFrame;
// main() sets ts[1] to 0 once, so storing a character in ts[0] leaves a terminated string for
// outtextxy().
char ts[2];
int savex = 0;
int savey = 0;

void set_mic_gain() {
  outp(iobase + kMixerAddr, kMicVolume);
  // The gain goes into the register's upper five bits: mgain 7 gives 28, which the mask lowers to
  // 24.
  outp(iobase + kMixerData, static_cast<unsigned char>((mgain * 4) & 0xF8));
}

void typeahead_key(int key) {
  if (tacount >= kTypeAheadMax) return;
  int ascii = key & 0xFF;
  // A key without a character (F1, F9, Up, Home...) would end the string early: not stored.
  if (ascii == 0) return;
  // The drawing position is shared with the rest of the display, so it is put back once the key
  // has been echoed.
  savex = getx();
  savey = gety();
  int x = (tacount % kTypeAheadColumns) * kCharWidth;
  int y = (tacount / kTypeAheadColumns) * kTypeAheadRowHeight + kTypeAheadTop;
  if (ascii == kAsciiBackspace) {
    if (tacount > 0) {
      // The count drops first, so the position worked out again below is that of the character
      // being removed, not of the free place after it.
      --tacount;
      type_ahead[tacount] = 0;
      x = (tacount % kTypeAheadColumns) * kCharWidth;
      y = (tacount / kTypeAheadColumns) * kTypeAheadRowHeight + kTypeAheadTop;
      clearrect(x, y, x + 10, y + 10);
    }
  } else {
    type_ahead[tacount] = static_cast<char>(ascii);
    ts[0] = static_cast<char>(ascii);
    setcolor(15);
    outtextxy(x, y, ts);
    ++tacount;
  }
  moveto(savex, savey);
}

void rxkey(int key) {
  switch (key) {
    case kKeyEsc:
      cont = kQuit;
      break;
    case kKeyF2:
      dubble ^= 1;
      cont = kRedraw;
      break;
    case kKeyF3:
      if (sens_level < kMaxSensitivity) ++sens_level;
      cont = kRedraw;
      break;
    case kKeyF4:
      if (sens_level > kMinSensitivity) --sens_level;
      cont = kRedraw;
      break;
    case kKeyF5:
      // Bit 0 decides the new value: after sb16_rx_settings() has written 0x01 here, the first F5
      // writes 0 and the next one 0x01 again.
      mixerwrite(kMicAgc, (mixerread(kMicAgc) & kAgcOff) ? 0 : kAgcOff);
      cont = kRedraw;
      break;
    case kKeyF6:
      // From its start value of -1, grey flips between -1 and 0, as ~(-1) is 0 and ~0 is -1.
      grey = ~grey;
      if (grey == -1) {
        greypal();
      } else {
        setupgraph();
        cont = kRedraw;
      }
      break;
    case kKeyF7:
      if (threshold < kMaxThreshold) ++threshold;
      cont = kRedraw;
      break;
    case kKeyF8:
      if (threshold > kMinThreshold) --threshold;
      cont = kRedraw;
      break;
    case kKeyF10:
      closegraph();
      hellschtx();
      setupgraph();
      cont = kRedraw;
      break;
    case kKeyLeft:
      mgain = (mgain - kGainStep) & kGainMask;
      set_mic_gain();
      cont = kRedraw;
      break;
    case kKeyRight:
      mgain = (mgain + kGainStep) & kGainMask;
      set_mic_gain();
      cont = kRedraw;
      break;
    default:
      typeahead_key(key);
      break;
  }
}

void redraw() {
  if (cont == kRedraw) cont = kNextFrame;
  clearrect(kStatusLeft, 0, kStatusRight, kStatusBottom);
  choose_sensitivity();
  hellschtitle();
  count = 0;
  store = 0.0f;
}

void frame() {
  readframe();
  loadframe();
  fft();
  int colours[kSpectrumColumns + 1];
  spectrum(colours);
  plotspectrum(colours);
  passband();
  revfft();
  int levels[kMaxFramePixels];
  int n = detect(levels);
  for (int i = 0; i < n; ++i) {
    note_band_signal(pixel_signals[i]);
    plothell(levels[i]);
  }
}
}  // namespace

int main() {
  std::memset(type_ahead, 0, sizeof type_ahead);
  tacount = 0;
  ts[1] = 0;

  imagestore = static_cast<unsigned char*>(std::malloc(kImageStoreBytes));
  if (!imagestore) {
    printf("Not enough memory to allocate buffer\n");
    exit(1);
  }
  fillpalette();
  initdsp();
  fm_setup();
  // The mixer is saved before sb16_rx_settings() changes it, because the way out writes these
  // values back.
  save_sb16_paras(sb16paras);
  sb16_rx_settings();
  station_startup();

  nsamples = 256;
  nsf = 256.0f;
  slope = 2.0f;
  OverLoadFlag = 0;
  makewindow();

  horz = 0;
  vert = kBandStartRow;
  cont = kRedraw;
  // Both ring indices are reset before the timer starts rxsampler(), which moves outbuf on its own
  // from then on.
  emptyring();
  GRABTIMER();
  SETTIMERHANDLER(kTimerChannel, kTimerRate, rxsampler);
  setupgraph();

  while (cont != kQuit) {
    redraw();
    while (cont == kNextFrame) {
      frame();
      // bioskey(1) only looks for a waiting key, so reception goes on without one; bioskey(0) then
      // takes it.
      if (bioskey(1)) rxkey(bioskey(0));
    }
  }

  closegraph();
  setallpalette(&oldpalette);
  restore_sb16_paras(sb16paras);
  return 0;
}

}  // namespace dos::program
