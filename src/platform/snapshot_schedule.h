// Screen snapshots at given machine times (--snap SECONDS:FILE).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace machine {

class SnapshotSchedule : public TickHook {
 public:
  struct Request {
    uint64_t micros;
    std::string path;
  };
  SnapshotSchedule(const Vga& vga, std::vector<Request> requests);
  void OnTick(uint64_t micros) override;

 private:
  const Vga& vga_;
  std::vector<Request> requests_;  // sorted by time
  std::size_t next_ = 0;
};

// Parses "SECONDS:FILE"; false when it is not of that form.
bool ParseSnapRequest(const std::string& text, SnapshotSchedule::Request* request);

}  // namespace machine
