// How the DOS file services (dos::fopen and the rest, in dos.cpp) use the host's files.
//
// Reading ("r", "rt"): only a regular file is read (a symbolic link to one is followed); a
// FIFO, a device or a directory is refused with a message naming it, and the program sees the
// open fail as it would for a missing file. The file is read whole when it is opened, at most
// kMaxReadBytes of it: a station or message file is a few lines, and what lies beyond that is
// never seen (a notice names the file when the program reads up to that point).
//
// Writing ("w", "wt"): the file is replaced whole or not at all. What the program writes goes
// to a new file beside it (".NAME.<random>.tmp", created exclusively with the old file's mode,
// or 0644 less the umask), which is flushed to the disk and renamed over the name; the
// directory is then synced too. A save that fails at any step says so on standard error with
// the reason, removes the new file and leaves the old one as it was; the run then exits with
// kExitBadInput. The name is replaced as it stands: a symbolic link there is replaced by the
// new file, and whatever it pointed to is left alone.
#pragma once

#include <cstddef>

namespace dos {

// What is read of a file at most.
constexpr std::size_t kMaxReadBytes = 64 * 1024;

// Where a save has got to.
enum class SaveStep {
  kTemporaryWritten,  // the new file is whole on the disk, under its temporary name
  kRenamed,           // it has the file's name; the directory is not yet synced
};

// Called at each step of every save while set (nullptr: none). A test stops the process there
// to see what a crash at that point leaves behind.
void SetSaveStepHook(void (*hook)(SaveStep step));

}  // namespace dos
