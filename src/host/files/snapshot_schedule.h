// Screen snapshots at given machine times (--snap SECONDS:FILE).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "machine/machine.h"

namespace host {

class SnapshotSchedule : public machine::TickHook {
 public:
  struct Request {
    uint64_t micros;
    std::string path;
  };
  // A snapshot that cannot be written, and one whose time the run never reached, go to
  // `report`.
  SnapshotSchedule(const machine::Vga& vga, std::vector<Request> requests, machine::ErrorReport report);
  void OnTick(uint64_t micros) override;
  void OnEnd() override;

 private:
  const machine::Vga& vga_;
  std::vector<Request> requests_;  // sorted by time
  std::size_t next_ = 0;
  machine::ErrorReport report_;
  uint64_t last_micros_ = 0;  // the machine time of the latest tick
};

// Parses "SECONDS:FILE" with SECONDS from 0 to kMaxRunSeconds; false when it is not of that
// form.
bool ParseSnapRequest(const std::string& text, SnapshotSchedule::Request* request);

}  // namespace host
