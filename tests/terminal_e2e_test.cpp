// The headless terminal mode end to end: the whole program on a pseudo-terminal, as a user
// starts it in one. The picture of the graphics screen is in a directory of its own under
// $XDG_RUNTIME_DIR, and a signal that ends the run takes the directory with it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A run still going when the test is over is killed, however the test ended.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  ~Reaper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // Waits for the run's end and hands over its status.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Reads what the program sends to its terminal for at most `wait_ms`; false once the terminal
// has closed.
bool ReadTerminal(int master, std::string& seen, int wait_ms) {
  pollfd fd{master, POLLIN, 0};
  if (poll(&fd, 1, wait_ms) <= 0) return true;
  char buffer[4096];
  const ssize_t n = read(master, buffer, sizeof buffer);
  if (n <= 0) return false;
  seen.append(buffer, static_cast<std::size_t>(n));
  return true;
}

TEST(TerminalRun, ThePictureIsPrivateAndGoesWithTheRunWhenASignalEndsIt) {
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n");
  const fs::path runtime = dir / "runtime";
  fs::create_directory(runtime);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::string binary = FELDHELL_BINARY;
    // No sound card: a sound system's client would leave its own files in the runtime directory.
    std::vector<std::string> args = {binary, "--headless", "--audio-in", "silence", "--audio-out", "none"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  Reaper reaper(pid);

  // The status line names the picture; it is there once saved.
  const std::string status = "feldhell: receive screen (graphics) -> ";
  std::string seen;
  fs::path picture;
  bool open = true;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (open && Clock::now() < deadline) {
    open = ReadTerminal(master, seen, 50);
    const std::size_t at = seen.find(status);
    const std::size_t end = at == std::string::npos ? at : seen.find(", updated", at);
    if (end != std::string::npos) {
      picture = seen.substr(at + status.size(), end - at - status.size());
      if (fs::exists(picture)) break;
    }
  }
  ASSERT_FALSE(picture.empty()) << "no status line: " << seen;
  const fs::path own = picture.parent_path();
  EXPECT_EQ(own.parent_path(), runtime) << picture;
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all) << own;
  EXPECT_EQ(e2e::ReadPng(picture).width, 640) << picture;

  kill(pid, SIGTERM);
  // The terminal closes when the run has ended; a run that does not end is killed.
  const auto end_deadline = Clock::now() + std::chrono::seconds(20);
  while (ReadTerminal(master, seen, 100)) {
    if (Clock::now() > end_deadline) kill(pid, SIGKILL);
  }
  const int status_code = reaper.Wait();
  close(master);
  ASSERT_TRUE(WIFEXITED(status_code)) << "ended by signal " << WTERMSIG(status_code);
  EXPECT_EQ(WEXITSTATUS(status_code), 0);
  EXPECT_FALSE(fs::exists(own)) << "the picture's directory is removed";
  EXPECT_TRUE(fs::is_empty(runtime));
  EXPECT_EQ(seen.find("last picture"), std::string::npos) << "no word of a picture that is gone";
}

}  // namespace
