#include "host/terminal/terminal_query.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "host/terminal/terminal_picture.h"
#include "host/terminal/terminal_session.h"
#include "report/report.h"

namespace host {
namespace {

constexpr char kEscape = '\x1b';
// An answer is a few short numbers; a sequence longer than this is no answer, nor any key.
constexpr std::size_t kMaxSequenceBytes = 64;
// A number of more digits than this is none a terminal means.
constexpr std::size_t kMaxNumberDigits = 5;

// A field of an answer as a number: nullopt when it has other bytes or too many digits.
std::optional<int> Number(std::string_view field) {
  if (field.size() > kMaxNumberDigits) return std::nullopt;
  int value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The fields of "1;2;3" (an empty one is 0, as the terminals' default).
std::vector<std::string_view> Fields(std::string_view parameters) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t end = parameters.find(';');
    fields.push_back(parameters.substr(0, end));
    if (end == std::string_view::npos) return fields;
    parameters.remove_prefix(end + 1);
  }
}

}  // namespace

std::string RefusedAnswerMessage(const TerminalReply& reply) {
  if (reply.refused_cell_size.empty()) return {};
  return report::Line("the terminal gives its cells as ") + reply.refused_cell_size +
         " pixels, which no real terminal has; the screen is drawn in half blocks";
}

TerminalReply QueryTerminal(int in_fd, int out_fd, int timeout_ms, std::string* typed) {
  TerminalReply reply;
  // The cell size first: a terminal answers in order, so once the attributes are in, any
  // answer to the first question is too.
  WriteToTerminal(out_fd, "\x1b[16t\x1b[c");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The bytes typed meanwhile are kept up to a bound: a terminal that sends without end must
  // not fill the memory in the time it is given.
  auto keep = [typed](std::string_view bytes) {
    const std::size_t room = kMaxTypedWhileAsked - std::min(typed->size(), kMaxTypedWhileAsked);
    typed->append(bytes.substr(0, std::min(bytes.size(), room)));
  };
  // A sequence is taken whole before it is judged: ESC, '[', parameters, a final byte.
  std::string sequence;
  bool overlong = false;  // parameters past kMaxSequenceBytes came, and were not kept
  // Takes an answer; false for a sequence that is none (a key's).
  auto judge = [&](char final_byte) {
    const std::string_view parameters = std::string_view(sequence).substr(2, sequence.size() - 3);
    const bool is_private = !parameters.empty() && parameters[0] == '?';
    const std::vector<std::string_view> fields = Fields(parameters.substr(is_private ? 1 : 0));
    if (final_byte == 'c' && is_private) {
      // ESC [ ? class ; attribute ; ... c
      std::vector<int> numbers;
      for (const std::string_view field : fields) {
        const std::optional<int> number = Number(field);
        if (!number) return false;
        numbers.push_back(*number);
      }
      reply.answered = true;
      reply.sixel = std::find(numbers.begin() + 1, numbers.end(), 4) != numbers.end();
      return true;
    }
    // ESC [ 6 ; height ; width t
    if (final_byte == 't' && !is_private && fields.size() == 3 && Number(fields[0]) == 6) {
      const std::optional<int> height = Number(fields[1]);
      const std::optional<int> width = Number(fields[2]);
      if (height == 0 && width == 0) return true;  // a terminal that does not know
      if (height && width && BelievableCellSize(*width, *height)) {
        reply.cell_height_px = *height;
        reply.cell_width_px = *width;
      } else {
        reply.refused_cell_size = std::string(fields[2]) + "x" + std::string(fields[1]);
      }
      return true;
    }
    return false;
  };
  auto take = [&](char c) {
    if (reply.answered) {
      keep({&c, 1});  // typed after the answer came, in the same read
    } else if (sequence.empty()) {
      if (c == kEscape) {
        sequence.push_back(c);
      } else {
        keep({&c, 1});
      }
    } else if (sequence.size() == 1) {
      sequence.push_back(c);
      if (c != '[') {
        // No answer: a key with Alt, or Esc and a key.
        keep(sequence);
        sequence.clear();
      }
    } else if (c >= 0x20 && c <= 0x3F) {
      if (sequence.size() < kMaxSequenceBytes) {
        sequence.push_back(c);
      } else {
        overlong = true;
      }
    } else if (c >= 0x40 && c <= 0x7E) {
      sequence.push_back(c);
      // What ends as an answer is never a key, even when it is not believed.
      if (!overlong && !judge(c) && c != 'c' && c != 't') keep(sequence);
      sequence.clear();
      overlong = false;
    } else {
      // Broken off by a byte no sequence holds: neither a key nor an answer comes so, and
      // what came of it is dropped. The byte that broke it is taken on its own.
      sequence.clear();
      overlong = false;
      if (c == kEscape) {
        sequence.push_back(c);
      } else {
        keep({&c, 1});
      }
    }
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
    for (ssize_t i = 0; i < got; ++i) take(buffer[i]);
  }
  // A sequence still coming goes to the key reader, whose decoder takes the rest of it and
  // drops it whole, as it does any answer that comes late.
  keep(sequence);
  if (!reply.refused_cell_size.empty()) reply.sixel = false;
  return reply;
}

}  // namespace host
