#include "host/terminal/terminal_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/terminal/terminal_charset.h"
#include "host/terminal/terminal_session.h"
#include "host/band/text_log.h"
#include "report/report.h"

namespace host {

// ---- Text screen ------------------------------------------------------------------------------

namespace {

// Attribute byte of a text cell:
//   bit  7    6 5 4        3          2 1 0
//        blink background  bright     foreground
// The text colours count blue as bit 0 and red as bit 2; ANSI counts red as bit 0.
constexpr std::array<int, 8> kAnsiColour = {0, 4, 2, 6, 1, 5, 3, 7};

std::string Sgr(uint8_t attribute) {
  int foreground = ((attribute & 0x08) ? 90 : 30) + kAnsiColour[attribute & 0x07];
  int background = 40 + kAnsiColour[(attribute >> 4) & 0x07];
  std::string out = "\x1b[0;" + std::to_string(foreground) + ";" + std::to_string(background);
  if (attribute & 0x80) out += ";5";
  out += "m";
  return out;
}

std::string CursorTo(int column, int row) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

// The line read goes after the status when at least this much of it can be shown.
constexpr int kLeastReadoutColumns = 24;
constexpr std::string_view kReadoutSeparator = " | ";

// A line of the host's own, in the terminal's colours, cut at `columns`.
std::string HostLine(const std::string& text, int columns) {
  std::string out = "\x1b[0m";
  int shown = 0;
  for (std::size_t i = 0; i < text.size() && shown < columns; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    out += byte < 0x20 || byte == 0x7F ? ' ' : static_cast<char>(byte);
    if ((byte & 0xC0) != 0x80) ++shown;  // a UTF-8 character counts once
  }
  if (shown < columns) out += "\x1b[K";
  return out;
}

}  // namespace

std::vector<int> ShownTextRows(const machine::Vga::Cell* cells, int rows, int cursor_row) {
  const int total = machine::Vga::kTextRows;
  auto blank = [cells](int row) {
    for (int column = 0; column < machine::Vga::kTextColumns; ++column) {
      const machine::Vga::Cell& cell = cells[row * machine::Vga::kTextColumns + column];
      const bool empty = cell.character == ' ' || cell.character == 0 || cell.character == 0xFF;
      if (!empty || (cell.attribute & 0x70) != 0) return false;
    }
    return true;
  };
  std::vector<bool> left_out(total, false);
  int shown = total;
  for (int row = 0; row < total && shown > rows; ++row) {
    if (row != cursor_row && blank(row)) {
      left_out[static_cast<std::size_t>(row)] = true;
      --shown;
    }
  }
  std::vector<int> kept;
  for (int row = 0; row < total && static_cast<int>(kept.size()) < std::max(rows, 0); ++row) {
    if (!left_out[static_cast<std::size_t>(row)]) kept.push_back(row);
  }
  return kept;
}

std::string RenderTextScreen(const machine::Vga::Cell* cells, int cursor_column, int cursor_row, int columns, int rows,
                             const std::string& line) {
  columns = std::max(columns, 1);
  rows = std::max(rows, 1);
  // The line takes the row below the screen, or the last one when there is no room below.
  const bool line_below = rows > machine::Vga::kTextRows;
  const std::vector<int> shown =
      ShownTextRows(cells, std::min(machine::Vga::kTextRows, line.empty() || line_below ? rows : rows - 1), cursor_row);
  const int screen_rows = static_cast<int>(shown.size());
  const int screen_columns = std::min(machine::Vga::kTextColumns, columns);
  std::string out;
  out.reserve(12000);
  out += "\x1b[?25l";  // no cursor flying over the screen while it is drawn
  int attribute = -1;
  int cursor_at = -1;  // the terminal row the cursor's row is on
  for (int at = 0; at < screen_rows; ++at) {
    const int row = shown[static_cast<std::size_t>(at)];
    if (row == cursor_row) cursor_at = at;
    out += CursorTo(0, at);
    for (int column = 0; column < screen_columns; ++column) {
      const machine::Vga::Cell& cell = cells[row * machine::Vga::kTextColumns + column];
      if (cell.attribute != attribute) {
        attribute = cell.attribute;
        out += Sgr(cell.attribute);
      }
      out += Cp437ToUtf8(cell.character);
    }
    if (columns > screen_columns) {
      // Whatever stood beyond the screen's 80 columns goes.
      out += "\x1b[0m\x1b[K";
      attribute = -1;
    }
  }
  out += "\x1b[0m";
  if (rows > screen_rows) {
    out += CursorTo(0, screen_rows) + "\x1b[J";
    if (!line.empty()) out += HostLine(line, columns);
  }
  if (cursor_at >= 0 && cursor_column < screen_columns) {
    out += CursorTo(cursor_column, cursor_at);
    out += "\x1b[?25h";
  }
  return out;
}

TerminalScreen::TerminalScreen(const machine::Vga& vga, const machine::ProgramView::Screen& screen, int fd,
                               Settings settings)
    : vga_(vga), fd_(fd), settings_(std::move(settings)), painter_(settings_.form, settings_.colours, screen) {
  if (!settings_.now) settings_.now = [] { return Clock::now(); };
}

TerminalScreen::~TerminalScreen() { OnEnd(); }

TerminalSize SizeFromWindow(const winsize* window, int answered_cell_width_px, int answered_cell_height_px,
                            std::string* refused) {
  refused->clear();
  TerminalSize size;
  if (BelievableCellSize(answered_cell_width_px, answered_cell_height_px)) {
    size.cell_width_px = answered_cell_width_px;
    size.cell_height_px = answered_cell_height_px;
  }
  if (window == nullptr || window->ws_col == 0 || window->ws_row == 0) return size;
  const std::string cells = std::to_string(window->ws_col) + "x" + std::to_string(window->ws_row) + " cells";
  if (!BelievableTerminalSize(window->ws_col, window->ws_row)) {
    *refused = report::Line("the terminal gives its size as ") + cells +
               ", which no real terminal has; the screen is drawn in " +
               std::to_string(size.columns) + "x" + std::to_string(size.rows);
    return size;
  }
  size.columns = window->ws_col;
  size.rows = window->ws_row;
  if (window->ws_xpixel == 0 || window->ws_ypixel == 0) return size;
  const int width = window->ws_xpixel / window->ws_col;
  const int height = window->ws_ypixel / window->ws_row;
  if (!BelievableCellSize(width, height)) {
    *refused = report::Line("the terminal gives its size as ") + std::to_string(window->ws_xpixel) + "x" +
               std::to_string(window->ws_ypixel) + " pixels in " + cells +
               ", which no real terminal has; its cells are taken as " + std::to_string(size.cell_width_px) + "x" +
               std::to_string(size.cell_height_px) + " pixels";
    return size;
  }
  size.cell_width_px = width;
  size.cell_height_px = height;
  return size;
}

TerminalSize TerminalScreen::Size() {
  if (settings_.size) return settings_.size();
  // A terminal that does not say its size is taken for the text screen's.
  winsize window{};
  const bool said = ::ioctl(fd_, TIOCGWINSZ, &window) == 0;
  std::string refused;
  const TerminalSize size =
      SizeFromWindow(said ? &window : nullptr, settings_.cell_width_px, settings_.cell_height_px, &refused);
  // Once: the terminal says it again ten times a second. While the screen holds standard
  // error, that is its status line.
  if (!refused.empty() && !said_size_refused_) {
    said_size_refused_ = true;
    report::SayLines(refused);
  }
  return size;
}

void TerminalScreen::Write(const std::string& text) const { WriteToTerminal(fd_, text); }

void TerminalScreen::OnTick(uint64_t /*micros*/) {
  if (!started_.load(std::memory_order_relaxed)) Start();
}

void TerminalScreen::Start() {
  if (started_.exchange(true)) return;
  saved_terminal.screen_fd = fd_;
  saved_terminal.alternate_screen.store(true);
  Write(std::string(kEnterAlternateScreen));
  if (!settings_.own_thread) return;
  // The painter reads the screen on a thread of its own; this is the drawing thread or the
  // ticks' (then shared already).
  vga_.Share();
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  TakeStandardError();
  paint_thread_ = std::thread([this] { PaintLoop(); });
}

void TerminalScreen::TakeStandardError() {
  // Messages meant for the terminal are shown on its status line; a standard error the user
  // sent elsewhere (a log file) keeps getting them there, as they are written.
  if (!::isatty(STDERR_FILENO)) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  const int real = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (real < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return;
  }
  std::fflush(stderr);
  saved_terminal.kept_bytes.store(0);
  saved_terminal.real_stderr.store(real);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  stderr_pipe_ = pipe_fds[0];
}

void TerminalScreen::ReadStandardError(bool to_end) {
  if (stderr_pipe_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(stderr_pipe_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Kept for the end: the painter's thread is the buffer's only writer.
    const std::size_t kept = saved_terminal.kept_bytes.load(std::memory_order_relaxed);
    const std::size_t take = std::min(static_cast<std::size_t>(got), kKeptMessageBytes - kept);
    std::memcpy(saved_terminal.kept + kept, buffer, take);
    saved_terminal.kept_bytes.store(kept + take, std::memory_order_release);
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        if (!stderr_line_.empty()) AddMessage(stderr_line_);
        stderr_line_.clear();
      } else if (stderr_line_.size() < 1024) {
        stderr_line_ += buffer[i];
      }
    }
    if (!to_end) break;
  }
}

void TerminalScreen::GiveStandardErrorBack() {
  if (stderr_pipe_ < 0) return;
  std::fflush(stderr);
  const int real = saved_terminal.real_stderr.exchange(-1);
  if (real >= 0) {
    // The pipe's only writer goes: what is left in it is read to its end.
    ::dup2(real, STDERR_FILENO);
    ::close(real);
    ReadStandardError(true);
    const std::size_t bytes = saved_terminal.kept_bytes.load(std::memory_order_acquire);
    WriteToTerminal(STDERR_FILENO, std::string_view(saved_terminal.kept, bytes));
  }
  ::close(stderr_pipe_);
  stderr_pipe_ = -1;
}

void TerminalScreen::PaintLoop() {
  Clock::time_point next_paint = settings_.now();
  while (!stopping_.load(std::memory_order_acquire)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_paint - settings_.now());
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {stderr_pipe_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && fds[0].revents != 0) {
      char bytes[64];
      while (::read(wake_pipe_[0], bytes, sizeof bytes) > 0) {
      }
    }
    if (ready > 0 && fds[1].revents != 0) ReadStandardError(false);
    if (stopping_.load(std::memory_order_acquire)) break;
    if (settings_.now() >= next_paint) {
      Paint();
      next_paint = settings_.now() + kPaintPeriod;
    }
  }
}

void TerminalScreen::SetNotice(const std::string& notice) {
  std::lock_guard<std::mutex> lock(notice_mutex_);
  if (notice == notice_) return;
  notice_ = notice;
  ++notice_version_;
}

void TerminalScreen::AddMessage(const std::string& message) {
  std::lock_guard<std::mutex> lock(notice_mutex_);
  message_ = message;
  message_time_ = settings_.now();
  ++notice_version_;
}

std::string TerminalScreen::StatusLine(const std::string& notice, const std::string& message) {
  if (message.empty()) return notice.empty() ? std::string() : report::Line(notice);
  return notice.empty() ? message : message + " (" + notice + ")";
}

void TerminalScreen::SetReadout(const std::string& readout) {
  std::lock_guard<std::mutex> lock(notice_mutex_);
  if (readout == readout_) return;
  readout_ = readout;
  ++notice_version_;
}

std::string TerminalScreen::WithReadout(const std::string& status, const std::string& readout, int columns) {
  if (readout.empty() || columns <= 0) return status;
  if (status.empty()) return ShortReadout(readout, static_cast<std::size_t>(columns));
  const int separator = static_cast<int>(kReadoutSeparator.size());
  const int wanted = static_cast<int>(readout.size());
  // What the status leaves, but at least half the line when the line read needs it: a
  // message stays on the status line until the next, and must not hide the text for good.
  const int room = std::max(columns - static_cast<int>(status.size()) - separator, std::min(wanted, columns / 2));
  if (room < std::min(wanted, kLeastReadoutColumns)) return status;
  // The status cut between two characters (never inside a UTF-8 one), without blanks at the cut.
  std::size_t cut = std::min(status.size(), static_cast<std::size_t>(std::max(columns - room - separator, 0)));
  while (cut > 0 && cut < status.size() && (static_cast<unsigned char>(status[cut]) & 0xC0) == 0x80) --cut;
  std::string shown = status.substr(0, cut);
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  return shown + std::string(kReadoutSeparator) + ShortReadout(readout, static_cast<std::size_t>(room));
}

namespace {
// A count of the UTF-8 characters of `text`.
int Characters(const std::string& text) {
  int count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}
}  // namespace

std::string TerminalScreen::WithTones(const std::string& status, const std::string& tones, int columns,
                                      bool status_first) {
  constexpr int kGap = 2;
  const int tone_columns = Characters(tones);
  if (tones.empty() || columns < tone_columns) return status;
  const int room = columns - tone_columns - kGap;
  const int status_columns = Characters(status);
  if (status_columns > room && status_first) return status;
  // The status cut between two characters, to its room.
  std::string shown;
  int count = 0;
  for (std::size_t i = 0; i < status.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(status[i]) & 0xC0) != 0x80;
    if (starts && count == std::max(room, 0)) break;
    count += starts;
    shown += status[i];
  }
  return shown + std::string(static_cast<std::size_t>(columns - tone_columns - count), ' ') + tones;
}

void TerminalScreen::Paint() {
  std::lock_guard<std::mutex> lock(paint_mutex_);
  if (ended_) return;
  std::string status;
  std::string message;
  std::string readout;
  uint64_t notice_version = 0;
  bool message_fresh = false;
  {
    std::lock_guard<std::mutex> notice_lock(notice_mutex_);
    status = StatusLine(notice_, message_);
    readout = readout_;
    notice_version = notice_version_;
    message_fresh = !message_.empty() && settings_.now() - message_time_ < kMessageTime;
    if (message_fresh) message = message_;
  }
  // A picture the terminal lost (a stop) is drawn anew, whole.
  const uint32_t repaints = saved_terminal.repaints.load();
  if (repaints != shown_repaints_) {
    shown_repaints_ = repaints;
    shown_any_ = false;
    painter_.Forget();
  }
  const TerminalSize size = Size();
  TerminalTuner* tuner = settings_.tuner.get();
  const std::string tones = tuner ? tuner->Status() : std::string();
  const int readout_columns = tones.empty() ? size.columns : size.columns - Characters(tones) - 2;
  status = WithTones(WithReadout(status, readout, readout_columns), tones, size.columns, message_fresh);
  const machine::Vga::Mode mode = vga_.mode();
  const uint64_t generation = vga_.generation();
  // The text screen shows the tones only, not the waterfall.
  const uint64_t tuner_generation = tuner ? tuner->Generation(mode != machine::Vga::Mode::Text) : 0;
  if (shown_any_ && mode == shown_mode_ && generation == shown_generation_ && size == shown_size_ &&
      notice_version == shown_notice_version_ && message_fresh == shown_message_fresh_ &&
      tuner_generation == shown_tuner_generation_) {
    return;
  }
  const bool mode_changed = !shown_any_ || mode != shown_mode_;
  std::string out;
  if (mode == machine::Vga::Mode::Text) {
    if (mode_changed) out += "\x1b[0m\x1b[2J";  // no picture of the graphics screen is left
    painter_.Forget();
    std::array<machine::Vga::Cell, machine::Vga::kTextColumns * machine::Vga::kTextRows> cells;
    for (int row = 0; row < machine::Vga::kTextRows; ++row) {
      for (int column = 0; column < machine::Vga::kTextColumns; ++column) {
        cells[row * machine::Vga::kTextColumns + column] = vga_.GetCell(column, row);
      }
    }
    // Below a screen that fits there is room for the status line; over its last row only a
    // fresh message goes, or word that the terminal is too small.
    std::string line;
    if (size.rows > machine::Vga::kTextRows && size.columns >= machine::Vga::kTextColumns) {
      line = status;
    } else if (!message.empty()) {
      line = message;
    } else if (size.columns < machine::Vga::kTextColumns ||
               static_cast<int>(ShownTextRows(cells.data(), size.rows, vga_.cursor_row()).size()) <
                   machine::Vga::kTextRows) {
      line = TextScreenTooSmall(size);
    }
    out += RenderTextScreen(cells.data(), vga_.cursor_column(), vga_.cursor_row(), size.columns, size.rows, line);
    if (tuner) tuner->Place(0, 0, {});
  } else {
    int first_row = 0;
    int last_row = -1;
    picture_generation_ = vga_.RenderChanges(picture_, picture_generation_, &first_row, &last_row);
    if (tuner) {
      const WaterfallInput waterfall = tuner->Input();
      out += painter_.Paint(picture_, vga_.Texts(), status, size, &waterfall);
      const ReceiveLayout& layout = painter_.layout();
      tuner->Place(layout.waterfall_row, layout.fits ? layout.waterfall_rows : 0, painter_.waterfall_span());
    } else {
      out += painter_.Paint(picture_, vga_.Texts(), status, size);
    }
  }
  Write(out);
  shown_any_ = true;
  shown_mode_ = mode;
  shown_generation_ = generation;
  shown_size_ = size;
  shown_notice_version_ = notice_version;
  shown_tuner_generation_ = tuner_generation;
  shown_message_fresh_ = message_fresh;
}

void TerminalScreen::OnEnd() {
  {
    std::lock_guard<std::mutex> lock(paint_mutex_);
    if (ended_) return;
    ended_ = true;
  }
  // The tuner may outlive the screen: nothing of it is shown now, and it says no more here.
  if (settings_.tuner) {
    settings_.tuner->Place(0, 0, {});
    settings_.tuner->SetMessage({});
  }
  if (paint_thread_.joinable()) {
    stopping_.store(true, std::memory_order_release);
    if (wake_pipe_[1] >= 0) {
      char byte = 0;
      while (::write(wake_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    paint_thread_.join();
  }
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (started_.load() && saved_terminal.alternate_screen.exchange(false)) {
    Write(std::string(kLeaveAlternateScreen));
  }
  GiveStandardErrorBack();
}


}  // namespace host
