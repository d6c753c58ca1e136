// The sound-card host's own time: when a device's buffer came or went, to measure how long
// samples wait and how far the output lags. Only the hosts read it; the machine's time is its
// clock's.
#pragma once

#include <chrono>
#include <cstdint>

namespace host {

// The steady clock, in nanoseconds.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace host
