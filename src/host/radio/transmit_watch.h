// Ends transmit mode as the operator's Esc would, when nobody else can or should:
//  - the key input has ended for good (a key script that is used up, a terminal that closed)
//    while the program transmits: once the text still to send has gone out (or has stopped
//    going out: the tune-up sends none), Esc;
//  - the watchdog: the transmitter has been keyed for longer than the timeout without a pause.
// The Esc is given on the program's thread each time the program waits (Machine::SetIdleWatch),
// so it reads the program's state where the program itself would, and gives the key only when
// the keyboard buffer is empty: an Esc left over could end the program on the receive screen.
//
// The watchdog does not rely on the program getting there: a thread of its own watches the
// keying lines (KeyingGate), and when they have been raised for the timeout it lowers every one
// of them itself and holds them low until the program has left transmit mode, whatever the
// program's thread is waiting for. On real time that is half a second past the timeout after
// they went up (the program's own Esc comes first when it can); on
// virtual time the machine's own time decides, unless it stands still (a blocked output holds
// the program): then the thread acts once the timeout has passed in the world's time too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine/program_view.h"
#include "machine/uart.h"

namespace machine {
class Machine;
}  // namespace machine

namespace host {


// What the ports' keying lines pass through on their way from the UARTs: it knows since when
// any of them has been raised, and holds them all low from any thread, without waiting for
// the thread that sets them.
class KeyingGate : public std::enable_shared_from_this<KeyingGate> {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Now = std::function<Time()>;

  explicit KeyingGate(Now now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}
  KeyingGate(const KeyingGate&) = delete;
  KeyingGate& operator=(const KeyingGate&) = delete;

  // One port's lines, through the gate.
  std::shared_ptr<machine::SerialLines> Wrap(std::shared_ptr<machine::SerialLines> lines);

  // Since when one of the lines has been up without a pause (the earliest of the ports), or
  // none while every line is low. Any thread.
  std::optional<Time> raised_since() const;

  // Every line low now and kept low, whatever the program sets, until Release: first straight
  // to the hardware (LowerAllLines), then through each port not being set at this moment (a
  // port being set takes the hold as its set ends). Any thread; never waits for another.
  void Hold();
  // The lines follow the program again: each is put as the program last set it.
  void Release();
  bool held() const { return held_.load(std::memory_order_acquire); }

 private:
  class Port;
  friend class Port;

  Now now_;
  std::atomic<bool> held_{false};
  mutable std::mutex ports_mutex_;
  std::vector<Port*> ports_;
};

class TransmitWatch {
 public:
  // What is watched of the program, as its view gives it: the timer handler that is installed
  // while it transmits, and how long the text still waiting to be sent is.
  using Program = machine::ProgramView::Transmitter;
  using Notice = std::function<void(const std::string& message)>;

  // An Esc is given again this long after the last one while transmit mode goes on (one Esc
  // only leaves the tune-up).
  static constexpr uint64_t kRepeatMicros = 1000000;
  // Text that has not got shorter for this long is not being sent.
  static constexpr uint64_t kStuckMicros = 2000000;
  // The last character handed to the keyer has been sent this long after the text ran out:
  // the widest glyph at slow speed takes 1.03 s.
  static constexpr uint64_t kDrainMicros = 1500000;
  // The keys must have run out this long before: an Esc of the operator's, the last key, is
  // still being taken for a moment after the input has ended, and the program then leaves
  // transmit mode by itself.
  static constexpr uint64_t kSettleMicros = 500000;
  // On virtual time the machine's time has stood still this long when the guard acts on the
  // world's time.
  static constexpr std::chrono::milliseconds kStandstill{1000};
  // The guard acts this long after the timeout: time for the program's own way out, which
  // holds the lines up until the last of the sound has been heard (HeldRelease::kMaxHold).
  static constexpr std::chrono::milliseconds kGuardGrace{500};
  // How often the guard's thread looks at the lines.
  static constexpr std::chrono::milliseconds kGuardPeriod{50};

  // `timeout_micros` 0: no watchdog. `notice` is told why, once for each time transmit mode
  // is ended (from the guard's thread when it is the one that acts). `gate`, when given, is
  // what the guard watches and holds; with `guard_thread` its thread runs from here to the
  // destructor, else whoever made the watch calls Guard.
  TransmitWatch(machine::Machine& machine, Program program, uint64_t timeout_micros, Notice notice,
                std::shared_ptr<KeyingGate> gate = {}, bool guard_thread = true);
  ~TransmitWatch();
  TransmitWatch(const TransmitWatch&) = delete;
  TransmitWatch& operator=(const TransmitWatch&) = delete;

  // On the program's thread.
  void Check();

  // One look of the guard's at `now` (its thread calls it every kGuardPeriod): true when it
  // held the lines low this time.
  bool Guard(KeyingGate::Time now);

 private:
  // Check while the program transmits. Out of line, so that the check while receiving stays a
  // comparison.
  [[gnu::noinline]] void CheckTransmitting();
  void GuardLoop();
  std::string WatchdogNotice() const;

  machine::Machine& machine_;
  Program program_;
  uint64_t timeout_micros_;
  Notice notice_;
  bool transmitting_ = false;
  uint64_t since_micros_ = 0;        // transmit mode began
  std::size_t text_length_ = 0;
  uint64_t text_since_micros_ = 0;   // the text last got shorter (or transmit mode began)
  bool input_ended_ = false;
  uint64_t input_ended_micros_ = 0;  // the keys were first seen to have run out
  uint64_t next_key_micros_ = 0;
  // The notice has been given in this transmission (by the program's thread or the guard's).
  std::atomic<bool> noticed_{false};

  // The guard.
  std::shared_ptr<KeyingGate> gate_;
  std::atomic<bool> guarded_{false};  // the guard held the lines in this transmission
  uint64_t seen_micros_ = UINT64_MAX;  // the machine's time at the guard's last look
  KeyingGate::Time seen_since_{};      // since when it has stood there
  std::mutex guard_mutex_;
  std::condition_variable guard_wake_;
  bool guard_stopping_ = false;
  std::thread guard_;
};

}  // namespace host
