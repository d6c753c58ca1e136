// The tape: every Hell line the receive screen showed, kept in order, so that what scrolls off
// the top of the screen is not lost. It is one picture (--tape FILE.png), rewritten as lines
// come, and the window scrolls back through it.
//
// The tape watches the VGA, not the program: the VGA tells it at once (Vga::Observer, on the
// program's thread) when the band's rectangle copy has put the full line 30 rows higher, and
// when a mode set is about to clear the screen. A line is kept
//   - when it moves up: the earlier-lines row it was moved to, as it looks there;
//   - when a mode set wipes it (F10 leaves the receive screen for the transmit screen, F6 to
//     colour enters graphics mode again): the current line as far as it had got, since the
//     band goes on where it was but the part already drawn is gone from the screen;
//   - when the run ends: the current line as far as it had got.
// A spell in text mode between two lines is a transmission, marked in the picture before the
// line that follows it.
//
// Memory: each line is kept whole, 28 x 629 bytes (17.6 KB), one line every 35.9 s of
// reception: about 1.8 MB an hour, and compressed for the file, a few KB more a line.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readout/band_scale.h"
#include "readout/receive_screen.h"
#include "machine/machine.h"
#include "machine/program_view.h"
#include "machine/vga.h"

namespace host {

// One line of the tape: the Hell band's rows as the screen showed them.
struct TapeLine {
  // x 0..628: both copies of 628 columns; the twin-printed band, copy above and line below.
  static constexpr int kColumns = readout::receive_screen::kLineColumns + 1;
  static constexpr int kRows = readout::receive_screen::kLineRows;
  std::vector<uint8_t> pixels;          // kRows rows of kColumns colour indices, top row first
  std::string began;                    // the time of day the band began it, "HH:MM:SS"
  // A transmission just before this line, "HH:MM:SS-HH:MM:SS"; empty when there was none.
  std::string transmission;
  // The band goes on in this line where it left the line kept before it, without a break: that
  // line moved up whole and nothing (a mode set, a line not kept) came between.
  bool follows = false;
  // How the receiver drew the signal in this line, and at start-up; not known when it changed
  // while the line was drawn or nobody told the tape.
  readout::BandScale scale;
  readout::BandScale start_scale;
  // The line as the start-up's scale draws the signal the receiver measured, whatever the
  // sensitivity and threshold were (colour indices as `pixels`): each pixel the band drew in
  // it since it began or the receive screen came back; the rest as the screen showed it.
  // Empty when the tape was not told the signal (SetBandSignal) or the start-up's scale, or
  // has no listener to read it.
  std::vector<uint8_t> signal;
};

// The colour indices after the VGA's 16: the tape's own marks. In the window's pictures too.
enum TapeColour : uint8_t {
  kTapeMargin = 16,       // the time margin's background
  kTapeMarginText,        // its text
  kTapeTransmission,      // the band that marks a transmission
  kTapeTransmissionText,  // its text
  kTapeColourCount,
};
// Their colours, fixed, so that they stand out in the grey and the colour palette alike.
constexpr std::array<std::array<uint8_t, 3>, kTapeColourCount - kTapeMargin> kTapeMarkColours = {{
    {40, 44, 52},
    {220, 220, 220},
    {200, 30, 30},
    {255, 255, 255},
}};

using TapeColours = std::array<std::array<uint8_t, 3>, 16>;

// The lines so far and the colours of the receive screen when the last was taken. Appended on
// the program's thread, read by the file's writer and the window. Any thread.
class TapeHistory {
 public:
  void Append(std::shared_ptr<const TapeLine> line, const TapeColours& colours);
  std::size_t size() const;
  // Null past the end.
  std::shared_ptr<const TapeLine> line(std::size_t index) const;
  std::vector<std::shared_ptr<const TapeLine>> Lines() const;
  TapeColours colours() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const TapeLine>> lines_;
  TapeColours colours_{};
};

// The tape's picture: margin and band, one line below the other.
//
//   | margin (72) | band (629)                                  |
//   | 14:02:11    | line, 28 rows                               |  a line
//   |  TX 14:02:47-14:04:10  (12 rows in kTapeTransmission)     |  a transmission
//   | 14:04:10    | line, 28 rows                               |
constexpr int kTapeMarginColumns = 72;
constexpr int kTapeWidth = kTapeMarginColumns + TapeLine::kColumns;
constexpr int kTapeTransmissionRows = 12;
// Calls `row` with each of the picture's rows a line takes (kTapeWidth colour indices), top
// row first: its transmission's band, if any, then the line.
void RenderTapeLine(const TapeLine& line, const std::function<void(const uint8_t* row)>& row);

// The tape's picture as an 8-bit indexed PNG, built up a line at a time: each line is
// compressed once, when it is added, into image data of its own (a zlib stream flushed to a
// byte boundary after every line), so that writing the file after the 200th line costs a copy
// of what is there, not compressing 200 lines again.
class TapePng {
 public:
  TapePng();
  ~TapePng();
  TapePng(const TapePng&) = delete;
  TapePng& operator=(const TapePng&) = delete;

  void Add(const TapeLine& line);
  std::size_t lines() const { return lines_; }
  int height() const { return height_; }
  // Writes every line added so far: the indices 0..15 in `colours` (the receive screen's),
  // then the marks. Through a temporary file in the same directory, renamed over `path` once it
  // is complete: the name always holds a whole picture. False, with a message naming the file
  // in `error`, when there is no line or the file cannot be written.
  bool Save(const TapeColours& colours, const std::string& path, std::string* error) const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::size_t lines_ = 0;
  int height_ = 0;
  // The IDAT chunks so far, each complete with its length and check.
  std::vector<uint8_t> chunks_;
};
// Whether the tape can be written there: its directory takes a new file and the name is no
// directory. Leaves nothing behind. False with a message naming the file in `error`.
bool CheckTapePath(const std::string& path, std::string* error);

// The tape's file, rewritten with every line on a thread of its own, so that neither the
// program's thread nor the clock waits for the compression and the disk. Lines that come
// faster than the file can be written (virtual time) go out together in the next write.
class TapeFile {
 public:
  // `on_error` is told once, on the writer's thread, the first time a write fails.
  TapeFile(std::string path, std::shared_ptr<const TapeHistory> history,
           std::function<void(const std::string&)> on_error);
  ~TapeFile();
  TapeFile(const TapeFile&) = delete;
  TapeFile& operator=(const TapeFile&) = delete;

  // A line has been added: the file is to be written again. Any thread.
  void Changed();
  // Ends the writer's thread, then writes on the calling thread whatever is not in the file
  // yet. Returns whether the file now holds every line; later calls do nothing.
  bool Finish();
  // How many times the file was written.
  std::size_t writes() const;
  const std::string& path() const { return path_; }

 private:
  void WriterLoop();
  // Writes the history if it has lines the file lacks. The writer's thread, or after it.
  bool WriteIfBehind();

  std::string path_;
  std::shared_ptr<const TapeHistory> history_;
  std::function<void(const std::string&)> on_error_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool changed_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  bool error_told_ = false;
  bool written_ = false;  // the file holds every line of png_
  std::size_t writes_ = 0;
  TapePng png_;
  std::thread writer_;
};

// Told of each line as the tape keeps it, and of the end: the text read from the band.
class TapeListener {
 public:
  virtual ~TapeListener() = default;
  // A line has just been kept. On the program's thread: it must not wait.
  virtual void LineKept(std::shared_ptr<const TapeLine> line) = 0;
  // The run has ended and its last line has been kept: none follows.
  virtual void TapeEnded() {}
};

// The machine's half: keeps the lines the VGA shows it (see the top of this file) in its
// history and, with a path, in the file. Registers itself as the VGA's observer for its life.
class Tape : public machine::TickHook, public machine::Vga::Observer {
 public:
  // Which time of day the lines are labelled with: machine time from 00:00:00 (virtual time),
  // or the host's local time.
  enum class Clock { kMachine, kLocal };
  // Whether the history holds the lines: for the file and the window's scrolling back, or
  // only the listener is told of them, so that a run of days holds no memory for them.
  enum class History { kKept, kNone };
  // `path` empty: the history only, for the window. A file's write that fails is reported
  // through Machine::ReportError. A file needs the history: with a path it is kept. `band`:
  // where the program draws the Hell band, and how it moves the lines up.
  Tape(machine::Machine& machine, const machine::ProgramView::Screen& band, Clock clock, std::string path = {},
       History history = History::kKept);
  ~Tape() override;
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;

  std::shared_ptr<const TapeHistory> history() const { return history_; }
  std::size_t file_writes() const { return file_ ? file_->writes() : 0; }
  // Who is told of every line kept from now on, and of the end (before Run).
  void SetListener(std::shared_ptr<TapeListener> listener) { listener_ = std::move(listener); }
  // Where the tape reads how the receiver draws the signal, for each line (before Run).
  void SetBandScale(machine::ProgramView::BandScale scale) { band_scale_ = std::move(scale); }
  // Where the tape reads what the receiver measured for each pixel, for each line's signal
  // (before Run).
  void SetBandSignal(machine::ProgramView::BandSignal signal) { band_signal_ = std::move(signal); }

  // The VGA says what happens as it happens; the ticks bring the tape nothing.
  void OnTick(uint64_t /*micros*/) override {}
  bool wants_ticks() const override { return false; }
  // Keeps the current line and writes the file a last time.
  void OnEnd() override;

  void BeforeModeSet(machine::Vga::Mode mode) override;
  void AfterModeSet(machine::Vga::Mode mode) override;
  void ImagePut(int left, int top, int width, int height) override;

 private:
  // Keeps the band line whose top row is `top` unless it is blank; whether it kept it.
  bool Keep(int top);
  std::string Now() const;

  machine::Machine& machine_;
  machine::Vga& vga_;
  const machine::ProgramView::Screen band_;
  Clock clock_;
  std::shared_ptr<TapeHistory> history_;
  bool keep_history_ = true;
  std::unique_ptr<TapeFile> file_;
  std::shared_ptr<TapeListener> listener_;
  bool ended_ = false;
  // The receive screen is up: graphics mode entered after the start-up's text screen.
  bool receiving_ = false;
  std::string line_began_;
  // When the receive screen was left for text mode; empty while it is up.
  std::string left_at_;
  // The transmission to mark before the next line kept.
  std::string transmission_;
  // The last line kept moved up whole: the next goes on from it.
  bool follows_ = false;
  machine::ProgramView::BandScale band_scale_;
  // The receiver's scale when the current line began.
  readout::BandScale line_scale_;
  readout::BandScale Scale() const;
  machine::ProgramView::BandSignal band_signal_;
  // The pixels drawn when the current line began or the receive screen came back: those drawn
  // after are the line's.
  uint64_t drawn_before_ = 0;
  void MarkDrawn();
  // `line`'s signal, from the band's record of the current line.
  void SignalOf(TapeLine& line) const;
};

}  // namespace host
