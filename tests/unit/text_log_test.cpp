// The text log: the lines the tape keeps, read on the log's thread and written as "HH:MM:SS
// text" in order and at once; lines without text left out; a write that fails said once; the
// end of the run reading every line still waiting; and the places it can write to. The reading
// itself is a stand-in here: each line says which text it holds in its first pixel.
#include "host/band/text_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

namespace machine {

using host::ReadText;

using host::CheckTextOutPath;
using host::MakeReadText;
using host::ShortReadout;
using host::TapeLine;
using host::TextLog;
namespace {

namespace fs = std::filesystem;

// A band line whose first pixel names its text in the stand-in reader's table.
std::shared_ptr<const TapeLine> Line(const std::string& began, uint8_t id, bool follows = false) {
  auto line = std::make_shared<host::TapeLine>();
  line->pixels.assign(static_cast<std::size_t>(TapeLine::kRows) * TapeLine::kColumns, 15);
  line->pixels[0] = id;
  line->began = began;
  line->follows = follows;
  return line;
}

// Reads a line as the text its first pixel names; "" for no signal.
host::MakeReadText ReadFromTable(std::map<uint8_t, std::string> texts) {
  return [texts] {
    return host::ReadText([texts](const host::TapeLine& line, const host::TapeLine*) {
      const std::vector<uint8_t>& pixels = line.pixels;
      const auto found = texts.find(pixels[0]);
      return readout::LineReading::FromText(found == texts.end() ? std::string() : found->second);
    });
  };
}

class TextLogTest : public ::testing::Test {
 protected:
  host::TextLog::Settings Settings(MakeReadText reader) {
    TextLog::Settings settings;
    settings.make_reader = std::move(reader);
    settings.on_error = [this](const std::string& message) { errors_.push_back(message); };
    return settings;
  }

  e2e::Dir dir_;
  std::vector<std::string> errors_;
};

TEST_F(TextLogTest, WritesEachLineWithTextInOrderTheMomentItIsRead) {
  const std::string path = dir_ / "text.txt";
  host::TextLog log(path, Settings(ReadFromTable({{1, "CQ CQ DE X1ABC"}, {3, "X1ABC DE Y2DEF _NR 5"}, {4, "73"}})));
  std::vector<std::string> shown;
  log.SetShown([&shown](const std::string& readout) { shown.push_back(readout); });
  EXPECT_TRUE(fs::exists(path)) << "the file is there from the start";
  EXPECT_EQ(e2e::ReadFile(path), "");

  log.LineKept(Line("14:02:11", 1));
  log.LineKept(Line("14:02:47", 2));  // noise alone: no text
  log.LineKept(Line("14:03:23", 3));
  log.Drain();
  // Written through, while the log still runs: nothing waits in a buffer.
  EXPECT_EQ(e2e::ReadFile(path), "14:02:11 CQ CQ DE X1ABC\n14:03:23 X1ABC DE Y2DEF _NR 5\n");
  log.LineKept(Line("14:03:59", 4));
  log.Drain();
  EXPECT_EQ(e2e::ReadFile(path), "14:02:11 CQ CQ DE X1ABC\n14:03:23 X1ABC DE Y2DEF _NR 5\n14:03:59 73\n");
  EXPECT_EQ(shown, (std::vector<std::string>{"14:02:11 CQ CQ DE X1ABC", "14:03:23 X1ABC DE Y2DEF _NR 5",
                                             "14:03:59 73"}));

  EXPECT_TRUE(log.Finish());
  EXPECT_EQ(log.lines_written(), 3u);
  log.LineKept(Line("14:04:35", 1));
  EXPECT_TRUE(log.Finish()) << "again: the same answer";
  EXPECT_EQ(e2e::ReadFile(path), "14:02:11 CQ CQ DE X1ABC\n14:03:23 X1ABC DE Y2DEF _NR 5\n14:03:59 73\n")
      << "nothing after the end";
  EXPECT_TRUE(errors_.empty());
}

TEST_F(TextLogTest, ALineIsReadAfterTheLineItFollows) {
  // The reader is given the line before only where the band went on from it without a break,
  // and each line's text is decided after the one before it: the glyph cut by their border is
  // written once, by the line that shows it whole, and the other's letter is not written again.
  const std::string path = dir_ / "text.txt";
  auto glyph = [](char ch, int begin) {
    readout::GlyphReading g;
    g.candidates.options = {{ch, 0.0f}};
    g.begin = begin;
    g.end = begin + 98;
    g.middle = begin + 49;
    g.middle_seen = g.middle >= 0 && g.middle < 628 * 14;
    g.at_border = g.end > 628 * 14 - 9 * 14;
    return g;
  };
  std::vector<std::string> befores;
  std::mutex mutex;
  host::MakeReadText reader = [&] {
    return host::ReadText([&](const host::TapeLine& line, const host::TapeLine* before) {
      const std::vector<uint8_t>& pixels = line.pixels;
      {
        std::lock_guard<std::mutex> lock(mutex);
        befores.push_back(std::to_string(pixels[0]) + (before ? " after " + std::to_string(before->pixels[0]) : ""));
      }
      readout::LineReading reading;
      reading.placed = true;
      reading.stream_pixels = 628 * 14;
      // Each line ends with a letter of its own and an E cut by its end; after the line before,
      // it shows that one's letter and the E whole, before its start.
      if (before) reading.glyphs = {glyph(static_cast<char>('A' + before->pixels[0]), -300), glyph('E', -60)};
      reading.glyphs.push_back(glyph(static_cast<char>('A' + pixels[0]), 628 * 14 - 300));
      reading.glyphs.push_back(glyph('E', 628 * 14 - 60));
      return reading;
    });
  };
  host::TextLog::Settings settings = Settings(reader);
  settings.most_readers = 1;
  host::TextLog log(path, settings);
  log.LineKept(Line("00:00:00", 1));
  log.LineKept(Line("00:00:36", 2, true));
  log.LineKept(Line("00:01:12", 3, false));  // after a break
  EXPECT_TRUE(log.Finish());
  EXPECT_EQ(befores, (std::vector<std::string>{"1", "2 after 1", "3"}));
  EXPECT_EQ(e2e::ReadFile(path), "00:00:00 B\n00:00:36 EC\n00:01:12 D\n");
}

TEST_F(TextLogTest, TheFullBlockIsWrittenAsOneTheTextShows) {
  const std::string path = dir_ / "text.txt";
  host::TextLog log(path, Settings(ReadFromTable({{1, "AB\x7F\x7F C"}})));
  std::vector<std::string> shown;
  log.SetShown([&shown](const std::string& readout) { shown.push_back(readout); });
  log.LineKept(Line("14:02:11", 1));
  EXPECT_TRUE(log.Finish());
  EXPECT_EQ(e2e::ReadFile(path), "14:02:11 AB\u2588\u2588 C\n");
  EXPECT_EQ(shown, (std::vector<std::string>{"14:02:11 AB\u2588\u2588 C"}));
}

TEST_F(TextLogTest, AnExistingFileIsWrittenAfresh) {
  const std::string path = dir_ / "text.txt";
  e2e::WriteFile(path, "an earlier run's text, longer than this run's\n");
  host::TextLog log(path, Settings(ReadFromTable({{1, "HELLO"}})));
  log.LineKept(Line("00:00:35", 1));
  EXPECT_TRUE(log.Finish());
  EXPECT_EQ(e2e::ReadFile(path), "00:00:35 HELLO\n");
}

TEST_F(TextLogTest, TheEndReadsAndWritesEveryLineStillWaiting) {
  const std::string path = dir_ / "text.txt";
  host::TextLog* log_seen = nullptr;
  std::atomic<int> read{0};
  // The reader takes its first line only once the end has begun, so that all the others are
  // still waiting when it comes.
  host::MakeReadText slow = [&log_seen, &read] {
    return host::ReadText([&log_seen, &read](const host::TapeLine& line, const host::TapeLine*) {
      const std::vector<uint8_t>& pixels = line.pixels;
      if (read++ == 0) {
        while (!log_seen->finishing()) std::this_thread::yield();
      }
      return readout::LineReading::FromText("LINE " + std::to_string(pixels[0]));
    });
  };
  TextLog log(path, Settings(slow));
  log_seen = &log;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    char began[16];
    std::snprintf(began, sizeof began, "00:%02d:%02d", i * 36 / 60, i * 36 % 60);
    log.LineKept(Line(began, static_cast<uint8_t>(i)));
    expected += std::string(began) + " LINE " + std::to_string(i) + "\n";
  }
  EXPECT_TRUE(log.Finish());
  EXPECT_EQ(read.load(), 40);
  EXPECT_EQ(e2e::ReadFile(path), expected);
  EXPECT_EQ(log.lines_written(), 40u);
}

TEST_F(TextLogTest, LinesReadSideBySideAreWrittenInTheOrderTheyCame) {
  const std::string path = dir_ / "text.txt";
  // The first line is read only once the second has been, by a second reader.
  std::atomic<bool> second_read{false};
  host::MakeReadText reader = [&second_read] {
    return host::ReadText([&second_read](const host::TapeLine& line, const host::TapeLine*) {
      const std::vector<uint8_t>& pixels = line.pixels;
      if (pixels[0] == 1) {
        while (!second_read.load()) std::this_thread::yield();
        return readout::LineReading::FromText("FIRST");
      }
      second_read = true;
      return readout::LineReading::FromText("SECOND");
    });
  };
  host::TextLog::Settings settings = Settings(reader);
  settings.most_readers = 2;
  host::TextLog log(path, std::move(settings));
  std::vector<std::string> shown;
  log.SetShown([&shown](const std::string& readout) { shown.push_back(readout); });
  log.LineKept(Line("00:00:00", 1));
  log.LineKept(Line("00:00:35", 2));
  log.Drain();
  EXPECT_EQ(e2e::ReadFile(path), "00:00:00 FIRST\n00:00:35 SECOND\n");
  EXPECT_EQ(shown, (std::vector<std::string>{"00:00:00 FIRST", "00:00:35 SECOND"}));
  EXPECT_EQ(log.readers(), 2u);
  EXPECT_TRUE(log.Finish());
}

TEST_F(TextLogTest, OneReaderIsEnoughForLinesThatComeAfterTheLastWasRead) {
  const std::string path = dir_ / "text.txt";
  host::TextLog log(path, Settings(ReadFromTable({{1, "CQ"}})));
  for (int i = 0; i < 5; ++i) {
    log.LineKept(Line("00:00:00", 1));
    log.Drain();
  }
  EXPECT_EQ(log.readers(), 1u) << "live, a line every 36 s";
  EXPECT_TRUE(log.Finish());
  EXPECT_EQ(log.lines_written(), 5u);
}

TEST_F(TextLogTest, AWriteThatFailsIsToldOnceAndTheLinesAreStillRead) {
  host::TextLog log("/dev/full", Settings(ReadFromTable({{1, "CQ"}, {2, "DE X1ABC"}})));
  std::vector<std::string> shown;
  log.SetShown([&shown](const std::string& readout) { shown.push_back(readout); });
  for (uint8_t id : {1, 2, 1}) log.LineKept(Line("00:01:00", id));
  EXPECT_FALSE(log.Finish());
  EXPECT_EQ(errors_, (std::vector<std::string>{"cannot write the text log /dev/full: No space left on device"}));
  EXPECT_EQ(shown, (std::vector<std::string>{"00:01:00 CQ", "00:01:00 DE X1ABC", "00:01:00 CQ"}))
      << "the lines are still read for the window";
  EXPECT_EQ(log.lines_written(), 0u);
  EXPECT_FALSE(log.Finish());
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(TextLogTest, AReaderOfTheOutputThatTakesNothingDoesNotHoldTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The pipe full, as behind a reader that has stopped.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (write(fds[1], block.data(), block.size()) > 0) {
  }
  host::TextLog::Settings settings = Settings(ReadFromTable({{1, "CQ"}}));
  settings.end_wait = std::chrono::milliseconds(20);
  {
    host::TextLog log("/dev/fd/" + std::to_string(fds[1]), std::move(settings));
    log.LineKept(Line("00:01:00", 1));
    log.LineKept(Line("00:01:36", 1));
    EXPECT_FALSE(log.Finish());
  }
  EXPECT_EQ(errors_, (std::vector<std::string>{"cannot write the text log /dev/fd/" + std::to_string(fds[1]) +
                                               ": its reader takes nothing"}));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(TextLogTest, AReaderThatCannotStartIsToldAndTheRunGoesOn) {
  const std::string path = dir_ / "text.txt";
  host::TextLog log(path, Settings([]() -> host::ReadText { throw std::runtime_error("out of memory"); }));
  log.LineKept(Line("00:00:00", 1));
  EXPECT_FALSE(log.Finish());
  EXPECT_EQ(errors_, (std::vector<std::string>{"cannot read the band: out of memory"}));
  EXPECT_EQ(e2e::ReadFile(path), "");
}

TEST(TextOutPath, SaysWhetherTheTextCanBeWrittenThereAndLeavesNothing) {
  e2e::Dir dir;
  fs::create_directory(dir / "taken");
  e2e::WriteFile(dir / "old.txt", "kept until the run writes it\n");
  struct Case {
    const char* name;
    std::string path;
    bool can;
    const char* said;
  };
  const Case cases[] = {
      {"standard output", "-", true, ""},
      {"a new file", (dir / "new.txt").string(), true, ""},
      {"a file that is there", (dir / "old.txt").string(), true, ""},
      {"a device", "/dev/null", true, ""},
      {"a directory", (dir / "taken").string(), false, ": it is a directory"},
      {"no such directory", (dir / "no" / "text.txt").string(), false, ": No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(host::CheckTextOutPath(c.path, &error), c.can) << c.name;
    EXPECT_EQ(error, c.can ? "" : "cannot write the text log " + c.path + c.said) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "new.txt")) << "the check leaves nothing behind";
  EXPECT_EQ(e2e::ReadFile(dir / "old.txt"), "kept until the run writes it\n");
}

// A writer that opened the FIFO and closed it again would leave its reader at the end of the
// file (POLLHUP) before the run has written a line.
TEST(TextOutPath, AFifoIsTakenWithoutBeingOpened) {
  e2e::Dir dir;
  const std::string fifo = dir / "text.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string error;
  EXPECT_TRUE(host::CheckTextOutPath(fifo, &error)) << error;
  pollfd ready{reader, POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 0), 0) << "the reader was handed the end of the file";
  close(reader);
}

TEST(ShortReadout, KeepsTheTimeAndTheNewestText) {
  struct Case {
    const char* name;
    std::string readout;
    std::size_t max_chars;
    std::string shown;
  };
  const Case cases[] = {
      {"fits", "14:02:11 CQ CQ DE X1ABC", 23, "14:02:11 CQ CQ DE X1ABC"},
      {"cut at a word", "14:02:11 CQ CQ CQ DE X1ABC X1ABC K", 30, "14:02:11 ...DE X1ABC X1ABC K"},
      {"no word starts near the cut", "14:02:11 X1ABCX1ABCX1ABCX1ABCX1ABC", 24, "14:02:11 ...BCX1ABCX1ABC"},
      {"no room for the text", "14:02:11 CQ CQ DE X1ABC", 10, "14:02:11 C"},
      // Each block is three bytes: the cut never leaves part of one.
      {"cut inside a block", "14:02:11 \u2588\u2588\u2588\u2588\u2588", 17, "14:02:11 ...\u2588"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::ShortReadout(c.readout, c.max_chars), c.shown) << c.name;
    EXPECT_LE(host::ShortReadout(c.readout, c.max_chars).size(), c.max_chars) << c.name;
  }
}

}  // namespace
}  // namespace machine
