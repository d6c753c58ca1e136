/*
 * Undoes and redoes the run's changes to the terminal, all recorded in saved_terminal. Each step
 * first claims its flag or descriptor with an atomic exchange, so a second call, even from a
 * signal handler, skips what is already undone. SuspendTerminal also notes what it undid, and
 * ResumeTerminal takes back just that.
 */
#include "host/terminal/terminal_session.h"

#include <unistd.h>

#include <cerrno>

namespace host {

SavedTerminal saved_terminal;

void WriteToTerminal(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that takes nothing is not waited for
    // A write may take only part: of 10 bytes with 4 taken, the next round sends the other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void GiveBackStandardError() {
  // GiveStandardErrorBack makes the same exchange, so only one of the two gets the descriptor to
  // close.
  const int real = saved_terminal.real_stderr.exchange(-1);
  if (real < 0) return;
  ::dup2(real, STDERR_FILENO);
  ::close(real);
  // Pairs with the release store in ReadStandardError: the bytes counted are already in the
  // buffer.
  const std::size_t bytes = saved_terminal.kept_bytes.load(std::memory_order_acquire);
  WriteToTerminal(STDERR_FILENO, std::string_view(saved_terminal.kept, bytes));
}

void RestoreTerminal() {
  if (saved_terminal.alternate_screen.exchange(false)) {
    WriteToTerminal(saved_terminal.screen_fd, kLeaveAlternateScreen);
  }
  // Comes after the alternate screen is left, or the kept messages would vanish with it.
  GiveBackStandardError();
  if (saved_terminal.raw.exchange(false)) {
    ::tcsetattr(saved_terminal.fd, TCSANOW, &saved_terminal.settings);
  }
}

void SuspendTerminal() {
  if (saved_terminal.alternate_screen.exchange(false)) {
    WriteToTerminal(saved_terminal.screen_fd, kLeaveAlternateScreen);
    saved_terminal.suspended_screen.store(true);
  }
  if (saved_terminal.raw.exchange(false)) {
    ::tcsetattr(saved_terminal.fd, TCSANOW, &saved_terminal.settings);
    saved_terminal.suspended_raw.store(true);
  }
}

void ResumeTerminal() {
  // Continued in the background (bg), the terminal stays the shell's until the run is brought
  // back to the foreground and stopped and continued again.
  const int fd = saved_terminal.suspended_raw.load() ? saved_terminal.fd : saved_terminal.screen_fd;
  // Returning before the exchanges keeps both suspended flags set for the next continue.
  if (fd >= 0 && ::tcgetpgrp(fd) != ::getpgrp()) return;
  if (saved_terminal.suspended_raw.exchange(false)) {
    if (::tcsetattr(saved_terminal.fd, TCSANOW, &saved_terminal.raw_settings) == 0) {
      saved_terminal.raw.store(true);
    }
  }
  if (saved_terminal.suspended_screen.exchange(false)) {
    WriteToTerminal(saved_terminal.screen_fd, kEnterAlternateScreen);
    saved_terminal.alternate_screen.store(true);
    // Paint compares this count with the last it saw and, when it differs, draws everything again.
    saved_terminal.repaints.fetch_add(1);
  }
}

}  // namespace host
