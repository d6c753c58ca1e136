/*
 * Checks a path with stat, opens it and asks fstat again, so the descriptor handed out belongs to
 * a regular file; a descriptor failing that second check is closed here. ReadUpTo then fills a
 * string from such a descriptor.
 */
#include "machine/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace machine {

RegularFile OpenRegularFile(const std::string& path) {
  RegularFile file;
  struct stat named {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &named) != 0) {
    file.error = errno;
    file.problem = errno == ENOENT ? RegularFile::Problem::kMissing : RegularFile::Problem::kSystem;
    return file;
  }
  if (S_ISDIR(named.st_mode)) {
    file.problem = RegularFile::Problem::kDirectory;
    return file;
  }
  if (!S_ISREG(named.st_mode)) {
    file.problem = RegularFile::Problem::kNotRegular;
    return file;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    file.error = errno;
    file.problem = RegularFile::Problem::kSystem;
    return file;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    file.problem = RegularFile::Problem::kNotRegular;
    return file;
  }
  file.fd = fd;
  return file;
}

int ReadUpTo(int fd, std::size_t cap, std::string* bytes) {
  // Sized to `cap` first so that read can write in place; each way out trims it to `got`.
  bytes->assign(cap, '\0');
  std::size_t got = 0;
  while (got < cap) {
    // Short reads add up: 4 and then 3 bytes of a 10-byte cap leave 3 to ask for at offset 7.
    const ssize_t n = ::read(fd, bytes->data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      bytes->resize(got);
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes->resize(got);
  return 0;
}

}  // namespace machine
