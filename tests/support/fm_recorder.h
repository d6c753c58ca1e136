// A stand-in for the FM chip that records what the driver does at 0x388/0x389: every access,
// and the register writes decoded from them. Its status port answers `status_idle` until
// timer 1 is started and `status_running` after, which is all the detection looks at.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "machine/port_bus.h"

namespace fmtest {

constexpr uint16_t kIndexPort = 0x388;
constexpr uint16_t kDataPort = 0x389;

struct RegWrite {
  int reg;
  int value;
  bool operator==(const RegWrite&) const = default;
};

inline std::string ToString(const std::vector<RegWrite>& writes) {
  std::string text;
  char buffer[16];
  for (const RegWrite& w : writes) {
    std::snprintf(buffer, sizeof buffer, "%02X<-%02X ", w.reg, w.value);
    text += buffer;
  }
  return text;
}

class FmRecorder : public machine::PortDevice {
 public:
  struct Access {
    bool write;
    uint16_t port;
    uint8_t value;
  };

  uint8_t Read(uint16_t port) override {
    if (keep_accesses) accesses.push_back({false, port, 0});
    return timer1_started_ ? status_running : status_idle;
  }

  void Write(uint16_t port, uint8_t value) override {
    if (keep_accesses) accesses.push_back({true, port, value});
    if (port == kIndexPort) {
      index_ = value;
      return;
    }
    writes.push_back({index_, value});
    // Register 4 without its flag-reset bit 7 and with its start bit 0 runs timer 1.
    if (index_ == 0x04 && (value & 0x81) == 0x01) timer1_started_ = true;
  }

  void Clear() {
    accesses.clear();
    writes.clear();
  }

  bool keep_accesses = true;
  uint8_t status_idle = 0x00;
  uint8_t status_running = 0xC0;
  std::vector<Access> accesses;
  std::vector<RegWrite> writes;

 private:
  uint8_t index_ = 0;
  bool timer1_started_ = false;
};

// Checks that the accesses are register writes each made of an index write, 6 status reads,
// a data write and 35 status reads. Returns the status reads found beyond those after each
// write (and before the first, at index 0 of a vector one longer than the writes), or an
// error message in `error`.
inline std::vector<int> ExtraReads(const std::vector<FmRecorder::Access>& log, std::string* error) {
  std::vector<int> extra(1, 0);
  auto is_status_read = [&](std::size_t i) {
    return i < log.size() && !log[i].write && log[i].port == kIndexPort;
  };
  std::size_t i = 0;
  while (i < log.size()) {
    if (is_status_read(i)) {
      ++extra.back();
      ++i;
      continue;
    }
    if (!(log[i].write && log[i].port == kIndexPort)) {
      *error = "access " + std::to_string(i) + " is not an index write";
      return extra;
    }
    for (int k = 1; k <= 6; ++k)
      if (!is_status_read(i + k)) {
        *error = "fewer than 6 reads after the index write at " + std::to_string(i);
        return extra;
      }
    if (!(i + 7 < log.size() && log[i + 7].write && log[i + 7].port == kDataPort)) {
      *error = "no data write after the index write at " + std::to_string(i);
      return extra;
    }
    for (int k = 8; k <= 42; ++k)
      if (!is_status_read(i + k)) {
        *error = "fewer than 35 reads after the data write at " + std::to_string(i + 7);
        return extra;
      }
    i += 43;
    extra.push_back(0);
  }
  return extra;
}

}  // namespace fmtest
