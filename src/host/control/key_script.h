// A key script: the keys of a headless run, typed at given machine times.
//
//   @SECONDS     wait until that machine time (decimal seconds; a time already passed waits
//                for nothing)
//   F10 Alt+X    a key by name (see BiosKeyByName)
//   "text"       the characters typed one by one; \" and \\ stand for " and \ inside
//   0x4400       a raw BIOS code (scan code * 256 + ASCII)
//   # ...        a comment to the end of the line
//
// Tokens are separated by white space. The whole file is parsed before the run starts, so a
// mistake stops the run before anything happens.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"

namespace host {

// A script that cannot be read or parsed; the message names the file and, for a parse error,
// the line: "tx.keys:3: unknown key 'F13'".
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The longest script read: far more keys than any run types; a longer file is refused rather
// than read without end.
constexpr std::size_t kMaxScriptBytes = 1024 * 1024;

struct ScriptKey {
  uint64_t due_micros = 0;  // machine time from which the key may be delivered
  uint16_t code = 0;
};

struct ParsedScript {
  std::vector<ScriptKey> keys;  // in script order; due times never decrease
  uint64_t end_micros = 0;      // the last wait of the script (0 without any)
};

// Parses the text of a script; `file_name` only goes into error messages.
ParsedScript ParseKeyScript(std::string_view text, std::string_view file_name);

class KeyScript : public machine::KeySource {
 public:
  explicit KeyScript(ParsedScript script);
  // Reads and parses the file, a regular file of at most kMaxScriptBytes; throws ScriptError.
  static std::unique_ptr<KeyScript> FromFile(const std::string& path);

  // Pushes every key that is due, in order, while the keyboard buffer takes them; the rest
  // wait in the script for a later tick.
  void Poll(uint64_t micros, machine::Keyboard& keyboard) override;
  // True once every key has been delivered and the script's last wait is over. May be asked
  // from another thread than the one that polls.
  bool Ended() const override { return ended_.load(std::memory_order_acquire); }
  // Whether the script's last key is Esc, which ends the program from its receive screen: on
  // virtual time with an endless input, the one end a script can give the run.
  bool EndsWithEsc() const;

 private:
  ParsedScript script_;
  std::size_t next_ = 0;
  std::atomic<bool> ended_{false};
};

}  // namespace host
