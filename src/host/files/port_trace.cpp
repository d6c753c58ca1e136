/*
 * Writes text lines to a path by one of two routes, picked in the constructor from the kind of
 * file the descriptor turns out to be. One route is a stdio stream filled on the caller's thread;
 * the other is a queue that callers append to and WriterLoop drains with plain writes. A
 * successful constructor sets either file_ or fd_, not both, and Write and Close tell the route by
 * them. The first failure on either route sets one flag, after which Write returns at once.
 */
#include "host/files/port_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace host {
namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

}  // namespace

PortTrace::PortTrace(const std::string& path, machine::ErrorReport report, bool wait_for_reader)
    : path_(path), report_(std::move(report)), wait_for_reader_(wait_for_reader) {
  const auto refuse = [&path](const std::string& why) {
    return std::runtime_error("cannot write the port trace '" + path + "': " + why);
  };
  // Not blocking: a FIFO with no reader is refused at once rather than waited on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) throw refuse(errno == ENXIO ? "nothing reads the FIFO" : std::strerror(errno));
  struct stat info {};
  // O_NONBLOCK serves the open alone: left on, a full pipe would make the writer's ::write fail
  // with EAGAIN and end the trace.
  if (::fstat(fd, &info) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    throw refuse(std::strerror(error));
  }
  underway_ = std::make_unique<machine::OutputUnderway>("the port trace '" + path + "'");
  // A pipe, a FIFO or a socket is read by someone else, at their pace.
  if (!S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode)) {
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) {
      const int error = errno;
      ::close(fd);
      throw refuse(std::strerror(error));
    }
    buffer_ = std::make_unique<char[]>(kBufferBytes);
    // stdio uses this memory until fclose, so buffer_ must outlive file_; the destructor closes
    // the stream before the members go.
    std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes);
    return;
  }
  fd_ = fd;
  writer_ = std::thread([this] { WriterLoop(); });
}

PortTrace::~PortTrace() { Close(); }

void PortTrace::Write(uint64_t micros, uint16_t port, uint8_t value) {
  if (failed()) return;
  if (file_ != nullptr) {
    if (std::fprintf(file_, "%llu %x %02x\n", static_cast<unsigned long long>(micros), port, value) < 0) {
      Fail(errno);
    }
    return;
  }
  if (fd_ < 0) return;
  char line[48];
  const int length =
      std::snprintf(line, sizeof line, "%llu %x %02x\n", static_cast<unsigned long long>(micros), port, value);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait_for_reader_) {
      // The size is tested before the append, so a queue of 8191 bytes still takes a whole line
      // and may end a little over 8192.
      changed_.wait(lock, [this] { return queue_.size() < kVirtualQueueBytes || failed() || closing_; });
    } else if (queue_.size() >= kRealTimeQueueBytes) {
      lock.unlock();
      Fail("its reader does not keep up");
      return;
    }
    if (failed() || closing_) return;
    // The writer sleeps only on an empty queue.
    if (!queue_.empty()) {
      queue_.append(line, static_cast<std::size_t>(length));
      return;
    }
    queue_.append(line, static_cast<std::size_t>(length));
  }
  changed_.notify_all();
}

void PortTrace::WriterLoop() {
  std::string out;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;  // closing, and everything is out
    // Taking the whole queue at once lets callers append while ::write runs without the lock.
    out.swap(queue_);
    queue_.clear();
    lock.unlock();
    changed_.notify_all();
    std::size_t done = 0;
    int error = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    out.clear();
    lock.lock();
    if (error != 0) {
      // Emptying the queue lets a Write that waits for room wake, see failed() and return.
      queue_.clear();
      lock.unlock();
      Fail(error);
      changed_.notify_all();
      return;
    }
  }
}

void PortTrace::Close() {
  if (file_ != nullptr) {
    // fclose's own error is the buffer's last write failing; ferror keeps one that an earlier
    // write met but that was not reported yet.
    const bool had_error = std::ferror(file_) != 0;
    errno = 0;
    const int closed = std::fclose(file_);
    const int error = errno;
    file_ = nullptr;
    if (closed != 0 || had_error) Fail(error != 0 ? error : EIO);
  }
  if (fd_ >= 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex, or the writer could test its condition, miss this change and then
      // sleep through the notification.
      closing_ = true;
    }
    changed_.notify_all();
    // The descriptor is closed only after the join, since the writer may still be draining the
    // queue into it.
    if (writer_.joinable()) writer_.join();
    if (::close(fd_) != 0) Fail(errno);
    fd_ = -1;
  }
  underway_.reset();
}

void PortTrace::Fail(int error) { Fail(std::strerror(error)); }

void PortTrace::Fail(const std::string& why) {
  if (failed_.exchange(true, std::memory_order_acq_rel)) return;
  if (report_) report_("cannot write the port trace '" + path_ + "': " + why);
}

}  // namespace host
