/*
 * Holds the state of a 16-colour screen, as pixels for graphics and character cells for text, and
 * turns it into pictures of palette indices with their 24-bit colours. Writers raise one
 * generation counter and stamp the picture rows they touched with it; RenderChanges compares those
 * stamps with the generation its caller last saw and redraws only newer rows. A list of drawn
 * strings runs beside the pixels, and WriteRow and FillRect drop the strings they paint over. A
 * change notice fires once per arming, and only from FlushChangeNotice.
 */
#include "machine/vga.h"

#include <algorithm>
#include <cstring>

#include "machine/fonts.h"

namespace machine {
namespace {

// Palette register i (attribute controller, i = 0..15) picks the DAC entry that colour index i
// shows. Only 6 bits exist, so indices reach DAC entries 0..63 only:
//
//   bit   5  4  3  2  1  0
//         r  g  b  R  G  B      EGA reading: capital = 2/3 intensity, small = 1/3
//
// After a mode set they hold the EGA's colours; index 6 points at 20 (r=0 g=1 R=1: brown, not
// dark yellow) and indices 8..15 at the bright half 56..63.
constexpr std::array<uint8_t, 16> kDefaultPalette = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};

// DAC entry: red, green, blue, 6 bits each (0..63).
//
// A 16-colour mode set loads the first 64 entries with the EGA colours their number spells in
// the rgbRGB picture above, so every palette register value shows what it showed on an EGA.
// The other 192 entries hold the BIOS's 256-colour defaults at those places: the tail of its
// colour wheel (24 hues at 3 saturations at 3 intensities from entry 32 on), then black.
constexpr uint8_t kEgaPrimary = 42;
constexpr uint8_t kEgaSecondary = 21;

// The wheel's ramps: for each intensity, from full to weak saturation, the five component
// values a hue walks through.
constexpr uint8_t kWheelRamps[3][3][5] = {
    {{0, 16, 31, 47, 63}, {31, 39, 47, 55, 63}, {45, 49, 54, 58, 63}},  // high intensity
    {{0, 7, 14, 21, 28}, {14, 17, 21, 24, 28}, {20, 22, 24, 26, 28}},   // medium
    {{0, 4, 8, 12, 16}, {8, 10, 12, 14, 16}, {11, 12, 13, 15, 16}},     // low
};
constexpr int kWheelFirst = 32;
constexpr int kWheelHues = 24;
constexpr int kEgaEntries = 64;

// The 24 hues as steps (0..4 into a ramp) of red, green, blue: blue -> magenta -> red ->
// yellow -> green -> cyan -> back towards blue.
constexpr uint8_t kWheelHueSteps[kWheelHues][3] = {
    {0, 0, 4}, {1, 0, 4}, {2, 0, 4}, {3, 0, 4}, {4, 0, 4}, {4, 0, 3}, {4, 0, 2}, {4, 0, 1},
    {4, 0, 0}, {4, 1, 0}, {4, 2, 0}, {4, 3, 0}, {4, 4, 0}, {3, 4, 0}, {2, 4, 0}, {1, 4, 0},
    {0, 4, 0}, {0, 4, 1}, {0, 4, 2}, {0, 4, 3}, {0, 4, 4}, {0, 3, 4}, {0, 2, 4}, {0, 1, 4},
};

// Entry 20 is binary 010100, the bits g and R: red 42, green 21, blue 0, the brown that colour
// index 6 shows after a mode set.
constexpr std::array<Vga::Rgb6, 256> DefaultDac() {
  std::array<Vga::Rgb6, 256> dac{};
  for (int i = 0; i < kEgaEntries; ++i) {
    auto level = [i](int primary_bit, int secondary_bit) {
      return static_cast<uint8_t>((i >> primary_bit & 1) * kEgaPrimary + (i >> secondary_bit & 1) * kEgaSecondary);
    };
    dac[i] = {level(2, 5), level(1, 4), level(0, 3)};
  }
  // The wheel starts at entry 32, but its first 32 places belong to the EGA colours, so the loop
  // joins it part way. Entry 64 is place 32: block 1 (high intensity, middle saturation), hue 8
  // with steps {4, 0, 0}, giving {63, 31, 31}. The last wheel entry is 32 + 9 * 24 - 1 = 247.
  for (int i = kEgaEntries; i < kWheelFirst + 9 * kWheelHues; ++i) {
    const int block = (i - kWheelFirst) / kWheelHues;
    const uint8_t* steps = kWheelHueSteps[(i - kWheelFirst) % kWheelHues];
    const uint8_t* ramp = kWheelRamps[block / 3][block % 3];
    dac[i] = {ramp[steps[0]], ramp[steps[1]], ramp[steps[2]]};
  }
  return dac;  // the last 8 entries stay black
}

constexpr std::array<Vga::Rgb6, 256> kDefaultDac = DefaultDac();

// Stretches 0..63 over 0..255, rounded to the nearest: 21 gives 85, 42 gives 170 and 63 gives 255.
// A larger input would overflow the byte, which is why SetDac masks its components.
uint8_t To8Bit(uint8_t six_bit) { return static_cast<uint8_t>((six_bit * 255 + 31) / 63); }

constexpr uint8_t kForegroundMask = 0x0F;
constexpr int kBackgroundShift = 4;
constexpr uint8_t kBackgroundMask = 0x07;  // bit 7 is blink; the picture ignores it
constexpr uint8_t kSixBits = 0x3F;

bool InScreen(int x, int y) { return x >= 0 && x < Vga::kWidth && y >= 0 && y < Vga::kHeight; }
bool InText(int column, int row) {
  return column >= 0 && column < Vga::kTextColumns && row >= 0 && row < Vga::kTextRows;
}

}  // namespace

// The pixel buffer gets its full size here and keeps it in both modes; a mode set only refills it.
Vga::Vga() : pixels_(static_cast<std::size_t>(kWidth) * kHeight, 0) { SetMode(Mode::Text); }

// The observer is called outside ApplyMode's lock: first while the old screen can still be read,
// then when the cleared one is in place.
void Vga::SetMode(Mode mode) {
  if (observer_ != nullptr) observer_->BeforeModeSet(mode);
  ApplyMode(mode);
  if (observer_ != nullptr) observer_->AfterModeSet(mode);
}

// Puts every part of the screen back to its start-up state, the text records and their row
// counters together, since CountTextRows relies on the two agreeing.
void Vga::ApplyMode(Mode mode) {
  const Lock lock(*this);
  mode_ = mode;
  std::fill(pixels_.begin(), pixels_.end(), 0);
  cells_.fill(Cell{});
  cursor_column_ = 0;
  cursor_row_ = 0;
  palette_ = kDefaultPalette;
  dac_ = kDefaultDac;
  texts_.clear();
  texts_on_row_.fill(0);
  texts_off_screen_ = 0;
  Changed(0, kHeight - 1);
  // Taken after Changed has raised the counter, so a reader that last saw an older generation
  // redraws the whole picture. If the mode set made generation 42, a reader at 41 starts afresh
  // and one at 42 does not.
  mode_generation_ = generation_;
}

Vga::Mode Vga::mode() const {
  const Lock lock(*this);
  return mode_;
}

// The bounds are constants, so the test needs no lock. Pixels off the screen are dropped.
void Vga::SetPixel(int x, int y, uint8_t colour) {
  if (!InScreen(x, y)) return;
  // The program's most frequent call: without the lock it is a handful of instructions.
  if (!shared()) {
    Plot(x, y, colour);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Plot(x, y, colour);
}

// Does for one pixel what Changed does for a range of rows. The caller has checked the bounds and
// holds the mutex if the screen is shared. Storing the same colour again leaves the generation
// alone, so it causes no redraw. Unlike WriteRow and FillRect, this leaves the text records as
// they are.
void Vga::Plot(int x, int y, uint8_t colour) {
  uint8_t& pixel = pixels_[static_cast<std::size_t>(y) * kWidth + x];
  colour &= kForegroundMask;
  if (pixel == colour) return;
  pixel = colour;
  ++generation_;
  row_generation_[static_cast<std::size_t>(y)] = generation_;
  if (notice_armed_) changed_since_armed_ = true;
}

uint8_t Vga::GetPixel(int x, int y) const {
  const Lock lock(*this);
  if (!InScreen(x, y)) return 0;
  return pixels_[static_cast<std::size_t>(y) * kWidth + x];
}

// Fills exactly `width` bytes of `out`, with 0 for each place off the screen. With x = -2 and
// width = 5, first is 0 and last is 3: out[0..1] are cleared and out[2..4] take pixels 0..2.
void Vga::ReadRow(int x, int y, int width, uint8_t* out) const {
  if (width <= 0) return;
  const Lock lock(*this);
  const int first = std::max(x, 0);
  const int last = std::min(x + width, kWidth);
  if (y < 0 || y >= kHeight || first >= last) {
    std::memset(out, 0, static_cast<std::size_t>(width));
    return;
  }
  // Only what lies beside the screen is cleared.
  if (first > x) std::memset(out, 0, static_cast<std::size_t>(first - x));
  std::memcpy(out + (first - x), &pixels_[static_cast<std::size_t>(y) * kWidth + first],
              static_cast<std::size_t>(last - first));
  if (x + width > last) std::memset(out + (last - x), 0, static_cast<std::size_t>(x + width - last));
}

// Clips the row to the screen and masks each colour to 4 bits. A row that ends up as it was raises
// no generation by its pixels, though any text record it covers is still dropped.
void Vga::WriteRow(int x, int y, int width, const uint8_t* in) {
  const Lock lock(*this);
  if (y < 0 || y >= kHeight) return;
  int first = std::max(x, 0);
  int last = std::min(x + width, kWidth);
  uint8_t* row = &pixels_[static_cast<std::size_t>(y) * kWidth];
  // Shifted so that screen column i reads in[i - x], also where the left edge is clipped.
  const uint8_t* from = in - x;
  uint8_t difference = 0;  // an OR of every changed bit: a loop the compiler can widen
  for (int i = first; i < last; ++i) {
    const uint8_t colour = from[i] & kForegroundMask;
    difference |= static_cast<uint8_t>(row[i] ^ colour);
    row[i] = colour;
  }
  // The counters spare a call per row where no text can be met. A text partly above or below the
  // screen is not fully covered by the row counters, so one such text is enough to make the call.
  if (texts_on_row_[static_cast<std::size_t>(y)] != 0 || texts_off_screen_ != 0) DropTexts(first, y, last - 1, y);
  if (difference != 0) Changed(y, y);
}

// All four edges are inclusive; a rectangle that clipping leaves empty changes nothing. The rows
// are stamped without comparing, so filling with the colour already there counts as a change.
void Vga::FillRect(int left, int top, int right, int bottom, uint8_t colour) {
  const Lock lock(*this);
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, kWidth - 1);
  bottom = std::min(bottom, kHeight - 1);
  if (left > right || top > bottom) return;
  colour &= kForegroundMask;
  for (int y = top; y <= bottom; ++y) {
    auto row = pixels_.begin() + static_cast<std::ptrdiff_t>(y) * kWidth;
    std::fill(row + left, row + right + 1, colour);
  }
  DropTexts(left, top, right, bottom);
  Changed(top, bottom);
}

// Writing the same character and attribute again is no change, so a program may repaint its whole
// text screen without causing a redraw.
void Vga::SetCell(int column, int row, Cell cell) {
  const Lock lock(*this);
  if (!InText(column, row)) return;
  Cell& stored = cells_[static_cast<std::size_t>(row) * kTextColumns + column];
  if (stored.character == cell.character && stored.attribute == cell.attribute) return;
  stored = cell;
  Changed(row * kCellHeight, row * kCellHeight + kCellHeight - 1);
}

Vga::Cell Vga::GetCell(int column, int row) const {
  const Lock lock(*this);
  if (!InText(column, row)) return Cell{};
  return cells_[static_cast<std::size_t>(row) * kTextColumns + column];
}

// The cursor is kept as a position only: the rendered picture does not contain it, but a move
// still raises the generation for whoever asks for it. A position outside the text screen leaves
// it where it was.
void Vga::SetCursor(int column, int row) {
  const Lock lock(*this);
  if (!InText(column, row)) return;
  if (column == cursor_column_ && row == cursor_row_) return;
  cursor_column_ = column;
  cursor_row_ = row;
  Changed();
}

int Vga::cursor_column() const {
  const Lock lock(*this);
  return cursor_column_;
}

int Vga::cursor_row() const {
  const Lock lock(*this);
  return cursor_row_;
}

uint8_t Vga::palette_register(int index) const {
  const Lock lock(*this);
  if (index < 0 || index >= static_cast<int>(palette_.size())) return 0;
  return palette_[index];
}

void Vga::SetPaletteRegister(int index, uint8_t value) {
  const Lock lock(*this);
  if (index < 0 || index >= static_cast<int>(palette_.size())) return;
  // The mask keeps the value within DAC entries 0..63, so Colours and the renderers can index dac_
  // with it unchecked: 0x54 is stored as 0x14, entry 20.
  palette_[index] = value & kSixBits;
  Changed();
}

Vga::Rgb6 Vga::dac(int index) const {
  const Lock lock(*this);
  if (index < 0 || index >= static_cast<int>(dac_.size())) return Rgb6{};
  return dac_[index];
}

void Vga::SetDac(int index, Rgb6 colour) {
  const Lock lock(*this);
  if (index < 0 || index >= static_cast<int>(dac_.size())) return;
  dac_[index] = {static_cast<uint8_t>(colour.red & kSixBits), static_cast<uint8_t>(colour.green & kSixBits),
                 static_cast<uint8_t>(colour.blue & kSixBits)};
  Changed();
}

// Each colour goes through two tables: after a mode set, index 6 selects entry 20, {42, 21, 0},
// which comes out as {170, 85, 0}.
std::array<std::array<uint8_t, 3>, 16> Vga::Colours() const {
  const Lock lock(*this);
  std::array<std::array<uint8_t, 3>, 16> colours{};
  for (std::size_t i = 0; i < colours.size(); ++i) {
    const Rgb6& shown = dac_[palette_[i]];
    colours[i] = {To8Bit(shown.red), To8Bit(shown.green), To8Bit(shown.blue)};
  }
  return colours;
}

// A full copy, independent of the screen once returned. Graphics mode copies the pixels; text mode
// draws them from the cells and does not look at pixels_.
Vga::Picture Vga::Render() const {
  const Lock lock(*this);
  Picture picture;
  for (std::size_t i = 0; i < picture.colours.size(); ++i) {
    const Rgb6& shown = dac_[palette_[i]];
    picture.colours[i] = {To8Bit(shown.red), To8Bit(shown.green), To8Bit(shown.blue)};
  }
  picture.width = kWidth;
  if (mode_ == Mode::Graphics) {
    picture.height = kHeight;
    picture.pixels = pixels_;
    return picture;
  }
  picture.height = kTextRows * kCellHeight;
  picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height, 0);
  for (int y = 0; y < picture.height; ++y) RenderTextRow(y, &picture.pixels[static_cast<std::size_t>(y) * kWidth]);
  return picture;
}

// Draws one pixel row across all columns; the caller holds the lock. Attribute 0x1E means
// foreground 14 on background 1, and 0x9E gives the same because the blink bit is masked off. Bit
// 7 of a font byte is the leftmost pixel, so 0x81 lights the two ends of the cell.
void Vga::RenderTextRow(int y, uint8_t* out) const {
  const int row = y / kCellHeight;
  const int line = y % kCellHeight;
  for (int column = 0; column < kTextColumns; ++column) {
    const Cell& cell = cells_[static_cast<std::size_t>(row) * kTextColumns + column];
    const uint8_t foreground = cell.attribute & kForegroundMask;
    const uint8_t background = cell.attribute >> kBackgroundShift & kBackgroundMask;
    const uint8_t bits = fonts::font8x16[cell.character][line];
    for (int x = 0; x < kCellWidth; ++x) out[column * kCellWidth + x] = (bits << x & 0x80) ? foreground : background;
  }
}

// Brings `picture` up to date from generation `since` and returns the generation it now shows, to
// be passed as the next `since` with the same picture. The colours are worked out on every call,
// so a palette change shows even when no row is redrawn.
uint64_t Vga::RenderChanges(Picture& picture, uint64_t since, int* first_row, int* last_row) const {
  const Lock lock(*this);
  for (std::size_t i = 0; i < picture.colours.size(); ++i) {
    const Rgb6& shown = dac_[palette_[i]];
    picture.colours[i] = {To8Bit(shown.red), To8Bit(shown.green), To8Bit(shown.blue)};
  }
  const int height = mode_ == Mode::Graphics ? kHeight : kTextRows * kCellHeight;
  // A picture of another size, or one from before the last mode set, has no rows worth keeping.
  const bool whole = picture.width != kWidth || picture.height != height ||
                     picture.pixels.size() != static_cast<std::size_t>(kWidth) * height ||
                     mode_generation_ > since;
  picture.width = kWidth;
  picture.height = height;
  picture.pixels.resize(static_cast<std::size_t>(kWidth) * height);
  *first_row = 0;
  *last_row = -1;
  for (int y = 0; y < height; ++y) {
    if (!whole && row_generation_[static_cast<std::size_t>(y)] <= since) continue;
    uint8_t* out = &picture.pixels[static_cast<std::size_t>(y) * kWidth];
    if (mode_ == Mode::Graphics) {
      std::memcpy(out, &pixels_[static_cast<std::size_t>(y) * kWidth], kWidth);
    } else {
      RenderTextRow(y, out);
    }
    // The range starts out empty as 0..-1, so the first redrawn row sets both ends. If rows 5 and
    // 9 changed, the result is 5..9; rows 6 to 8 were not copied because the picture already holds
    // them.
    if (*last_row < *first_row) *first_row = y;
    *last_row = y;
  }
  return generation_;
}

// Character codes go out as stored, without conversion or trimming, with a newline after each row.
std::string Vga::TextRows() const {
  const Lock lock(*this);
  std::string text;
  text.reserve((kTextColumns + 1) * kTextRows);
  for (int row = 0; row < kTextRows; ++row) {
    for (int column = 0; column < kTextColumns; ++column)
      text.push_back(static_cast<char>(cells_[static_cast<std::size_t>(row) * kTextColumns + column].character));
    text.push_back('\n');
  }
  return text;
}

// Records a string without drawing it. Older records that the new one's box touches are dropped
// first; the new one is added afterwards, or it would drop itself. The colour is masked before the
// comparison because records hold masked colours.
void Vga::AddText(int x, int y, uint8_t colour, std::string_view text) {
  if (text.empty()) return;
  const Lock lock(*this);
  colour &= kForegroundMask;
  // The same text again, as the redraw of the status area gives it, changes nothing.
  for (const DrawnText& drawn : texts_) {
    if (drawn.x == x && drawn.y == y && drawn.colour == colour && drawn.text == text) return;
  }
  const int right = x + static_cast<int>(text.size()) * kTextGlyphSize - 1;
  DropTexts(x, y, right, y + kTextGlyphSize - 1);
  texts_.push_back({x, y, colour, std::string(text)});
  CountTextRows(texts_.back(), 1);
  Changed();
}

std::vector<Vga::DrawnText> Vga::Texts() const {
  const Lock lock(*this);
  return texts_;
}

// Forgets the records whose box meets the given rectangle, edges included; touching one glyph
// drops the whole string. The caller holds the lock.
void Vga::DropTexts(int left, int top, int right, int bottom) {
  if (texts_.empty() || left > right || top > bottom) return;
  // Most of what is drawn (the strip, the band) lies on rows no text is on.
  const int first = std::max(top, 0);
  const int last = std::min(bottom, kHeight - 1);
  // Row counters cover only rows on the screen, so a text reaching beyond it forces the full
  // search.
  bool any = texts_off_screen_ != 0;
  for (int y = first; y <= last && !any; ++y) any = texts_on_row_[static_cast<std::size_t>(y)] != 0;
  if (!any) return;
  const std::size_t before = texts_.size();
  std::erase_if(texts_, [&](const DrawnText& drawn) {
    const int text_right = drawn.x + static_cast<int>(drawn.text.size()) * kTextGlyphSize - 1;
    const int text_bottom = drawn.y + kTextGlyphSize - 1;
    const bool meets = drawn.x <= right && text_right >= left && drawn.y <= bottom && text_bottom >= top;
    // Taken off before the record goes, keeping the counters equal to the texts still listed.
    if (meets) CountTextRows(drawn, -1);
    return meets;
  });
  if (texts_.size() != before) Changed();
}

// Called with 1 when a text is added and -1 when it is dropped. A text wholly above or below the
// screen gives an empty row range and is counted in texts_off_screen_ alone.
void Vga::CountTextRows(const DrawnText& text, int change) {
  const int first = std::max(text.y, 0);
  const int last = std::min(text.y + kTextGlyphSize - 1, kHeight - 1);
  if (first != text.y || last != text.y + kTextGlyphSize - 1) texts_off_screen_ += change;
  // As a uint16_t, -1 is 65535, which takes one off modulo 65536: 3 + 65535 = 65538, which is 2.
  for (int y = first; y <= last; ++y) texts_on_row_[static_cast<std::size_t>(y)] += static_cast<uint16_t>(change);
}

// Raises the generation once for the whole range, so its rows share one stamp. Rows must lie on
// the screen, as nothing is clipped here; a first row beyond the last stamps none. The caller
// holds the lock.
void Vga::Changed(int first_row, int last_row) {
  ++generation_;
  for (int y = first_row; y <= last_row; ++y) row_generation_[static_cast<std::size_t>(y)] = generation_;
  if (notice_armed_) changed_since_armed_ = true;
}

// Many changes between two flushes give one notice. It is disarmed before the call, so the next
// needs another ArmChangeNotice, and it runs with the lock still held.
void Vga::FlushChangeNotice() {
  const Lock lock(*this);
  if (!notice_armed_ || !changed_since_armed_ || !change_notice_) return;
  notice_armed_ = false;
  changed_since_armed_ = false;
  change_notice_();
}

// A new notice starts disarmed and stays silent until ArmChangeNotice.
void Vga::SetChangeNotice(std::function<void()> notice) {
  const Lock lock(*this);
  change_notice_ = std::move(notice);
  notice_armed_ = false;
  changed_since_armed_ = false;
}

// Only changes after this call count towards the notice; earlier ones show by comparing
// generation().
void Vga::ArmChangeNotice() {
  const Lock lock(*this);
  notice_armed_ = true;
  changed_since_armed_ = false;
}

uint64_t Vga::generation() const {
  const Lock lock(*this);
  return generation_;
}

}  // namespace machine
