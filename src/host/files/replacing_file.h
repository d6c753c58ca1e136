// The temporary file a file written whole or not at all goes to first: beside it (a rename
// does not cross file systems), hidden, and named after the process, so that two runs writing
// one name never share one.
#pragma once

#include <cstdio>
#include <string>

#include "machine/outputs_underway.h"

namespace host {

std::string TemporaryPathBeside(const std::string& path);

// Creates the temporary file afresh, for writing: one of that name left by a run that was
// killed is replaced, and a link there is never followed. The descriptor, or -1 with errno.
int CreateTemporary(const std::string& temporary);

// A file written whole or not at all: into the temporary file beside it, renamed over the name
// once every byte is out. A full disk leaves the old file as it was; a name that is a FIFO or a
// device is never opened, so no reader is waited for. `what` names it for the outputs a run
// cut short leaves unfinished ("the picture rx.png").
class ReplacingFile {
 public:
  ReplacingFile(std::string path, const std::string& what);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // The temporary file, or null with `error` set ("cannot create PATH: reason").
  std::FILE* Open(std::string* error);
  // Closes the temporary file and puts it in the name's place; false with `error` set.
  bool Commit(std::string* error);

 private:
  std::string path_;
  std::string temporary_;
  machine::OutputUnderway underway_;
  std::FILE* file_ = nullptr;
  bool renamed_ = false;
};

// `bytes` into `path` through a ReplacingFile; false with `error` set.
bool WriteWhole(const std::string& path, const std::string& bytes, const std::string& what, std::string* error);

}  // namespace host
