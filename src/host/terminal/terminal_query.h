// Asking the terminal at the start what it is: whether it draws sixel pictures, and how large
// its cells are.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// What a terminal says of itself when asked at the start.
struct TerminalReply {
  bool answered = false;  // its device attributes came back
  bool sixel = false;     // and name sixel graphics (attribute 4)
  // A cell's size in pixels, from the answer to "CSI 16 t"; 0 when it gave none.
  int cell_width_px = 0;
  int cell_height_px = 0;
  // A cell size no real terminal has (BelievableCellSize), as it came ("99999x99999"): not
  // taken, and the pictures are not drawn in sixel, whose size the cell size decides.
  std::string refused_cell_size;
};

// What the user is told of an answer that was not believed; empty when there was none.
std::string RefusedAnswerMessage(const TerminalReply& reply);

// Far more than anyone types in the time the terminal is given, and a bound on one that
// sends without end.
constexpr std::size_t kMaxTypedWhileAsked = 4096;

// How long the terminal is given to answer: over a slow link the answer may come later, and
// the key decoder then drops it as the terminal's reply it is.
constexpr int kTerminalQueryTimeoutMs = 300;

// Asks the terminal on `out_fd` for its cell size and its device attributes (DA1, "ESC [ c")
// and reads the answers from `in_fd`, which must be in raw mode, until the attributes have
// come or `timeout_ms` has passed. The bytes that are no part of an answer (keys typed
// meanwhile) are appended to `typed`, up to kMaxTypedWhileAsked of them. Whatever ends as an
// answer does ("CSI ... c", "CSI ... t"), believed or not, and any sequence too long to be a
// key or broken off, is dropped.
TerminalReply QueryTerminal(int in_fd, int out_fd, int timeout_ms, std::string* typed);

}  // namespace host
