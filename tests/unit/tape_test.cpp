// The tape: the lines it keeps as the receive screen's band moves up and is wiped, the times
// it gives them, its picture, and the file, rewritten whole under its name. The band is drawn
// by the program's own plothell on a machine on virtual time, so the tape sees the moves and
// mode sets exactly as a run makes them.
#include "host/band/tape.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "program/display/display.h"
#include "entry/program_view.h"
#include "band_drawing.h"
#include "e2e.h"
#include "report/report.h"
#include "program/include/settings.h"
#include "machine/machine.h"
#include "dos/pc.h"
#include "machine/vga.h"
#include "tape_picture.h"

namespace machine {

using host::CheckTapePath;
using host::Tape;
using host::TapeColours;
using host::TapeFile;
using host::TapeHistory;
using host::TapeLine;
using host::kTapeMargin;
using host::kTapeMarginText;
using host::kTapeMarkColours;
using host::kTapeTransmission;
using host::kTapeTransmissionText;
namespace {

namespace fs = std::filesystem;

constexpr int kLinePixels = 628 * 14;  // a full line of the band
constexpr int kTicksPerPixel = 10;     // 2450 ticks a second, 245 pixels
constexpr int kCurrentTop = 287;
constexpr int kMovedTop = 257;
using tape_picture::kLineRows;
using tape_picture::kMarginColumns;
using tape_picture::kTransmissionRows;
using tape_picture::ReadLabel;

Options FastMachine() {
  Options options;
  options.fast = true;
  options.card_present = false;
  options.report = report::Say;
  return options;
}

// The band's rows from `top` as the screen shows them: what the tape must keep.
std::vector<uint8_t> ScreenLine(const Vga& vga, int top) {
  std::vector<uint8_t> pixels(static_cast<std::size_t>(host::TapeLine::kRows) * host::TapeLine::kColumns);
  for (int y = 0; y < host::TapeLine::kRows; ++y)
    vga.ReadRow(0, top + y, host::TapeLine::kColumns, &pixels[static_cast<std::size_t>(y) * host::TapeLine::kColumns]);
  return pixels;
}

// The receive screen on a machine of its own, its band drawn by the program's plothell with
// machine time passing as it would (ten ticks a pixel).
class TapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine the program's calls reach is the one made last.
    machine_ = std::make_unique<Machine>(FastMachine());
    drawn_ = 0;
    band_drawing::Reset(image_store_);
  }
  void TearDown() override { dos::program::imagestore = nullptr; }

  // Enters the receive screen as the program does.
  static void ReceiveScreen() { dos::program::setupgraph(); }

  // Draws `count` pixels of a level pattern that differs from pixel to pixel and line to line.
  void Receive(int count) {
    for (int i = 0; i < count; ++i, ++drawn_) {
      dos::program::plothell((drawn_ * 7 + drawn_ / 97) % 16);
      for (int t = 0; t < kTicksPerPixel; ++t) machine_->Idle();
    }
  }

  // Machine time passes without drawing (the transmit screen).
  void Wait(double seconds) {
    const auto ticks = static_cast<int>(seconds * kPitHz / kTickClocks);
    for (int t = 0; t < ticks; ++t) machine_->Idle();
  }

  std::unique_ptr<Machine> machine_;
  std::vector<unsigned char> image_store_;
  int drawn_ = 0;
};

TEST_F(TapeTest, EachLineIsKeptAsItLookedWhenItMovedUp) {
  host::Tape tape(*machine_, entry::ViewOfProgram().screen, Tape::Clock::kMachine);
  ReceiveScreen();
  std::vector<std::vector<uint8_t>> moved;
  for (int line = 0; line < 3; ++line) {
    Receive(kLinePixels);
    moved.push_back(ScreenLine(machine_->vga(), kMovedTop));
  }
  Receive(1000);
  const auto history = tape.history();
  ASSERT_EQ(history->size(), 3u);
  for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(history->line(i)->pixels, moved[i]) << "line " << i;
  EXPECT_NE(moved[0], moved[1]) << "the pattern differs from line to line";
  // A line takes 87920 ticks, 35.9 s; each began where the one before moved up.
  EXPECT_EQ(history->line(0)->began, "00:00:00");
  EXPECT_EQ(history->line(1)->began, "00:00:35");
  EXPECT_EQ(history->line(2)->began, "00:01:11");
  for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(history->line(i)->transmission, "") << i;
  // Each goes on from the one before it on the band, but the first.
  for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(history->line(i)->follows, i > 0) << i;
  // The lines are the band's own colour indices.
  EXPECT_EQ(history->colours(), machine_->vga().Colours());

  // At the end the current line is kept as far as it got.
  const std::vector<uint8_t> current = ScreenLine(machine_->vga(), kCurrentTop);
  tape.OnEnd();
  ASSERT_EQ(history->size(), 4u);
  EXPECT_EQ(history->line(3)->pixels, current);
  EXPECT_EQ(history->line(3)->began, "00:01:47");
  EXPECT_TRUE(history->line(3)->follows);
}

TEST_F(TapeTest, EachLineKeepsHowTheReceiverDrewIt) {
  host::Tape tape(*machine_, entry::ViewOfProgram().screen, Tape::Clock::kMachine);
  double denominator = 128.0;
  int threshold = 0;
  machine::ProgramView::BandScale scale;
  scale.denominator = [&] { return denominator; };
  scale.threshold = [&] { return threshold; };
  scale.start_denominator = 128.0;
  tape.SetBandScale(scale);
  ReceiveScreen();
  Receive(kLinePixels);  // drawn at the start-up's scale
  Receive(1000);
  denominator = 256.0;  // F4 and F7 while the second line is drawn
  threshold = 1;
  Receive(kLinePixels - 1000);
  Receive(kLinePixels);  // the third drawn at them throughout
  tape.OnEnd();
  const auto history = tape.history();
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(history->line(0)->scale, (readout::BandScale{128.0, 0}));
  EXPECT_FALSE(history->line(1)->scale.known()) << "changed while it was drawn";
  EXPECT_EQ(history->line(2)->scale, (readout::BandScale{256.0, 1}));
  for (std::size_t i = 0; i < history->size(); ++i)
    EXPECT_EQ(history->line(i)->start_scale, (readout::BandScale{128.0, 0})) << i;
}

TEST_F(TapeTest, AModeSetThatWipesTheBandKeepsTheLineSoFar) {
  struct Case {
    const char* name;
    bool text_mode;      // the receive screen is left for the text screen
    bool back;           // and comes back
    const char* marked;  // the transmission marked before the line after it
  };
  const Case cases[] = {
      {"transmission", true, true, "00:00:20-00:00:50"},  // 49010 ticks, then 30 s more
      {"graphics mode entered again (F6 to colour)", false, true, ""},
      {"program ended (Esc)", true, false, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    host::Tape tape(*machine_, entry::ViewOfProgram().screen, Tape::Clock::kMachine);
    ReceiveScreen();
    Receive(4901);
    const std::vector<uint8_t> before = ScreenLine(machine_->vga(), kCurrentTop);
    if (c.text_mode) {
      dos::closegraph();
      Wait(30);
    }
    if (c.back) {
      if (!c.text_mode) dos::program::grey = 0;
      ReceiveScreen();
      Receive(kLinePixels - 4901);
    }
    const std::vector<uint8_t> after = ScreenLine(machine_->vga(), kMovedTop);
    tape.OnEnd();

    const auto history = tape.history();
    ASSERT_EQ(history->size(), c.back ? 2u : 1u) << c.name;
    EXPECT_EQ(history->line(0)->pixels, before) << c.name << ": the part drawn before the wipe";
    EXPECT_EQ(history->line(0)->began, "00:00:00") << c.name;
    EXPECT_EQ(history->line(0)->transmission, "") << c.name;
    if (!c.back) continue;
    EXPECT_EQ(history->line(1)->pixels, after) << c.name << ": the rest, as it moved up";
    EXPECT_EQ(history->line(1)->transmission, c.marked) << c.name;
    // The band went on after the wipe where it was, not where the line before ended.
    EXPECT_FALSE(history->line(0)->follows) << c.name;
    EXPECT_FALSE(history->line(1)->follows) << c.name;
    EXPECT_EQ(history->line(1)->began, c.text_mode ? "00:00:50" : "00:00:20") << c.name;
    // Together the two hold the whole line: each pixel is drawn once, before or after.
    int both = 0;
    for (std::size_t i = 0; i < before.size(); ++i) both += before[i] != 0 && after[i] != 0;
    EXPECT_EQ(both, 0) << c.name;
  }
}

TEST_F(TapeTest, KeepsNothingThatIsNotAReceivedLine) {
  host::Tape tape(*machine_, entry::ViewOfProgram().screen, Tape::Clock::kMachine);
  // The start-up's text screen comes before the receive screen: not a transmission.
  dos::closegraph();
  machine_->vga().SetMode(Vga::Mode::Text);
  Wait(2);
  ReceiveScreen();
  // The spectrum strip's copy, every frame, is no move of the band.
  for (int frame = 0; frame < 50; ++frame) {
    dos::getimage(0, 31, 128, 50, dos::program::imagestore);
    dos::putimage(0, 30, dos::program::imagestore, dos::COPY_PUT);
  }
  EXPECT_EQ(tape.history()->size(), 0u);
  Receive(kLinePixels);
  ASSERT_EQ(tape.history()->size(), 1u);
  EXPECT_EQ(tape.history()->line(0)->transmission, "") << "the call-sign prompt was no transmission";
  // A wipe straight after a move finds the current line empty, and the end too.
  dos::closegraph();
  ReceiveScreen();
  tape.OnEnd();
  EXPECT_EQ(tape.history()->size(), 1u);
}

// What a listener is told: the lines, and where the end came among them.
struct ListenerLog : host::TapeListener {
  void LineKept(std::shared_ptr<const TapeLine> line) override {
    told.push_back(line ? line->began : "null");
    lines.push_back(std::move(line));
  }
  void TapeEnded() override { told.push_back("end"); }
  std::vector<std::string> told;
  std::vector<std::shared_ptr<const TapeLine>> lines;
};

TEST_F(TapeTest, AListenerIsToldOfEveryLineKeptAndThenOfTheEnd) {
  struct Case {
    const char* name;
    host::Tape::History history;
    std::size_t in_history;
  };
  const Case cases[] = {
      {"with the history", host::Tape::History::kKept, 3},
      {"without it", host::Tape::History::kNone, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    auto listener = std::make_shared<ListenerLog>();
    host::Tape tape(*machine_, entry::ViewOfProgram().screen, Tape::Clock::kMachine, {}, c.history);
    tape.SetListener(listener);
    ReceiveScreen();
    Receive(kLinePixels);  // moves up at 35.9 s
    const std::vector<uint8_t> moved = ScreenLine(machine_->vga(), kMovedTop);
    Receive(3000);
    const std::vector<uint8_t> wiped = ScreenLine(machine_->vga(), kCurrentTop);
    dos::closegraph();  // the transmit screen wipes the band
    Wait(10);
    ReceiveScreen();
    Receive(1000);
    const std::vector<uint8_t> last = ScreenLine(machine_->vga(), kCurrentTop);
    tape.OnEnd();
    tape.OnEnd();

    EXPECT_EQ(listener->told, (std::vector<std::string>{"00:00:00", "00:00:35", "00:00:58", "end"})) << c.name;
    ASSERT_EQ(listener->lines.size(), 3u) << c.name;
    EXPECT_EQ(listener->lines[0]->pixels, moved) << c.name;
    EXPECT_EQ(listener->lines[1]->pixels, wiped) << c.name;
    EXPECT_EQ(listener->lines[2]->pixels, last) << c.name;
    EXPECT_EQ(listener->lines[2]->transmission, "00:00:48-00:00:58") << c.name;
    ASSERT_EQ(tape.history()->size(), c.in_history) << c.name;
    for (std::size_t i = 0; i < c.in_history; ++i)
      EXPECT_EQ(tape.history()->line(i), listener->lines[i]) << c.name << ": the same line, " << i;
  }
}

TEST_F(TapeTest, AFileKeepsTheHistoryEvenWhenNoneIsAskedFor) {
  e2e::Dir dir;
  auto listener = std::make_shared<ListenerLog>();
  host::Tape tape(*machine_, entry::ViewOfProgram().screen, Tape::Clock::kMachine, dir / "tape.png",
                  Tape::History::kNone);
  tape.SetListener(listener);
  ReceiveScreen();
  Receive(kLinePixels + 100);
  tape.OnEnd();
  EXPECT_EQ(tape.history()->size(), 2u) << "the file is made from the history";
  EXPECT_EQ(listener->lines.size(), 2u);
  EXPECT_EQ(e2e::ReadPng(dir / "tape.png").height, 2 * kLineRows);
}

class TapeFileTest : public TapeTest {
 protected:
  e2e::Dir dir_;
};

TEST_F(TapeFileTest, TheFileIsTheTapeAsOnePicture) {
  const std::string path = dir_ / "tape.png";
  std::vector<uint8_t> first;
  {
    host::Tape tape(*machine_, entry::ViewOfProgram().screen, Tape::Clock::kMachine, path);
    ReceiveScreen();
    Receive(kLinePixels);
    first = ScreenLine(machine_->vga(), kMovedTop);
    Receive(3000);
    dos::closegraph();
    Wait(65);
    ReceiveScreen();
    Receive(1000);
    tape.OnEnd();
    EXPECT_GE(tape.file_writes(), 1u);
  }
  const e2e::Png png = e2e::ReadPng(path);
  ASSERT_TRUE(png.indexed);
  EXPECT_EQ(png.width, kMarginColumns + 629);
  // The full line, the part before the transmission, the band, the part after it.
  ASSERT_EQ(png.height, 3 * kLineRows + kTransmissionRows);

  // The receive screen's colours, then the marks.
  ASSERT_EQ(png.palette.size(), 20u);
  const auto colours = machine_->vga().Colours();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(png.palette[i], colours[i]) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(png.palette[16 + i], host::kTapeMarkColours[i]) << 16 + i;
  EXPECT_NE(png.palette[host::kTapeTransmission], png.palette[15]);

  // Each line: its time in the margin, its pixels beside it.
  for (int y = 0; y < kLineRows; ++y) {
    for (int x = 0; x < 629; ++x)
      ASSERT_EQ(png.at(kMarginColumns + x, y), first[static_cast<std::size_t>(y) * 629 + x]) << x << "," << y;
    for (int x = 0; x < kMarginColumns; ++x) {
      const uint8_t pixel = png.at(x, y);
      ASSERT_TRUE(pixel == host::kTapeMargin || pixel == host::kTapeMarginText) << x << "," << y;
    }
  }
  EXPECT_EQ(ReadLabel(png, 4, 10, 8, host::kTapeMarginText), "00:00:00");
  EXPECT_EQ(ReadLabel(png, 4, kLineRows + 10, 8, host::kTapeMarginText), "00:00:35");
  // The transmission: a band of its own colour with its times, from 48 s to 1:53.
  const int band = 2 * kLineRows;
  for (int y = band; y < band + kTransmissionRows; ++y) {
    for (int x = 0; x < png.width; ++x) {
      const uint8_t pixel = png.at(x, y);
      ASSERT_TRUE(pixel == host::kTapeTransmission || pixel == host::kTapeTransmissionText) << x << "," << y;
    }
  }
  EXPECT_EQ(ReadLabel(png, 4, band + 2, 20, host::kTapeTransmissionText), "TX 00:00:48-00:01:53");
  EXPECT_EQ(ReadLabel(png, 4, band + kTransmissionRows + 10, 8, host::kTapeMarginText), "00:01:53");
}

TEST_F(TapeFileTest, AFileThatCannotBeWrittenIsReportedAndTheRunExitsWithTwo) {
  const fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  const std::string path = gone / "tape.png";
  std::string error;
  ASSERT_TRUE(host::CheckTapePath(path, &error)) << error;
  machine_->AddTickHook(
      std::make_unique<host::Tape>(*machine_, entry::ViewOfProgram().screen, Tape::Clock::kMachine, path));
  fs::remove(gone);
  testing::internal::CaptureStderr();
  const int code = machine_->Run([] {
    dos::program::setupgraph();
    for (int i = 0; i < kLinePixels + 10; ++i) {
      dos::program::plothell(i % 16);
      Machine::Get().Idle();
    }
    return 0;
  });
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, kExitBadInput);
  EXPECT_NE(said.find("feldhell: cannot write the tape " + path), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot write", said.find("cannot write") + 1), std::string::npos)
      << "said once: " << said;
}

TEST(TapePath, SaysWhetherTheTapeCanBeWrittenThereAndLeavesNothing) {
  e2e::Dir dir;
  fs::create_directory(dir / "taken.png");
  struct Case {
    const char* name;
    std::string path;
    bool writable;
    const char* reason;
  };
  const Case cases[] = {
      {"a new file", dir / "tape.png", true, ""},
      {"a file there already", dir / "CALLSIGN.TXT.png", true, ""},
      {"no such directory", dir / "no" / "tape.png", false, "No such file or directory"},
      {"a directory of that name", dir / "taken.png", false, "it is a directory"},
  };
  e2e::WriteFile(dir / "CALLSIGN.TXT.png", "old");
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(host::CheckTapePath(c.path, &error), c.writable) << c.name;
    if (!c.writable) {
      EXPECT_NE(error.find(c.path), std::string::npos) << c.name << ": " << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"CALLSIGN.TXT.png", "taken.png"}));
  EXPECT_EQ(e2e::ReadFile(dir / "CALLSIGN.TXT.png"), "old") << "only looked at";
}

// A line of one colour with a time, for the file's own tests.
std::shared_ptr<const TapeLine> PlainLine(uint8_t colour, const std::string& began) {
  auto line = std::make_shared<host::TapeLine>();
  line->pixels.assign(static_cast<std::size_t>(TapeLine::kRows) * TapeLine::kColumns, colour);
  line->began = began;
  return line;
}

TEST(TapeFileWrites, AReaderAlwaysFindsAWholePictureUnderTheName) {
  e2e::Dir dir;
  const std::string path = dir / "tape.png";
  auto history = std::make_shared<host::TapeHistory>();
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  int seen = 0;
  int broken = 0;
  // Reads the file as fast as it can while it is rewritten; each read is a whole picture of
  // whole lines, or (before the first write) no file.
  std::thread reader([&] {
    while (!done.load()) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) continue;
      const e2e::Png png = e2e::ReadPng(path);
      ++seen;
      if (png.width != kMarginColumns + 629 || png.height == 0 || png.height % kLineRows != 0) ++broken;
    }
  });
  {
    host::TapeFile file(path, history, [&failed](const std::string& error) {
      ADD_FAILURE() << error;
      failed = true;
    });
    for (int i = 0; i < 200; ++i) {
      // Counted before the change is told: the writer may be done with it before Changed
      // returns.
      const std::size_t before = file.writes();
      history->Append(PlainLine(static_cast<uint8_t>(i % 16), "00:00:00"), host::TapeColours{});
      file.Changed();
      // Every write must be whole, not only the last: wait for one after this change.
      if (i % 10 == 0) {
        while (file.writes() == before && !failed) std::this_thread::yield();
      }
    }
    EXPECT_TRUE(file.Finish());
    EXPECT_GE(file.writes(), 20u);
  }
  done = true;
  reader.join();
  EXPECT_GT(seen, 0);
  EXPECT_EQ(broken, 0) << "of " << seen << " reads";
  EXPECT_EQ(e2e::ReadPng(path).height, 200 * kLineRows) << "the last write holds every line";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"tape.png"})) << "no temporary file is left";
}

}  // namespace
}  // namespace machine
