// Where the program draws on the receive screen, in the screen's own pixels: what the hosts
// that look at the Hell band and the spectrum strip (the tape, the window's scroll-back, the
// terminal's picture) take from the picture. The program is not asked: they read the VGA.
#pragma once

namespace readout::receive_screen {

// The spectrum strip: bins 0..127 at x = 1..128, 21 rows, the newest at the bottom.
constexpr int kStripLeft = 1;
constexpr int kStripTop = 30;
constexpr int kStripWidth = 128;
constexpr int kStripHeight = 21;

// The Hell band: four lines 30 rows apart, the current one last (rows 287..314). A line holds
// columns 0..627, each printed twice: at x = column in its first 14 rows and at x = column + 1
// in the next 14.
constexpr int kLines = 4;
constexpr int kLinePitch = 30;
constexpr int kPrintRows = 14;
constexpr int kLineRows = 2 * kPrintRows;
constexpr int kLineColumns = 628;
constexpr int kCurrentLineTop = 287;
constexpr int kFirstLineTop = kCurrentLineTop - (kLines - 1) * kLinePitch;  // 197, the oldest
constexpr int kLastBandRow = kCurrentLineTop + kLineRows - 1;              // 314

// The band with the dark rows around it.
constexpr int kBandTop = 196;
constexpr int kBandWidth = 630;
constexpr int kBandHeight = 120;

// When the current line is full, the program copies rows 226..314 up to 196 (631 x 89
// pixels): every line moves up one, the current one to 257..284.
constexpr int kMoveLeft = 0;
constexpr int kMoveToTop = kBandTop;
constexpr int kMoveColumns = 631;
constexpr int kMoveRows = kLastBandRow - (kBandTop + kLinePitch) + 1;  // 89
constexpr int kMovedLineTop = kCurrentLineTop - kLinePitch;          // 257

}  // namespace machine::receive_screen
