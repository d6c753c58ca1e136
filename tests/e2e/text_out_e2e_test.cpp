// The text read from the band through the whole program (--text-out): the program's own
// transmission received from a recording, its line of text in the file or on standard output
// with the time its band line began; a run with nothing received writes nothing; the paths it
// refuses; a write that fails; the last line read in a real window's title.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "own_transmission.h"

// Last: Xlib's macros would clash with the headers above.
#include "virtual_display.h"

namespace {

using e2e::Dir;
using Clock = std::chrono::steady_clock;

constexpr char kSent[] = "CQ CQ DE X1ABC";
// A band line is 628 columns of 14 pixels at 245 a second: 35.9 s. A transmission that starts
// 40 s into the recording lies in the second line, which began at 35.9 s of machine time.
constexpr double kLead = 40;
constexpr double kLineSeconds = 628.0 * 14 * 10 / e2e::kTickRate;
constexpr char kSecondLineBegan[] = "00:00:35";
// White noise for a recording whose tone peaks at a quarter of full scale: about 0 dB in 3 kHz
// at 48 kHz.
constexpr float kNoiseRms = 0.35f;

// A line as the log writes it: the time, a blank, the text read.
const std::regex kLogLine(R"([0-9]{2}:[0-9]{2}:[0-9]{2} [ -~]*[!-~])");

::testing::AssertionResult AllLogLines(const std::string& text) {
  if (text.empty() || text.back() != '\n') return ::testing::AssertionFailure() << "no whole line: '" << text << "'";
  for (const std::string& line : e2e::Lines(text)) {
    if (!std::regex_match(line, kLogLine)) return ::testing::AssertionFailure() << "not a line of text: '" << line << "'";
  }
  return ::testing::AssertionSuccess();
}

class TextOutE2e : public ::testing::Test {
 protected:
  void SetUp() override { e2e::WriteFile(dir / "CALLSIGN.TXT", "X1ABC\nNONE\n"); }

  void Record(bool slow, double lead_s, double tail_s) {
    std::string error;
    ASSERT_TRUE(e2e::RecordOwnTransmission(dir, kSent, slow, lead_s, tail_s, dir / "rx.wav", &error)) << error;
  }

  // Receives the recording on virtual time, with `extra` options.
  e2e::Result Receive(std::vector<std::string> extra, const e2e::Limits& limits = {}) {
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "rx.wav", "--rx-tone", "845"};
    args.insert(args.end(), extra.begin(), extra.end());
    return e2e::Run(dir, args, {}, limits);
  }

  Dir dir;
};

// The exact text needs the real reader.
TEST_F(TextOutE2e, TheFileHoldsTheTextSentWithTheTimeItsLineBegan) {
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow speed" : "normal speed");
    Record(slow, kLead, 5);
    const e2e::Result r = Receive({"--text-out", "text.txt", "--screenshot", "with.png"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    const std::string text = e2e::ReadFile(dir / "text.txt");
    EXPECT_TRUE(AllLogLines(text));
    // The first line, 35.9 s of silence, wrote nothing.
    EXPECT_EQ(text.substr(0, 9), std::string(kSecondLineBegan) + " ");
    EXPECT_EQ(text, std::string(kSecondLineBegan) + " " + kSent + "\n");

    // Reading changes nothing the program shows.
    const e2e::Result plain = Receive({"--screenshot", "without.png"});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(e2e::ReadFile(dir / "with.png"), e2e::ReadFile(dir / "without.png"));
  }
}

// The exact text needs the real reader.
TEST_F(TextOutE2e, StandardOutputGetsTheLinesOfTextAndNothingElse) {
  Record(false, kLead, 5);
  const e2e::Result r = Receive({"--text-out", "-", "--tape", "tape.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(AllLogLines(r.out));
  EXPECT_EQ(r.out, std::string(kSecondLineBegan) + " " + kSent + "\n");
  EXPECT_EQ(e2e::ReadPng(dir / "tape.png").height, 2 * 28) << "the tape keeps both lines, the silent one too";
}

// The keys that change the band's contrast (F3/F4 the sensitivity, F7/F8 the threshold) change
// what the screen shows, not what is read: the reader reads the signal the receiver measured,
// as the start-up's scale draws it. A recording in noise, where a band drawn fainter or
// harsher than at start-up loses its letters.
TEST_F(TextOutE2e, TheBandsContrastKeysChangeNothingRead) {
  const std::string sent = "CQ CQ DE X1ABC X1ABC PSE K";
  std::string error;
  ASSERT_TRUE(e2e::RecordOwnTransmission(dir, sent, false, 2, 3, dir / "clean.wav", &error)) << error;
  int rate = 0;
  std::vector<float> samples = e2e::ReadMonoWav(dir / "clean.wav", &rate);
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, kNoiseRms);
  for (float& sample : samples) sample = std::clamp(sample * 0.5f + noise(random), -1.0f, 1.0f);
  e2e::WriteMonoWav(dir / "rx.wav", samples, rate);
  for (const char* keys : {"", "F4", "F4 F4", "F3 F3", "F8 F8 F8", "F3 F3 F7"}) {
    SCOPED_TRACE(std::string("keys: ") + keys);
    std::vector<std::string> extra = {"--text-out", "text.txt"};
    if (*keys) {
      e2e::WriteFile(dir / "rx.keys", std::string("@0.5 ") + keys + "\n");
      extra.insert(extra.end(), {"--keys", "rx.keys"});
    }
    const e2e::Result r = Receive(extra);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = e2e::Lines(e2e::ReadFile(dir / "text.txt"));
    ASSERT_EQ(lines.size(), 1u) << e2e::ReadFile(dir / "text.txt");
    EXPECT_EQ(lines[0].substr(9), sent);
  }
}

// A spell on the transmit screen in the middle of a line: the receive screen comes back
// cleared, the band going on where it was. What was read before it is not read again with the
// rest of that line.
TEST_F(TextOutE2e, WhatWasReadBeforeATransmissionIsNotReadAgainAfterIt) {
  std::string error;
  ASSERT_TRUE(e2e::RecordOwnTransmission(dir, "CQ DE X1ABC", false, 2, 0, dir / "first.wav", &error)) << error;
  ASSERT_TRUE(e2e::RecordOwnTransmission(dir, "QRZ DE X1ABC", false, 6, 4, dir / "second.wav", &error)) << error;
  int rate = 0;
  std::vector<float> samples = e2e::ReadMonoWav(dir / "first.wav", &rate);
  const double first_ends_s = static_cast<double>(samples.size()) / rate;
  const std::vector<float> second = e2e::ReadMonoWav(dir / "second.wav", &rate);
  samples.insert(samples.end(), second.begin(), second.end());
  e2e::WriteMonoWav(dir / "rx.wav", samples, rate);
  // Away from the receive screen in the silence between the two.
  e2e::WriteFile(dir / "rx.keys", "@" + std::to_string(first_ends_s + 1) + " F10 @" + std::to_string(first_ends_s + 2) +
                                      " Esc\n");
  ASSERT_LT(samples.size() / rate, kLineSeconds) << "both on one line of the band";
  for (const char* contrast : {"", "F3 F3"}) {
    SCOPED_TRACE(std::string("keys at the start: ") + contrast);
    if (*contrast) {
      e2e::WriteFile(dir / "rx.keys", std::string("@0.5 ") + contrast + " @" + std::to_string(first_ends_s + 1) +
                                          " F10 @" + std::to_string(first_ends_s + 2) + " Esc\n");
    }
    const e2e::Result r = Receive({"--text-out", "text.txt", "--keys", "rx.keys", "--audio-out", "none"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> read;
    for (const std::string& line : e2e::Lines(e2e::ReadFile(dir / "text.txt"))) read.push_back(line.substr(9));
    EXPECT_EQ(read, (std::vector<std::string>{"CQ DE X1ABC", "QRZ DE X1ABC"}));
  }
}

// Any reader that reads some of the demo's text, which fills every line. On virtual time the
// lines come faster than one reader reads them: they are read side by side, and written in
// the order they came.
TEST_F(TextOutE2e, ALongRunWritesALineForEachLineReceivedInOrder) {
  const e2e::Result r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "demo", "--duration", "600",
                                       "--text-out", "text.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string text = e2e::ReadFile(dir / "text.txt");
  EXPECT_TRUE(AllLogLines(text));
  const std::vector<std::string> lines = e2e::Lines(text);
  // 16 lines moved up in 600 s, and the current one.
  ASSERT_EQ(lines.size(), 17u) << text;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const int began = static_cast<int>(k * kLineSeconds);
    char time[40];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d ", began / 3600, began / 60 % 60, began % 60);
    EXPECT_EQ(lines[k].substr(0, 9), time) << "line " << k;
  }
}

TEST_F(TextOutE2e, ARunThatReceivesNothingWritesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {"silence, three lines of it", {"--audio-in", "silence", "--duration", "100"}, 0},
      {"no sound card: the program ends at start-up", {"--audio-in", "none"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--fast", "--text-out", "text.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::WriteFile(dir / "text.txt", "an earlier run's\n");
    const e2e::Result r = e2e::Run(dir, args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_TRUE(e2e::fs::exists(dir / "text.txt")) << c.name;
    EXPECT_EQ(e2e::ReadFile(dir / "text.txt"), "") << c.name;
  }
}

TEST_F(TextOutE2e, APathThatCannotTakeTheTextIsRefusedAtStartUp) {
  e2e::fs::create_directory(dir / "taken");
  struct Case {
    const char* name;
    std::string path;
    bool close_standard_output;
    const char* said;
  };
  const Case cases[] = {
      {"no such directory", "no/text.txt", false,
       "feldhell: cannot write the text log no/text.txt: No such file or directory"},
      {"a directory", "taken", false, "feldhell: cannot write the text log taken: it is a directory"},
      {"standard output closed", "-", true,
       "feldhell: cannot write the text log to standard output: it is closed"},
  };
  for (const Case& c : cases) {
    e2e::Limits limits;
    if (c.close_standard_output) limits.in_child = [] { close(STDOUT_FILENO); };
    const e2e::Result r = e2e::Run(dir,
                                   {"--headless", "--fast", "--audio-in", "demo", "--duration", "40",
                                    "--text-out", c.path, "--screenshot", "rx.png"},
                                   {}, limits);
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.err, std::string(c.said) + "\n") << c.name;
    EXPECT_FALSE(e2e::fs::exists(dir / "rx.png")) << c.name << ": the run did not start";
  }
  EXPECT_FALSE(e2e::fs::exists(dir / "no"));
  EXPECT_TRUE(e2e::fs::is_empty(dir / "taken"));
}

// A FIFO is opened once, without waiting: its reader, there before the run, gets every line
// and then the end of the file; without a reader the run is refused at once.
TEST_F(TextOutE2e, AFifoIsWrittenToItsReaderOrRefusedWithoutOne) {
  Record(false, kLead, 5);
  const std::string fifo = dir / "text.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "rx.wav", "--rx-tone", "845",
                                         "--text-out", "text.fifo", "--screenshot", "rx.png"};

  const e2e::Result alone = e2e::FinishWithin(dir, e2e::Start(dir, args), 60);
  EXPECT_EQ(alone.code, 2);
  EXPECT_EQ(alone.err,
            "feldhell: cannot write the text log text.fifo: it is a FIFO that nobody reads (start its reader "
            "first)\n");
  EXPECT_FALSE(e2e::fs::exists(dir / "rx.png")) << "the run did not start";

  // Opened for reading without waiting for a writer, then read as any reader reads.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const pid_t run = e2e::Start(dir, args);
  std::string got;
  for (;;) {
    pollfd ready{reader, POLLIN, 0};
    if (poll(&ready, 1, 60000) <= 0) break;  // nothing for a minute: the run hangs
    char buffer[4096];
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;  // the writer has closed it
    got.append(buffer, static_cast<std::size_t>(n));
  }
  close(reader);
  const e2e::Result r = e2e::FinishWithin(dir, run, 60);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(got, std::string(kSecondLineBegan) + " " + kSent + "\n");
  EXPECT_TRUE(e2e::fs::exists(dir / "rx.png"));
}

// Any reader that reads some of the demo's text.
TEST_F(TextOutE2e, AWriteThatFailsIsSaidOnceAndTheRunGoesOnToItsEnd) {
  const std::vector<std::string> run = {"--headless", "--fast", "--audio-in", "demo", "--duration", "150"};
  std::vector<std::string> plain = run;
  plain.insert(plain.end(), {"--screenshot", "plain.png"});
  ASSERT_EQ(e2e::Run(dir, plain).code, 0);
  struct Case {
    const char* name;
    const char* path;
    bool reader_gone;
    const char* said;
  };
  const Case cases[] = {
      {"a closed pipe", "-", true, "feldhell: cannot write the text log to standard output: Broken pipe\n"},
      {"a full disk", "/dev/full", false, "feldhell: cannot write the text log /dev/full: No space left on device\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--text-out", c.path, "--screenshot", "rx.png"});
    e2e::Limits limits;
    limits.stdout_reader_gone = c.reader_gone;
    const e2e::Result r = e2e::Run(dir, args, {}, limits);
    EXPECT_EQ(r.code, 2) << c.name << ": an output that could not be written";
    EXPECT_EQ(r.err, c.said) << c.name << ": said once, for five lines";
    EXPECT_EQ(e2e::ReadFile(dir / "rx.png"), e2e::ReadFile(dir / "plain.png")) << c.name << ": the run went on";
  }
}

// The title's text needs the real reader; its form does not. In real time: the recording is
// heard as it plays, and F6 after the text keeps the line (the screen is cleared), so that it
// is read while the window is open; Esc a second later ends the run.
TEST_F(TextOutE2e, TheWindowsTitleEndsWithTheLastLineRead) {
  e2e::VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  const std::string sent = "CQ DE X1ABC";
  std::string error;
  ASSERT_TRUE(e2e::RecordOwnTransmission(dir, sent, false, 0, 4, dir / "rx.wav", &error)) << error;
  const double text_ends = 0.6 + sent.size() * e2e::kLongestCharSeconds;
  e2e::WriteFile(dir / "keys", "@" + std::to_string(text_ends + 0.5) + " F6 @" + std::to_string(text_ends + 1.5) + " Esc");
  const pid_t pid = e2e::Start(dir,
                               {"--audio-in", "rx.wav", "--rx-tone", "845", "--audio-out", "none", "--keys",
                                "keys", "--text-out", "text.txt"},
                               {"DISPLAY=" + xvfb.name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  ASSERT_GT(pid, 0);
  Display* display = nullptr;
  for (int i = 0; i < 100 && display == nullptr; ++i) {
    display = XOpenDisplay(xvfb.name().c_str());
    if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string title;
  const std::regex titled(R"(feldhell: receive \| ([0-9]{2}:[0-9]{2}:[0-9]{2}) ([ -~]+))");
  std::smatch match;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (display != nullptr && Clock::now() < deadline && !std::regex_match(title, match, titled)) {
    title.clear();
    for (const std::string& t : e2e::WindowTitles(display))
      if (t.rfind("feldhell: receive | ", 0) == 0) title = t;
    if (title.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (display != nullptr) XCloseDisplay(display);
  const e2e::Result r = e2e::FinishWithin(dir, pid, 30);
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(std::regex_match(title, match, titled)) << "the title: '" << title << "'";
  // The same line as in the file, from the time of day the line began.
  EXPECT_EQ(e2e::ReadFile(dir / "text.txt").rfind(match[1].str() + " " + match[2].str() + "\n", 0), 0u)
      << e2e::ReadFile(dir / "text.txt");
  EXPECT_EQ(match[2].str(), sent);
}

}  // namespace
