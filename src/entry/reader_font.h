// The reader's glyphs, made from the transmitter's own rasteriser, so that what is read back
// is exactly what this program sends.
#pragma once

#include "platform/host/text_reader.h"

namespace entry {

machine::ReaderFont MakeReaderFont();

}  // namespace entry
