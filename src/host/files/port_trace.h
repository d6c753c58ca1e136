// The port trace (--trace-ports): one line per port write, "<microseconds> <port hex> <value
// hex>". A trace that can no longer be written (a full disk, a reader that has gone away) is
// reported once and stops; the run goes on without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "machine/machine.h"

namespace machine {

class PortTrace {
 public:
  // Creates the file; throws std::runtime_error naming it when it cannot.
  PortTrace(const std::string& path, ErrorReport report);
  ~PortTrace();
  PortTrace(const PortTrace&) = delete;
  PortTrace& operator=(const PortTrace&) = delete;

  // Any thread: stdio keeps the lines whole.
  void Write(uint64_t micros, uint16_t port, uint8_t value);
  // Writes out what is buffered and closes the file; a failure is reported (once, with any
  // earlier one).
  void Close();

  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  // Says why the trace stops, the first time only.
  void Fail(int error);

  std::string path_;
  ErrorReport report_;
  std::FILE* file_ = nullptr;
  // Lines are gathered into large writes: a receiving run writes the mixer and the FM chip
  // thousands of times a second.
  std::unique_ptr<char[]> buffer_;
  std::atomic<bool> failed_{false};
};

}  // namespace machine
