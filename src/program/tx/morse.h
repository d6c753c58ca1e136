// The Morse identification: "DE " and the call sign, keyed on the transmit tone by
// millisecond waits in the main flow while the Hell keyer is off the timer.
#pragma once

#include <cstdint>

namespace dos::program {

// The tables cover the codes from ',' to 'Z'; a character's index is its code minus
// kMorseFirstCode. letts holds the elements, first one in bit length - 1, a set bit a dash;
// length the number of elements (0 sends none).
constexpr unsigned char kMorseFirstCode = 0x2C;
constexpr int kMorseCodes = 47;
extern const int8_t letts[kMorseCodes];
extern const int16_t length[kMorseCodes];

// The waits, in milliseconds.
constexpr int kDotMs = 67;
constexpr int kDashMs = 200;
constexpr int kElementGapMs = 67;
constexpr int kCharacterGapMs = 200;
constexpr int kWordGapMs = 400;

// One step of an identification: the tone keyed on for ms milliseconds (a dot or a dash), or
// silence for ms milliseconds.
struct cwstep {
  bool tone;
  int ms;
};

// "DE " (3), a call sign of up to 9 characters, and per character at most 6 elements with
// their gaps and the character gap.
constexpr int kCwTextMax = 12;
constexpr int kCwStepsMax = kCwTextMax * (2 * 6 + 1);

// The schedule of `text` (at most kCwTextMax characters are looked at): per element the tone
// and the element gap, per character the character gap, a word gap for a space. A character
// outside the tables is sent like one whose length is 0: no element, only the character gap.
// Fills at most `max_steps` steps and returns how many.
int cwschedule(const char* text, cwstep* steps, int max_steps);

// Sends "DE " and callsign in Morse. Called with the keyer installed; takes the timer from it
// and gives it back (same channel and rate) with the queue untouched and the tone off.
void cwid();

}  // namespace dos::program
