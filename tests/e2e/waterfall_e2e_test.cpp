// The window's waterfall on a virtual X display, clicked with xdotool: a click on a station in
// a recording tunes the receiver to it, and a click under the lowest tone is refused aloud.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "own_transmission.h"
#include "words_sent.h"
#include "virtual_display.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 8000;
// The waterfall's rows at 8 kHz: bins 7.8125 Hz wide (a 1024-point transform) up to 4000 Hz.
constexpr double kBinHz = kRate / 1024.0;
constexpr int kBins = 513;
// The screen and the panel under it, in the screen's pixels; the rows start this far down it.
constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;
constexpr int kPanelHeight = 130;
constexpr int kRowsTop = 30;

// Two stations over noise: one keyed on and off at 1500 Hz, a steady carrier at 1100 Hz.
std::vector<float> TwoStations(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * kRate));
  uint32_t state = 7;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / kRate;
    const bool keyed = static_cast<int>(t * 20) % 3 != 0;
    samples[i] = static_cast<float>(0.02 * (static_cast<double>(state >> 8) / (1 << 24) - 0.5) +
                                    (keyed ? 0.2 : 0) * std::sin(2 * std::numbers::pi * 1500 * t) +
                                    0.1 * std::sin(2 * std::numbers::pi * 1100 * t));
  }
  return samples;
}

// The title of the receiving window once there is one, or "".
std::string ReceiveTitle(Display* display) {
  for (const std::string& title : e2e::WindowTitles(display))
    if (title.rfind("feldhell: receive", 0) == 0) return title;
  return "";
}

template <typename Done>
bool WaitFor(Done done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The waterfall's bins at a recording's rate, as dsp::AudioWaterfall makes them: a transform of
// the power of two at or above an eighth of the rate, up to 4000 Hz or half the rate.
struct Bins {
  double hz = 0;
  int count = 0;
};
Bins BinsAt(int rate) {
  int size = 1;
  while (size < rate / 8) size <<= 1;
  const double hz = static_cast<double>(rate) / size;
  return {hz, static_cast<int>(std::floor(std::min(4000.0, rate / 2.0) / hz)) + 1};
}

// A run in a window on a virtual display, receiving a recording, and clicks on its waterfall.
class WaterfallRun {
 public:
  WaterfallRun(const e2e::Dir& dir, int rate, const std::vector<std::string>& more) : dir_(dir), bins_(BinsAt(rate)) {
    if (xvfb_.name().empty()) return;
    std::vector<std::string> args = {"--audio-in", "rec.wav", "--audio-out", "none", "--com1", "/dev/null", "--com2",
                                     "/dev/null", "--duration", "60"};
    args.insert(args.end(), more.begin(), more.end());
    started_ = Clock::now();
    pid_ = e2e::Start(dir, args, {"DISPLAY=" + xvfb_.name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "SDL_AUDIODRIVER=dummy"});
    WaitFor([&] { return (display_ = XOpenDisplay(xvfb_.name().c_str())) != nullptr; }, 5);
    if (display_ == nullptr) return;
    std::string title;
    if (!WaitFor([&] { return !(title = ReceiveTitle(display_)).empty(); }, 15)) return;
    window_ = e2e::FindWindow(display_, title);
    XWindowAttributes attributes{};
    if (window_ == 0 || !XGetWindowAttributes(display_, window_, &attributes)) return;
    // The screen and the panel at the largest whole scale that fits, centred.
    scale_ = std::min(attributes.width / kScreenWidth, attributes.height / (kScreenHeight + kPanelHeight));
    left_ = (attributes.width - kScreenWidth * scale_) / 2;
    top_ = (attributes.height - (kScreenHeight + kPanelHeight) * scale_) / 2;
  }
  ~WaterfallRun() {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGTERM);
      End();
    }
  }

  bool ready() const { return scale_ >= 1; }
  Display* display() const { return display_; }
  // Seconds since the run was started.
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  // A click on the rows of the waterfall at `hz`; 0 when xdotool did it.
  int Click(double hz) const {
    // The columns share the bins from half a bin under 0 Hz to half a bin over the last.
    const int x = left_ + static_cast<int>((hz + bins_.hz / 2) / (bins_.count * bins_.hz) * kScreenWidth * scale_);
    const int y = top_ + (kScreenHeight + kRowsTop + 10) * scale_;
    const std::string command = "DISPLAY=" + xvfb_.name() + " xdotool mousemove --window " + std::to_string(window_) +
                                " " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    return std::system(command.c_str());
  }
  void Close() const { e2e::RequestClose(display_, window_); }
  const e2e::Result& End() {
    if (!ended_) result_ = e2e::FinishWithin(dir_, pid_, 90);
    ended_ = true;
    return result_;
  }
  double bin_hz() const { return bins_.hz; }

 private:
  e2e::VirtualDisplay xvfb_;
  const e2e::Dir& dir_;
  Bins bins_;
  Clock::time_point started_;
  pid_t pid_ = -1;
  Display* display_ = nullptr;
  Window window_ = 0;
  int scale_ = 0, left_ = 0, top_ = 0;
  e2e::Result result_{};
  bool ended_ = false;
};

TEST(Waterfall, AClickOnAStationTunesTheReceiverToIt) {
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n");
  e2e::WriteMonoWav(dir / "rec.wav", TwoStations(20), kRate);
  WaterfallRun run(dir, kRate, {});
  ASSERT_TRUE(run.ready()) << "no receiving window on a virtual display";
  // A second and a half of rows, so that the stations stand in the waterfall.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // Under the lowest tone a capture can hold: refused, in the title and on standard error.
  ASSERT_EQ(run.Click(10), 0) << "xdotool failed";
  EXPECT_TRUE(WaitFor([&] { return ReceiveTitle(run.display()).find("no station can be heard at") != std::string::npos; }, 5))
      << ReceiveTitle(run.display());

  // On the keyed station: the receiver listens there, within a bin.
  ASSERT_EQ(run.Click(1500), 0) << "xdotool failed";
  const std::regex listening(R"(\(listening at ([0-9]+) Hz\))");
  std::smatch match;
  std::string title;
  EXPECT_TRUE(WaitFor(
      [&] {
        title = ReceiveTitle(run.display());
        return std::regex_search(title, match, listening);
      },
      5))
      << title;
  if (!match.empty()) {
    EXPECT_NEAR(std::stod(match[1]), 1500, run.bin_hz()) << title;
  }
  // Closed, the run ends.
  run.Close();
  const e2e::Result& r = run.End();
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string refused = "feldhell: no station can be heard at";
  const std::size_t said = r.err.find(refused);
  EXPECT_NE(said, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(refused, said + 1), std::string::npos) << "said once: " << r.err;
}

// Our own station at 1500 Hz, outside the pass band: nothing of it reads until the click, and
// every word it began sending a second after the click reads.
TEST(Waterfall, AStationClickedReadsFromASecondAfterTheClick) {
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n");
  // 2.5 characters a second from 0.5 s on: the words and when each begins.
  const std::string text = "CQ CQ DE TEST1 TEST1 PSE K THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 73 ";
  int rate = 0;
  std::string error;
  ASSERT_TRUE(e2e::RecordStationAt(dir, text, 1500, dir / "rec.wav", &rate, &error)) << error;

  WaterfallRun run(dir, rate, {"--text-out", "read.txt"});
  ASSERT_TRUE(run.ready()) << "no receiving window on a virtual display";
  // Past the program's start, whose first two seconds draw no band.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const double clicked = run.Seconds();
  ASSERT_EQ(run.Click(1500), 0) << "xdotool failed";
  const e2e::Result& r = run.End();  // at the recording's end
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string read = e2e::TextRead(dir / "read.txt");
  e2e::ExpectEveryWordFromASecondAfterTheClick(read, text, clicked);
}

}  // namespace
