#include "host/radio/ptt_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/radio/signals.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// hamlib's codes as rigctld sends them ("RPRT -11").
constexpr int kNotAvailable = 11;  // RIG_ENAVAIL: the rig has no PTT to read (PTT type none)

std::string Until(const std::string& port_name, const std::string& what) {
  return ": " + port_name + " keys nothing until " + what;
}

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A connection to one of the daemon's addresses, or -1 with errno (ETIMEDOUT when the time ran
// out).
int Connect(const addrinfo* address, Clock::time_point deadline) {
  const int fd = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  pollfd wait{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = poll(&wait, 1, MillisLeft(deadline));
  } while (ready < 0 && errno == EINTR);
  int error = ETIMEDOUT;
  socklen_t length = sizeof error;
  if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (ready == 1 && error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

// Sends `command` and reads the answer's first line; false when the daemon does not answer in
// time or goes away.
bool Ask(int fd, const std::string& command, Clock::time_point deadline, std::string* line) {
  if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) return false;
  std::string got;
  for (;;) {
    const std::size_t end = got.find('\n');
    if (end != std::string::npos) {
      *line = got.substr(0, end);
      return true;
    }
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.size() > 4096) return false;
  }
}

std::string CheckDaemon(const PttTarget& target, const std::string& port_name, std::chrono::milliseconds timeout) {
  const std::string name = target.Describe();
  std::string host = target.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked_up = getaddrinfo(host.c_str(), std::to_string(target.port).c_str(), &hints, &found);
  if (looked_up != 0) {
    const char* why = looked_up == EAI_AGAIN ? "the host name cannot be looked up now" : "the host name does not resolve";
    return "PTT: cannot reach " + name + " (" + why + ")" + Until(port_name, "it can be");
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  int fd = -1;
  int error = ECONNREFUSED;
  for (const addrinfo* address = found; address && fd < 0; address = address->ai_next) {
    fd = Connect(address, deadline);
    if (fd < 0) error = errno;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    std::string why;
    if (error == ETIMEDOUT) {
      why = "within " + std::to_string(timeout.count()) + " ms";
    } else {
      why = "(";
      why += std::strerror(error);
      why += ")";
    }
    return "PTT: " + name + " does not answer " + why + Until(port_name, "it does");
  }
  // A daemon started with --vfo wants the VFO before the value: it says so to \chk_vfo.
  std::string vfo_mode;
  std::string answer;
  const bool answered = Ask(fd, "\\chk_vfo\n", deadline, &vfo_mode) &&
                        Ask(fd, vfo_mode == "1" ? "t currVFO\n" : "t\n", deadline, &answer);
  // Goodbye, as hamlib's own client says it: the daemon ends the connection's thread cleanly
  // (one dropped without it can leave the next client a stale answer).
  if (answered) send(fd, "q\n", 2, MSG_NOSIGNAL);
  close(fd);
  if (!answered) return "PTT: " + name + " does not answer within " + std::to_string(timeout.count()) + " ms" +
                        Until(port_name, "it does");
  // A daemon without PTT answers "not available", unless it was asked within the last half
  // second or so (another program's start): hamlib's cache then answers 0, and the keying's
  // own "invalid parameter" says it later.
  if (answer.rfind("RPRT ", 0) == 0) {
    const int code = std::abs(std::atoi(answer.c_str() + 5));
    if (code == kNotAvailable) return "PTT: " + name + " has no PTT to key; " + kRigctldWithoutPtt;
    if (code != 0) return "PTT: " + name + " answers the question of its PTT with hamlib error " +
                          std::to_string(code) + ": it may not key " + port_name + "'s transmitter";
  }
  return {};
}

std::string CheckDevice(const PttTarget& target, const std::string& port_name) {
  // A radio's DEVICE without a '/' is no file (a network rig's address): nothing to look at.
  if (target.kind == PttTarget::Kind::kHamlib && target.path.find('/') == std::string::npos) return {};
  const std::string problem = DeviceProblem(target.path);
  if (!problem.empty()) {
    const std::string what = target.kind == PttTarget::Kind::kTty ? std::string() : " for " + target.Describe();
    return "PTT: " + problem + what + Until(port_name, "it can be used");
  }
  struct stat info {};
  if (target.kind == PttTarget::Kind::kTty && ::stat(target.path.c_str(), &info) == 0 && !S_ISCHR(info.st_mode))
    return "PTT: " + target.path + " is not a serial port (a tty): " + port_name + " keys nothing there";
  return {};
}

}  // namespace

std::string CheckPttTarget(const PttTarget& target, const std::string& port_name, std::chrono::milliseconds timeout) {
  if (target.kind == PttTarget::Kind::kRigctld) return CheckDaemon(target, port_name, timeout);
  return CheckDevice(target, port_name);
}

struct PttCheck::Shared {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

PttCheck::PttCheck(PttTarget target, std::string port_name, Say say) : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_, target = std::move(target), port_name = std::move(port_name),
                         say = std::move(say)] {
    // The signals meant for the process are taken by the threads that handle them.
    sigset_t others;
    sigfillset(&others);
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&others, own);
    pthread_sigmask(SIG_BLOCK, &others, nullptr);
    GuardThisThread();
    const std::string problem = CheckPttTarget(target, port_name, kTimeout);
    if (!problem.empty() && say) say(problem);
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->done = true;
    shared->done_changed.notify_all();
  });
}

PttCheck::~PttCheck() {
  if (!thread_.joinable()) return;
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    done = shared_->done_changed.wait_for(lock, kTimeout, [this] { return shared_->done; });
  }
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace host
