#include "host/radio/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "host/radio/serial.h"
#include "machine/machine.h"
#include "machine/outputs_underway.h"
#include "host/terminal/terminal_session.h"
#include "report/report.h"

namespace host {

namespace {

constexpr int kStopSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGUSR1, SIGUSR2,  SIGALRM,
                                SIGVTALRM, SIGPROF, SIGPWR, SIGIO,   SIGSTKFLT};
constexpr int kFatalSignals[] = {SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                                 SIGABRT, SIGTRAP, SIGSYS, SIGXCPU};
constexpr int kPauseSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

// Room for the handlers (they only make system calls) and for the sanitizers' own.
constexpr std::size_t kAltStackBytes = 64 * 1024;

// Written by the stop handlers (one byte: the signal), read by the StopSignals thread.
int signal_pipe[2] = {-1, -1};
std::atomic<bool> listening{false};
std::atomic<int> stops_taken{0};

// The process ends now, as the signal would have ended it without us; the lines are low.
void EndNow(int signal) {
  RestoreTerminal();
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void OnStopSignal(int signal) {
  const int saved_errno = errno;
  LowerAllLines();
  // Nobody to end the run cleanly, or a second signal while it is ending: a run that does
  // not end when asked (a hung device, a start-up that does not return) must still end.
  if (!listening.load(std::memory_order_acquire) || stops_taken.fetch_add(1) > 0) EndNow(signal);
  const unsigned char byte = static_cast<unsigned char>(signal);
  while (write(signal_pipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

void OnFatalSignal(int signal) {
  LowerAllLines();
  RestoreTerminal();
  // The handler was installed to run once: the signal, raised again, now does what it would
  // have done without us (a core dump, the exit status the parent sees). A fault that is
  // re-executed on return gets there as well.
  raise(signal);
}

void OnPauseSignal(int /*signal*/) {
  const int saved_errno = errno;
  LowerAllLines();
  SuspendTerminal();
  // SIGSTOP cannot be caught: the whole process stops here, off the air, and goes on from
  // here when it is continued.
  raise(SIGSTOP);
  ResumeTerminal();
  RestoreAllLines();
  errno = saved_errno;
}

std::terminate_handler previous_terminate = nullptr;

void LowerThenTerminate() {
  LowerAllLines();
  if (previous_terminate) previous_terminate();
  std::abort();
}

void LowerAtExit() { LowerAllLines(); }

void Handle(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  // Nothing else is delivered to a handler while it runs: it makes its system calls whole.
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK | flags;
  sigaction(signal, &action, nullptr);
}

// An alternate stack, taken down when its thread ends.
struct AltStack {
  AltStack() : memory(new char[kAltStackBytes]) {
    stack_t stack{};
    stack.ss_sp = memory.get();
    stack.ss_size = kAltStackBytes;
    if (sigaltstack(&stack, nullptr) != 0) memory.reset();
  }
  ~AltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  std::unique_ptr<char[]> memory;
};

}  // namespace

void GuardThisThread() { thread_local AltStack stack; }

void InstallLineGuards() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) signal_pipe[0] = signal_pipe[1] = -1;
    std::atexit(LowerAtExit);
    previous_terminate = std::set_terminate(LowerThenTerminate);
    GuardThisThread();
    for (int s : kStopSignals) Handle(s, OnStopSignal, SA_RESTART);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) Handle(s, OnStopSignal, SA_RESTART);
    for (int s : kFatalSignals) Handle(s, OnFatalSignal, SA_RESETHAND);
    for (int s : kPauseSignals) Handle(s, OnPauseSignal, SA_RESTART);
    for (int s : kIgnoredSignals) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(s, &ignore, nullptr);
    }
  });
}

void EndUnlessEndedWithin(std::chrono::milliseconds bound) {
  static std::atomic<bool> armed{false};
  if (armed.exchange(true)) return;
  std::thread([bound] {
    std::this_thread::sleep_for(bound);
    LowerAllLines();
    RestoreTerminal();
    std::size_t count = 0;
    const std::string unfinished = machine::OutputsUnderway(&count);
    machine::RemoveUnderwayTemporaries();
    // A rig that has not answered is what holds the end, when no output does: its warning says
    // all there is to say.
    const std::vector<std::string> rigs = LinesThatMayBeKeyed();
    std::string message;
    if (count != 0 || rigs.empty()) {
      message = report::Line("the run did not end within a second of the stop signal") +
                (count == 0 ? std::string(", and ends now")
                            : ": " + unfinished + (count == 1 ? " is" : " are") + " not finished") +
                "\n";
    }
    for (const std::string& rig : rigs) message += report::Line(rig) + "\n";
    ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
    (void)ignored;
    _exit(machine::kExitBadInput);
  }).detach();
}

void StopSignals::Start(std::function<void()> on_stop) {
  if (thread_.joinable() || signal_pipe[0] < 0) return;
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, on_stop = std::move(on_stop)] {
    for (;;) {
      pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      unsigned char byte = 0;
      if (read(signal_pipe[0], &byte, 1) == 1) {
        // Lowered in the handler already; once more from here, where it may take its time.
        LowerAllLines();
        on_stop();
      }
    }
  });
  listening.store(true, std::memory_order_release);
}

void StopSignals::Stop() {
  listening.store(false, std::memory_order_release);
  if (thread_.joinable()) {
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace host
