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

TEST(Waterfall, AClickOnAStationTunesTheReceiverToIt) {
  e2e::VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n");
  e2e::WriteMonoWav(dir / "rec.wav", TwoStations(20), kRate);
  const pid_t pid = e2e::Start(dir,
                               {"--audio-in", "rec.wav", "--audio-out", "none", "--com1", "/dev/null", "--com2",
                                "/dev/null", "--duration", "60"},
                               {"DISPLAY=" + xvfb.name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "SDL_AUDIODRIVER=dummy"});
  ASSERT_GT(pid, 0);
  struct Ender {
    const e2e::Dir& dir;
    pid_t pid;
    e2e::Result result{};
    bool ended = false;
    e2e::Result& End() {
      if (!ended) result = e2e::FinishWithin(dir, pid, 90);
      ended = true;
      return result;
    }
    // A check that ends the test early ends the run too.
    ~Ender() {
      if (!ended) kill(pid, SIGTERM);
      End();
    }
  } ender{dir, pid};

  Display* display = nullptr;
  WaitFor([&] { return (display = XOpenDisplay(xvfb.name().c_str())) != nullptr; }, 5);
  ASSERT_NE(display, nullptr);
  std::string title;
  ASSERT_TRUE(WaitFor([&] { return !(title = ReceiveTitle(display)).empty(); }, 15)) << "no receiving window";
  const Window window = e2e::FindWindow(display, title);
  ASSERT_NE(window, 0u);
  // A second and a half of rows, so that the stations stand in the waterfall.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
  // The screen and the panel at the largest whole scale that fits, centred.
  const int scale = std::min(attributes.width / kScreenWidth, attributes.height / (kScreenHeight + kPanelHeight));
  ASSERT_GE(scale, 1) << attributes.width << "x" << attributes.height;
  const int left = (attributes.width - kScreenWidth * scale) / 2;
  const int top = (attributes.height - (kScreenHeight + kPanelHeight) * scale) / 2;
  const int row_y = top + (kScreenHeight + kRowsTop + 10) * scale;
  // The columns share the bins from half a bin under 0 Hz to half a bin over the last.
  auto x_of = [&](double hz) {
    return left + static_cast<int>((hz + kBinHz / 2) / (kBins * kBinHz) * kScreenWidth * scale);
  };
  auto click = [&](double hz) {
    const std::string command = "DISPLAY=" + xvfb.name() + " xdotool mousemove --window " + std::to_string(window) +
                                " " + std::to_string(x_of(hz)) + " " + std::to_string(row_y) + " click 1";
    return std::system(command.c_str());
  };

  // Under the lowest tone a capture can hold: refused, in the title and on standard error.
  ASSERT_EQ(click(10), 0) << "xdotool failed";
  EXPECT_TRUE(WaitFor([&] { return ReceiveTitle(display).find("no station can be heard at") != std::string::npos; }, 5))
      << ReceiveTitle(display);

  // On the keyed station: the receiver listens there, within a bin.
  ASSERT_EQ(click(1500), 0) << "xdotool failed";
  const std::regex listening(R"(\(listening at ([0-9]+) Hz\))");
  std::smatch match;
  EXPECT_TRUE(WaitFor(
      [&] {
        title = ReceiveTitle(display);
        return std::regex_search(title, match, listening);
      },
      5))
      << title;
  if (!match.empty()) {
    EXPECT_NEAR(std::stod(match[1]), 1500, kBinHz) << title;
  }
  // Closed, the run ends.
  e2e::RequestClose(display, window);
  XCloseDisplay(display);

  const e2e::Result& r = ender.End();
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string refused = "feldhell: no station can be heard at";
  const std::size_t said = r.err.find(refused);
  EXPECT_NE(said, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(refused, said + 1), std::string::npos) << "said once: " << r.err;
}

}  // namespace
