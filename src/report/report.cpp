/*
 * Builds the messages for the user and writes them to standard error. Say and SayF both end in
 * SayLines, which adds the line break a text lacks; Write then holds one mutex over the write and
 * the flush, so that texts from several threads come out one after another.
 */
#include "report/report.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace report {
namespace {

constexpr std::string_view kPrefix = "feldhell: ";

std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

// One write of the whole text: standard error is unbuffered, so stdio hands it to the file
// in one piece.
void Write(const std::string& text) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string Line(std::string_view text) {
  std::string line(kPrefix);
  line += text;
  return line;
}

void Say(std::string_view message) { SayLines(Line(message)); }

void SayF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a message too long for 256 bytes is formatted again from
  // this copy.
  va_copy(again, args);
  std::vector<char> buffer(256);
  int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  if (length >= 0 && static_cast<std::size_t>(length) >= buffer.size()) {
    buffer.resize(static_cast<std::size_t>(length) + 1);
    length = std::vsnprintf(buffer.data(), buffer.size(), format, again);
  }
  va_end(again);
  va_end(args);
  if (length < 0) return;
  Say(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

void SayLines(std::string_view lines) {
  std::string text(lines);
  if (text.empty() || text.back() != '\n') text += '\n';
  Write(text);
}

}  // namespace report
