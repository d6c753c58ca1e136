// What it costs a sound callback to have its ticks run on another thread rather than its own:
// a callback's 52 ticks (1024 frames at 48000 Hz) run where the callback is, against the same
// ticks asked of a thread that waits for work and wakes the callback once they have run (the
// playback's case: it needs the sound before it returns). The ticks' own work is left light,
// so that the difference is the two wake-ups. Measured warm, both threads spinning up from a
// futex wait each time; a thread that has slept for milliseconds takes longer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "machine/clock/clock.h"

namespace {

constexpr uint64_t kTicksPerCallback = 52;

// A clock on real time whose ticks only move it on.
struct LightClock {
  LightClock()
      : clock(false, [this] {
          clock.AdvanceTick();
          return true;
        }, nullptr) {}
  machine::Clock clock;
};

void BM_TicksOnTheCallbacksThread(benchmark::State& state) {
  LightClock light;
  for (auto _ : state) {
    light.clock.RunTicks(light.clock.ticks() + kTicksPerCallback);
  }
  benchmark::DoNotOptimize(light.clock.ticks());
  state.SetLabel("per callback of 52 ticks");
}
BENCHMARK(BM_TicksOnTheCallbacksThread);

void BM_TicksHandedToAnotherThread(benchmark::State& state) {
  LightClock light;
  std::atomic<uint64_t> asked{0};
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    uint64_t seen = 0;
    for (;;) {
      asked.wait(seen, std::memory_order_acquire);
      if (stop.load(std::memory_order_acquire)) return;
      seen = asked.load(std::memory_order_acquire);
      light.clock.RunTicks(seen);
      done.store(seen, std::memory_order_release);
      done.notify_one();
    }
  });
  uint64_t target = 0;
  for (auto _ : state) {
    target += kTicksPerCallback;
    asked.store(target, std::memory_order_release);
    asked.notify_one();
    for (uint64_t d = done.load(std::memory_order_acquire); d < target; d = done.load(std::memory_order_acquire)) {
      done.wait(d, std::memory_order_acquire);
    }
  }
  stop.store(true, std::memory_order_release);
  asked.fetch_add(1, std::memory_order_release);
  asked.notify_one();
  runner.join();
  state.SetLabel("per callback of 52 ticks, with the two wake-ups");
}
BENCHMARK(BM_TicksHandedToAnotherThread)->UseRealTime();

}  // namespace
