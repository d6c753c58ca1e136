// The waterfall in a terminal: which column a tone falls in, the row of half blocks with its
// marks, the tone labels under it, its place in each layout, the mouse's reports decoded, and
// the tuning that clicks, the wheel and the tuning keys ask for, with what a refusal says.
#include "host/terminal/terminal_waterfall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dos/keycodes.h"
#include "dsp/audio_waterfall.h"
#include "dsp/tuning.h"
#include "entry/program_view.h"
#include "host/terminal/terminal_escapes.h"
#include "host/terminal/terminal_keys.h"
#include "host/terminal/terminal_picture.h"
#include "host/terminal/terminal_screen.h"
#include "machine/keyboard.h"
#include "machine/vga.h"
#include "../../tools/vt_screen.h"

namespace host {
namespace {

constexpr double kPassBandHz = 986;
constexpr double kCardToneHz = 845;

// Spectrum rows of `bins` bins `bin_hz` apart at `noise_db`, newest first, with `tones`: a bin,
// the rows (0 the newest) and its level.
struct Tone {
  int bin;
  int first_row;
  int last_row;
  float db;
};
dsp::AudioWaterfall::Rows MakeRows(int rows, int bins, double bin_hz, float noise_db, const std::vector<Tone>& tones) {
  dsp::AudioWaterfall::Rows out;
  out.rows = rows;
  out.bins = bins;
  out.bin_hz = bin_hz;
  out.newest = 100;
  out.db.assign(static_cast<std::size_t>(rows) * bins, noise_db);
  for (const Tone& t : tones) {
    for (int r = t.first_row; r <= t.last_row && r < rows; ++r) out.db[static_cast<std::size_t>(r) * bins + t.bin] = t.db;
  }
  return out;
}

TEST(WaterfallSpan, SpansTheTonesAcrossTheColumnsAsFarAsTheRateAllows) {
  struct Case {
    const char* name;
    int columns;
    double top_hz;
    double low_hz, high_hz;
    std::vector<std::pair<double, int>> tone_columns;  // a tone and its column (-1 outside)
  };
  const Case cases[] = {
      {"80 columns, 35 Hz each", 80, 4000, 200, 3000, {{200, 0}, {234.9, 0}, {235, 1}, {986, 22}, {2999, 79}, {3000, -1}, {199, -1}}},
      {"a capture at 4 kHz stops at 2 kHz", 90, 1995, 200, 1995, {{1994, 89}, {1995, -1}, {1000, 40}}},
      {"one column", 1, 4000, 200, 3000, {{1500, 0}}},
      {"no spectrum", 80, 0, 0, 0, {{1000, -1}}},
      {"a spectrum below the span", 80, 150, 0, 0, {{100, -1}}},
      {"no columns", 0, 4000, 0, 0, {{1000, -1}}},
  };
  for (const Case& c : cases) {
    const WaterfallSpan span = SpanFor(c.columns, c.top_hz);
    EXPECT_DOUBLE_EQ(span.low_hz, c.low_hz) << c.name;
    EXPECT_DOUBLE_EQ(span.high_hz, c.high_hz) << c.name;
    for (const auto& [hz, column] : c.tone_columns) {
      EXPECT_EQ(span.ColumnOf(hz), column) << c.name << ": " << hz << " Hz";
      if (column >= 0) {
        EXPECT_EQ(span.ColumnOf(span.HzAt(column)), column) << c.name << ": a column's own tone";
      }
    }
  }
  EXPECT_EQ(SpanFor(80, 4000).ColumnOf(std::nan("")), -1);
}

// A 80-column waterfall over 7.8 Hz bins (a capture at 8 kHz): a tone 30 dB over the noise in
// the newest rows lights its column's upper half, one in the older rows the lower half, and
// the marks stand at the tones listened to and sent.
TEST(WaterfallRow, ShowsEachToneInItsColumnTheNewerAboveWithTheMarks) {
  constexpr double kBinHz = 8000.0 / 1024;
  constexpr int kBins = 513;
  const WaterfallSpan span = SpanFor(80, (kBins - 1) * kBinHz);
  const int bin_1500 = static_cast<int>(std::lround(1500 / kBinHz));
  const int bin_600 = static_cast<int>(std::lround(600 / kBinHz));
  const int column_1500 = span.ColumnOf(bin_1500 * kBinHz);
  const int column_600 = span.ColumnOf(bin_600 * kBinHz);
  struct Case {
    const char* name;
    std::vector<Tone> tones;
    double listen_hz, send_hz;
    // The levels expected in the tones' columns, newer then older; every other column 0.
    int upper_1500, lower_1500, upper_600, lower_600;
  };
  const Case cases[] = {
      {"a new tone above", {{bin_1500, 0, 1, -50}}, 986, 845, 5, 0, 0, 0},
      {"an older one below", {{bin_600, 2, 3, -40}}, 986, 845, 0, 0, 0, 7},
      {"just over the noise", {{bin_1500, 0, 3, -69}}, 986, 845, 1, 1, 0, 0},
      {"not enough over it", {{bin_1500, 0, 3, -71}}, 986, 845, 0, 0, 0, 0},
      {"in one row of a moment", {{bin_600, 1, 1, -50}}, 1500, 1500, 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    WaterfallInput input;
    input.rows = MakeRows(4, kBins, kBinHz, -80, c.tones);
    input.listen_hz = c.listen_hz;
    input.send_hz = c.send_hz;
    const std::vector<std::vector<int>> levels = WaterfallLevels(input.rows, span);
    ASSERT_EQ(levels.size(), 2u) << c.name;
    for (int column = 0; column < span.columns; ++column) {
      const int upper = column == column_1500 ? c.upper_1500 : column == column_600 ? c.upper_600 : 0;
      const int lower = column == column_1500 ? c.lower_1500 : column == column_600 ? c.lower_600 : 0;
      EXPECT_EQ(levels[0][column], upper) << c.name << ": column " << column;
      EXPECT_EQ(levels[1][column], lower) << c.name << ": column " << column;
    }
    const std::vector<WaterfallCell> row = WaterfallRow(input, span);
    ASSERT_EQ(row.size(), 80u) << c.name;
    const int listen = span.ColumnOf(c.listen_hz);
    const int send = span.ColumnOf(c.send_hz);
    for (int column = 0; column < span.columns; ++column) {
      const WaterfallCell& cell = row[column];
      if (column == listen) {
        EXPECT_EQ(cell.glyph, listen == send ? kBothMarks : kListenMark) << c.name;
        EXPECT_EQ(cell.foreground, kListenMarkColour) << c.name;
      } else if (column == send) {
        EXPECT_EQ(cell.glyph, kSendMark) << c.name;
        EXPECT_EQ(cell.foreground, kSendMarkColour) << c.name;
      } else {
        // A half block in the newer moment's colour over the older one's, a blank when alike.
        EXPECT_EQ(cell.glyph, levels[0][column] == levels[1][column] ? U' ' : U'\u2580') << c.name << ": " << column;
        EXPECT_EQ(cell.foreground, WaterfallColour(levels[0][column])) << c.name << ": " << column;
        EXPECT_EQ(cell.background, WaterfallColour(levels[1][column])) << c.name << ": " << column;
      }
    }
  }
}

// Before any row has come: the background, and the marks.
TEST(WaterfallRow, WithoutRowsShowsTheMarksOnly) {
  const WaterfallSpan span = SpanFor(40, 4000);
  WaterfallInput input;
  input.listen_hz = 1200;
  input.send_hz = 845;
  const std::vector<WaterfallCell> row = WaterfallRow(input, span);
  ASSERT_EQ(row.size(), 40u);
  int marks = 0;
  for (const WaterfallCell& cell : row) {
    EXPECT_EQ(cell.background, WaterfallColour(0));
    marks += cell.glyph != U' ';
  }
  EXPECT_EQ(marks, 2);
  EXPECT_EQ(row[static_cast<std::size_t>(span.ColumnOf(1200))].glyph, kListenMark);
  EXPECT_EQ(row[static_cast<std::size_t>(span.ColumnOf(845))].glyph, kSendMark);
  EXPECT_TRUE(WaterfallRow(input, SpanFor(40, 0)).empty());
}

// Each label's middle on its tone's column, the labels apart, none cut at the edges.
TEST(WaterfallScale, LabelsRoundTonesOnTheirColumns) {
  struct Case {
    int columns;
    double top_hz;
    int step;  // the labels' spacing in Hz
    int first, last;
  };
  const Case cases[] = {
      {80, 4000, 500, 500, 2500}, {120, 4000, 200, 400, 2800}, {240, 4000, 100, 300, 2900},
      {40, 4000, 1000, 1000, 2000}, {90, 1995, 200, 400, 1800},
  };
  for (const Case& c : cases) {
    const WaterfallSpan span = SpanFor(c.columns, c.top_hz);
    const std::string scale = WaterfallScale(span);
    ASSERT_EQ(scale.size(), static_cast<std::size_t>(c.columns));
    std::vector<int> labels;
    for (std::size_t at = 0; at < scale.size();) {
      if (scale[at] == ' ') {
        ++at;
        continue;
      }
      const std::size_t end = scale.find(' ', at);
      const std::string label = scale.substr(at, end == std::string::npos ? std::string::npos : end - at);
      const int hz = std::stoi(label);
      EXPECT_EQ(static_cast<int>(at + label.size() / 2), span.ColumnOf(hz)) << c.columns << ": " << label;
      labels.push_back(hz);
      at += label.size();
    }
    ASSERT_FALSE(labels.empty()) << c.columns;
    EXPECT_EQ(labels.front(), c.first) << c.columns << ": " << scale;
    EXPECT_EQ(labels.back(), c.last) << c.columns << ": " << scale;
    for (std::size_t i = 1; i < labels.size(); ++i) EXPECT_EQ(labels[i] - labels[i - 1], c.step) << c.columns << ": " << scale;
  }
}

// The columns under the receiver's pass band, for the labels' row to show.
TEST(WaterfallScale, MarksTheColumnsTheReceiverHears) {
  struct Case {
    const char* name;
    double listen_hz, width_hz;
    std::pair<int, int> columns;
  };
  const Case cases[] = {
      {"the pass band at its middle", 986, 153, {20, 24}},  // 909.5 to 1062.5 Hz, 35 Hz a column
      {"narrower than a column: the nearest", 986, 10, {22, 22}},
      {"at the span's edge", 210, 153, {0, 1}},
      {"outside the span", 4000, 153, {-1, -1}},
      {"no width", 986, 0, {-1, -1}},
  };
  const WaterfallSpan span = SpanFor(80, 4000);
  for (const Case& c : cases) EXPECT_EQ(HeardColumns(span, c.listen_hz, c.width_hz), c.columns) << c.name;
}

// ---- Its place on the screen --------------------------------------------------------------------

const machine::ProgramView::Screen kScreen = entry::ViewOfProgram().screen;

// The waterfall's rows come out of the band's, or out of rows nothing had: the ticker and the
// legend stay, and everything below the band fits, on every size; and the table of the layouts.
TEST(WaterfallLayout, TakesItsRowsFromTheBandOnly) {
  for (PictureForm form : {PictureForm::Blocks, PictureForm::Sixel}) {
    for (int columns : {40, 80, 120, 300}) {
      for (int rows = 10; rows <= 90; ++rows) {
        for (int typed : {1, 4}) {
          const TerminalSize size{columns, rows, 10, 20};
          const ReceiveLayout without = LayOutReceiveScreen(size, form, typed, kScreen);
          const ReceiveLayout with = LayOutReceiveScreen(size, form, typed, kScreen, true);
          const std::string name = std::to_string(columns) + "x" + std::to_string(rows) + ", " + std::to_string(typed) +
                                   (form == PictureForm::Sixel ? " typed, sixel" : " typed");
          ASSERT_EQ(with.fits, without.fits) << name;
          if (!with.fits) continue;
          EXPECT_EQ(with.legend, without.legend) << name;
          EXPECT_EQ(with.ticker_rows, without.ticker_rows) << name;
          EXPECT_EQ(with.band_row, with.waterfall_row + with.waterfall_rows) << name;
          EXPECT_GE(with.band_rows, std::min(without.band_rows, 4)) << name;
          // Below the band everything fits above the status line, as before.
          const int lower_rows = 1 + typed + (with.legend ? 6 : 0);
          EXPECT_LE(with.lower_row + lower_rows, with.status_row) << name;
          // Rows of the band's, or rows nothing had.
          EXPECT_LE(with.band_rows, without.band_rows) << name;
          EXPECT_GE(with.band_rows + with.waterfall_rows, without.band_rows) << name;
        }
      }
    }
  }
  struct Case {
    const char* name;
    TerminalSize size;
    PictureForm form;
    int waterfall_rows, band_rows, ticker_rows;
    bool legend;
  };
  const Case cases[] = {
      {"80x24", {80, 24}, PictureForm::Blocks, 1, 7, 7, false},
      {"80x25", {80, 25}, PictureForm::Blocks, 1, 8, 7, false},
      {"80x30: with its labels", {80, 30}, PictureForm::Blocks, 2, 12, 7, false},
      {"120x40", {120, 40}, PictureForm::Blocks, 2, 9, 14, true},
      {"60x20: no room", {60, 20}, PictureForm::Blocks, 0, 4, 7, false},
      {"40x13: no room", {40, 13}, PictureForm::Blocks, 0, 4, 0, false},
      {"sixel 80x25: in the rows the band leaves", {80, 25, 10, 20}, PictureForm::Sixel, 2, 8, 0, true},
      {"sixel 63x15: a row of the band's", {63, 15, 10, 20}, PictureForm::Sixel, 1, 5, 0, false},
      {"sixel 80x13: the band at its smallest", {80, 13, 10, 20}, PictureForm::Sixel, 0, 4, 0, false},
  };
  for (const Case& c : cases) {
    const ReceiveLayout layout = LayOutReceiveScreen(c.size, c.form, 1, kScreen, true);
    EXPECT_EQ(layout.waterfall_row, 6) << c.name;
    EXPECT_EQ(layout.waterfall_rows, c.waterfall_rows) << c.name;
    EXPECT_EQ(layout.band_rows, c.band_rows) << c.name;
    EXPECT_EQ(layout.ticker_rows, c.ticker_rows) << c.name;
    EXPECT_EQ(layout.legend, c.legend) << c.name;
  }
}

// The painter puts the waterfall's row right below the header, its labels under it with the
// heard columns marked, and the band below them; without rows to show, none of it.
TEST(WaterfallLayout, ThePainterDrawsItBelowTheHeader) {
  machine::Vga vga;
  vga.SetMode(machine::Vga::Mode::Graphics);
  ScreenPainter painter(PictureForm::Blocks, ColourForm::Direct, kScreen);
  WaterfallInput input;
  input.rows = MakeRows(4, 513, 8000.0 / 1024, -80, {{192, 0, 3, -30}});  // 1500 Hz
  input.listen_hz = 986;
  input.send_hz = 845;
  input.listen_width_hz = 153;
  const TerminalSize size{80, 30};
  vt::Screen screen(80, 30);
  screen.Feed(painter.Paint(vga.Render(), vga.Texts(), "", size, &input));
  const WaterfallSpan span = SpanFor(80, 512 * 8000.0 / 1024);
  EXPECT_EQ(painter.waterfall_span(), span);
  EXPECT_EQ(painter.layout().waterfall_rows, 2);
  EXPECT_EQ(painter.layout().band_row, 8);
  EXPECT_EQ(screen.at(span.ColumnOf(986), 6).glyph, kListenMark);
  EXPECT_EQ(screen.at(span.ColumnOf(845), 6).glyph, kSendMark);
  const vt::Cell& station = screen.at(span.ColumnOf(1500), 6);
  EXPECT_EQ(station.background, (vt::Rgb{255, 255, 255})) << "40 dB over the noise";
  EXPECT_EQ(screen.at(span.ColumnOf(1500) - 3, 6).background, (vt::Rgb{0, 0, 0}));
  const std::string labels = screen.Row(7);
  EXPECT_EQ(labels.find("1000"), static_cast<std::size_t>(span.ColumnOf(1000) - 2)) << labels;
  for (int column = 20; column <= 24; ++column) {
    const bool label = column >= span.ColumnOf(1000) - 2 && column < span.ColumnOf(1000) + 2;
    if (!label) {
      EXPECT_EQ(screen.at(column, 7).glyph, kHeardMark) << column;
    }
  }
  EXPECT_NE(screen.at(19, 7).glyph, kHeardMark);
  EXPECT_NE(screen.at(25, 7).glyph, kHeardMark);

  // No spectrum: the band comes up to the header, as without a waterfall.
  WaterfallInput none;
  painter.Paint(vga.Render(), vga.Texts(), "", size, &none);
  EXPECT_EQ(painter.layout().waterfall_rows, 0);
  EXPECT_EQ(painter.layout().band_row, 6);
  EXPECT_TRUE(painter.waterfall_span().empty());
}

// ---- The mouse's reports --------------------------------------------------------------------------

struct MouseCase {
  const char* name;
  std::string bytes;
  std::vector<MouseReport> reports;
  std::vector<uint16_t> keys;
};

// Reports are never keys, whatever form they come in, and a report that is not one is dropped
// whole: nothing of it becomes a key.
TEST(TerminalDecoder, MouseReportsAreNoKeys) {
  const uint16_t a = dos::BiosKeyForChar('a');
  const MouseCase cases[] = {
      {"a press and its release", "\x1b[<0;12;7M\x1b[<0;12;7m", {{0, false, false, 11, 6}, {0, true, false, 11, 6}}, {}},
      {"the wheel, with Ctrl", "\x1b[<64;1;1M\x1b[<81;3;2M", {{64, false, false, 0, 0}, {65, false, false, 2, 1}}, {}},
      {"a drag", "\x1b[<32;5;5M", {{0, false, true, 4, 4}}, {}},
      {"the largest terminal", "\x1b[<2;1024;512M", {{2, false, false, 1023, 511}}, {}},
      {"between keys", "a\x1b[<0;2;3Ma", {{0, false, false, 1, 2}}, {a, a}},
      {"the older form", "\x1b[M !#a", {{0, false, false, 0, 2}}, {a}},
      {"the older form released", "\x1b[M#((", {{0, true, false, 7, 7}}, {}},
      {"the older form, a byte no report has", "\x1b[M\x01!!a", {}, {a}},
      {"a field missing", "\x1b[<0;5Ma", {}, {a}},
      {"a field empty", "\x1b[<0;;5Ma", {}, {a}},
      {"a field past the last", "\x1b[<0;5;5;Ma", {}, {a}},
      {"row 0", "\x1b[<0;5;0Ma", {}, {a}},
      {"a number too large", "\x1b[<0;99999;5Ma", {}, {a}},
      {"too long to be one", "\x1b[<0;1111111111111111;5Ma", {}, {a}},
      {"another final", "\x1b[<0;5;5Xa", {}, {a}},
  };
  for (const MouseCase& c : cases) {
    TerminalDecoder decoder;
    std::vector<uint16_t> keys;
    for (char byte : c.bytes) decoder.Feed(static_cast<uint8_t>(byte), keys);
    decoder.Flush(keys);
    std::vector<MouseReport> reports;
    decoder.TakeMouse(reports);
    EXPECT_EQ(reports, c.reports) << c.name;
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

// A flood of reports, and one broken off by silence: no keys, and no more kept than the bound.
TEST(TerminalDecoder, AFloodOfReportsIsBoundedAndABrokenOneGivenUp) {
  TerminalDecoder decoder;
  std::vector<uint16_t> keys;
  std::string flood;
  for (int i = 0; i < 5000; ++i) flood += "\x1b[<" + std::to_string(i % 3) + ";" + std::to_string(i % 200 + 1) + ";9M";
  for (char byte : flood) decoder.Feed(static_cast<uint8_t>(byte), keys);
  std::vector<MouseReport> reports;
  decoder.TakeMouse(reports);
  EXPECT_EQ(reports.size(), TerminalDecoder::kMaxMouseReports);
  EXPECT_TRUE(keys.empty());
  reports.clear();
  for (char byte : std::string("\x1b[<0;12")) decoder.Feed(static_cast<uint8_t>(byte), keys);
  EXPECT_TRUE(decoder.Pending());
  decoder.Flush(keys);
  for (char byte : std::string("\x1b[M!")) decoder.Feed(static_cast<uint8_t>(byte), keys);
  decoder.Flush(keys);
  decoder.TakeMouse(reports);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(keys.empty());
}

// ---- Tuning --------------------------------------------------------------------------------------

// A tuner whose waterfall is 80 columns on rows 6 and 7 over a capture at `rate_hz` (0: none
// has come), and what it said.
class TunerTest : public ::testing::Test {
 protected:
  void Make(double rate_hz) {
    tuning_ = std::make_shared<dsp::Tuning>(kPassBandHz);
    spectrum_ = std::make_shared<dsp::AudioWaterfall>();
    if (rate_hz > 0) spectrum_->Start(rate_hz);
    // As the capture path says it.
    if (rate_hz > 0) tuning_->SetCaptureRate(rate_hz);
    tuner_ = std::make_unique<TerminalTuner>(tuning_, spectrum_, kCardToneHz);
    tuner_->SetMessage([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      said_.push_back(line);
    });
    span_ = SpanFor(80, spectrum_->bins() > 0 ? (spectrum_->bins() - 1) * spectrum_->bin_hz() : 0);
    tuner_->Place(6, 2, span_);
  }
  std::vector<std::string> said() {
    std::lock_guard<std::mutex> lock(mutex_);
    return said_;
  }

  std::shared_ptr<dsp::Tuning> tuning_;
  std::shared_ptr<dsp::AudioWaterfall> spectrum_;
  std::unique_ptr<TerminalTuner> tuner_;
  WaterfallSpan span_;
  std::mutex mutex_;
  std::vector<std::string> said_;
};

// Each event in turn from 986 Hz: what it does to the tone listened to and whether it was taken.
TEST_F(TunerTest, ClicksTheWheelAndTheTuningKeysRetune) {
  Make(8000);
  const int column_1500 = span_.ColumnOf(1500);
  const double hz_1500 = std::round(span_.HzAt(column_1500));
  struct Event {
    const char* name;
    std::optional<MouseReport> mouse;
    uint16_t key;
    bool taken;
    double listen_hz;  // after it
  };
  const uint16_t ctrl_left = dos::BiosKeyFor(dos::NamedKey::Left, dos::KeyModifier::Ctrl);
  const uint16_t ctrl_right = dos::BiosKeyFor(dos::NamedKey::Right, dos::KeyModifier::Ctrl);
  const uint16_t alt_left = dos::BiosKeyFor(dos::NamedKey::Left, dos::KeyModifier::Alt);
  const uint16_t alt_right = dos::BiosKeyFor(dos::NamedKey::Right, dos::KeyModifier::Alt);
  const Event events[] = {
      {"a click above the waterfall", MouseReport{0, false, false, column_1500, 5}, 0, false, 986},
      {"a click below it", MouseReport{0, false, false, column_1500, 8}, 0, false, 986},
      {"a click past its right edge", MouseReport{0, false, false, 80, 6}, 0, false, 986},
      {"a release on it", MouseReport{0, true, false, column_1500, 6}, 0, true, 986},
      {"a drag on it", MouseReport{0, false, true, column_1500, 6}, 0, true, 986},
      {"the right button", MouseReport{2, false, false, column_1500, 6}, 0, true, 986},
      {"a click on it", MouseReport{0, false, false, column_1500, 6}, 0, true, hz_1500},
      {"the wheel up on the labels", MouseReport{MouseReport::kWheelUp, false, false, 3, 7}, 0, true, hz_1500 + 10},
      {"the wheel down", MouseReport{MouseReport::kWheelDown, false, false, 70, 6}, 0, true, hz_1500},
      {"Ctrl+Right", std::nullopt, ctrl_right, true, hz_1500 + 10},
      {"Ctrl+Left", std::nullopt, ctrl_left, true, hz_1500},
      {"Alt+Right", std::nullopt, alt_right, true, hz_1500 + 100},
      {"Alt+Left", std::nullopt, alt_left, true, hz_1500},
      {"Left is the program's", std::nullopt, dos::bios_key::kLeft, false, hz_1500},
      {"Right is the program's", std::nullopt, dos::bios_key::kRight, false, hz_1500},
      {"a letter is the program's", std::nullopt, dos::BiosKeyForChar('a'), false, hz_1500},
  };
  for (const Event& e : events) {
    const bool taken = e.mouse ? tuner_->Mouse(*e.mouse) : tuner_->Key(e.key);
    EXPECT_EQ(taken, e.taken) << e.name;
    EXPECT_DOUBLE_EQ(tuning_->listen_hz(), e.listen_hz) << e.name;
  }
  EXPECT_TRUE(said().empty());
  EXPECT_EQ(tuning_->listen_by(), dsp::Tuning::By::kClick);
  EXPECT_EQ(tuner_->Status(), "RX " + std::to_string(static_cast<int>(hz_1500)) + " Hz  TX " +
                                  std::to_string(static_cast<int>(hz_1500)) + " Hz")
      << "a station tuned is answered where it is heard";
  // The clock's estimate goes before the tones, when there is one.
  std::string clock = "clock +1002 ppm, settled";
  tuner_->SetStatusExtra([&clock] { return clock; });
  EXPECT_EQ(tuner_->Status().rfind("clock +1002 ppm, settled  RX ", 0), 0u) << tuner_->Status();
  clock.clear();
  EXPECT_EQ(tuner_->Status().rfind("RX ", 0), 0u) << tuner_->Status();
  // Shown nowhere (the transmit screen): no click is the waterfall's, the keys still tune.
  tuner_->Place(0, 0, {});
  EXPECT_FALSE(tuner_->Mouse({0, false, false, 10, 0}));
  EXPECT_TRUE(tuner_->Key(ctrl_right));
  EXPECT_DOUBLE_EQ(tuning_->listen_hz(), hz_1500 + 10);
}

// A tone the capture cannot hold, and an input that cannot be retuned: the tone stays, and the
// sentence is said.
TEST_F(TunerTest, ARefusedToneIsSaidAndNothingMoves) {
  struct Case {
    const char* name;
    double rate_hz;
    int column;  // clicked on, or -1 for Alt+Right from there
    std::string said;
  };
  const Case cases[] = {
      {"past what a 4 kHz capture holds", 4000, 79,
       "feldhell: a capture at 4000 Hz holds tones up to 1880 Hz: no station at 1989 Hz"},
      {"no capture", 0, 40, "feldhell: this input comes at the receiver's own rate and cannot be retuned"},
  };
  for (const Case& c : cases) {
    said_.clear();
    Make(c.rate_hz);
    const uint16_t alt_right = dos::BiosKeyFor(dos::NamedKey::Right, dos::KeyModifier::Alt);
    if (c.rate_hz > 0) {
      EXPECT_TRUE(tuner_->Mouse({0, false, false, c.column, 6})) << c.name;
    } else {
      EXPECT_FALSE(tuner_->Mouse({0, false, false, c.column, 6})) << c.name << ": no waterfall without a capture";
      EXPECT_TRUE(tuner_->Key(alt_right)) << c.name;
    }
    EXPECT_DOUBLE_EQ(tuning_->listen_hz(), kPassBandHz) << c.name;
    EXPECT_EQ(said(), std::vector<std::string>{c.said}) << c.name;
    EXPECT_EQ(tuner_->Status(), "RX 986 Hz  TX 845 Hz") << c.name;
  }
}

// What the painter is given: whole moments, so that the picture changes with each moment and
// not with each row; the generation changes with a moment and with a tune, and for the text
// screen, which shows no waterfall, with a tune only.
TEST_F(TunerTest, TheWaterfallIsGivenWholeMoments) {
  Make(8000);
  const uint64_t at_start = tuner_->Generation();
  const uint64_t tones_at_start = tuner_->Generation(false);
  std::vector<float> tenth(800, 0.0f);
  spectrum_->Feed(tenth.data(), tenth.size());  // one row
  EXPECT_EQ(tuner_->Input().rows.rows, 0);
  EXPECT_EQ(tuner_->Generation(), at_start);
  for (int i = 0; i < 4; ++i) spectrum_->Feed(tenth.data(), tenth.size());
  const WaterfallInput input = tuner_->Input();
  EXPECT_EQ(input.rows.rows, 4);
  EXPECT_EQ(input.rows.newest, 4u);
  EXPECT_EQ(input.rows.db.size(), static_cast<std::size_t>(4 * input.rows.bins));
  const uint64_t moments = tuner_->Generation();
  EXPECT_NE(moments, at_start);
  EXPECT_EQ(tuner_->Generation(false), tones_at_start) << "the tones alone have not changed";
  ASSERT_TRUE(tuner_->Key(dos::BiosKeyFor(dos::NamedKey::Right, dos::KeyModifier::Ctrl)));
  EXPECT_NE(tuner_->Generation(), moments);
  EXPECT_NE(tuner_->Generation(false), tones_at_start);
}

// The reader hands the mouse's reports and the tuning keys to the tuner, and only the rest to
// the program; a burst of malformed reports types nothing.
TEST_F(TunerTest, TheTerminalsKeysGoToTheTunerOrTheProgram) {
  Make(8000);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  machine::Keyboard keyboard;
  std::vector<uint16_t> codes;
  {
    auto tuner = std::shared_ptr<TerminalTuner>(tuner_.get(), [](TerminalTuner*) {});
    TerminalKeys keys([] {}, fds[0], -1, 0, [](const std::string&) {}, tuner);
    std::string typed = "a\x1b[<0;41;7M\x1b[<0;41;7m\x1b[1;5C";
    for (int i = 0; i < 300; ++i) typed += "\x1b[<0;;7M\x1b[M\x01\x01\x01\x1b[<99999;1;1M";
    typed += "b\x1b[1;3Dc";
    ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    close(fds[1]);
    while (!keys.Ended()) {
      keys.Poll(0, keyboard);
      uint16_t code = 0;
      while (keyboard.Pop(code)) codes.push_back(code);
      std::this_thread::yield();
    }
  }
  close(fds[0]);
  EXPECT_EQ(codes, (std::vector<uint16_t>{dos::BiosKeyForChar('a'), dos::BiosKeyForChar('b'), dos::BiosKeyForChar('c')}));
  EXPECT_DOUBLE_EQ(tuning_->listen_hz(), std::round(span_.HzAt(40)) + 10 - 100);
}

// ---- The status line --------------------------------------------------------------------------------

TEST(TerminalStatusLine, TheTonesStandAtItsRightEnd) {
  struct Case {
    const char* name;
    std::string status;
    int columns;
    bool fresh;
    std::string line;
  };
  const std::string tones = "RX 986 Hz  TX 845 Hz";  // 20 columns
  const Case cases[] = {
      {"nothing else", "", 30, false, "          RX 986 Hz  TX 845 Hz"},
      {"a short status", "feldhell: demo", 40, false, "feldhell: demo      RX 986 Hz  TX 845 Hz"},
      {"a long one cut", "feldhell: the capture device has gone", 40, false, "feldhell: the capt  RX 986 Hz  TX 845 Hz"},
      {"a fresh message whole", "feldhell: the capture device has gone", 40, true, "feldhell: the capture device has gone"},
      {"a fresh one that fits", "feldhell: gone", 40, true, "feldhell: gone      RX 986 Hz  TX 845 Hz"},
      {"cut between characters", "feldhell: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 34, false,
       "feldhell: \xc3\xa9\xc3\xa9  RX 986 Hz  TX 845 Hz"},
      {"too narrow for the tones", "feldhell: demo", 19, false, "feldhell: demo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalScreen::WithTones(c.status, tones, c.columns, c.fresh), c.line) << c.name;
  }
}

}  // namespace
}  // namespace host
