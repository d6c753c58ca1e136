#include "host/radio/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/radio/hamlib_ptt.h"
#include "report/report.h"

namespace host {

namespace {

constexpr int kBothLines = TIOCM_RTS | TIOCM_DTR;

// The ttys held open, for LowerAllLines and RestoreAllLines: a fixed table of atomics, so
// that a signal handler can walk it at any moment without a lock. A free slot's fd is -1;
// `lines` is what the owner last put (TIOCM_RTS, TIOCM_DTR).
struct HeldTty {
  std::atomic<int> fd{-1};
  std::atomic<int> lines{0};
};
constexpr int kMaxTtys = 8;
HeldTty open_ttys[kMaxTtys];

HeldTty* Register(int fd) {
  for (auto& slot : open_ttys) {
    int free = -1;
    if (slot.fd.compare_exchange_strong(free, fd)) {
      slot.lines.store(0);
      return &slot;
    }
  }
  return nullptr;
}

void Unregister(int fd) {
  for (auto& slot : open_ttys) {
    int held = fd;
    if (slot.fd.compare_exchange_strong(held, -1)) return;
  }
}

void NoteLines(int fd, int lines) {
  for (auto& slot : open_ttys) {
    if (slot.fd.load() == fd) slot.lines.store(lines);
  }
}

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace

TtyLines::TtyLines(std::string path, std::string port_name, Warn warn)
    : path_(std::move(path)), port_name_(std::move(port_name)), warn_(std::move(warn)) {
  if (!warn_) warn_ = [](const std::string& m) { report::Say(m); };
}

TtyLines::~TtyLines() { Close(); }

void TtyLines::GiveUp(const std::string& message) {
  Close();
  failed_ = true;
  warn_(message + ": the transmitter will not be keyed by " + port_name_);
}

void TtyLines::Close() {
  if (fd_ < 0) return;
  int bits = kBothLines;
  ioctl(fd_, TIOCMBIC, &bits);
  // The tty may be opened by others again (the exclusion belongs to the tty, not to our fd).
  if (exclusive_) ioctl(fd_, TIOCNXCL);
  exclusive_ = false;
  Unregister(fd_);
  close(fd_);
  fd_ = -1;
}

bool TtyLines::Open() {
  // Non-blocking: the open must not wait for a carrier that a transmitter's PTT interface
  // never raises. No controlling terminal: the port is a keying line, not our terminal.
  int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    GiveUp("cannot open " + path_ + " (" + ErrorText(errno) + ")");
    return false;
  }
  // Registered before the lines are touched, so that any way out from here lowers them. A
  // tty the guard could not reach is not used at all.
  if (!Register(fd)) {
    close(fd);
    GiveUp("cannot watch " + path_ + " as well as the other serial ports");
    return false;
  }
  fd_ = fd;
  int bits = kBothLines;
  if (ioctl(fd_, TIOCMBIC, &bits) != 0) {
    GiveUp(path_ + " does not take the modem-line calls (" + ErrorText(errno) + ")");
    return false;
  }
  lines_ = 0;
  // The port is ours alone: another program holding it open would keep the lines up when we
  // let go of them (the drop on the last close, below, would never come), and one that opens
  // it after us could key it. The lock keeps out those that lock (as we do); TIOCEXCL keeps
  // out every later open but root's.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    GiveUp(errno == EWOULDBLOCK ? path_ + " is in use by another program"
                                : "cannot lock " + path_ + " (" + ErrorText(errno) + ")");
    return false;
  }
  exclusive_ = ioctl(fd_, TIOCEXCL) == 0;
  // Dropping the lines on the last close also covers an end no handler sees (SIGKILL).
  termios settings{};
  if (tcgetattr(fd_, &settings) == 0 && !(settings.c_cflag & HUPCL)) {
    settings.c_cflag |= HUPCL;
    tcsetattr(fd_, TCSANOW, &settings);
  }
  return true;
}

void TtyLines::Set(bool rts, bool dtr) {
  if (failed_) return;
  if (fd_ < 0) {
    // Lines that are to stay low need no tty: it has not been opened by us, so we hold
    // nothing up.
    if (!rts && !dtr) return;
    if (!Open()) return;
  }
  const int want = (rts ? TIOCM_RTS : 0) | (dtr ? TIOCM_DTR : 0);
  // Noted before it is done: a stop that comes in between puts back what was meant.
  NoteLines(fd_, want);
  // Lowering before raising: going over from one line to the other never has both up.
  int down = lines_ & ~want;
  int up = want & ~lines_;
  if ((down && ioctl(fd_, TIOCMBIC, &down) != 0) || (up && ioctl(fd_, TIOCMBIS, &up) != 0)) {
    GiveUp("lost the modem lines of " + path_ + " (" + ErrorText(errno) + ")");
    return;
  }
  lines_ = want;
}

void LowerAllLines() noexcept {
  const int saved_errno = errno;
  for (auto& slot : open_ttys) {
    int fd = slot.fd.load();
    if (fd < 0) continue;
    int bits = kBothLines;
    ioctl(fd, TIOCMBIC, &bits);
  }
  errno = saved_errno;
  // The ttys first: they are dropped at once, a rig may take up to its bound.
  LowerAllRigs();
}

std::vector<std::string> LinesThatMayBeKeyed() { return RigsThatMayBeKeyed(); }

void RestoreAllLines() noexcept {
  const int saved_errno = errno;
  for (auto& slot : open_ttys) {
    int fd = slot.fd.load();
    int bits = slot.lines.load();
    if (fd < 0 || bits == 0) continue;
    ioctl(fd, TIOCMBIS, &bits);
  }
  errno = saved_errno;
  RestoreAllRigs();
}

// ---- Held release ---------------------------------------------------------------------------

HeldRelease::HeldRelease(std::shared_ptr<machine::SerialLines> lines, Delay delay)
    : lines_(std::move(lines)), delay_(std::move(delay)), thread_([this] { Run(); }) {}

HeldRelease::~HeldRelease() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (pending_) Apply(pending_rts_, pending_dtr_);
    pending_ = false;
  }
  wake_.notify_all();
  thread_.join();
}

void HeldRelease::Apply(bool rts, bool dtr) {
  if (rts == rts_ && dtr == dtr_) return;
  rts_ = rts;
  dtr_ = dtr;
  lines_->Set(rts, dtr);
}

void HeldRelease::Set(bool rts, bool dtr) {
  // Asked outside the lock: the delay comes from the sound card's host.
  const std::chrono::nanoseconds hold = delay_ ? std::min<std::chrono::nanoseconds>(
                                                     std::max(delay_(), std::chrono::nanoseconds(0)), kMaxHold)
                                               : std::chrono::nanoseconds(0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // What is raised is raised now; what is lowered stays up until its sound has been heard.
    const bool up_rts = rts || (rts_ && hold.count() > 0);
    const bool up_dtr = dtr || (dtr_ && hold.count() > 0);
    Apply(up_rts, up_dtr);
    pending_ = up_rts != rts || up_dtr != dtr;
    pending_rts_ = rts;
    pending_dtr_ = dtr;
    due_ = std::chrono::steady_clock::now() + hold;
  }
  wake_.notify_all();
}

void HeldRelease::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!pending_) {
      wake_.wait(lock, [this] { return stopping_ || pending_; });
      continue;
    }
    if (wake_.wait_until(lock, due_, [this] { return stopping_ || !pending_; })) continue;
    Apply(pending_rts_, pending_dtr_);
    pending_ = false;
  }
}

bool HeldRelease::rts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rts_;
}

bool HeldRelease::dtr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtr_;
}

bool HeldRelease::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

}  // namespace host
