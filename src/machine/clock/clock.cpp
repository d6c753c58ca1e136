#include "machine/clock/clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace machine {

namespace {
// The system clock's thread wakes this often and runs every tick that has come due.
constexpr auto kPacePeriod = std::chrono::milliseconds(5);
// While the capture holds the clock, the system clock's thread takes over when the capture has
// brought nothing for kCaptureStall: a device that stops (or has not really begun) must not
// stop the machine's time. Far longer than a capture's buffers come apart on a busy machine.
// The thread sleeps until the stall would be due, so a capture that delivers wakes it twice a
// second, and takes over between 0.5 and 1 s after the last samples.
constexpr auto kCaptureStall = std::chrono::milliseconds(500);

int Rank(Clock::Source source) {
  switch (source) {
    case Clock::Source::kPlayback:
      return 2;
    case Clock::Source::kCapture:
      return 1;
    default:
      return 0;
  }
}
}  // namespace

Clock::Clock(bool virtual_time, TickWork work, std::function<void()> on_last_tick)
    : virtual_time_(virtual_time),
      work_(std::move(work)),
      on_last_tick_(std::move(on_last_tick)),
      source_(virtual_time ? Source::kVirtual : Source::kSystem) {}

Clock::~Clock() { Close(); }

void Clock::AdvanceBetweenTicks(uint64_t clocks) {
  clocks_.store(std::max(this->clocks(), clocks), std::memory_order_release);
}

bool Clock::EndOnThisTick() {
  over_ = true;
  if (on_last_tick_) on_last_tick_();
  return false;
}

void Clock::Wake() {
  epoch_.fetch_add(1, std::memory_order_release);
  epoch_.notify_all();
}

void Clock::WakePacer() {
  changes_.fetch_add(1, std::memory_order_release);
  changes_.notify_all();
  // Taken so that the stall watch, between looking at the count and sleeping, cannot miss it.
  { std::lock_guard<std::mutex> lock(watch_mutex_); }
  watch_wake_.notify_all();
}

void Clock::Nap(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  watch_wake_.wait_for(lock, period, [this] { return halted(); });
}

void Clock::Start(void (*thread_start)()) {
  if (virtual_time_ || pacer_.joinable()) return;
  pacer_ = std::thread([this, thread_start] {
    if (thread_start) thread_start();
    PaceSystemTime();
  });
}

void Clock::Halt() {
  halted_.store(true, std::memory_order_release);
  WakePacer();
  Wake();
}

void Clock::Close() {
  Halt();
  // A tick under way ends first; none starts after, as each looks at halted_ under this lock.
  { std::lock_guard<std::mutex> lock(tick_mutex_); }
  if (pacer_.joinable() && pacer_.get_id() != std::this_thread::get_id()) pacer_.join();
}

bool Clock::Take(Source stream, const std::function<void()>& at_handover, bool only_silence) {
  {
    std::lock_guard<std::mutex> lock(tick_mutex_);
    const Source held = source_.load(std::memory_order_relaxed);
    // A playback that took the clock only because no capture delivered would not have taken
    // it beside one: the capture's first samples find it playing along instead, and are not
    // left waiting behind a pace set for the output.
    const bool yields = stream == Source::kCapture && !capture_there_ && held == Source::kPlayback &&
                        playback_silent_;
    if (stream == Source::kCapture) capture_there_ = true;
    if (held == stream) return true;
    if (virtual_time_ || (Rank(held) > Rank(stream) && !yields)) return false;
    source_.store(stream, std::memory_order_release);
    playback_silent_ = stream == Source::kPlayback && only_silence;
    if (at_handover) at_handover();
  }
  WakePacer();
  return true;
}

void Clock::PlaybackSounds() {
  std::lock_guard<std::mutex> lock(tick_mutex_);
  playback_silent_ = false;
}

void Clock::GiveBack(Source stream) {
  {
    std::lock_guard<std::mutex> lock(tick_mutex_);
    if (stream == Source::kCapture) capture_there_ = false;
    if (source_.load(std::memory_order_relaxed) != stream) return;
    const Source next =
        stream == Source::kPlayback && capture_there_ ? Source::kCapture : Source::kSystem;
    source_.store(next, std::memory_order_release);
  }
  WakePacer();
}

bool Clock::RunTicks(uint64_t until_ticks, const std::function<bool()>& more) {
  if (virtual_time_) return false;
  bool go_on = true;
  bool ran = false;
  {
    std::lock_guard<std::mutex> lock(tick_mutex_);
    if (over_ || halted()) return false;
    while (ticks() < until_ticks && go_on && (!more || more())) {
      go_on = RunOne();
      ran = true;
    }
  }
  // Waking the program for no tick would cost a thread switch for nothing (the playback's
  // buffers mostly find the capture's ticks already run).
  if (ran) Wake();
  return go_on;
}

void Clock::WatchCapture() {
  uint64_t last_ticks = ticks();
  auto due = std::chrono::steady_clock::now() + kCaptureStall;
  std::unique_lock<std::mutex> watch(watch_mutex_);
  while (!halted() && source() == Source::kCapture) {
    // Woken early only when the clock changes hands or closes.
    const uint32_t seen = changes_.load(std::memory_order_acquire);
    watch_wake_.wait_until(watch, due, [&] {
      return changes_.load(std::memory_order_acquire) != seen;
    });
    const auto now = std::chrono::steady_clock::now();
    if (now < due) continue;
    const uint64_t now_ticks = ticks();
    if (now_ticks != last_ticks) {
      last_ticks = now_ticks;
      due = now + kCaptureStall;
      continue;
    }
    // The capture takes the clock back with the next samples it brings.
    watch.unlock();
    {
      std::lock_guard<std::mutex> lock(tick_mutex_);
      if (source() == Source::kCapture && ticks() == last_ticks) {
        source_.store(Source::kSystem, std::memory_order_release);
      }
    }
    watch.lock();
  }
}

void Clock::PaceSystemTime() {
  while (!halted()) {
    const uint32_t seen = changes_.load(std::memory_order_acquire);
    if (source() == Source::kCapture) {
      WatchCapture();
      continue;
    }
    if (source() != Source::kSystem) {
      // The playback runs the ticks; nothing to do until it hands the clock back.
      changes_.wait(seen, std::memory_order_acquire);
      continue;
    }
    // Time is counted from the tick the clock was taken over at.
    const auto start = std::chrono::steady_clock::now();
    const uint64_t start_ticks = ticks();
    while (!halted() && source() == Source::kSystem) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
      // Tick n falls at n * 487 / 1193181 s.
      const uint64_t due =
          start_ticks + static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed_ns) * kPitHz /
                                              (kTickClocks * 1000000000ULL));
      bool ran = false;
      {
        std::lock_guard<std::mutex> lock(tick_mutex_);
        if (over_ || halted()) return;
        if (source() != Source::kSystem) break;
        while (ticks() < due && RunOne()) ran = true;
      }
      if (ran) Wake();
      Nap(kPacePeriod);
    }
  }
}

}  // namespace machine
