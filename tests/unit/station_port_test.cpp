// The station file's keying port as the run reads and writes it from outside the program: the
// word the program takes, the file's bytes with a new port and nothing else changed.
#include <gtest/gtest.h>

#include <string>

#include "entry/station_port.h"

namespace {

TEST(StationPortWord, ThePortIsTheSecondWordAsTheProgramReadsIt) {
  struct Case {
    std::string bytes;
    const char* word;
    const char* keyed;
  };
  const Case cases[] = {
      {"TEST1\nCOM1\n", "COM1", "COM1"},
      {"TEST1\r\nCOM2\r\n", "COM2", "COM2"},
      {"  TEST1   COM2", "COM2", "COM2"},  // any white space between the words
      {"TEST1\nNONE\n", "NONE", "NONE"},
      {"TEST1\ncom1\n", "com1", "NONE"},      // the program compares as it stands
      {"TEST1\nCOM1X\n", "COM1X", "NONE"},
      {"TEST1\n", "", "NONE"},
      {"", "", "NONE"},
  };
  for (const Case& c : cases) {
    const entry::StationPort port = entry::StationPortOf(c.bytes);
    EXPECT_EQ(port.word, c.word) << c.bytes;
    EXPECT_EQ(port.keyed, c.keyed) << c.bytes;
  }
}

TEST(StationPortWord, ANewPortChangesOnlyThatWord) {
  struct Case {
    std::string bytes;
    std::string after;
  };
  const Case cases[] = {
      {"TEST1\nNONE\n", "TEST1\nCOM1\n"},
      {"TEST1\r\nNONE\r\nnotes: the old rig\n", "TEST1\r\nCOM1\r\nnotes: the old rig\n"},
      {"TEST1 NONE", "TEST1 COM1"},
      {std::string("TEST1\nCOM2\n\0tail", 16), std::string("TEST1\nCOM1\n\0tail", 16)},
      {"TEST1", "TEST1\nCOM1\n"},      // no port yet: the next line
      {"TEST1\n", "TEST1\nCOM1\n"},
      {"", "X\nCOM1\n"},               // nothing at all: the call sign the prompt asks for
      {" \n", " \nX\nCOM1\n"},
  };
  for (const Case& c : cases) {
    const std::string after = entry::WithStationPort(c.bytes, "COM1");
    EXPECT_EQ(after, c.after) << c.bytes;
    EXPECT_EQ(entry::StationPortOf(after).keyed, "COM1") << c.bytes;
  }
}

TEST(StationPortWord, TheOptionTakesThePortsInAnyCase) {
  EXPECT_EQ(entry::ParseStationPort("com1"), "COM1");
  EXPECT_EQ(entry::ParseStationPort("Com2"), "COM2");
  EXPECT_EQ(entry::ParseStationPort("none"), "NONE");
  for (const char* bad : {"COM3", "COM", "1", "COM1 ", ""}) EXPECT_FALSE(entry::ParseStationPort(bad)) << bad;
}

}  // namespace
