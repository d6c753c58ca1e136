// The VGA: text mode (80x25 cells of character and attribute, 8x16 font) and graphics mode
// (640x480, a 4-bit colour index per pixel), 16 palette registers (6-bit) in front of a
// 256-entry DAC (6-bit red, green, blue). Pictures are computed from that state:
// index -> palette register -> DAC.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace machine {

class Vga {
 public:
  enum class Mode { Text, Graphics };
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 480;
  static constexpr int kTextColumns = 80;
  static constexpr int kTextRows = 25;
  static constexpr int kCellWidth = 8;
  static constexpr int kCellHeight = 16;

  struct Cell {
    uint8_t character = ' ';
    uint8_t attribute = 0x07;
  };
  struct Rgb6 {
    uint8_t red = 0, green = 0, blue = 0;  // 0..63 each
  };

  // Powers up in text mode with a cleared screen and the default palette and DAC.
  Vga();

  // A host that keeps what the program draws beyond what the screen holds (the tape): it hears
  // of the two things that move or wipe the picture at the moment they happen, on the drawing
  // thread and outside the VGA's lock, so it may read the screen then. The defaults do nothing.
  class Observer {
   public:
    virtual ~Observer() = default;
    // Before a mode set clears the screen, and after it.
    virtual void BeforeModeSet(Mode /*mode*/) {}
    virtual void AfterModeSet(Mode /*mode*/) {}
    // An image was put back on the screen (a rectangle copy finished), its rows all written.
    virtual void ImagePut(int /*left*/, int /*top*/, int /*width*/, int /*height*/) {}
  };
  // At most one; set before the program runs, or null.
  void SetObserver(Observer* observer) { observer_ = observer; }
  // The graphics library's image put, once its rows are written.
  void NoteImagePut(int left, int top, int width, int height) {
    if (observer_ != nullptr) observer_->ImagePut(left, top, width, height);
  }

  // A mode set clears the screen and puts the palette registers and the DAC back to their
  // standard defaults.
  void SetMode(Mode mode);
  Mode mode() const;

  // Graphics memory; coordinates outside the screen are ignored (reads give 0).
  void SetPixel(int x, int y, uint8_t colour);
  uint8_t GetPixel(int x, int y) const;
  // One row of pixels at a time, for copies: off-screen pixels read as 0 and are not written.
  void ReadRow(int x, int y, int width, uint8_t* out) const;
  void WriteRow(int x, int y, int width, const uint8_t* in);
  // Fills the rectangle, corners included, clipped to the screen.
  void FillRect(int left, int top, int right, int bottom, uint8_t colour);

  // Text memory.
  void SetCell(int column, int row, Cell cell);
  Cell GetCell(int column, int row) const;
  void SetCursor(int column, int row);  // 0-based
  int cursor_column() const;
  int cursor_row() const;

  uint8_t palette_register(int index) const;           // 0..15 -> 0..63
  void SetPaletteRegister(int index, uint8_t value);   // value & 0x3F
  Rgb6 dac(int index) const;                            // 0..255
  void SetDac(int index, Rgb6 colour);                  // each & 0x3F

  // What the screen shows. Graphics: 640x480, pixel = colour index 0..15. Text: 640x400 of
  // 8x16 cells, pixel = the cell's foreground or background attribute colour 0..15. `colours`
  // holds the 8-bit RGB each index 0..15 shows through the palette registers and the DAC.
  struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    std::array<std::array<uint8_t, 3>, 16> colours{};
  };
  Picture Render() const;
  // The 8-bit red, green, blue each colour index 0..15 shows now, as Render() gives them.
  std::array<std::array<uint8_t, 3>, 16> Colours() const;
  // Brings `picture`, a picture of the screen as it was at generation `since`, up to the screen
  // as it is, rendering only the pixel rows that changed since (everything after a mode set, or
  // for a picture of another size). Returns the generation it now shows; the rows rendered are
  // first_row..last_row (none when last_row < first_row).
  uint64_t RenderChanges(Picture& picture, uint64_t since, int* first_row, int* last_row) const;
  // The text screen's 25 rows of characters (code page 437 bytes, trailing blanks kept), each
  // followed by '\n'.
  std::string TextRows() const;

  // Bumped by every change to what the screen shows; lets hosts redraw only when needed.
  uint64_t generation() const;
  // A host that sleeps until the screen changes: after ArmChangeNotice(), the first
  // FlushChangeNotice() that follows a change calls `notice` (under the VGA's lock: it must not
  // call the VGA). The program's thread flushes whenever it is about to wait, so the host hears
  // of a frame once it is drawn whole, not at its first pixel. Arm first, then read
  // generation(): no change is missed.
  void SetChangeNotice(std::function<void()> notice);
  void ArmChangeNotice();
  void FlushChangeNotice();

 private:
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Text;
  std::vector<uint8_t> pixels_;
  std::array<Cell, kTextColumns * kTextRows> cells_{};
  int cursor_column_ = 0;
  int cursor_row_ = 0;
  std::array<uint8_t, 16> palette_{};
  std::array<Rgb6, 256> dac_{};
  uint64_t generation_ = 0;
  // The generation of each pixel row's last change, and of the last mode set.
  std::array<uint64_t, kHeight> row_generation_{};
  uint64_t mode_generation_ = 0;
  std::function<void()> change_notice_;
  Observer* observer_ = nullptr;
  bool notice_armed_ = false;
  bool changed_since_armed_ = false;

  // Every change to what the screen shows, under the lock, with the pixel rows it touched.
  void Changed(int first_row = 0, int last_row = -1);
  // The mode set itself, under the lock.
  void ApplyMode(Mode mode);
  // Text mode: one pixel row of the picture from the cells.
  void RenderTextRow(int y, uint8_t* out) const;
};

// Saves the screen: graphics mode as an 8-bit indexed PNG whose pixel values are the colour
// indices and whose palette is the colours shown; text mode as a PNG of the screen and
// `path` + ".txt" with its 25 rows. Returns false with a message in `error` on failure.
bool SaveSnapshot(const Vga& vga, const std::string& path, std::string* error);

// Saves `width` x `height` pixels of 8-bit red, green, blue, top row first, as a 24-bit PNG.
// Returns false with a message in `error` on failure.
bool SaveRgbPng(int width, int height, const std::vector<uint8_t>& rgb, const std::string& path,
                std::string* error);

}  // namespace machine
