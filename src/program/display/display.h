// The receive screen: the title and status texts, the spectrum strip and the twin-printed Hell
// band, in the colour or the grey palette.
#pragma once

#include "dos/pc.h"
#include "program/rx/chain.h"

namespace dos::program {

extern int g_driver;
extern int g_mode;
extern palettetype newpalette;
extern palettetype oldpalette;

// The Hell band's drawing column and row, and the scratch image for the screen moves.
extern int horz;
extern int vert;
extern unsigned char* imagestore;

constexpr int kImageStoreBytes = 35000;
constexpr int kBandStartRow = 314;

// The Hell band: a column is 14 pixels, painted bottom-up; the copy sits 14 rows higher and
// one column to the left. A line holds 628 columns; earlier lines move up 30 rows.
constexpr int kColumnPixels = 14;
constexpr int kLineColumns = 628;
constexpr int kMoveLeft = 0, kMoveTop = 226, kMoveRight = 630, kMoveBottom = 314;
constexpr int kMoveToTop = 196;

// Screen geometry.
constexpr int kStatusLeft = 150;
constexpr int kStatusRight = 639;
constexpr int kStatusBottom = 150;
constexpr int kStripTop = 30;
constexpr int kStripBottom = 50;
constexpr int kStripRight = 128;
constexpr int kTypeAheadTop = 330;
constexpr int kTypeAheadRowHeight = 10;
constexpr int kTypeAheadColumns = 80;
constexpr int kCharWidth = 8;

// Fills newpalette with the program's colours.
void fillpalette();
// Enters graphics mode with the program's palette; -1 when on, 0 when it failed.
int setupgraph();
// Installs the grey palette; the picture stays.
void greypal();
// Draws every text of the receive screen and reads mgain back from the mixer.
void hellschtitle();
// One spectrum row (colours for x = 1..128), or the overload mark when OverLoadFlag is set.
void plotspectrum(const int colours[kSpectrumColumns + 1]);
// One Hell pixel of level 0..15.
void plothell(int level);

}  // namespace dos::program
