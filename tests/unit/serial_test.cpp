// The serial host: a tty's RTS and DTR behind a UART. Failures give one warning and are
// survived; on a pseudo-terminal with the modem-line shim preloaded, the lines are lowered at
// open, follow the register, and are lowered on every way out of the process.
//
// The ways out are played by this same test binary, started again with the shim preloaded
// and FELDHELL_SERIAL_SCENARIO set: the scenario runs before any test and ends the process.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "e2e.h"
#include "host/radio/serial.h"
#include "host/radio/signals.h"
#include "machine/port_bus.h"
#include "machine/uart.h"

namespace {

constexpr uint16_t kCom1Mcr = 0x3FC;

// ---- Scenarios, run in the re-started binary -------------------------------------------------

// COM1 on the tty, keyed as the program keys it: the register read, RTS or-ed in, written back.
struct KeyedCom1 {
  explicit KeyedCom1(const char* tty) : lines(tty, "COM1"), uart(machine::Uart::kCom1Base, &lines) {
    uart.Attach(bus);
    bus.Write(kCom1Mcr, bus.Read(kCom1Mcr) | 0x02);
  }
  void Unkey() { bus.Write(kCom1Mcr, bus.Read(kCom1Mcr) & 0xFD); }
  host::TtyLines lines;
  machine::Uart uart;
  machine::PortBus bus;
};

// Endless recursion that the compiler cannot turn into a loop: a stack overflow.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: only the stack ends it
  return Recurse(depth + 1) + frame[0];
}

[[noreturn]] void PlayScenario(const std::string& name, const char* tty) {
  host::InstallLineGuards();
  if (name == "key-unkey") {
    {
      KeyedCom1 com1(tty);
      com1.Unkey();
    }
    _exit(0);
  }
  if (name == "exclusive") {
    // While COM1 is held, the tty is exclusive; once let go, it is not.
    int other = open(tty, O_RDWR | O_NOCTTY | O_NONBLOCK);
    int held = -1, after = -1;
    {
      KeyedCom1 com1(tty);
      ioctl(other, TIOCGEXCL, &held);
    }
    ioctl(other, TIOCGEXCL, &after);
    _exit(held == 1 && after == 0 ? 0 : 10 + held * 2 + after);
  }
  if (name == "locked-by-another") {
    // Another program holds the port: it is not keyed, with one warning.
    int other = open(tty, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (flock(other, LOCK_EX | LOCK_NB) != 0) _exit(20);
    std::string warning;
    host::TtyLines lines(tty, "COM1", [&](const std::string& m) { warning = m; });
    lines.Set(true, false);
    const bool refused = !lines.is_open() && lines.failed() &&
                         warning == std::string(tty) +
                                        " is in use by another program: the transmitter will "
                                        "not be keyed by COM1";
    _exit(refused ? 0 : 21);
  }
  if (name == "stop-before-listening" || name == "stop-not-heeded") {
    // A stop signal that nobody can act on, or a second one while the first is not heeded,
    // ends the process at once.
    auto* com1 = new KeyedCom1(tty);
    (void)com1;
    static host::StopSignals signals;
    if (name == "stop-not-heeded") {
      signals.Start([] {});
      kill(getpid(), SIGTERM);
      for (int i = 0; i < 500; ++i) usleep(1000);
    }
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 500; ++i) usleep(1000);
    _exit(101);
  }
  // The rest leave COM1 keyed and end the process without unwinding to its owner.
  auto* com1 = new KeyedCom1(tty);
  (void)com1;
  if (name == "overflow") {
    std::thread deep([] {
      host::GuardThisThread();
      Recurse(1);
    });
    deep.join();
  }
  if (name == "exit") std::exit(3);
  if (name == "abort") std::abort();
  if (name == "terminate") std::terminate();
  if (name == "raise-segv") raise(SIGSEGV);
  if (name == "fault") {
    // An unmapped address that is not null: a real fault, not one the sanitizers catch first.
    volatile uintptr_t address = 64;
    volatile int* nowhere = reinterpret_cast<volatile int*>(address);
    *nowhere = 1;
  }
  _exit(100);
}

const bool scenario_played = [] {
  const char* name = std::getenv("FELDHELL_SERIAL_SCENARIO");
  if (name) PlayScenario(name, std::getenv("FELDHELL_SERIAL_TTY"));
  return false;
}();

// ---- Helpers ---------------------------------------------------------------------------------


// What the shim logged, one event a line ("bis rts=1 dtr=0").
std::vector<std::string> ShimLog(const e2e::fs::path& log) { return e2e::Lines(e2e::ReadFile(log)); }

struct Ended {
  int code = -1;    // exit code, or -1
  int signal = 0;   // the signal that ended it, or 0
};

Ended PlayInChild(const std::string& scenario, const std::string& tty, const e2e::fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    // A crash scenario must not leave a core file behind.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    setenv("LD_PRELOAD", FELDHELL_SERIAL_SHIM, 1);
    // Under the sanitizers, leave faults to the program's own handlers, which are under test.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:handle_segv=0:handle_sigbus=0:handle_abort=0", 1);
    setenv("FELDHELL_SHIM_LOG", log.c_str(), 1);
    setenv("FELDHELL_SERIAL_SCENARIO", scenario.c_str(), 1);
    setenv("FELDHELL_SERIAL_TTY", tty.c_str(), 1);
    std::freopen("/dev/null", "w", stderr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    execv(self, argv);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Ended e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// ---- Failures --------------------------------------------------------------------------------

class TtyFailures : public ::testing::Test {
 protected:
  host::TtyLines::Warn Collect() {
    return [this](const std::string& m) { warnings.push_back(m); };
  }
  e2e::Dir dir;
  std::vector<std::string> warnings;
};

TEST_F(TtyFailures, OneWarningNamesTheDeviceAndThePort) {
  e2e::Pty pty;
  ASSERT_FALSE(pty.path().empty());
  const std::string missing = (dir / "ttyS9").string();
  const std::string plain_file = (dir / "not-a-tty").string();
  e2e::WriteFile(plain_file, "");
  struct Case {
    const char* name;
    std::string path;
    const char* port;
    std::string warning;
  };
  const Case cases[] = {
      {"missing device", missing, "COM1",
       "cannot open " + missing +
           " (No such file or directory): the transmitter will not be keyed by COM1"},
      {"pseudo-terminal: no modem lines", pty.path(), "COM2",
       pty.path() +
           " does not take the modem-line calls (Inappropriate ioctl for device): the "
           "transmitter will not be keyed by COM2"},
      {"plain file", plain_file, "COM1",
       plain_file +
           " does not take the modem-line calls (Inappropriate ioctl for device): the "
           "transmitter will not be keyed by COM1"},
  };
  for (const Case& c : cases) {
    warnings.clear();
    host::TtyLines lines(c.path, c.port, Collect());
    lines.Set(true, false);
    lines.Set(false, false);
    lines.Set(true, true);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0], c.warning) << c.name;
    EXPECT_TRUE(lines.failed()) << c.name;
    EXPECT_FALSE(lines.is_open()) << c.name;
  }
}

TEST_F(TtyFailures, NothingIsOpenedUntilALineGoesUp) {
  host::TtyLines lines((dir / "ttyS9").string(), "COM1", Collect());
  lines.Set(false, false);
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(lines.failed());
  lines.Set(false, true);
  EXPECT_EQ(warnings.size(), 1u);
}

// ---- The lines on a pseudo-terminal with the shim --------------------------------------------

class TtyWithShim : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pty.path().empty()); }
  e2e::Pty pty;
  e2e::Dir dir;
  e2e::fs::path log = dir / "lines.log";
};

TEST_F(TtyWithShim, LinesLoweredAtOpenThenFollowTheRegister) {
  Ended e = PlayInChild("key-unkey", pty.path(), log);
  EXPECT_EQ(e.code, 0);
  const std::vector<std::string> expected = {
      "open rts=1 dtr=1",   // the driver raises both lines on open
      "bic rts=0 dtr=0",    // lowered at once
      "bis rts=1 dtr=0",    // keyed: RTS alone
      "bic rts=0 dtr=0",    // unkeyed
      "bic rts=0 dtr=0",    // and once more as the tty is let go
      "close rts=0 dtr=0",
  };
  EXPECT_EQ(ShimLog(log), expected);
}

TEST_F(TtyWithShim, EveryWayOutLowersTheLines) {
  struct Case {
    const char* scenario;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"exit", 3, 0},
      {"abort", -1, SIGABRT},
      {"terminate", -1, SIGABRT},
      {"raise-segv", -1, SIGSEGV},
      {"fault", -1, SIGSEGV},
      {"overflow", -1, SIGSEGV},
      {"stop-before-listening", -1, SIGTERM},
      {"stop-not-heeded", -1, SIGTERM},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    e2e::fs::remove(log, ignored);
    Ended e = PlayInChild(c.scenario, pty.path(), log);
    EXPECT_EQ(e.code, c.code) << c.scenario;
    EXPECT_EQ(e.signal, c.signal) << c.scenario;
    const std::vector<std::string> lines = ShimLog(log);
    ASSERT_GE(lines.size(), 4u) << c.scenario;
    EXPECT_EQ(lines[2], "bis rts=1 dtr=0") << c.scenario << ": keyed before the end";
    EXPECT_EQ(lines.back(), "bic rts=0 dtr=0") << c.scenario;
  }
}

TEST_F(TtyWithShim, ThePortIsHeldExclusivelyAndAPortInUseIsNotKeyed) {
  for (const char* scenario : {"exclusive", "locked-by-another"}) {
    std::error_code ignored;
    e2e::fs::remove(log, ignored);
    Ended e = PlayInChild(scenario, pty.path(), log);
    EXPECT_EQ(e.code, 0) << scenario;
    if (std::string(scenario) != "locked-by-another") continue;
    for (const std::string& line : ShimLog(log)) {
      EXPECT_EQ(line.find("bis"), std::string::npos) << scenario << ": " << line;
    }
  }
}

// ---- Drops held until the sound has been heard -------------------------------------------

// Lines that note each level they are given, with the time.
class RecordedLines : public machine::SerialLines {
 public:
  struct Change {
    bool rts, dtr;
    std::chrono::steady_clock::time_point at;
  };
  void Set(bool rts, bool dtr) override {
    std::lock_guard<std::mutex> lock(mutex);
    changes.push_back({rts, dtr, std::chrono::steady_clock::now()});
  }
  std::vector<Change> Changes() {
    std::lock_guard<std::mutex> lock(mutex);
    return changes;
  }
  std::mutex mutex;
  std::vector<Change> changes;
};

TEST(HeldRelease, RaisesAtOnceAndLowersWhenTheSoundHasBeenHeard) {
  using namespace std::chrono_literals;
  auto lines = std::make_shared<RecordedLines>();
  std::atomic<int64_t> delay_ms{150};
  host::HeldRelease held(lines, [&] { return std::chrono::milliseconds(delay_ms.load()); });

  held.Set(true, false);
  ASSERT_EQ(lines->Changes().size(), 1u) << "a raise is not held";
  EXPECT_TRUE(held.rts());

  const auto dropped = std::chrono::steady_clock::now();
  held.Set(false, false);
  EXPECT_TRUE(held.rts()) << "still keyed while its sound plays";
  EXPECT_TRUE(held.waiting());
  for (int i = 0; i < 100 && held.waiting(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(held.waiting());
  const auto changes = lines->Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[1].rts);
  EXPECT_GE(changes[1].at - dropped, 150ms);

  // Keyed again before the drop was made: the drop is dropped.
  held.Set(true, false);
  held.Set(false, false);
  held.Set(true, true);
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(held.rts());
  EXPECT_TRUE(held.dtr());
  EXPECT_EQ(lines->Changes().size(), 4u) << "RTS never went down in between";

  // However long the sound card says, the hold ends; and with no sound pending none is held.
  delay_ms = 60000;
  const auto long_drop = std::chrono::steady_clock::now();
  held.Set(false, false);
  for (int i = 0; i < 200 && held.waiting(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(held.rts());
  EXPECT_LE(lines->Changes().back().at - long_drop, host::HeldRelease::kMaxHold + 200ms);
  delay_ms = 0;
  held.Set(true, false);
  held.Set(false, false);
  EXPECT_FALSE(held.rts()) << "nothing to wait for";
}

TEST(HeldRelease, WhatIsStillHeldIsDroppedWhenItGoes) {
  auto lines = std::make_shared<RecordedLines>();
  {
    host::HeldRelease held(lines, [] { return std::chrono::seconds(10); });
    held.Set(true, true);
    held.Set(false, false);
  }
  const auto changes = lines->Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes.back().rts);
  EXPECT_FALSE(changes.back().dtr);
}

}  // namespace
