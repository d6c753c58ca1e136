// Closing the window while transmitting, as a user does it: the program runs in a real window
// on a virtual X display (Xvfb), keyed on a pseudo-terminal whose modem lines the serial shim
// keeps, and the window manager's close request (WM_DELETE_WINDOW) comes while RTS is up. The
// run ends at once with exit 0 and the lines lowered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

// Last: Xlib's macros (None, Status, True, False) would clash with the headers above.
#include "virtual_display.h"

namespace {

using e2e::FindWindow;
using e2e::RequestClose;
using e2e::VirtualDisplay;

using Clock = std::chrono::steady_clock;


TEST(WindowClose, ClosingTheWindowWhileTransmittingEndsTheRunWithTheLinesLow) {
  VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  e2e::Dir dir;
  e2e::Pty pty;
  ASSERT_FALSE(pty.path().empty());
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nCOM1\n");
  // F10 keys the transmitter; the text keeps it sending long after the close.
  e2e::WriteFile(dir / "tx.keys", "@0.3 F10 @0.5 \"HELL HELL HELL HELL HELL HELL\"\n");

  e2e::Result r;
  std::thread run([&] {
    r = e2e::Run(dir,
                 {"--audio-in", "silence", "--keys", "tx.keys", "--com1", pty.path(), "--audio-out",
                  "tx.wav", "--duration", "30"},
                 {"DISPLAY=" + xvfb.name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "SDL_AUDIODRIVER=dummy",
                  std::string("LD_PRELOAD=") + FELDHELL_SERIAL_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                  "FELDHELL_SHIM_LOG=" + (dir / "lines.log").string()});
  });
  // Should a check below end the test early, the run still ends (--duration) and is waited for.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{run};

  Display* display = nullptr;
  for (int i = 0; i < 100 && display == nullptr; ++i) {
    display = XOpenDisplay(xvfb.name().c_str());
    if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(display, nullptr);
  // Transmitting: RTS up and the window's title says so.
  Window window = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    const bool keyed = e2e::ReadFile(dir / "lines.log").find("bis rts=1") != std::string::npos;
    window = keyed ? FindWindow(display, "feldhell: transmit") : 0;
    if (window != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(window, 0u) << "no transmitting window: " << e2e::ReadFile(dir / "lines.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the tone is going out
  const auto closed = Clock::now();
  RequestClose(display, window);
  run.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - closed).count();
  XCloseDisplay(display);

  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_LT(seconds, 2.0) << "the run ends at once";
  const std::vector<std::string> lines = e2e::Lines(e2e::ReadFile(dir / "lines.log"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "bis rts=1 dtr=0");
  EXPECT_NE(lines.back().find("rts=0 dtr=0"), std::string::npos) << lines.back();
  // The output ends with the tone faded, not cut while sounding.
  int rate = 0;
  const std::vector<float> s = e2e::ReadMonoWav(dir / "tx.wav", &rate);
  ASSERT_GT(s.size(), 24000u) << "half a second went out before the close";
  float peak = 0, tail = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    peak = std::max(peak, std::fabs(s[i]));
    if (i + 48 >= s.size()) tail = std::max(tail, std::fabs(s[i]));
  }
  EXPECT_GT(peak, 0.0f);
  EXPECT_LE(tail, peak / 20);
}

}  // namespace
