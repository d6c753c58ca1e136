// Whether the process was started with its standard output open. A library's set-up opens
// files before main (hamlib's opens a socket pair), and when standard output was closed the
// first of them takes its number: writing "standard output" then writes into that.
#pragma once

namespace entry {

// Looked at before any library's set-up runs.
bool StandardOutputWasOpen();

}  // namespace entry
