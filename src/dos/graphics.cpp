// The graphics library of the DOS runtime on the machine's VGA: one driver (VGA, 640x480 in
// 16 colours), the 8x8 text font, single pixels, rectangles, image copies, and the BIOS
// video service that loads a DAC colour register.

#include <algorithm>
#include <cstring>

#include "dos/dos_state.h"
#include "machine/fonts.h"
#include "machine/machine.h"
#include "dos/pc.h"
#include "machine/vga.h"

namespace dos {
namespace {

machine::Vga& TheVga() { return machine::Machine::Get().vga(); }
GraphicsState& Graphics() { return State().graphics; }

constexpr int kColourMask = 0x0F;
constexpr int kGlyphSize = 8;

// Image buffer of getimage/putimage:
//   bytes 0..1  width in pixels, little-endian
//   bytes 2..3  height in pixels, little-endian
//   then each row, 2 pixels a byte (the left one in the high nibble), rows padded to a byte.
// The receive screen's largest copy, 631x89 pixels, takes 28128 bytes.
constexpr std::size_t kImageHeaderBytes = 4;

std::size_t RowBytes(int width) { return static_cast<std::size_t>(width + 1) / 2; }

// The width and height of a rectangle given by its corners; 0 when they are the wrong way round.
int Span(int first, int last) { return last >= first ? last - first + 1 : 0; }

// Two pixels a byte, the left one in the high nibble; an odd last pixel leaves the low nibble 0.
void Pack(const uint8_t* __restrict pixels, int n, uint8_t* __restrict bytes) {
  const int pairs = n / 2;
  for (int p = 0; p < pairs; ++p) {
    bytes[p] = static_cast<uint8_t>(pixels[2 * p] << 4 | pixels[2 * p + 1]);
  }
  if (n % 2) bytes[pairs] = static_cast<uint8_t>(pixels[n - 1] << 4);
}

void Unpack(const uint8_t* __restrict bytes, int n, uint8_t* __restrict pixels) {
  const int pairs = n / 2;
  for (int p = 0; p < pairs; ++p) {
    pixels[2 * p] = bytes[p] >> 4;
    pixels[2 * p + 1] = bytes[p] & kColourMask;
  }
  if (n % 2) pixels[n - 1] = bytes[pairs] >> 4;
}

}  // namespace

void initgraph(int* graphdriver, int* graphmode, const char* /*pathtodriver: built in*/) {
  if (!graphdriver || !graphmode || *graphdriver != VGA || *graphmode != VGAHI) {
    Graphics().result = grNotDetected;
    if (graphdriver) *graphdriver = grNotDetected;
    return;
  }
  TheVga().SetMode(machine::Vga::Mode::Graphics);
  Graphics() = GraphicsState{};
}

// Like the runtime, reading the result clears it.
int graphresult() {
  GraphicsState& graphics = Graphics();
  const int result = graphics.result;
  graphics.result = grOk;
  return result;
}

void closegraph() {
  machine::Vga& vga = TheVga();
  if (vga.mode() == machine::Vga::Mode::Graphics) vga.SetMode(machine::Vga::Mode::Text);
}

void getpalette(palettetype* palette) {
  machine::Vga& vga = TheVga();
  palette->size = MAXCOLORS + 1;
  for (int i = 0; i <= MAXCOLORS; ++i) palette->colors[i] = static_cast<signed char>(vga.palette_register(i));
}

// An entry of -1 keeps that register as it is.
void setallpalette(const palettetype* palette) {
  machine::Vga& vga = TheVga();
  const int count = std::min<int>(palette->size, MAXCOLORS + 1);
  for (int i = 0; i < count; ++i)
    if (palette->colors[i] != -1) vga.SetPaletteRegister(i, static_cast<uint8_t>(palette->colors[i]));
}

void setpalette(int colornum, int color) {
  if (colornum < 0 || colornum > MAXCOLORS) return;
  TheVga().SetPaletteRegister(colornum, static_cast<uint8_t>(color));
}

void setcolor(int color) { Graphics().colour = color & kColourMask; }

// Top-left aligned; only the glyphs' set pixels are drawn, so the background shows through.
void outtextxy(int x, int y, const char* text) {
  machine::Vga& vga = TheVga();
  const auto colour = static_cast<uint8_t>(Graphics().colour);
  const char* start = text;
  for (int left = x; *text; ++text, left += kGlyphSize) {
    const uint8_t* glyph = machine::fonts::font8x8[static_cast<unsigned char>(*text)];
    for (int row = 0; row < kGlyphSize; ++row)
      for (int column = 0; column < kGlyphSize; ++column)
        if (glyph[row] << column & 0x80) vga.SetPixel(left + column, y + row, colour);
  }
  vga.AddText(x, y, colour, start);
}

void putpixel(int x, int y, int color) { TheVga().SetPixel(x, y, static_cast<uint8_t>(color & kColourMask)); }

void clearrect(int left, int top, int right, int bottom) { TheVga().FillRect(left, top, right, bottom, 0); }

void getimage(int left, int top, int right, int bottom, void* bitmap) {
  machine::Vga& vga = TheVga();
  const int width = Span(left, right);
  const int height = Span(top, bottom);
  auto* out = static_cast<uint8_t*>(bitmap);
  out[0] = static_cast<uint8_t>(width);
  out[1] = static_cast<uint8_t>(width >> 8);
  out[2] = static_cast<uint8_t>(height);
  out[3] = static_cast<uint8_t>(height >> 8);
  uint8_t* row_bytes = out + kImageHeaderBytes;
  uint8_t row[machine::Vga::kWidth];
  for (int y = 0; y < height; ++y, row_bytes += RowBytes(width)) {
    // Chunks start at even x, so pixel i of a chunk is the high nibble when i is even.
    for (int x0 = 0; x0 < width; x0 += machine::Vga::kWidth) {
      const int n = std::min(width - x0, machine::Vga::kWidth);
      vga.ReadRow(left + x0, top + y, n, row);
      Pack(row, n, row_bytes + x0 / 2);
    }
  }
}

// Only COPY_PUT, the one operation the program uses; others draw nothing.
void putimage(int left, int top, const void* bitmap, int op) {
  if (op != COPY_PUT) return;
  machine::Vga& vga = TheVga();
  const auto* in = static_cast<const uint8_t*>(bitmap);
  const int width = in[0] | in[1] << 8;
  const int height = in[2] | in[3] << 8;
  const uint8_t* row_bytes = in + kImageHeaderBytes;
  uint8_t row[machine::Vga::kWidth];
  for (int y = 0; y < height; ++y, row_bytes += RowBytes(width)) {
    for (int x0 = 0; x0 < width; x0 += machine::Vga::kWidth) {
      const int n = std::min(width - x0, machine::Vga::kWidth);
      Unpack(row_bytes + x0 / 2, n, row);
      vga.WriteRow(left + x0, top + y, n, row);
    }
  }
  vga.NoteImagePut(left, top, width, height);
}

void moveto(int x, int y) {
  GraphicsState& graphics = Graphics();
  graphics.x = x;
  graphics.y = y;
}
int getx() { return Graphics().x; }
int gety() { return Graphics().y; }

// ---- BIOS video service ----------------------------------------------------------------------

namespace {
constexpr int kVideoInterrupt = 0x10;
// AH = 10h: palette functions; AL = 10h: set one DAC colour register.
//   BX = register 0..255, DH = red, CH = green, CL = blue (0..63 each)
constexpr uint16_t kSetDacRegister = 0x1010;
constexpr uint16_t kDacEntries = 256;
}  // namespace

int int86(int intno, REGS* in, REGS* out) {
  const REGS regs = *in;
  if (intno == kVideoInterrupt && regs.x.ax == kSetDacRegister && regs.x.bx < kDacEntries)
    TheVga().SetDac(regs.x.bx, {regs.h.dh, regs.h.ch, regs.h.cl});
  *out = regs;
  return out->x.ax;
}

}  // namespace dos
