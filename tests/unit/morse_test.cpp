// The Morse identification: the schedule of tone and silence for each character, and cwid on
// a virtual-time machine, its key-on and key-off times to the millisecond and how it takes the
// timer from the keyer and gives it back.
#include "program/tx/morse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tx_rig.h"

namespace {

namespace fh = dos::program;
using fh::cwstep;

// A character's schedule as dots and dashes; checks that every element is followed by the
// 67 ms element gap and the character by the 200 ms gap.
std::string Elements(const std::vector<cwstep>& steps, std::string* error) {
  std::string sent;
  std::size_t i = 0;
  while (i + 1 < steps.size()) {
    const cwstep& e = steps[i];
    if (!e.tone || (e.ms != 67 && e.ms != 200)) {
      *error = "step " + std::to_string(i) + " is no element";
      return sent;
    }
    sent += e.ms == 200 ? '-' : '.';
    if (steps[i + 1].tone || steps[i + 1].ms != 67) {
      *error = "no element gap after step " + std::to_string(i);
      return sent;
    }
    i += 2;
  }
  if (i + 1 != steps.size() || steps[i].tone || steps[i].ms != 200)
    *error = "no character gap at the end";
  return sent;
}

std::vector<cwstep> Schedule(const char* text) {
  cwstep steps[fh::kCwStepsMax + 1];
  const int n = fh::cwschedule(text, steps, fh::kCwStepsMax);
  return std::vector<cwstep>(steps, steps + n);
}

TEST(MorseSchedule, EveryCharacterOfTheTables) {
  struct Case {
    char c;
    const char* sent;
  };
  // The international code for letters and digits, and the signs as this station sends them.
  const Case cases[] = {
      {',', "--..--"}, {'-', ""},       {'.', ".-.-.-"}, {'/', "-..-."},  {'0', "-----"},
      {'1', ".----"},  {'2', "..---"},  {'3', "...--"},  {'4', "....-"},  {'5', "....."},
      {'6', "-...."},  {'7', "--..."},  {'8', "---.."},  {'9', "----."},  {':', "...-.-"},
      {';', ".-.-."},  {'<', "-....-"}, {'=', "-...-"},  {'>', ".-.--."}, {'?', "..--.."},
      {'@', ""},       {'A', ".-"},     {'B', "-..."},   {'C', "-.-."},   {'D', "-.."},
      {'E', "."},      {'F', "..-."},   {'G', "--."},    {'H', "...."},   {'I', ".."},
      {'J', ".---"},   {'K', "-.-"},    {'L', ".-.."},   {'M', "--"},     {'N', "-."},
      {'O', "---"},    {'P', ".--."},   {'Q', "--.-"},   {'R', ".-."},    {'S', "..."},
      {'T', "-"},      {'U', "..-"},    {'V', "...-"},   {'W', ".--"},    {'X', "-..-"},
      {'Y', "-.--"},   {'Z', "--.."},
  };
  ASSERT_EQ(std::size(cases), 47u);
  for (const Case& c : cases) {
    const char text[2] = {c.c, '\0'};
    std::string error;
    EXPECT_EQ(Elements(Schedule(text), &error), c.sent) << c.c;
    EXPECT_EQ(error, "") << c.c;
  }
}

TEST(MorseSchedule, CharactersOutsideTheTablesSendOnlyTheCharacterGap) {
  const char* cases[] = {"a", "z", "!", "+", "[", "^", "\x7F", "\x80", "\xFF", "\x01"};
  for (const char* c : cases) {
    const std::vector<cwstep> steps = Schedule(c);
    ASSERT_EQ(steps.size(), 1u) << int(static_cast<unsigned char>(c[0]));
    EXPECT_FALSE(steps[0].tone);
    EXPECT_EQ(steps[0].ms, 200);
  }
}

TEST(MorseSchedule, DeAndTheWordGap) {
  const std::vector<std::pair<bool, int>> expected = {
      {true, 200},  {false, 67}, {true, 67},   {false, 67}, {true, 67}, {false, 67},  // D -..
      {false, 200},                                                                   // its gap
      {true, 67},   {false, 67}, {false, 200},                                        // E .
      {false, 400},                                                                   // space
  };
  std::vector<std::pair<bool, int>> got;
  for (const cwstep& s : Schedule("DE ")) got.push_back({s.tone, s.ms});
  EXPECT_EQ(got, expected);
}

TEST(MorseSchedule, StaysWithinItsBounds) {
  // Only the first 12 characters are looked at: "DE " and 9 of the call sign.
  EXPECT_EQ(Schedule("EEEEEEEEEEEEEEEE").size(), 12u * 3);
  // The longest identification fits the step count it is given.
  EXPECT_EQ(Schedule("DE ,,,,,,,,,").size(), 7u + 3 + 1 + 9 * 13);
  // A short array is filled and not passed.
  cwstep steps[5];
  steps[4] = cwstep{true, 12345};
  EXPECT_EQ(fh::cwschedule("0", steps, 4), 4);
  EXPECT_EQ(steps[4].ms, 12345);
}

class Cwid : public ::testing::Test {
 protected:
  // The keyer installed and sounding the first pixels of a full block, as transmit mode has it
  // in the middle of an on run.
  Cwid() {
    dos::RESETTIMER();
    fh::arm_keyer_counters();
    dos::GRABTIMER();
    dos::SETTIMERHANDLER(0, 2450, fh::txsampler);
    fh::transchar(0x7F);
    for (int i = 0; i < 25; ++i) dos::idle();
    r.trace.clear();
  }

  // Runs cwid; returns the key-on and key-off times relative to its start, in microseconds,
  // and its duration in `length_us`.
  std::vector<std::pair<bool, int64_t>> Run(uint64_t* length_us) {
    const uint64_t start = r.m.micros();
    fh::cwid();
    *length_us = r.m.micros() - start;
    std::vector<std::pair<bool, int64_t>> keying;
    for (const txrig::FmWrite& w : r.Keying())
      keying.push_back({w.value == txrig::kKeyOn850, static_cast<int64_t>(w.micros - start)});
    return keying;
  }

  txrig::Rig r;
};

TEST_F(Cwid, KeysDeAndTheCallSignToTheMillisecond) {
  std::strcpy(fh::callsign, "TE");
  uint64_t length_us = 0;
  const auto keying = Run(&length_us);
  // Hand-worked from the waits: dot 67, dash 200, element gap 67, character gap 200, space 400.
  const std::vector<std::pair<bool, int64_t>> expected_ms = {
      {true, 0},    {false, 200},  {true, 267}, {false, 334}, {true, 401}, {false, 468},  // D
      {true, 735},  {false, 802},                                                         // E
      {true, 1469}, {false, 1669},                                                        // T
      {true, 1936}, {false, 2003},                                                        // E
  };
  ASSERT_EQ(keying.size(), expected_ms.size());
  for (std::size_t i = 0; i < keying.size(); ++i) {
    EXPECT_EQ(keying[i].first, expected_ms[i].first) << i;
    EXPECT_NEAR(keying[i].second, expected_ms[i].second * 1000, 20) << "keying write " << i;
  }
  // The last element gap and the character gap before the keyer comes back.
  EXPECT_NEAR(static_cast<double>(length_us), 2270000.0, 20.0);
}

TEST_F(Cwid, EveryElementIsAFullToneStart) {
  std::strcpy(fh::callsign, "E");
  uint64_t length_us = 0;
  Run(&length_us);
  const std::vector<txrig::FmWrite> writes = r.FmWrites();
  // D E E: five elements, each the five writes of FM_PLAY_TONE and one of FM_STOP_TONE.
  ASSERT_EQ(writes.size(), 5u * 6);
  const std::vector<std::pair<int, int>> element = {{0x20, 0x00}, {0x23, 0x21}, {0x43, 0x00},
                                                    {0xA0, 0x2D}, {0xB0, 0x36}, {0xB0, 0x16}};
  for (std::size_t i = 0; i < writes.size(); ++i)
    EXPECT_EQ(std::make_pair(writes[i].reg, writes[i].value), element[i % 6]) << "write " << i;
}

TEST_F(Cwid, CallSignCharactersOutsideTheTablesSendNothing) {
  struct Case {
    const char* name;
    const char* callsign;
    std::size_t keying_writes;
    double length_ms;
  };
  const Case cases[] = {
      // D E and the space take 1469 ms; each unknown character 200 ms of silence.
      {"lower case and the at sign", "a@", 8, 1469 + 200 + 200},
      {"signs outside the tables", "!+[", 8, 1469 + 600},
      {"a code above 0x7F", "\xC4", 8, 1469 + 200},
      {"an empty call sign", "", 8, 1469},
  };
  for (const Case& c : cases) {
    std::strcpy(fh::callsign, c.callsign);
    r.trace.clear();
    uint64_t length_us = 0;
    const auto keying = Run(&length_us);
    EXPECT_EQ(keying.size(), c.keying_writes) << c.name;
    EXPECT_NEAR(static_cast<double>(length_us), c.length_ms * 1000, 20.0) << c.name;
  }
}

TEST_F(Cwid, CallSignIsReadNoFurtherThanNineCharacters) {
  std::memset(fh::callsign, 'E', sizeof fh::callsign);  // no terminator
  uint64_t length_us = 0;
  const auto keying = Run(&length_us);
  EXPECT_EQ(keying.size(), 2u * (3 + 1 + 9));
  EXPECT_NEAR(static_cast<double>(length_us), (1469 + 9 * 334) * 1000.0, 50.0);
}

TEST_F(Cwid, TakesTheTimerFromTheKeyerAndGivesItBackUntouched) {
  std::strcpy(fh::callsign, "E");
  ASSERT_EQ(fh::tone_on, 1) << "the block is sounding";
  const int16_t la = fh::lacount.load(), lb = fh::lbcount.load(), decim = fh::txdecim;
  int16_t lb_during = -1, decim_during = -1;
  r.schedule->At(r.m.micros() / 1e6 + 0.5, [&](uint64_t) {
    lb_during = fh::lbcount.load();
    decim_during = fh::txdecim;
  });
  uint64_t length_us = 0;
  const auto keying = Run(&length_us);
  // The sounding tone runs on into the first dash of the D: no key-off first.
  ASSERT_FALSE(keying.empty());
  EXPECT_TRUE(keying[0].first);
  EXPECT_EQ(lb_during, lb) << "no keyer while the identification is sent";
  EXPECT_EQ(decim_during, decim);
  EXPECT_EQ(fh::lacount.load(), la);
  EXPECT_EQ(fh::lbcount.load(), lb);
  EXPECT_EQ(fh::txdecim, decim);
  EXPECT_EQ(fh::tone_on, 0);

  // The keyer is back: within ten ticks it takes the next on pixel and starts the tone again.
  r.trace.clear();
  for (int i = 0; i < 10; ++i) dos::idle();
  EXPECT_EQ(fh::lbcount.load(), lb + 1);
  const std::vector<txrig::FmWrite> after = r.Keying();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].value, txrig::kKeyOn850);
}

}  // namespace
