/*
 * Finds, explains and changes the keying port, which is the second white-space-separated word of
 * the station file. Reading and rewriting share one word splitter, so both agree on where the port
 * stands. The explaining sentence is built from the targets, the requested port and the state read
 * from the file, without touching the disk. Applying a port sets the program's own variable first,
 * then rewrites an existing file through the DOS file calls, and only when its bytes would change.
 */
#include "entry/station_port.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dos/dos_files.h"
#include "dos/pc.h"
#include "machine/machine.h"
#include "program/station/station.h"

namespace entry {
namespace {

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where the word after `from` (past any white space) starts and ends.
std::pair<std::size_t, std::size_t> NextWord(const std::string& bytes, std::size_t from) {
  // With no word left, both positions end at bytes.size(), so start equal to end is how callers
  // see "none". In "X\nCOM1\n" the first word is {0, 1} and the second, searched from 1, is {2,
  // 6}.
  std::size_t start = from;
  while (start < bytes.size() && Space(bytes[start])) ++start;
  std::size_t end = start;
  while (end < bytes.size() && !Space(bytes[end])) ++end;
  return {start, end};
}

// "--com1 rigctld", "--com1 rigctld and --com2 /dev/ttyUSB0".
std::string Given(const std::string& com1, const std::string& com2) {
  std::string given;
  if (!com1.empty()) given = "--com1 " + com1;
  if (!com2.empty()) given += (given.empty() ? "" : " and ") + std::string("--com2 ") + com2;
  return given;
}

}  // namespace

StationPort StationPortOf(const std::string& bytes) {
  StationPort port;
  port.exists = true;
  const auto first = NextWord(bytes, 0);
  const auto second = NextWord(bytes, first.second);
  port.word = bytes.substr(second.first, second.second - second.first);
  // The match is exact, so "com1" counts as NONE here, while `word` keeps the spelling for the
  // message.
  port.keyed = port.word == "COM1" || port.word == "COM2" ? port.word : "NONE";
  return port;
}

StationPort ReadStationPort(const std::string& path) {
  // Looked at before it is opened: a FIFO there would hold the open.
  struct stat info {};
  // Any failure of stat, not just a missing file, is taken as no file.
  if (::stat(path.c_str(), &info) != 0) return {false, {}, "NONE"};
  // Something is there but is not read, so `word` stays empty and the port is NONE.
  if (!S_ISREG(info.st_mode)) return {true, {}, "NONE"};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {true, {}, "NONE"};
  std::string bytes;
  bytes.resize(dos::kMaxReadBytes);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the stream's fail bit, yet the bytes that arrived are
  // good; gcount says how many to keep.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return StationPortOf(bytes);
}

// For COM1, empty bytes become "X\nCOM1\n", "X" becomes "X\nCOM1\n", and "X NONE rest" becomes "X
// COM1 rest".
std::string WithStationPort(const std::string& bytes, const std::string& port) {
  const auto first = NextWord(bytes, 0);
  if (first.first == first.second) return bytes + "X\n" + port + "\n";
  const auto second = NextWord(bytes, first.second);
  if (second.first == second.second) {
    // A newline is added only when the last byte is not one, so the port does not run into the
    // first word.
    const bool ended = !bytes.empty() && bytes.back() == '\n';
    return bytes + (ended ? "" : "\n") + port + "\n";
  }
  return bytes.substr(0, second.first) + port + bytes.substr(second.second);
}

std::optional<std::string> ParseStationPort(const std::string& text) {
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "NONE" || upper == "COM1" || upper == "COM2") return upper;
  return std::nullopt;
}

std::string UnkeyedTargetSentence(const std::string& com1, const std::string& com2, const std::string& station_port,
                                  const StationPort& port, const std::string& path) {
  // The null target is treated as not given, so it neither causes the sentence nor appears in it.
  const std::string c1 = com1 == kNoTarget ? std::string() : com1;
  const std::string c2 = com2 == kNoTarget ? std::string() : com2;
  if (c1.empty() && c2.empty()) return {};
  // A requested port outranks the file, since it will be written over what the file says.
  const std::string keyed = station_port.empty() ? port.keyed : station_port;
  // One keyed target is enough for silence: with both given and COM1 keyed, nothing is said about
  // COM2.
  if ((keyed == "COM1" && !c1.empty()) || (keyed == "COM2" && !c2.empty())) return {};
  // `want` is a single value that can be typed after --station-port, COM1 when both targets are
  // given; `want_text` names both ports in that case.
  const std::string want = c1.empty() ? "COM2" : "COM1";
  const std::string want_text = c1.empty() || c2.empty() ? want : "COM1 or COM2";
  const std::string start = Given(c1, c2) + (c1.empty() || c2.empty() ? " keys" : " key") + " nothing: ";
  if (!station_port.empty()) {
    return start + "--station-port " + station_port + " has line 2 of the station file " + path + " say " +
           station_port + "; give --station-port " + want + " instead";
  }
  if (!port.exists) {
    return start + "the station file " + path + ", which the call-sign prompt is about to write, will say " +
           "NONE on its line 2; start with --station-port " + want + " to have it say " + want_text;
  }
  const std::string says = port.word.empty() ? "has no line 2" : "says " + port.word + " on its line 2";
  return start + "the station file " + path + " " + says + "; put " + want_text +
         " there, or start once with --station-port " + want + ", which writes it";
}

std::string StationFilePath(const std::string& files_dir) {
  return files_dir.empty() ? std::string(kStationFile) : files_dir + "/" + kStationFile;
}

// The order matters: the variable is set before any check of the file, so the port holds for a
// first start, where the function returns early.
void ApplyStationPort(const std::string& port) {
  if (port.empty()) return;
  const std::string on_host = StationFilePath(machine::Machine::Get().options().files_dir);
  // The program reads the port from the file, or for a first start writes the one it holds.
  std::snprintf(dos::program::txmech, sizeof dos::program::txmech, "%s", port.c_str());
  struct stat info {};
  if (::stat(on_host.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  // Beyond this size the rewrite is refused before anything is opened, so the file keeps its old
  // port and the user is told.
  if (static_cast<std::size_t>(info.st_size) > dos::kMaxReadBytes) {
    machine::Machine::Get().ReportError(std::string("--station-port: ") + on_host +
                                        " is longer than the program reads: its port is left as it is");
    return;
  }
  dos::FILE* in = dos::fopen(kStationFile, "rt");
  if (!in) return;
  std::string bytes;
  for (int c = dos::fgetc(in); c != EOF; c = dos::fgetc(in)) bytes += static_cast<char>(c);
  dos::fclose(in);
  const std::string updated = WithStationPort(bytes, port);
  // Leaves a file that already says the port unwritten.
  if (updated == bytes) return;
  dos::FILE* out = dos::fopen(kStationFile, "wt");
  if (!out) return;
  // Piece by piece between NULs, which a format cannot carry.
  std::size_t start = 0;
  // For "A\0B" this writes "A", a NUL, then "B". The start then passes the size and ends the loop;
  // after a trailing NUL it equals the size, and one last round writes nothing.
  while (start <= updated.size()) {
    std::size_t nul = updated.find('\0', start);
    if (nul == std::string::npos) nul = updated.size();
    const std::string piece = updated.substr(start, nul - start);
    if (!piece.empty()) dos::fprintf(out, "%s", piece.c_str());
    if (nul < updated.size()) dos::fprintf(out, "%c", '\0');
    start = nul + 1;
  }
  dos::fclose(out);
}

}  // namespace entry
