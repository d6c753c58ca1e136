// The graphics library and the BIOS video service on the machine's VGA, and the console
// library's entry points as the program calls them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dos/console.h"
#include "machine/fonts.h"
#include "machine/machine.h"
#include "dos/pc.h"
#include "machine/vga.h"

namespace machine {
namespace {

// The program's image buffer for the receive screen's moves.
constexpr std::size_t kImageStoreBytes = 35000;

class GraphicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dos::graphresult();  // the result of an earlier test
    int driver = dos::VGA, mode = dos::VGAHI;
    dos::initgraph(&driver, &mode, "");
    ASSERT_EQ(dos::graphresult(), dos::grOk);
  }
  Vga& vga() { return machine_.vga(); }
  unsigned Pixel(int x, int y) { return vga().GetPixel(x, y); }

  Machine machine_{Options{}};
};

TEST_F(GraphicsTest, InitgraphAcceptsOnlyTheVgaDriverAt640x480) {
  struct Case {
    const char* name;
    int driver, mode;
    int result;
  } cases[] = {
      {"VGA, VGAHI", dos::VGA, dos::VGAHI, dos::grOk},
      {"autodetect", 0, 0, dos::grNotDetected},
      {"VGA, 640x350", dos::VGA, 1, dos::grNotDetected},
      {"EGA driver", 3, dos::VGAHI, dos::grNotDetected},
  };
  for (const Case& c : cases) {
    dos::closegraph();
    int driver = c.driver, mode = c.mode;
    dos::initgraph(&driver, &mode, "");
    EXPECT_EQ(dos::graphresult(), c.result) << c.name;
    EXPECT_EQ(dos::graphresult(), dos::grOk) << c.name << ": reading the result clears it";
    EXPECT_EQ(vga().mode(), c.result == dos::grOk ? Vga::Mode::Graphics : Vga::Mode::Text) << c.name;
  }
}

TEST_F(GraphicsTest, InitgraphStartsAnEmptyScreenWithTheDriversPalette) {
  dos::setcolor(3);
  dos::moveto(100, 200);
  dos::putpixel(5, 5, 9);
  dos::setpalette(2, 40);
  int driver = dos::VGA, mode = dos::VGAHI;
  dos::initgraph(&driver, &mode, "");
  EXPECT_EQ(dos::getx(), 0);
  EXPECT_EQ(dos::gety(), 0);
  EXPECT_EQ(Pixel(5, 5), 0u);
  dos::palettetype palette{};
  dos::getpalette(&palette);
  ASSERT_EQ(palette.size, 16);
  const signed char standard[16] = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(palette.colors[i], standard[i]) << "register " << i;
  // Text is drawn in white again: the full block's corner pixel.
  dos::outtextxy(200, 100, "\xDB");
  EXPECT_EQ(Pixel(200, 100), 15u);
}

TEST_F(GraphicsTest, SetallpaletteKeepsTheEntriesMarkedMinusOne) {
  dos::palettetype palette{16, {63, -1, 0, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -1}};
  dos::setallpalette(&palette);
  dos::setpalette(4, 33);
  dos::setpalette(16, 1);  // no such register
  const uint8_t expected[16] = {63, 1, 0, 3, 33, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 63};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(vga().palette_register(i), expected[i]) << "register " << i;
  // A shorter palette sets only its own entries.
  dos::palettetype short_palette{2, {12, 13}};
  dos::setallpalette(&short_palette);
  EXPECT_EQ(vga().palette_register(1), 13);
  EXPECT_EQ(vga().palette_register(2), 0);
  // The pixels keep their indices.
  dos::putpixel(1, 1, 15);
  EXPECT_EQ(Pixel(1, 1), 15u);
}

TEST_F(GraphicsTest, OuttextxyDrawsTheGlyphsBitsOverTheBackground) {
  vga().FillRect(0, 0, 639, 479, 3);
  dos::moveto(7, 9);
  dos::setcolor(12);
  dos::outtextxy(100, 50, "A\xDB");
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool set = fonts::font8x8['A'][y] >> (7 - x) & 1;
      EXPECT_EQ(Pixel(100 + x, 50 + y), set ? 12u : 3u) << "A at " << x << "," << y;
      EXPECT_EQ(Pixel(108 + x, 50 + y), 12u) << "full block at " << x << "," << y;
    }
  }
  EXPECT_EQ(Pixel(99, 50), 3u);
  EXPECT_EQ(Pixel(116, 50), 3u);
  EXPECT_EQ(Pixel(100, 58), 3u);
  EXPECT_EQ(dos::getx(), 7);
  EXPECT_EQ(dos::gety(), 9);
  // Text running off the screen is clipped.
  dos::outtextxy(636, 476, "\xDB\xDB");
  EXPECT_EQ(Pixel(639, 479), 12u);
  EXPECT_EQ(Pixel(636, 475), 3u);
}

// The texts are noted for hosts that show them as text: where, in which colour, what; the
// receive screen's redraw (clear the status area, draw its texts again) leaves one of each.
TEST_F(GraphicsTest, OuttextxyNotesEachTextWhereItIsDrawn) {
  dos::setcolor(15);
  dos::outtextxy(500, 90, "Sensitivity = 3");
  dos::setcolor(12);
  dos::outtextxy(0, 330, "\x82");
  dos::outtextxy(8, 330, "");  // nothing drawn, nothing noted
  std::vector<Vga::DrawnText> texts = vga().Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].x, 500);
  EXPECT_EQ(texts[0].y, 90);
  EXPECT_EQ(texts[0].colour, 15);
  EXPECT_EQ(texts[0].text, "Sensitivity = 3");
  EXPECT_EQ(texts[1].colour, 12);
  EXPECT_EQ(texts[1].text, "\x82");

  dos::clearrect(150, 0, 639, 150);
  dos::setcolor(15);
  dos::outtextxy(500, 90, "Sensitivity = 4");
  texts = vga().Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "\x82");
  EXPECT_EQ(texts[1].text, "Sensitivity = 4");

  dos::closegraph();
  EXPECT_TRUE(vga().Texts().empty()) << "a mode set takes them all";
}

TEST_F(GraphicsTest, ImagesCopyRectanglesThroughTheCallersBuffer) {
  // A 5x3 rectangle (odd width) holding every colour.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) dos::putpixel(10 + x, 20 + y, (y * 5 + x) % 16);
  // The 4-byte header, then 3 bytes a row for 5 pixels.
  const std::size_t size = 4 + 3 * 3;
  std::vector<uint8_t> buffer(size + 16, 0xA5);
  dos::getimage(10, 20, 14, 22, buffer.data());
  for (std::size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "getimage wrote past the image at " << i;

  dos::putimage(300, 400, buffer.data(), dos::COPY_PUT);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(Pixel(300 + x, 400 + y), static_cast<unsigned>((y * 5 + x) % 16)) << x << "," << y;
  EXPECT_EQ(Pixel(305, 400), 0u);
  EXPECT_EQ(Pixel(300, 403), 0u);
  // Putting it where it overlaps the screen's edge is clipped.
  dos::putimage(637, 478, buffer.data(), dos::COPY_PUT);
  EXPECT_EQ(Pixel(639, 479), 7u);
}

TEST_F(GraphicsTest, TheHellBandMoveFitsTheProgramsBuffer) {
  // The band moves (0, 226)..(630, 314) up to (0, 196): 631x89 pixels, 316 bytes a row after
  // the 4-byte header, 28128 bytes in all.
  constexpr std::size_t kBandImageBytes = 4 + 316 * 89;
  dos::putpixel(0, 226, 15);
  dos::putpixel(630, 314, 9);
  dos::putpixel(315, 287, 4);
  dos::putpixel(631, 314, 6);  // outside the rectangle: stays
  std::vector<uint8_t> imagestore(kImageStoreBytes, 0xA5);
  dos::getimage(0, 226, 630, 314, imagestore.data());
  for (std::size_t i = kBandImageBytes; i < imagestore.size(); ++i)
    ASSERT_EQ(imagestore[i], 0xA5) << "getimage wrote past the band's image at " << i;
  dos::putimage(0, 196, imagestore.data(), dos::COPY_PUT);
  EXPECT_EQ(Pixel(0, 196), 15u);
  EXPECT_EQ(Pixel(630, 284), 9u);
  EXPECT_EQ(Pixel(315, 257), 4u);
  EXPECT_EQ(Pixel(631, 284), 0u);
  EXPECT_EQ(Pixel(631, 314), 6u);
  // The copy replaced what was at the target, also with colour 0.
  EXPECT_EQ(Pixel(0, 226), 0u);
  EXPECT_EQ(Pixel(630, 314), 9u);  // the lowest rows are not overwritten by the move

  // The spectrum strip moves one row up onto the rectangle it came from.
  dos::putpixel(1, 50, 8);
  dos::getimage(0, 31, 128, 50, imagestore.data());
  dos::putimage(0, 30, imagestore.data(), dos::COPY_PUT);
  EXPECT_EQ(Pixel(1, 49), 8u);
  EXPECT_EQ(Pixel(1, 50), 8u);
}

TEST_F(GraphicsTest, ClearrectFillsWithTheBackgroundCornersIncluded) {
  vga().FillRect(0, 0, 639, 479, 5);
  dos::clearrect(150, 0, 639, 150);
  EXPECT_EQ(Pixel(150, 0), 0u);
  EXPECT_EQ(Pixel(639, 150), 0u);
  EXPECT_EQ(Pixel(149, 0), 5u);
  EXPECT_EQ(Pixel(150, 151), 5u);
}

TEST_F(GraphicsTest, Int86LoadsOneDacColourRegister) {
  struct Case {
    const char* name;
    int interrupt;
    uint16_t ax, bx;
    bool loads;
  } cases[] = {
      {"set colour register 5", 0x10, 0x1010, 5, true},
      {"set colour register 255", 0x10, 0x1010, 255, true},
      {"no register 256", 0x10, 0x1010, 256, false},
      {"other video function", 0x10, 0x1000, 5, false},
      {"other interrupt", 0x21, 0x1010, 5, false},
  };
  for (const Case& c : cases) {
    int driver = dos::VGA, mode = dos::VGAHI;
    dos::initgraph(&driver, &mode, "");
    dos::REGS in{}, out{};
    in.x.ax = c.ax;
    in.x.bx = c.bx;
    in.h.dh = 10;
    in.h.ch = 20;
    in.h.cl = 30;
    const int result = dos::int86(c.interrupt, &in, &out);
    EXPECT_EQ(result, c.ax) << c.name;
    EXPECT_EQ(out.x.bx, c.bx) << c.name;
    const Vga::Rgb6 colour = vga().dac(c.bx & 0xFF);
    if (c.loads) {
      EXPECT_EQ(colour.red, 10) << c.name;
      EXPECT_EQ(colour.green, 20) << c.name;
      EXPECT_EQ(colour.blue, 30) << c.name;
    } else {
      EXPECT_NE(colour.green, 20) << c.name;
    }
  }
  // The grey palette: colour register i = 4i + 3, palette register i = i; no pixel changes.
  dos::putpixel(3, 3, 1);
  for (int i = 0; i < 16; ++i) {
    dos::REGS regs{};
    regs.x.ax = 0x1010;
    regs.x.bx = static_cast<uint16_t>(i);
    regs.h.dh = regs.h.ch = regs.h.cl = static_cast<uint8_t>(4 * i + 3);
    dos::int86(0x10, &regs, &regs);
    dos::setpalette(i, i);
  }
  const Vga::Picture picture = vga().Render();
  EXPECT_EQ(picture.colours[0], (std::array<uint8_t, 3>{12, 12, 12}));
  EXPECT_EQ(picture.colours[1], (std::array<uint8_t, 3>{28, 28, 28}));
  EXPECT_EQ(picture.colours[15], (std::array<uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(Pixel(3, 3), 1u);
}

TEST_F(GraphicsTest, ClosegraphGoesBackToAClearedTextScreen) {
  dos::putpixel(0, 0, 4);
  dos::closegraph();
  EXPECT_EQ(vga().mode(), Vga::Mode::Text);
  dos::printf("kept");
  dos::closegraph();  // not in graphics mode: nothing happens
  EXPECT_EQ(vga().TextRows().substr(0, 4), "kept");
}

// ---- The console library through the machine -------------------------------------------------

// A host that follows the picture hears of each mode set while the screen is still as it was,
// then after, and of each image put once its rows are on the screen.
class RecordingObserver : public Vga::Observer {
 public:
  explicit RecordingObserver(const Vga& vga) : vga_(vga) {}
  void BeforeModeSet(Vga::Mode mode) override {
    events.push_back(std::string("before ") + Name(mode) + ", pixel " + std::to_string(vga_.GetPixel(5, 5)));
  }
  void AfterModeSet(Vga::Mode mode) override { events.push_back(std::string("after ") + Name(mode)); }
  void ImagePut(int left, int top, int width, int height) override {
    events.push_back("put " + std::to_string(left) + " " + std::to_string(top) + " " + std::to_string(width) +
                     "x" + std::to_string(height) + ", pixel " + std::to_string(vga_.GetPixel(left + 5, top + 5)));
  }
  std::vector<std::string> events;

 private:
  static const char* Name(Vga::Mode mode) { return mode == Vga::Mode::Text ? "text" : "graphics"; }
  const Vga& vga_;
};

TEST_F(GraphicsTest, TheObserverHearsOfModeSetsAndImagePutsAsTheyHappen) {
  RecordingObserver observer(vga());
  vga().SetObserver(&observer);
  dos::putpixel(5, 5, 9);
  std::vector<unsigned char> buffer(kImageStoreBytes);
  dos::getimage(0, 0, 9, 19, buffer.data());
  dos::putimage(100, 200, buffer.data(), dos::COPY_PUT);
  dos::putimage(100, 200, buffer.data(), 1);  // an operation that draws nothing tells nothing
  dos::closegraph();
  int driver = dos::VGA, mode = dos::VGAHI;
  dos::initgraph(&driver, &mode, "");
  vga().SetObserver(nullptr);
  dos::closegraph();
  EXPECT_EQ(observer.events, (std::vector<std::string>{
                                 "put 100 200 10x20, pixel 9",
                                 "before text, pixel 9",
                                 "after text",
                                 "before graphics, pixel 0",
                                 "after graphics",
                             }));
}

class ConsoleLibraryTest : public ::testing::Test {
 protected:
  std::string Row(int row) { return machine_.vga().TextRows().substr(static_cast<std::size_t>(row - 1) * 81, 80); }
  Machine machine_{Options{}};
};

TEST_F(ConsoleLibraryTest, PrintfFormatsAnyLengthAtTheCursor) {
  dos::window(1, 20, 80, 23);
  dos::textbackground(3);
  dos::clrscr();
  dos::textcolor(15);
  const std::string text(300, 'k');
  EXPECT_EQ(dos::printf("%s|%d", text.c_str(), -42), 304);
  EXPECT_EQ(Row(20), std::string(80, 'k'));
  EXPECT_EQ(Row(23), std::string(60, 'k') + "|-42" + std::string(16, ' '));
  // Column 65, row 4 of the window.
  EXPECT_EQ(machine_.vga().cursor_column(), 64);
  EXPECT_EQ(machine_.vga().cursor_row(), 22);
  EXPECT_EQ(machine_.vga().GetCell(60, 22).attribute, 0x3F);
}

TEST_F(ConsoleLibraryTest, ScanfTakesTypedWordsUntilTheInputEnds) {
  constexpr uint16_t kLeftArrow = 0x4B00;
  const uint16_t keys[] = {0x1E61 /* a */, kLeftArrow, 0x3062 /* b */, 0x3920 /* blank */,
                           0x2E63 /* c */, 0x1C0D /* Enter */};
  for (uint16_t key : keys) ASSERT_TRUE(machine_.keyboard().Push(key));
  dos::gotoxy(10, 20);
  dos::printf("Call :");
  char word[3];
  EXPECT_EQ(dos::scanf("%s", word), 1);
  EXPECT_STREQ(word, "ab");
  EXPECT_EQ(Row(20).substr(9, 10), "Call :ab c");
  EXPECT_EQ(dos::scanf("%s", word), 1);
  EXPECT_STREQ(word, "c");
  EXPECT_EQ(dos::scanf("%s", word), -1);
}

}  // namespace
}  // namespace machine
