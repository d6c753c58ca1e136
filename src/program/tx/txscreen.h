// The transmit screen: its heading, the help lines, the master gain and the message-file list
// above the echo window, where the text still to send is shown.
#pragma once

#include "program/tx/msgfiles.h"

namespace dos::program {

// Where the transmit screen and the tune-up put their title and the master gain.
constexpr int kTitleColumn = 20;
constexpr int kGainRow = 10;

// The two forms of the help lines: the one drawn on entry, and the one drawn when the tune-up
// ends (without the F6 line).
enum helpform { kEntryHelp = 0, kTuneupHelp = 1 };

// Makes the echo window (rows 20 to 23, cyan) current, cleared, with white text.
void morsewind();

// Draws the transmit screen in the current window: heading, help lines of `form`, the master
// gain read from the mixer into mg, and the message-file list (stored in msgfiles only when
// `store` is true); ends with the echo window current.
void drawtxscreen(helpform form, int& mg, msgnames& msgfiles, bool store);

}  // namespace dos::program
