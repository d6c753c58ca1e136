// The window host through the whole program, under SDL's off-screen driver: the picture the
// window presented last (--window-shot), scaled back to the screen's size, is the snapshot of
// the same moment (--screenshot) pixel for pixel, bars and all, with the waterfall's panel
// under it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using e2e::Dir;

// A window on the off-screen driver even when the test itself has a display.
const std::vector<std::string> kOffscreen = {"SDL_VIDEODRIVER=offscreen", "DISPLAY", "WAYLAND_DISPLAY"};
// No display at all: the program has to go on headless.
const std::vector<std::string> kNoDisplay = {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY"};

constexpr std::array<uint8_t, 3> kBlack = {0, 0, 0};
constexpr int kBandBottom = 314;  // the receive band's bottom row
// The waterfall's panel under the screen, in the screen's pixels, enlarged with it.
constexpr int kPanelHeight = 130;
// Index 1 of each palette: the receive screen's grey and colour ones, the text screen's blue.
constexpr std::array<uint8_t, 3> kGrey1 = {28, 28, 28};
constexpr std::array<uint8_t, 3> kColour1 = {0, 0, 85};
constexpr std::array<uint8_t, 3> kText1 = {0, 0, 170};

std::string Hex(const std::array<uint8_t, 3>& rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return text;
}

// Every pixel of the window's picture against the snapshot: the screen and the panel under it
// sit at the largest whole scale that fits, centred, each of the screen's pixels a square of
// the colour its palette gives, black all around; the panel is not black throughout.
::testing::AssertionResult ShowsSnapshot(const e2e::RgbPng& window, const e2e::Png& snapshot) {
  if (!snapshot.indexed || snapshot.palette.size() != 16 || snapshot.width == 0)
    return ::testing::AssertionFailure() << "the snapshot is no 16-colour indexed PNG";
  if (window.width < snapshot.width || window.height < snapshot.height) {
    return ::testing::AssertionFailure() << "the window's " << window.width << "x" << window.height
                                         << " is smaller than the screen's " << snapshot.width << "x"
                                         << snapshot.height;
  }
  const int both = snapshot.height + kPanelHeight;
  const int scale = std::min(window.width / snapshot.width, window.height / both);
  if (scale == 0) return ::testing::AssertionFailure() << "the window has no room for the panel";
  const int left = (window.width - snapshot.width * scale) / 2;
  const int top = (window.height - both * scale) / 2;
  const int panel_top = top + snapshot.height * scale;
  long differing = 0;
  long panel_lit = 0;
  std::ostringstream first;
  for (int y = 0; y < window.height; ++y) {
    for (int x = 0; x < window.width; ++x) {
      const int sx = (x - left) / scale;
      const int sy = (y - top) / scale;
      const std::array<uint8_t, 3> got = window.at(x, y);
      if (x >= left && sx < snapshot.width && y >= panel_top && y < panel_top + kPanelHeight * scale) {
        panel_lit += got != kBlack;
        continue;
      }
      std::array<uint8_t, 3> expected = kBlack;
      if (x >= left && y >= top && sx < snapshot.width && sy < snapshot.height) {
        const uint8_t index = snapshot.at(sx, sy);
        expected = index < snapshot.palette.size() ? snapshot.palette[index] : kBlack;
      }
      if (got != expected && differing++ < 3) {
        first << " (" << x << "," << y << ") is " << Hex(got) << ", not " << Hex(expected) << ";";
      }
    }
  }
  if (panel_lit == 0) return ::testing::AssertionFailure() << "no panel under the screen";
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differing << " of " << long{window.width} * window.height
                                       << " pixels differ at scale " << scale << ":" << first.str();
}

// Tone bursts in the pass band, a quarter second on and off: black and white stripes in the
// receive band, and the tone's bin in the spectrum strip.
std::vector<uint8_t> Bursts(double seconds) {
  const std::vector<uint8_t> tone = e2e::Tone(103 * e2e::kTickRate / 256, 0.25, 100);
  const std::vector<uint8_t> silence(tone.size(), 127);
  std::vector<uint8_t> samples;
  while (samples.size() < seconds * e2e::kTickRate) {
    samples.insert(samples.end(), tone.begin(), tone.end());
    samples.insert(samples.end(), silence.begin(), silence.end());
  }
  return samples;
}

class WindowShot : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n");
    e2e::WriteWav8(dir / "in.wav", Bursts(4));
  }

  e2e::Result Run(std::vector<std::string> args, const std::vector<std::string>& env = kOffscreen) {
    const std::vector<std::string> common = {"--audio-in", "in.wav", "--com1", "/dev/null",
                                             "--com2", "/dev/null"};
    args.insert(args.end(), common.begin(), common.end());
    return e2e::Run(dir, args, env);
  }

  Dir dir;
};

TEST_F(WindowShot, TheLastPictureIsTheFinalScreen) {
  struct Case {
    const char* name;
    bool fast;
    const char* keys;
    const char* duration;
    const char* earlier;  // the snapshot of a moment the screen looked otherwise
    int screen_height;
    std::array<uint8_t, 3> colour_1;
    const char* echo;  // what the transmit screen's echo window holds at the end
  };
  const Case cases[] = {
      {"receive screen", true, "@0.5 \"CQ DE TEST1\"", "3", "1.5", 480, kGrey1, nullptr},
      {"receive screen after F6", true, "@1.2 F6", "3", "1", 480, kColour1, nullptr},
      {"transmit screen", true, "@0.2 \"HELLO\" F10 @1.2 \"WORLD\"", "2.5", "1.1", 400, kText1,
       "ORLD"},
      {"receive screen in real time", false, "@0.5 F6 @1 \"CQ\"", "2", "0.8", 480, kColour1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::WriteFile(dir / "keys", c.keys);
    std::vector<std::string> args = {"--keys", "keys", "--duration", c.duration, "--screenshot",
                                     "screen.png", "--window-shot", "window.png", "--snap",
                                     std::string(c.earlier) + ":earlier.png"};
    if (c.fast) args.push_back("--fast");
    const e2e::Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("headless"), std::string::npos) << "the window opened: " << r.err;

    const e2e::Png screen = e2e::ReadPng(dir / "screen.png");
    ASSERT_EQ(screen.width, 640);
    ASSERT_EQ(screen.height, c.screen_height);
    ASSERT_EQ(screen.palette.size(), 16u);
    EXPECT_EQ(screen.palette[1], c.colour_1) << "the palette the screen ends with";
    if (c.echo != nullptr) {
      const std::vector<std::string> rows = e2e::Lines(e2e::ReadFile(dir / "screen.png.txt"));
      ASSERT_EQ(rows.size(), 25u);
      EXPECT_EQ(rows[19].substr(0, 5), std::string(c.echo) + " ");
    } else {
      // The Hell band has been painted: silence between the bursts is white.
      int white = 0;
      for (int x = 0; x < screen.width; ++x) white += screen.at(x, kBandBottom) == 15;
      EXPECT_GT(white, 10);
    }

    const e2e::RgbPng window = e2e::ReadRgbPng(dir / "window.png");
    ASSERT_GT(window.width, 0) << "no window picture";
    EXPECT_TRUE(ShowsSnapshot(window, screen));
    // The comparison tells moments apart: the same window against an earlier screen.
    EXPECT_FALSE(ShowsSnapshot(window, e2e::ReadPng(dir / "earlier.png")));
  }
}

TEST_F(WindowShot, NoWindowNoPicture) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    const char* says;
    std::size_t lines;  // on standard error, the line that says it among them
    const char* file;   // the picture asked for, which must not be there
    bool runs;          // refused at start-up, or the run goes on without the picture
  };
  // A picture asked for and not saved fails the run, as any output that could not be written.
  const Case cases[] = {
      {"with --headless", {"--headless", "--window-shot", "window.png"}, kOffscreen, 2,
       "--headless has no window", 1, "window.png", false},
      {"without a display", {"--window-shot", "window.png"}, kNoDisplay, 2,
       "no window: --window-shot window.png is not saved", 2, "window.png", true},
      {"into a missing folder", {"--window-shot", "no/window.png"}, kOffscreen, 2,
       "cannot create no/window.png", 1, "no/window.png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--fast", "--duration", "0.5", "--screenshot", "screen.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Result r = Run(args, c.env);
    EXPECT_EQ(r.code, c.code) << r.err;
    const std::size_t at = r.err.find(c.says);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.says, at + 1), std::string::npos) << "said once: " << r.err;
    EXPECT_EQ(e2e::Lines(r.err).size(), c.lines) << r.err;
    EXPECT_FALSE(e2e::fs::exists(dir / c.file));
    EXPECT_EQ(e2e::fs::exists(dir / "screen.png"), c.runs) << "the run itself goes on";
    e2e::fs::remove(dir / "screen.png");
  }
}

}  // namespace
