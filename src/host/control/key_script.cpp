/*
 * Turns the text of a key script into keys with due times, then types them into the keyboard
 * buffer as machine time passes. The parser makes one pass over the text and throws at the first
 * mistake, so a script is either complete or not there at all. Poll then walks the parsed keys
 * with an index that only moves forward, and publishes the end through an atomic flag that another
 * thread may read.
 */
#include "host/control/key_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "dos/keycodes.h"
#include "machine/regular_file.h"

namespace host {
namespace {

// Far beyond any run, and small enough that the microseconds fit in 64 bits.
constexpr double kMaxWaitSeconds = 1e9;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

class Parser {
 public:
  // Both views are kept, not copied, so the text and the name must outlive the parser; the script
  // it returns refers to neither.
  Parser(std::string_view text, std::string_view file_name) : text_(text), file_name_(file_name) {}

  ParsedScript Parse() {
    while (SkipBlanksAndComments()) {
      token_line_ = line_;
      if (text_[pos_] == '"') {
        ParseText();
      } else {
        // A word ends at white space or at '#', so F10#note is the key F10 and a comment, while a
        // quote inside a word is simply part of it.
        std::size_t start = pos_;
        while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != '#') ++pos_;
        ParseWord(text_.substr(start, pos_ - start));
      }
    }
    // Taken after the last token, so a wait with no key after it still delays the end of the
    // script.
    script_.end_micros = due_micros_;
    return std::move(script_);
  }

 private:
  // Moves to the start of the next token; false at the end of the text.
  bool SkipBlanksAndComments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (IsSpace(c)) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        return true;
      }
    }
    return false;
  }

  [[noreturn]] void Fail(const std::string& message) const {
    throw ScriptError(std::string(file_name_) + ":" + std::to_string(token_line_) + ": " + message);
  }

  void Add(uint16_t code) { script_.keys.push_back(ScriptKey{due_micros_, code}); }

  void ParseText() {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') Fail("text without its closing quote");
      char c = text_[pos_++];
      if (c == '"') break;
      if (c == '\\') {
        if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\\')) {
          Fail("unknown escape in text (only \\\" and \\\\)");
        }
        c = text_[pos_++];
      }
      // char may be signed, and a byte such as 0xE4 would then be negative and pass the comparison
      // without the cast.
      if (static_cast<unsigned char>(c) >= 0x80) Fail("text must be ASCII (write 0xHHHH for other codes)");
      Add(dos::BiosKeyForChar(c));
    }
    if (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != '#') {
      Fail("text must be followed by white space");
    }
  }

  void ParseWord(std::string_view word) {
    // The word is never empty: Parse calls this only on a character that is neither blank nor '#'.
    if (word[0] == '@') {
      ParseWait(word);
    } else if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
      ParseCode(word);
    } else if (std::optional<uint16_t> code = dos::BiosKeyByName(word)) {
      Add(*code);
    } else {
      Fail("unknown key '" + std::string(word) + "'");
    }
  }

  // Times are absolute, not added up: "@5 @3 F10" makes F10 due at 5000000 microseconds.
  // from_chars stops at the first character it cannot use, so `end` must be the end of the word or
  // "5s" would pass as 5; it also accepts "inf" and "nan", hence the check for a finite number.
  void ParseWait(std::string_view word) {
    std::string_view number = word.substr(1);
    double seconds = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(seconds) || seconds < 0 || seconds > kMaxWaitSeconds) {
      Fail("bad time '" + std::string(word) + "' (expected @SECONDS)");
    }
    // A time already passed by an earlier wait does not go back.
    due_micros_ = std::max(due_micros_, static_cast<uint64_t>(std::llround(seconds * 1e6)));
  }

  void ParseCode(std::string_view word) {
    std::string_view digits = word.substr(2);
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // At most four hex digits keep the value within 0xFFFF, so the cast below loses nothing.
    if (digits.size() > 4 || error != std::errc() || end != digits.data() + digits.size()) {
      Fail("bad key code '" + std::string(word) + "' (expected 0xHHHH)");
    }
    // The BIOS reports "no key" as 0, so a 0 in the buffer would never be seen.
    if (value == 0) Fail("key code 0 is no key");
    Add(static_cast<uint16_t>(value));
  }

  std::string_view text_;
  std::string_view file_name_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int token_line_ = 1;
  uint64_t due_micros_ = 0;
  ParsedScript script_;
};

}  // namespace

ParsedScript ParseKeyScript(std::string_view text, std::string_view file_name) {
  return Parser(text, file_name).Parse();
}

KeyScript::KeyScript(ParsedScript script) : script_(std::move(script)) {
  // A script without keys or waits is over before the first Poll.
  ended_.store(script_.keys.empty() && script_.end_micros == 0, std::memory_order_release);
}

std::unique_ptr<KeyScript> KeyScript::FromFile(const std::string& path) {
  // Only a regular file is read, and only up to the cap: a device such as /dev/zero never
  // ends.
  const machine::RegularFile opened = machine::OpenRegularFile(path);
  using Problem = machine::RegularFile::Problem;
  if (opened.problem == Problem::kDirectory || opened.problem == Problem::kNotRegular)
    throw ScriptError(path + " is not a regular file: a key script is read whole before the run");
  if (opened.problem != Problem::kNone) throw ScriptError(path + ": cannot open: " + std::strerror(opened.error));
  std::string text;
  // One byte more than the cap tells a file that is too long from one of exactly 1048576 bytes,
  // which is still accepted.
  const int error = machine::ReadUpTo(opened.fd, kMaxScriptBytes + 1, &text);
  ::close(opened.fd);
  if (error != 0) throw ScriptError(path + ": cannot read: " + std::strerror(error));
  if (text.size() > kMaxScriptBytes) {
    throw ScriptError(path + " is longer than " + std::to_string(kMaxScriptBytes / 1024) +
                      " KiB: it is not read as a key script");
  }
  return std::make_unique<KeyScript>(ParseKeyScript(text, path));
}

// A wait after the Esc does not matter. The whole code is compared, not only its character as in
// HostKeyQueue::LeavesMode.
bool KeyScript::EndsWithEsc() const {
  return !script_.keys.empty() && script_.keys.back().code == dos::bios_key::kEsc;
}

void KeyScript::Poll(uint64_t micros, machine::Keyboard& keyboard) {
  const std::vector<ScriptKey>& keys = script_.keys;
  if (next_ == keys.size() && micros >= script_.end_micros) {
    // Polled on every tick: once over, keep it cheap.
    if (!ended_.load(std::memory_order_relaxed)) ended_.store(true, std::memory_order_release);
    return;
  }
  // Due times never decrease, so the first key that is not yet due ends the search.
  while (next_ < keys.size() && keys[next_].due_micros <= micros) {
    if (!keyboard.Push(keys[next_].code)) break;  // full: the key waits for a later tick
    ++next_;
  }
  // Checked again so that the tick that delivers the last key can also end the script. Delivered
  // means put into the buffer; the program may not have taken the key yet.
  if (next_ == keys.size() && micros >= script_.end_micros) {
    ended_.store(true, std::memory_order_release);
  }
}

}  // namespace host
