// The character rasteriser and the keyer. rasterise_char turns a character into Feld-Hell
// pixels, column by column and bottom row first; transchar (main flow) appends them to the
// pixel queue; txsampler (the timer handler, 2450 calls a second) takes one pixel every 10th
// call and keys the FM tone with it: 245 pixels a second.
#pragma once

#include <atomic>
#include <cstdint>

#include "program/tx/font.h"

namespace dos::program {

constexpr int kQueueSlots = 2048;
constexpr int kQueueSlotMask = kQueueSlots - 1;
constexpr int kTicksPerPixel = 10;
constexpr int kRowsPerColumn = 14;
// The space: no glyph, blank columns.
constexpr unsigned char kSpace = 0x20;
// The most pixels one character makes: the widest glyph's 9 columns, each twice at slow speed.
constexpr int kMaxCharPixels = 9 * 2 * kRowsPerColumn;
// The tone the keyer sounds: channel, frequency and volume for FM_PLAY_TONE.
constexpr int kToneChannel = 0;
constexpr int16_t kToneHz = 850;
constexpr int kToneVolume = 63;

// The pixel queue: 1 tone on, 0 off. The counters run freely and wrap at 16 bits; their low
// 11 bits pick the slot. Only transchar advances lacount (storing it with release after the
// slot), only txsampler advances lbcount; pixels waiting = int16_t(lacount - lbcount).
extern int8_t inword[kQueueSlots];
extern std::atomic<int16_t> lacount;
extern std::atomic<int16_t> lbcount;
// The keyer's state: 1 while it has the tone on; its count of handler calls, 0..9.
extern int16_t tone_on;
extern int16_t txdecim;
// transchar's work copy of the glyph it is queueing.
extern letel tmplet;

// Arms the queue for a new transmission: tone off, decimation and both counters at 0, and the
// keyer idle until the next transchar. Call it only while no timer handler is installed
// (between RESETTIMER and GRABTIMER); it is the only way to make the keyer idle again.
void arm_keyer_counters();

// The pixels of code c, 1 tone on and 0 off, column by column and bottom row first, each
// column `repeats` times (1, or 2 at slow speed): 5 blank columns for the space, the glyph's
// columns for 0x21..0x7F, nothing for other codes. Writes them to `pixels`, which has room for
// kMaxCharPixels, and returns how many there are. Reads only the font.
int rasterise_char(unsigned char c, int repeats, int8_t* pixels);

// Queues the pixels of code c as rasterise_char makes them, each column twice at slow speed.
void transchar(unsigned char c);

// The keyer, installed as the timer handler.
void txsampler();

// Fewer than 10 pixels wait in the pixel queue: the moment to hand the keyer one more
// character.
bool queuelow();

}  // namespace dos::program
