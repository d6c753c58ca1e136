// PTT through hamlib end to end: the whole program in real time, its keys typed on a
// pseudo-terminal, keying a real rigctld (hamlib's dummy rig, on a free loopback port) whose
// PTT is read back with rigctl, as another program sharing the radio would read it. Also the
// --com1 forms as the command line takes them, --list-rigs, rigs that cannot be opened, and a
// CM108's GPIO through a plain file that passes for its HID device.
//
// rigctld and rigctl come from Debian's libhamlib-utils (scripts/deps.sh): without them these
// tests fail, saying so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "virtual_display.h"

namespace {

using namespace std::chrono_literals;

constexpr char kF10[] = "\x1b[21~";
constexpr char kEsc[] = "\x1b";
// How long anything here may take before the test calls it hung.
constexpr auto kPatience = 10s;
// Between two looks at something that changes outside the test (the daemon's PTT, a file).
constexpr auto kLookInterval = 20ms;

// A loopback port nobody listens on right now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

template <typename Condition>
bool Eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(kLookInterval);
  }
  return true;
}

// A loopback proxy in front of the daemon that notes every command line its clients send and,
// when told, fails the first connection that keys: after passing its "T 1" on (and the
// daemon's answer, for a close), it stalls (passes nothing more either way, and keeps the
// connection open) or closes it. Later connections are passed through whole.
class Proxy {
 public:
  enum class Fault { kNone, kStall, kClose };

  Proxy(int daemon_port, Fault fault) : daemon_port_(daemon_port), fault_(fault) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe(stop_) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Proxy() {
    if (thread_.joinable()) {
      char byte = 'q';
      ssize_t wrote = write(stop_[1], &byte, 1);
      (void)wrote;
      thread_.join();
    }
    for (Link& link : links_) {
      close(link.client);
      close(link.daemon);
    }
    for (int fd : {listen_fd_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }

  std::string target() const { return "rigctld:127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  bool listening() const { return port_ > 0; }
  // The PTT commands the daemon was sent, on every connection, in order: "T 1", "T 0".
  std::vector<std::string> PttCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ptt_commands_;
  }
  bool faulted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faulted_;
  }

 private:
  struct Link {
    int client = -1;
    int daemon = -1;
    bool stalled = false;
    std::string line;  // the client's line so far
  };

  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      std::vector<std::size_t> owner{0, 0};
      for (std::size_t i = 0; i < links_.size(); ++i) {
        if (links_[i].stalled || links_[i].client < 0) continue;
        fds.push_back({links_[i].client, POLLIN, 0});
        owner.push_back(i);
        fds.push_back({links_[i].daemon, POLLIN, 0});
        owner.push_back(i);
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[1].revents) Accept();
      for (std::size_t k = 2; k < fds.size(); ++k) {
        if (!fds[k].revents) continue;
        Link& link = links_[owner[k]];
        if (link.stalled || link.client < 0) continue;
        if (fds[k].fd == link.client) FromClient(link);
        else if (fds[k].fd == link.daemon) FromDaemon(link);
      }
    }
  }

  void Accept() {
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int daemon = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(daemon_port_));
    if (connect(daemon, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(client);
      close(daemon);
      return;
    }
    links_.push_back({client, daemon, false, {}});
  }

  void Drop(Link& link) {
    close(link.client);
    close(link.daemon);
    link.client = link.daemon = -1;
  }

  void FromClient(Link& link) {
    char buffer[4096];
    const ssize_t got = read(link.client, buffer, sizeof buffer);
    if (got <= 0) {
      Drop(link);
      return;
    }
    // Line by line, so that a fault comes right after the keying and nothing of it is lost.
    for (ssize_t i = 0; i < got; ++i) {
      link.line += buffer[i];
      if (buffer[i] != '\n') continue;
      const std::string line = link.line;
      link.line.clear();
      if (send(link.daemon, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        Drop(link);
        return;
      }
      if (!Note(line)) continue;
      if (fault_ == Fault::kStall) {
        link.stalled = true;
        return;
      }
      // The daemon has keyed once it answers; the client never hears it.
      pollfd answer{link.daemon, POLLIN, 0};
      if (poll(&answer, 1, 5000) == 1) {
        ssize_t dropped = read(link.daemon, buffer, sizeof buffer);
        (void)dropped;
      }
      Drop(link);
      return;
    }
  }

  void FromDaemon(Link& link) {
    char buffer[4096];
    const ssize_t got = read(link.daemon, buffer, sizeof buffer);
    if (got <= 0 || send(link.client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) Drop(link);
  }

  // Notes a PTT command; true when it is the keying to fail on.
  bool Note(const std::string& line) {
    if (line.size() < 4 || line[0] != 'T' || line[1] != ' ') return false;
    const char value = line[line.size() - 2];  // "T 1\n", "T currVFO 1\n"
    std::lock_guard<std::mutex> lock(mutex_);
    ptt_commands_.push_back(std::string("T ") + value);
    if (fault_ == Fault::kNone || faulted_ || value != '1') return false;
    faulted_ = true;
    return true;
  }

  int daemon_port_;
  Fault fault_;
  int listen_fd_ = -1;
  int port_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<Link> links_;  // the proxy's thread's own
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> ptt_commands_;
  bool faulted_ = false;
};

// rigctld with hamlib's dummy rig, whose PTT the daemon itself keeps (-P RIG), or which has
// none (without -P, as a daemon started without a model has it).
class Rigctld {
 public:
  // False when it does not start (rigctld missing, the port taken by someone else since).
  // `port`: that one (once), not a free one of its own choosing.
  bool Start(bool with_ptt = true, int port_wanted = -1) {
    Kill();
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = port_wanted > 0 ? port_wanted : FreePort();
      const std::string port = std::to_string(port_);
      pid_ = fork();
      if (pid_ == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        if (with_ptt) {
          execlp("rigctld", "rigctld", "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", port.c_str(),
                 static_cast<char*>(nullptr));
        } else {
          execlp("rigctld", "rigctld", "-m", "1", "-T", "127.0.0.1", "-t", port.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
      }
      if (Eventually([&] { return Accepts(port_) || Ended(); }) && !Ended()) return true;
      Kill();
    }
    return false;
  }
  ~Rigctld() { Kill(); }

  std::string target() const { return "rigctld:127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // PTT as rigctl reads it from the daemon: 0, 1, or -1 when it cannot be read. Never while
  // the daemon is stopped.
  int Ptt() const {
    const std::string command = "rigctl -m 2 -r 127.0.0.1:" + std::to_string(port_) + " t 2>/dev/null";
    std::FILE* out = popen(command.c_str(), "r");
    if (!out) return -1;
    char answer[16] = {};
    const bool read = std::fgets(answer, sizeof answer, out) != nullptr;
    const int status = pclose(out);
    if (!read || status != 0) return -1;
    return answer[0] == '1' ? 1 : answer[0] == '0' ? 0 : -1;
  }
  bool Becomes(int ptt) const {
    return Eventually([&] { return Ptt() == ptt; });
  }

  void Pause() { kill(pid_, SIGSTOP); }
  void Continue() { kill(pid_, SIGCONT); }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool Ended() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return pid_ <= 0;
  }
  pid_t pid_ = -1;
  int port_ = -1;
};

// The program, its keys typed on a pseudo-terminal as a user types them; standard output and
// error go to files in `dir`.
class TypedRun {
 public:
  TypedRun(const e2e::Dir& dir, const std::vector<std::string>& args) : err_(dir / ".stderr") {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string terminal = ptsname(master_);
    pid_ = fork();
    if (pid_ == 0) {
      // SIGQUIT's default leaves no core file behind.
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      setsid();
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      const int keys = open(terminal.c_str(), O_RDWR);
      if (keys < 0) _exit(127);
      dup2(keys, STDIN_FILENO);
      std::freopen((dir / ".stdout").c_str(), "w", stdout);
      std::freopen((dir / ".stderr").c_str(), "w", stderr);
      std::vector<std::string> copy = args;
      std::string binary = FELDHELL_BINARY;
      std::vector<char*> argv{binary.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    // Whatever the program says to its terminal is read and dropped, so that it never waits
    // for room.
    drain_ = std::thread([fd = master_] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~TypedRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (drain_.joinable()) drain_.join();
  }

  bool started() const { return pid_ > 0; }
  void Type(const std::string& keys) {
    ssize_t wrote = write(master_, keys.data(), keys.size());
    (void)wrote;
  }
  void Signal(int signal) { kill(pid_, signal); }
  // The exit code once the program has ended; -1 if it did not end in time (it is then killed).
  int End() {
    int status = 0;
    const bool ended = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string err() const { return e2e::ReadFile(err_); }
  // What standard error says about PTT, a line each.
  std::vector<std::string> PttWarnings() const {
    std::vector<std::string> warnings;
    for (const std::string& line : e2e::Lines(err()))
      if (line.find("PTT") != std::string::npos) warnings.push_back(line);
    return warnings;
  }

 private:
  e2e::fs::path err_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::thread drain_;
};

class RigctldPtt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Start()) << "rigctld did not start: scripts/deps.sh installs it (libhamlib-utils)";
    ASSERT_EQ(daemon.Ptt(), 0) << "rigctl cannot read the daemon's PTT: scripts/deps.sh installs it";
    e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nCOM1\n");
  }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--headless", "--audio-in", "silence", "--com1", daemon.target()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Rigctld daemon;
  e2e::Dir dir;
};

TEST_F(RigctldPtt, KeyedWhileTransmitModeRunsAndOffHoweverItEnds) {
  enum class End { kEsc, kWatchdog, kSigterm, kSigint, kStopThenGoOn, kSigquit };
  struct Case {
    const char* name;
    End end;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"Esc", End::kEsc, {}},
      {"the transmit watchdog", End::kWatchdog, {"--tx-timeout", "1"}},
      {"SIGTERM while keyed", End::kSigterm, {}},
      {"SIGINT while keyed", End::kSigint, {}},
      {"Ctrl-Z, then going on", End::kStopThenGoOn, {}},
      {"SIGQUIT: no clean end, no destructors", End::kSigquit, {}},
  };
  for (const Case& c : cases) {
    TypedRun run(dir, Args(c.extra));
    ASSERT_TRUE(run.started()) << c.name;
    EXPECT_EQ(daemon.Ptt(), 0) << c.name << ": receiving";
    run.Type(kF10);
    ASSERT_TRUE(daemon.Becomes(1)) << c.name << ": F10 keys the transmitter\n" << run.err();
    switch (c.end) {
      case End::kEsc:
        run.Type(kEsc);
        EXPECT_TRUE(daemon.Becomes(0)) << c.name;
        run.Type(kEsc);  // and quit
        EXPECT_EQ(run.End(), 0) << c.name << run.err();
        break;
      case End::kWatchdog:
        EXPECT_TRUE(daemon.Becomes(0)) << c.name;
        run.Type(kEsc);
        EXPECT_EQ(run.End(), 0) << c.name << run.err();
        break;
      case End::kSigterm:
      case End::kSigint:
        run.Signal(c.end == End::kSigterm ? SIGTERM : SIGINT);
        EXPECT_EQ(run.End(), 0) << c.name << run.err();
        // Unkeyed before the process ended, not some time after.
        EXPECT_EQ(daemon.Ptt(), 0) << c.name;
        break;
      case End::kStopThenGoOn:
        run.Signal(SIGTSTP);
        EXPECT_TRUE(daemon.Becomes(0)) << c.name << ": off the air while stopped";
        run.Signal(SIGCONT);
        EXPECT_TRUE(daemon.Becomes(1)) << c.name << ": on again, still transmitting";
        run.Type(kEsc);
        EXPECT_TRUE(daemon.Becomes(0)) << c.name;
        run.Type(kEsc);
        EXPECT_EQ(run.End(), 0) << c.name << run.err();
        break;
      case End::kSigquit:
        run.Signal(SIGQUIT);
        EXPECT_EQ(run.End(), 128 + SIGQUIT) << c.name << run.err();
        EXPECT_EQ(daemon.Ptt(), 0) << c.name;
        break;
    }
    EXPECT_TRUE(run.PttWarnings().empty()) << c.name << run.err();
  }
}

TEST_F(RigctldPtt, ADaemonThatGoesAwayWhileKeyedGivesOneWarningAndTheRunStillEnds) {
  enum class Gone { kKilled, kStopped };
  enum class End { kEsc, kSigterm };
  struct Case {
    const char* name;
    Gone gone;
    End end;
  };
  const Case cases[] = {
      {"killed, then Esc", Gone::kKilled, End::kEsc},
      {"killed, then SIGTERM", Gone::kKilled, End::kSigterm},
      {"stopped, then Esc", Gone::kStopped, End::kEsc},
      {"stopped, then SIGTERM", Gone::kStopped, End::kSigterm},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(daemon.Start()) << c.name;  // a fresh one for each case
    const std::string warning =
        "feldhell: PTT: rigctld at 127.0.0.1:" + std::to_string(daemon.port()) +
        " does not answer: the transmitter may still be keyed";
    TypedRun run(dir, Args());
    ASSERT_TRUE(run.started()) << c.name;
    run.Type(kF10);
    ASSERT_TRUE(daemon.Becomes(1)) << c.name << run.err();
    if (c.gone == Gone::kKilled) daemon.Kill();
    if (c.gone == Gone::kStopped) daemon.Pause();

    if (c.end == End::kEsc) {
      run.Type(kEsc);
      EXPECT_TRUE(Eventually([&] { return !run.PttWarnings().empty(); })) << c.name << ": no warning";
      run.Type(kEsc);
    } else {
      run.Signal(SIGTERM);
    }
    // A daemon that is there but does not answer holds the end past the stop signal's bound:
    // the run is cut short with the warning. Either way the keying failed: the status says so.
    EXPECT_EQ(run.End(), 2) << c.name << ": the program must end when told\n" << run.err();
    EXPECT_EQ(run.PttWarnings(), std::vector<std::string>{warning}) << c.name;

    if (c.gone == Gone::kStopped) {
      // Once it answers again, the daemon has the unkeying it was sent.
      daemon.Continue();
      EXPECT_TRUE(daemon.Becomes(0)) << c.name;
    }
  }
}

// ---- A connection that fails while keyed ---------------------------------------------------------

// However the connection to the daemon fails after the keying, every way out of transmit mode
// has the daemon unkeyed within kUnkeyBound: the program does not wait on the dead connection.
TEST_F(RigctldPtt, AConnectionThatFailsAfterTheKeyingNeverHoldsTheTransmitter) {
  constexpr auto kUnkeyBound = 2s;
  enum class Out { kEsc, kKeysEnd, kWatchdog, kSigterm };
  struct Case {
    const char* name;
    Proxy::Fault fault;
    Out out;
  };
  const Case cases[] = {
      {"stalled, then Esc", Proxy::Fault::kStall, Out::kEsc},
      {"stalled, then the keys end", Proxy::Fault::kStall, Out::kKeysEnd},
      {"stalled, then the watchdog", Proxy::Fault::kStall, Out::kWatchdog},
      {"stalled, then SIGTERM", Proxy::Fault::kStall, Out::kSigterm},
      {"closed, then Esc", Proxy::Fault::kClose, Out::kEsc},
      {"closed, then the keys end", Proxy::Fault::kClose, Out::kKeysEnd},
      {"closed, then the watchdog", Proxy::Fault::kClose, Out::kWatchdog},
      {"closed, then SIGTERM", Proxy::Fault::kClose, Out::kSigterm},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(daemon.Start()) << c.name;  // a fresh one for each case
    Proxy proxy(daemon.port(), c.fault);
    ASSERT_TRUE(proxy.listening()) << c.name;
    std::vector<std::string> args = {"--headless", "--audio-in", "silence", "--audio-out", "none",
                                     "--com1", proxy.target()};
    if (c.out == Out::kKeysEnd) {
      e2e::WriteFile(dir / "tx.keys", "@0.3 F10\n");
      args.insert(args.end(), {"--keys", "tx.keys", "--duration", "8"});
    }
    if (c.out == Out::kWatchdog) args.insert(args.end(), {"--tx-timeout", "1"});
    TypedRun run(dir, args);
    ASSERT_TRUE(run.started()) << c.name;
    if (c.out != Out::kKeysEnd) run.Type(kF10);
    ASSERT_TRUE(daemon.Becomes(1)) << c.name << run.err();
    ASSERT_TRUE(Eventually([&] { return proxy.faulted(); })) << c.name;

    // From the Esc, or from the moment the program says it has left transmit mode (seen a
    // little after it happens: the time measured is, if anything, short by a look's interval).
    if (c.out == Out::kEsc) {
      run.Type(kEsc);
    } else if (c.out == Out::kSigterm) {
      run.Signal(SIGTERM);
    } else {
      ASSERT_TRUE(Eventually([&] { return run.err().find("back to receive") != std::string::npos; }))
          << c.name << run.err();
    }
    const auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.Becomes(0)) << c.name << run.err();
    const auto took = std::chrono::steady_clock::now() - left;
    EXPECT_LT(took, kUnkeyBound) << c.name;
    std::printf("[ measured ] %s: PTT 0 after %.2f s\n", c.name, std::chrono::duration<double>(took).count());
    std::fflush(stdout);

    if (c.out == Out::kEsc || c.out == Out::kWatchdog) run.Type(kEsc);  // and quit
    const int code = run.End();
    EXPECT_EQ(daemon.Ptt(), 0) << c.name;
    // Unkeyed on a fresh connection: nothing said, or (when the keying's answer was awaited in
    // vain while the program still transmitted) that the transmitter may still be keyed and
    // then that it is unkeyed.
    const std::string rig = "feldhell: PTT: rigctld at 127.0.0.1:" + std::to_string(proxy.port());
    const std::vector<std::string> warnings = run.PttWarnings();
    // A keying said to have failed makes the run's status 2, whatever came after.
    EXPECT_EQ(code, warnings.empty() ? 0 : 2) << c.name << run.err();
    if (!warnings.empty()) {
      EXPECT_EQ(warnings, (std::vector<std::string>{rig + " does not answer: the transmitter may still be keyed",
                                                    rig + " answers again: the transmitter is unkeyed"}))
          << c.name;
    }
  }
}

// Each transmission the program makes, however short and however soon after the last, reaches
// the daemon as "T 1" and then "T 0": the port trace counts the program's keyings. They come
// in pairs, each keyed for 40 ms and the second 60 ms after the first: the dummy rig takes
// 40 ms over a "T 1" and 140 ms over a "T 0", so that the whole second one is made while the
// first's "T 0" is under way; the pause after a pair lets the rig catch up.
TEST_F(RigctldPtt, EveryQuickTransmissionReachesTheDaemon) {
  Proxy proxy(daemon.port(), Proxy::Fault::kNone);
  ASSERT_TRUE(proxy.listening());
  constexpr int kPairs = 15;
  constexpr double kPairSeconds = 0.6;
  std::string keys;
  char at[96];
  for (int i = 0; i < kPairs; ++i) {
    const double start = 0.3 + kPairSeconds * i;
    std::snprintf(at, sizeof at, "@%.3f F10 @%.3f Esc @%.3f F10 @%.3f Esc\n", start, start + 0.04, start + 0.1,
                  start + 0.14);
    keys += at;
  }
  std::snprintf(at, sizeof at, "@%.3f Esc\n", 0.3 + kPairSeconds * kPairs + 0.5);
  keys += at;
  e2e::WriteFile(dir / "cycles.keys", keys);
  TypedRun run(dir, {"--headless", "--audio-in", "silence", "--audio-out", "none", "--keys", "cycles.keys",
                     "--trace-ports", "trace.txt", "--com1", proxy.target()});
  ASSERT_TRUE(run.started());
  ASSERT_EQ(run.End(), 0) << run.err();

  // The rises of RTS in COM1's modem control register.
  int keyings = 0;
  bool rts = false;
  for (const std::string& line : e2e::Lines(e2e::ReadFile(dir / "trace.txt"))) {
    unsigned long long micros = 0;
    unsigned port = 0, value = 0;
    if (std::sscanf(line.c_str(), "%llu %x %x", &micros, &port, &value) != 3 || port != 0x3fc) continue;
    const bool now = (value & 0x02) != 0;
    if (now && !rts) ++keyings;
    rts = now;
  }
  ASSERT_GE(keyings, kPairs) << "the program made too few transmissions to show anything";
  std::vector<std::string> expected{"T 0"};  // opening never keys
  for (int i = 0; i < keyings; ++i) expected.insert(expected.end(), {"T 1", "T 0"});
  EXPECT_EQ(proxy.PttCommands(), expected) << keyings << " transmissions";
  EXPECT_TRUE(run.PttWarnings().empty()) << run.err();
}

// ---- The command line --------------------------------------------------------------------------

TEST(ComOption, ABadTargetIsRefusedAtStartUpSayingWhatIsWrong) {
  struct Case {
    const char* option;
    const char* target;
    std::string message;
  };
  const Case cases[] = {
      {"--com1", "hamlib:IC7300:/dev/ttyUSB0",
       "feldhell: --com1 hamlib:IC7300:/dev/ttyUSB0: the model must be hamlib's number for the radio, not 'IC7300' "
       "(--list-rigs lists them)"},
      {"--com1", "hamlib:3073",
       "feldhell: --com1 hamlib:3073: the radio's device is missing (hamlib:MODEL:DEVICE[:BAUD], as "
       "hamlib:3073:/dev/ttyUSB0)"},
      {"--com2", "rigctld:shack:45x2",
       "feldhell: --com2 rigctld:shack:45x2: the port must be a number from 1 to 65535, not '45x2' "
       "(rigctld[:HOST[:PORT]], an IPv6 address in brackets: rigctld:[::1]:4532)"},
      {"--com1", "cm108:/dev/hidraw0:12", "feldhell: --com1 cm108:/dev/hidraw0:12: the GPIO must be 1 to 8, not '12'"},
      {"--com1", "rigctl", "feldhell: --com1 rigctl: no tty path (that has a '/') and no file: did you mean rigctld?"},
      {"--com2", "rigctl:shack",
       "feldhell: --com2 rigctl:shack: no tty path (that has a '/') and no file: did you mean rigctld:shack?"},
      {"--com1", "cm108",
       "feldhell: --com1 cm108: the CM108's hidraw device is missing (cm108:/dev/hidrawN[:GPIO], as "
       "cm108:/dev/hidraw0)"},
      {"--com2", "hamlib:99999:/dev/ttyUSB0",
       "feldhell: --com2 hamlib:99999:/dev/ttyUSB0: hamlib knows no rig model 99999 (--list-rigs lists them)"},
  };
  for (const Case& c : cases) {
    e2e::Dir dir;
    const e2e::Result r = e2e::Run(dir, {"--headless", "--fast", "--duration", "1", c.option, c.target});
    EXPECT_EQ(r.code, 2) << c.target;
    EXPECT_EQ(r.err, c.message + "\n") << c.target;
  }
}

TEST(ComOption, ListRigsListsHamlibsModels) {
  e2e::Dir dir;
  const e2e::Result r = e2e::Run(dir, {"--list-rigs"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> lines = e2e::Lines(r.out);
  ASSERT_GT(lines.size(), 100u);
  EXPECT_EQ(lines[0], " Rig #  Mfg                      Model");
  for (const char* row : {"     1  Hamlib                   Dummy", "     2  Hamlib                   NET rigctl",
                          "  3073  Icom                     IC-7300"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), row), lines.end()) << row;
}

TEST(ComOption, ARigThatCannotBeOpenedGivesOneWarningAndTheRunGoesOn) {
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nCOM1\n");
  e2e::WriteFile(dir / "tx.keys", "@0.3 F10 @1.3 Esc @1.6 Esc\n");
  const std::string missing = (dir / "missing").string();
  const int closed_port = FreePort();
  struct Case {
    std::string target;
    std::string at_start;
    std::string warning;
  };
  const std::string closed = "rigctld at 127.0.0.1:" + std::to_string(closed_port);
  const Case cases[] = {
      {"hamlib:3073:" + missing,
       "no such device " + missing + " for hamlib rig 3073 on " + missing + ": COM1 keys nothing until it can be used",
       "cannot open hamlib rig 3073 on " + missing + " (no such device " + missing + ")"},
      {"cm108:" + missing,
       "no such device " + missing + " for GPIO3 of the CM108 at " + missing + ": COM1 keys nothing until it can be used",
       "cannot open GPIO3 of the CM108 at " + missing + " (no such device " + missing + ")"},
      {"rigctld:127.0.0.1:" + std::to_string(closed_port),
       closed + " does not answer (Connection refused): COM1 keys nothing until it does", closed + " does not answer"},
      {"rigctld:nonexistent.invalid",
       "cannot reach rigctld at nonexistent.invalid:4532 (the host name does not resolve): COM1 keys nothing until it "
       "can be",
       "cannot open rigctld at nonexistent.invalid:4532 (the host name does not resolve)"},
  };
  for (const Case& c : cases) {
    // Real time: the program stays keyed long enough for the worker to try. No sound card, so
    // that the warnings are all the run says: what the look at the start found, and then the
    // failure at the keying, which makes the run's status 2.
    const e2e::Result r = e2e::Run(dir, {"--headless", "--audio-in", "silence", "--audio-out", "none", "--keys",
                                         "tx.keys", "--com1", c.target});
    EXPECT_EQ(r.code, 2) << c.target << r.err;
    EXPECT_EQ(r.err, "feldhell: PTT: " + c.at_start + "\nfeldhell: PTT: " + c.warning +
                         ": the transmitter will not be keyed by COM1\n")
        << c.target;
  }
}

// What --com1 names is looked at as the run starts, and what is wrong said then: nothing is
// keyed (the daemon is only asked for its PTT), nothing refuses the run, and a run that never
// transmits ends with 0 all the same.
TEST(ComOption, EachTargetIsLookedAtWhenTheRunStarts) {
  Rigctld keying;
  ASSERT_TRUE(keying.Start()) << "rigctld (libhamlib-utils) did not start";
  Proxy proxy(keying.port(), Proxy::Fault::kNone);
  ASSERT_TRUE(proxy.listening());
  Rigctld without_ptt;
  ASSERT_TRUE(without_ptt.Start(false)) << "rigctld (libhamlib-utils) did not start";
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nCOM1\n");
  e2e::WriteFile(dir / "device", "");
  const std::string device = (dir / "device").string();
  const std::string missing = (dir / "missing").string();
  const int closed_port = FreePort();
  const std::string closed = "rigctld at 127.0.0.1:" + std::to_string(closed_port);
  const std::string no_ptt = "rigctld at 127.0.0.1:" + std::to_string(without_ptt.port());
  struct Case {
    std::string target;
    std::string said;  // after "feldhell: PTT: "; empty: nothing
  };
  const Case cases[] = {
      {proxy.target(), ""},
      {without_ptt.target(),
       no_ptt + " has no PTT to key; rigctld keys PTT only when started with the radio's model, -m (--list-rigs "
                "lists the numbers), or for its dummy rig with -m 1 -P RIG"},
      {"rigctld:127.0.0.1:" + std::to_string(closed_port),
       closed + " does not answer (Connection refused): COM1 keys nothing until it does"},
      {"hamlib:3073:" + device, ""},
      {"hamlib:2:127.0.0.1", ""},  // a network rig's address is no file to look for
      {"hamlib:3073:" + missing,
       "no such device " + missing + " for hamlib rig 3073 on " + missing + ": COM1 keys nothing until it can be used"},
      {"cm108:" + device + ":2", ""},
      {"cm108:" + missing,
       "no such device " + missing + " for GPIO3 of the CM108 at " + missing + ": COM1 keys nothing until it can be used"},
      {"/dev/zero", ""},
      {missing, "no such device " + missing + ": COM1 keys nothing until it can be used"},
      {device, device + " is not a serial port (a tty): COM1 keys nothing there"},
  };
  for (const Case& c : cases) {
    const e2e::Result r =
        e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--duration", "1", "--com1", c.target});
    EXPECT_EQ(r.code, 0) << c.target << r.err;
    EXPECT_EQ(r.err, c.said.empty() ? "" : "feldhell: PTT: " + c.said + "\n") << c.target;
  }
  EXPECT_TRUE(proxy.PttCommands().empty()) << "the daemon was asked to key";
  EXPECT_EQ(keying.Ptt(), 0);
  EXPECT_EQ(e2e::ReadFile(dir / "device"), "") << "the device was written to";
}

// A daemon whose rig has no PTT refuses the keying as an invalid parameter: the warning says
// how to start it, and the run, whose keying failed, ends with 2.
TEST(ComOption, ARigctldWithoutPttSaysHowToStartIt) {
  Rigctld daemon;
  ASSERT_TRUE(daemon.Start(false)) << "rigctld (libhamlib-utils) did not start";
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nCOM1\n");
  e2e::WriteFile(dir / "tx.keys", "@0.3 F10 @1.3 Esc @1.6 Esc\n");
  const e2e::Result r = e2e::Run(dir, {"--headless", "--audio-in", "silence", "--audio-out", "none", "--keys",
                                       "tx.keys", "--com1", daemon.target()});
  const std::string rig = "feldhell: PTT: rigctld at 127.0.0.1:" + std::to_string(daemon.port());
  const std::string hint =
      "rigctld keys PTT only when started with the radio's model, -m (--list-rigs lists the numbers), or for its "
      "dummy rig with -m 1 -P RIG";
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.err, rig + " has no PTT to key; " + hint + "\n" + rig +
                       " failed (invalid parameter): the transmitter will not be keyed by COM1; " + hint + "\n");
}

// A radio's serial port with nothing behind it (a pseudo-terminal nobody answers on): a short
// transmission still has it said, with the rig's name, before the run ends.
TEST(ComOption, ARadioThatDoesNotAnswerIsSaidEvenForAShortTransmission) {
  const int line = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(line, 0);
  ASSERT_EQ(grantpt(line), 0);
  ASSERT_EQ(unlockpt(line), 0);
  const std::string device = ptsname(line);
  // What hamlib sends the radio is read and dropped, until no one has the line open (a read
  // then fails).
  std::thread drain([line] {
    char buffer[256];
    while (read(line, buffer, sizeof buffer) > 0) {
    }
  });
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nCOM1\n");
  e2e::WriteFile(dir / "tx.keys", "@0.3 F10 @1.3 Esc @1.6 Esc\n");
  const e2e::Result r = e2e::Run(dir, {"--headless", "--audio-in", "silence", "--audio-out", "none", "--keys",
                                       "tx.keys", "--com1", "hamlib:3073:" + device});
  drain.join();
  close(line);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.err, "feldhell: PTT: hamlib rig 3073 on " + device +
                       " does not answer: the transmitter will not be keyed by COM1\n");
}

// In a window, a rig's warning is in the title as well as on standard error.
TEST(ComOption, ARigsWarningIsInTheWindowsTitle) {
  e2e::VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nCOM1\n");
  e2e::WriteFile(dir / "tx.keys", "@0.3 F10 @20 Esc @20.3 Esc\n");
  const int closed_port = FreePort();
  const std::string warning = "PTT: rigctld at 127.0.0.1:" + std::to_string(closed_port) +
                              " does not answer: the transmitter will not be keyed by COM1";
  const pid_t pid = e2e::Start(dir,
                               {"--audio-in", "silence", "--audio-out", "none", "--keys", "tx.keys", "--com1",
                                "rigctld:127.0.0.1:" + std::to_string(closed_port)},
                               {"DISPLAY=" + xvfb.name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  ASSERT_GT(pid, 0);
  Display* display = nullptr;
  std::string title;
  ASSERT_TRUE(Eventually([&] {
    if (display == nullptr) display = XOpenDisplay(xvfb.name().c_str());
    if (display == nullptr) return false;
    for (const std::string& t : e2e::WindowTitles(display))
      if (t.find(warning) != std::string::npos) title = t;
    return !title.empty();
  })) << "no window's title says it";
  if (display != nullptr) XCloseDisplay(display);
  kill(pid, SIGTERM);
  const e2e::Result r = e2e::FinishWithin(dir, pid, 10);
  EXPECT_EQ(title, "feldhell: transmit (" + warning + ")");
  EXPECT_EQ(r.err, "feldhell: PTT: rigctld at 127.0.0.1:" + std::to_string(closed_port) +
                       " does not answer (Connection refused): COM1 keys nothing until it does\nfeldhell: " + warning +
                       "\n");
  EXPECT_EQ(r.code, 2) << "the keying failed";
}

// What stands in the title goes once the rig answers: a daemon started after the run, whose
// absence the look at the start put up, is keyed by F10, and the title is the mode's alone.
TEST(ComOption, TheTitlesNoticeGoesWhenTheRigAnswers) {
  e2e::VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nCOM1\n");
  const int port = FreePort();
  const std::string notice = "PTT: rigctld at 127.0.0.1:" + std::to_string(port) +
                             " does not answer (Connection refused): COM1 keys nothing until it does";
  e2e::WriteFile(dir / "tx.keys", "@2 F10 @30 Esc @30.3 Esc\n");
  const pid_t pid = e2e::Start(dir,
                               {"--audio-in", "silence", "--audio-out", "none", "--keys", "tx.keys", "--com1",
                                "rigctld:127.0.0.1:" + std::to_string(port)},
                               {"DISPLAY=" + xvfb.name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  ASSERT_GT(pid, 0);
  Display* display = nullptr;
  auto title_is = [&](const std::string& wanted) {
    return Eventually([&] {
      if (display == nullptr) display = XOpenDisplay(xvfb.name().c_str());
      if (display == nullptr) return false;
      for (const std::string& t : e2e::WindowTitles(display))
        if (t == wanted) return true;
      return false;
    });
  };
  EXPECT_TRUE(title_is("feldhell: receive (" + notice + ")"));
  Rigctld daemon;
  ASSERT_TRUE(daemon.Start(true, port)) << "rigctld did not start on " << port;
  EXPECT_TRUE(daemon.Becomes(1)) << "F10 keys it";
  EXPECT_TRUE(title_is("feldhell: transmit")) << "the notice stands no longer";
  if (display != nullptr) XCloseDisplay(display);
  kill(pid, SIGTERM);
  const e2e::Result r = e2e::FinishWithin(dir, pid, 10);
  EXPECT_EQ(r.err, "feldhell: " + notice + "\n");
  EXPECT_EQ(r.code, 0) << "nothing failed to key";
  EXPECT_EQ(daemon.Ptt(), 0);
}

// A target the station file does not key is said in the title as well, for the whole run: a
// user who started the program from the desktop sees why the rig is never keyed.
TEST(ComOption, ATargetTheStationFileDoesNotKeyIsInTheTitle) {
  e2e::VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n");
  const std::string sentence = "--com1 /dev/zero keys nothing: the station file " +
                               (e2e::fs::canonical(dir.path()) / "CALLSIGN.TXT").string() +
                               " says NONE on its line 2; put COM1 there, or start once with --station-port COM1, "
                               "which writes it";
  const pid_t pid = e2e::Start(dir, {"--audio-in", "silence", "--audio-out", "none", "--com1", "/dev/zero"},
                               {"DISPLAY=" + xvfb.name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  ASSERT_GT(pid, 0);
  Display* display = nullptr;
  EXPECT_TRUE(Eventually([&] {
    if (display == nullptr) display = XOpenDisplay(xvfb.name().c_str());
    if (display == nullptr) return false;
    for (const std::string& t : e2e::WindowTitles(display))
      if (t == "feldhell: receive (" + sentence + ")") return true;
    return false;
  })) << "no window's title says it";
  if (display != nullptr) XCloseDisplay(display);
  kill(pid, SIGTERM);
  const e2e::Result r = e2e::FinishWithin(dir, pid, 10);
  EXPECT_EQ(r.err, "feldhell: " + sentence + "\n");
  EXPECT_EQ(r.code, 0);
}

// ---- A CM108's GPIO ----------------------------------------------------------------------------

TEST(Cm108Ptt, TheNamedGpioIsKeyedInTransmitModeOnly) {
  struct Case {
    const char* suffix;
    unsigned bit;
  };
  const Case cases[] = {{"", 0x04}, {":1", 0x01}, {":4", 0x08}};
  for (const Case& c : cases) {
    e2e::Dir dir;
    e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nCOM1\n");
    e2e::WriteFile(dir / "tx.keys", "@0.3 F10 @1.3 Esc @1.6 Esc\n");
    e2e::WriteFile(dir / "hidraw", "");
    const std::string target = "cm108:" + (dir / "hidraw").string() + c.suffix;
    // No sound card: the run has nothing to say.
    const e2e::Result r = e2e::Run(dir, {"--headless", "--audio-in", "silence", "--audio-out", "none", "--keys", "tx.keys",
                                         "--com1", target},
                                   {std::string("LD_PRELOAD=") + FELDHELL_CM108_SHIM,
                                    "ASAN_OPTIONS=verify_asan_link_order=0"});
    ASSERT_EQ(r.code, 0) << target << r.err;
    EXPECT_EQ(r.err, "") << target;

    // The HID output reports, five bytes each: 0, 0, the pins' levels, which pins are driven, 0.
    const std::string bytes = e2e::ReadFile(dir / "hidraw");
    ASSERT_EQ(bytes.size() % 5, 0u) << target;
    struct Report {
      unsigned levels, driven;
    };
    std::vector<Report> reports;
    for (std::size_t i = 0; i < bytes.size(); i += 5) {
      EXPECT_EQ(bytes[i], 0) << target;
      EXPECT_EQ(bytes[i + 1], 0) << target;
      EXPECT_EQ(bytes[i + 4], 0) << target;
      reports.push_back({static_cast<unsigned char>(bytes[i + 2]), static_cast<unsigned char>(bytes[i + 3])});
    }
    std::size_t keyed = reports.size();
    for (std::size_t i = 0; i < reports.size(); ++i) {
      if (reports[i].levels == 0) continue;
      EXPECT_EQ(keyed, reports.size()) << target << ": keyed once";
      keyed = i;
      EXPECT_EQ(reports[i].levels, c.bit) << target;
      EXPECT_EQ(reports[i].driven, c.bit) << target;
    }
    ASSERT_LT(keyed, reports.size()) << target << ": never keyed";
    ASSERT_GE(keyed, 1u) << target;
    EXPECT_EQ(reports[keyed - 1].driven, c.bit) << target << ": the pin is driven low before it is keyed";
    EXPECT_EQ(reports[keyed - 1].levels, 0u) << target;
    ASSERT_GT(reports.size(), keyed + 1) << target << ": never unkeyed";
    EXPECT_EQ(reports.back().driven, c.bit) << target;
    EXPECT_EQ(reports.back().levels, 0u) << target;
  }
}

}  // namespace
