/*
 * Collects the received lines from the screen and writes them as one indexed-colour PNG. Tape
 * observes the VGA: a scroll of the band, a mode change or the end of the run makes Keep copy a
 * finished line, hand it to the listener and the TapeHistory, and wake the TapeFile. The
 * TapeFile's writer thread compresses the lines its TapePng does not have yet and saves the whole
 * picture again. The history's lock is what the two threads share the lines through, and Finish
 * joins the writer before it writes for the last time.
 */
#include "host/band/tape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

#include "host/files/replacing_file.h"
#include "machine/fonts.h"
#include "report/report.h"

namespace host {
namespace {

constexpr int kGlyphSize = 8;
// The time sits in the middle of its line's rows, a few pixels in from the edge.
constexpr int kTextLeft = 4;
constexpr int kLineTextTop = (TapeLine::kRows - kGlyphSize) / 2;
constexpr int kTransmissionTextTop = (kTapeTransmissionRows - kGlyphSize) / 2;

// Reads errno, so it has to be called before another system call can change it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " the tape " + path + ": " + std::strerror(errno);
}

// Row `y` (0..7) of `text` in the 8x8 font, set pixels in `colour`, from x = `left` of `row`.
void DrawTextRow(const std::string& text, int y, int left, uint8_t colour, uint8_t* row, int width) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast keeps a character above 127 from becoming a negative index where char is signed.
    const uint8_t bits = machine::fonts::font8x8[static_cast<uint8_t>(text[i])][y];
    for (int x = 0; x < kGlyphSize; ++x) {
      const int at = left + static_cast<int>(i) * kGlyphSize + x;
      // The top bit is the leftmost pixel: x = 3 tests 0x10. Clear bits leave the background as it
      // is, and text that is too long is cut off at `width`.
      if (at < width && (bits << x & 0x80)) row[at] = colour;
    }
  }
}

// The hours do not wrap at 24: 90061 seconds gives "25:01:01".
std::string HoursMinutesSeconds(uint64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60));
  return text;
}

// ---- Where the tape goes --------------------------------------------------------------------------

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// ---- PNG ---------------------------------------------------------------------------------------

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint8_t kBitDepth = 8;
constexpr uint8_t kIndexedColour = 3;
// The filter byte in front of each row: none. The rows are noise and strokes that the filters
// gain little on, and no filter keeps the cost of a line at its compression.
constexpr uint8_t kNoFilter = 0;
constexpr int kCompressionLevel = 6;
// What ends the zlib stream after its last flush: an empty final stored block (BFINAL = 1,
// BTYPE = 00, LEN = 0, NLEN = 0xFFFF); the stream's Adler-32 follows.
constexpr uint8_t kFinalEmptyBlock[] = {0x01, 0x00, 0x00, 0xFF, 0xFF};

void PutUint32(std::vector<uint8_t>& out, uint32_t value) {
  // Highest byte first, as PNG wants it: 300 is stored as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// A chunk: length, type, data, and the CRC-32 of type and data.
void AppendChunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, std::size_t size) {
  PutUint32(out, static_cast<uint32_t>(size));
  // An index and not a pointer, because the inserts below may move the buffer. It is taken after
  // the length, which the CRC leaves out.
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  PutUint32(out, static_cast<uint32_t>(crc32(0, &out[type_at], static_cast<uInt>(size + 4))));
}

// A write may take only part of the data or be interrupted by a signal, so it goes on until all of
// it is out. After a failed write errno is left for the caller's message.
bool WriteAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// ---- TapeHistory -------------------------------------------------------------------------------

void TapeHistory::Append(std::shared_ptr<const TapeLine> line, const TapeColours& colours) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
  // Only the latest colours are held, so a save paints the earlier lines with them too.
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

std::vector<std::shared_ptr<const TapeLine>> TapeHistory::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the pointers, not the pixels. The lines are const, so the caller can read them without
  // the lock while more are appended.
  return lines_;
}

TapeColours TapeHistory::colours() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return colours_;
}

// ---- The picture -------------------------------------------------------------------------------

void RenderTapeLine(const TapeLine& line, const std::function<void(const uint8_t* row)>& row) {
  // One buffer serves every row, so the pointer given to `row` is good only during that call.
  std::array<uint8_t, kTapeWidth> out{};
  // The transmission adds kTapeTransmissionRows rows above the line, so lines can differ in
  // height.
  if (!line.transmission.empty()) {
    const std::string text = "TX " + line.transmission;
    for (int y = 0; y < kTapeTransmissionRows; ++y) {
      out.fill(kTapeTransmission);
      const int glyph_row = y - kTransmissionTextTop;
      if (glyph_row >= 0 && glyph_row < kGlyphSize)
        DrawTextRow(text, glyph_row, kTextLeft, kTapeTransmissionText, out.data(), kTapeWidth);
      row(out.data());
    }
  }
  for (int y = 0; y < TapeLine::kRows; ++y) {
    // Filled again for each row, which also wipes the text pixels or the transmission's colour
    // left by the row before.
    std::fill(out.begin(), out.begin() + kTapeMarginColumns, kTapeMargin);
    const int glyph_row = y - kLineTextTop;
    if (glyph_row >= 0 && glyph_row < kGlyphSize)
      DrawTextRow(line.began, glyph_row, kTextLeft, kTapeMarginText, out.data(), kTapeMarginColumns);
    std::copy_n(&line.pixels[static_cast<std::size_t>(y) * TapeLine::kColumns], TapeLine::kColumns,
                out.begin() + kTapeMarginColumns);
    row(out.data());
  }
}

struct TapePng::Stream {
  z_stream z{};
};

TapePng::TapePng() : stream_(std::make_unique<Stream>()) {
  if (deflateInit(&stream_->z, kCompressionLevel) != Z_OK) throw std::bad_alloc();
}

TapePng::~TapePng() { deflateEnd(&stream_->z); }

void TapePng::Add(const TapeLine& line) {
  // The line's rows, each behind its filter byte, compressed and flushed to a byte boundary:
  // the image data so far is then whole but for the stream's end, which Save adds.
  std::vector<uint8_t> rows;
  RenderTapeLine(line, [&rows](const uint8_t* row) {
    rows.push_back(kNoFilter);
    rows.insert(rows.end(), row, row + kTapeWidth);
  });
  z_stream& z = stream_->z;
  z.next_in = rows.data();
  z.avail_in = static_cast<uInt>(rows.size());
  // The bound is only a first guess here, since a flush adds bytes of its own; the loop below
  // doubles the buffer if it fills up.
  std::vector<uint8_t> packed(deflateBound(&z, z.avail_in) + 64);
  std::size_t size = 0;
  // A full output buffer may mean that deflate has more to give, so it is called again until it
  // leaves some room. All the input has then been taken.
  do {
    if (size == packed.size()) packed.resize(packed.size() * 2);
    z.next_out = &packed[size];
    z.avail_out = static_cast<uInt>(packed.size() - size);
    // A sync flush keeps the compressor's window, so a line can still be packed against the lines
    // before it.
    deflate(&z, Z_SYNC_FLUSH);
    size = packed.size() - z.avail_out;
  } while (z.avail_out == 0);
  AppendChunk(chunks_, "IDAT", packed.data(), size);
  ++lines_;
  // Each row is kTapeWidth pixels and one filter byte, so the division gives the rows, those of a
  // transmission included.
  height_ += static_cast<int>(rows.size() / (kTapeWidth + 1));
}

bool TapePng::Save(const TapeColours& colours, const std::string& path, std::string* error) const {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (lines_ == 0) {
    *error = "no line for the tape " + path;
    return false;
  }
  // The head and tail are built anew for each save, around the chunks packed so far. The stream
  // itself is not ended, so lines can be added after a save and the picture saved again with its
  // new height and colours.
  std::vector<uint8_t> head(std::begin(kPngSignature), std::end(kPngSignature));
  std::vector<uint8_t> header;
  PutUint32(header, kTapeWidth);
  PutUint32(header, static_cast<uint32_t>(height_));
  header.insert(header.end(), {kBitDepth, kIndexedColour, 0, 0, 0});  // deflate, adaptive filters, no interlace
  AppendChunk(head, "IHDR", header.data(), header.size());
  std::vector<uint8_t> palette;
  for (const auto& colour : colours) palette.insert(palette.end(), colour.begin(), colour.end());
  // The marks' colours come after the screen's, so the pixels copied from the screen keep their
  // own colour numbers.
  for (const auto& colour : kTapeMarkColours) palette.insert(palette.end(), colour.begin(), colour.end());
  AppendChunk(head, "PLTE", palette.data(), palette.size());
  std::vector<uint8_t> tail;
  std::vector<uint8_t> end(std::begin(kFinalEmptyBlock), std::end(kFinalEmptyBlock));
  // zlib keeps the checksum of all the uncompressed data so far, which is what the stream's end
  // needs.
  PutUint32(end, static_cast<uint32_t>(stream_->z.adler));
  AppendChunk(tail, "IDAT", end.data(), end.size());
  AppendChunk(tail, "IEND", nullptr, 0);

  // The picture goes to a temporary file that is renamed over `path` once complete: a reader finds
  // the old tape or the whole new one, and a failed save leaves the old one in place.
  const std::string temporary = TemporaryPathBeside(path);
  const int fd = CreateTemporary(temporary);
  if (fd < 0) {
    *error = SystemError("cannot write", path);
    return false;
  }
  bool saved = WriteAll(fd, head.data(), head.size()) && WriteAll(fd, chunks_.data(), chunks_.size()) &&
               WriteAll(fd, tail.data(), tail.size());
  // The message is made before the close, which could change errno.
  if (!saved) *error = SystemError("cannot write", path);
  // A disk that fills up may say so only when the file is closed.
  if (::close(fd) != 0 && saved) {
    *error = SystemError("cannot write", path);
    saved = false;
  }
  if (saved && std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = SystemError("cannot write", path);
    saved = false;
  }
  if (!saved) ::unlink(temporary.c_str());
  return saved;
}

bool CheckTapePath(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // Checked apart, since a temporary file beside a directory can be created and only the rename at
  // the first save would fail.
  if (IsDirectory(path)) {
    *error = "cannot write the tape " + path + ": it is a directory";
    return false;
  }
  // Tries the step a save begins with, without touching a tape that is already there.
  const std::string temporary = TemporaryPathBeside(path);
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
  writer_ = std::thread([this] { WriterLoop(); });
}

TapeFile::~TapeFile() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

// Calls that come while a save is running merge into one further pass, which takes all the new
// lines together.
void TapeFile::Changed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_ = true;
  }
  wake_.notify_all();
}

void TapeFile::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return changed_ || stopping_; });
    // Stopping comes before a pending change: what is still unwritten is left to Finish, and is
    // dropped when only the destructor runs.
    if (stopping_) return;
    // Cleared before the lock is let go, so that a line arriving during the save sets it again and
    // is not missed.
    changed_ = false;
    // Compressing and writing run without the lock, so Changed does not hold up its caller for the
    // disk.
    lock.unlock();
    WriteIfBehind();
    lock.lock();
  }
}

bool TapeFile::WriteIfBehind() {
  // Only this thread (the writer's, or the one that finishes after it) touches png_.
  const std::vector<std::shared_ptr<const TapeLine>> lines = history_->Lines();
  const TapeColours colours = history_->colours();
  bool behind = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a failed save the lines are already in png_, so their number alone would not show that
    // the file is behind; `written_` makes the next pass save again.
    behind = lines.size() > png_.lines() || (!written_ && !lines.empty());
  }
  if (!behind) return true;
  for (std::size_t i = png_.lines(); i < lines.size(); ++i) png_.Add(*lines[i]);
  std::string error;
  const bool saved = png_.Save(colours, path_, &error);
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ = saved;
    if (saved) {
      ++writes_;
    } else if (!error_told_) {
      // Only the first failure is told; later passes still try to save.
      error_told_ = true;
      tell = true;
    }
  }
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
  // The join hands png_ over to this thread, so it must come before the last write.
  if (writer_.joinable()) writer_.join();
  return WriteIfBehind();
}

std::size_t TapeFile::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

// ---- Tape --------------------------------------------------------------------------------------

Tape::Tape(machine::Machine& machine, const machine::ProgramView::Screen& band, Clock clock, std::string path,
           History history)
    : machine_(machine),
      vga_(machine.vga()),
      band_(band),
      clock_(clock),
      history_(std::make_shared<TapeHistory>()),
      keep_history_(history == History::kKept || !path.empty()) {
  // `path` is moved from here, which is why keep_history_ is worked out before it.
  if (!path.empty()) {
    file_ = std::make_unique<TapeFile>(std::move(path), history_,
                                       [&machine](const std::string& error) { machine.ReportError(error); });
  }
  // Registered last, when the members the callbacks use are set.
  vga_.SetObserver(this);
}

Tape::~Tape() { vga_.SetObserver(nullptr); }

std::string Tape::Now() const {
  if (clock_ == Clock::kMachine) return HoursMinutesSeconds(machine_.micros() / 1000000);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// Copies the line whose top row is `top` and returns whether it was kept. It reads the start time,
// scale and `follows_` of the finished line, so callers must set those for the next line only
// afterwards.
bool Tape::Keep(int top) {
  auto line = std::make_shared<TapeLine>();
  line->pixels.resize(static_cast<std::size_t>(TapeLine::kRows) * TapeLine::kColumns);
  for (int y = 0; y < TapeLine::kRows; ++y)
    vga_.ReadRow(0, top + y, TapeLine::kColumns, &line->pixels[static_cast<std::size_t>(y) * TapeLine::kColumns]);
  // A line the screen was cleared of before anything was drawn in it holds nothing to keep.
  if (std::all_of(line->pixels.begin(), line->pixels.end(), [](uint8_t pixel) { return pixel == 0; })) return false;
  line->began = line_began_;
  line->follows = follows_;
  const readout::BandScale now = Scale();
  // A scale that changed while the line was drawn fits only part of it, so it is recorded only
  // when start and end agree.
  if (now == line_scale_) line->scale = now;
  if (band_scale_.start_denominator > 0) line->start_scale = {band_scale_.start_denominator, band_scale_.start_threshold};
  if (listener_) SignalOf(*line);  // only the text read needs it
  // Goes to the first line kept after the transmission: a blank line has returned above and leaves
  // it for the next one.
  line->transmission = std::move(transmission_);
  transmission_.clear();
  if (listener_) listener_->LineKept(line);
  // The pointer is given away here, so the listener has to be called first.
  if (keep_history_) history_->Append(std::move(line), vga_.Colours());
  if (file_) file_->Changed();
  return true;
}

// Remembers how far drawing had got when a line begins; SignalOf takes only what has a higher
// serial.
void Tape::MarkDrawn() {
  if (band_signal_.drawn) drawn_before_ = band_signal_.drawn();
}

void Tape::SignalOf(TapeLine& line) const {
  const readout::BandScale& start = line.start_scale;
  if (!band_signal_.line || !start.known()) return;
  constexpr int kRows = readout::receive_screen::kPrintRows;
  constexpr int kColumns = readout::receive_screen::kLineColumns;
  std::vector<float> signals(static_cast<std::size_t>(kColumns) * kRows);
  std::vector<uint64_t> serials(signals.size());
  band_signal_.line(signals.data(), serials.data());
  // Starts from the screen's pixels, so cells not drawn during this line keep what the screen
  // showed.
  line.signal = line.pixels;
  for (int c = 0; c < kColumns; ++c) {
    for (int k = 0; k < kRows; ++k) {
      const std::size_t i = static_cast<std::size_t>(c) * kRows + k;
      if (serials[i] <= drawn_before_) continue;
      // The receiver's own arithmetic, at the start-up's scale.
      const double scaled = static_cast<double>(signals[i]) / start.denominator;
      // With a threshold of 3, a scaled value of 10.7 gives 10 - 3 = 7 and so colour 8; 3 or less
      // gives 15, 18 or more gives 0. Huge values are capped first, as converting a double too
      // large for int is undefined.
      const int level = std::clamp((scaled > 1e6 ? 1000000 : static_cast<int>(scaled)) - start.threshold, 0, 15);
      const auto colour = static_cast<uint8_t>(15 - level);
      // Each value is drawn twice, k = 0 in the lowest row of each copy; the lower copy sits one
      // column further right.
      line.signal[static_cast<std::size_t>(2 * kRows - 1 - k) * TapeLine::kColumns + c + 1] = colour;
      line.signal[static_cast<std::size_t>(kRows - 1 - k) * TapeLine::kColumns + c] = colour;
    }
  }
}

readout::BandScale Tape::Scale() const {
  if (!band_scale_.denominator || !band_scale_.threshold) return {};
  return {band_scale_.denominator(), band_scale_.threshold()};
}

void Tape::ImagePut(int left, int top, int width, int height) {
  // A scroll of the band is told from other image puts by its exact place and size.
  if (!receiving_ || ended_ || left != band_.move_left || top != band_.band_top || width != band_.move_columns ||
      height != band_.move_rows())
    return;
  // The scroll has moved the finished line up one pitch from where it was drawn. The next line
  // follows it only if it was kept.
  follows_ = Keep(band_.current_line_top() - band_.line_pitch);
  line_began_ = Now();
  line_scale_ = Scale();
  MarkDrawn();
}

void Tape::BeforeModeSet(machine::Vga::Mode mode) {
  if (!receiving_ || ended_) return;
  // No scroll has happened, so the unfinished line is still at its own place and must be copied
  // before the mode set clears it.
  Keep(band_.current_line_top());
  follows_ = false;
  receiving_ = false;
  // Only a change to text mode starts a transmission's time; going from graphics to graphics
  // leaves none.
  if (mode == machine::Vga::Mode::Text) left_at_ = Now();
}

void Tape::AfterModeSet(machine::Vga::Mode mode) {
  if (mode != machine::Vga::Mode::Graphics || ended_) return;
  receiving_ = true;
  line_began_ = Now();
  line_scale_ = Scale();
  MarkDrawn();
  if (!left_at_.empty()) {
    // Leaving at 12:03:10 and coming back at 12:04:25 gives "12:03:10-12:04:25", which the tape
    // shows behind "TX ".
    transmission_ = left_at_ + "-" + line_began_;
    left_at_.clear();
  }
}

void Tape::OnEnd() {
  if (ended_) return;
  // The line being received when the run ends is kept as far as it got.
  if (receiving_ && vga_.mode() == machine::Vga::Mode::Graphics) Keep(band_.current_line_top());
  ended_ = true;
  if (file_) {
    if (history_->size() == 0) {
      report::SayF("no line was received: the tape %s is not written", file_->path().c_str());
    } else {
      file_->Finish();
    }
  }
  // Told last, when the file's final write has been tried.
  if (listener_) listener_->TapeEnded();
}

}  // namespace host
