// The headless host in a terminal: keys typed there reach the BIOS keyboard buffer, and the
// screen is shown there (the text screen in colour; the graphics screen in pictures and text,
// terminal_picture.h).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/terminal_picture.h"
#include "platform/machine.h"
#include "platform/vga.h"

namespace machine {

// Turns the bytes a terminal sends into BIOS key codes: printable ASCII and control
// characters, the escape sequences of xterm, VT220, rxvt and the Linux console for the cursor
// and editing keys and F1..F12 (with their Shift, Ctrl and Alt forms where the terminal
// encodes them), ESC before a key as Alt, and UTF-8 characters found in code page 437.
// Sequences it does not know are dropped whole. Ctrl-C comes out as bios_key::kCtrlC.
class TerminalDecoder {
 public:
  // Takes the next byte; appends the keys it completes.
  void Feed(uint8_t byte, std::vector<uint16_t>& keys);
  // Called when no byte has followed for a moment: a lone ESC is the Esc key, and an
  // unfinished sequence is given up.
  void Flush(std::vector<uint16_t>& keys);
  // True while bytes wait for the rest of their sequence.
  bool Pending() const { return state_ != State::Ground; }

 private:
  enum class State { Ground, Escape, Csi, Ss3, LinuxFunction, Utf8 };
  void Ground(uint8_t byte, std::vector<uint16_t>& keys);
  void Finish(uint8_t final_byte, std::vector<uint16_t>& keys);

  State state_ = State::Ground;
  std::string parameters_;
  char32_t code_point_ = 0;
  int utf8_left_ = 0;
};

// The Unicode character a code page 437 byte shows, and its UTF-8 form; 0 shows as a blank.
char32_t Cp437ToUnicode(uint8_t character);
std::string Cp437ToUtf8(uint8_t character);
// Appends the UTF-8 bytes of one code point.
void AppendUtf8(char32_t c, std::string& out);

// ANSI output that draws the 80x25 text screen (kTextColumns * kTextRows cells, row by row)
// in the 16 text colours within a terminal of `columns` x `rows`, and leaves the cursor at the
// given cell (hidden when that is cut off). Every row is written whole: what lies beyond the
// 80 columns is erased, and so are the rows below the 25. `line`, when not empty, goes on the
// row below the screen, or on the last row when there is none.
std::string RenderTextScreen(const Vga::Cell* cells, int cursor_column, int cursor_row, int columns = 80,
                             int rows = 25, const std::string& line = {});

// What a terminal says of itself when asked at the start.
struct TerminalReply {
  bool answered = false;  // its device attributes came back
  bool sixel = false;     // and name sixel graphics (attribute 4)
  // A cell's size in pixels, from the answer to "CSI 16 t"; 0 when it gave none.
  int cell_width_px = 0;
  int cell_height_px = 0;
};

// How long the terminal is given to answer: over a slow link the answer may come later, and
// the key decoder then drops it as the terminal's reply it is.
constexpr int kTerminalQueryTimeoutMs = 300;

// Asks the terminal on `out_fd` for its cell size and its device attributes (DA1, "ESC [ c")
// and reads the answers from `in_fd`, which must be in raw mode, until the attributes have
// come or `timeout_ms` has passed. The bytes that are no part of an answer (keys typed
// meanwhile) are appended to `typed`.
TerminalReply QueryTerminal(int in_fd, int out_fd, int timeout_ms, std::string* typed);

// Keys from a terminal. Puts it in raw mode (no echo, no line editing, no signals from
// Ctrl-C) and reads it on a thread of its own; Ctrl-C calls `on_interrupt` instead of
// becoming a key. The terminal's settings are put back by the destructor, and by
// RestoreTerminal() on the ways out that skip destructors.
// With a `query_fd`, the terminal is asked what it is (QueryTerminal, answered on `fd`) before
// the reader starts, so that its answer never becomes keys; what was typed meanwhile is kept.
class TerminalKeys : public KeySource {
 public:
  explicit TerminalKeys(std::function<void()> on_interrupt, int fd = STDIN_FILENO, int query_fd = -1,
                        int query_timeout_ms = kTerminalQueryTimeoutMs);
  ~TerminalKeys() override;
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  // Moves the keys typed so far into the buffer while it has room.
  void Poll(uint64_t micros, Keyboard& keyboard) override;
  // True once the terminal has closed (end of file) and every key typed has been taken.
  bool Ended() const override;

  // The terminal's answer to the question asked at the start (none without a `query_fd`).
  const TerminalReply& reply() const { return reply_; }

  // Puts back the terminal settings found at start, leaves the alternate screen and gives
  // standard error back (with what was written to it meanwhile), if any of them was changed.
  // Only system calls: usable from a signal handler.
  static void RestoreTerminal();
  // Around a stop (Ctrl-Z): the shell gets its terminal back as it was (settings, main screen),
  // and when the run goes on in the foreground, ours comes back (raw keys, the alternate
  // screen, drawn anew). Only system calls: for the stop signal's handler.
  static void SuspendTerminal();
  static void ResumeTerminal();

 private:
  void ReadLoop();

  std::function<void()> on_interrupt_;
  int fd_ = STDIN_FILENO;
  TerminalReply reply_{};
  std::string typed_;  // keys typed while the terminal was asked
  int wake_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::deque<uint16_t> queue_;
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

// Shows the VGA in the terminal, on the alternate screen while the run lasts (from the first
// tick to the end). The text screen is drawn in its colours, clipped to the terminal; the
// graphics screen as terminal_picture.h lays it out, with a status line for the host's notices
// and messages. A painter thread of its own looks about ten times a second and draws what
// changed: the screen, the terminal's size (asked at every look, so a resize lays the screen
// out anew), the notices. While the screen is shown, standard error goes to the status line
// instead of over the picture; all that was written to it is written there when the run ends.
class TerminalScreen : public TickHook {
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
    // The terminal's size; by default asked of `fd` (TIOCGWINSZ) at every paint.
    std::function<TerminalSize()> size;
    std::function<Clock::time_point()> now;  // by default Clock::now
  };

  // How long a message stays over the last row of a text screen that fills the terminal.
  static constexpr auto kMessageTime = std::chrono::seconds(6);
  static constexpr auto kPaintPeriod = std::chrono::milliseconds(100);

  TerminalScreen(const Vga& vga, int fd, Settings settings);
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
  // Draws what changed since the last paint. The painter's thread calls it; a test may.
  void Paint();

  // The status line for a standing notice and the last message.
  static std::string StatusLine(const std::string& notice, const std::string& message);

 private:
  void Start();
  void PaintLoop();
  void TakeStandardError();
  void ReadStandardError(bool to_end);
  void GiveStandardErrorBack();
  void Write(const std::string& text) const;
  TerminalSize Size() const;

  const Vga& vga_;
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
  Clock::time_point message_time_{};
  uint64_t notice_version_ = 0;

  // What the terminal shows (the painter's, under paint_mutex_).
  std::mutex paint_mutex_;
  ScreenPainter painter_;
  Vga::Picture picture_{};
  uint64_t picture_generation_ = 0;
  bool shown_any_ = false;
  uint32_t shown_repaints_ = 0;  // the terminal's picture losses drawn anew
  Vga::Mode shown_mode_ = Vga::Mode::Text;
  uint64_t shown_generation_ = 0;
  uint64_t shown_notice_version_ = 0;
  TerminalSize shown_size_{};
  bool shown_message_fresh_ = false;
};

}  // namespace machine
