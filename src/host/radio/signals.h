// The process's signals, so that no way it can end or stop leaves a transmitter keyed.
//
// Every catchable signal whose default action ends or stops the process has a handler, and
// each handler first lowers the keying lines (LowerAllLines, async-signal-safe):
//
//   signal                                   what follows
//   ---------------------------------------  ---------------------------------------------
//   SIGINT SIGTERM SIGHUP SIGUSR1 SIGUSR2     the run is asked to end cleanly (StopSignals);
//   SIGALRM SIGVTALRM SIGPROF SIGPWR SIGIO    a second one before it has ended, or one while
//   SIGSTKFLT SIGRTMIN..SIGRTMAX              nobody listens, ends the process at once
//   SIGQUIT SIGSEGV SIGBUS SIGFPE SIGILL      the default action: the process ends (with a
//   SIGABRT SIGTRAP SIGSYS SIGXCPU            core dump where that is the default)
//   SIGTSTP SIGTTIN SIGTTOU                   the process stops; when it is continued, the
//                                             lines go back to what they were (keyed only if
//                                             the program still transmits)
//   SIGPIPE SIGXFSZ                           ignored: the write fails instead, and the output
//                                             that could not be written is reported
//
// The handlers run on an alternate stack, so that a stack overflow can still lower the lines;
// each thread that may overflow (the program's, the clock's) calls GuardThisThread.
// std::terminate, exit() and a return from main lower the lines as well.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace host {

// Installs every handler above, and the atexit and terminate hooks. Idempotent. Call first in
// main, before any thread is started.
void InstallLineGuards();

// Gives the calling thread an alternate signal stack of its own, for as long as it runs.
void GuardThisThread();

// Takes the stop signals on a thread of its own, which calls `on_stop` (lines already low)
// for the first of them. Before Start and after Stop nobody listens, and a stop signal ends
// the process at once. The thread is woken to end through a pipe of its own, which no signal
// can reach.
// After a stop signal, the run must end soon however blocked its outputs are (a reader that
// does not read, a file system that does not answer): once `bound` has passed, the process ends
// from a thread of its own with the lines low and the terminal restored, saying which outputs
// are left unfinished, with exit status 2. Only the first call arms it.
void EndUnlessEndedWithin(std::chrono::milliseconds bound);

class StopSignals {
 public:
  StopSignals() = default;
  ~StopSignals() { Stop(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void Start(std::function<void()> on_stop);
  // From here on nobody listens: a stop signal ends the process at once (lines lowered).
  void Stop();

 private:
  std::thread thread_;
  int wake_[2] = {-1, -1};
};

}  // namespace host
