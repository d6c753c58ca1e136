/*
 * Collects the Hell lines received on the screen and draws them, with their times, as one palette
 * PNG. Tape watches the VGA as its observer, copies each finished or interrupted line into
 * TapeHistory and then wakes TapeFile, whose thread saves the whole history again through
 * SaveTape. The history is the only data the two sides share, and it hands out pointers to const
 * lines, so a picture can be drawn without holding its lock. At the end OnEnd keeps the last
 * unfinished line, and Finish stops the thread before making the final save.
 */
#include "platform/host/tape.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/fonts.h"

namespace machine {
namespace {

// The receive screen's Hell band. The current line's rows are 287..314; when it is full the
// program copies rows 226..314 up to 196 (631 x 89 pixels), which puts it at 257..284.
constexpr int kCurrentLineTop = 287;
constexpr int kMovedLineTop = 257;
// ImagePut knows the scroll by this left edge, top and height together; the width is not compared.
constexpr int kMoveLeft = 0;
constexpr int kMoveToTop = 196;
constexpr int kMoveRows = 89;

constexpr int kGlyphSize = 8;
// The time sits in the middle of its line's rows, a few pixels in from the edge.
constexpr int kTextLeft = 4;
// With the band's 28 rows this is (28 - 8) / 2 = 10, so the time covers rows 10..17 of its line.
constexpr int kLineTextTop = (TapeLine::kRows - kGlyphSize) / 2;
constexpr int kTransmissionTextTop = (kTapeTransmissionRows - kGlyphSize) / 2;

// Reads errno, so it has to be called before any close or unlink that could overwrite the cause.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " the tape " + path + ": " + std::strerror(errno);
}

// Row `y` (0..7) of `text` in the 8x8 font, set pixels in `colour`, from x = `left` of `row`.
void DrawTextRow(const std::string& text, int y, int left, uint8_t colour, uint8_t* row, int width) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast keeps a character above 0x7F from becoming a negative index where char is signed.
    const uint8_t bits = fonts::font8x8[static_cast<uint8_t>(text[i])][y];
    for (int x = 0; x < kGlyphSize; ++x) {
      const int at = left + static_cast<int>(i) * kGlyphSize + x;
      // Bit 7 is the leftmost pixel. With bits 0x18, x = 3 gives 0xC0 and x = 4 gives 0x180, both
      // with 0x80 set, while x = 5 gives 0x300, which is clear. Text past `width` is cut off;
      // `left` must not be negative.
      if (at < width && (bits << x & 0x80)) row[at] = colour;
    }
  }
}

// Hours do not wrap at a day: 90061 seconds gives "25:01:01".
std::string HoursMinutesSeconds(uint64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60));
  return text;
}

// ---- The temporary file beside the tape --------------------------------------------------------

std::string Directory(const std::string& path) {
  // "tape.png" gives ".", "/tape.png" gives "/" and "out/tape.png" gives "out".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Hidden, and named after the process, so that two runs writing tapes in one directory never
// share one.
std::string TemporaryPath(const std::string& path) {
  // The file goes into the tape's own directory because rename cannot cross file systems. For
  // "out/tape.png" and process 4711 the result is "out/.tape.png.4711.part".
  std::string directory = Directory(path);
  if (directory != "/") directory += '/';
  return directory + "." + BaseName(path) + "." + std::to_string(::getpid()) + ".part";
}

// Creates the temporary file afresh: a file of that name left by a run that was killed is
// replaced, and a link there is never followed.
int CreateTemporary(const std::string& temporary) {
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // One retry only. When the unlink fails, errno is the unlink's, and that is what the caller
  // reports.
  if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0)
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return fd;
}

// Follows links, so a link to a directory counts as one; a path that does not exist gives false.
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// ---- PNG ---------------------------------------------------------------------------------------

struct PngErrors {
  std::string message;
};

// libpng does not allow an error handler to return, so this jumps back to the setjmp in WritePng.
// The message is stored in SaveTape's PngErrors and outlives the jump.
void OnPngError(png_structp png, png_const_charp message) {
  static_cast<PngErrors*>(png_get_error_ptr(png))->message = message;
  png_longjmp(png, 1);
}

// Given no handler, libpng would print its warnings on standard error.
void OnPngWarning(png_structp, png_const_charp) {}

// Borrows everything it points to; SaveTape keeps the lines and the palette alive during the
// write.
struct PngRows {
  const std::vector<std::shared_ptr<const TapeLine>>* lines = nullptr;
  const png_color* palette = nullptr;
  int palette_size = 0;
};

// Kept apart from SaveTape so that no C++ object with a destructor lives across setjmp.
bool WritePng(std::FILE* file, const PngRows& image, PngErrors* errors) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, errors, OnPngError, OnPngWarning);
  if (png == nullptr) {
    errors->message = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    errors->message = "out of memory";
    return false;
  }
  // The first pass gets 0 and goes on. A libpng error below comes back here with a nonzero value,
  // and the structures are freed with the message already set.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // Each pixel is one byte, an index into the palette. The height declared here must equal the
  // number of rows RenderTapeRows hands out.
  png_set_IHDR(png, info, kTapeWidth, static_cast<png_uint_32>(TapeHeight(*image.lines)), 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, image.palette, image.palette_size);
  png_write_info(png, info);
  // png_write_row takes a non-const row on older libpng versions.
  RenderTapeRows(*image.lines, [png](const uint8_t* row) { png_write_row(png, const_cast<uint8_t*>(row)); });
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// ---- TapeHistory -------------------------------------------------------------------------------

void TapeHistory::Append(std::shared_ptr<const TapeLine> line, const TapeColours& colours) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
  // One palette serves the whole tape, so older lines are also drawn in the colours of the line
  // kept last.
  colours_ = colours;
}

std::size_t TapeHistory::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

std::shared_ptr<const TapeLine> TapeHistory::line(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < lines_.size() ? lines_[index] : nullptr;
}

// Copies the pointers, not the pixels, so the caller has a fixed list while Append goes on adding.
std::vector<std::shared_ptr<const TapeLine>> TapeHistory::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

TapeColours TapeHistory::colours() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return colours_;
}

// ---- The picture -------------------------------------------------------------------------------

int TapeHeight(const std::vector<std::shared_ptr<const TapeLine>>& lines) {
  // Must add up exactly as RenderTapeRows draws: a line that follows a transmission has an extra
  // strip above it.
  int height = 0;
  for (const auto& line : lines) {
    height += TapeLine::kRows;
    if (!line->transmission.empty()) height += kTapeTransmissionRows;
  }
  return height;
}

void RenderTapeRows(const std::vector<std::shared_ptr<const TapeLine>>& lines,
                    const std::function<void(const uint8_t* row)>& row) {
  // One buffer serves every row, so the callback has to use or copy the row before it returns.
  std::array<uint8_t, kTapeWidth> out{};
  for (const auto& line : lines) {
    if (!line->transmission.empty()) {
      const std::string text = "TX " + line->transmission;
      for (int y = 0; y < kTapeTransmissionRows; ++y) {
        out.fill(kTapeTransmission);
        const int glyph_row = y - kTransmissionTextTop;
        if (glyph_row >= 0 && glyph_row < kGlyphSize)
          DrawTextRow(text, glyph_row, kTextLeft, kTapeTransmissionText, out.data(), kTapeWidth);
        row(out.data());
      }
    }
    for (int y = 0; y < TapeLine::kRows; ++y) {
      // Painted anew for each row, or the time's pixels from the row before would remain.
      std::fill(out.begin(), out.begin() + kTapeMarginColumns, kTapeMargin);
      const int glyph_row = y - kLineTextTop;
      if (glyph_row >= 0 && glyph_row < kGlyphSize)
        DrawTextRow(line->began, glyph_row, kTextLeft, kTapeMarginText, out.data(), kTapeMarginColumns);
      std::copy_n(&line->pixels[static_cast<std::size_t>(y) * TapeLine::kColumns], TapeLine::kColumns,
                  out.begin() + kTapeMarginColumns);
      row(out.data());
    }
  }
}

// Writes a temporary file in full and then renames it over `path`, so that a failed save leaves an
// earlier tape as it was.
bool SaveTape(const std::vector<std::shared_ptr<const TapeLine>>& lines, const TapeColours& colours,
              const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (lines.empty()) {
    *error = "no line for the tape " + path;
    return false;
  }
  png_color palette[kTapeColourCount];
  for (int i = 0; i < 16; ++i) palette[i] = {colours[i][0], colours[i][1], colours[i][2]};
  for (int i = kTapeMargin; i < kTapeColourCount; ++i) {
    const auto& mark = kTapeMarkColours[static_cast<std::size_t>(i - kTapeMargin)];
    palette[i] = {mark[0], mark[1], mark[2]};
  }

  const std::string temporary = TemporaryPath(path);
  const int fd = CreateTemporary(temporary);
  if (fd < 0) {
    *error = SystemError("cannot write", path);
    return false;
  }
  // From here on the stream owns the descriptor and fclose closes it; only when fdopen fails is it
  // closed directly.
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    *error = SystemError("cannot write", path);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  PngErrors errors;
  const bool written = WritePng(file, PngRows{&lines, palette, kTapeColourCount}, &errors);
  // A write error that stdio kept in its buffer shows at fflush or fclose.
  errno = 0;
  const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
  // A statement of its own, so that the stream is closed even when the flush failed.
  const bool closed = std::fclose(file) == 0;
  if (!written || !flushed || !closed) {
    *error = !written ? "cannot write the tape " + path + ": " + errors.message
                      : SystemError("cannot write", path);
    ::unlink(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = SystemError("cannot write", path);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Tries out the directory by creating and removing the temporary file; an existing tape is neither
// opened nor changed. The directory test comes first because a temporary file beside a directory
// could be created, and only the final rename would fail.
bool CheckTapePath(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (IsDirectory(path)) {
    *error = "cannot write the tape " + path + ": it is a directory";
    return false;
  }
  const std::string temporary = TemporaryPath(path);
  const int fd = CreateTemporary(temporary);
  if (fd < 0) {
    *error = SystemError("cannot write", path);
    return false;
  }
  ::close(fd);
  ::unlink(temporary.c_str());
  return true;
}

// ---- TapeFile ----------------------------------------------------------------------------------

TapeFile::TapeFile(std::string path, std::shared_ptr<const TapeHistory> history,
                   std::function<void(const std::string&)> on_error)
    : path_(std::move(path)), history_(std::move(history)), on_error_(std::move(on_error)) {
  // Started in the body, when the members the loop uses have been initialised.
  writer_ = std::thread([this] { WriterLoop(); });
}

TapeFile::~TapeFile() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that the writer cannot miss it between testing its condition and
    // going to sleep. Nothing is saved here: a change still waiting is written only if Finish was
    // called.
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void TapeFile::Changed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A flag, not a count: several lines added during one save lead to a single further save.
    changed_ = true;
  }
  wake_.notify_all();
}

void TapeFile::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return changed_ || stopping_; });
    // Stopping wins over a waiting change, which is left to the last save in Finish.
    if (stopping_) return;
    // Cleared before the save, so that a line arriving during it causes another round.
    changed_ = false;
    // WriteIfBehind locks the same mutex, which is not recursive, and Changed must not have to
    // wait for a whole PNG.
    lock.unlock();
    WriteIfBehind();
    lock.lock();
  }
}

bool TapeFile::WriteIfBehind() {
  const std::vector<std::shared_ptr<const TapeLine>> lines = history_->Lines();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The history only grows, so an equal count means the same lines. A failed save leaves the
    // count alone, and the next call tries again with everything.
    if (lines.empty() || (written_any_ && lines.size() == lines_written_)) return true;
  }
  std::string error;
  const bool saved = SaveTape(lines, history_->colours(), path_, &error);
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (saved) {
      written_any_ = true;
      lines_written_ = lines.size();
      ++writes_;
    } else if (!error_told_) {
      // Only the first failure is told, however many saves fail after it.
      error_told_ = true;
      tell = true;
    }
  }
  // Called without the lock, on the writer's thread or on that of Finish's caller.
  if (tell && on_error_) on_error_(error);
  return saved;
}

bool TapeFile::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return true;
    finished_ = true;
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread must be gone before the last save, since both would use the same temporary name.
  if (writer_.joinable()) writer_.join();
  return WriteIfBehind();
}

std::size_t TapeFile::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

// ---- Tape --------------------------------------------------------------------------------------

Tape::Tape(Machine& machine, Clock clock, std::string path)
    : machine_(machine), vga_(machine.vga()), clock_(clock), history_(std::make_shared<TapeHistory>()) {
  // Without a path there is only the history: no file and no writer thread.
  if (!path.empty()) {
    file_ = std::make_unique<TapeFile>(std::move(path), history_,
                                       [&machine](const std::string& error) { machine.ReportError(error); });
  }
  // Comes last, so that a callback from the screen finds the history and the file in place.
  vga_.SetObserver(this);
}

Tape::~Tape() { vga_.SetObserver(nullptr); }

std::string Tape::Now() const {
  // The machine's clock gives the time since its zero, not the time of day.
  if (clock_ == Clock::kMachine) return HoursMinutesSeconds(machine_.micros() / 1000000);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// Copies the band starting at screen row `top` into a new line. It has to run while those rows are
// still on the screen.
void Tape::Keep(int top) {
  auto line = std::make_shared<TapeLine>();
  line->pixels.resize(static_cast<std::size_t>(TapeLine::kRows) * TapeLine::kColumns);
  for (int y = 0; y < TapeLine::kRows; ++y)
    vga_.ReadRow(0, top + y, TapeLine::kColumns, &line->pixels[static_cast<std::size_t>(y) * TapeLine::kColumns]);
  // A line the screen was cleared of before anything was drawn in it holds nothing to keep.
  if (std::all_of(line->pixels.begin(), line->pixels.end(), [](uint8_t pixel) { return pixel == 0; })) return;
  line->began = line_began_;
  // The first line kept after a transmission takes its label. A blank line has returned above, so
  // the label waits for the next one.
  line->transmission = std::move(transmission_);
  transmission_.clear();
  history_->Append(std::move(line), vga_.Colours());
  // After the Append, so that the woken writer finds the new line in the history.
  if (file_) file_->Changed();
}

void Tape::ImagePut(int left, int top, int width, int height) {
  (void)width;
  // Any other image the program puts is ignored. The line is read at its new place, so the copy
  // must already be on the screen.
  if (!receiving_ || ended_ || left != kMoveLeft || top != kMoveToTop || height != kMoveRows) return;
  Keep(kMovedLineTop);
  line_began_ = Now();
}

void Tape::BeforeModeSet(Vga::Mode mode) {
  if (!receiving_ || ended_) return;
  // The mode change wipes the screen, so the unfinished line is taken now from where it was being
  // drawn.
  Keep(kCurrentLineTop);
  receiving_ = false;
  // Going to text starts a transmission's time; a switch from graphics to graphics does not.
  if (mode == Vga::Mode::Text) left_at_ = Now();
}

void Tape::AfterModeSet(Vga::Mode mode) {
  if (mode != Vga::Mode::Graphics || ended_) return;
  receiving_ = true;
  line_began_ = Now();
  // Left at 12:00:05 and back at 12:01:10, the next line is labelled "12:00:05-12:01:10". On the
  // first entry to graphics there is no leaving time and so no label.
  if (!left_at_.empty()) {
    transmission_ = left_at_ + "-" + line_began_;
    left_at_.clear();
  }
}

void Tape::OnEnd() {
  if (ended_) return;
  if (receiving_ && vga_.mode() == Vga::Mode::Graphics) Keep(kCurrentLineTop);
  // Set after the last Keep; from here on the screen's callbacks do nothing.
  ended_ = true;
  if (file_) {
    // With nothing received, a tape already at that path stays untouched.
    if (history_->size() == 0) {
      std::fprintf(stderr, "feldhell: no line was received: the tape %s is not written\n",
                   file_->path().c_str());
    } else {
      file_->Finish();
    }
  }
}

}  // namespace machine
