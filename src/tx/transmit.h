// Transmit mode: the transmit screen, its keys and the loop that feeds typed text, message
// files and the tune-up block to the keyer while the transmitter is keyed.
#pragma once

namespace pc::fh {

// The text buffer: what has been typed or read from a message file and not yet handed to the
// rasteriser, NUL-terminated; index 0 goes next. It never holds more than kPwordMax
// characters.
constexpr int kPwordSize = 321;
constexpr int kPwordMax = 319;
extern char pword[kPwordSize];

// The message-file names offered by F2 for one visit to transmit mode: entry k - 1 is the name
// listed with number k, "" when nothing is listed there.
constexpr int kMsgFiles = 6;
constexpr int kMsgNameSize = 15;  // 14 characters and the NUL
using msgnames = char[kMsgFiles][kMsgNameSize];

// Where the transmit screen and the tune-up put their title and the master gain.
constexpr int kTitleColumn = 20;
constexpr int kGainRow = 10;

// The two forms of the help lines: the one drawn on entry, and the one drawn when the tune-up
// ends (without the F6 line).
enum helpform { kEntryHelp = 0, kTuneupHelp = 1 };

// Fewer than 10 pixels wait in the pixel queue: the moment to hand the keyer one more
// character.
bool queuelow();

// Makes the echo window (rows 20 to 23, cyan) current, cleared, with white text.
void morsewind();

// Draws the transmit screen in the current window: heading, help lines of `form`, the master
// gain read from the mixer into mg, and the message-file list (stored in msgfiles only when
// `store` is true); ends with the echo window current.
void drawtxscreen(helpform form, int& mg, msgnames& msgfiles, bool store);

// Keys the transmitter, runs the transmit screen until Esc and returns with the transmitter
// unkeyed, the keyer removed and the receive sampler installed again; the text screen is left
// cleared, full screen, light grey on black. The caller leaves graphics mode before and sets
// it up again after.
void hellschtx();

}  // namespace pc::fh
