#include "machine/uart.h"

namespace machine {

namespace {

// Modem control register, base + 4:
//   7 6 5   4       3      2      1     0
//   0 0 0   LOOP    OUT2   OUT1   RTS   DTR
// RTS and DTR drive the port's output lines (a set bit asserts the line). OUT1, OUT2 and the
// loop-back bit have no line of their own here; the register keeps them for the program,
// which changes one bit by reading, masking and writing back.
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;

// Line status, base + 5:
//   7      6      5      4    3    2    1    0
//   FIFO   TEMT   THRE   BI   FE   PE   OE   DR
// Nothing is ever received or sent: the transmitter is empty and no byte waits.
constexpr uint8_t kLineStatusIdle = 0x60;
// Interrupt identification, base + 2: bit 0 set = no interrupt pending.
constexpr uint8_t kNoInterruptPending = 0x01;

}  // namespace

Uart::Uart(uint16_t base, SerialLines* lines) : base_(base), lines_(lines) {}

void Uart::Attach(PortBus& bus) {
  bus.Map(base_, static_cast<uint16_t>(base_ + kPorts - 1), this);
}

uint8_t Uart::Read(uint16_t port) {
  switch (port - base_) {
    case kModemControl:
      return modem_control_;
    case kLineStatus:
      return kLineStatusIdle;
    case kInterruptId:
      return kNoInterruptPending;
    default:
      // Receive buffer, interrupt enable, line control, modem status, scratch: no line is
      // set up or read, so they all read as after power-up.
      return 0x00;
  }
}

void Uart::Write(uint16_t port, uint8_t value) {
  if (port - base_ != kModemControl) return;
  const uint8_t lines_before = modem_control_ & (kMcrRts | kMcrDtr);
  modem_control_ = value;
  const uint8_t lines_now = value & (kMcrRts | kMcrDtr);
  // Only a change reaches the host: the program rewrites the register to flip a single bit.
  if (lines_ && lines_now != lines_before) lines_->Set((value & kMcrRts) != 0, (value & kMcrDtr) != 0);
}

}  // namespace machine
