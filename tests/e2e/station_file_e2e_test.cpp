// The station file end to end, the whole program headless on virtual time: a save that fails
// leaves CALLSIGN.TXT as it was and the run exits with code 2; a CALLSIGN.TXT that is no
// regular file (one that never ends, one whose open would wait) is passed over at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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
