// Screen pictures written to a file the caller has opened and owns (SaveSnapshot and
// SaveRgbPng, in vga.h, open their own by name).
#pragma once

#include <cstdio>
#include <string>

#include "platform/vga.h"

namespace machine {

// Writes the PNG SaveSnapshot makes of the screen, without the text rows of text mode, to
// `file`, which stays open: closing it, and seeing that the close went well, is the caller's.
// `name` is what the message left in `error` on failure calls the file.
bool WriteSnapshotPng(const Vga& vga, std::FILE* file, const std::string& name, std::string* error);

}  // namespace machine
