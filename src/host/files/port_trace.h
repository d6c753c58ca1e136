// The port trace (--trace-ports): one line per port write, "<microseconds> <port hex> <value
// hex>". A trace that can no longer be written (a full disk, a reader that has gone away) is
// reported once and stops; the run goes on without it.
//
// A file or a device is written as the lines come. A pipe, a FIFO or a socket is written by a
// thread of the trace's own, so that a reader that does not read never holds the
// machine's ticks: the lines wait for it in a queue of a bounded size. With `wait_for_reader`
// (virtual time, whose trace must be whole) a full queue waits until the reader has taken some;
// without, on real time, a reader that lets it fill is not keeping up and the trace stops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "machine/machine.h"
#include "machine/outputs_underway.h"

namespace host {

class PortTrace {
 public:
  // The lines a pipe's reader may fall behind by: on virtual time, before the trace waits for
  // it; on real time, before the trace stops.
  static constexpr std::size_t kVirtualQueueBytes = 8 * 1024;
  static constexpr std::size_t kRealTimeQueueBytes = 8 * 1024 * 1024;

  // Creates the file; throws std::runtime_error naming it when it cannot, or when it is a FIFO
  // that nobody reads.
  PortTrace(const std::string& path, machine::ErrorReport report, bool wait_for_reader = false);
  ~PortTrace();
  PortTrace(const PortTrace&) = delete;
  PortTrace& operator=(const PortTrace&) = delete;

  // Any thread: the lines stay whole.
  void Write(uint64_t micros, uint16_t port, uint8_t value);
  // Writes out what is buffered or queued (waiting for a pipe's reader to take it) and closes
  // the file; a failure is reported (once, with any earlier one).
  void Close();

  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  // Says why the trace stops, the first time only.
  void Fail(const std::string& why);
  void Fail(int error);
  void WriterLoop();

  std::string path_;
  machine::ErrorReport report_;
  bool wait_for_reader_;
  std::unique_ptr<machine::OutputUnderway> underway_;
  std::FILE* file_ = nullptr;  // a file or a device
  // Lines are gathered into large writes: a receiving run writes the mixer and the FM chip
  // thousands of times a second.
  std::unique_ptr<char[]> buffer_;
  std::atomic<bool> failed_{false};

  // A pipe: the queue and its writer.
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string queue_;
  bool closing_ = false;
  std::thread writer_;
};

}  // namespace host
