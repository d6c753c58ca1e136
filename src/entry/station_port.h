// The keying port of the station file (CALLSIGN.TXT, its line 2: NONE, COM1 or COM2), as the
// run sees it from outside the program: which port the program will key, the sentence that
// says when a --com1/--com2 target will never be keyed because of it, and --station-port,
// which writes the port through the program's own save of the file.
#pragma once

#include <optional>
#include <string>

namespace entry {

// The station file, as the program names it (in its station directory).
inline constexpr char kStationFile[] = "CALLSIGN.TXT";
// Where that is on the host, for the station directory `files_dir` (empty: the current one).
std::string StationFilePath(const std::string& files_dir);
// A target that keys nothing on purpose: never said to be left unkeyed.
inline constexpr char kNoTarget[] = "/dev/null";

// The port the program reads from the station file's bytes: its second word, when that is
// COM1 or COM2; otherwise none ("NONE", or whatever else stands there: "COM3", nothing).
struct StationPort {
  bool exists = false;  // the file is there (without it, the first start writes NONE)
  std::string word;     // the second word as it stands; empty when there is none
  std::string keyed;    // "COM1", "COM2" or "NONE", as the program takes it
};
StationPort StationPortOf(const std::string& bytes);
// Reads the file at `path` (a missing or unreadable one: not there).
StationPort ReadStationPort(const std::string& path);

// The station file's bytes with `port` as its port, everything else as it stands: the second
// word replaced, or when there is none, the port added as the next line (after an "X", the
// call sign the program asks for, when the file has no word at all).
std::string WithStationPort(const std::string& bytes, const std::string& port);

// The port --station-port takes, in capitals, or nothing when `text` is none of NONE, COM1
// and COM2 (in any case).
std::optional<std::string> ParseStationPort(const std::string& text);

// The one sentence (without the program's name) that says the given targets will never be
// keyed: `com1` and `com2` the targets given (empty: left at the default), `station_port`
// the --station-port value (empty: none), `port` what the file says now. Empty when a given
// target's port is the one keyed, or when no target was given.
std::string UnkeyedTargetSentence(const std::string& com1, const std::string& com2, const std::string& station_port,
                                  const StationPort& port, const std::string& path);

// --station-port, on the program's thread before the program starts: writes `port` into the
// station file through the DOS file services (the program's own safe save: the file is
// replaced whole or not at all, and a failure is said and makes the run exit 2), and for a
// first start has the file the program is about to write say it. Does nothing when `port` is
// empty or the file already says it; leaves a file that is not a regular one, or is longer
// than the program reads, to the program (the latter is said).
void ApplyStationPort(const std::string& port);

}  // namespace entry
