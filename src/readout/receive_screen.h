// The shape of a line of the Hell band, which the tape keeps and the reader reads: fixed at
// compile time, since the tape's lines, its file's picture and the reader's tables are sized by
// it. Where the band lies on the screen the hosts are told (machine/program_view.h); the entry's
// view agrees with these.
#pragma once

namespace readout::receive_screen {

// A line holds columns 0..627, each printed twice: at x = column in its first 14 rows and at
// x = column + 1 in the next 14.
constexpr int kPrintRows = 14;
constexpr int kLineRows = 2 * kPrintRows;
constexpr int kLineColumns = 628;

}  // namespace readout::receive_screen
