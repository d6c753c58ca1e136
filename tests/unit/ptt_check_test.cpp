// The look at a rigctld as the run starts, against a daemon of the test's own on a loopback
// port: what it is asked, and what is said of each answer. The real rigctld, and the devices,
// are tests/e2e/rigctld_e2e_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/radio/ptt_check.h"

namespace {

using namespace std::chrono_literals;

// Answers each line it is sent from `answers` (a line it has no answer for goes unanswered),
// and keeps the lines, for one connection.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDaemon() {
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  host::PttTarget target() const {
    host::PttTarget target;
    target.kind = host::PttTarget::Kind::kRigctld;
    target.host = "127.0.0.1";
    target.port = port_;
    return target;
  }
  // Once the check has returned.
  const std::vector<std::string>& lines() {
    if (thread_.joinable()) thread_.join();
    return lines_;
  }

 private:
  void Serve() {
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char buffer[256];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end = got.find('\n'); end != std::string::npos; end = got.find('\n')) {
        const std::string line = got.substr(0, end);
        got.erase(0, end + 1);
        lines_.push_back(line);
        const auto answer = answers_.find(line);
        if (answer != answers_.end()) send(fd, answer->second.data(), answer->second.size(), MSG_NOSIGNAL);
      }
    }
    close(fd);
  }

  std::map<std::string, std::string> answers_;
  int listen_fd_ = -1;
  int port_ = -1;
  std::thread thread_;
  std::vector<std::string> lines_;
};

TEST(PttCheck, TheDaemonIsAskedForItsPttAndNothingElse) {
  const std::string hint = host::kRigctldWithoutPtt;
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;
    std::string said;  // with RIG for the daemon's name
  };
  const Case cases[] = {
      {"a daemon that keys PTT", {{"\\chk_vfo", "0\n"}, {"t", "0\n"}}, {"\\chk_vfo", "t", "q"}, ""},
      {"one started with --vfo: asked for the current VFO's", {{"\\chk_vfo", "1\n"}, {"t currVFO", "0\n"}},
       {"\\chk_vfo", "t currVFO", "q"}, ""},
      {"one without PTT", {{"\\chk_vfo", "0\n"}, {"t", "RPRT -11\n"}}, {"\\chk_vfo", "t", "q"},
       "PTT: RIG has no PTT to key; " + hint},
      {"one that answers an error", {{"\\chk_vfo", "0\n"}, {"t", "RPRT -5\n"}}, {"\\chk_vfo", "t", "q"},
       "PTT: RIG answers the question of its PTT with hamlib error 5: it may not key COM1's transmitter"},
      {"one that does not answer", {}, {"\\chk_vfo"}, "PTT: RIG does not answer within 200 ms: COM1 keys nothing until it does"},
  };
  for (const Case& c : cases) {
    FakeDaemon daemon(c.answers);
    const std::string said = host::CheckPttTarget(daemon.target(), "COM1", 200ms);
    std::string expected = c.said;
    if (const std::size_t at = expected.find("RIG "); at != std::string::npos)
      expected.replace(at, 3, daemon.target().Describe());
    EXPECT_EQ(said, expected) << c.name;
    EXPECT_EQ(daemon.lines(), c.asked) << c.name << ": no T, nothing that keys";
  }
}

}  // namespace
