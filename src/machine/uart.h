// A PC serial port's UART (8250/16550 register layout), reduced to what keys a transmitter:
// the modem control register, whose RTS and DTR bits drive the port's two output lines.
#pragma once

#include <cstdint>

#include "machine/port_bus.h"

namespace machine {

// The port's two modem-control output lines, as the host provides them (a tty, a test fake).
class SerialLines {
 public:
  virtual ~SerialLines() = default;
  // Puts the lines to these levels (true = asserted).
  virtual void Set(bool rts, bool dtr) = 0;
};

class Uart : public PortDevice {
 public:
  static constexpr uint16_t kCom1Base = 0x3F8;
  static constexpr uint16_t kCom2Base = 0x2F8;
  static constexpr uint16_t kPorts = 8;

  // Offsets from the base port.
  static constexpr uint16_t kModemControl = 4;
  static constexpr uint16_t kLineStatus = 5;
  static constexpr uint16_t kInterruptId = 2;

  // `lines` may be null: the register still works, nothing outside follows it. It must
  // outlive the device.
  Uart(uint16_t base, SerialLines* lines);

  // Maps the eight registers at base..base+7.
  void Attach(PortBus& bus);
  uint16_t base() const { return base_; }

  uint8_t Read(uint16_t port) override;
  void Write(uint16_t port, uint8_t value) override;

  uint8_t modem_control() const { return modem_control_; }

 private:
  uint16_t base_;
  SerialLines* lines_;
  // At power-up and after a reset the register is 0: both lines are off.
  uint8_t modem_control_ = 0;
};

}  // namespace machine
