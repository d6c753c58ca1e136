// The serial host: a Linux tty's RTS and DTR lines behind a UART's modem control register,
// and the guard that lowers them on every way out of the process, so that the transmitter
// they key is never left on the air.
#pragma once

#include <functional>
#include <string>

#include "platform/uart.h"

namespace machine {

// The modem-control lines of one tty.
//
// The tty is opened on the first Set that asserts a line, not before: a run that never
// transmits touches no serial port at all, and a port that is missing or is not a serial
// line is reported only to someone who wants to key through it. Linux raises RTS and DTR
// when a tty is opened; both are lowered at once, before anything else, and then set as asked.
// The tty is also set to drop the lines when it is last closed, which covers even a process
// that is killed outright.
//
// Any failure (the tty cannot be opened, it does not take the modem-line calls) gives one
// warning naming the device and the port, and the lines are given up for the rest of the run.
class TtyLines : public SerialLines {
 public:
  using Warn = std::function<void(const std::string& message)>;

  // `port_name` ("COM1") is what the warning says will not be keyed. Without `warn`,
  // warnings go to standard error as "feldhell: <message>".
  TtyLines(std::string path, std::string port_name, Warn warn = {});
  // Lowers both lines and closes the tty.
  ~TtyLines() override;
  TtyLines(const TtyLines&) = delete;
  TtyLines& operator=(const TtyLines&) = delete;

  void Set(bool rts, bool dtr) override;

  bool is_open() const { return fd_ >= 0; }
  bool failed() const { return failed_; }
  const std::string& path() const { return path_; }

 private:
  bool Open();
  void GiveUp(const std::string& message);
  void Close();

  std::string path_;
  std::string port_name_;
  Warn warn_;
  int fd_ = -1;
  int lines_ = 0;  // TIOCM_RTS and TIOCM_DTR as last put, while open
  bool failed_ = false;
};

// Lowers RTS and DTR on every tty a TtyLines holds open. Async-signal-safe: one ioctl per
// tty, no allocation, no lock; callable from a signal handler, atexit, std::terminate.
void LowerAllLines() noexcept;

// Makes every way out of the process that bypasses the normal end lower the lines: exit()
// and a return from main (atexit), std::terminate, and the crash signals SIGSEGV, SIGBUS,
// SIGFPE, SIGILL and SIGABRT, whose handler lowers the lines and then lets the signal take
// its default course. Idempotent. The normal end and the stop signals (SIGINT, SIGTERM,
// SIGHUP), which end the run cleanly, call LowerAllLines themselves.
void InstallLineGuards();

}  // namespace machine
