/*
 * Draws the receive screen through graphics library calls, with direct port and interrupt access
 * for the mixer and grey palette. fillpalette must run before setupgraph, which installs
 * newpalette, and drawing needs graphics mode on. plotspectrum and plothell scroll their areas by
 * copying through the shared imagestore, which starts null and must be allocated first. plothell
 * advances horz and vert itself, so successive calls paint successive pixels.
 */
#include "program/display/display.h"

#include <cstdio>

#include "program/card/dsp.h"
#include "program/include/constants.h"
#include "program/include/settings.h"

namespace dos::program {

int g_driver = VGA;
int g_mode = VGAHI;
palettetype newpalette;
palettetype oldpalette;

int horz = 0;
int vert = kBandStartRow;
unsigned char* imagestore = nullptr;

namespace {

// Black, through blues, magenta, reds, orange, greens and yellows, to white.
constexpr signed char kColours[16] = {0, 8, 1, 9, 25, 5, 12, 4, 36, 52, 38, 26, 22, 62, 55, 63};

// The grey palette: colour register i holds 4i + 3 in all three guns.
constexpr int kGreyStep = 4;
constexpr int kGreyBase = 3;
constexpr uint16_t kSetColourRegister = 0x1010;

constexpr int kColumnEndRow = 300;
constexpr int kClearTop = 286;

struct Text {
  int x, y;
  const char* text;
};
constexpr Text kTitleTexts[] = {
    {150, 1, "Q 9 Z Z X  F E L D H E L L  P R O G R A M  (v 1.2)"},
    {150, 50, "<Right Arrow> to increase input gain"},
    {150, 60, "<Left Arrow> to decrease input gain"},
    {150, 70, "<ESC> to Quit Program"},
};
constexpr Text kLegendTexts[] = {
    {0, 320, "Type Ahead Buffer :"},
    {0, 380, "Function keys :"},
    {0, 390, "F1      F2      F3      F4      F5      F6      F7      F8      F9      F10"},
    {0, 405, "        Toggle  Raise   Lower   Toggle  Toggle  Raise   Lower           Go To"},
    {0, 415, "        Speed    Sensitivity    SB16    Colour    Threshold             Transmit"},
    {0, 425, "        Normal                  AGC     /Grey                             "},
    {0, 435, "        /Slow                   On/Off  Scale                             "},
};
constexpr int kStatusX = 500;
constexpr int kStatusY[] = {50, 60, 70, 80, 90};
}  // namespace

void fillpalette() {
  newpalette.size = 16;
  for (int i = 0; i < 16; ++i) newpalette.colors[i] = kColours[i];
}

int setupgraph() {
  initgraph(&g_driver, &g_mode, "");
  if (graphresult() != grOk) return 0;
  getpalette(&oldpalette);
  setallpalette(&newpalette);
  // Comes after setallpalette, which would otherwise overwrite the mapping greypal sets.
  if (grey == -1) greypal();
  return -1;
}

void greypal() {
  for (int i = 0; i < 16; ++i) {
    REGS regs;
    regs.x.ax = kSetColourRegister;
    regs.x.bx = static_cast<uint16_t>(i);
    // Runs from 3 for i = 0 to 4 * 15 + 3 = 63, the top of a 6-bit VGA gun.
    uint8_t level = static_cast<uint8_t>(kGreyStep * i + kGreyBase);
    regs.h.dh = level;
    regs.h.ch = level;
    regs.h.cl = level;
    int86(0x10, &regs, &regs);
    setpalette(i, i);
  }
}

void hellschtitle() {
  setcolor(kWhite);
  for (const auto& t : kTitleTexts) outtextxy(t.x, t.y, t.text);

  outp(iobase + kMixerAddr, kMicVolume);
  // The volume sits in bits 7..3, so shifting by 2 leaves it doubled: 0xC0 gives 48, shown as -14
  // dB.
  mgain = (inp(iobase + kMixerData) >> 2) & 0x3E;

  char line[64];
  std::snprintf(line, sizeof line, "Mic Gain = -%i dB ", 62 - mgain);
  outtextxy(kStatusX, kStatusY[0], line);
  std::snprintf(line, sizeof line, "Threshold  = %i", threshold);
  outtextxy(kStatusX, kStatusY[1], line);
  outtextxy(kStatusX, kStatusY[2], (mixerread(kMicAgc) & 1) ? "AGC is OFF" : "AGC is ON");
  outtextxy(kStatusX, kStatusY[3], dubble == 1 ? "Slow Speed" : "Ordinary Speed");
  std::snprintf(line, sizeof line, "Sensitivity = %i", sens_level);
  outtextxy(kStatusX, kStatusY[4], line);

  for (const auto& t : kLegendTexts) outtextxy(t.x, t.y, t.text);
}

void plotspectrum(const int colours[kSpectrumColumns + 1]) {
  getimage(0, kStripTop + 1, kStripRight, kStripBottom, imagestore);
  putimage(0, kStripTop, imagestore, COPY_PUT);
  // An overloaded frame adds no new row: colours goes unused and the bottom row keeps its old
  // pixels.
  if (OverLoadFlag) {
    for (int x = 0; x < kSpectrumColumns; ++x) putpixel(x, kStripTop, 0);
    OverLoadFlag = 0;
    return;
  }
  for (int k = 1; k <= kSpectrumColumns; ++k) putpixel(k, kStripBottom, colours[k]);
}

void plothell(int level) {
  // Inverts the level, which must be 0..15: no signal paints colour 15, full signal colour 0.
  int colour = kMaxLevel - level;
  putpixel(horz + 1, vert, colour);
  putpixel(horz, vert - kColumnPixels, colour);
  --vert;
  // Rows 314 down to 301 hold the 14 pixels; their copy fills 300 down to 287, directly above.
  if (vert <= kColumnEndRow) {
    vert = kBandStartRow;
    ++horz;
  }
  // horz grows only when a column ends, so vert is already back at 314 here. Rows 226..314 move to
  // 196..284, then 286..314 are cleared for the next line.
  if (horz >= kLineColumns) {
    getimage(kMoveLeft, kMoveTop, kMoveRight, kMoveBottom, imagestore);
    putimage(kMoveLeft, kMoveToTop, imagestore, COPY_PUT);
    clearrect(kMoveLeft, kClearTop, kMoveRight, kMoveBottom);
    horz = 0;
  }
}

}  // namespace dos::program
