// A stand-in for rigctld on a loopback port: takes one connection, keeps each line it is sent
// and answers those it has an answer for (a line it has none for goes unanswered), until the
// other side closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_rigctld {

class FakeRigctld {
 public:
  explicit FakeRigctld(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address_), length) != 0 || listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0)
      return;
    port_ = ntohs(address_.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeRigctld() {
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  FakeRigctld(const FakeRigctld&) = delete;
  FakeRigctld& operator=(const FakeRigctld&) = delete;

  // -1 when no port could be had.
  int port() const { return port_; }
  const sockaddr_in& address() const { return address_; }
  // The lines sent so far.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines of the whole connection, once the other side has closed it.
  std::vector<std::string> AllLines() {
    if (thread_.joinable()) thread_.join();
    return lines();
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
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        }
        const auto answer = answers_.find(line);
        if (answer != answers_.end()) send(fd, answer->second.data(), answer->second.size(), MSG_NOSIGNAL);
      }
    }
    close(fd);
  }

  const std::map<std::string, std::string> answers_;
  int listen_fd_ = -1;
  int port_ = -1;
  sockaddr_in address_{};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace fake_rigctld
