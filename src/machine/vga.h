// The VGA: text mode (80x25 cells of character and attribute, 8x16 font) and graphics mode
// (640x480, a 4-bit colour index per pixel), 16 palette registers (6-bit) in front of a
// 256-entry DAC (6-bit red, green, blue). Pictures are computed from that state:
// index -> palette register -> DAC.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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

  // Which threads call the VGA. It starts shared: every call takes its lock, for the screen is
  // drawn on the program's thread and read on others (the ticks of real time, a window, a
  // terminal's painter). On virtual time the machine keeps it to the one thread that runs the
  // program and its ticks, and no call takes the lock. A host that then reads it from a thread
  // of its own calls Share() before that thread's first call, and either before the drawing
  // thread starts or on the drawing thread itself: every call made without the lock then
  // happens before the reader's first, and every later one takes the lock. Once shared, for good.
  void KeepToOneThread() { shared_.store(false, std::memory_order_relaxed); }
  void Share() const {
    // A VGA shared already is left alone: no write for other threads' calls to race with.
    if (!shared()) shared_.store(true, std::memory_order_relaxed);
  }
  bool shared() const { return shared_.load(std::memory_order_relaxed); }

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

  // The texts drawn on the graphics screen (outtextxy), for a host that shows them as text:
  // each at the top left corner of its first 8x8 character, in its colour. A text drawn over
  // others replaces those its box overlaps; clearing or copying rows over a text's box removes
  // it; a mode set removes them all. Single pixels leave them alone, so that drawing stays
  // cheap: nothing of the program paints pixels over its own texts.
  struct DrawnText {
    int x = 0;
    int y = 0;
    uint8_t colour = 0;
    std::string text;  // code page 437 bytes
  };
  static constexpr int kTextGlyphSize = 8;
  void AddText(int x, int y, uint8_t colour, std::string_view text);
  // In the order they were drawn.
  std::vector<DrawnText> Texts() const;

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
  // The lock, while the VGA is shared.
  class [[nodiscard]] Lock {
   public:
    explicit Lock(const Vga& vga) : mutex_(vga.shared() ? &vga.mutex_ : nullptr) {
      if (mutex_ != nullptr) mutex_->lock();
    }
    ~Lock() {
      if (mutex_ != nullptr) mutex_->unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    std::mutex* mutex_;
  };

  mutable std::mutex mutex_;
  mutable std::atomic<bool> shared_{true};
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
  std::vector<DrawnText> texts_;
  // How many of the texts' boxes each pixel row crosses, and how many reach off the screen.
  std::array<uint16_t, kHeight> texts_on_row_{};
  int texts_off_screen_ = 0;
  std::function<void()> change_notice_;
  Observer* observer_ = nullptr;
  bool notice_armed_ = false;
  bool changed_since_armed_ = false;

  // Every change to what the screen shows, under the lock, with the pixel rows it touched.
  void Changed(int first_row = 0, int last_row = -1);
  // SetPixel's work, for a pixel on the screen, under the lock where there is one.
  void Plot(int x, int y, uint8_t colour);
  // The mode set itself, under the lock.
  void ApplyMode(Mode mode);
  // Removes the texts whose boxes meet the rectangle (corners included).
  void DropTexts(int left, int top, int right, int bottom);
  // Adds `change` to the count of each row the text's box crosses.
  void CountTextRows(const DrawnText& text, int change);
  // Text mode: one pixel row of the picture from the cells.
  void RenderTextRow(int y, uint8_t* out) const;
};

}  // namespace machine
