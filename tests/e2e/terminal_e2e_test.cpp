// The headless terminal mode end to end: the whole program on a pseudo-terminal, as a user
// starts it in one, read back through a model of the terminal. The receive screen is drawn
// there (half blocks, or sixel when the terminal says it has them), follows the keys and the
// terminal's size, says the host's messages on its last row, and leaves no file behind.
#include <gtest/gtest.h>
#include <thread>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../../tools/vt_screen.h"
#include "e2e.h"
#include "words_sent.h"
#include "own_transmission.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// feldhell on a pseudo-terminal of its own; a run still going when the test is over is killed.
class TerminalRun {
 public:
  // `reported`, when given, is what the pseudo-terminal says of its size in place of
  // `columns` x `rows`, which the model of the terminal keeps.
  TerminalRun(const e2e::Dir& dir, const std::vector<std::string>& args, int columns, int rows,
              const std::vector<std::string>& env = {}, const winsize* reported = nullptr)
      : screen_(std::make_unique<vt::Screen>(columns, rows)) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    if (reported != nullptr) size = *reported;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      for (const std::string& entry : env) {
        const std::size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
      }
      std::string binary = FELDHELL_BINARY;
      std::vector<std::string> all = {binary, "--headless"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  const vt::Screen& screen() const { return *screen_; }
  const std::string& seen() const { return seen_; }

  // Reads what the program draws until `done` says so (true) or 30 s have passed or the
  // terminal has closed (false). `answer`, when the program asks what the terminal is, is sent
  // back once.
  bool ReadUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (done()) return true;
      if (!ReadSome(50)) return done();
    }
    return false;
  }
  void Type(const std::string& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Writes `bytes` as a paste does, as fast as the terminal takes them, reading what the
  // program draws meanwhile so that neither side waits for the other. False when it could not
  // be written within 60 s.
  bool Paste(const std::string& bytes) {
    std::size_t written = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (written < bytes.size() && Clock::now() < deadline) {
      pollfd fd{master_, POLLOUT, 0};
      if (poll(&fd, 1, 10) > 0 && (fd.revents & POLLOUT) != 0) {
        const ssize_t n = write(master_, bytes.data() + written, std::min<std::size_t>(bytes.size() - written, 4096));
        if (n > 0) written += static_cast<std::size_t>(n);
      }
      if (!ReadSome(0)) return false;
    }
    return written == bytes.size();
  }
  void AnswerWith(std::string answer) { answer_ = std::move(answer); }
  void Resize(int columns, int rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &size);
    screen_ = std::make_unique<vt::Screen>(columns, rows);
  }
  void Signal(int signal) const { kill(pid_, signal); }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  // Reads to the end of the run and gives its exit status.
  int Finish() {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (ReadSome(100)) {
      if (Clock::now() > deadline) kill(pid_, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    max_rss_kb_ = usage.ru_maxrss;
    pid_ = -1;
    return status;
  }
  // The largest resident memory the run had, once it is finished.
  long max_rss_kb() const { return max_rss_kb_; }

 private:
  // False once the terminal has closed.
  bool ReadSome(int wait_ms) {
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, wait_ms) <= 0) return true;
    char buffer[65536];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    const std::string bytes(buffer, static_cast<std::size_t>(n));
    seen_ += bytes;
    screen_->Feed(bytes);
    if (!answer_.empty() && seen_.find("\x1b[c") != std::string::npos) {
      Type(answer_);
      answer_.clear();
    }
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::unique_ptr<vt::Screen> screen_;
  std::string seen_;
  std::string answer_;
  long max_rss_kb_ = 0;
};

// The cells of rows [first, last) whose colours are not the band's background (colour 0 of the
// grey palette: 12,12,12, which is xterm's grey 232).
int PaintedCells(const vt::Screen& screen, int first, int last) {
  const vt::Rgb background = vt::Xterm256Colour(232);
  int painted = 0;
  for (int row = first; row < last; ++row) {
    for (int column = 0; column < screen.columns(); ++column) {
      const vt::Cell& cell = screen.at(column, row);
      if (cell.background != background || (cell.glyph != U' ' && cell.foreground != background)) ++painted;
    }
  }
  return painted;
}

class TerminalRunTest : public ::testing::Test {
 protected:
  void SetUp() override { e2e::WriteFile(dir_ / "CALLSIGN.TXT", "TEST1\nNONE\n"); }
  e2e::Dir dir_;
};

// 80x25 in half blocks: the band fills in, F3 raises the sensitivity on the status line, and a
// smaller terminal moves the status lines with its right edge.
TEST_F(TerminalRunTest, TheBandAndTheStatusLinesFollowTheReceiverTheKeysAndTheSize) {
  TerminalRun run(dir_, {"--audio-in", "demo"}, 80, 25);
  ASSERT_TRUE(run.started());
  auto status_says = [&](const std::string& text, int column) {
    return run.screen().Row(5).substr(column, text.size()) == text;
  };
  ASSERT_TRUE(run.ReadUntil([&] { return status_says("Sensitivity = 3", 62); })) << run.screen().Text();
  EXPECT_EQ(run.screen().Row(0).substr(18, 50), "Q 9 Z Z X  F E L D H E L L  P R O G R A M  (v 1.2)");
  // At 80x25 the band is rows 6..14, the ticker below it rows 15..21; no room for the legend.
  ASSERT_TRUE(run.ReadUntil([&] { return PaintedCells(run.screen(), 6, 15) >= 4; })) << run.screen().Text();
  ASSERT_TRUE(run.ReadUntil([&] { return PaintedCells(run.screen(), 15, 22) >= 4; })) << run.screen().Text();
  EXPECT_EQ(run.screen().Row(22).substr(0, 19), "Type Ahead Buffer :");
  EXPECT_EQ(run.screen().Text().find("Function keys :"), std::string::npos);

  run.Type("\x1bOR");  // F3
  ASSERT_TRUE(run.ReadUntil([&] { return status_says("Sensitivity = 4", 62); })) << run.screen().Text();
  run.Type("\x1b[18~");  // F7
  ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(2).substr(62, 14) == "Threshold  = 1"; }))
      << run.screen().Text();

  run.Resize(60, 20);
  ASSERT_TRUE(run.ReadUntil([&] { return status_says("Sensitivity = 4", 42); })) << run.screen().Text();
  EXPECT_EQ(run.screen().overflow(), 0);

  run.Type("\x1b");
  const int status = run.Finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(run.seen().rfind("\x1b[?1049l"), std::string::npos) << "the alternate screen is left";
}

// A terminal that answers with sixel gets the band as a picture; the answer is no key, and a
// key typed just before it is kept.
TEST_F(TerminalRunTest, ATerminalWithSixelGetsTheBandAsAPicture) {
  TerminalRun run(dir_, {"--audio-in", "demo"}, 80, 25);
  ASSERT_TRUE(run.started());
  run.AnswerWith("x\x1b[6;20;10t\x1b[?62;4;22c");
  // 800x152 pixels at row 6: the band in its own shape, as wide as the terminal.
  auto band = [&] {
    for (const vt::Sixel& sixel : run.screen().sixels()) {
      if (sixel.row == 6 && sixel.column == 0 && sixel.data.rfind("0;1;0q\"1;1;800;152", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(run.ReadUntil(band)) << run.screen().Text();
  // The typed text below "Type Ahead Buffer :" (row 14).
  ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(15)[0] == 'x'; })) << run.screen().Text();
  EXPECT_EQ(run.screen().Row(14).substr(0, 19), "Type Ahead Buffer :");
  EXPECT_EQ(run.screen().Row(15).substr(0, 2), "x ") << "the answer typed nothing";
  run.Type("\x1b");
  const int status = run.Finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Whether a sixel picture of `width` x `height` pixels is drawn at `row`.
bool SixelAt(const vt::Screen& screen, int row, int width, int height) {
  const std::string size = "0;1;0q\"1;1;" + std::to_string(width) + ";" + std::to_string(height);
  for (const vt::Sixel& sixel : screen.sixels()) {
    if (sixel.row == row && sixel.column == 0 && sixel.data.rfind(size, 0) == 0) return true;
  }
  return false;
}

// A terminal that answers with a cell size no real terminal has is drawn in half blocks, as
// one that does not answer, and is told so on the status line and after the run; the run
// neither fails nor takes more memory than with an ordinary answer.
TEST_F(TerminalRunTest, ACellSizeNoRealTerminalHasIsNotTaken) {
  struct Case {
    const char* name;
    std::string cells;  // height;width
    std::string refused;  // "" for the ordinary answer, drawn in sixel
  };
  const Case cases[] = {
      {"ordinary cells", "20;10", ""},
      {"99999x99999", "99999;99999", "99999x99999"},
      {"20000x20000", "20000;20000", "20000x20000"},
      {"5000x5000", "5000;5000", "5000x5000"},
  };
  long ordinary_kb = 0;
  for (const Case& c : cases) {
    TerminalRun run(dir_, {"--audio-in", "silence", "--audio-out", "none"}, 80, 25);
    ASSERT_TRUE(run.started()) << c.name;
    run.AnswerWith("\x1b[6;" + c.cells + "t\x1b[?62;4;22c");
    ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(5).substr(62, 15) == "Sensitivity = 3"; }))
        << c.name << "\n" << run.screen().Text();
    const std::string message = "feldhell: the terminal gives its cells as " + c.refused +
                                " pixels, which no real terminal has; the screen is drawn in half blocks";
    if (c.refused.empty()) {
      ASSERT_TRUE(run.ReadUntil([&] { return SixelAt(run.screen(), 6, 800, 152); })) << c.name;
    } else {
      ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(24) == message.substr(0, 80); }))
          << c.name << "\n" << run.screen().Text();
      // Half blocks: the band's 9 rows, the ticker's 7 below them.
      EXPECT_EQ(run.screen().Row(22).substr(0, 19), "Type Ahead Buffer :") << c.name;
      EXPECT_TRUE(run.screen().sixels().empty()) << c.name;
    }
    run.Type("\x1b");
    const int status = run.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    const std::size_t screen_taken = run.seen().find("\x1b[?1049h");
    ASSERT_NE(screen_taken, std::string::npos) << c.name;
    EXPECT_EQ(run.seen().find("no real terminal") < screen_taken, !c.refused.empty())
        << c.name << ": said before the screen, so that it stays after the run";
    if (c.refused.empty()) {
      ordinary_kb = run.max_rss_kb();
    } else {
      EXPECT_LT(run.max_rss_kb(), ordinary_kb + 64 * 1024) << c.name << " against " << ordinary_kb << " kB";
    }
  }
}

// A pseudo-terminal whose TIOCGWINSZ says numbers no real terminal has: its pixels are not used
// (the pictures are drawn for 10x20-pixel cells) and its columns and rows are taken as 80x25;
// it is said once, and the run takes no more memory than an ordinary one.
TEST_F(TerminalRunTest, AWindowSizeNoRealTerminalHasIsNotTaken) {
  struct Case {
    const char* name;
    winsize reported;
    int columns, rows;  // what the screen is drawn in
    std::string message;
  };
  const Case cases[] = {
      {"ordinary", {13, 40, 400, 260}, 40, 13, ""},
      {"40x13 of 65535x65535 pixels", {13, 40, 65535, 65535}, 40, 13,
       "feldhell: the terminal gives its size as 65535x65535 pixels in 40x13 cells, which no real terminal has; "
       "its cells are taken as 10x20 pixels"},
      {"65535x65535 cells", {65535, 65535, 0, 0}, 80, 25,
       "feldhell: the terminal gives its size as 65535x65535 cells, which no real terminal has; the screen is "
       "drawn in 80x25"},
  };
  long ordinary_kb = 0;
  for (const Case& c : cases) {
    TerminalRun run(dir_, {"--audio-in", "silence", "--audio-out", "none"}, c.columns, c.rows, {}, &c.reported);
    ASSERT_TRUE(run.started()) << c.name;
    run.AnswerWith("\x1b[?62;4;22c");
    // 40 columns of 10x20-pixel cells: a sixel band of 400x76 pixels; at 80x25, 800x152.
    ASSERT_TRUE(run.ReadUntil([&] { return SixelAt(run.screen(), 6, c.columns * 10, c.columns == 40 ? 76 : 152); }))
        << c.name << "\n" << run.screen().Text();
    if (!c.message.empty()) {
      ASSERT_TRUE(run.ReadUntil([&] {
        return run.screen().Row(c.rows - 1) == c.message.substr(0, static_cast<std::size_t>(c.columns));
      })) << c.name << "\n" << run.screen().Text();
    }
    run.Type("\x1b");
    const int status = run.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(run.seen().find("no real terminal"), std::string::npos) << c.name;
      ordinary_kb = run.max_rss_kb();
      continue;
    }
    const std::size_t left = run.seen().rfind("\x1b[?1049l");
    ASSERT_NE(left, std::string::npos) << c.name;
    const std::size_t said = run.seen().find(c.message, left);
    EXPECT_NE(said, std::string::npos) << c.name << ": said on the terminal after the run";
    EXPECT_EQ(run.seen().find(c.message, said + 1), std::string::npos) << c.name << ": said once";
    EXPECT_LT(run.max_rss_kb(), ordinary_kb + 64 * 1024) << c.name << " against " << ordinary_kb << " kB";
  }
}

// Ctrl-Z gives the shell its terminal back as it was (cooked, the main screen); continued, the
// run takes it again and draws the whole screen anew.
TEST_F(TerminalRunTest, AStopGivesTheTerminalBackAndTheRunTakesItAgain) {
  TerminalRun run(dir_, {"--audio-in", "silence", "--audio-out", "none"}, 80, 25);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(5).substr(62, 15) == "Sensitivity = 3"; }))
      << run.screen().Text();
  const auto cooked = [&] {
    termios settings{};
    return tcgetattr(run.master(), &settings) == 0 && (settings.c_lflag & ICANON) != 0;
  };
  EXPECT_FALSE(cooked()) << "raw while running";

  run.Signal(SIGTSTP);
  int status = 0;
  ASSERT_EQ(waitpid(run.pid(), &status, WUNTRACED), run.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  const std::size_t before = run.seen().size();
  ASSERT_TRUE(run.ReadUntil([&] { return run.seen().find("\x1b[?1049l", before) != std::string::npos; }))
      << "the main screen is given back";
  EXPECT_TRUE(cooked()) << "the shell's settings while stopped";
  EXPECT_NE(run.seen().find("\x1b[?1000l", before), std::string::npos) << "and its mouse";

  run.Signal(SIGCONT);
  const std::size_t stopped_at = run.seen().size();
  ASSERT_TRUE(run.ReadUntil([&] {
    const std::size_t back = run.seen().find("\x1b[?1049h", stopped_at);
    return back != std::string::npos && run.seen().find("Sensitivity = 3", back) != std::string::npos;
  })) << "the screen drawn anew after the run went on";
  EXPECT_FALSE(cooked()) << "raw again";
  run.Type("\x1b");
  status = run.Finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What the host says on standard error while the screen is shown goes to its last row at once,
// and is there on the terminal after the run. A signal ends the run, and nothing is left in the
// temporary directories.
TEST_F(TerminalRunTest, MessagesGoToTheLastRowAndStayAfterTheRun) {
  const fs::path runtime = dir_ / "runtime";
  const fs::path tmp = dir_ / "tmp";
  fs::create_directory(runtime);
  fs::create_directory(tmp);
  const std::string snap = (dir_ / "missing" / "x.png").string();
  TerminalRun run(dir_, {"--audio-in", "silence", "--audio-out", "none", "--snap", "0.2:" + snap}, 80, 25,
                  {"XDG_RUNTIME_DIR=" + runtime.string(), "TMPDIR=" + tmp.string()});
  ASSERT_TRUE(run.started());
  const std::string message = "feldhell: cannot create " + snap;
  ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(24).rfind(message, 0) == 0; })) << run.screen().Text();
  ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(5).substr(62, 15) == "Sensitivity = 3"; }));

  run.Signal(SIGTERM);
  const int status = run.Finish();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2) << "a snapshot that could not be written";
  const std::size_t left = run.seen().rfind("\x1b[?1049l");
  ASSERT_NE(left, std::string::npos);
  EXPECT_GT(left, run.seen().rfind("\x1b[?1000l")) << "the mouse given back, on a signal too";
  EXPECT_GT(run.seen().rfind("\x1b[?1000l"), run.seen().rfind("\x1b[?1000h"));
  EXPECT_NE(run.seen().find(message, left), std::string::npos) << "said again on the terminal itself";
  EXPECT_TRUE(fs::is_empty(runtime));
  EXPECT_TRUE(fs::is_empty(tmp));
}

// The last line read from the band on the status line (the exact text needs the real reader),
// the tones at its end. In real time: the recording plays as it is heard, and F6 after the text keeps its line.
TEST_F(TerminalRunTest, TheStatusLineShowsTheLastLineRead) {
  const std::string sent = "CQ DE X1ABC";
  std::string error;
  ASSERT_TRUE(e2e::RecordOwnTransmission(dir_, sent, false, 0, 4, dir_ / "rx.wav", &error)) << error;
  const auto started = Clock::now();
  TerminalRun run(dir_, {"--audio-in", "rx.wav", "--rx-tone", "845", "--audio-out", "none", "--text-out", "text.txt"},
                  80, 25);
  ASSERT_TRUE(run.started());
  const auto text_ends = std::chrono::duration<double>(1.5 + 0.6 + sent.size() * e2e::kLongestCharSeconds);
  ASSERT_TRUE(run.ReadUntil([&] { return Clock::now() - started >= text_ends; }));
  run.Type("\x1b[17~");  // F6
  // The line read, and at the right end the tones listened to (--rx-tone's) and sent.
  const std::regex read_line(R"(([0-9]{2}:[0-9]{2}:[0-9]{2}) ([ -~]*[!-~]) +RX 845 Hz  TX 845 Hz)");
  std::smatch match;
  std::string row;
  ASSERT_TRUE(run.ReadUntil([&] {
    row = run.screen().Row(24);
    return std::regex_match(row, match, read_line);
  })) << run.screen().Text();
  run.Type("\x1b");
  const int status = run.Finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(e2e::ReadFile(dir_ / "text.txt").rfind(match[1].str() + " " + match[2].str() + "\n", 0), 0u)
      << "the file's line: " << e2e::ReadFile(dir_ / "text.txt");
  EXPECT_EQ(match[2].str(), sent);
}

// A recording with a station at 1500 Hz, at 8 kHz, played in real time: the waterfall's row shows
// it under its label, a click there tunes to it, Ctrl+Right a step up, and Alt+Right past what
// the capture holds is refused with its sentence; no tuning key or report reaches the program,
// and the mouse is given back at the end.
TEST_F(TerminalRunTest, AClickOnTheWaterfallTunesThere) {
  constexpr int kRate = 8000;
  std::vector<float> samples(static_cast<std::size_t>(kRate) * 30);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1500 * static_cast<double>(i) / kRate));
  }
  e2e::WriteMonoWav(dir_ / "station.wav", samples, kRate);
  TerminalRun run(dir_, {"--audio-in", "station.wav", "--audio-out", "none"}, 80, 30);
  ASSERT_TRUE(run.started());
  // At 80x30 the waterfall is row 6 and its labels row 7; 35 Hz a column from 200 Hz. A row's
  // cells one character each, what is not ASCII as '?'.
  auto cells = [&](int row) {
    std::string text;
    for (int c = 0; c < run.screen().columns(); ++c) {
      const char32_t glyph = run.screen().at(c, row).glyph;
      text += glyph < 0x80 ? static_cast<char>(glyph) : '?';
    }
    return text;
  };
  ASSERT_TRUE(run.ReadUntil([&] { return cells(7).find("1500") != std::string::npos; })) << run.screen().Text();
  const int column = static_cast<int>(cells(7).find("1500")) + 2;
  ASSERT_EQ(column, static_cast<int>((1500 - 200) / 35.0));
  const vt::Rgb black{0, 0, 0};
  ASSERT_TRUE(run.ReadUntil([&] {
    const vt::Cell& cell = run.screen().at(column, 6);
    return cell.background != black && cell.foreground != black;
  })) << "the station lights its column";
  EXPECT_EQ(run.screen().at(column - 8, 6).background, black) << "and not its neighbours";
  const std::string status_end = "RX 986 Hz  TX 845 Hz";
  EXPECT_EQ(run.screen().Row(29).substr(80 - status_end.size()), status_end);

  const std::string click = std::to_string(column + 1) + ";7";
  run.Type("\x1b[<0;" + click + "M\x1b[<0;" + click + "m");
  const int tuned = static_cast<int>(std::lround(200 + (column + 0.5) * 35));
  auto tones = [](int hz) { return "RX " + std::to_string(hz) + " Hz  TX " + std::to_string(hz) + " Hz"; };
  ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(29).find(tones(tuned)) != std::string::npos; }))
      << run.screen().Row(29);
  run.Type("\x1b[1;5C");  // Ctrl+Right
  ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(29).find(tones(tuned + 10)) != std::string::npos; }))
      << run.screen().Row(29);
  // Up in steps of 100 Hz to the last the capture holds (3860 Hz), and one more.
  const int steps = (3860 - (tuned + 10)) / 100 + 1;
  std::string up;
  for (int i = 0; i < steps; ++i) up += "\x1b[1;3C";
  // And reports that tune nothing: one malformed, one in the older form (a release on the title).
  run.Type(up + "\x1b[<0;;7M\x1b[M#!!");
  const std::string refused = "feldhell: a capture at 8000 Hz holds tones up to 3860 Hz: no station at " +
                              std::to_string(tuned + 10 + steps * 100) + " Hz";
  ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(29).rfind(refused, 0) == 0; })) << run.screen().Row(29);
  // Nothing was typed ahead: the row under "Type Ahead Buffer :" is blank.
  const int lower_row = 27;
  EXPECT_EQ(run.screen().Row(lower_row).substr(0, 19), "Type Ahead Buffer :") << run.screen().Text();
  EXPECT_EQ(run.screen().Row(lower_row + 1).find_first_not_of(' '), std::string::npos) << run.screen().Text();

  run.Type("\x1b");
  const int status = run.Finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::size_t enabled = run.seen().rfind("\x1b[?1000h");
  ASSERT_NE(enabled, std::string::npos);
  EXPECT_NE(run.seen().find("\x1b[?1000l", enabled), std::string::npos) << "the mouse given back";
}

// Our own station at 1500 Hz, outside the pass band, in a terminal: a click on its column of the
// waterfall makes it read, every word it began a second after the click.
TEST_F(TerminalRunTest, AStationClickedOnTheWaterfallReadsFromASecondAfterTheClick) {
  const std::string text = "CQ CQ DE TEST1 TEST1 PSE K THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 73 ";
  int rate = 0;
  std::string error;
  ASSERT_TRUE(e2e::RecordStationAt(dir_, text, 1500, dir_ / "station.wav", &rate, &error)) << error;

  const auto started = std::chrono::steady_clock::now();
  TerminalRun run(dir_, {"--audio-in", "station.wav", "--audio-out", "none", "--text-out", "read.txt"}, 80, 30);
  ASSERT_TRUE(run.started());
  // At 80x30 the labels are row 7: the column under "1500" is 1500 Hz's.
  auto labels = [&] {
    std::string row;
    for (int c = 0; c < run.screen().columns(); ++c) {
      const char32_t glyph = run.screen().at(c, 7).glyph;
      row += glyph < 0x80 ? static_cast<char>(glyph) : '?';
    }
    return row;
  };
  ASSERT_TRUE(run.ReadUntil([&] { return labels().find("1500") != std::string::npos; })) << run.screen().Text();
  // Past the program's start, whose first two seconds draw no band.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string click = std::to_string(static_cast<int>(labels().find("1500")) + 3) + ";7";
  const double clicked = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.Type("\x1b[<0;" + click + "M\x1b[<0;" + click + "m");
  ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Row(29).find("RX 986 Hz") == std::string::npos; }))
      << run.screen().Row(29);
  // The transmission's end, then Esc: the line being read is written as the run ends.
  std::this_thread::sleep_until(started + std::chrono::seconds(31));
  run.Type("\x1b");
  const int status = run.Finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string read = e2e::TextRead(dir_ / "read.txt");
  e2e::ExpectEveryWordFromASecondAfterTheClick(read, text, clicked);
}

// With the text on standard output the screen is not drawn there: the terminal gets the lines
// of text alone (the exact text needs the real reader).
TEST_F(TerminalRunTest, TextOnStandardOutputIsAllTheTerminalShows) {
  std::string error;
  ASSERT_TRUE(e2e::RecordOwnTransmission(dir_, "CQ CQ DE X1ABC", false, 40, 5, dir_ / "rx.wav", &error)) << error;
  TerminalRun run(dir_, {"--fast", "--audio-in", "rx.wav", "--rx-tone", "845", "--text-out", "-"}, 80, 25);
  ASSERT_TRUE(run.started());
  const int status = run.Finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << run.seen();
  EXPECT_EQ(run.seen().find('\x1b'), std::string::npos) << "no screen, no query: " << run.seen();
  const std::regex lines(R"(([0-9]{2}:[0-9]{2}:[0-9]{2} [ -~]*[!-~]\r\n)+)");
  EXPECT_TRUE(std::regex_match(run.seen(), lines)) << run.seen();
  EXPECT_EQ(run.seen(), "00:00:35 CQ CQ DE X1ABC\r\n");
}

// A paste of 200,000 characters in transmit mode, far more than the program can take, then
// Esc: the transmitter is unkeyed at once, not after the paste has been worked through.
TEST_F(TerminalRunTest, EscAfterAHugePasteUnkeysAtOnce) {
  e2e::Pty com1;
  ASSERT_FALSE(com1.path().empty());
  e2e::WriteFile(dir_ / "CALLSIGN.TXT", "TEST1\nCOM1\n");
  const fs::path lines_log = dir_ / "lines.log";
  TerminalRun run(dir_, {"--audio-in", "silence", "--audio-out", "none", "--com1", com1.path()}, 80, 25,
                  {std::string("LD_PRELOAD=") + FELDHELL_SERIAL_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                   "FELDHELL_SHIM_LOG=" + lines_log.string()});
  ASSERT_TRUE(run.started());
  auto rts = [&] {
    const std::vector<std::string> lines = e2e::Lines(e2e::ReadFile(lines_log));
    if (lines.empty()) return -1;
    return lines.back().find("rts=1") != std::string::npos ? 1 : 0;
  };
  ASSERT_TRUE(run.ReadUntil([&] { return run.screen().Text().find("Type Ahead Buffer") != std::string::npos; }))
      << run.screen().Text();
  run.Type("\x1b[21~");  // F10
  ASSERT_TRUE(run.ReadUntil([&] { return rts() == 1; })) << e2e::ReadFile(lines_log);

  std::string paste;
  for (int i = 0; paste.size() < 200000; ++i) paste += "CQ CQ DE TEST" + std::to_string(i % 10) + " ";
  paste.resize(200000);
  ASSERT_TRUE(run.Paste(paste));
  ASSERT_EQ(rts(), 1) << "still sending the paste";
  run.Type("\x1b");
  const auto esc = Clock::now();
  ASSERT_TRUE(run.ReadUntil([&] { return rts() == 0; })) << e2e::ReadFile(lines_log);
  const double seconds = std::chrono::duration<double>(Clock::now() - esc).count();
  EXPECT_LT(seconds, 1.0) << "PTT off after Esc";
  run.Type("\x1b");
  const int status = run.Finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// A keying that fails stands on the status line while it lasts, after the warning itself; so
// does what the look at the start of the run found, which the screen would otherwise hide.
// The run, whose keying failed, ends with 2.
TEST_F(TerminalRunTest, AKeyingThatFailsStandsOnTheStatusLine) {
  e2e::WriteFile(dir_ / "CALLSIGN.TXT", "TEST1\nCOM1\n");
  // Nobody listens on port 1: the daemon is refused at once.
  TerminalRun run(dir_, {"--audio-in", "silence", "--audio-out", "none", "--com1", "rigctld:127.0.0.1:1"}, 160, 40);
  ASSERT_TRUE(run.started());
  const std::string rig = "feldhell: PTT: rigctld at 127.0.0.1:1 does not answer";
  auto status = [&] { return run.screen().Row(39); };  // the receive screen's: the last row
  ASSERT_TRUE(run.ReadUntil([&] {
    return status().rfind(rig + " (Connection refused): COM1 keys nothing until it does (PTT COM1 not ready)", 0) == 0;
  })) << run.screen().Text();
  run.Type("\x1b[21~");  // F10
  // The transmit screen's status line is the row below its text.
  ASSERT_TRUE(run.ReadUntil([&] {
    return run.screen().Text().find(rig + ": the transmitter will not be keyed by COM1 (PTT COM1 failed)") !=
           std::string::npos;
  })) << run.screen().Text();
  run.Type("\x1b");
  run.Type("\x1b");
  const int status_code = run.Finish();
  ASSERT_TRUE(WIFEXITED(status_code));
  EXPECT_EQ(WEXITSTATUS(status_code), 2);
}

}  // namespace
