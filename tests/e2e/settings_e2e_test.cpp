// The settings file and the station directory, end to end: what the file sets and what the
// command line wins, the lines it refuses (file, line, reason), the file --save-config writes,
// and where the station files go.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using e2e::Dir;
namespace fs = std::filesystem;

// The settings of a run whose $XDG_CONFIG_HOME is the test's directory.
fs::path SettingsIn(const Dir& dir) { return dir / "config" / "feldhell" / "feldhell.conf"; }

// Both variables point into the test's own directory, so a run neither reads nor changes the
// user's settings. config matches the path SettingsIn builds; data is where the --desktop runs
// below make their station directory.
std::vector<std::string> Env(const Dir& dir) {
  return {"XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_DATA_HOME=" + (dir / "data").string()};
}

void WriteSettings(const Dir& dir, const std::string& text) {
  // A new Dir has no config/feldhell yet. Directories that already exist are no error here, so a
  // test may call this again.
  fs::create_directories(SettingsIn(dir).parent_path());
  e2e::WriteFile(SettingsIn(dir), text);
}

// A station with a call sign, so that nothing asks for one.
void WriteStation(const fs::path& where) { e2e::WriteFile(where / "CALLSIGN.TXT", "DL1ABC\nNONE\n"); }

// One second of silence on virtual time: long enough for the snapshots that the tests ask for at
// 0.2 to 0.4.
const std::vector<std::string> kShortRun = {"--headless", "--fast", "--audio-in", "silence", "--duration", "1"};

// args is taken by value, so the shared kShortRun stays as it is. The additions go at the end, and
// calls can be nested.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(Settings, TheFileSetsWhatTheCommandLineLeavesAndTheCommandLineWins) {
  struct Case {
    const char* name;
    const char* settings;  // the default file's
    std::vector<std::string> args;
    std::vector<const char*> saved;  // the snapshots the run saves
    std::vector<const char*> not_saved;
  };
  // Repeated snap lines within the file add up, but one --snap on the command line replaces the
  // file's whole list: with 0.3:line.png given, file.png must not appear. The third case also has
  // leading spaces, a quoted value and an empty line, which have to be accepted.
  const Case cases[] = {
      {"the file alone", "# kept between runs\nsnap = 0.2:file.png\n", {}, {"file.png"}, {}},
      {"the command line wins", "snap = 0.2:file.png\n", {"--snap", "0.3:line.png"}, {"line.png"}, {"file.png"}},
      {"a repeatable option twice", "snap = 0.2:a.png\n  snap = \"0.4:b.png\"\n\n", {}, {"a.png", "b.png"}, {}},
      {"--no-config reads none", "snap = 0.2:file.png\n", {"--no-config"}, {}, {"file.png"}},
      {"a flag set in the file", "headless = yes\nsnap = 0.2:file.png\n", {}, {"file.png"}, {}},
  };
  for (const Case& c : cases) {
    // A new directory for each case: file.png, saved by the first case, would otherwise still be
    // there when the second checks that it was not saved.
    Dir dir;
    WriteStation(dir.path());
    WriteSettings(dir, c.settings);
    const e2e::Result r = e2e::Run(dir, With(kShortRun, c.args), Env(dir));
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    for (const char* name : c.saved) EXPECT_TRUE(fs::exists(dir / name)) << c.name << ": " << name;
    for (const char* name : c.not_saved) EXPECT_FALSE(fs::exists(dir / name)) << c.name << ": " << name;
  }
}

TEST(Settings, ConfigReadsAnotherFileAndOneThatCannotBeReadIsRefused) {
  Dir dir;
  WriteStation(dir.path());
  // The default file asks for a snapshot of its own, so default.png would show that it was read as
  // well as other.conf.
  WriteSettings(dir, "snap = 0.2:default.png\n");
  e2e::WriteFile(dir / "other.conf", "snap = 0.2:other.png\n");
  const e2e::Result other = e2e::Run(dir, With(kShortRun, {"--config", "other.conf"}), Env(dir));
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_TRUE(fs::exists(dir / "other.png"));
  EXPECT_FALSE(fs::exists(dir / "default.png"));

  // The messages give the file's name as it was typed. One without a closing newline is only the
  // start of what is expected.
  struct Case {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"--config", "missing.conf"}, "feldhell: the settings file missing.conf cannot be read: No such file or directory\n"},
      {{"--config=."}, "feldhell: the settings file . cannot be read: it is not a regular file\n"},
      {{"--config", "other.conf", "--no-config"}, "feldhell: --config reads a settings file and --no-config none"},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::Run(dir, With(kShortRun, c.args), Env(dir));
    EXPECT_EQ(r.code, 2) << c.args[0];
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // error output begins with the text; what follows it is left open.
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
  }
}

TEST(Settings, ABadLineIsRefusedWithTheFileTheLineAndTheReason) {
  struct Case {
    const char* settings;
    const char* said;  // after "feldhell: <file>, "
  };
  const Case cases[] = {
      {"rx-tone = 1500\n# fine so far\nrx-tonee = 1200\n", "line 3: no setting 'rx-tonee' (did you mean rx-tone?)"},
      {"fast\n", "line 1: 'fast' is not 'name = value'"},
      {"= 3\n", "line 1: no name before '='"},
      {"headless = maybe\n", "line 1: headless is true or false, not 'maybe'"},
      {"duration =\n", "line 1: duration takes a value, not an empty one"},
      {"duration = 2\nduration = 3\n", "line 2: duration is set a second time"},
      {"rx-tone = 99999\n", "line 1: --rx-tone takes a frequency in Hz from 300 to 3000, not '99999'"},
      {"com1 = hamlib:IC7300:/dev/ttyUSB0\n", "line 1: --com1 hamlib:IC7300:/dev/ttyUSB0: "},
      {"list-audio = true\n", "line 1: 'list-audio' is an option of one run, not a setting"},
      {"[feldhell]\n", "line 1: '[feldhell]' is not 'name = value'"},
  };
  for (const Case& c : cases) {
    Dir dir;
    WriteStation(dir.path());
    WriteSettings(dir, c.settings);
    const e2e::Result r = e2e::Run(dir, kShortRun, Env(dir));
    EXPECT_EQ(r.code, 2) << c.settings;
    EXPECT_EQ(r.err.rfind("feldhell: " + SettingsIn(dir).string() + ", " + c.said, 0), 0u) << r.err;
    // The prefix check above would let further messages pass; counting the newlines does not.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one sentence: " << r.err;
  }
}

TEST(Settings, SaveConfigWritesTheRunsOptionsWholeAndTheyReadBack) {
  Dir dir;
  WriteStation(dir.path());
  // One setting the command line will replace and one it leaves alone: the saved file has to hold
  // the new snapshot and still the 60 of tx-timeout.
  WriteSettings(dir, "snap = 0.2:old.png\ntx-timeout = 60\n");
  const e2e::Result saved =
      e2e::Run(dir, {"--rx-tone", "1500", "--com1", "rigctld", "--snap", "0.3:new.png", "--save-config"}, Env(dir));
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.err, "feldhell: saved the settings to " + SettingsIn(dir).string() + "\n");
  const std::string text = e2e::ReadFile(SettingsIn(dir));
  // The newline is part of each text, so that a longer value does not pass: "tx-timeout = 60"
  // alone would also be found in "tx-timeout = 600".
  for (const char* line : {"rx-tone = 1500\n", "com1 = rigctld\n", "snap = 0.3:new.png\n", "tx-timeout = 60\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_EQ(text.find("old.png"), std::string::npos) << "the command line's snapshot in place of the file's";
  EXPECT_EQ(text.find("save-config"), std::string::npos);
  std::vector<std::string> left;
  // Comparing the whole listing shows both that the settings file is there and that nothing lies
  // beside it. With one name expected, the order of the listing does not matter.
  for (const auto& entry : fs::directory_iterator(SettingsIn(dir).parent_path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"feldhell.conf"}) << "no temporary file left";

  // Read back: the saved file is a settings file like any other.
  const e2e::Result again = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--duration", "1", "--com1", "/dev/null"}, Env(dir));
  EXPECT_EQ(again.code, 0) << again.err;
  // This run has no --snap, so new.png can only come from the saved file.
  EXPECT_TRUE(fs::exists(dir / "new.png"));
}

TEST(StationDir, TheStationFilesAreWhereTheStationDirectorySays) {
  Dir dir;
  fs::create_directory(dir / "station");
  // No station file is written beforehand, so the call sign has to be typed. It is typed in lower
  // case and expected in capitals, with NONE as the port.
  e2e::WriteFile(dir / "keys", "@0.5 \"dl1abc\" Enter @1");
  const e2e::Result r = e2e::Run(dir, With(kShortRun, {"--keys", "keys", "--station-dir", "station"}), Env(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(e2e::ReadFile(dir / "station" / "CALLSIGN.TXT"), "DL1ABC\nNONE\n");
  EXPECT_FALSE(fs::exists(dir / "CALLSIGN.TXT"));
  // The keying port is set, and told of, in the station directory's file.
  const e2e::Result port = e2e::Run(dir, With(kShortRun, {"--station-dir", "station", "--station-port", "COM1"}), Env(dir));
  EXPECT_EQ(port.code, 0) << port.err;
  // Only the second line changes from NONE to COM1; the call sign typed in the first run is kept.
  EXPECT_EQ(e2e::ReadFile(dir / "station" / "CALLSIGN.TXT"), "DL1ABC\nCOM1\n");
  const e2e::Result unkeyed =
      e2e::Run(dir, With(kShortRun, {"--station-dir", "station", "--com2", "rigctld:localhost:1"}), Env(dir));
  // This relies on the COM1 stored by the run before: the file names COM1 while this command line
  // sets up only --com2.
  EXPECT_NE(unkeyed.err.find("the station file " + (dir / "station" / "CALLSIGN.TXT").string() + " says COM1"),
            std::string::npos)
      << unkeyed.err;

  // The desktop entry's directory is made on its first start, and kept.
  const e2e::Result desktop = e2e::Run(dir, With(kShortRun, {"--keys", "keys", "--desktop"}), Env(dir));
  EXPECT_EQ(desktop.code, 0) << desktop.err;
  // Env sets XDG_DATA_HOME to data, hence data/feldhell. It starts without a station file, so the
  // keys type the call sign again.
  const fs::path made = dir / "data" / "feldhell";
  EXPECT_EQ(desktop.err, "feldhell: made the station directory " + made.string() + "\n");
  EXPECT_EQ(e2e::ReadFile(made / "CALLSIGN.TXT"), "DL1ABC\nNONE\n");
  // No keys this time: the call sign has to come from the file the first start left.
  const e2e::Result second = e2e::Run(dir, With(kShortRun, {"--desktop"}), Env(dir));
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.err, "") << "made once";
}

TEST(StationDir, ADirectoryThatCannotTakeTheStationFileIsNamedBeforeAnyPrompt) {
  // /proc takes no new files even from root, so that case holds whatever user runs the tests.
  struct Case {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"--station-dir", "/proc"}, "feldhell: the station directory /proc is not writable"},
      {{"--station-dir", "missing"}, "feldhell: --station-dir missing: no such directory (make it first)\n"},
      {{"--station-dir", "keys"}, "feldhell: --station-dir keys: not a directory\n"},
  };
  for (const Case& c : cases) {
    Dir dir;
    // This file serves twice: as the key script of each case, and as the existing path that is not
    // a directory in the last one.
    e2e::WriteFile(dir / "keys", "@0.5 \"dl1abc\" Enter @1");
    const e2e::Result r = e2e::Run(dir, With(kShortRun, With(c.args, {"--keys", "keys"})), Env(dir));
    EXPECT_EQ(r.code, 2) << c.args[1];
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "") << "no prompt, no key taken";
  }
}

}  // namespace
