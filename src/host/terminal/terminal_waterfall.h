// The waterfall in a terminal: the captured sound's spectrum as a row of half blocks across the
// terminal's width (two moments a cell, the newer on top), with marks where the receiver
// listens and where the transmitter sends, a row of tone labels below it when there is room,
// and the tuning that a click or the wheel on those rows, or a tuning key, asks for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsp/audio_waterfall.h"
#include "dsp/tuning.h"
#include "host/terminal/terminal_escapes.h"

namespace host {

using Rgb8 = std::array<uint8_t, 3>;

// The tones a waterfall of `columns` cells spans: 200 to 3000 Hz, or up to the spectrum's top
// when the rate holds less. Column c covers [low + c * width, low + (c + 1) * width).
struct WaterfallSpan {
  static constexpr double kLowHz = 200;
  static constexpr double kHighHz = 3000;

  double low_hz = 0;
  double high_hz = 0;
  int columns = 0;

  bool empty() const { return columns <= 0 || high_hz <= low_hz; }
  double column_hz() const { return empty() ? 0 : (high_hz - low_hz) / columns; }
  // The tone in the middle of a column.
  double HzAt(int column) const { return low_hz + (column + 0.5) * column_hz(); }
  // The column a tone falls in; -1 outside the span.
  int ColumnOf(double hz) const;
  bool operator==(const WaterfallSpan&) const = default;
};

// `top_hz`: the highest tone the spectrum has (its last bin); 0 for none, an empty span.
WaterfallSpan SpanFor(int columns, double top_hz);

// What the waterfall row is drawn from.
struct WaterfallInput {
  // The newest rows first (AudioWaterfall::Latest); no bins: no waterfall.
  dsp::AudioWaterfall::Rows rows;
  double listen_hz = 0;
  double send_hz = 0;
  // How wide the receiver's pass band is, around listen_hz (0: not shown).
  double listen_width_hz = 0;
};

// Spectrum rows that make one moment of the waterfall (half a cell): 5 a second.
constexpr int kSpectrumRowsPerMoment = 2;
// The spectrum rows a waterfall row is made of.
constexpr int kWaterfallSpectrumRows = 2 * kSpectrumRowsPerMoment;

// Levels a cell's colour shows, from the noise up.
constexpr int kWaterfallLevels = 8;
// A level's colour: 0 the background, black, to kWaterfallLevels - 1, white.
Rgb8 WaterfallColour(int level);
// The marks' colours (on the waterfall's own).
constexpr Rgb8 kListenMarkColour = {255, 255, 0};
constexpr Rgb8 kSendMarkColour = {255, 80, 80};
// The marks: where the receiver listens, where the transmitter sends, both in one cell.
constexpr char32_t kListenMark = U'\u25BC';  // ▼
constexpr char32_t kSendMark = U'\u25B2';    // ▲
constexpr char32_t kBothMarks = U'\u2666';   // ♦

struct WaterfallCell {
  char32_t glyph = U' ';
  Rgb8 foreground{};
  Rgb8 background{};
  bool operator==(const WaterfallCell&) const = default;
};

// The levels of the waterfall's cells: for each of the two moments (the newer first), each
// column's strongest bin, 1 from 10 dB above the row's noise (the level most columns lie at or
// below) and one more every 5 dB, 0..kWaterfallLevels - 1. Empty without rows.
std::vector<std::vector<int>> WaterfallLevels(const dsp::AudioWaterfall::Rows& rows, const WaterfallSpan& span);

// The waterfall's row: span.columns cells of half blocks (the newer moment above), the marks
// over it at the listened and the sent tones.
std::vector<WaterfallCell> WaterfallRow(const WaterfallInput& input, const WaterfallSpan& span);

// The labels under the waterfall: span.columns characters, each label's tone (a round number
// of Hz) centred on its column, as many as fit with room between them.
std::string WaterfallScale(const WaterfallSpan& span);
// The columns the receiver hears, first and last (-1, -1 when none of them is in the span):
// those whose tones lie within half the width of the tone listened to.
std::pair<int, int> HeardColumns(const WaterfallSpan& span, double listen_hz, double width_hz);
// Under the heard columns, where no label stands, the labels' row shows this.
constexpr char32_t kHeardMark = U'\u2500';  // ─

// The tuning of the terminal: shared by the key reader (the mouse's reports, the tuning keys)
// and the screen (where the waterfall is, what it shows). Any thread.
//
//   a click on the waterfall or its labels   listen at that column's tone
//   the wheel there                          up or down kWheelStepHz
//   Ctrl+Left / Ctrl+Right                   down or up kFineStepHz
//   Alt+Left / Alt+Right                     down or up kCoarseStepHz
//
// The tuning keys are the terminal's own: they never reach the program. A tone the capture
// cannot hold is refused with its sentence, said through the message callback.
class TerminalTuner {
 public:
  static constexpr double kWheelStepHz = 10;
  static constexpr double kFineStepHz = 10;
  static constexpr double kCoarseStepHz = 100;
  using Message = std::function<void(const std::string& line)>;

  // `card_tone_hz`: where the card sends while nothing moved it; `pass_band_width_hz`: how wide
  // the receiver's pass band is.
  TerminalTuner(std::shared_ptr<dsp::Tuning> tuning, std::shared_ptr<const dsp::AudioWaterfall> spectrum,
                double card_tone_hz, double pass_band_width_hz = 0);

  // Where a refused tone is said (a line made by report::Line); by default standard error.
  void SetMessage(Message message);
  // A few words more for the status line, asked at every look (--rx-ppm auto's estimate).
  void SetStatusExtra(std::function<std::string()> extra) { status_extra_ = std::move(extra); }

  // The screen: where the waterfall is now, `rows` of them from `row` (0: not shown).
  void Place(int row, int rows, const WaterfallSpan& span);

  // A mouse report: true when it was on the waterfall (whatever came of it).
  bool Mouse(const MouseReport& report);
  // A key: true when it is a tuning key, taken here.
  bool Key(uint16_t code);

  // What the waterfall shows now.
  WaterfallInput Input() const;
  // Changes whenever what the waterfall or the status shows would: the tones, and (with
  // `moments`) each new moment of the waterfall.
  uint64_t Generation(bool moments = true) const;
  // For the status line: "RX 986 Hz  TX 845 Hz".
  std::string Status() const;

 private:
  void Tune(double hz);

  std::shared_ptr<dsp::Tuning> tuning_;
  std::shared_ptr<const dsp::AudioWaterfall> spectrum_;
  std::function<std::string()> status_extra_;
  const double card_tone_hz_;
  const double pass_band_width_hz_;
  mutable std::mutex mutex_;  // guards what follows
  Message message_;
  int row_ = 0;
  int rows_ = 0;
  WaterfallSpan span_{};
};

}  // namespace host
