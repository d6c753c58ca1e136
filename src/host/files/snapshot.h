// Pictures written as PNG files: the screen's snapshots (--snap, --screenshot) and the
// window's scaled picture. The VGA hands out its pixels and palette (Vga::Render); this is
// where they become files, so only the hosts that write files link libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/vga.h"

namespace host {

// Saves the screen: graphics mode as an 8-bit indexed PNG whose pixel values are the colour
// indices and whose palette is the colours shown; text mode as a PNG of the screen and
// `path` + ".txt" with its 25 rows. Returns false with a message in `error` on failure.
bool SaveSnapshot(const machine::Vga& vga, const std::string& path, std::string* error);

// Saves `width` x `height` pixels of 8-bit red, green, blue, top row first, as a 24-bit PNG.
// Returns false with a message in `error` on failure.
bool SaveRgbPng(int width, int height, const std::vector<uint8_t>& rgb, const std::string& path,
                std::string* error);

}  // namespace host
