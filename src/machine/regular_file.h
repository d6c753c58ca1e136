// Opening a file the run reads whole or streams, such that nothing but a regular file is ever
// opened: the name is looked at before it is opened, since opening a device can have effects
// of its own (a tty's lines go up) and opening a FIFO waits for a writer; the open itself is
// non-blocking and checked again, so that a FIFO put in the name's place meanwhile cannot hold
// the run either. Plain system calls, no reporting: each caller says it in its own words.
#pragma once

#include <cstddef>
#include <string>

namespace machine {

struct RegularFile {
  enum class Problem {
    kNone,
    kMissing,     // no such file (ENOENT)
    kDirectory,
    kNotRegular,  // a FIFO, a device, a socket
    kSystem,      // stat or open failed otherwise: `error` says why
  };
  int fd = -1;  // open for reading, with kNone; the caller closes it
  Problem problem = Problem::kNone;
  int error = 0;  // errno, with kMissing and kSystem
};

RegularFile OpenRegularFile(const std::string& path);

// Reads from `fd` until its end or until `bytes` holds `cap` bytes, retrying interrupted
// reads; the bytes read replace `bytes`. Returns 0, or the errno of a read that failed.
int ReadUpTo(int fd, std::size_t cap, std::string* bytes);

}  // namespace machine
