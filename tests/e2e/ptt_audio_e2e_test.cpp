// The transmitter's two outputs end to end, the whole program headless on virtual time: the
// keying line (a pseudo-terminal with the modem-line shim preloaded standing in for the serial
// port) and the output audio (the WAV), checked against the port trace of the same run.
#include <fcntl.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using e2e::Dir;

constexpr double kPitHz = 1193181.0;
constexpr double kTickClocks = 487.0;
// The chip's tone for the driver's 850 Hz: block 5, F-number 557.
constexpr double kToneHz = 845.08;


struct Write {
  long us;
  unsigned port;
  unsigned value;
};

std::vector<Write> Trace(const e2e::fs::path& path) {
  std::vector<Write> writes;
  for (const std::string& line : e2e::Lines(e2e::ReadFile(path))) {
    Write w{};
    if (std::sscanf(line.c_str(), "%ld %x %x", &w.us, &w.port, &w.value) == 3) writes.push_back(w);
  }
  return writes;
}

std::vector<int16_t> ReadWav(const e2e::fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<int16_t> s(static_cast<std::size_t>(info.frames));
  sf_read_short(f, s.data(), info.frames);
  sf_close(f);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.channels, 1);
  return s;
}

// The output sample a write made at the tick of trace time `us` is first heard in: ticks
// fall 408.16 us apart, so the microseconds name the tick exactly.
std::size_t SampleOfTickAt(long us) {
  const double tick = std::round(us * kPitHz / (kTickClocks * 1e6));
  return static_cast<std::size_t>(std::floor(tick * kTickClocks * 48000.0 / kPitHz));
}

// The key-ons of channel 0: register 0xB0 written with the key-on bit.
std::vector<long> KeyOnTimes(const std::vector<Write>& trace) {
  std::vector<long> times;
  unsigned index = 0;
  for (const Write& w : trace) {
    if (w.port == 0x388) index = w.value;
    if (w.port == 0x389 && index == 0xB0 && (w.value & 0x20)) times.push_back(w.us);
  }
  return times;
}



class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    // A crash on purpose must leave no core file.
    getrlimit(RLIMIT_CORE, &saved_core_);
    rlimit none{0, saved_core_.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
  }
  void TearDown() override { setrlimit(RLIMIT_CORE, &saved_core_); }

  void Setup(const std::string& port, const std::string& keys) {
    e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\n" + port + "\n");
    e2e::WriteFile(dir / "tx.keys", keys);
  }

  // Runs the program with the shim preloaded; `on_rts` as FELDHELL_SHIM_ON_RTS.
  e2e::Result RunWithShim(std::vector<std::string> args, const std::string& on_rts = "") {
    setenv("LD_PRELOAD", FELDHELL_SERIAL_SHIM, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    setenv("FELDHELL_SHIM_LOG", (dir / "lines.log").c_str(), 1);
    if (!on_rts.empty()) setenv("FELDHELL_SHIM_ON_RTS", on_rts.c_str(), 1);
    e2e::Result r = e2e::Run(dir, args);
    for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "FELDHELL_SHIM_LOG", "FELDHELL_SHIM_ON_RTS"})
      unsetenv(name);
    return r;
  }
  std::vector<std::string> Lines() { return e2e::Lines(e2e::ReadFile(dir / "lines.log")); }

  std::vector<std::string> Base() {
    // The card's own keying, sample for sample against the trace.
    return {"--headless", "--fast", "--audio-in", "silence", "--keys", "tx.keys",
            "--trace-ports", "trace.txt", "--audio-out", "tx.wav", "--tx-shape", "0"};
  }

  // On real time: a signal raised as the transmitter is keyed has 4.5 s to take effect before
  // the script's Esc, however slowly a loaded machine hands it on (on virtual time the rest of
  // the script can be run in the meantime).
  static std::vector<std::string> RealTime(std::vector<std::string> args) {
    args.erase(std::remove(args.begin(), args.end(), std::string("--fast")), args.end());
    return args;
  }

  Dir dir;
  e2e::Pty pty;
  rlimit saved_core_{};
};

TEST_F(Station, TheNamedPortIsKeyedOnEntryAndUnkeyedOnLeaving) {
  struct Case {
    const char* port;
    const char* keyed_option;
    const char* other_option;
    unsigned mcr;
    unsigned other_mcr;
  };
  const Case cases[] = {{"COM1", "--com1", "--com2", 0x3FC, 0x2FC},
                        {"COM2", "--com2", "--com1", 0x2FC, 0x3FC}};
  for (const Case& c : cases) {
    std::error_code ignored;
    e2e::fs::remove(dir / "lines.log", ignored);
    Setup(c.port, "@0.5 F10 @1.0 Esc @1.5 Esc\n");
    std::vector<std::string> args = Base();
    // The other port names no device at all: it is never keyed, so never opened.
    for (const std::string& a : {std::string(c.keyed_option), pty.path(), std::string(c.other_option),
                                 (dir / "no-such-tty").string()})
      args.push_back(a);
    e2e::Result r = RunWithShim(args);
    ASSERT_EQ(r.code, 0) << c.port << r.err;
    EXPECT_EQ(r.err.find("will not be keyed"), std::string::npos) << c.port << r.err;

    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 4u) << c.port;
    EXPECT_EQ(lines[0], "open rts=1 dtr=1") << c.port;
    EXPECT_EQ(lines[1], "bic rts=0 dtr=0") << c.port << ": lowered as soon as it is open";
    EXPECT_EQ(lines[2], "bis rts=1 dtr=0") << c.port << ": keyed on entry";
    for (std::size_t i = 3; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find("rts=0 dtr=0"), std::string::npos) << c.port << " line " << i;

    std::vector<Write> mcr_writes;
    for (const Write& w : Trace(dir / "trace.txt")) {
      EXPECT_NE(w.port, c.other_mcr) << c.port;
      if (w.port == c.mcr) mcr_writes.push_back(w);
    }
    ASSERT_EQ(mcr_writes.size(), 2u) << c.port;
    EXPECT_EQ(mcr_writes[0].value, 0x02u) << c.port;
    EXPECT_GE(mcr_writes[0].us, 500000) << c.port;
    EXPECT_LT(mcr_writes[0].us, 1000000) << c.port;
    EXPECT_EQ(mcr_writes[1].value, 0x00u) << c.port;
    EXPECT_GE(mcr_writes[1].us, 1000000) << c.port;
    EXPECT_LT(mcr_writes[1].us, 1500000) << c.port;
  }
}

TEST_F(Station, EveryEndWhileKeyedLowersTheLinesAndStopsTheTone) {
  struct Case {
    std::string name;
    std::string on_rts;         // what the shim does once RTS is up
    std::vector<std::string> extra;
    int code;
    bool runs_on = false;       // the signal changes nothing: the script's Esc ends the run
  };
  auto kill = [](int signal) { return "kill " + std::to_string(signal); };
  // "EEEE" waits on the receive screen and goes out as soon as F10 keys the transmitter.
  const Case cases[] = {
      {"SIGTERM", kill(SIGTERM), {}, 0},
      {"SIGHUP", kill(SIGHUP), {}, 0},
      {"Ctrl-C", kill(SIGINT), {}, 0},
      {"SIGUSR1", kill(SIGUSR1), {}, 0},
      {"SIGUSR2", kill(SIGUSR2), {}, 0},
      {"SIGALRM", kill(SIGALRM), {}, 0},
      {"SIGVTALRM", kill(SIGVTALRM), {}, 0},
      {"SIGPROF", kill(SIGPROF), {}, 0},
      {"SIGPWR", kill(SIGPWR), {}, 0},
      {"SIGIO", kill(SIGIO), {}, 0},
      {"SIGSTKFLT", kill(SIGSTKFLT), {}, 0},
      {"a real-time signal", kill(SIGRTMIN + 3), {}, 0},
      {"SIGPIPE", kill(SIGPIPE), {}, 0, true},
      {"SIGXFSZ", kill(SIGXFSZ), {}, 0, true},
      {"--duration in the middle of an on pixel", "", {"--duration", "0.99"}, 0},
      {"Ctrl-\\", kill(SIGQUIT), {}, 128 + SIGQUIT},
      {"SIGTRAP", kill(SIGTRAP), {}, 128 + SIGTRAP},
      {"SIGSYS", kill(SIGSYS), {}, 128 + SIGSYS},
      {"SIGXCPU", kill(SIGXCPU), {}, 128 + SIGXCPU},
      {"a crash in the program's thread", "raise 11", {}, 128 + 11},
      {"an abort", "raise 6", {}, 128 + 6},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    e2e::fs::remove(dir / "lines.log", ignored);
    Setup("COM1", "@0.5 \"EEEE\" F10 @5 Esc @6 Esc\n");
    std::vector<std::string> args = RealTime(Base());
    args.insert(args.end(), {"--com1", pty.path()});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    e2e::Result r = RunWithShim(args, c.on_rts);
    EXPECT_EQ(r.code, c.code) << c.name << r.err;

    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[2], "bis rts=1 dtr=0") << c.name;
    ASSERT_GE(lines.size(), 4u) << c.name << ": the lines were never lowered";
    EXPECT_NE(lines.back().find("rts=0 dtr=0"), std::string::npos) << c.name;

    if (c.code == 0) {
      // The WAV is complete and fades out at its end, whether or not a pixel was sounding:
      // its last millisecond is 26 dB or more below the tone.
      const std::vector<int16_t> s = ReadWav(dir / "tx.wav");
      ASSERT_GT(s.size(), 48u) << c.name;
      EXPECT_LE(e2e::Peak(s, s.size() - 48, s.size()), e2e::Peak(s, 0, s.size()) / 20) << c.name;
      EXPECT_EQ(s.size() > 48000u * 55 / 10, c.runs_on) << c.name << ": " << s.size() << " samples";
    }
  }
}

TEST_F(Station, AStopTakesTheTransmitterOffTheAirUntilTheRunGoesOn) {
  for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    std::error_code ignored;
    e2e::fs::remove(dir / "lines.log", ignored);
    Setup("COM1", "@0.5 \"EEEE\" F10 @5 Esc @6 Esc\n");
    std::vector<std::string> args = RealTime(Base());
    args.insert(args.end(), {"--com1", pty.path()});
    setenv("LD_PRELOAD", FELDHELL_SERIAL_SHIM, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    setenv("FELDHELL_SHIM_LOG", (dir / "lines.log").c_str(), 1);
    setenv("FELDHELL_SHIM_ON_RTS", ("kill " + std::to_string(signal)).c_str(), 1);
    const pid_t pid = e2e::Start(dir, args);
    for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "FELDHELL_SHIM_LOG", "FELDHELL_SHIM_ON_RTS"})
      unsetenv(name);

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid) << signal;
    ASSERT_TRUE(WIFSTOPPED(status)) << signal << ": the run did not stop";
    const std::vector<std::string> stopped = Lines();
    ASSERT_GE(stopped.size(), 4u) << signal;
    EXPECT_EQ(stopped[2], "bis rts=1 dtr=0") << signal;
    EXPECT_EQ(stopped.back(), "bic rts=0 dtr=0") << signal << ": stopped with the transmitter keyed";

    kill(pid, SIGCONT);
    e2e::Result r = e2e::Finish(dir, pid);
    EXPECT_EQ(r.code, 0) << signal << r.err;
    const std::vector<std::string> lines = Lines();
    ASSERT_GT(lines.size(), stopped.size()) << signal;
    EXPECT_EQ(lines[stopped.size()], "bis rts=1 dtr=0") << signal << ": keyed again, still transmitting";
    EXPECT_NE(lines.back().find("rts=0 dtr=0"), std::string::npos) << signal;
    // The text went out whole: the run went on to its Esc at 5 s.
    EXPECT_GT(ReadWav(dir / "tx.wav").size(), 48000u * 55 / 10) << signal;
  }
}

// When nothing can end transmit mode any more (the keys have run out) or the watchdog's time
// is up, it ends as Esc ends it: the text still waiting goes out first, unless the watchdog
// ends it.
TEST_F(Station, TransmitModeEndsWhenTheKeysRunOutOrTheWatchdogBites) {
  struct Case {
    const char* name;
    const char* keys;
    std::vector<std::string> extra;
    double unkeyed_from, unkeyed_by;  // seconds: when RTS must have dropped
    const char* notice;
    const char* whole = nullptr;  // the same, ended by an Esc long after: the tone the same
  };
  const Case cases[] = {
      {"the script ends while the text goes out", "@0.5 \"EEEE\" F10\n", {}, 1.0, 4.0,
       "the key input has ended: back to receive", "@0.5 \"EEEE\" F10 @6 Esc\n"},
      {"the script ends in the tune-up", "@0.5 \"EE\" F10 @0.6 F3\n", {}, 2.5, 6.5,
       "the key input has ended: back to receive"},
      {"the script ends on the receive screen", "@0.5 F10 @1 Esc\n", {}, 1.0, 1.5, nullptr},
      {"the watchdog", "@0.5 F10 \"EEEEEEEEEEEEEEEEEEEE\" @9 Esc\n", {"--tx-timeout", "3"}, 3.5, 4.0,
       "the transmitter has been keyed for 3 s without a pause (--tx-timeout): back to receive"},
      {"no watchdog", "@0.5 F10 @6 Esc\n", {"--tx-timeout", "0"}, 6.0, 6.5, nullptr},
      {"a watchdog that has no time to bite", "@0.5 F10 @3 Esc @4 F10 @6 Esc\n",
       {"--tx-timeout", "2.8"}, 6.0, 6.5, nullptr},
  };
  for (const Case& c : cases) {
    Setup("COM1", c.keys);
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "silence", "--keys",
                                     "tx.keys", "--trace-ports", "trace.txt", "--duration", "8",
                                     "--screenshot", "end.png"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::size_t whole_key_ons = 0;
    if (c.whole) {
      Setup("COM1", c.whole);
      ASSERT_EQ(e2e::Run(dir, args).code, 0) << c.name;
      whole_key_ons = KeyOnTimes(Trace(dir / "trace.txt")).size();
      Setup("COM1", c.keys);
    }
    e2e::Result r = e2e::Run(dir, args);
    ASSERT_EQ(r.code, 0) << c.name << r.err;
    if (c.whole) {
      EXPECT_EQ(KeyOnTimes(Trace(dir / "trace.txt")).size(), whole_key_ons) << c.name << ": the text was cut";
    }

    std::vector<Write> mcr;
    for (const Write& w : Trace(dir / "trace.txt"))
      if (w.port == 0x3FC) mcr.push_back(w);
    ASSERT_GE(mcr.size(), 2u) << c.name;
    EXPECT_EQ(mcr.back().value, 0x00u) << c.name;
    EXPECT_GE(mcr.back().us, c.unkeyed_from * 1e6) << c.name;
    EXPECT_LT(mcr.back().us, c.unkeyed_by * 1e6) << c.name;
    // Back on the receive screen, which goes on to the end of the run.
    EXPECT_EQ(e2e::ReadPng(dir / "end.png").width, 640) << c.name;
    if (c.notice) {
      EXPECT_NE(r.err.find(std::string("feldhell: ") + c.notice), std::string::npos) << c.name << r.err;
    } else {
      EXPECT_EQ(r.err.find("back to receive"), std::string::npos) << c.name << r.err;
    }
  }
}

// An output that blocks the program (a FIFO whose reader does not read: on virtual time the
// trace waits for it, to stay whole) holds neither the transmitter nor the end of the run: the
// watchdog lowers RTS itself once its time is up, and a first SIGTERM ends the run at once,
// naming the output it leaves unfinished.
TEST_F(Station, ABlockedOutputHoldsNeitherTheTransmitterNorTheEnd) {
  Setup("COM1", "@0.5 F10 \"EEEE\" @100 Esc\n");
  const e2e::fs::path fifo = dir / "trace.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The smallest pipe, read until the transmitter is keyed at 0.5 s: the program blocks a few
  // seconds later, long before its own watchdog would end transmit mode at 6.5 s.
  fcntl(reader, F_SETPIPE_SZ, 4096);

  setenv("LD_PRELOAD", FELDHELL_SERIAL_SHIM, 1);
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  setenv("FELDHELL_SHIM_LOG", (dir / "lines.log").c_str(), 1);
  const pid_t pid = e2e::Start(dir, {"--headless", "--fast", "--audio-in", "silence", "--audio-out", "none",
                                     "--keys", "tx.keys", "--duration", "120", "--tx-timeout", "6",
                                     "--trace-ports", "trace.fifo", "--com1", pty.path()});
  for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "FELDHELL_SHIM_LOG"}) unsetenv(name);
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(ended, 0);
  const auto running = [ended] {
    pollfd p{ended, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  };

  const auto keyed = [this] {
    const std::vector<std::string> lines = Lines();
    return lines.size() >= 3 && lines[2] == "bis rts=1 dtr=0";
  };
  for (int i = 0; i < 1000 && running() && !keyed(); ++i) {
    e2e::ReadAll(reader);
    usleep(10 * 1000);
  }
  ASSERT_TRUE(keyed()) << e2e::ReadFile(dir / ".stderr");
  const auto keyed_at = std::chrono::steady_clock::now();

  // Unkeyed with the program still held by its trace.
  const auto keyed_then_not = [this] {
    const std::vector<std::string> lines = Lines();
    return lines.size() >= 4 && lines[2] == "bis rts=1 dtr=0" && lines.back() == "bic rts=0 dtr=0";
  };
  for (int i = 0; i < 300 && running() && !keyed_then_not(); ++i) usleep(100 * 1000);
  EXPECT_TRUE(keyed_then_not()) << "RTS not lowered: " << e2e::ReadFile(dir / "lines.log");
  // Not the program's own way out: it is held at a machine time short of its watchdog's, and
  // the guard waits for the timeout (and half a second) in the world's time.
  EXPECT_GE(std::chrono::steady_clock::now() - keyed_at, std::chrono::seconds(4));
  ASSERT_TRUE(running()) << "the run was not held by its trace: " << e2e::ReadFile(dir / ".stderr");
  EXPECT_EQ(e2e::ReadFile(dir / ".stderr"),
            "feldhell: the transmitter has been keyed for 6 s without a pause (--tx-timeout): back to receive\n");

  // Still held: the program's path does not raise it again.
  EXPECT_EQ(Lines().back(), "bic rts=0 dtr=0");

  kill(pid, SIGTERM);
  pollfd p{ended, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 3000), 1) << "the run did not end after SIGTERM";
  close(ended);
  const e2e::Result r = e2e::FinishWithin(dir, pid, 10);
  close(reader);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("feldhell: the run did not end within a second of the stop signal: the port trace "
                       "'trace.fifo' is not finished\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Lines().back().find("rts=1"), std::string::npos);
}

// A terminal that goes away without a hang-up (it was not the controlling one) is the end of
// the keys too: transmit mode ends once the text has gone out, in real time.
TEST_F(Station, ATerminalThatClosesWhileTransmittingEndsTransmitMode) {
  Setup("COM1", "");
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  e2e::Limits limits;
  limits.in_child = [master, slave] {
    dup2(slave, STDIN_FILENO);
    close(slave);
    close(master);  // the terminal's other end is the test's alone: closing it closes the terminal
  };
  const pid_t pid = e2e::Start(dir,
                               {"--headless", "--audio-in", "silence", "--audio-out", "none",
                                "--trace-ports", "trace.txt", "--duration", "5", "--com1",
                                (dir / "no-such-tty").string()},
                               {}, limits);
  close(slave);
  usleep(800 * 1000);
  const std::string keys = "EE\x1b[21~";  // F10 as a terminal sends it
  ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  usleep(500 * 1000);
  close(master);
  const e2e::Result r = e2e::Finish(dir, pid);
  ASSERT_EQ(r.code, 2) << "the tty could not be keyed\n" << r.err;
  EXPECT_NE(r.err.find("feldhell: the key input has ended: back to receive"), std::string::npos) << r.err;
  std::vector<Write> mcr;
  for (const Write& w : Trace(dir / "trace.txt"))
    if (w.port == 0x3FC) mcr.push_back(w);
  ASSERT_EQ(mcr.size(), 2u);
  EXPECT_EQ(mcr[0].value, 0x02u);
  EXPECT_EQ(mcr[1].value, 0x00u);
  EXPECT_LT(mcr[1].us, 4500000) << "still keyed when the run ended";
}

TEST_F(Station, TuneUpToneAndLevelInTheWav) {
  // F3 keys a steady tone; Right raises the master volume from -10 dB to -8 dB.
  Setup("NONE", "@0.5 F10 @0.6 F3 @1.5 Right @2.5 Esc @3.0 Esc @3.5 Esc\n");
  e2e::Result r = e2e::Run(dir, Base());
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<int16_t> s = ReadWav(dir / "tx.wav");
  const std::vector<Write> trace = Trace(dir / "trace.txt");

  const std::vector<long> key_ons = KeyOnTimes(trace);
  ASSERT_FALSE(key_ons.empty());
  const std::size_t first_on = SampleOfTickAt(key_ons.front());
  EXPECT_EQ(e2e::Peak(s, 0, first_on), 0) << "silence while receiving";

  // The master volume write: mixer address 0x30 then data 0xD8.
  long raise_us = -1;
  for (std::size_t i = 1; i < trace.size(); ++i) {
    if (trace[i - 1].port == 0x224 && trace[i - 1].value == 0x30 && trace[i].port == 0x225 &&
        trace[i].value == 0xD8) {
      raise_us = trace[i].us;
      break;
    }
  }
  ASSERT_GT(raise_us, 1500000);
  const std::size_t raised = raise_us * 48000L / 1000000;
  const std::size_t before_from = 48000 * 7 / 10;
  ASSERT_LT(before_from + 4800, raised);
  EXPECT_NEAR(e2e::MeasuredHz(s, before_from, raised - 48), kToneHz, kToneHz * 0.0002);
  EXPECT_NEAR(e2e::MeasuredHz(s, raised + 48, raised + 36000), kToneHz, kToneHz * 0.0002);
  // -20 dB of the chip's level before, -18 dB after: 2 dB up, from the sample of the write.
  const double before = e2e::Rms(s, raised - 24000, raised - 1);
  const double after = e2e::Rms(s, raised + 1, raised + 24000);
  EXPECT_NEAR(after / before, std::pow(10.0, 2.0 / 20), 0.005);
}

TEST_F(Station, EveryKeyOnInTheTraceStartsTheToneAtItsSample) {
  Setup("NONE", "@0.5 F10 \"HE\" @2.0 Esc @2.5 Esc\n");
  e2e::Result r = e2e::Run(dir, Base());
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<int16_t> s = ReadWav(dir / "tx.wav");
  const std::vector<long> key_ons = KeyOnTimes(Trace(dir / "trace.txt"));
  ASSERT_GE(key_ons.size(), 10u);
  int after_silence = 0;
  for (long us : key_ons) {
    const std::size_t at = SampleOfTickAt(us);
    ASSERT_LT(at + 3, s.size());
    // The tone is there within two samples of its tick...
    EXPECT_GT(e2e::Peak(s, at, at + 3), 0) << us;
    // ... and where the last one had faded out, not a sample before it.
    if (e2e::Peak(s, at - 40, at) == 0) {
      ++after_silence;
      const std::size_t rise = static_cast<std::size_t>(
          std::find_if(s.begin() + static_cast<long>(at) - 40, s.end(), [](int16_t v) { return v != 0; }) -
          s.begin());
      EXPECT_GE(rise, at) << us;
      EXPECT_LE(rise, at + 2) << us;
    }
  }
  EXPECT_GE(after_silence, 5);
  // After the text only blank columns go out, then reception: silence to the end.
  EXPECT_EQ(e2e::Peak(s, SampleOfTickAt(key_ons.back()) + 48000 / 10, s.size()), 0);
}

TEST_F(Station, WithoutTheFmChipTheProgramSaysSoAndTheOutputIsSilent) {
  Setup("NONE", "@0.3 Enter @0.5 F10 \"E\" @1.5 Esc @2.0 Esc\n");
  std::vector<std::string> args = Base();
  args.insert(args.end(), {"--no-fm", "--snap", "0.1:start.png"});
  e2e::Result r = e2e::Run(dir, args);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> rows = e2e::Lines(e2e::ReadFile(dir / "start.png.txt"));
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].substr(0, 22), "ERROR: FM not detected");
  EXPECT_EQ(rows[1].substr(0, 23), "Press any key to return");
  // The keyer still writes the chip's ports, to no effect.
  EXPECT_FALSE(KeyOnTimes(Trace(dir / "trace.txt")).empty());
  const std::vector<int16_t> s = ReadWav(dir / "tx.wav");
  EXPECT_GT(s.size(), 48000u * 3 / 2);
  EXPECT_EQ(e2e::Peak(s, 0, s.size()), 0);
}

}  // namespace
