// The tune-up: a continuous tone while the arrows set the card's master volume in 2 dB steps.
#pragma once

#include "program/tx/msgfiles.h"

namespace dos::program {

// Runs on F3 in transmit mode until Esc (0x011B exactly): keeps the full block queued, Left
// and Right step mg down and up by 2, wrapping between 0 and 62, and write it to the master
// volume. Ends by redrawing the transmit screen with the tune-up form of the help lines; the
// names in msgfiles stay those found on entry.
void tuneup(int& mg, msgnames& msgfiles);

}  // namespace dos::program
