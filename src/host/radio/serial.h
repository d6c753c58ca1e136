// The serial host: a Linux tty's RTS and DTR lines behind a UART's modem control register,
// and the guard that lowers them on every way out of the process, so that the transmitter
// they key is never left on the air.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/uart.h"

namespace host {

// The modem-control lines of one tty.
//
// The tty is opened on the first Set that asserts a line, not before: a run that never
// transmits touches no serial port at all, and a port that is missing or is not a serial
// line is reported only to someone who wants to key through it. Linux raises RTS and DTR
// when a tty is opened; both are lowered at once, before anything else, and then set as asked.
// The tty is also set to drop the lines when it is last closed, which covers even a process
// that is killed outright.
//
// The tty is held exclusively (a lock and TIOCEXCL): another program that holds it would keep
// the lines up after we let go of them. Any failure (the tty cannot be opened, it is in use,
// it does not take the modem-line calls) gives one warning naming the device and the port,
// and the lines are given up for the rest of the run.
class TtyLines : public machine::SerialLines {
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
  bool exclusive_ = false;  // TIOCEXCL set by us
  bool failed_ = false;
};

// Lines whose drops wait until the sound sent before them has been heard. A sound card plays
// the output a little after the machine renders it (its buffers): a transmitter unkeyed at the
// moment the program unkeys it would cut off the end of what was sent. A line raised takes
// effect at once (the transmitter is keyed before its sound arrives, as it should be); a line
// lowered waits for `delay()`, the time until what has been rendered so far is heard, but
// never longer than kMaxHold. A raise cancels a drop still waiting. The drops are made by a
// thread of this object's own; destruction makes any still waiting at once. (Every way out of
// the process lowers the lines at once all the same: LowerAllLines.)
class HeldRelease : public machine::SerialLines {
 public:
  static constexpr std::chrono::milliseconds kMaxHold{500};
  using Delay = std::function<std::chrono::nanoseconds()>;

  HeldRelease(std::shared_ptr<machine::SerialLines> lines, Delay delay);
  ~HeldRelease() override;
  HeldRelease(const HeldRelease&) = delete;
  HeldRelease& operator=(const HeldRelease&) = delete;

  void Set(bool rts, bool dtr) override;

  // The levels the lines are at now, and whether a drop waits.
  bool rts() const;
  bool dtr() const;
  bool waiting() const;

 private:
  void Run();
  void Apply(bool rts, bool dtr);  // under the lock

  std::shared_ptr<machine::SerialLines> lines_;
  Delay delay_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool rts_ = false, dtr_ = false;  // as last given to the lines
  bool pending_ = false;
  bool pending_rts_ = false, pending_dtr_ = false;
  std::chrono::steady_clock::time_point due_{};
  bool stopping_ = false;
  std::thread thread_;
};

// Lowers RTS and DTR on every tty a TtyLines holds open, then sets PTT off on every rig a
// RigPtt may have keyed (LowerAllRigs, hamlib_ptt.h: at most 1 s). Async-signal-safe: one
// ioctl per tty, a byte to each rig's worker and the wait for its answer, no allocation, no
// lock; callable from a signal handler, atexit, std::terminate. Every way out of the process
// calls it (signals.h).
void LowerAllLines() noexcept;

// What a run cut short after LowerAllLines must still say: the warning for each line whose
// transmitter may still be keyed (a rig that has not answered that PTT is off), once each.
std::vector<std::string> LinesThatMayBeKeyed();

// Puts the lines of every tty a TtyLines holds open back to what it last set them to: after a
// stop (Ctrl-Z), a transmitter that was keyed is keyed again, one that was not stays off.
// Async-signal-safe, as LowerAllLines.
void RestoreAllLines() noexcept;

}  // namespace host
