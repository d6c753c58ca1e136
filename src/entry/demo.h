// The built-in demo transmission, its text rasterised by the transmitter's own rasteriser.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/audio/audio_sources.h"

namespace entry {

// One pass of DemoInput::kText as the transmitter keys it at normal speed: one entry (0 or 1)
// per pixel, column by column and bottom row first.
std::vector<uint8_t> DemoKeying();

// The demo source, sending that keying.
std::unique_ptr<host::DemoInput> MakeDemoInput();

}  // namespace entry
