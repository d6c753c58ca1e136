// The reader's font: the glyphs the transmitter keys, taken from its own rasteriser, so that
// the reader matches exactly what this program sends.
#pragma once

#include "readout/text_reader.h"

namespace entry {

// Every code 0x20..0x7F the transmitter keys at normal speed, the space included; lower case
// is left out, since it is sent in capitals.
readout::ReaderFont MakeReaderFont();

}  // namespace entry
