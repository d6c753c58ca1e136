// The UART: its modem control register drives RTS and DTR, read back for the program's
// read-modify-write; COM1 and COM2 each at their own ports.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/port_bus.h"
#include "machine/uart.h"

namespace {

using machine::Uart;

// Records every change the device asks of its lines.
class FakeLines : public machine::SerialLines {
 public:
  struct Change {
    bool rts;
    bool dtr;
    bool operator==(const Change&) const = default;
  };
  void Set(bool rts, bool dtr) override { changes.push_back({rts, dtr}); }
  std::vector<Change> changes;
};

class Com1And2 : public ::testing::Test {
 protected:
  Com1And2() {
    com1.Attach(bus);
    com2.Attach(bus);
  }
  // The program's keying and unkeying of a port: read the register, change RTS, write back.
  void Key(uint16_t mcr) { bus.Write(mcr, bus.Read(mcr) | 0x02); }
  void Unkey(uint16_t mcr) { bus.Write(mcr, bus.Read(mcr) & 0xFD); }

  FakeLines lines1;
  FakeLines lines2;
  Uart com1{Uart::kCom1Base, &lines1};
  Uart com2{Uart::kCom2Base, &lines2};
  machine::PortBus bus;
};

TEST_F(Com1And2, RegisterBitsDriveRtsAndDtr) {
  struct Case {
    const char* name;
    std::vector<uint8_t> writes;
    std::vector<FakeLines::Change> changes;
  };
  const Case cases[] = {
      {"RTS alone", {0x02}, {{true, false}}},
      {"DTR alone", {0x01}, {{false, true}}},
      {"both, then both off", {0x03, 0x00}, {{true, true}, {false, false}}},
      {"RTS, then DTR instead", {0x02, 0x01}, {{true, false}, {false, true}}},
      {"the other bits move no line", {0x04, 0x08, 0x10, 0xE0, 0x00}, {}},
      {"a rewrite of the same lines is no change", {0x02, 0x0A, 0x02}, {{true, false}}},
      {"all bits", {0xFF}, {{true, true}}},
  };
  for (const Case& c : cases) {
    FakeLines lines;
    Uart uart(Uart::kCom1Base, &lines);
    for (uint8_t value : c.writes) uart.Write(0x3FC, value);
    EXPECT_EQ(lines.changes, c.changes) << c.name;
    EXPECT_EQ(uart.Read(0x3FC), c.writes.back()) << c.name;
  }
}

TEST_F(Com1And2, KeyingKeepsTheOtherBits) {
  bus.Write(0x3FC, 0x09);  // DTR and OUT2, as another program may have left them
  Key(0x3FC);
  EXPECT_EQ(bus.Read(0x3FC), 0x0B);
  Unkey(0x3FC);
  EXPECT_EQ(bus.Read(0x3FC), 0x09);
  const std::vector<FakeLines::Change> expected = {{false, true}, {true, true}, {false, true}};
  EXPECT_EQ(lines1.changes, expected);
}

TEST_F(Com1And2, EachPortKeysOnlyItsOwnLines) {
  struct Case {
    const char* name;
    uint16_t mcr;
    FakeLines* keyed;
    FakeLines* other;
  };
  const Case cases[] = {{"COM1", 0x3FC, &lines1, &lines2}, {"COM2", 0x2FC, &lines2, &lines1}};
  for (const Case& c : cases) {
    c.keyed->changes.clear();
    c.other->changes.clear();
    Key(c.mcr);
    Unkey(c.mcr);
    const std::vector<FakeLines::Change> expected = {{true, false}, {false, false}};
    EXPECT_EQ(c.keyed->changes, expected) << c.name;
    EXPECT_TRUE(c.other->changes.empty()) << c.name;
  }
}

TEST_F(Com1And2, OtherRegistersReadAsIdleAndIgnoreWrites) {
  struct Case {
    uint16_t offset;
    uint8_t value;
  };
  // Receive buffer, interrupt enable, interrupt id (none pending), line control, modem
  // control, line status (transmitter empty), modem status, scratch.
  const Case cases[] = {{0, 0x00}, {1, 0x00}, {2, 0x01}, {3, 0x00},
                        {4, 0x00}, {5, 0x60}, {6, 0x00}, {7, 0x00}};
  for (uint16_t base : {Uart::kCom1Base, Uart::kCom2Base}) {
    for (const Case& c : cases) {
      if (c.offset != Uart::kModemControl) bus.Write(base + c.offset, 0xFF);
    }
    for (const Case& c : cases) {
      EXPECT_EQ(bus.Read(base + c.offset), c.value) << std::hex << base << "+" << c.offset;
    }
  }
  EXPECT_TRUE(lines1.changes.empty());
  EXPECT_TRUE(lines2.changes.empty());
}

TEST_F(Com1And2, PortsOutsideTheEightAreNotDecoded) {
  for (uint16_t port : {0x3F7, 0x400, 0x2F7, 0x300}) {
    EXPECT_EQ(bus.Read(port), 0xFF) << std::hex << port;
  }
}

TEST(Uart, WorksWithoutLines) {
  Uart uart(Uart::kCom2Base, nullptr);
  uart.Write(0x2FC, 0x03);
  EXPECT_EQ(uart.Read(0x2FC), 0x03);
  EXPECT_EQ(uart.modem_control(), 0x03);
}

}  // namespace
