// The FM tone driver, seen from the ports: the register writes it makes, their settling
// reads, the frequency conversion, keying on and off, and the detection.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "program/card/fm.h"
#include "fm_recorder.h"
#include "machine/machine.h"
#include "machine/vga.h"

namespace {

using fmtest::FmRecorder;
using fmtest::RegWrite;
using fmtest::ToString;
namespace fh = dos::program;

// Gives each test its own machine with a recorder on the FM ports, so every port access of the
// driver is logged in order. Tests act through the driver's functions and then read the log with
// Take(), which also empties it. Patches and tones belong to the driver rather than to this
// fixture, so a test that plays a tone loads its patch first.
class FmDriver : public ::testing::Test {
 protected:
  FmDriver() { m.ports().Map(fmtest::kIndexPort, fmtest::kDataPort, &chip); }

  // The register writes since the last call, after checking their settling reads.
  std::vector<RegWrite> Take() {
    std::string error;
    std::vector<int> extra = fmtest::ExtraReads(chip.accesses, &error);
    EXPECT_EQ(error, "");
    // Entry 0 counts the reads before the first write. Detection polls the status on purpose and
    // so has extra reads; tests that run it look at chip.writes directly instead of calling
    // Take().
    for (std::size_t i = 0; i < extra.size(); ++i) EXPECT_EQ(extra[i], 0) << "after write " << i;
    // A copy, because Clear() empties the recorder's own list.
    std::vector<RegWrite> writes = chip.writes;
    chip.Clear();
    return writes;
  }

  void LoadSine(int ch) {
    fh::FM_LOAD_PATCH(ch, fh::FM_GET_PATCH_SINE());
    // Drops the patch's writes so that the next Take() shows only what the test itself causes.
    chip.Clear();
  }

  machine::Machine m{machine::Options{}};
  FmRecorder chip;
};

TEST_F(FmDriver, RegisterWriteIsIndexSixReadsDataThirtyFiveReads) {
  fh::fm_set_reg(0xA0, 0x2D);
  // 1 index write + 6 reads + 1 data write + 35 reads = 43.
  ASSERT_EQ(chip.accesses.size(), 43u);
  EXPECT_TRUE(chip.accesses[0].write);
  EXPECT_EQ(chip.accesses[0].port, 0x388);
  EXPECT_EQ(chip.accesses[0].value, 0xA0);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_FALSE(chip.accesses[i].write) << i;
    EXPECT_EQ(chip.accesses[i].port, 0x388) << i;
  }
  EXPECT_TRUE(chip.accesses[7].write);
  EXPECT_EQ(chip.accesses[7].port, 0x389);
  EXPECT_EQ(chip.accesses[7].value, 0x2D);
  // The wait after the data write also reads the index port, not the data port just written.
  for (int i = 8; i < 43; ++i) {
    EXPECT_FALSE(chip.accesses[i].write) << i;
    EXPECT_EQ(chip.accesses[i].port, 0x388) << i;
  }
}

TEST_F(FmDriver, OperatorAndChannelOffsets) {
  struct Case {
    const char* name;
    int ch;
    int op;
    int reg;
  };
  // Channels go in groups of three, with groups 8 registers apart and the carrier 3 above its
  // modulator: offset = ch % 3 + 8 * (ch / 3), plus 3 for the carrier. Channel 8's carrier is 2 +
  // 16 + 3 = 21, so 0x20 becomes 0x35.
  const Case cases[] = {
      {"ch0 mod", 0, 0, 0x20}, {"ch0 car", 0, 1, 0x23}, {"ch1 mod", 1, 0, 0x21},
      {"ch1 car", 1, 1, 0x24}, {"ch2 car", 2, 1, 0x25}, {"ch3 mod", 3, 0, 0x28},
      {"ch3 car", 3, 1, 0x2B}, {"ch5 car", 5, 1, 0x2D}, {"ch6 mod", 6, 0, 0x30},
      {"ch6 car", 6, 1, 0x33}, {"ch8 mod", 8, 0, 0x32}, {"ch8 car", 8, 1, 0x35},
      {"any op but 0 is the carrier", 4, 7, 0x2C},
  };
  for (const Case& c : cases) {
    fh::fm_set_op_reg(0x20, c.ch, c.op, 0x5A);
    EXPECT_EQ(Take(), (std::vector<RegWrite>{{c.reg, 0x5A}})) << c.name;
  }
  // Channel registers have no such grouping: the channel number is simply added.
  fh::fm_set_ch_reg(0xC0, 4, 0x01);
  EXPECT_EQ(Take(), (std::vector<RegWrite>{{0xC4, 0x01}}));
}

TEST(FmBlockFnum, Conversions) {
  struct Case {
    const char* name;
    int16_t freq;
    uint16_t expected;
  };
  // The block sits above the ten F-number bits, and the lowest block whose F-number stays under
  // 1024 is taken. The values fit F = freq * 2^(20 - block) / 50000, rounded down: 440 Hz gives
  // 1153 in block 3, too large, and 576 in block 4, hence 4 * 1024 + 576 = 0x1240. 0xFFFF cannot
  // be a real result, as the largest is 0x1FFF.
  const Case cases[] = {
      {"0 Hz", 0, 0x0000},
      {"1 Hz: block 0, F 20", 1, 20},
      {"48 Hz: the highest in block 0", 48, 1006},
      {"49 Hz: block 1, F 513", 49, 1024 + 513},
      {"440 Hz: block 4, F 576", 440, 0x1240},
      {"850 Hz: block 5, F 557", 850, 0x162D},
      {"6249 Hz: block 7, F 1023", 6249, 0x1FFF},
      {"6250 Hz: above block 7", 6250, 0xFFFF},
      {"32767 Hz", 32767, 0xFFFF},
      {"-1 is 65535 Hz", -1, 0xFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(fh::fm_get_block_fnum(c.freq), c.expected) << c.name;
}

// Each operator register is written for the modulator and then the carrier, with the channel's
// 0xC0 register last. Any write to 0xA0 or 0xB0 would show up as an extra entry and fail the
// comparison.
TEST_F(FmDriver, LoadPatchProgramsBothOperatorsWithoutKeying) {
  fh::FM_LOAD_PATCH(4, fh::FM_GET_PATCH_SINE());
  // Channel 4: modulator at offset 9, carrier at 12.
  const std::vector<RegWrite> expected = {
      {0x29, 0x00}, {0x2C, 0x21}, {0x49, 0x3F}, {0x4C, 0x00}, {0x69, 0x00}, {0x6C, 0xDF},
      {0x89, 0x00}, {0x8C, 0x0E}, {0xE9, 0x00}, {0xEC, 0x00}, {0xC4, 0x00},
  };
  EXPECT_EQ(ToString(Take()), ToString(expected));
}

TEST_F(FmDriver, ResetZeroesEveryRegisterThenEnablesWaveforms) {
  fh::FM_RESET();
  const std::vector<RegWrite> writes = Take();
  // 0xF5 = 245 registers zeroed, plus the final write. That one has to follow the sweep, which
  // zeroes register 0x01 as well.
  ASSERT_EQ(writes.size(), 246u);
  for (int reg = 0x01; reg <= 0xF5; ++reg)
    EXPECT_EQ(writes[reg - 1], (RegWrite{reg, 0})) << "register " << reg;
  EXPECT_EQ(writes.back(), (RegWrite{0x01, 0x20}));
}

TEST_F(FmDriver, PlayToneWrites) {
  struct Case {
    const char* name;
    int16_t freq;
    int vol;
    std::vector<RegWrite> expected;
  };
  // The multiplier m scales the low four bits of 0x20 and 0x23, and the frequency is divided by m
  // to match. 0x43 takes 63 - vol, so volume 40 gives 23 = 0x17. 850 Hz converts to 0x162D: 0x2D
  // goes to 0xA0, and 0x16 with the key-on bit 0x20 makes 0x36 for 0xB0. The sine patch's
  // modulator multiplier is 0 and stays 0 for every m.
  const Case cases[] = {
      {"850 Hz full volume", 850, 63,
       {{0x20, 0x00}, {0x23, 0x21}, {0x43, 0x00}, {0xA0, 0x2D}, {0xB0, 0x36}}},
      {"6249 Hz, m = 1", 6249, 63,
       {{0x20, 0x00}, {0x23, 0x21}, {0x43, 0x00}, {0xA0, 0xFF}, {0xB0, 0x3F}}},
      // 3125 Hz: block 7, F-number 512.
      {"6250 Hz, m = 2", 6250, 63,
       {{0x20, 0x00}, {0x23, 0x22}, {0x43, 0x00}, {0xA0, 0x00}, {0xB0, 0x3E}}},
      // 4095 Hz: block 7, F-number 670 (0x29E).
      {"32767 Hz, m = 8", 32767, 63,
       {{0x20, 0x00}, {0x23, 0x28}, {0x43, 0x00}, {0xA0, 0x9E}, {0xB0, 0x3E}}},
      {"volume 0 is full attenuation", 850, 0,
       {{0x20, 0x00}, {0x23, 0x21}, {0x43, 0x3F}, {0xA0, 0x2D}, {0xB0, 0x36}}},
      {"volume 40", 850, 40,
       {{0x20, 0x00}, {0x23, 0x21}, {0x43, 0x17}, {0xA0, 0x2D}, {0xB0, 0x36}}},
  };
  LoadSine(0);
  for (const Case& c : cases) {
    EXPECT_EQ(fh::FM_PLAY_TONE(0, c.freq, c.vol), 1) << c.name;
    EXPECT_EQ(ToString(Take()), ToString(c.expected)) << c.name;
  }
}

TEST_F(FmDriver, UnrepresentableFrequencyWritesNothing) {
  struct Case {
    const char* name;
    int16_t freq;
  };
  // Read as unsigned, -32768 would be 32768 Hz, which m = 8 could bring down to 4096 Hz; it must
  // be refused all the same.
  const Case cases[] = {{"-1", -1}, {"-7", -7}, {"-850", -850}, {"-32768", -32768}};
  LoadSine(0);
  for (const Case& c : cases) {
    EXPECT_EQ(fh::FM_PLAY_TONE(0, c.freq, 63), 0) << c.name;
    // Checks accesses rather than writes, so even a stray read on the ports fails.
    EXPECT_TRUE(chip.accesses.empty()) << c.name;
  }
  // A tone still stops with what the last good FM_PLAY_TONE left.
  fh::FM_PLAY_TONE(0, 850, 63);
  // The refused call must not disturb the remembered 0xB0 value: the stop still writes 0x16, the
  // high byte of 850 Hz without key-on.
  fh::FM_PLAY_TONE(0, -1, 63);
  chip.Clear();
  fh::FM_STOP_TONE(0);
  EXPECT_EQ(Take(), (std::vector<RegWrite>{{0xB0, 0x16}}));
}

TEST_F(FmDriver, PlayToneKeepsPatchBitsAndLimitsMultiplier) {
  // Carrier: tremolo + sustain, multiplier 4, level scaling 3; modulator: vibrato, multiplier 2.
  const fh::PATCH patch = {{0x42, 0xA4}, {0x10, 0xC5}, {0, 0}, {0, 0}, {0, 0}, 0};
  // Only the multiplier and level fields may change. The carrier's level byte 0xC5 keeps its top
  // two bits and gets attenuation 0 for volume 63, giving 0xC0; the modulator's level is not
  // written again.
  fh::FM_LOAD_PATCH(2, &patch);
  chip.Clear();
  EXPECT_EQ(fh::FM_PLAY_TONE(2, 850, 63), 1);
  EXPECT_EQ(ToString(Take()),
            ToString({{0x22, 0x42}, {0x25, 0xA4}, {0x45, 0xC0}, {0xA2, 0x2D}, {0xB2, 0x36}}));
  // 6250 Hz needs m = 2: multipliers 4 and 8.
  EXPECT_EQ(fh::FM_PLAY_TONE(2, 6250, 63), 1);
  EXPECT_EQ(ToString(Take()),
            ToString({{0x22, 0x44}, {0x25, 0xA8}, {0x45, 0xC0}, {0xA2, 0x00}, {0xB2, 0x3E}}));
  // 12500 Hz needs m = 4: the carrier's multiplier would be 16.
  EXPECT_EQ(fh::FM_PLAY_TONE(2, 12500, 63), 0);
  EXPECT_TRUE(chip.accesses.empty());
}

TEST_F(FmDriver, StopToneClearsOnlyTheKeyOnBit) {
  struct Case {
    const char* name;
    int16_t freq;
    int expected_b0;
  };
  const Case cases[] = {{"850 Hz", 850, 0x16}, {"6250 Hz", 6250, 0x1E}, {"440 Hz", 440, 0x12}};
  LoadSine(0);
  for (const Case& c : cases) {
    fh::FM_PLAY_TONE(0, c.freq, 63);
    chip.Clear();
    fh::FM_STOP_TONE(0);
    // Stopping twice must write the same value again; toggling the bit instead of clearing it
    // would key the tone back on.
    fh::FM_STOP_TONE(0);
    EXPECT_EQ(Take(), (std::vector<RegWrite>{{0xB0, c.expected_b0}, {0xB0, c.expected_b0}}))
        << c.name;
  }
}

TEST_F(FmDriver, StopToneOnAChannelNeverStarted) {
  // Channel 7 is played by no test.
  fh::FM_STOP_TONE(7);
  EXPECT_EQ(Take(), (std::vector<RegWrite>{{0xB7, 0x00}}));
}

TEST_F(FmDriver, DetectionSequence) {
  EXPECT_EQ(fh::FM_DETECT(), 1);
  std::string error;
  // Seven entries for six writes, as entry 0 stands for the time before the first. The reads after
  // the timer start are 125 + 1 = 126.
  const std::vector<int> extra = fmtest::ExtraReads(chip.accesses, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(ToString(chip.writes), ToString({{0x04, 0x60},
                                             {0x04, 0x80},
                                             {0x02, 0xFF},
                                             {0x04, 0x21},
                                             {0x04, 0x60},
                                             {0x04, 0x80}}));
  // Status 1 after the flag reset; the 125 waiting reads and status 2 after the start.
  EXPECT_EQ(extra, (std::vector<int>{0, 0, 1, 0, 126, 0, 0}));
}

TEST_F(FmDriver, DetectionLooksAtTheTopThreeStatusBits) {
  struct Case {
    const char* name;
    uint8_t status1;
    uint8_t status2;
    int expected;
  };
  // Detection succeeds when the top three bits are 000 in the first status and 110 in the second:
  // 0x1F and 0xDF pass, while 0xE0 fails because of the timer 2 flag.
  const Case cases[] = {
      {"chip answers", 0x00, 0xC0, 1},
      {"low bits are not looked at", 0x1F, 0xDF, 1},
      {"interrupt flag already set", 0x80, 0xC0, 0},
      {"timer 1 flag already set", 0x40, 0xC0, 0},
      {"timer 2 flag already set", 0x20, 0xC0, 0},
      {"timer never ran out", 0x00, 0x00, 0},
      {"timer 1 flag without interrupt", 0x00, 0x40, 0},
      {"interrupt without timer 1 flag", 0x00, 0x80, 0},
      {"timer 2 ran out instead", 0x00, 0xA0, 0},
      {"both timers ran out", 0x00, 0xE0, 0},
      {"nothing on the bus", 0xFF, 0xFF, 0},
  };
  for (const Case& c : cases) {
    FmRecorder fake;
    fake.status_idle = c.status1;
    fake.status_running = c.status2;
    m.ports().Map(fmtest::kIndexPort, fmtest::kDataPort, &fake);
    EXPECT_EQ(fh::FM_DETECT(), c.expected) << c.name;
  }
  // The last fake went out of scope with the loop, so the ports must point at a live recorder
  // again.
  m.ports().Map(fmtest::kIndexPort, fmtest::kDataPort, &chip);
}

TEST_F(FmDriver, SetupResetsAndLoadsSevenChannels) {
  fh::fm_setup();
  const std::vector<RegWrite>& writes = chip.writes;
  // 6 writes from the detection, 246 from the reset and 11 for each of the seven patches: 329 in
  // all.
  ASSERT_EQ(writes.size(), 6u + 246u + 7u * 11u);
  // After the detection and the reset, channel by channel: 11 writes ending at 0xC0 + ch.
  for (int ch = 0; ch < 7; ++ch)
    EXPECT_EQ(writes[6 + 246 + ch * 11 + 10], (RegWrite{0xC0 + ch, 0x00})) << "channel " << ch;
  EXPECT_EQ(writes[6 + 246 + 7 * 11 - 2], (RegWrite{0xE0 + 16 + 3, 0x00}));  // channel 6 carrier
  EXPECT_EQ(m.vga().TextRows().find("ERROR"), std::string::npos);
}

TEST_F(FmDriver, SetupWithoutChipReportsAndWaitsForAKey) {
  m.ports().Map(fmtest::kIndexPort, fmtest::kDataPort, nullptr);  // reads give 0xFF
  // Queued beforehand so that the wait for a key finds one at once; the count of 0 afterwards
  // shows that setup consumed it.
  ASSERT_TRUE(m.keyboard().Push(0x1C0D));
  fh::fm_setup();
  EXPECT_EQ(m.keyboard().Count(), 0u);
  const std::string rows = m.vga().TextRows();
  // The first message ends its line; the second waits on the next one.
  EXPECT_EQ(rows.compare(0, 23, "ERROR: FM not detected "), 0) << rows;
  // Each row is 80 characters and a line break, so the second row starts at offset 81. The message
  // has 23 characters, which is also where the cursor stops.
  EXPECT_EQ(rows.compare(81, 23, "Press any key to return"), 0) << rows;
  EXPECT_EQ(m.vga().cursor_row(), 1);
  EXPECT_EQ(m.vga().cursor_column(), 23);

  // Nothing but the detection reached the chip.
  m.ports().Map(fmtest::kIndexPort, fmtest::kDataPort, &chip);
  // The recorder answers again, but its timer never runs out. Detection fails, and the write count
  // stays at 6 with neither reset nor patches.
  chip.status_running = 0x00;
  fh::fm_setup();
  EXPECT_EQ(chip.writes.size(), 6u);
}

}  // namespace
