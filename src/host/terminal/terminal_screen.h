// The headless host's screen in a terminal: the text screen in colour, the graphics screen in
// pictures and text (terminal_picture.h).
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/terminal/terminal_picture.h"
#include "host/terminal/terminal_waterfall.h"
#include "machine/machine.h"
#include "machine/vga.h"

namespace host {

// ANSI output that draws the 80x25 text screen (kTextColumns * kTextRows cells, row by row)
// in the 16 text colours within a terminal of `columns` x `rows`, and leaves the cursor at the
// given cell (hidden when that is cut off). Every row is written whole: what lies beyond the
// 80 columns is erased, and so are the rows below the 25. `line`, when not empty, goes on the
// row below the screen, or on the last row when there is none.
// In fewer than 25 rows the screen's blank rows go first (from the top, the cursor's row
// kept), so that a terminal one or two rows short (80x24) loses no row that says something.
std::string RenderTextScreen(const machine::Vga::Cell* cells, int cursor_column, int cursor_row, int columns = 80,
                             int rows = 25, const std::string& line = {});

// The rows of the 25 that `rows` terminal rows show, top first, as RenderTextScreen shows
// them: blank rows left out first, then the last rows.
std::vector<int> ShownTextRows(const machine::Vga::Cell* cells, int rows, int cursor_row);

// The terminal's size from what TIOCGWINSZ said of it (`window`; nullptr when it said nothing)
// and the cell size it answered at the start (0x0: none). Columns and rows that a real
// terminal does not have (BelievableTerminalSize) are taken as not said: the text screen's
// 80x25. Cells come from the window's pixels over its cells, else from the answer, else are
// the usual 10x20, each source taken only when believable. `refused` is set to the sentence
// that says what was not believed, or cleared.
TerminalSize SizeFromWindow(const winsize* window, int answered_cell_width_px, int answered_cell_height_px,
                            std::string* refused);

// Shows the VGA in the terminal, on the alternate screen while the run lasts (from the first
// tick to the end). The text screen is drawn in its colours, clipped to the terminal; the
// graphics screen as terminal_picture.h lays it out, with a status line for the host's notices
// and messages. A painter thread of its own looks about ten times a second and draws what
// changed: the screen, the terminal's size (asked at every look, so a resize lays the screen
// out anew), the notices. While the screen is shown, standard error goes to the status line
// instead of over the picture; all that was written to it is written there when the run ends.
class TerminalScreen : public machine::TickHook {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    PictureForm form = PictureForm::Blocks;
    ColourForm colours = ColourForm::Indexed;
    // A cell's size in pixels as the terminal told it; 0 when it did not (TIOCGWINSZ may).
    int cell_width_px = 0;
    int cell_height_px = 0;
    // The painter's thread and the capture of standard error. Without them only Paint()
    // paints: for tests.
    bool own_thread = true;
    // The terminal's size; by default asked of `fd` (TIOCGWINSZ, SizeFromWindow) at every
    // paint, and said once on standard error when it was not believed.
    std::function<TerminalSize()> size;
    std::function<Clock::time_point()> now;  // by default Clock::now
    // The waterfall and the tones on the status line; none: neither is shown.
    std::shared_ptr<TerminalTuner> tuner;
  };

  // How long a message stays over the last row of a text screen that fills the terminal.
  static constexpr auto kMessageTime = std::chrono::seconds(6);
  static constexpr auto kPaintPeriod = std::chrono::milliseconds(100);

  // `screen`: where the program draws its receive screen.
  TerminalScreen(const machine::Vga& vga, const machine::ProgramView::Screen& screen, int fd, Settings settings);
  ~TerminalScreen() override;
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  void OnTick(uint64_t micros) override;
  // Stops the painter, leaves the alternate screen and gives standard error back.
  void OnEnd() override;

  // The host's standing notice (the sound card's state); empty: none. Any thread.
  void SetNotice(const std::string& notice);
  // A message for the status line, as a line of standard error. Any thread.
  void AddMessage(const std::string& message);
  // The last line read from the band, "HH:MM:SS text", for the status line. Any thread.
  void SetReadout(const std::string& readout);
  // Draws what changed since the last paint. The painter's thread calls it; a test may.
  void Paint();

  // The status line for a standing notice and the last message.
  static std::string StatusLine(const std::string& notice, const std::string& message);
  // The status line with the last line read after it, in `columns`: the line read alone,
  // shortened to its newest text to fit; after a status, behind " | ", in the room the status
  // leaves but at least half the line (the status is cut for it), or left out in a terminal
  // too narrow for both.
  static std::string WithReadout(const std::string& status, const std::string& readout, int columns);
  // The status line with the tones at its right end: the status cut to leave them room, or,
  // when `status_first` (a fresh message) and there is no room for both, the status alone.
  static std::string WithTones(const std::string& status, const std::string& tones, int columns, bool status_first);

 private:
  void Start();
  void PaintLoop();
  void TakeStandardError();
  void ReadStandardError(bool to_end);
  void GiveStandardErrorBack();
  void Write(const std::string& text) const;
  TerminalSize Size();

  const machine::Vga& vga_;
  int fd_ = STDOUT_FILENO;
  Settings settings_;
  std::atomic<bool> started_{false};
  bool ended_ = false;
  // The painter's thread, woken through a pipe of its own to end.
  std::thread paint_thread_;
  std::atomic<bool> stopping_{false};
  int wake_pipe_[2] = {-1, -1};
  int stderr_pipe_ = -1;  // what standard error writes, while it is taken
  std::string stderr_line_;  // the start of a line still being written

  // Set by any thread, shown by the painter.
  std::mutex notice_mutex_;
  std::string notice_;
  std::string message_;
  std::string readout_;
  Clock::time_point message_time_{};
  uint64_t notice_version_ = 0;

  // What the terminal shows (the painter's, under paint_mutex_).
  std::mutex paint_mutex_;
  ScreenPainter painter_;
  machine::Vga::Picture picture_{};
  uint64_t picture_generation_ = 0;
  bool shown_any_ = false;
  uint32_t shown_repaints_ = 0;  // the terminal's picture losses drawn anew
  machine::Vga::Mode shown_mode_ = machine::Vga::Mode::Text;
  uint64_t shown_generation_ = 0;
  uint64_t shown_notice_version_ = 0;
  uint64_t shown_tuner_generation_ = 0;
  TerminalSize shown_size_{};
  bool said_size_refused_ = false;
  bool shown_message_fresh_ = false;
};

}  // namespace host
