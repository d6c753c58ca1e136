#include "host/terminal/terminal_query.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "host/terminal/terminal_session.h"

namespace machine {

TerminalReply QueryTerminal(int in_fd, int out_fd, int timeout_ms, std::string* typed) {
  TerminalReply reply;
  // The cell size first: a terminal answers in order, so once the attributes are in, any
  // answer to the first question is too.
  WriteToTerminal(out_fd, "\x1b[16t\x1b[c");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A sequence is taken whole before it is judged: ESC, '[', parameters, a final byte.
  std::string sequence;
  auto judge = [&](char final_byte) {
    const std::string parameters = sequence.substr(2, sequence.size() - 3);
    std::vector<int> numbers;
    bool is_private = !parameters.empty() && parameters[0] == '?';
    int value = -1;
    for (std::size_t i = is_private ? 1 : 0; i <= parameters.size(); ++i) {
      const char c = i < parameters.size() ? parameters[i] : ';';
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
        if (value > 99999) return false;
      } else if (c == ';') {
        numbers.push_back(value < 0 ? 0 : value);
        value = -1;
      } else {
        return false;
      }
    }
    if (final_byte == 'c' && is_private) {
      // ESC [ ? class ; attribute ; ... c
      reply.answered = true;
      reply.sixel = std::find(numbers.begin() + std::min<std::size_t>(1, numbers.size()), numbers.end(), 4) !=
                    numbers.end();
      return true;
    }
    // ESC [ 6 ; height ; width t
    if (final_byte == 't' && !is_private && numbers.size() == 3 && numbers[0] == 6) {
      reply.cell_height_px = numbers[1];
      reply.cell_width_px = numbers[2];
      return true;
    }
    return false;
  };
  while (!reply.answered) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{in_fd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[256];
    const ssize_t got = ::read(in_fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (reply.answered) {
        typed->push_back(c);  // typed after the answer came, in the same read
      } else if (sequence.empty()) {
        if (c == '\x1b') {
          sequence.push_back(c);
        } else {
          typed->push_back(c);
        }
      } else if (sequence.size() == 1) {
        sequence.push_back(c);
        if (c != '[') {
          // No answer: a key with Alt, or Esc and a key.
          *typed += sequence;
          sequence.clear();
        }
      } else if (c >= 0x20 && c <= 0x3F && sequence.size() < 64) {
        sequence.push_back(c);
      } else if (c >= 0x40 && c <= 0x7E) {
        sequence.push_back(c);
        if (!judge(c)) *typed += sequence;
        sequence.clear();
      } else {
        *typed += sequence;
        sequence.clear();
        if (c == '\x1b') {
          sequence.push_back(c);
        } else {
          typed->push_back(c);
        }
      }
    }
  }
  *typed += sequence;
  return reply;
}

}  // namespace machine
