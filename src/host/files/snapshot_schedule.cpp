/*
 * Saves screens at set machine times, driven by ticks. The constructor sorts the requests, OnTick
 * moves next_ past those that are due, and OnEnd reports the ones still beyond it.
 */
#include "host/files/snapshot_schedule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "machine/command_line.h"
#include "host/files/snapshot.h"
#include "machine/vga.h"

namespace host {
namespace {

// As the user wrote it (2.5), or to the hundredth (the end of a run, 1999995 us: 2.00).
std::string Seconds(uint64_t micros, const char* format = "%g") {
  char text[32];
  std::snprintf(text, sizeof text, format, static_cast<double>(micros) / 1e6);
  return text;
}

}  // namespace

SnapshotSchedule::SnapshotSchedule(const machine::Vga& vga, std::vector<Request> requests, machine::ErrorReport report)
    : vga_(vga), requests_(std::move(requests)), report_(std::move(report)) {
  // OnTick looks only at the front request, so the order must hold; requests for the same time
  // keep the order they were given in.
  std::stable_sort(requests_.begin(), requests_.end(),
                   [](const Request& a, const Request& b) { return a.micros < b.micros; });
}

void SnapshotSchedule::OnTick(uint64_t micros) {
  last_micros_ = micros;
  // One tick may pass several times: at 1500000, requests for 1.0 s and 1.2 s are both saved,
  // showing the screen as it is now.
  while (next_ < requests_.size() && requests_[next_].micros <= micros) {
    std::string error;
    if (!SaveSnapshot(vga_, requests_[next_].path, &error) && report_) report_(error);
    // Advances after a failed save too, so it is reported once and not retried.
    ++next_;
  }
}

void SnapshotSchedule::OnEnd() {
  if (!report_) return;
  for (std::size_t i = next_; i < requests_.size(); ++i) {
    report_("--snap " + Seconds(requests_[i].micros) + ":" + requests_[i].path +
            " is not saved: the run ended at " + Seconds(last_micros_, "%.2f") + " s");
  }
}

bool ParseSnapRequest(const std::string& text, SnapshotSchedule::Request* request) {
  // Only the first colon splits, so "2.5:a:b.png" gives 2500000 microseconds and the path
  // "a:b.png".
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  double value = 0;
  std::string error;
  if (!machine::ParseNumberOption("--snap", text.substr(0, colon), {"a number of seconds", 0, machine::kMaxRunSeconds},
                         &value, &error))
    return false;
  request->micros = static_cast<uint64_t>(std::llround(value * 1e6));
  request->path = text.substr(colon + 1);
  return true;
}

}  // namespace host
