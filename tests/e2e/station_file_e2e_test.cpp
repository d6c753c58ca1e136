// The station file end to end, the whole program headless on virtual time: a save that fails
// leaves CALLSIGN.TXT as it was and the run exits with code 2; a CALLSIGN.TXT that is no
// regular file (one that never ends, one whose open would wait) is passed over at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using e2e::Dir;
namespace fs = std::filesystem;

// A run that has not ended after this long hangs: it is killed, and the test fails.
constexpr int kHangSeconds = 30;
constexpr int kHung = 128 + SIGKILL;

e2e::Result RunWithin(const Dir& dir, const std::vector<std::string>& args,
                      const std::function<void()>& in_child = {}) {
  e2e::Limits limits;
  limits.in_child = in_child;
  return e2e::FinishWithin(dir, e2e::Start(dir, args, {}, limits), kHangSeconds);
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The file's keying port must survive a save that fails: no file is ever cut short.
TEST(StationFile, ASaveThatFailsKeepsTheOldFileSaysSoAndExitsTwo) {
  Dir dir;
  // No call sign yet, so the program asks for one and saves; the keying port is already set.
  e2e::WriteFile(dir / "CALLSIGN.TXT", "X\nCOM1\n");
  e2e::WriteFile(dir / "keys", "@0.5 \"dl1abc\" Enter @1");
  // Standard error through a pipe: the file size limit holds for the files the run writes.
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const e2e::Result r =
      RunWithin(dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", "keys", "--duration", "2"}, [&] {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
        const rlimit limit{4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        dup2(err[1], STDERR_FILENO);
      });
  close(err[1]);
  const std::string said = e2e::ReadAll(err[0]);
  close(err[0]);
  EXPECT_EQ(r.code, 2) << said;
  EXPECT_NE(said.find("feldhell: cannot save CALLSIGN.TXT (File too large): the file is left as it was\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(e2e::ReadFile(dir / "CALLSIGN.TXT"), "X\nCOM1\n") << "COM1 is not lost";
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".stderr", ".stdout", "CALLSIGN.TXT", "keys"}))
      << "no new file left behind";
}

TEST(StationFile, ACallsignFileThatIsNoRegularFileIsPassedOverAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    // After a call sign has been typed at the prompt: the file saved, or what is said.
    const char* after_save;
  };
  const Case cases[] = {
      {"a link to /dev/zero, which never ends",
       [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "CALLSIGN.TXT"); }, "DL1ABC\nNONE\n"},
      {"a FIFO, whose open waits for a writer",
       [](const fs::path& d) { mkfifo((d / "CALLSIGN.TXT").c_str(), 0600); }, "DL1ABC\nNONE\n"},
      {"a directory", [](const fs::path& d) { fs::create_directory(d / "CALLSIGN.TXT"); },
       "feldhell: cannot save CALLSIGN.TXT (Is a directory): the file is left as it was"},
  };
  for (const Case& c : cases) {
    {
      // Nobody at the prompt: the end of the input ends the program (its own code 1).
      Dir dir;
      c.setup(dir.path());
      const e2e::Result r = RunWithin(dir, {"--headless", "--fast", "--audio-in", "silence", "--duration", "60"});
      ASSERT_NE(r.code, kHung) << c.name << ": start-up hangs";
      EXPECT_EQ(r.code, 1) << c.name << ": " << r.err;
      EXPECT_EQ(r.err.rfind("feldhell: CALLSIGN.TXT is not a regular file: it is not read\n", 0), 0u)
          << c.name << ": " << r.err;
      EXPECT_NE(r.err.find("No call sign was entered"), std::string::npos) << c.name << ": " << r.err;
    }
    {
      Dir dir;
      c.setup(dir.path());
      // The blank answers the program's "Press any key" after it could not open the file.
      e2e::WriteFile(dir / "keys", "@0.5 \" dl1abc\" Enter @1");
      const e2e::Result r =
          RunWithin(dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", "keys", "--duration", "2"});
      ASSERT_NE(r.code, kHung) << c.name << ": start-up hangs";
      EXPECT_EQ(r.code, 2) << c.name << ": the file could not be read: " << r.err;
      const std::string after = c.after_save;
      if (after.rfind("feldhell: ", 0) == 0) {
        EXPECT_NE(r.err.find(after), std::string::npos) << c.name << ": " << r.err;
      } else {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "CALLSIGN.TXT"))) << c.name;
        EXPECT_EQ(e2e::ReadFile(dir / "CALLSIGN.TXT"), after) << c.name;
      }
    }
  }
}

}  // namespace

// ---- The keying port and the targets of --com1/--com2 -----------------------------------------

// A target given for a port the station file does not key is said at start-up, in one sentence
// that names the file, its line 2 and what to put there; --station-port writes that line
// through the program's own save, the file's other bytes as they were. (/dev/zero stands for
// a serial device that is there: it is never opened, since nothing is keyed.)
TEST(StationPort, ATargetThatIsNeverKeyedIsSaidAndTheOptionWritesThePort) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: a first start
    std::vector<std::string> options;
    std::string sentence;  // after "feldhell: ", with FILE for the station file's path; empty: none
    std::string after;     // the file's bytes after the run
  };
  const std::string keys_nothing = "--com1 /dev/zero keys nothing: the station file FILE ";
  const Case cases[] = {
      {"a first start", std::nullopt, {"--com1", "/dev/zero"},
       keys_nothing.substr(0, keys_nothing.size() - 1) + ", which the call-sign prompt is about to write, will say "
       "NONE on its line 2; start with --station-port COM1 to have it say COM1",
       "X1ABC\nNONE\n"},
      {"a first start with the port", std::nullopt, {"--com1", "/dev/zero", "--station-port", "COM1"}, "",
       "X1ABC\nCOM1\n"},
      {"NONE", "TEST1\nNONE\n", {"--com1", "/dev/zero"},
       keys_nothing + "says NONE on its line 2; put COM1 there, or start once with --station-port COM1, which writes it",
       "TEST1\nNONE\n"},
      {"the other port", "TEST1\nCOM1\n", {"--com2", "/dev/zero"},
       "--com2 /dev/zero keys nothing: the station file FILE says COM1 on its line 2; put COM2 there, or start once "
       "with --station-port COM2, which writes it",
       "TEST1\nCOM1\n"},
      {"no line 2", "TEST1\n", {"--com1", "/dev/zero"},
       keys_nothing + "has no line 2; put COM1 there, or start once with --station-port COM1, which writes it",
       "TEST1\n"},
      {"the option names the other port", "TEST1\nNONE\n", {"--com2", "/dev/zero", "--station-port", "com1"},
       "--com2 /dev/zero keys nothing: --station-port COM1 has line 2 of the station file FILE say COM1; give "
       "--station-port COM2 instead",
       "TEST1\nCOM1\n"},
      {"both ports given, one keyed", "TEST1\nCOM2\n", {"--com1", "/dev/zero", "--com2", "/dev/zero"}, "",
       "TEST1\nCOM2\n"},
      {"both ports given, none keyed", "TEST1\nNONE\n", {"--com1", "/dev/zero", "--com2", "/dev/zero"},
       "--com1 /dev/zero and --com2 /dev/zero key nothing: the station file FILE says NONE on its line 2; put COM1 "
       "or COM2 there, or start once with --station-port COM1, which writes it",
       "TEST1\nNONE\n"},
      {"/dev/null keys nothing on purpose", "TEST1\nNONE\n", {"--com1", "/dev/null"}, "", "TEST1\nNONE\n"},
      {"the port set, every other byte kept", "TEST1\r\n  NONE\r\nnotes\n", {"--station-port", "COM2"}, "",
       "TEST1\r\n  COM2\r\nnotes\n"},
      {"the port added", "TEST1", {"--station-port", "COM1"}, "", "TEST1\nCOM1\n"},
      {"the port already there: the file is not written", "TEST1\nCOM1", {"--station-port", "COM1"}, "",
       "TEST1\nCOM1"},
  };
  for (const Case& c : cases) {
    Dir dir;
    if (c.file) e2e::WriteFile(dir / "CALLSIGN.TXT", *c.file);
    e2e::WriteFile(dir / "call.keys", "@0.5 \"X1ABC\" Enter\n");
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "silence", "--duration", "2"};
    if (!c.file) args.insert(args.end(), {"--keys", "call.keys"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    const e2e::Result r = RunWithin(dir, args);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    std::string expected = c.sentence;
    const std::size_t at = expected.find("FILE");
    if (at != std::string::npos) expected.replace(at, 4, (fs::canonical(dir.path()) / "CALLSIGN.TXT").string());
    EXPECT_EQ(r.err, expected.empty() ? "" : "feldhell: " + expected + "\n") << c.name;
    EXPECT_EQ(e2e::ReadFile(dir / "CALLSIGN.TXT"), c.after) << c.name;
    for (const std::string& name : Names(dir.path()))
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << c.name << ": " << name << " left behind";
  }
}

// The port --station-port writes is the one the program keys at once, in the same run.
TEST(StationPort, TheProgramKeysThePortTheOptionWrote) {
  for (const char* port : {"COM1", "COM2"}) {
    Dir dir;
    e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n");
    e2e::WriteFile(dir / "tx.keys", "@0.2 F10 @1.0 Esc @1.5 Esc\n");
    const e2e::Result r = RunWithin(dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", "tx.keys",
                                          "--trace-ports", "trace.txt", "--com1", "/dev/null", "--com2", "/dev/null",
                                          "--station-port", port, "--duration", "3"});
    EXPECT_EQ(r.code, 0) << port << ": " << r.err;
    const unsigned mcr = std::string(port) == "COM1" ? 0x3FC : 0x2FC;
    std::vector<std::string> keying;
    for (const std::string& line : e2e::Lines(e2e::ReadFile(dir / "trace.txt"))) {
      unsigned long long micros = 0;
      unsigned at = 0, value = 0;
      if (std::sscanf(line.c_str(), "%llu %x %x", &micros, &at, &value) == 3 && (at == 0x3FC || at == 0x2FC))
        keying.push_back(std::to_string(at == mcr) + ":" + std::to_string(value));
    }
    EXPECT_EQ(keying, (std::vector<std::string>{"1:2", "1:0"})) << port << ": RTS of that port up, then down";
    EXPECT_EQ(e2e::ReadFile(dir / "CALLSIGN.TXT"), std::string("TEST1\n") + port + "\n");
  }
}

TEST(StationPort, AnUnknownPortIsRefused) {
  Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n");
  const e2e::Result r = RunWithin(dir, {"--headless", "--fast", "--duration", "1", "--station-port", "COM3"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "feldhell: --station-port takes NONE, COM1 or COM2, not 'COM3'\n");
  EXPECT_EQ(e2e::ReadFile(dir / "CALLSIGN.TXT"), "TEST1\nNONE\n");
}
