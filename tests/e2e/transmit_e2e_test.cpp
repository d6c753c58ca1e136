// Transmit mode through the whole program: F10 on the receive screen, the transmit screen's
// snapshot, the keying line of the port the station file names, and the Morse identification
// in the port trace, headless on virtual time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using e2e::Dir;

struct TraceWrite {
  unsigned long long micros;
  unsigned port;
  unsigned value;
};

std::vector<TraceWrite> ReadTrace(const e2e::fs::path& path) {
  std::vector<TraceWrite> writes;
  for (const std::string& line : e2e::Lines(e2e::ReadFile(path))) {
    TraceWrite w{};
    if (std::sscanf(line.c_str(), "%llu %x %x", &w.micros, &w.port, &w.value) == 3) {
      writes.push_back(w);
    }
  }
  return writes;
}

class TransmitE2e : public ::testing::Test {
 protected:
  e2e::Result Run(const std::string& station, const std::string& keys, double duration) {
    e2e::WriteFile(dir / "CALLSIGN.TXT", station);
    e2e::WriteFile(dir / "tx.keys", keys);
    e2e::Result r =
        e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", "tx.keys",
                       "--trace-ports", "trace.txt", "--com1", "/dev/null", "--com2", "/dev/null",
                       "--snap", "0.7:tx.png", "--duration", std::to_string(duration)});
    trace = ReadTrace(dir / "trace.txt");
    return r;
  }
  Dir dir;
  std::vector<TraceWrite> trace;
};

TEST_F(TransmitE2e, F10ShowsTheTransmitScreenWithTheTypeAheadWaiting) {
  e2e::WriteFile(dir / "CQ.MSG", "CQ CQ\n");
  e2e::Result r = Run("TEST1\nNONE\n", "@0.2 \"HELLO\" F10 @1.5 Esc @1.7 Esc", 10);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> rows = e2e::Lines(e2e::ReadFile(dir / "tx.png.txt"));
  ASSERT_EQ(rows.size(), 25u);
  auto row = [&](int n) {
    std::string s = rows[n - 1];
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  EXPECT_EQ(row(1), std::string(19, ' ') + "F E L D H E L L   T R A N S M I S S I O N");
  EXPECT_EQ(row(3), "<ESC> to return to Reception");
  EXPECT_EQ(row(7), "F6 to clear TX Buffer");
  EXPECT_EQ(row(9), "<backspace> to correct errors (but be quick!)");
  EXPECT_EQ(row(10), "Master Gain = -10dB") << "the start-up master level";
  EXPECT_EQ(row(12), ".MSG files available :");
  EXPECT_EQ(row(14), "1 CQ.MSG");
  // The receive screen takes one key a frame: F10 comes at about 0.52 s. "H" left at once;
  // the rest waits in the echo window (E leaves 0.36 s later).
  EXPECT_EQ(row(20), "ELLO");
}

TEST_F(TransmitE2e, TheStationFilesPortIsKeyedOnlyWhileTransmitting) {
  struct Case {
    const char* name;
    const char* mech;
    unsigned mcr;  // 0 for none
  };
  const Case cases[] = {{"COM1", "COM1", 0x3FC}, {"COM2", "COM2", 0x2FC}, {"none", "NONE", 0}};
  for (const Case& c : cases) {
    e2e::Result r = Run(std::string("TEST1\n") + c.mech + "\n", "@0.2 F10 @1.0 Esc @1.5 Esc", 10);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    std::vector<TraceWrite> keying;
    for (const TraceWrite& w : trace)
      if (w.port == 0x3FC || w.port == 0x2FC) keying.push_back(w);
    if (c.mcr == 0) {
      EXPECT_TRUE(keying.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(keying.size(), 2u) << c.name;
    EXPECT_EQ(keying[0].port, c.mcr) << c.name;
    EXPECT_EQ(keying[0].value, 0x02u) << c.name << ": RTS up on entry";
    EXPECT_EQ(keying[1].port, c.mcr) << c.name;
    EXPECT_EQ(keying[1].value, 0x00u) << c.name << ": RTS down on leaving";
    // Keyed after F10 at 0.2 s (taken at the end of a receive frame), unkeyed after Esc at 1 s.
    EXPECT_GT(keying[0].micros, 200000u) << c.name;
    EXPECT_LT(keying[0].micros, 300000u) << c.name;
    EXPECT_GT(keying[1].micros, 1000000u) << c.name;
    EXPECT_LT(keying[1].micros, 1100000u) << c.name;
  }
}

TEST_F(TransmitE2e, MorseIdentificationInThePortTrace) {
  e2e::Result r = Run("K9\nNONE\n", "@0.2 F10 @0.5 F5 @4.5 Esc @5.0 Esc", 10);
  ASSERT_EQ(r.code, 0) << r.err;
  // Key-on and key-off of channel 0 (0xB0 written with 0x36 and 0x16), from F5 on.
  std::vector<std::pair<bool, unsigned long long>> keying;
  int index = -1;
  for (const TraceWrite& w : trace) {
    if (w.port == 0x388) index = static_cast<int>(w.value);
    if (w.port == 0x389 && index == 0xB0 && w.micros >= 500000)
      keying.push_back({w.value == 0x36, w.micros});
  }
  // D -.. E . (space) K -.- 9 ----. : element starts hand-worked in ms from the first.
  const std::vector<long long> starts_ms = {0,    267,  401,  735,  1469, 1736,
                                            1870, 2337, 2604, 2871, 3138, 3405};
  std::vector<unsigned long long> starts;
  for (const auto& [on, micros] : keying)
    if (on) starts.push_back(micros);
  ASSERT_GE(starts.size(), starts_ms.size());
  for (std::size_t i = 0; i < starts_ms.size(); ++i) {
    const double at_ms = static_cast<double>(starts[i] - starts[0]) / 1000.0;
    EXPECT_NEAR(at_ms, static_cast<double>(starts_ms[i]), 0.05) << "element " << i;
  }
}

}  // namespace
