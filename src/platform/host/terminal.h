// The headless host in a terminal: keys typed there reach the BIOS keyboard buffer, and the
// screen is mirrored there (the text screen in colour; for the graphics screen, a status line
// naming a PNG of it that is rewritten about once a second).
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

// The UTF-8 form of a code page 437 character; 0 shows as a blank.
std::string Cp437ToUtf8(uint8_t character);

// ANSI output that draws the 80x25 text screen (kTextColumns * kTextRows cells, row by row)
// in the 16 text colours and leaves the cursor at the given cell.
std::string RenderTextScreen(const Vga::Cell* cells, int cursor_column, int cursor_row);

// Keys from a terminal. Puts it in raw mode (no echo, no line editing, no signals from
// Ctrl-C) and reads it on a thread of its own; Ctrl-C calls `on_interrupt` instead of
// becoming a key. The terminal's settings are put back by the destructor, and by
// RestoreTerminal() on the ways out that skip destructors.
class TerminalKeys : public KeySource {
 public:
  explicit TerminalKeys(std::function<void()> on_interrupt, int fd = STDIN_FILENO);
  ~TerminalKeys() override;
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  // Moves the keys typed so far into the buffer while it has room.
  void Poll(uint64_t micros, Keyboard& keyboard) override;
  // True once the terminal has closed (end of file) and every key typed has been taken.
  bool Ended() const override;

  // Puts back the terminal settings found at start and leaves the alternate screen, if either
  // was changed. Only tcsetattr() and write(): usable from a signal handler.
  static void RestoreTerminal();

 private:
  void ReadLoop();

  std::function<void()> on_interrupt_;
  int fd_ = STDIN_FILENO;
  int wake_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::deque<uint16_t> queue_;
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

// Mirrors the VGA in the terminal, on the alternate screen while the run lasts. The text
// screen is redrawn when it has changed, at most 20 times a second; for the graphics screen
// one status line names a PNG of it, which is rewritten about once a second while the picture
// changes. Both rates hold in machine time and in host time, so that a run on virtual time
// does not flood the terminal.
// Without `png_path` the picture is screen.png in a directory of its own (mkdtemp, mode 0700,
// under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp), which is removed with the picture when the
// run ends. A `png_path` given is the caller's file: it is saved at the end too, and kept.
class TerminalScreen : public TickHook {
 public:
  explicit TerminalScreen(const Vga& vga, int fd = STDOUT_FILENO, std::string png_path = {});
  ~TerminalScreen() override;
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  void OnTick(uint64_t micros) override;
  // Leaves the alternate screen and removes the picture's own directory; a picture at a
  // given path is saved a last time instead, and named.
  void OnEnd() override;

 private:
  void Update(uint64_t micros, bool final);
  void SavePicture(bool final);
  void RemovePictureDirectory();
  void Write(const std::string& text) const;

  const Vga& vga_;
  int fd_ = STDOUT_FILENO;
  std::string png_path_;  // empty when there is nowhere to put it
  std::string picture_directory_;  // ours, while it exists
  bool entered_ = false;
  bool ended_ = false;
  bool shown_any_ = false;
  Vga::Mode shown_mode_ = Vga::Mode::Text;
  uint64_t shown_generation_ = 0;
  uint64_t saved_generation_ = 0;
  bool saved_any_ = false;
  uint64_t next_check_micros_ = 0;
  uint64_t next_png_micros_ = 0;
  std::chrono::steady_clock::time_point next_check_host_{};
  std::chrono::steady_clock::time_point next_png_host_{};
  std::string save_error_;
};

}  // namespace machine
