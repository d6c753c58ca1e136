// The text read from the band (--text-out): every line the tape keeps is read by the
// TextReader and appended to a file or standard output as "HH:MM:SS text", the time of day the
// line began, a line of text for each line of the band, each written out as soon as it has
// been read. A line with no signal writes nothing.
//
// Reading takes a while for every line, so it runs on a thread of the log's own: the tape
// hands it the line and goes on, and neither the program's thread nor the clock waits. Live,
// a line comes every 36 s and one reader has long finished it when the next comes; on virtual
// time lines come faster than one reader reads them, and more readers start (up to
// Settings::most_readers), each line still written in the order it came. At the end of the run
// every line kept has been read and written before the log lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/band/tape.h"
#include "readout/line_reading.h"
#include "readout/text_reader.h"
#include "machine/machine.h"

namespace host {

// Reads one band line, glyph by glyph: no glyph when it holds no signal. `before`: the line the
// band drew just before it, when this one follows it, else null. The log decides each line's
// text with the line before it in view (readout::LineSeam).
using ReadText = std::function<readout::LineReading(const TapeLine& line, const TapeLine* before)>;
// Makes a ReadText. Called once on each reader's thread (several may call it at once), so that
// what the reader works out before its first line keeps neither the start-up nor the program
// waiting.
using MakeReadText = std::function<ReadText()>;
// A TextReader of its own with these glyphs for each reader. It reads each line's signal as the
// start-up's scale draws it (TapeLine::signal), so that the sensitivity and threshold keys
// change nothing that is read; a line without it, its levels as the start-up's scale would
// have drawn them where the line's scale is known.
MakeReadText ReadWithFont(readout::ReaderFont font);

// The name standard output goes by on the command line.
inline constexpr const char* kStandardOutputName = "-";

// Whether the text can be written there: its directory takes a new file (or the file is
// there and takes writing) and the name is no directory; "-": standard output is open. A FIFO
// is left for the run to open (see TextLog). Leaves nothing behind. False with a message
// naming the file in `error`.
bool CheckTextOutPath(const std::string& path, std::string* error);

// A line read, "HH:MM:SS text", in at most `max_chars` characters for a title or a status
// line: when it is longer, the time stays and the text's end, the newest, is kept after
// "...", from the start of a word when one begins near the cut.
std::string ShortReadout(const std::string& readout, std::size_t max_chars);

class TextLog : public TapeListener {
 public:
  // Told of every line read that holds text, as "HH:MM:SS text", in order; on a reader's thread.
  using Shown = std::function<void(const std::string& readout)>;
  struct Settings {
    MakeReadText make_reader;
    // Told once, on a reader's thread, the first time a write fails; nothing is written after.
    machine::ErrorReport on_error;
    // Called first on every reader's thread: the host's per-thread set-up (Options::thread_start).
    void (*thread_start)() = nullptr;
    // In real time the readers give way to the threads that move the sound and run the
    // program, whose work is due at once (a lower priority); on virtual time nothing is due
    // and the end of the run waits for the last line read.
    bool give_way = false;
    // How many lines may be read at once, each on a thread of its own with a reader of its own
    // (made by make_reader); 0: one fewer than the processor has cores, at most kMostReaders.
    std::size_t most_readers = 0;
    // At the end, how long a reader of the output (a pipe, a terminal) that takes nothing is
    // waited for before the rest is given up as not written.
    std::chrono::milliseconds end_wait{2000};
  };

  static constexpr std::size_t kMostReaders = 4;

  // Opens `path` afresh ("-": standard output, which the log writes and never closes). A FIFO
  // is opened once, without waiting: only while its reader has it open.
  // Throws std::runtime_error naming the file when it cannot.
  TextLog(const std::string& path, Settings settings);
  ~TextLog() override;
  TextLog(const TextLog&) = delete;
  TextLog& operator=(const TextLog&) = delete;

  // Who is told of the lines read, in the order they came (before the first line comes).
  void SetShown(Shown shown);
  // Starts the first reader, which makes its reader before the first line comes (else the
  // first line starts it). Called once the hosts are up: a thread that allocates while a
  // library forks at its start-up (the display's D-Bus) can leave the child's allocator locked
  // under the sanitizers.
  void Start();

  // Queues the line for reading. Any thread; it does not wait. Lines after Finish are dropped.
  void LineKept(std::shared_ptr<const TapeLine> line) override;
  void TapeEnded() override { Finish(); }
  // Reads and writes every line queued, ends the readers' threads and closes the file. Returns
  // whether every line with text was written; later calls only return that again.
  bool Finish();
  // Waits until every line queued so far has been read and written (or given up).
  void Drain();
  // Whether Finish has begun: lines kept from now on are dropped.
  bool finishing() const;

  std::size_t lines_written() const;
  // How many readers have been started.
  std::size_t readers() const;
  const std::string& path() const { return path_; }

 private:
  struct Queued {
    uint64_t number = 0;  // in the order the lines came
    std::shared_ptr<const TapeLine> line;
    // The line kept before it, when it follows that one on the band.
    std::shared_ptr<const TapeLine> before;
  };
  struct LineRead {
    std::shared_ptr<const TapeLine> line;
    readout::LineReading reading;
  };
  // A reader's thread: takes the next line, reads it, and writes what is next in order.
  void Loop();
  // Starts one more reader. Under mutex_.
  void StartReader();
  // Writes the lines read that are next in order, unless another reader is at it. Takes and
  // gives back `lock` (on mutex_) around each write.
  void WriteInOrder(std::unique_lock<std::mutex>& lock);
  // Writes all of `text`, waiting for a reader that takes it slowly; false when it fails.
  bool Write(const std::string& text);
  // Says why the log stops writing, the first time only.
  void Fail(const std::string& why);

  std::string path_;
  Settings settings_;
  int fd_ = -1;
  bool owns_fd_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Queued> queue_;
  uint64_t next_number_ = 0;
  std::shared_ptr<const TapeLine> last_line_;  // the last line queued
  // What has been read and waits for the lines before it, by number.
  std::map<uint64_t, LineRead> read_;
  // The lines' texts, each decided with the one before it in view: by the writer, in order.
  readout::LineSeam seam_;
  uint64_t next_to_write_ = 0;
  bool writing_ = false;  // a reader is writing (in order) with the lock given back
  std::size_t busy_readers_ = 0;  // with a line taken and not yet written in order
  bool stopping_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point end_by_{};
  Shown shown_;
  std::size_t lines_written_ = 0;
  std::atomic<bool> failed_{false};
  // Started under mutex_, never after Finish has begun; joined by Finish.
  std::vector<std::thread> threads_;
};

}  // namespace host
