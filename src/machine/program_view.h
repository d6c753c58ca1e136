// What the hosts are told of the program they serve. The entry, which alone may look inside
// the program, fills it in once from the program's own declarations and hands it to the hosts,
// so that a host neither restates the program's constants nor reads its buffers: where the
// receiver draws its band, which tones it hears and sends, and whether it is transmitting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace machine {

struct ProgramView {
  // The receive screen, in the screen's pixels.
  struct Screen {
    int strip_left = 0;       // the spectrum strip, one column a bin
    int strip_top = 0;
    int strip_width = 0;
    int strip_height = 0;
    int band_last_row = 0;    // the Hell band's lowest row, where the current line ends
    // A line of the band: `line_columns` columns, each printed twice, `print_rows` rows apiece,
    // at x = column in the upper print and x = column + 1 in the lower. Lines lie
    // `line_pitch` rows apart, the current one last.
    int print_rows = 0;
    int line_columns = 0;
    int line_pitch = 0;
    // When the current line is full, the rows from a pitch below `band_top` down to the band's
    // last row, `move_columns` wide from `move_left`, are copied up to `band_top`: every line
    // moves up one.
    int band_top = 0;
    int move_left = 0;
    int move_columns = 0;

    int current_line_top() const { return band_last_row - 2 * print_rows + 1; }
    int move_rows() const { return band_last_row - (band_top + line_pitch) + 1; }
    // The lines the band shows: every one whose top lies below `band_top`.
    int lines() const { return (current_line_top() - band_top - 1) / line_pitch + 1; }
    int first_line_top() const { return current_line_top() - (lines() - 1) * line_pitch; }
  };
  // The receiver's pass band: bins `first_bin` to `last_bin` of its `transform_size`-point
  // transform at the tick rate.
  struct PassBand {
    int first_bin = 0;
    int last_bin = 0;
    int transform_size = 0;
    double centre_hz(double tick_rate_hz) const {
      return (first_bin + last_bin) / 2.0 * tick_rate_hz / transform_size;
    }
  };
  // The transmitter, read where the program's thread waits.
  struct Transmitter {
    void (*keyer)() = nullptr;                        // its timer handler, installed while it sends
    std::function<std::size_t()> text_waiting = nullptr;  // the length of the text still to send
  };

  // How the receiver draws the signal on the band: a pixel's level is its signal over
  // `denominator()` less `threshold()`, held to 0..15 (the sensitivity and threshold keys change
  // them); read on the program's thread. `start_denominator`, `start_threshold`: the start-up's.
  struct BandScale {
    std::function<double()> denominator = nullptr;
    std::function<int()> threshold = nullptr;
    double start_denominator = 0;
    int start_threshold = 0;
  };
  // What the receiver measured for each pixel of the band's current line, before the scale made
  // a level of it; read on the program's thread. `line(signals, serials)` copies the current
  // line's, `print_rows` a column, bottom row first, column after column: each pixel's signal,
  // and which pixel of the run it was when drawn (from 1; 0 for none). `drawn()`: how many
  // pixels the band has drawn so far.
  struct BandSignal {
    std::function<void(float* signals, uint64_t* serials)> line = nullptr;
    std::function<uint64_t()> drawn = nullptr;
  };
  Screen screen;
  PassBand pass_band;
  BandScale band_scale;
  BandSignal band_signal;
  double tone_hz = 0;       // the tone the driver asks the FM chip for
  double chip_tone_hz = 0;  // where that tone sounds on the chip
  Transmitter transmitter;
};

}  // namespace machine
