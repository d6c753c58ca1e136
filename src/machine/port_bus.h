// The I/O port space: a table from port number to device. An unmapped port reads 0xFF and
// drops writes, as on a PC bus with nothing listening.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace machine {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint8_t Read(uint16_t port) = 0;
  virtual void Write(uint16_t port, uint8_t value) = 0;
};

class PortBus {
 public:
  PortBus() { devices_.fill(nullptr); }

  // A null device leaves the ports unmapped.
  void Map(uint16_t first, uint16_t last, PortDevice* device) {
    for (uint32_t p = first; p <= last; ++p) devices_[p] = device;
  }

  uint8_t Read(uint16_t port) {
    PortDevice* device = devices_[port];
    return device ? device->Read(port) : 0xFF;
  }

  void Write(uint16_t port, uint8_t value) {
    if (trace_) trace_(port, value);
    if (PortDevice* device = devices_[port]) device->Write(port, value);
  }

  // Called with every write, mapped or not, before it reaches its device: the port trace.
  void SetTrace(std::function<void(uint16_t, uint8_t)> trace) { trace_ = std::move(trace); }

 private:
  std::array<PortDevice*, 0x10000> devices_;
  std::function<void(uint16_t, uint8_t)> trace_;
};

}  // namespace machine
