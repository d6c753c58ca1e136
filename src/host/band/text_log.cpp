#include "host/band/text_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

namespace host {
namespace {

// How often a write that waits for its reader looks whether the run has ended meanwhile.
constexpr int kWritePollMs = 100;
// How near the cut a word must begin for a shortened line to start with it.
constexpr std::size_t kWordStartRoom = 12;
constexpr const char kCut[] = "...";

// The font's last glyph, 0x7F, is a full block: written as one, since the byte itself shows
// nothing in a text file or a terminal.
constexpr char kBlockCode = 0x7F;
constexpr const char kBlockText[] = "\u2588";

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == kBlockCode)
      out += kBlockText;
    else
      out += c;
  }
  return out;
}

// Whether `c` continues a UTF-8 character rather than begins one.
bool Continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// A reader's niceness when it gives way: below the threads of the sound and the program.
constexpr int kReaderNice = 10;

bool IsStandardOutput(const std::string& path) { return path == kStandardOutputName; }

// The file named the way the messages name it.
std::string Named(const std::string& path) {
  return IsStandardOutput(path) ? "the text log to standard output" : "the text log " + path;
}

std::string CannotWrite(const std::string& path, const std::string& why) {
  return "cannot write " + Named(path) + ": " + why;
}

}  // namespace

MakeReadText ReadWithFont(readout::ReaderFont font) {
  // Each reader gets a copy of the glyphs: there may be several.
  return [font = std::move(font)]() -> ReadText {
    auto reader = std::make_shared<const readout::TextReader>(font);
    return [reader](const TapeLine& line, const TapeLine* before) {
      // The signal as the start-up's scale draws it, where the tape has it: the keys that
      // change the band's contrast then change nothing that is read.
      auto band = [](const TapeLine& l) { return l.signal.empty() ? &l.pixels : &l.signal; };
      auto levels_of = [](const TapeLine& l) {
        return l.signal.empty() ? readout::LevelsOnScale(l.scale, l.start_scale) : readout::ScreenLevels();
      };
      const readout::BandLevels levels = levels_of(line);
      const readout::BandLevels before_levels = before ? levels_of(*before) : readout::ScreenLevels();
      return reader->ReadGlyphs(*band(line), before ? band(*before) : nullptr, &levels, &before_levels);
    };
  };
}

bool CheckTextOutPath(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (IsStandardOutput(path)) {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
      *error = CannotWrite(path, std::strerror(flags < 0 ? errno : EBADF));
      return false;
    }
    return true;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      *error = CannotWrite(path, "it is a directory");
      return false;
    }
    // A FIFO is opened once, by the run: an open and a close here would hand its reader the
    // end of the file before the first line.
    if (S_ISFIFO(info.st_mode)) return true;
    // Opened as the run will open it, but without cutting it short yet.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = CannotWrite(path, std::strerror(errno));
      return false;
    }
    ::close(fd);
    return true;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = CannotWrite(path, std::strerror(errno));
    return false;
  }
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

std::string ShortReadout(const std::string& readout, std::size_t max_chars) {
  if (readout.size() <= max_chars) return readout;
  const std::size_t space = readout.find(' ');
  const std::size_t text_at = space == std::string::npos ? readout.size() : space + 1;
  const std::size_t fixed = text_at + sizeof kCut - 1;
  if (fixed >= max_chars) return readout.substr(0, max_chars);
  std::size_t tail_at = readout.size() - (max_chars - fixed);
  while (tail_at < readout.size() && Continues(readout[tail_at])) ++tail_at;
  std::string tail = readout.substr(tail_at);
  const std::size_t word = tail.find(' ');
  if (word != std::string::npos && word < kWordStartRoom && word + 1 < tail.size()) tail.erase(0, word + 1);
  return readout.substr(0, text_at) + kCut + tail;
}

TextLog::TextLog(const std::string& path, Settings settings) : path_(path), settings_(std::move(settings)) {
  if (IsStandardOutput(path)) {
    fd_ = STDOUT_FILENO;
  } else {
    // Non-blocking: a FIFO is opened only while its reader is there, never waited for, and its
    // writes wait for room in poll() (WriteAll), where the end of the run can still stop them.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const int error = errno;
      struct stat info {};
      if (error == ENXIO && ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
        throw std::runtime_error(CannotWrite(path, "it is a FIFO that nobody reads (start its reader first)"));
      }
      throw std::runtime_error(CannotWrite(path, std::strerror(error)));
    }
    owns_fd_ = true;
  }
  if (settings_.most_readers == 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    settings_.most_readers = std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, kMostReaders);
  }
}

void TextLog::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (threads_.empty() && !stopping_) StartReader();
}

TextLog::~TextLog() { Finish(); }

void TextLog::SetShown(Shown shown) {
  std::lock_guard<std::mutex> lock(mutex_);
  shown_ = std::move(shown);
}

void TextLog::StartReader() { threads_.emplace_back([this] { Loop(); }); }

void TextLog::LineKept(std::shared_ptr<const TapeLine> line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    std::shared_ptr<const TapeLine> before = line->follows ? last_line_ : nullptr;
    last_line_ = line;
    queue_.push_back(Queued{next_number_++, std::move(line), std::move(before)});
    // Lines that come faster than the readers take them (virtual time) are read side by side.
    if (queue_.size() > threads_.size() - busy_readers_ && threads_.size() < settings_.most_readers) StartReader();
  }
  wake_.notify_one();
}

void TextLog::Loop() {
  if (settings_.thread_start) settings_.thread_start();
  if (settings_.give_way) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kReaderNice);
  ReadText read;
  try {
    read = settings_.make_reader();
  } catch (const std::exception& e) {
    Fail(std::string("cannot read the band: ") + e.what());
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;
    const Queued queued = std::move(queue_.front());
    queue_.pop_front();
    ++busy_readers_;
    lock.unlock();

    readout::LineReading reading;
    if (read) {
      try {
        reading = read(*queued.line, queued.before.get());
      } catch (const std::exception& e) {
        Fail(std::string("cannot read the band: ") + e.what());
        read = nullptr;
      }
    }

    lock.lock();
    read_.emplace(queued.number, LineRead{queued.line, std::move(reading)});
    WriteInOrder(lock);
    --busy_readers_;
  }
}

void TextLog::WriteInOrder(std::unique_lock<std::mutex>& lock) {
  // One reader writes at a time; the lines the others read meanwhile it finds when it looks
  // for the next.
  if (writing_) return;
  writing_ = true;
  for (auto next = read_.find(next_to_write_); next != read_.end(); next = read_.find(next_to_write_)) {
    const LineRead line_read = std::move(next->second);
    read_.erase(next);
    ++next_to_write_;
    const Shown shown = shown_;
    lock.unlock();
    // Only this writer decides the texts: in order, each after the one before it.
    std::string readout = seam_.Next(line_read.reading, line_read.line->follows);
    if (!readout.empty()) readout = line_read.line->began + " " + Printable(readout);
    bool written = false;
    if (!readout.empty()) {
      written = !failed_ && Write(readout + "\n");
      if (shown) shown(readout);
    }
    lock.lock();
    if (written) ++lines_written_;
  }
  writing_ = false;
  done_.notify_all();
}

bool TextLog::Write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A line is far shorter than a pipe's buffer: once the reader has left room for it, the
    // write takes it whole, so a reader that takes nothing never holds the log past the end.
    int wait_ms = kWritePollMs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_by_ - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kWritePollMs));
      }
    }
    pollfd ready{fd_, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, wait_ms);
    if (polled < 0 && errno != EINTR) {
      Fail(CannotWrite(path_, std::strerror(errno)));
      return false;
    }
    if (polled <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && std::chrono::steady_clock::now() >= end_by_) {
        Fail(CannotWrite(path_, "its reader takes nothing"));
        return false;
      }
      continue;
    }
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      Fail(CannotWrite(path_, std::strerror(n < 0 ? errno : EIO)));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void TextLog::Fail(const std::string& why) {
  if (failed_.exchange(true)) return;
  if (settings_.on_error) settings_.on_error(why);
}

bool TextLog::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return !failed_;
    finished_ = true;
    stopping_ = true;
    end_by_ = std::chrono::steady_clock::now() + settings_.end_wait;
  }
  wake_.notify_all();
  // A reader may still start another for the lines left; every one started is joined.
  for (std::size_t joined = 0;; ++joined) {
    std::thread reader;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (joined == threads_.size()) break;
      reader = std::move(threads_[joined]);
    }
    reader.join();
  }
  if (owns_fd_) {
    // A disk that fills up may say so only when the file is closed.
    if (::close(fd_) != 0) Fail(CannotWrite(path_, std::strerror(errno)));
    owns_fd_ = false;
  }
  fd_ = -1;
  return !failed_;
}

void TextLog::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return next_to_write_ == next_number_ && !writing_; });
}

bool TextLog::finishing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

std::size_t TextLog::lines_written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_written_;
}

std::size_t TextLog::readers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

}  // namespace host
