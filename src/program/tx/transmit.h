// Transmit mode: the keys of the transmit screen (tx/txscreen.h) and the loop that feeds typed
// text, message files and the tune-up block to the keyer while the transmitter is keyed.
#pragma once

namespace dos::program {

// Keys the transmitter, runs the transmit screen until Esc and returns with the transmitter
// unkeyed, the keyer removed and the receive sampler installed again; the text screen is left
// cleared, full screen, light grey on black. The caller leaves graphics mode before and sets
// it up again after.
void hellschtx();

}  // namespace dos::program
