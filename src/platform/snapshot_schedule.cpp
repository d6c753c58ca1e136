/*
 * Saves screen snapshots once the machine time reaches the times asked for: the constructor sorts
 * the requests, and OnTick() walks them in that order with next_, so it need only look at the
 * earliest one still to be done.
 */
#include "platform/snapshot_schedule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/vga.h"

namespace machine {

SnapshotSchedule::SnapshotSchedule(const Vga& vga, std::vector<Request> requests)
    : vga_(vga), requests_(std::move(requests)) {
  std::stable_sort(requests_.begin(), requests_.end(),
                   [](const Request& a, const Request& b) { return a.micros < b.micros; });
}

void SnapshotSchedule::OnTick(uint64_t micros) {
  while (next_ < requests_.size() && requests_[next_].micros <= micros) {
    std::string error;
    if (!SaveSnapshot(vga_, requests_[next_].path, &error)) {
      std::fprintf(stderr, "feldhell: %s\n", error.c_str());
    }
    // A failed save is reported and then passed over as well, so each request is tried once.
    ++next_;
  }
}

// Splits at the first colon: "1.5:a:b" gives 1500000 microseconds and the path "a:b".
bool ParseSnapRequest(const std::string& text, SnapshotSchedule::Request* request) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string seconds = text.substr(0, colon);
  char* end = nullptr;
  double value = std::strtod(seconds.c_str(), &end);
  if (end != seconds.c_str() + seconds.size() || !std::isfinite(value) || value < 0) return false;
  request->micros = static_cast<uint64_t>(std::llround(value * 1e6));
  request->path = text.substr(colon + 1);
  return true;
}

}  // namespace machine
