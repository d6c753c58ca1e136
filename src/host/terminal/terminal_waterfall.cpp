/*
 * Turns recent spectrum rows into one row of coloured terminal cells and a line of tone labels,
 * and turns mouse and key input into tuning requests. WaterfallSpan is the shared geometry:
 * colours, marks, labels and clicks all go through its column-to-tone mapping, so they agree. Data
 * runs from Input, which trims the spectrum to whole moments, through WaterfallLevels to
 * WaterfallRow. Mouse claims nothing until Place has given it a span that is not empty and at
 * least one row.
 */
#include "host/terminal/terminal_waterfall.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "dos/keycodes.h"
#include "report/report.h"

namespace host {

namespace {

// A cell rises a level every this many dB, from this far above the noise.
constexpr float kLevelStepDb = 5;
constexpr float kFirstLevelDb = 10;

// Indexed by level, one entry for each. If kWaterfallLevels grows without new colours here, the
// missing entries are zero-filled and the strongest levels turn black.
constexpr std::array<Rgb8, kWaterfallLevels> kLevelColours = {{
    {0, 0, 0},
    {0, 0, 120},
    {0, 60, 200},
    {0, 150, 200},
    {0, 200, 80},
    {220, 220, 0},
    {255, 140, 0},
    {255, 255, 255},
}};

// The label steps tried, finest first, and the columns from one label's tone to the next at
// the least: the widest ("3000") and four blanks.
constexpr int kLabelSteps[] = {50, 100, 200, 250, 500, 1000, 2000};
constexpr int kLabelRoom = 8;

// The foreground paints the top half of the cell and the background the bottom half, which is how
// one cell carries two moments.
constexpr char32_t kUpperHalf = U'\u2580';

}  // namespace

int WaterfallSpan::ColumnOf(double hz) const {
  // The empty test comes first because column_hz() is 0 then and would be divided by. NaN passes
  // both range comparisons, so it needs the finite test before the cast to int.
  if (empty() || !std::isfinite(hz) || hz < low_hz || hz >= high_hz) return -1;
  // With 80 columns over 200 to 3000 Hz a column is 35 Hz wide, so 1000 Hz gives 800 / 35 = 22.9,
  // column 22. The clamp catches a tone just under high_hz that rounds up to `columns`.
  return std::clamp(static_cast<int>((hz - low_hz) / column_hz()), 0, columns - 1);
}

WaterfallSpan SpanFor(int columns, double top_hz) {
  WaterfallSpan span;
  // Written as a negated comparison so that a NaN top is refused too. The default span returned
  // here is empty.
  if (columns <= 0 || !(top_hz > WaterfallSpan::kLowHz)) return span;
  span.low_hz = WaterfallSpan::kLowHz;
  span.high_hz = std::min(WaterfallSpan::kHighHz, top_hz);
  span.columns = columns;
  return span;
}

Rgb8 WaterfallColour(int level) { return kLevelColours[static_cast<std::size_t>(std::clamp(level, 0, kWaterfallLevels - 1))]; }

std::vector<std::vector<int>> WaterfallLevels(const dsp::AudioWaterfall::Rows& rows, const WaterfallSpan& span) {
  std::vector<std::vector<int>> levels;
  if (span.empty() || rows.bins <= 0 || !(rows.bin_hz > 0) ||
      rows.db.size() < static_cast<std::size_t>(rows.rows) * static_cast<std::size_t>(rows.bins)) {
    return levels;
  }
  const auto columns = static_cast<std::size_t>(span.columns);
  // The bins each column takes: those whose middle falls in it, or the nearest one.
  std::vector<int> first(columns);
  std::vector<int> last(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    const double from = span.low_hz + static_cast<double>(c) * span.column_hz();
    const double to = from + span.column_hz();
    // A bin on a border belongs to the column on its right. With 10 Hz bins, 200 to 235 Hz takes
    // bins 20 to 23 and 235 to 270 Hz takes 24 to 26, leaving bin 27 to the next.
    int a = static_cast<int>(std::ceil(from / rows.bin_hz));
    int b = static_cast<int>(std::ceil(to / rows.bin_hz)) - 1;
    // Bins wider than a column can leave it without one. With 50 Hz bins, 305 to 340 Hz gives a =
    // 7 and b = 6, so the bin nearest the middle, 322.5 Hz, is taken: bin 6.
    if (b < a) a = b = static_cast<int>(std::lround((from + to) / 2 / rows.bin_hz));
    first[c] = std::clamp(a, 0, rows.bins - 1);
    last[c] = std::clamp(b, 0, rows.bins - 1);
  }
  // Each moment's strongest bin in each column, over its spectrum rows.
  std::vector<std::vector<float>> strongest(2, std::vector<float>(columns, dsp::AudioWaterfall::kFloorDb));
  // Rows come newest first, so rows 0 and 1 feed moment 0 and rows 2 and 3 feed moment 1.
  for (int r = 0; r < rows.rows && r < kWaterfallSpectrumRows; ++r) {
    const float* row = &rows.db[static_cast<std::size_t>(r) * static_cast<std::size_t>(rows.bins)];
    std::vector<float>& out = strongest[static_cast<std::size_t>(r / kSpectrumRowsPerMoment)];
    for (std::size_t c = 0; c < columns; ++c) {
      for (int b = first[c]; b <= last[c]; ++b) out[c] = std::max(out[c], row[b]);
    }
  }
  // The noise: the level most columns lie at or below, over both moments that came.
  std::vector<float> all;
  // Rounded up, so a half-filled moment counts: 3 rows make 2 moments, 1 row makes 1, none makes
  // 0.
  const int moments = std::min(2, (std::min(rows.rows, kWaterfallSpectrumRows) + kSpectrumRowsPerMoment - 1) /
                                      kSpectrumRowsPerMoment);
  // A moment without rows stays out, since its floor values would pull the noise estimate down.
  for (int m = 0; m < moments; ++m) all.insert(all.end(), strongest[static_cast<std::size_t>(m)].begin(), strongest[static_cast<std::size_t>(m)].end());
  float noise = dsp::AudioWaterfall::kFloorDb;
  if (!all.empty()) {
    // This reorders `all`, which is why it is a copy: `strongest` must keep its column order. Of
    // 160 values the one at index 80 is taken.
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
    noise = all[all.size() / 2];
  }
  levels.assign(2, std::vector<int>(columns, 0));
  for (int m = 0; m < moments; ++m) {
    for (std::size_t c = 0; c < columns; ++c) {
      const float above = strongest[static_cast<std::size_t>(m)][c] - noise;
      // 10 dB above the noise gives level 1, 15 dB gives 2, and 40 dB or more stays at 7.
      levels[static_cast<std::size_t>(m)][c] =
          above < kFirstLevelDb ? 0
                                : std::min(kWaterfallLevels - 1, 1 + static_cast<int>((above - kFirstLevelDb) / kLevelStepDb));
    }
  }
  return levels;
}

std::vector<WaterfallCell> WaterfallRow(const WaterfallInput& input, const WaterfallSpan& span) {
  std::vector<WaterfallCell> cells;
  if (span.empty()) return cells;
  const std::vector<std::vector<int>> levels = WaterfallLevels(input.rows, span);
  cells.resize(static_cast<std::size_t>(span.columns));
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const Rgb8 upper = WaterfallColour(levels.empty() ? 0 : levels[0][c]);
    const Rgb8 lower = WaterfallColour(levels.empty() ? 0 : levels[1][c]);
    // Two equal halves need no half block: a blank shows the background alone.
    cells[c] = upper == lower ? WaterfallCell{U' ', upper, lower} : WaterfallCell{kUpperHalf, upper, lower};
  }
  const int listen = span.ColumnOf(input.listen_hz);
  const int send = span.ColumnOf(input.send_hz);
  auto mark = [&cells](int column, char32_t glyph, const Rgb8& colour) {
    if (column < 0) return;
    WaterfallCell& cell = cells[static_cast<std::size_t>(column)];
    // The mark replaces the newer moment's colour, while the older one stays visible as the
    // background.
    cell = {glyph, colour, cell.background};
  };
  // Sent first, so that in a shared cell the listening mark overwrites it with the glyph for both.
  mark(send, kSendMark, kSendMarkColour);
  mark(listen, listen == send ? kBothMarks : kListenMark, kListenMarkColour);
  return cells;
}

std::string WaterfallScale(const WaterfallSpan& span) {
  if (span.empty()) return {};
  std::string scale(static_cast<std::size_t>(span.columns), ' ');
  int step = 0;
  for (int candidate : kLabelSteps) {
    // At 35 Hz a column, 250 Hz is only 7.1 columns and 500 Hz is 14.3, so the labels run 500,
    // 1000 and so on to 2500.
    if (candidate / span.column_hz() >= kLabelRoom) {
      step = candidate;
      break;
    }
  }
  if (step == 0) return scale;  // not even two labels' room
  int free_from = 0;  // the first column a label may take
  for (int hz = static_cast<int>(std::ceil(span.low_hz / step)) * step; hz < span.high_hz; hz += step) {
    const std::string label = std::to_string(hz);
    const int column = span.ColumnOf(hz);
    const int start = column - static_cast<int>(label.size()) / 2;
    // A label that would touch the one before it or run over either edge is left out whole, never
    // cut.
    if (column < 0 || start < free_from || start + static_cast<int>(label.size()) > span.columns) continue;
    scale.replace(static_cast<std::size_t>(start), label.size(), label);
    free_from = start + static_cast<int>(label.size()) + 1;
  }
  return scale;
}

std::pair<int, int> HeardColumns(const WaterfallSpan& span, double listen_hz, double width_hz) {
  if (span.empty() || !(width_hz > 0) || !std::isfinite(listen_hz)) return {-1, -1};
  const double from = listen_hz - width_hz / 2;
  const double to = listen_hz + width_hz / 2;
  // Measured against the middles of the edge columns, so a band reaching only the outer half of an
  // edge column counts as outside.
  if (to < span.HzAt(0) || from > span.HzAt(span.columns - 1)) return {-1, -1};
  // The first and last column whose middle lies in [from, to]; the nearest when none does.
  int first = std::max(0, static_cast<int>(std::ceil((from - span.low_hz) / span.column_hz() - 0.5)));
  // Column c has its middle at c + 0.5, hence the half taken off. 950 to 1050 Hz at 35 Hz a column
  // gives 21 to 23, whose middles run from 952.5 to 1022.5 Hz.
  int last = std::min(span.columns - 1, static_cast<int>(std::floor((to - span.low_hz) / span.column_hz() - 0.5)));
  if (last < first) first = last = std::clamp(static_cast<int>((listen_hz - span.low_hz) / span.column_hz()), 0, span.columns - 1);
  return {first, last};
}

// ---- TerminalTuner ----------------------------------------------------------------------------

TerminalTuner::TerminalTuner(std::shared_ptr<dsp::Tuning> tuning, std::shared_ptr<const dsp::AudioWaterfall> spectrum,
                             double card_tone_hz, double pass_band_width_hz)
    : tuning_(std::move(tuning)),
      spectrum_(std::move(spectrum)),
      card_tone_hz_(card_tone_hz),
      pass_band_width_hz_(pass_band_width_hz) {}

void TerminalTuner::SetMessage(Message message) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_ = std::move(message);
}

void TerminalTuner::Place(int row, int rows, const WaterfallSpan& span) {
  std::lock_guard<std::mutex> lock(mutex_);
  row_ = row;
  // Zero rows make Mouse decline every report, so an empty span is never clicked on.
  rows_ = span.empty() ? 0 : std::max(rows, 0);
  span_ = span;
}

void TerminalTuner::Tune(double hz) {
  std::string why;
  // Asks for whole Hz. On success nothing is said; `why` is used only after a refusal.
  if (tuning_->Listen(std::round(hz), dsp::Tuning::By::kClick, &why)) return;
  Message message;
  {
    // The callback is copied under the lock and called after it is released, so it may itself call
    // SetMessage or Place without deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    message = message_;
  }
  const std::string line = report::Line(why);
  if (message) {
    message(line);
  } else {
    report::SayLines(line + "\n");
  }
}

bool TerminalTuner::Mouse(const MouseReport& report) {
  WaterfallSpan span;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rows_ == 0 || report.row < row_ || report.row >= row_ + rows_ || report.column < 0 ||
        report.column >= span_.columns) {
      return false;
    }
    // Copied so that the lock is gone before Tune, which takes the same non-recursive mutex.
    span = span_;
  }
  // Releases and motion over the rows are claimed but tune nothing, so one click tunes once.
  if (report.release || report.motion) return true;
  if (report.button == 0) {
    Tune(span.HzAt(report.column));
  } else if (report.button == MouseReport::kWheelUp) {
    // The wheel steps from the tone listened to now, not from the one under the pointer.
    Tune(tuning_->listen_hz() + kWheelStepHz);
  } else if (report.button == MouseReport::kWheelDown) {
    Tune(tuning_->listen_hz() - kWheelStepHz);
  }
  return true;
}

bool TerminalTuner::Key(uint16_t code) {
  struct Step {
    dos::NamedKey key;
    dos::KeyModifier modifier;
    double hz;
  };
  static constexpr Step kSteps[] = {
      {dos::NamedKey::Left, dos::KeyModifier::Ctrl, -kFineStepHz},
      {dos::NamedKey::Right, dos::KeyModifier::Ctrl, kFineStepHz},
      {dos::NamedKey::Left, dos::KeyModifier::Alt, -kCoarseStepHz},
      {dos::NamedKey::Right, dos::KeyModifier::Alt, kCoarseStepHz},
  };
  for (const Step& step : kSteps) {
    if (code != dos::BiosKeyFor(step.key, step.modifier)) continue;
    Tune(tuning_->listen_hz() + step.hz);
    return true;
  }
  return false;
}

WaterfallInput TerminalTuner::Input() const {
  WaterfallInput input;
  input.listen_hz = tuning_->listen_hz();
  input.send_hz = tuning_->send_hz().value_or(card_tone_hz_);
  input.listen_width_hz = pass_band_width_hz_;
  if (!spectrum_) return input;
  // Whole moments only, so that a cell changes once a moment and not with every row.
  input.rows = spectrum_->Latest(kWaterfallSpectrumRows + kSpectrumRowsPerMoment - 1);
  // One row more than needed was asked for, so an unfinished moment can be dropped. If newest is
  // 101, skip is 1 and rows 100 to 97 stay; if it is 100, nothing is skipped.
  const int skip = static_cast<int>(input.rows.newest % kSpectrumRowsPerMoment);
  const int keep = std::min(input.rows.rows - skip, kWaterfallSpectrumRows);
  if (keep <= 0) {
    input.rows.rows = 0;
    input.rows.db.clear();
    return input;
  }
  const auto bins = static_cast<std::ptrdiff_t>(input.rows.bins);
  // The newest row is at the front, so the unfinished moment is erased there, and the resize then
  // cuts the oldest rows from the end.
  input.rows.db.erase(input.rows.db.begin(), input.rows.db.begin() + skip * bins);
  input.rows.db.resize(static_cast<std::size_t>(keep * bins));
  input.rows.rows = keep;
  input.rows.newest -= static_cast<uint64_t>(skip);
  return input;
}

uint64_t TerminalTuner::Generation(bool with_moments) const {
  // Steps once every kSpectrumRowsPerMoment rows, in time with the trimming in Input.
  const uint64_t moments = spectrum_ && with_moments ? spectrum_->rows_made() / kSpectrumRowsPerMoment : 0;
  // The shift binds tighter than the xor: tuning changes sit from bit 40 up and moments below, so
  // 3 changes and 7 moments give 3 * 2^40 + 7.
  return tuning_->changes() << 40 ^ moments;
}

std::string TerminalTuner::Status() const {
  char text[64];
  std::snprintf(text, sizeof text, "RX %.0f Hz  TX %.0f Hz", tuning_->listen_hz(),
                tuning_->send_hz().value_or(card_tone_hz_));
  const std::string extra = status_extra_ ? status_extra_() : std::string();
  return extra.empty() ? std::string(text) : extra + "  " + text;
}

}  // namespace host
