#include "host/terminal/terminal_keys.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "host/terminal/terminal_escapes.h"
#include "host/terminal/terminal_session.h"
#include "dos/keycodes.h"
#include "report/report.h"

namespace host {

namespace {
// A lone ESC is told from the start of a sequence by the silence after it.
constexpr int kEscapeWaitMs = 50;
}  // namespace

TerminalKeys::TerminalKeys(std::function<void()> on_interrupt, int fd, int query_fd, int query_timeout_ms,
                           Notice on_dropped, std::shared_ptr<TerminalTuner> tuner)
    : on_interrupt_(std::move(on_interrupt)), on_dropped_(std::move(on_dropped)), tuner_(std::move(tuner)), fd_(fd) {
  if (!on_dropped_) {
    on_dropped_ = [](const std::string& message) { report::Say(message); };
  }
  termios settings{};
  if (::tcgetattr(fd_, &settings) == 0 && !saved_terminal.raw.load()) {
    saved_terminal.fd = fd_;
    saved_terminal.settings = settings;
    termios raw = settings;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Output processing stays on, so that messages printed during the run keep their
    // line starts.
    saved_terminal.raw_settings = raw;
    if (::tcsetattr(fd_, TCSANOW, &raw) == 0) saved_terminal.raw.store(true);
  }
  // Before the reader starts: the answer is read here, and only here.
  if (query_fd >= 0) reply_ = QueryTerminal(fd_, query_fd, query_timeout_ms, &typed_);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    wake_pipe_[0] = wake_pipe_[1] = -1;
  }
  reader_ = std::thread([this] { ReadLoop(); });
}

TerminalKeys::~TerminalKeys() {
  if (wake_pipe_[1] >= 0) {
    char byte = 0;
    while (::write(wake_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  RestoreTerminal();
}

void TerminalKeys::ReadLoop() {
  TerminalDecoder decoder;
  std::vector<uint16_t> keys;
  std::vector<MouseReport> mouse;
  bool unsaid = false;  // the queue has dropped keys not yet said
  auto deliver = [&] {
    // The tuner's, outside the queue's lock: it may say a refused tone.
    decoder.TakeMouse(mouse);
    if (tuner_) {
      for (const MouseReport& report : mouse) tuner_->Mouse(report);
      std::erase_if(keys, [this](uint16_t code) { return tuner_->Key(code); });
    }
    mouse.clear();
    if (keys.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint16_t code : keys) {
      if (code == dos::bios_key::kCtrlC) {
        if (on_interrupt_) on_interrupt_();
        continue;
      }
      queue_.Add(code);
    }
    unsaid = queue_.HasDropped();
    keys.clear();
  };
  for (char c : typed_) decoder.Feed(static_cast<uint8_t>(c), keys);
  typed_.clear();
  typed_.shrink_to_fit();
  deliver();
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int wait_ms = decoder.Pending() ? kEscapeWaitMs : unsaid ? kFloodQuietMs : -1;
    int ready = ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // stopping
    if (ready == 0) {
      decoder.Flush(keys);
      deliver();
      // What a flood dropped is said once the input has gone quiet.
      if (!decoder.Pending() && unsaid) {
        SayDropped();
        unsaid = false;
      }
      continue;
    }
    // A small buffer at a time: however much is pasted, only the queue's bound is kept.
    uint8_t buffer[256];
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) decoder.Feed(buffer[i], keys);
    deliver();
  }
  decoder.Flush(keys);
  deliver();
  SayDropped();
  closed_.store(true, std::memory_order_release);
}

void TerminalKeys::SayDropped() {
  DroppedKeys dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = queue_.TakeDropped();
  }
  Say(dropped);
}

void TerminalKeys::Say(const DroppedKeys& dropped) const {
  if (dropped.total() > 0) on_dropped_(DroppedKeysMessage("the terminal", dropped, HostKeyQueue::kCapacity));
}

void TerminalKeys::Poll(uint64_t /*micros*/, machine::Keyboard& keyboard) {
  DroppedKeys dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.Give(keyboard)) return;
    dropped = queue_.TakeDropped();
  }
  // Esc or F10 has just cut the typing short: said now, with whatever went before it.
  Say(dropped);
}

bool TerminalKeys::Ended() const {
  if (!closed_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.empty();
}

}  // namespace host
