/*
 * Puts a file in place in one step: the bytes go to a sibling of the target, which is renamed over
 * it only after fclose has succeeded. Open must succeed before Commit, which closes the stream
 * that Open handed out. Without a rename, the destructor closes what is still open and deletes the
 * sibling.
 */
#include "host/files/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

// For "out/rx.png" in process 42 this gives "out/.rx.png.42.part"; a path without a slash gives a
// name in the current directory.
std::string TemporaryPathBeside(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return directory + "." + base + "." + std::to_string(::getpid()) + ".part";
}

int CreateTemporary(const std::string& temporary) {
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // unlink removes a link itself, not what it points to. The second open keeps O_EXCL, so a name
  // that reappears in between still fails with EEXIST.
  if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0)
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return fd;
}

namespace {

// Reads errno when called, so the message must be built before any cleanup that could change it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

ReplacingFile::ReplacingFile(std::string path, const std::string& what)
    : path_(std::move(path)), temporary_(TemporaryPathBeside(path_)), underway_(what, temporary_) {}

ReplacingFile::~ReplacingFile() {
  if (file_) std::fclose(file_);
  if (!renamed_) ::unlink(temporary_.c_str());
}

std::FILE* ReplacingFile::Open(std::string* error) {
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    *error = SystemError("cannot create", path_);
    return nullptr;
  }
  const int fd = CreateTemporary(temporary_);
  if (fd < 0 || !(file_ = ::fdopen(fd, "wb"))) {
    *error = SystemError("cannot create", path_);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return file_;
}

bool ReplacingFile::Commit(std::string* error) {
  std::FILE* file = file_;
  // Cleared first because fclose ends the stream even when it fails; the destructor must not close
  // it again.
  file_ = nullptr;
  // A disk that fills up may say so only when the file is closed.
  if (std::fclose(file) != 0 || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    *error = SystemError("cannot write", path_);
    return false;
  }
  renamed_ = true;
  return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes, const std::string& what, std::string* error) {
  ReplacingFile out(path, what);
  std::FILE* file = out.Open(error);
  if (!file) return false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    *error = SystemError("cannot write", path);
    return false;
  }
  return out.Commit(error);
}

}  // namespace host
