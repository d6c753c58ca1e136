/*
 * Tests the Sb16 model directly through its ports, then the program's driver against that model
 * inside a Machine. The ports used are base+4 and base+5 for the mixer's index and data, base+6
 * for reset, and base+0xA, +0xC and +0xE for DSP data, commands and read status. The driver tests
 * watch port traffic with a Recorder or a trace, so they pin the order of accesses as well as the
 * resulting state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "program/card/dsp.h"
#include "machine/machine.h"
#include "machine/sb16.h"

namespace {

using machine::Machine;
using machine::Options;
using machine::Sb16;

// Records every port access that reaches it and answers like an empty bus.
struct Recorder : machine::PortDevice {
  std::vector<uint16_t> touched;
  uint8_t Read(uint16_t port) override {
    // Reads and writes go into one list without distinction, so tests judge by the number and
    // addresses of accesses.
    touched.push_back(port);
    return 0xFF;
  }
  void Write(uint16_t port, uint8_t) override { touched.push_back(port); }
};

Options card_at(unsigned base) {
  Options o;
  o.fast = true;
  o.sb_base = base;
  return o;
}

TEST(Sb16, ResetHandshakeAnswersAA) {
  Sb16 card(0x220);
  EXPECT_EQ(card.Read(0x22E) & 0x80, 0) << "nothing to read before a reset";
  card.Write(0x226, 1);
  // The reset takes effect as a pulse, 1 then 0, after which 0xAA waits to be read.
  card.Write(0x226, 0);
  EXPECT_NE(card.Read(0x22E) & 0x80, 0);
  EXPECT_EQ(card.Read(0x22A), 0xAA);
  // Reading the data port consumed the byte, so the status bit drops again.
  EXPECT_EQ(card.Read(0x22E) & 0x80, 0);
}

TEST(Sb16, DirectInputConvertsTheCurrentSample) {
  Sb16 card(0x220);
  card.Write(0x224, 0x43);
  card.Write(0x225, 0x01);  // AGC off, as the program sets it
  card.SetInput(201);
  EXPECT_EQ(card.Read(0x22C) & 0x80, 0) << "ready for a command";
  card.Write(0x22C, 0x20);
  ASSERT_NE(card.Read(0x22E) & 0x80, 0);
  EXPECT_EQ(card.Read(0x22A), 201) << "microphone at 0 dB, AGC off after start-up";
}

TEST(Sb16, MicrophoneVolumeAndRoutingShapeTheInput) {
  Sb16 card(0x220);
  auto convert = [&](uint8_t sample) {
    card.SetInput(sample);
    card.Write(0x22C, 0x20);
    return card.Read(0x22A);
  };
  auto mixer = [&](uint8_t reg, uint8_t value) {
    card.Write(0x224, reg);
    card.Write(0x225, value);
  };
  mixer(0x43, 0x01);  // fixed gain
  EXPECT_EQ(convert(228), 228);
  // The level sits in the top five bits: 0xF8 is 31, and 0xE0 is 28, three 2 dB steps lower. The
  // 100 above mid-scale in 228 then becomes about 50.
  mixer(0x3A, 0xF8 - (3 << 3));  // field 28: -6 dB, about half
  EXPECT_EQ(convert(228), 128 + 50);
  // Bit 0 selects the microphone; 0x18 leaves it clear, whereas the receive settings use 0x19.
  mixer(0x3D, 0x18);
  mixer(0x3E, 0x18);  // microphone routed to neither channel
  EXPECT_EQ(convert(228), 128);
}

TEST(Sb16, InputFollowsEveryMixerWriteAndTheMixerReset) {
  Sb16 card(0x220);
  auto mixer = [&](uint8_t reg, uint8_t value) {
    card.Write(0x224, reg);
    card.Write(0x225, value);
  };
  struct Case {
    const char* name;
    uint8_t reg;
    uint8_t value;
    uint8_t expected;  // what an input of 228 becomes
  };
  // The AGC's first sample: level 100, so the gain is 64/100 and 100 becomes 64.
  const Case cases[] = {
      {"AGC off, 0 dB", 0x43, 0x01, 228},
      {"-6 dB", 0x3A, 0xF8 - (3 << 3), 128 + 50},
      {"back to 0 dB", 0x3A, 0xF8, 228},
      {"mixer reset: 0 dB with the AGC on", 0x00, 0x00, 128 + 64},
      {"AGC off again", 0x43, 0x01, 228},
  };
  // One card serves all rows, so each builds on the registers left by those before; reordering
  // them changes the expected values.
  for (const Case& c : cases) {
    mixer(c.reg, c.value);
    card.SetInput(228);
    card.Write(0x22C, 0x20);
    EXPECT_EQ(card.Read(0x22A), c.expected) << c.name;
  }
}

TEST(Sb16, MixerRegistersHoldWhatIsWritten) {
  Sb16 card(0x240);
  card.Write(0x244, 0x3A);
  EXPECT_EQ(card.Read(0x245), 0xF8) << "microphone powers up at 0 dB";
  // The index written once stays selected through the read, the write and the second read.
  card.Write(0x245, 0xD7);
  EXPECT_EQ(card.Read(0x245), 0xD7);
  EXPECT_EQ(card.mixer(0x3A), 0xD7);
}

TEST(CardDriver, FindsTheCardAt0x240AfterSkipping0x220) {
  Machine m(card_at(0x240));
  dos::program::initdsp();
  EXPECT_EQ(dos::program::iobase, 0x240u);
}

TEST(CardDriver, CardAt0x220LeavesTheOtherBasesUntouched) {
  Machine m(card_at(0x220));
  Recorder others;
  // Covers 0x240 to 0x28F, so a probe that went on past 0x220 would be recorded.
  m.ports().Map(0x240, 0x28F, &others);
  dos::program::initdsp();
  EXPECT_EQ(dos::program::iobase, 0x220u);
  EXPECT_TRUE(others.touched.empty());
}

TEST(CardDriver, SkippedBaseGetsNoResetPulse) {
  Machine m(card_at(0x260));
  Recorder empty;
  m.ports().Map(0x220, 0x22F, &empty);
  dos::program::initdsp();
  EXPECT_EQ(dos::program::iobase, 0x260u);
  // A reset pulse would add two more entries, so a count of one rules it out.
  ASSERT_EQ(empty.touched.size(), 1u) << "only the presence read";
  EXPECT_EQ(empty.touched[0], 0x220);
}

TEST(CardDriver, SaveThenRestoreWritesBackTheSameValuesInOrder) {
  Machine m(card_at(0x220));
  dos::program::initdsp();
  signed char saved[dos::program::kSavedMixerRegisters];
  dos::program::save_sb16_paras(saved);
  dos::program::sb16_rx_settings();
  // Shows that the receive settings really changed a saved register, so the restore has something
  // to undo.
  EXPECT_EQ(dos::program::mixerread(0x30), 0xD0);

  std::vector<std::pair<uint16_t, uint8_t>> writes;
  // Installed only now, so that the list holds nothing but the restore's writes.
  m.ports().SetTrace([&](uint16_t port, uint8_t value) { writes.emplace_back(port, value); });
  dos::program::restore_sb16_paras(saved);
  // 24 registers, 0x30 to 0x47, each taking an index write and a data write.
  ASSERT_EQ(writes.size(), 48u);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(writes[2 * i].first, 0x224);
    EXPECT_EQ(writes[2 * i].second, 0x30 + i);
    EXPECT_EQ(writes[2 * i + 1].first, 0x225);
    // The saved values are signed, so 0xD0 is held as -48; the cast makes both sides compare
    // alike.
    EXPECT_EQ(static_cast<signed char>(writes[2 * i + 1].second), saved[i]);
  }
  EXPECT_EQ(m.card()->mixer(0x3A), 0xF8);
}

TEST(CardDriver, RxSettingsAreTheTwelveWritesInOrder) {
  Machine m(card_at(0x220));
  dos::program::initdsp();
  std::vector<uint8_t> data;
  m.ports().SetTrace([&](uint16_t port, uint8_t value) { data.push_back(value); (void)port; });
  dos::program::sb16_rx_settings();
  // Register and value alternate, so twelve settings give 24 bytes.
  const std::vector<uint8_t> expected = {
      0x3C, 0x00, 0x3D, 0x19, 0x3E, 0x19, 0x43, 0x01, 0x44, 0x00, 0x45, 0x00,
      0x46, 0xF0, 0x47, 0xF0, 0x34, 0xD0, 0x35, 0xD0, 0x30, 0xD0, 0x31, 0xD0};
  EXPECT_EQ(data, expected);
}

}  // namespace
