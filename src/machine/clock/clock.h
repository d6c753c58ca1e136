// The machine's time: who runs its timer ticks, and how that changes hands.
//
// Every tick runs through this clock, one at a time, driven from one of four places:
//
//   kVirtual   --fast: the program's own thread runs the next tick each time it waits. Nothing
//              else ever runs one, so no lock is taken.
//   kSystem    the system clock: a thread of the clock's runs the ticks that have come due on
//              the steady clock, every 5 ms.
//   kCapture   a capture stream: one tick for each sample it brings, as it brings them.
//   kPlayback  a playback stream: the ticks whose output it is about to play.
//
// On real time the clock starts with the system clock and changes hands so:
//
//   from        to          when
//   kSystem     kCapture    a capture device brings its first samples
//   kSystem     kPlayback   a playback device plays steadily, and no capture delivers
//   kCapture    kPlayback   a playback device that plays steadily is given sound to play
//   kPlayback   kCapture    a capture device brings its first samples while the playback device
//                           has played only silence since it took the clock (it took it for
//                           want of a capture, and plays along as it would have)
//   kPlayback   kCapture    the output has been silent for 3 s (the playback device rests), or
//                           the playback device stops or goes, while a capture delivers
//   kPlayback   kSystem     the same, with no capture delivering
//   kCapture    kSystem     the capture device brings nothing for 0.5 to 1 s (it takes the clock
//                           back with what it brings next), stops, or goes
//
//            first samples                 sound to play
//   kSystem ───────────────> kCapture ───────────────────> kPlayback
//      ^ ^ <─────────────── stops, goes     <───────────── silent 3 s, stops, goes; or a
//      │ │                                                  capture's first samples while
//      │ │                                                  only silence was played
//      │ └──────────────────────────────────────────────── (no capture delivering)
//      └── (--fast: kVirtual, the only source)
//
// A stream takes the clock with Take and gives it back with GiveBack; the playback outranks
// the capture (but yields to its first samples while it has played only silence), which
// outranks the system clock, and a stream that gives the clock back hands it
// to the next below that is there (a capture that delivers, else the system clock). The new
// holder goes on from the tick reached: time is never caught up, never run twice.
//
// A stream that does not hold the clock may still run ticks ahead of the holder (RunTicks): the
// capture does, so that a received sample reaches the program as soon as it comes while the
// playback keeps the pace. Ticks never overlap, whoever runs them.
//
// The machine reads no clock of the world: its time is ticks() and clocks(), and the program's
// waits (Idle, delay) count ticks in every mode.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace machine {

// The PC timer's input clock and the divisor that gives 2450 interrupts a second.
constexpr uint64_t kPitHz = 1193181;
constexpr uint64_t kTickClocks = 487;
// The ticks a second, 2450.06: the rate of everything that runs once a tick (the sampler).
constexpr double kTickRateHz = static_cast<double>(kPitHz) / static_cast<double>(kTickClocks);

class Clock {
 public:
  enum class Source { kVirtual, kSystem, kCapture, kPlayback };

  // Runs the machine's work for one tick; the clock has moved on to it. Returns false when
  // the run must end at this tick.
  using TickWork = std::function<bool()>;

  // `virtual_time`: --fast. `work` runs each tick; `on_last_tick` is called (on the thread
  // that ran it) after a tick whose work returned false.
  Clock(bool virtual_time, TickWork work, std::function<void()> on_last_tick);
  ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Timer clocks (kPitHz a second) and ticks run so far.
  uint64_t clocks() const { return clocks_.load(std::memory_order_acquire); }
  uint64_t ticks() const { return ticks_.load(std::memory_order_acquire); }
  // Moves the clock to the next tick's time; the machine calls it from its tick work, once it
  // knows the tick happens. Inline, as the next two: they run on every tick.
  uint64_t AdvanceTick() {
    const uint64_t n = ticks_.load(std::memory_order_relaxed) + 1;
    clocks_.store(n * kTickClocks, std::memory_order_release);
    ticks_.store(n, std::memory_order_release);
    return n;
  }
  // Virtual time only: moves the clock on to `clocks`, between two ticks (a fine delay).
  void AdvanceBetweenTicks(uint64_t clocks);

  // ---- The program's thread ----
  // Virtual time: runs the next tick. Returns false when it was the run's last.
  bool StepVirtual() { return RunOne(); }
  // Real time: a count that changes each time ticks have run or Wake was called; WaitPast
  // blocks until it differs from `seen`.
  uint32_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  void WaitPast(uint32_t seen) const { epoch_.wait(seen, std::memory_order_acquire); }
  // Makes every WaitPast return (a key came, the run is to end). Any thread.
  void Wake();

  // ---- Real time ----
  // Starts the system clock's thread; `thread_start` is called first on it.
  void Start(void (*thread_start)() = nullptr);
  // The run is to end: no tick starts from now on (one under way finishes). Any thread, a
  // tick's too.
  void Halt();
  bool halted() const { return halted_.load(std::memory_order_acquire); }
  // Ends the run's time: no tick runs once this returns, whoever asks. Any thread but one
  // running a tick.
  void Close();

  Source source() const { return source_.load(std::memory_order_acquire); }
  // `stream` (kCapture or kPlayback) takes the clock, unless a stream that outranks it holds
  // it. Returns whether `stream` holds it now. `at_handover` runs when the clock changes hands,
  // with no tick under way and none to come before it returns. A playback that takes it with
  // `only_silence` yields it to a capture's first samples, until PlaybackSounds.
  bool Take(Source stream, const std::function<void()>& at_handover = {}, bool only_silence = false);
  // The playback holding the clock has sound to play: it keeps the clock from the capture.
  void PlaybackSounds();
  // `stream` gives the clock back, when it holds it, to the next below it that is there. A
  // capture that gives it back is no longer there: the playback, giving it back later, hands
  // it to the system clock. Any thread but one running a tick.
  void GiveBack(Source stream);

  // Runs ticks until `until_ticks` have run in all, each only while `more` says yes (asked
  // with no other tick able to come between the answer and the tick), then wakes the program's
  // waiters once (when a tick ran). Returns false once the run's time is over, halted or
  // closed.
  // Real time only.
  bool RunTicks(uint64_t until_ticks, const std::function<bool()>& more = {});

 private:
  // One tick, with the tick lock held (or on virtual time). False once the run is over.
  bool RunOne() {
    if (over_ || halted_.load(std::memory_order_acquire)) return false;
    if (work_()) return true;
    return EndOnThisTick();
  }
  // The tick's work said the run ends there.
  bool EndOnThisTick();
  void PaceSystemTime();
  // While the capture holds the clock: takes it over when the capture brings nothing.
  void WatchCapture();
  // The system clock's thread sleeps for `period`, or until the run is halted.
  void Nap(std::chrono::milliseconds period);
  void WakePacer();

  const bool virtual_time_;
  TickWork work_;
  std::function<void()> on_last_tick_;

  std::atomic<uint64_t> clocks_{0};
  std::atomic<uint64_t> ticks_{0};
  bool over_ = false;  // a tick's work said the run ends there

  // Held while ticks run and while the clock changes hands.
  mutable std::mutex tick_mutex_;
  std::atomic<Source> source_;
  bool capture_there_ = false;
  bool playback_silent_ = false;  // the playback holds the clock with only silence so far

  // Bumped after ticks and on Wake: the program's waiters block on it.
  mutable std::atomic<uint32_t> epoch_{0};
  // Bumped when the clock changes hands and when it closes: the system clock's thread blocks
  // on it while a stream holds the clock.
  std::atomic<uint32_t> changes_{0};
  // Set when the run is to end: the ticks and the system clock's thread stop.
  std::atomic<bool> halted_{false};
  // The stall watch sleeps on this until a stall would be due, or changes_ moves; the system
  // clock's naps until the run is halted.
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  std::thread pacer_;
};

}  // namespace machine
