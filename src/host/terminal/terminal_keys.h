// The headless host's keys from a terminal: typed there, they reach the BIOS keyboard buffer.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/control/host_key_queue.h"
#include "host/terminal/terminal_query.h"
#include "host/terminal/terminal_waterfall.h"
#include "machine/machine.h"

namespace host {

// Keys from a terminal. Puts it in raw mode (no echo, no line editing, no signals from
// Ctrl-C) and reads it on a thread of its own; Ctrl-C calls `on_interrupt` instead of
// becoming a key. The terminal's settings are put back by the destructor, and by
// RestoreTerminal() (terminal_session.h) on the ways out that skip destructors.
// With a `query_fd`, the terminal is asked what it is (QueryTerminal, answered on `fd`) before
// the reader starts, so that its answer never becomes keys; what was typed meanwhile is kept.
// The keys wait in a HostKeyQueue: a flood is cut at its bound, and Esc and F10 go first. What
// was dropped is said (`on_dropped`, by default a line on standard error, which the terminal's
// screen shows on its status line) once the flood has stopped, and when Esc or F10 cuts the
// typing ahead of it short. With a `tuner`, its tuning keys and the mouse's reports go to it
// and never reach the program; without one, mouse reports are dropped.
class TerminalKeys : public machine::KeySource {
 public:
  using Notice = std::function<void(const std::string& message)>;
  // Input quiet for this long ends a flood, and what it dropped is said.
  static constexpr int kFloodQuietMs = 200;

  explicit TerminalKeys(std::function<void()> on_interrupt, int fd = STDIN_FILENO, int query_fd = -1,
                        int query_timeout_ms = kTerminalQueryTimeoutMs, Notice on_dropped = {},
                        std::shared_ptr<TerminalTuner> tuner = nullptr);
  ~TerminalKeys() override;
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  // Moves the keys typed so far into the buffer while it has room.
  void Poll(uint64_t micros, machine::Keyboard& keyboard) override;
  // True once the terminal has closed (end of file) and every key typed has been taken.
  bool Ended() const override;

  // The terminal's answer to the question asked at the start (none without a `query_fd`).
  const TerminalReply& reply() const { return reply_; }

 private:
  void ReadLoop();
  // Says what the queue has dropped, if anything.
  void SayDropped();
  void Say(const DroppedKeys& dropped) const;

  std::function<void()> on_interrupt_;
  Notice on_dropped_;
  std::shared_ptr<TerminalTuner> tuner_;
  int fd_ = STDIN_FILENO;
  TerminalReply reply_{};
  std::string typed_;  // keys typed while the terminal was asked
  int wake_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  HostKeyQueue queue_;
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

}  // namespace host
