#include "host/files/port_trace.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace machine {
namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

}  // namespace

PortTrace::PortTrace(const std::string& path, ErrorReport report)
    : path_(path), report_(std::move(report)), buffer_(std::make_unique<char[]>(kBufferBytes)) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    throw std::runtime_error("cannot write the port trace '" + path + "': " + std::strerror(errno));
  }
  std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes);
}

PortTrace::~PortTrace() { Close(); }

void PortTrace::Write(uint64_t micros, uint16_t port, uint8_t value) {
  if (file_ == nullptr || failed()) return;
  if (std::fprintf(file_, "%llu %x %02x\n", static_cast<unsigned long long>(micros), port, value) < 0) {
    Fail(errno);
  }
}

void PortTrace::Close() {
  if (file_ == nullptr) return;
  // fclose's own error is the buffer's last write failing; ferror keeps one that an earlier
  // write met but that was not reported yet.
  const bool had_error = std::ferror(file_) != 0;
  errno = 0;
  const int closed = std::fclose(file_);
  const int error = errno;
  file_ = nullptr;
  if (closed != 0 || had_error) Fail(error != 0 ? error : EIO);
}

void PortTrace::Fail(int error) {
  if (failed_.exchange(true, std::memory_order_acq_rel)) return;
  if (report_) report_("cannot write the port trace '" + path_ + "': " + std::strerror(error));
}

}  // namespace machine
