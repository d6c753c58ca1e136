// What a run changes of the terminal it runs in, kept so that every way out puts it back: the
// key reader's raw mode (terminal_keys.h), the screen's alternate screen and standard error
// while the screen holds it (terminal_screen.h). Putting it back takes only system calls, so
// the signal handlers can do it too.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace host {

// What standard error says while the screen holds it, kept to be written out at the end: a
// fixed buffer with one writer, so that a signal handler can write it too.
constexpr std::size_t kKeptMessageBytes = 16384;

struct SavedTerminal {
  std::atomic<bool> raw{false};
  int fd = -1;
  termios settings{};
  termios raw_settings{};
  // Set while a stop has given the terminal back: what to take again when the run goes on.
  std::atomic<bool> suspended_raw{false};
  std::atomic<bool> suspended_screen{false};
  // Bumped when the terminal's picture was lost (a stop) and must be drawn anew whole.
  std::atomic<uint32_t> repaints{0};
  std::atomic<bool> alternate_screen{false};
  int screen_fd = -1;
  std::atomic<int> real_stderr{-1};  // standard error's own file, while it is taken
  char kept[kKeptMessageBytes] = {};
  std::atomic<std::size_t> kept_bytes{0};
};
// The one terminal the run is in.
extern SavedTerminal saved_terminal;

// The alternate screen, without the cursor and without wrapping at the right edge: a row that
// is cut off stays on its row. The mouse's buttons and wheel are reported (SGR reports) while
// it is shown, for the waterfall (terminal_waterfall.h); leaving it stops the reports, on every
// way out.
constexpr std::string_view kEnterAlternateScreen =
    "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[H\x1b[2J\x1b[?1000h\x1b[?1006h";
constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1006l\x1b[?1000l\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

// Writes all of `text`, unless the terminal takes nothing. Only system calls.
void WriteToTerminal(int fd, std::string_view text);

// Puts standard error back on its own file and writes there what it said meanwhile. Only
// system calls.
void GiveBackStandardError();

// Puts back the terminal settings found at start, leaves the alternate screen and gives
// standard error back (with what was written to it meanwhile), if any of them was changed.
void RestoreTerminal();
// Around a stop (Ctrl-Z): the shell gets its terminal back as it was (settings, main screen),
// and when the run goes on in the foreground, ours comes back (raw keys, the alternate
// screen, drawn anew). For the stop signal's handler.
void SuspendTerminal();
void ResumeTerminal();

}  // namespace host
