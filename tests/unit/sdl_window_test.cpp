// The window host under SDL's off-screen driver: the picture it presents, its title, the keys
// it hands to the program, paste, full screen, closing, and whether there is a display at all.
#include "host/window/sdl_window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dsp/audio_waterfall.h"
#include "dsp/tuning.h"
#include "host/band/tape.h"
#include "host/window/waterfall.h"
#include "dos/keycodes.h"
#include "entry/program_view.h"
#include "machine/machine.h"
#include "machine/vga.h"
#include "key_flood.h"

namespace machine {

using host::FitPicture;
using host::HostKeyQueue;
using host::PictureRect;
using host::SdlWindow;
using host::TapeHistory;
using host::TapeLine;
using host::kTapeMarkColours;
namespace {

// Sets environment variables for one test and puts back what was there.
class Environment {
 public:
  // A null value removes the variable, which lets a test tell "not set" from "set to an empty
  // string".
  void Set(const char* name, const char* value) {
    // The old value has to be saved before either branch below changes it.
    Remember(name);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Each saved variable gets its old value back, or is removed if it did not exist before. Later
  // tests in the same process then start from the environment this one found.
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Keeps the value from before the first change. When a test sets one name twice, the second call
  // returns early; saving again would record the test's own value and the destructor would put
  // that back.
  void Remember(const char* name) {
    for (const auto& entry : saved_) {
      if (entry.first == name) return;
    }
    const char* value = std::getenv(name);
    // The text is copied because the pointer from getenv can become invalid once setenv or
    // unsetenv runs.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

Options FastMachine() {
  Options options;
  options.fast = true;
  options.card_present = false;
  return options;
}

// Shared ground for the window tests: it selects the off-screen driver, feeds SDL's event queue as
// a user would, and compares the window's surface with a picture rendered straight from the Vga.
// Posted events have no effect until the window's PumpEvents takes them from the queue.
class SdlWindowTest : public ::testing::Test {
 protected:
  // SDL picks its video driver when video starts, so the variable must be set before a test body
  // makes its first window.
  SdlWindowTest() { env_.Set("SDL_VIDEODRIVER", "offscreen"); }

  // Drains what SDL sent about the window's creation, then sizes it.
  void Resize(host::SdlWindow& window, int width, int height) {
    SDL_SetWindowSize(window.window(), width, height);
    // SDL reports the new size through its event queue. Pumping here lets the window take note of
    // it before the next Draw or Refresh.
    window.PumpEvents();
    int got_width = 0;
    int got_height = 0;
    SDL_GetWindowSize(window.window(), &got_width, &got_height);
    // These assertions leave this helper but not the calling test, which goes on after the failure
    // is recorded.
    ASSERT_EQ(got_width, width);
    ASSERT_EQ(got_height, height);
  }

  // What the window shows, as 0xAARRGGBB, read from its surface.
  static std::vector<uint32_t> ReadBack(host::SdlWindow& window, int width, int height) {
    // SDL owns this surface and may replace it when the window changes size, so it is fetched anew
    // for each reading and not freed.
    SDL_Surface* surface = SDL_GetWindowSurface(window.window());
    std::vector<uint32_t> out;
    // The pixel loop reads four bytes per pixel, so another format or size would make it read
    // wrong or foreign memory. On failure the result is empty, and callers test for that before
    // indexing it.
    if (surface == nullptr || surface->w != width || surface->h != height ||
        surface->format->BytesPerPixel != 4) {
      ADD_FAILURE() << "no window surface of " << width << "x" << height;
      return out;
    }
    out.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      // The pitch is the length of a row in bytes and may exceed width times four, so the row's
      // address is worked out in bytes before the cast to pixels.
      const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(surface->pixels) +
                                                          static_cast<std::ptrdiff_t>(y) * surface->pitch);
      for (int x = 0; x < width; ++x) {
        uint8_t r = 0, g = 0, b = 0;
        SDL_GetRGB(row[x], surface->format, &r, &g, &b);
        // The alpha byte is set to 0xFF whatever the surface holds, so that values compare equal
        // to those from Argb.
        out[static_cast<std::size_t>(y) * width + x] = 0xFF000000u | uint32_t{r} << 16 | uint32_t{g} << 8 | b;
      }
    }
    return out;
  }

  // Packs red, green and blue below a full alpha byte: {40, 81, 121} becomes 0xFF285179.
  static uint32_t Argb(const std::array<uint8_t, 3>& rgb) {
    return 0xFF000000u | uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2];
  }

  // Every pixel of the output: black around the picture, and inside it each picture pixel as
  // a `scale` x `scale` block of its colour (or `cursor_colour` where the cursor is drawn).
  static void ExpectShows(const std::vector<uint32_t>& out, int width, int height,
                          const Vga::Picture& picture, int scale, int left, int top,
                          const std::string& name, const SDL_Rect* cursor = nullptr,
                          uint32_t cursor_colour = 0) {
    // ReadBack has already recorded the failure when the size is wrong, so nothing is added here
    // and the missing pixels are not touched.
    if (out.size() != static_cast<std::size_t>(width) * height) return;
    int mismatches = 0;
    // The search stops after five wrong pixels; a shifted picture would otherwise print hundreds
    // of thousands of lines.
    for (int y = 0; y < height && mismatches < 5; ++y) {
      for (int x = 0; x < width && mismatches < 5; ++x) {
        const int px = x - left;
        const int py = y - top;
        uint32_t expected = 0xFF000000u;
        // The test for negative values must come before the division. Integer division rounds
        // toward zero, so with scale 2 a pixel one left of the picture would give -1 / 2 = 0 and
        // pass for the picture's first column.
        if (px >= 0 && py >= 0 && px < picture.width * scale && py < picture.height * scale) {
          const int sx = px / scale;
          const int sy = py / scale;
          // A picture pixel is an index into the picture's own colour table, which already
          // includes the palette registers and the DAC.
          expected = Argb(picture.colours[picture.pixels[static_cast<std::size_t>(sy) * picture.width + sx]]);
          // The cursor rectangle is in picture pixels, before scaling, so the same rectangle
          // serves at any scale.
          if (cursor != nullptr && sx >= cursor->x && sx < cursor->x + cursor->w &&
              sy >= cursor->y && sy < cursor->y + cursor->h) {
            expected = cursor_colour;
          }
        }
        const uint32_t got = out[static_cast<std::size_t>(y) * width + x];
        if (got != expected) {
          ++mismatches;
          ADD_FAILURE() << name << ": pixel (" << x << "," << y << ") is " << std::hex << got
                        << ", expected " << expected;
        }
      }
    }
  }

  // Posts a press without its text. A test that wants the character typed must push the text event
  // after it, in the order SDL uses.
  static void PushKeyDown(SDL_Keycode key, uint16_t modifiers) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = key;
    event.key.keysym.mod = modifiers;
    // SDL_PushEvent returns 1 when the event is queued, 0 when a filter drops it and a negative
    // number on error.
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  }

  static void PushText(const char* text) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    // The event starts zeroed and the last byte is left alone, so the text stays terminated. Text
    // longer than SDL's fixed field is cut.
    std::strncpy(event.text.text, text, sizeof event.text.text - 1);
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  }

  // Empties the keyboard buffer and returns its codes in the order they would reach the program.
  static std::vector<uint16_t> TakeAll(Keyboard& keyboard) {
    std::vector<uint16_t> keys;
    uint16_t code = 0;
    while (keyboard.Pop(code)) keys.push_back(code);
    return keys;
  }

  // A member of the fixture, so the old environment comes back after the test body and the window
  // inside it are gone.
  Environment env_;
};

struct FitCase {
  const char* name;
  int output_width, output_height, picture_width, picture_height;
  host::PictureRect expected;
};

// When the picture fits, the scale is the smaller of the two whole quotients: 2560 x 1000 for 640
// x 480 gives 4 and 2, so 2 is used and the picture is 1280 x 960 at (640, 20). Half the spare
// space goes before the picture, rounded down: 1279 - 640 = 639 gives a left edge of 319. When it
// does not fit, the proportions are kept: 600 x 240 gives 320 x 240 at x = 140. An empty output
// gives an empty rectangle.
TEST(FitPicture, LargestWholeScaleCentred) {
  const FitCase cases[] = {
      {"exact", 640, 480, 640, 480, {0, 0, 640, 480}},
      {"just short of twice", 1279, 959, 640, 480, {319, 239, 640, 480}},
      {"twice in full HD", 1920, 1080, 640, 480, {320, 60, 1280, 960}},
      {"height decides", 2560, 1000, 640, 480, {640, 20, 1280, 960}},
      {"text screen thrice", 1920, 1200, 640, 400, {0, 0, 1920, 1200}},
      {"text screen in a graphics-sized window", 640, 480, 640, 400, {0, 40, 640, 400}},
      {"too small: shrunk by width", 320, 400, 640, 480, {0, 80, 320, 240}},
      {"too small: shrunk by height", 600, 240, 640, 480, {140, 0, 320, 240}},
      {"no output", 0, 480, 640, 480, {0, 0, 0, 0}},
  };
  for (const FitCase& c : cases) {
    EXPECT_EQ(host::FitPicture(c.output_width, c.output_height, c.picture_width, c.picture_height),
              c.expected)
        << c.name;
  }
}

// A window size with the whole scale and the left and top borders it must lead to. For 1300 x 1000
// the picture is 1280 x 960, which leaves 10 on the left and 20 above.
struct SizeCase {
  const char* name;
  int width, height;
  int scale, left, top;
};

TEST_F(SdlWindowTest, PresentsTheGraphicsScreenThroughPaletteAndDac) {
  Machine m(FastMachine());
  Vga& vga = m.vga();
  vga.SetMode(Vga::Mode::Graphics);
  // Every colour index in stripes, and index 3 shown through a changed palette register and
  // DAC entry.
  std::vector<uint8_t> row(Vga::kWidth);
  for (int y = 0; y < Vga::kHeight; ++y) {
    // Stripes 7 pixels wide that shift by one colour every 5 rows: x / 7 runs to 91, so each row
    // holds all 16 indices, and a swap of axes or a shift by a pixel changes the picture.
    for (int x = 0; x < Vga::kWidth; ++x) row[x] = static_cast<uint8_t>((x / 7 + y / 5) % 16);
    vga.WriteRow(0, y, Vga::kWidth, row.data());
  }
  vga.SetPaletteRegister(3, 0x3F);
  vga.SetDac(0x3F, {10, 20, 30});
  const Vga::Picture picture = vga.Render();
  // DAC values have six bits and the picture's colours have eight: 20 x 255 / 63 is 80.95, shown
  // as 81. Checking this first makes sure that the comparison below really passes through the
  // changed entries.
  ASSERT_EQ(picture.colours[3], (std::array<uint8_t, 3>{40, 81, 121}));

  // The window is made after the screen was drawn, so its first picture has to come from what is
  // already there and not from later changes.
  host::SdlWindow window(m);
  const SizeCase cases[] = {
      {"one to one", 640, 480, 1, 0, 0},
      {"twice, letterboxed", 1300, 1000, 2, 10, 20},
      {"three times, pillarboxed", 2000, 1440, 3, 40, 0},
      {"between scales", 1000, 900, 1, 180, 210},
  };
  for (const SizeCase& c : cases) {
    Resize(window, c.width, c.height);
    window.Draw(false);
    ExpectShows(ReadBack(window, c.width, c.height), c.width, c.height, picture, c.scale, c.left,
                c.top, c.name);
  }

  // A window smaller than the picture shows it shrunk: at half the size, every other pixel of
  // every other row.
  Resize(window, 320, 240);
  window.Draw(false);
  const std::vector<uint32_t> half = ReadBack(window, 320, 240);
  // Stops the test here if the reading failed, since the loop below indexes the vector without a
  // check.
  ASSERT_EQ(half.size(), 320u * 240u);
  int mismatches = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      // The window's pixel (x, y) must be the picture's pixel (2x, 2y) unmixed: (1, 1) comes from
      // offset 2 x 640 + 2 = 1282. Scaling that blends neighbours would give colours that are not
      // in the picture.
      const uint8_t index = picture.pixels[static_cast<std::size_t>(2 * y) * 640 + 2 * x];
      if (half[static_cast<std::size_t>(y) * 320 + x] != Argb(picture.colours[index])) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0) << "shrunk to half";
}

TEST_F(SdlWindowTest, PresentsTheTextScreenAndItsCursor) {
  Machine m(FastMachine());
  Vga& vga = m.vga();
  const char* line = "CQ CQ DE DL1ABC";
  for (int i = 0; line[i] != '\0'; ++i) {
    vga.SetCell(i, 3, {static_cast<uint8_t>(line[i]), 0x1E});  // yellow on blue
    vga.SetCell(i, 24, {static_cast<uint8_t>(line[i]), 0x4F});  // white on red
  }
  // A solid block in the last column and first row puts colour at the picture's right and top
  // edges, where an error in width or border would show.
  vga.SetCell(79, 0, {0xDB, 0x0A});
  vga.SetCursor(5, 3);
  // Render leaves the cursor out: this picture is compared as it is with the cursor off, and with
  // the cursor rectangle laid over it when on.
  const Vga::Picture picture = vga.Render();
  ASSERT_EQ(picture.height, 400);

  host::SdlWindow window(m);
  Resize(window, 1300, 1000);
  window.Draw(false);
  // The text picture is 640 x 400, so at twice the size it takes 800 of the 1000 rows and starts
  // at row 100, not at row 20 as a graphics picture does.
  ExpectShows(ReadBack(window, 1300, 1000), 1300, 1000, picture, 2, 10, 100, "cursor off");

  // The cursor takes scan lines 13 and 14 of its cell, in the cell's yellow.
  window.Draw(true);
  // Column 5 and row 3 in cells of 8 x 16 start at (40, 48); adding 13 scan lines gives (40, 61),
  // and the cursor is 8 wide and 2 high.
  const SDL_Rect cursor{5 * 8, 3 * 16 + 13, 8, 2};
  ExpectShows(ReadBack(window, 1300, 1000), 1300, 1000, picture, 2, 10, 100, "cursor on", &cursor,
              0xFFFFFF55u);

  // Moved one cell on: the cell it left shows its character again.
  vga.SetCursor(6, 3);
  window.Draw(true);
  const SDL_Rect moved{6 * 8, 3 * 16 + 13, 8, 2};
  ExpectShows(ReadBack(window, 1300, 1000), 1300, 1000, picture, 2, 10, 100, "cursor moved", &moved,
              0xFFFFFF55u);
  // Turning the cursor off changes no cell of the screen, so the window has to repaint the
  // cursor's place by itself.
  window.Draw(false);
  ExpectShows(ReadBack(window, 1300, 1000), 1300, 1000, picture, 2, 10, 100, "cursor blinked off");
}

TEST_F(SdlWindowTest, FollowsEveryChangeOfTheScreen) {
  Machine m(FastMachine());
  Vga& vga = m.vga();
  vga.SetMode(Vga::Mode::Graphics);
  // Making the window is what turns sharing on, so this has to be checked before the constructor
  // runs.
  ASSERT_FALSE(vga.shared()) << "virtual time";
  host::SdlWindow window(m);
  EXPECT_TRUE(vga.shared()) << "the window's loop reads the screen on a thread of its own";
  Resize(window, 1300, 1000);
  window.Draw(false);
  // A pixel, a palette register, a band of rows, scattered changes, a mode set: each must
  // reach the window although only what changed is redrawn.
  struct Change {
    const char* name;
    // The lambdas in the table capture nothing, which is what lets them convert to a plain
    // function pointer. Each works on the Vga it is handed.
    void (*apply)(Vga&);
  };
  const Change changes[] = {
      {"one pixel", [](Vga& v) { v.SetPixel(639, 479, 12); }},
      {"palette register", [](Vga& v) { v.SetPaletteRegister(12, 0x01); }},
      {"band of rows", [](Vga& v) { v.FillRect(10, 100, 300, 200, 5); }},
      {"first row", [](Vga& v) { v.FillRect(0, 0, 639, 0, 9); }},
      {"two bands", [](Vga& v) {
         v.SetPixel(5, 50, 3);
         v.FillRect(600, 400, 639, 402, 4);
       }},
      {"many scattered rows", [](Vga& v) {
         for (int y = 1; y < 480; y += 20) v.SetPixel(y, y, 6);
       }},
      {"DAC entry", [](Vga& v) { v.SetDac(5, {63, 0, 63}); }},
      {"text mode", [](Vga& v) {
         v.SetMode(Vga::Mode::Text);
         v.SetCell(0, 0, {'K', 0x70});
       }},
      {"graphics again", [](Vga& v) {
         v.SetMode(Vga::Mode::Graphics);
         v.SetPixel(0, 0, 15);
       }},
  };
  // The changes build on each other and the whole window is compared after each one. A region that
  // was wrongly left out of a redraw therefore stays stale and shows up as wrong pixels, also in
  // later rows of the table.
  for (const Change& c : changes) {
    c.apply(vga);
    const Vga::Picture picture = vga.Render();
    window.Draw(false);
    // The height differs by mode: 2 x 480 leaves a top border of 20, and 2 x 400 leaves 100. On
    // each mode change the window must also turn rows from picture to border or back.
    const int top = (1000 - 2 * picture.height) / 2;
    ExpectShows(ReadBack(window, 1300, 1000), 1300, 1000, picture, 2, 10, top, c.name);
  }
}

TEST_F(SdlWindowTest, PresentsOnlyWhenTheScreenChanged) {
  Machine m(FastMachine());
  m.vga().SetMode(Vga::Mode::Graphics);
  host::SdlWindow window(m);
  // Takes the events of the window's creation off the queue first, so that they cannot cause an
  // extra frame later and upset the counts.
  window.PumpEvents();
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), 1u);
  window.Refresh();
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), 1u) << "nothing changed";
  m.vga().SetPixel(3, 3, 7);
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), 2u) << "a pixel";
  // Writing the value a pixel already has must not cost a frame: what counts is a difference in
  // the picture, not that a write took place.
  m.vga().SetPixel(3, 3, 7);
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), 2u) << "the same pixel again";
  Resize(window, 1300, 1000);
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), 3u) << "resized";
  // The picture is the same as before, but the event says that the window's content must be shown
  // again, so a frame is due without any change in the Vga.
  SDL_Event exposed{};
  exposed.type = SDL_WINDOWEVENT;
  exposed.window.event = SDL_WINDOWEVENT_EXPOSED;
  exposed.window.windowID = SDL_GetWindowID(window.window());
  SDL_PushEvent(&exposed);
  window.PumpEvents();
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), 4u) << "the window was uncovered";
  SDL_HideWindow(window.window());
  window.PumpEvents();
  // This change comes while the window is hidden and must not be presented. It is not lost either:
  // the next frame, after the window is shown, is the one that carries it.
  m.vga().SetPixel(4, 4, 7);
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), 4u) << "hidden";
  SDL_ShowWindow(window.window());
  window.PumpEvents();
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), 5u) << "shown again";
}

// Draw returns the rectangles it repainted, in window pixels. The tests compute them from picture
// coordinates as 10 + 2x and 20 + 2y.
TEST_F(SdlWindowTest, RedrawsOnlyWhatChanged) {
  Machine m(FastMachine());
  Vga& vga = m.vga();
  vga.SetMode(Vga::Mode::Graphics);
  host::SdlWindow window(m);
  Resize(window, 1300, 1000);  // twice the size, from (10, 20)
  ASSERT_EQ(window.Draw(false).size(), 1u) << "the first picture is drawn whole";
  EXPECT_TRUE(window.Draw(false).empty()) << "nothing changed";

  vga.SetPixel(100, 7, 9);
  std::vector<SDL_Rect> rects = window.Draw(false);
  ASSERT_EQ(rects.size(), 1u);
  // Pixel (100, 7) lands at 10 + 200 = 210 and 20 + 14 = 34, as a block of 2 x 2. The rectangle is
  // copied into an array because SDL_Rect has no comparison of its own.
  EXPECT_EQ((std::array<int, 4>{rects[0].x, rects[0].y, rects[0].w, rects[0].h}),
            (std::array<int, 4>{210, 34, 2, 2}));

  // Two bands far apart go as two rectangles, each as wide as its changes.
  vga.FillRect(0, 100, 639, 101, 3);
  // These two pixels lie on neighbouring rows and share one rectangle: from x = 10 + 100 = 110,
  // with a width of (70 - 50 + 1) x 2 = 42.
  vga.SetPixel(50, 300, 4);
  vga.SetPixel(70, 301, 4);
  rects = window.Draw(false);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ((std::array<int, 4>{rects[0].x, rects[0].y, rects[0].w, rects[0].h}),
            (std::array<int, 4>{10, 220, 1280, 4}));
  EXPECT_EQ((std::array<int, 4>{rects[1].x, rects[1].y, rects[1].w, rects[1].h}),
            (std::array<int, 4>{110, 620, 42, 4}));

  // Changes in many places at once go as the one rectangle around them.
  for (int y = 0; y < 40; y += 2) vga.SetPixel(300 + y, y, 5);
  rects = window.Draw(false);
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ((std::array<int, 4>{rects[0].x, rects[0].y, rects[0].w, rects[0].h}),
            (std::array<int, 4>{610, 20, 2 * 39, 2 * 39}));
}

struct TitleCase {
  const char* name;
  Vga::Mode mode;
  std::string notice;
  const char* title;
};

// The notice is added to the title as it stands, so it has to bring its own leading space and
// brackets.
TEST_F(SdlWindowTest, TitleNamesTheMode) {
  const TitleCase cases[] = {
      {"graphics", Vga::Mode::Graphics, "", "feldhell: receive"},
      {"text before the receive screen: the call-sign prompt", Vga::Mode::Text, "",
       "feldhell: station set-up"},
      {"with a notice", Vga::Mode::Graphics, " (no capture device: demo input)",
       "feldhell: receive (no capture device: demo input)"},
  };
  for (const TitleCase& c : cases) {
    Machine m(FastMachine());
    m.vga().SetMode(c.mode);
    host::SdlWindow window(m, c.notice);
    window.Refresh();
    EXPECT_STREQ(SDL_GetWindowTitle(window.window()), c.title) << c.name;
  }
}

// Text mode has two titles. Before graphics mode has been seen it is the station set-up; after it,
// text mode means transmit. The window therefore has to remember that it has shown the receive
// screen, and the Refresh between the mode changes is what lets it notice.
TEST_F(SdlWindowTest, TitleFollowsModeAndNotice) {
  Machine m(FastMachine());
  host::SdlWindow window(m);
  window.Refresh();
  EXPECT_STREQ(SDL_GetWindowTitle(window.window()), "feldhell: station set-up");
  m.vga().SetMode(Vga::Mode::Graphics);
  window.Refresh();
  EXPECT_STREQ(SDL_GetWindowTitle(window.window()), "feldhell: receive");
  window.SetNotice(" (input device gone)");
  window.Refresh();
  EXPECT_STREQ(SDL_GetWindowTitle(window.window()), "feldhell: receive (input device gone)");
  m.vga().SetMode(Vga::Mode::Text);
  window.Refresh();
  EXPECT_STREQ(SDL_GetWindowTitle(window.window()), "feldhell: transmit (input device gone)");
}

// Keys take two steps: PumpEvents translates SDL's events and puts the codes in a queue, and the
// machine's Idle moves them to the keyboard buffer the program reads. The presses cover a letter
// with its text, text without a press, named keys, modifiers, and right Alt followed by its own
// letter.
TEST_F(SdlWindowTest, KeysReachTheBuffer) {
  Machine m(FastMachine());
  host::SdlWindow window(m);
  window.PumpEvents();
  PushKeyDown(SDLK_h, KMOD_NONE);
  PushText("h");
  PushText("i");
  PushKeyDown(SDLK_RETURN, KMOD_NONE);
  PushKeyDown(SDLK_F11, KMOD_NONE);
  PushKeyDown(SDLK_F12, KMOD_NONE);
  PushKeyDown(SDLK_c, KMOD_LCTRL);
  PushKeyDown(SDLK_F1, KMOD_LALT);
  PushKeyDown(SDLK_x, KMOD_RALT);
  PushText("x");
  window.PumpEvents();
  m.Idle();
  // Ten events give seven codes: F11 is missing, and the h and the right Alt+X each count once
  // although both a press and a text were sent.
  EXPECT_EQ(TakeAll(m.keyboard()),
            (std::vector<uint16_t>{0x2368, 0x1769, 0x1C0D, 0x8600, 0x2E03, 0x6800, 0x2D00}));
  EXPECT_FALSE(m.InputEnded()) << "the window can always bring more keys";
}

TEST_F(SdlWindowTest, F11TogglesFullScreen) {
  Machine m(FastMachine());
  host::SdlWindow window(m);
  window.PumpEvents();
  PushKeyDown(SDLK_F11, KMOD_NONE);
  window.PumpEvents();
  // The desktop full-screen flag is made of several bits, one of them the plain full-screen bit.
  // The whole value must be there after the first press, and the shared bit must be gone after the
  // second.
  EXPECT_EQ(SDL_GetWindowFlags(window.window()) & SDL_WINDOW_FULLSCREEN_DESKTOP,
            static_cast<Uint32>(SDL_WINDOW_FULLSCREEN_DESKTOP));
  PushKeyDown(SDLK_F11, KMOD_NONE);
  window.PumpEvents();
  EXPECT_EQ(SDL_GetWindowFlags(window.window()) & SDL_WINDOW_FULLSCREEN, 0u);
  m.Idle();
  EXPECT_EQ(m.keyboard().Count(), 0u) << "F11 is the window's own";
}

struct PasteCase {
  const char* name;
  SDL_Keycode key;
  uint16_t modifiers;
};

// The paste makes 20 letters and one Enter, and the x typed behind it makes 22 keys, more than the
// keyboard buffer takes at once. The test checks that the surplus waits in the window's queue,
// that order is kept, and that the later key stays behind the pasted ones.
TEST_F(SdlWindowTest, PasteIsTypedWithoutLosingAKey) {
  const PasteCase cases[] = {
      {"Ctrl+V", SDLK_v, KMOD_LCTRL},
      {"Shift+Ins", SDLK_INSERT, KMOD_LSHIFT},
  };
  const std::string text = "CQ CQ CQ DE DL1ABC K";
  ASSERT_EQ(text.size(), 20u);
  std::vector<uint16_t> expected;
  for (char c : text) expected.push_back(dos::BiosKeyForChar(c));
  expected.push_back(0x1C0D);  // the pasted line end
  expected.push_back(0x2D78);  // typed after the paste
  for (const PasteCase& c : cases) {
    Machine m(FastMachine());
    host::SdlWindow window(m);
    window.PumpEvents();
    // CR and LF together must come out as the single Enter in the expected list.
    ASSERT_EQ(SDL_SetClipboardText((text + "\r\n").c_str()), 0) << SDL_GetError();
    PushKeyDown(c.key, c.modifiers);
    PushKeyDown(SDLK_x, KMOD_NONE);
    PushText("x");
    window.PumpEvents();

    // The buffer fills; the rest waits for room instead of being lost.
    m.Idle();
    EXPECT_EQ(m.keyboard().Count(), Keyboard::kCapacity) << c.name;
    // A second tick on a full buffer must neither overwrite a key in it nor take one off the
    // waiting queue and lose it.
    m.Idle();
    std::vector<uint16_t> got = TakeAll(m.keyboard());
    EXPECT_EQ(got.size(), Keyboard::kCapacity) << c.name;
    // The program takes a few keys at a time, as it does while sending.
    for (int ticks = 0; ticks < 10; ++ticks) {
      m.Idle();
      uint16_t code = 0;
      for (int i = 0; i < 2 && m.keyboard().Pop(code); ++i) got.push_back(code);
    }
    EXPECT_EQ(got, expected) << c.name;
  }
}

struct FloodCase {
  const char* name;
  std::string clipboard;
  // Empty when nothing is pressed after the paste.
  std::optional<SDL_Keycode> then;  // pressed after the paste
  std::vector<uint16_t> given;
  const char* title;
};

// A paste bigger than the queue: the queue keeps its bound, Esc and F10 pressed after it go in
// at once, and the title and standard error say what was lost.
TEST_F(SdlWindowTest, APasteIsCutAtTheBoundAndEscOrF10GoFirst) {
  const KeyFlood flood(1500);
  const std::string& letters = flood.text;
  auto first_letters = [&](std::size_t n) { return flood.First(n); };
  std::vector<uint16_t> f10_first = {dos::bios_key::kF10, dos::BiosKeyForChar('C'), dos::BiosKeyForChar('Q')};
  // F10, C and Q take three of the places, so 1021 letters fit behind them. The paste has 1502
  // keys, F10 makes 1503, and 1503 - 1024 = 479 are dropped.
  const std::vector<uint16_t> f10_letters = first_letters(host::HostKeyQueue::kCapacity - 3);
  f10_first.insert(f10_first.end(), f10_letters.begin(), f10_letters.end());
  const FloodCase cases[] = {
      {"past the bound", letters, std::nullopt, first_letters(host::HostKeyQueue::kCapacity),
       "feldhell: receive (476 keys from the window were dropped: 476 past the 1024 that can wait)"},
      {"Esc after the paste", letters, SDLK_ESCAPE, {dos::bios_key::kEsc},
       "feldhell: receive (1500 keys from the window were dropped: 477 past the 1024 that can wait, 1023 "
       "typed ahead of Esc or F10)"},
      {"F10 after the paste", "CQ" + letters, SDLK_F10, f10_first,
       "feldhell: receive (479 keys from the window were dropped: 479 past the 1024 that can wait)"},
  };
  for (const FloodCase& c : cases) {
    Machine m(FastMachine());
    m.vga().SetMode(Vga::Mode::Graphics);
    host::SdlWindow window(m);
    window.PumpEvents();
    ASSERT_EQ(SDL_SetClipboardText(c.clipboard.c_str()), 0) << SDL_GetError();
    PushKeyDown(SDLK_v, KMOD_LCTRL);
    if (c.then) PushKeyDown(*c.then, KMOD_NONE);
    window.PumpEvents();
    std::vector<uint16_t> given;
    // One tick brings at most a full keyboard buffer, which is emptied right away. The division
    // rounds down, and the extra round from the <= fetches the rest.
    for (std::size_t ticks = 0; ticks <= host::HostKeyQueue::kCapacity / Keyboard::kCapacity; ++ticks) {
      m.Idle();
      const std::vector<uint16_t> taken = TakeAll(m.keyboard());
      given.insert(given.end(), taken.begin(), taken.end());
    }
    EXPECT_EQ(given, c.given) << c.name;
    window.PumpEvents();
    // The count of dropped keys appears in the title when the window refreshes, not at the moment
    // of the paste.
    window.Refresh();
    EXPECT_STREQ(SDL_GetWindowTitle(window.window()), c.title) << c.name;
  }
}

struct CloseCase {
  const char* name;
  bool window_event;
};

// Closing may arrive as SDL's quit event or as a close event of this one window. Both must ask the
// machine to stop, and both must end the input, so that a program waiting for a key does not wait
// for ever.
TEST_F(SdlWindowTest, ClosingTheWindowStopsTheRun) {
  const CloseCase cases[] = {{"quit", false}, {"window closed", true}};
  for (const CloseCase& c : cases) {
    Machine m(FastMachine());
    host::SdlWindow window(m);
    window.PumpEvents();
    SDL_Event event{};
    if (c.window_event) {
      event.type = SDL_WINDOWEVENT;
      event.window.event = SDL_WINDOWEVENT_CLOSE;
      event.window.windowID = SDL_GetWindowID(window.window());
    } else {
      event.type = SDL_QUIT;
    }
    SDL_PushEvent(&event);
    // Posting the event has no effect yet; the window acts on it when it pumps.
    EXPECT_FALSE(m.StopRequested()) << c.name;
    window.PumpEvents();
    EXPECT_TRUE(m.StopRequested()) << c.name;
    EXPECT_TRUE(m.InputEnded()) << c.name << ": no key comes from a closed window";
  }
}

TEST_F(SdlWindowTest, LoopEndsWithTheProgram) {
  struct RunCase {
    const char* name;
    bool close;
    int (*program)();
    int code;
  };
  const RunCase cases[] = {
      // The program waits for keys for ever; closing the window ends it, with code 0.
      {"closed", true, [] {
         // The loop has no way out of its own, and the 1 below it is not reached. The expected
         // code 0 therefore shows that Idle itself ends the program once a stop has been
         // requested.
         for (;;) Machine::Get().Idle();
         return 1;
       }, 0},
      {"program ended by itself", false, [] { return 3; }, 3},
  };
  for (const RunCase& c : cases) {
    Machine m(FastMachine());
    host::SdlWindow window(m);
    window.PumpEvents();
    // The quit event waits in the queue before Run starts, so the window's loop finds it as soon
    // as it pumps.
    if (c.close) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
    // Run has to return for the test to go on, so this also checks that the window's loop ends,
    // both when the window is closed and when the program returns by itself.
    EXPECT_EQ(m.Run(c.program, [&window] { window.Loop(); }), c.code) << c.name;
  }
}

// A mouse wheel's notch at (x, y) of the window: up (away from the user) for a positive `y`.
void PushWheel(host::SdlWindow& window, int steps, int x, int y) {
  SDL_Event event{};
  event.type = SDL_MOUSEWHEEL;
  // The event names its window and carries the pointer's place, because what the wheel does
  // depends on what lies under the pointer.
  event.wheel.windowID = SDL_GetWindowID(window.window());
  event.wheel.y = steps;
  event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  event.wheel.mouseX = x;
  event.wheel.mouseY = y;
  ASSERT_EQ(SDL_PushEvent(&event), 1);
}

TEST_F(SdlWindowTest, TheWheelOnTheBandScrollsBackThroughTheTapeAndSendsNoKey) {
  Machine m(FastMachine());
  Vga& vga = m.vga();
  vga.SetMode(Vga::Mode::Graphics);
  // The live band: its four lines in colour 5; the spectrum strip and a text elsewhere.
  constexpr int kTops[] = {197, 227, 257, 287};
  for (int top : kTops) vga.FillRect(0, top, 628, top + 27, 5);
  vga.FillRect(0, 30, 128, 50, 9);
  // Six lines on the tape, line i in colour i + 1, the fifth after a transmission.
  auto history = std::make_shared<host::TapeHistory>();
  for (int i = 0; i < 6; ++i) {
    auto line = std::make_shared<host::TapeLine>();
    // A separate colour for each line makes it plain from the pixels alone which tape line stands
    // in which place.
    line->pixels.assign(static_cast<std::size_t>(TapeLine::kRows) * TapeLine::kColumns, static_cast<uint8_t>(i + 1));
    line->began = "00:0" + std::to_string(i) + ":00";
    if (i == 4) line->transmission = "00:03:30-00:04:00";
    history->Append(line, vga.Colours());
  }
  host::SdlWindow window(m);
  // Hands the window the tape and the program's screen layout, from which it knows where the band
  // lies.
  window.SetTape(history, entry::ViewOfProgram().screen);
  Resize(window, 640, 480);  // one to one
  window.Draw(false);
  // Kept as the reference for everything outside the band, and not rendered again when the program
  // draws later on.
  const Vga::Picture live = vga.Render();
  ExpectShows(ReadBack(window, 640, 480), 640, 480, live, 1, 0, 0, "live");

  // What the window must show with `bottom` the tape line in the current line's place: the
  // tape's lines over the band's, a mark right of each, a transmission's mark above its line;
  // everything else as the screen is.
  auto expect_tape = [&](int bottom, const std::string& name) {
    const std::vector<uint32_t> out = ReadBack(window, 640, 480);
    if (out.empty()) return;
    int mismatches = 0;
    for (int y = 0; y < 480 && mismatches < 5; ++y) {
      for (int x = 0; x < 640 && mismatches < 5; ++x) {
        uint32_t expected = Argb(live.colours[live.pixels[static_cast<std::size_t>(y) * 640 + x]]);
        for (int slot = 0; slot < 4; ++slot) {
          const int index = bottom - 3 + slot;
          const bool shown = index >= 0;
          const int top = kTops[slot];
          if (y >= top && y < top + 28 && x <= 628) expected = Argb(live.colours[shown ? index + 1 : 0]);
          // The mark right of a line takes columns 632 to 637, clear of the line's own last
          // column, 628.
          if (y >= top && y < top + 28 && x >= 632 && x <= 637)
            expected = shown ? Argb(host::kTapeMarkColours[1]) : Argb(live.colours[0]);
          if (y >= top - 2 && y < top && x <= 628)
            expected = shown && index == 4 ? Argb(host::kTapeMarkColours[2]) : Argb(live.colours[0]);
        }
        const uint32_t got = out[static_cast<std::size_t>(y) * 640 + x];
        if (got != expected) {
          ++mismatches;
          ADD_FAILURE() << name << ": pixel (" << x << "," << y << ") is " << std::hex << got << ", expected "
                        << expected;
        }
      }
    }
  };

  struct Step {
    const char* name;
    int steps;
    int y;           // where the pointer is, in the window
    int bottom;      // the tape line in the current line's place; -1 live
    const char* title;
  };
  const Step steps[] = {
      {"one notch up on the band", 1, 250, 5, "feldhell: receive (tape: 1 line back, 00:05:00)"},
      {"up over the current line", 1, 300, 4, "feldhell: receive (tape: 2 lines back, 00:04:00)"},
      {"up over the spectrum strip: not the band", 1, 40, 4, "feldhell: receive (tape: 2 lines back, 00:04:00)"},
      {"two notches up", 2, 200, 3, "feldhell: receive (tape: 3 lines back, 00:03:00)"},
      {"no further than the oldest line at the top", 3, 200, 3, "feldhell: receive (tape: 3 lines back, 00:03:00)"},
      {"one notch down", -1, 260, 4, "feldhell: receive (tape: 2 lines back, 00:04:00)"},
      {"down past the newest: live", -5, 260, -1, "feldhell: receive"},
  };
  for (const Step& c : steps) {
    PushWheel(window, c.steps, 320, c.y);
    window.PumpEvents();
    window.Refresh();
    EXPECT_STREQ(SDL_GetWindowTitle(window.window()), c.title) << c.name;
    if (c.bottom < 0) {
      ExpectShows(ReadBack(window, 640, 480), 640, 480, vga.Render(), 1, 0, 0, c.name);
    } else {
      expect_tape(c.bottom, c.name);
    }
    m.Idle();
    EXPECT_EQ(m.keyboard().Count(), 0u) << c.name << ": the wheel makes no key";
  }

  // Scrolled back, the program goes on drawing; a key shows the live screen again, and it
  // reaches the program as any key does.
  PushWheel(window, 1, 320, 250);
  window.PumpEvents();
  window.Refresh();
  // Draws over the current line while the tape covers it. The new colour must not show through
  // now, but it must be there once the view is live again.
  vga.FillRect(0, 287, 100, 314, 12);
  window.Refresh();
  expect_tape(5, "the program draws while scrolled back");
  // The key does two things at once: it ends the scroll-back, and its code still arrives in the
  // buffer once, as checked below.
  PushKeyDown(SDLK_a, KMOD_NONE);
  PushText("a");
  window.PumpEvents();
  window.Refresh();
  EXPECT_EQ(window.tape_lines_back(), 0u);
  EXPECT_STREQ(SDL_GetWindowTitle(window.window()), "feldhell: receive");
  ExpectShows(ReadBack(window, 640, 480), 640, 480, vga.Render(), 1, 0, 0, "a key: live");
  m.Idle();
  EXPECT_EQ(TakeAll(m.keyboard()), (std::vector<uint16_t>{0x1E61}));

  // Twice the size, from (10, 20): the band's rows 195..314 are the window's 410..649.
  Resize(window, 1300, 1000);
  window.Draw(false);
  PushWheel(window, 1, 650, 405);
  window.PumpEvents();
  EXPECT_EQ(window.tape_lines_back(), 0u) << "just above the band";
  PushWheel(window, 1, 650, 412);
  window.PumpEvents();
  EXPECT_EQ(window.tape_lines_back(), 1u) << "its top";
  // Row 649 is the band's last one in the window, so this notch still counts and brings the view
  // back from one line to none.
  PushWheel(window, -1, 650, 649);
  window.PumpEvents();
  EXPECT_EQ(window.tape_lines_back(), 0u) << "its bottom";
  PushWheel(window, 1, 650, 651);
  window.PumpEvents();
  EXPECT_EQ(window.tape_lines_back(), 0u) << "below the band";

  // The transmit screen has no band: the wheel does nothing there.
  vga.SetMode(Vga::Mode::Text);
  // The window learns of the mode change here, before the wheel event arrives.
  window.Refresh();
  PushWheel(window, 1, 320, 250);
  window.PumpEvents();
  EXPECT_EQ(window.tape_lines_back(), 0u);
}

// The last line read goes at the title's end, after the mode, the scroll-back and the notice;
// a long one keeps its newest text.
TEST_F(SdlWindowTest, TitleEndsWithTheLastLineRead) {
  Machine m(FastMachine());
  m.vga().SetMode(Vga::Mode::Graphics);
  auto history = std::make_shared<host::TapeHistory>();
  for (int i = 0; i < 2; ++i) {
    auto line = std::make_shared<host::TapeLine>();
    line->pixels.assign(static_cast<std::size_t>(TapeLine::kRows) * TapeLine::kColumns, 5);
    line->began = i == 0 ? "14:01:35" : "14:02:11";
    history->Append(line, m.vga().Colours());
  }
  host::SdlWindow window(m, " (no capture device: demo input)");
  window.SetTape(history, entry::ViewOfProgram().screen);
  Resize(window, 640, 480);
  window.SetReadout("14:02:11 CQ CQ DE X1ABC");
  window.Refresh();
  EXPECT_STREQ(SDL_GetWindowTitle(window.window()),
               "feldhell: receive (no capture device: demo input) | 14:02:11 CQ CQ DE X1ABC");

  PushWheel(window, 1, 320, 250);
  window.PumpEvents();
  window.Refresh();
  // The order is mode, scroll-back, notice, then a bar and the last line read. One line back is
  // the newest finished line, so its time equals that of the reading.
  EXPECT_STREQ(SDL_GetWindowTitle(window.window()),
               "feldhell: receive (tape: 1 line back, 14:02:11) (no capture device: demo input) | "
               "14:02:11 CQ CQ DE X1ABC");

  window.SetNotice("");
  // This text is too long for the title. Its time is kept at the front, the beginning of the text
  // gives way to three dots, and the end stays whole.
  window.SetReadout("14:02:47 X1ABC DE Y2DEF GM OM TNX FER CALL UR RST 599 599 NAME HR IS JO");
  m.vga().SetMode(Vga::Mode::Text);
  window.Refresh();
  EXPECT_STREQ(SDL_GetWindowTitle(window.window()),
               "feldhell: transmit | 14:02:47 ...CALL UR RST 599 599 NAME HR IS JO");
}

// ---- The waterfall under the screen ----

// A spectrum at `rate_hz` fed `seconds` of a tone at `tone_hz` (none: 0) over a little noise.
std::shared_ptr<dsp::AudioWaterfall> Band(double rate_hz, double tone_hz, double seconds) {
  auto spectrum = std::make_shared<dsp::AudioWaterfall>(rate_hz);
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate_hz));
  // A fixed start value makes the noise the same in each run. The 32-bit state wraps on overflow,
  // as unsigned arithmetic does by definition.
  uint32_t state = 99;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits of the state become a number from 0 up to 1, which is shifted and scaled
    // to lie within 0.005 of zero. The tone's amplitude of 0.1 is twenty times that.
    const double noise = 0.01 * (static_cast<double>(state >> 8) / (1 << 24) - 0.5);
    const double tone = tone_hz > 0 ? 0.1 * std::sin(2 * 3.14159265358979 * tone_hz * static_cast<double>(i) / rate_hz) : 0;
    samples[i] = static_cast<float>(noise + tone);
  }
  spectrum->Feed(samples.data(), samples.size());
  return spectrum;
}

// Builds a motion or a left-button event. For motion, the state holds the mask of buttons held
// down, which tells a drag from a plain move; button events take no state from the caller.
void PushMouse(uint32_t type, int x, int y, uint32_t state = 0) {
  SDL_Event event{};
  event.type = type;
  if (type == SDL_MOUSEMOTION) {
    event.motion.x = x;
    event.motion.y = y;
    event.motion.state = state;
  } else {
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.button.x = x;
    event.button.y = y;
  }
  ASSERT_EQ(SDL_PushEvent(&event), 1);
}

// Unlike PushWheel, this leaves the window's number and the direction at zero, and zero is SDL's
// value for the normal direction.
void PushWheelAt(int x, int y, int steps) {
  SDL_Event event{};
  event.type = SDL_MOUSEWHEEL;
  event.wheel.y = steps;
  event.wheel.mouseX = x;
  event.wheel.mouseY = y;
  ASSERT_EQ(SDL_PushEvent(&event), 1);
}

// Screen and panel are fitted as one picture, 640 x 610 in graphics mode: 480 rows and 130 for the
// panel. In 1300 x 1240 the scale is 2, the borders are 10 and 10, and the panel starts at 10 +
// 960 = 970. The text screen is 400 rows, so 530 in all leave a border of 40 in 610, and the panel
// starts at 440.
TEST_F(SdlWindowTest, TheWaterfallSitsUnderTheScreenAtTheScreensScale) {
  struct Case {
    const char* name;
    Vga::Mode mode;
    int width, height;
    host::PictureRect panel;
  };
  const Case cases[] = {
      {"one to one", Vga::Mode::Graphics, 640, 610, {0, 480, 640, 130}},
      {"twice, centred", Vga::Mode::Graphics, 1300, 1240, {10, 970, 1280, 260}},
      {"between scales", Vga::Mode::Graphics, 1000, 700, {180, 525, 640, 130}},
      {"the text screen", Vga::Mode::Text, 640, 610, {0, 440, 640, 130}},
      {"too small: shrunk with the screen", Vga::Mode::Graphics, 320, 305, {0, 240, 320, 65}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(FastMachine());
    Vga& vga = m.vga();
    vga.SetMode(c.mode);
    if (c.mode == Vga::Mode::Graphics) vga.FillRect(0, 0, 639, 479, 9);
    host::SdlWindow window(m);
    window.SetBand(Band(8000, 1500, 1), std::make_shared<dsp::Tuning>(986.0), 150, 845);
    // The window grows to hold the panel at the screen's scale.
    int opened_width = 0, opened_height = 0;
    SDL_GetWindowSize(window.window(), &opened_width, &opened_height);
    EXPECT_EQ(opened_width % 640, 0);
    // Checks the proportion 640 to 610 by multiplying across, which avoids a rounded division. The
    // opening size itself may be any whole multiple.
    EXPECT_EQ(opened_height * 640, opened_width * 610);
    Resize(window, c.width, c.height);
    window.Draw(false);
    EXPECT_EQ(window.panel_rect(), c.panel);
    const std::vector<uint32_t> out = ReadBack(window, c.width, c.height);
    ASSERT_FALSE(out.empty());
    const host::PictureRect& panel = c.panel;
    // Drops the alpha byte, so colours compare as plain 24-bit values.
    auto at = [&](int x, int y) { return out[static_cast<std::size_t>(y) * c.width + x] & 0xFFFFFFu; };
    // The screen's last row right above the panel, whole; the station's column in the panel.
    if (c.mode == Vga::Mode::Graphics) {
      const Vga::Picture picture = vga.Render();
      const uint32_t blue = Argb(picture.colours[9]) & 0xFFFFFFu;
      EXPECT_EQ(at(panel.x, panel.y - 1), blue);
      EXPECT_EQ(at(panel.x + panel.width - 1, panel.y - 1), blue);
      EXPECT_EQ(at(panel.x, panel.y), 0u) << "the panel's own black";
    }
    // The axis counts its columns from the panel's left edge, so the panel's own position is added
    // to get a window column.
    const int column = panel.x + window.panel_axis().ColumnOf(1500);
    // For the shrunk panel 320 / 640 is 0 in whole numbers, so the scale is held at 1 to keep the
    // row offset below inside the waterfall's rows.
    const int scale = std::max(panel.width / 640, 1);
    // The colour is compared as one number, so it passes only if its red byte is at least 0x80:
    // the tone at 1500 Hz must show as a bright column.
    EXPECT_GT(at(column, panel.y + (host::kWaterfallRowsTop + 1) * scale), 0x808080u);
    EXPECT_EQ(window.panel_axis().width(), panel.width);
  }
}

TEST_F(SdlWindowTest, AClickOnTheWaterfallTunesTheWheelAndADragFineTune) {
  Machine m(FastMachine());
  m.vga().SetMode(Vga::Mode::Graphics);
  auto history = std::make_shared<host::TapeHistory>();
  for (int i = 0; i < 6; ++i) {
    auto line = std::make_shared<host::TapeLine>();
    line->pixels.assign(static_cast<std::size_t>(TapeLine::kRows) * TapeLine::kColumns, 1);
    history->Append(line, m.vga().Colours());
  }
  const std::shared_ptr<dsp::AudioWaterfall> spectrum = Band(8000, 1500, 1.5);
  auto tuning = std::make_shared<dsp::Tuning>(986.0);
  tuning->SetCaptureRate(8000);  // as the capture path says it
  host::SdlWindow window(m);
  window.SetTape(history, entry::ViewOfProgram().screen);
  window.SetBand(spectrum, tuning, 150, 845);
  Resize(window, 640, 610);
  window.Draw(false);
  const host::WaterfallAxis axis = window.panel_axis();
  ASSERT_TRUE(axis.valid());
  const int row_y = 480 + host::kWaterfallRowsTop + 20;
  auto x_of = [&](double hz) { return axis.ColumnOf(hz); };
  // The frequency of the column that shows `hz`: within half a column of it.
  const double column_hz = (axis.high_hz() - axis.low_hz()) / axis.width();
  // A pointer can only stand on a whole column, so the tone it picks is that of the column, a
  // little off the one asked for. Expected values go through the same rounding.
  auto at = [&](double hz) { return axis.HzAt(axis.ColumnOf(hz)); };
  ASSERT_NEAR(at(1500), 1500, column_hz / 2);

  enum Kind { kPress, kMotion, kMotionUnpressed, kRelease, kWheel };
  struct Step {
    const char* name;
    Kind kind;
    double pointer_hz;  // where the pointer is
    int y;
    int wheel;
    double listen_hz;  // where the receiver listens after it
    std::size_t tape_back;
    const char* title;  // a part of the title after it; none: "(listening at <listen_hz> Hz)"
    // A running total, not the count for this step.
    int said;           // lines said on standard error so far
  };
  // One wheel notch moves the tuning by this amount from where it stands, wherever on the panel
  // the pointer is.
  const double step_hz = host::SdlWindow::kWheelStepHz;
  // The steps share one window and one tuning, so each starts where the one before it ended: two
  // notches up and three down leave the receiver one notch below the click. A drag goes on
  // following the pointer's column after it leaves the panel, until the button is released. A
  // refused tone leaves the tuning at its last good value and puts the reason in the title, and a
  // drag that stays refused adds no second message.
  const Step steps[] = {
      {"a click on the station tunes to it", kPress, 1500, row_y, 0, at(1500), 0, nullptr, 0},
      {"released", kRelease, 1500, row_y, 0, at(1500), 0, nullptr, 0},
      {"two notches up", kWheel, 1800, row_y, 2, at(1500) + 2 * step_hz, 0, nullptr, 0},
      {"three down, over the scale", kWheel, 600, 480 + host::kWaterfallLabelTop, -3, at(1500) - step_hz, 0, nullptr, 0},
      {"the wheel on the program's band scrolls the tape", kWheel, 600, 250, 1, at(1500) - step_hz, 1,
       "tape: 1 line back", 0},
      {"a click elsewhere", kPress, 2000, row_y, 0, at(2000), 0, nullptr, 0},
      {"dragged", kMotion, 2100, row_y, 0, at(2100), 0, nullptr, 0},
      {"dragged off the panel", kMotion, 2200, 100, 0, at(2200), 0, nullptr, 0},
      {"let go", kRelease, 2200, 100, 0, at(2200), 0, nullptr, 0},
      {"moved without the button", kMotionUnpressed, 2400, row_y, 0, at(2200), 0, nullptr, 0},
      {"a click under the lowest tone is refused", kPress, 15, row_y, 0, at(2200), 0, "no station can be heard at", 1},
      {"and dragged lower, said once", kMotion, 1, row_y, 0, at(2200), 0, "no station can be heard at", 1},
      {"let go again", kRelease, 1, row_y, 0, at(2200), 0, "no station can be heard at", 1},
      {"the wheel past the top is refused", kWheel, 3900, row_y, 400, at(2200), 0, "holds tones up to", 2},
      {"a click on the station again", kPress, 1500, row_y, 0, at(1500), 0, nullptr, 2},
  };
  testing::internal::CaptureStderr();
  std::string said;
  std::size_t lines = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int x = x_of(step.pointer_hz);
    switch (step.kind) {
      case kPress: PushMouse(SDL_MOUSEBUTTONDOWN, x, step.y); break;
      case kMotion: PushMouse(SDL_MOUSEMOTION, x, step.y, SDL_BUTTON_LMASK); break;
      case kMotionUnpressed: PushMouse(SDL_MOUSEMOTION, x, step.y, 0); break;
      case kRelease: PushMouse(SDL_MOUSEBUTTONUP, x, step.y); break;
      case kWheel: PushWheelAt(x, step.y, step.wheel); break;
    }
    window.PumpEvents();
    window.Refresh();
    EXPECT_NEAR(tuning->listen_hz(), step.listen_hz, 1e-9);
    // The wheel and the drag count as clicks too, and a refused step does not change who tuned
    // last.
    EXPECT_EQ(tuning->listen_by(), dsp::Tuning::By::kClick);
    EXPECT_EQ(window.tape_lines_back(), step.tape_back);
    const std::string title = SDL_GetWindowTitle(window.window());
    char listening[64];
    std::snprintf(listening, sizeof listening, "(listening at %.0f Hz)", step.listen_hz);
    EXPECT_NE(title.find(step.title != nullptr ? step.title : listening), std::string::npos) << title;
    // Reading the captured text also ends the capture, so it is started again at once for the next
    // step.
    said = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    for (char ch : said) lines += ch == '\n';
    EXPECT_EQ(lines, static_cast<std::size_t>(step.said)) << said;
    // A key brings the view back live, as it does on the band.
    if (step.tape_back > 0) {
      PushKeyDown(SDLK_a, KMOD_NONE);
      window.PumpEvents();
      TakeAll(m.keyboard());
    }
  }
  // Ends the capture that the last step started again.
  testing::internal::GetCapturedStderr();
  // The receiver answers where it listens now.
  EXPECT_EQ(tuning->send_hz(), tuning->listen_hz());
}

TEST_F(SdlWindowTest, TheWaterfallIsDrawnAgainWhenARowComesOrTheTuningMoves) {
  Machine m(FastMachine());
  m.vga().SetMode(Vga::Mode::Graphics);
  const std::shared_ptr<dsp::AudioWaterfall> spectrum = Band(8000, 1500, 1);
  auto tuning = std::make_shared<dsp::Tuning>(986.0);
  tuning->SetCaptureRate(8000);
  host::SdlWindow window(m);
  window.SetBand(spectrum, tuning, 150, 845);
  Resize(window, 640, 610);
  window.Refresh();
  // The later counts are taken relative to this one, so it does not matter how many frames the
  // set-up needed.
  const uint64_t first = window.frames_presented();
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), first) << "nothing new";

  // Reads one pixel from the marker strip at the column of the given tone. When the window could
  // not be read it gives 0, and ReadBack has already reported that.
  auto marker_at = [&](double hz) {
    const std::vector<uint32_t> out = ReadBack(window, 640, 610);
    const int x = window.panel_axis().ColumnOf(hz);
    return out.empty() ? 0u : out[static_cast<std::size_t>(480 + host::kWaterfallMarkerTop + 1) * 640 + x] & 0xFFFFFFu;
  };
  EXPECT_EQ(marker_at(986), host::kWaterfallListenColour);
  // A row of silence: the newest row goes dark where the station was.
  const std::vector<float> silence(800, 0.0f);
  spectrum->Feed(silence.data(), silence.size());
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), first + 1) << "a row came";
  // Tuned from elsewhere (the command line, the finder): the marker follows.
  std::string why;
  tuning->SetCaptureRate(8000);
  // The tuning object is shared with the window. It is changed here without any event, so the
  // window must notice the new value by itself at its next Refresh.
  ASSERT_TRUE(tuning->Listen(1200, dsp::Tuning::By::kCommandLine, &why)) << why;
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), first + 2) << "the tuning moved";
  EXPECT_EQ(marker_at(1200), host::kWaterfallListenColour);
  // The old marker must be wiped, not just a new one drawn.
  EXPECT_NE(marker_at(986), host::kWaterfallListenColour);
  window.Refresh();
  EXPECT_EQ(window.frames_presented(), first + 2);
}

TEST_F(SdlWindowTest, WithoutABandThePanelSaysSoAndAClickTunesNothing) {
  Machine m(FastMachine());
  m.vga().SetMode(Vga::Mode::Graphics);
  auto tuning = std::make_shared<dsp::Tuning>(986.0);
  host::SdlWindow window(m);
  // A spectrum made without a sample rate stands for having no sound to show, and the panel's axis
  // then has no valid range.
  window.SetBand(std::make_shared<dsp::AudioWaterfall>(), tuning, 150, 845);
  Resize(window, 640, 610);
  window.Draw(false);
  EXPECT_FALSE(window.panel_axis().valid());
  const std::vector<uint32_t> out = ReadBack(window, 640, 610);
  ASSERT_FALSE(out.empty());
  int text = 0;
  int other = 0;
  for (int y = 480; y < 610; ++y) {
    for (int x = 0; x < 640; ++x) {
      const uint32_t rgb = out[static_cast<std::size_t>(y) * 640 + x] & 0xFFFFFFu;
      // Text is counted only above the row where the labels would start, while any colour other
      // than black and the text colour is counted over the whole panel.
      text += rgb == host::kWaterfallTextColour && y < 480 + host::kWaterfallLabelTop;
      other += rgb != 0 && rgb != host::kWaterfallTextColour;
    }
  }
  EXPECT_GT(text, 100) << "the status line";
  EXPECT_EQ(other, 0) << "no scale, no markers, no rows";
  PushMouse(SDL_MOUSEBUTTONDOWN, 320, 560);
  PushWheelAt(320, 560, 3);
  window.PumpEvents();
  // Both events fell on the panel, but without a valid axis a column has no tone. The start value
  // stays, and nobody is recorded as having tuned.
  EXPECT_EQ(tuning->listen_hz(), 986);
  EXPECT_EQ(tuning->listen_by(), dsp::Tuning::By::kNone);
}

// The three variables for one case, where null means not set, and the answer expected from
// DisplayAvailable together with a piece of its reason.
struct DisplayCase {
  const char* name;
  const char* driver;
  const char* display;
  const char* wayland;
  bool available;
  const char* reason;  // part of the one-line reason
};

TEST(SdlWindowDisplay, SaysWhetherThereIsADisplay) {
  const DisplayCase cases[] = {
      {"nothing to connect to", nullptr, nullptr, nullptr, false, "DISPLAY"},
      {"empty variables", nullptr, "", "", false, "DISPLAY"},
      {"an X display that is not there", nullptr, ":4711", nullptr, false, ":4711"},
      {"a driver asked for by name", "offscreen", nullptr, nullptr, true, ""},
      {"a driver SDL does not have", "no-such-driver", nullptr, nullptr, false, "display"},
  };
  for (const DisplayCase& c : cases) {
    // Made inside the loop, so the variables are put back after each case and none of its settings
    // reach the next.
    Environment env;
    env.Set("SDL_VIDEODRIVER", c.driver);
    env.Set("DISPLAY", c.display);
    env.Set("WAYLAND_DISPLAY", c.wayland);
    std::string why;
    EXPECT_EQ(host::SdlWindow::DisplayAvailable(&why), c.available) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    // The reason is meant to be shown as one line, so a message passed on from SDL must not bring
    // a line break with it.
    EXPECT_EQ(why.find('\n'), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace machine
