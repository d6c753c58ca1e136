#include "host/window/sdl_window.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "host/files/snapshot.h"
#include "host/window/sdl_keymap.h"
#include "host/band/tape.h"
#include "host/band/text_log.h"
#include "machine/keyboard.h"
#include "report/report.h"

namespace host {

// The keys the window has seen and the keyboard buffer has not yet taken. A paste brings more
// than the 16 keys the buffer holds; they wait here, up to the queue's bound, and go in as the
// program takes keys out.
struct SdlKeyQueue {
  std::mutex mutex;
  HostKeyQueue keys;
  std::atomic<std::size_t> waiting{0};  // keys.size(), read without the lock on every tick
  std::atomic<bool> closed{false};
};

namespace {

// The picture is redrawn at most this often, and only when it has changed.
constexpr auto kFramePeriod = std::chrono::microseconds(16667);
// With nothing to draw the loop still looks up this often (the end of the run).
constexpr int kIdleWaitMs = 100;
// The window opens at up to this many times the picture's size, as far as the display allows.
constexpr int kLargestOpeningScale = 2;
// Room left on the display for the window's frame and the desktop's panels.
constexpr int kDesktopMargin = 64;
constexpr int kSmallestWindowWidth = 320;
constexpr int kSmallestWindowHeight = 240;
// The line read at the title's end: the time and the newest three dozen characters (a band
// line holds about 80), which a title bar still shows whole beside the mode.
constexpr std::size_t kTitleReadoutChars = 48;
// The VGA text cursor: scan lines 13 and 14 of the 16-line cell, in the cell's foreground
// colour, 16 frames on and 16 off at the card's 70 Hz.
constexpr int kCursorFirstLine = 13;
constexpr int kCursorLastLine = 14;
constexpr uint64_t kCursorBlinkMs = 229;
constexpr uint8_t kForegroundMask = 0x0F;
// The picture's pixels are the VGA's 16 colour indices, and the tape's marks after them.
constexpr uint8_t kColourIndexMask = 0x1F;
constexpr int kBytesPerPixel = 4;
// More separate changes than this in one frame are sent as the one rectangle around them.
constexpr std::size_t kMostChangedRects = 16;
// The tape's view puts its lines where the Hell band's lines are on the receive screen, the
// current one last, a mark beside each, and a transmission's mark in the two rows above a line.
// The rows between the lines and the columns right of the band are always colour 0 on the
// screen, so nothing of the program's is hidden there.
constexpr int kBandLineGap = 2;
constexpr int kTapeMarkLeft = 632;
constexpr int kTapeMarkRight = 637;

// Hands the window's keys to the buffer on every tick, as many as it has room for.
class WindowKeys : public machine::KeySource {
 public:
  explicit WindowKeys(std::shared_ptr<SdlKeyQueue> queue) : queue_(std::move(queue)) {}

  void Poll(uint64_t /*micros*/, machine::Keyboard& keyboard) override {
    if (queue_->waiting.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->keys.Give(keyboard);
    queue_->waiting.store(queue_->keys.size(), std::memory_order_release);
  }

  bool Ended() const override {
    return queue_->closed.load(std::memory_order_acquire) &&
           queue_->waiting.load(std::memory_order_acquire) == 0;
  }

 private:
  std::shared_ptr<SdlKeyQueue> queue_;
};

bool IsSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

int OpeningScale(int height = machine::Vga::kHeight) {
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) != 0) return 1;
  const int scale = std::min((usable.w - kDesktopMargin) / machine::Vga::kWidth, (usable.h - kDesktopMargin) / height);
  return std::clamp(scale, 1, kLargestOpeningScale);
}

std::string SdlError(const std::string& what) { return what + ": " + SDL_GetError(); }

// What changed between two pictures of the same size: each run of changed rows as one
// rectangle from the leftmost to the rightmost change in it. The receive screen changes in
// a few bands at a time (the spectrum strip, the Hell column being written).
void FindChanges(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, int width,
                 int first_row, int last_row, std::vector<PictureRect>& changed) {
  const std::size_t first = changed.size();
  for (int y = first_row; y <= last_row; ++y) {
    const uint8_t* a = &before[static_cast<std::size_t>(y) * width];
    const uint8_t* b = &after[static_cast<std::size_t>(y) * width];
    if (std::memcmp(a, b, static_cast<std::size_t>(width)) == 0) continue;
    int left = 0;
    while (a[left] == b[left]) ++left;
    int right = width - 1;
    while (a[right] == b[right]) --right;
    if (changed.size() > first && changed.back().y + changed.back().height == y) {
      PictureRect& run = changed.back();
      const int run_right = std::max(run.x + run.width, right + 1);
      run.x = std::min(run.x, left);
      run.width = run_right - run.x;
      ++run.height;
    } else {
      changed.push_back(PictureRect{left, y, right - left + 1, 1});
    }
  }
  if (changed.size() - first <= kMostChangedRects) return;
  PictureRect around = changed[first];
  for (std::size_t i = first + 1; i < changed.size(); ++i) {
    const PictureRect& rect = changed[i];
    const int right = std::max(around.x + around.width, rect.x + rect.width);
    around.x = std::min(around.x, rect.x);
    around.width = right - around.x;
    around.height = rect.y + rect.height - around.y;
  }
  changed.resize(first);
  changed.push_back(around);
}

}  // namespace

PictureRect FitPicture(int output_width, int output_height, int picture_width, int picture_height) {
  if (output_width <= 0 || output_height <= 0 || picture_width <= 0 || picture_height <= 0)
    return PictureRect{};
  const int scale = std::min(output_width / picture_width, output_height / picture_height);
  int width = picture_width * scale;
  int height = picture_height * scale;
  if (scale == 0) {
    // Smaller than the picture: as large as fits, in the picture's proportions.
    if (int64_t{output_width} * picture_height <= int64_t{output_height} * picture_width) {
      width = output_width;
      height = static_cast<int>(int64_t{output_width} * picture_height / picture_width);
    } else {
      height = output_height;
      width = static_cast<int>(int64_t{output_height} * picture_width / picture_height);
    }
  }
  return PictureRect{(output_width - width) / 2, (output_height - height) / 2, width, height};
}

SdlWindow::SdlWindow(machine::Machine& machine, std::string notice)
    : machine_(machine),
      vga_(machine.vga()),
      queue_(std::make_shared<SdlKeyQueue>()),
      translator_(std::make_unique<SdlKeyTranslator>()),
      notice_(std::move(notice)) {
  // The window's loop reads the screen on this thread while the program draws on its own.
  vga_.Share();
  // Signals belong to the process's own handling, which unkeys the transmitter first.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // The screen changes a few rows at a time. The display's own framebuffer (shared memory on
  // X11) is sent just those rows; a framebuffer kept as a texture would be uploaded and the
  // whole window drawn again on every change, which costs far more without a fast GPU.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw std::runtime_error(SdlError("cannot start SDL's video"));
  video_started_ = true;
  const int scale = OpeningScale();
  shown_title_ = Title(vga_.mode());
  window_ = SDL_CreateWindow(shown_title_.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                             machine::Vga::kWidth * scale, machine::Vga::kHeight * scale, SDL_WINDOW_RESIZABLE);
  if (window_ == nullptr) {
    std::string error = SdlError("cannot open a window");
    Release();
    throw std::runtime_error(error);
  }
  SDL_SetWindowMinimumSize(window_, kSmallestWindowWidth, kSmallestWindowHeight);
  SDL_StartTextInput();
  // The loop sleeps until the screen changes: the change's thread wakes it with an event.
  wake_event_ = SDL_RegisterEvents(1);
  if (wake_event_ != static_cast<uint32_t>(-1)) vga_.SetChangeNotice([this] { Wake(); });
  machine_.AddKeySource(std::make_unique<WindowKeys>(queue_));
}

SdlWindow::~SdlWindow() { Release(); }

void SdlWindow::Release() {
  vga_.SetChangeNotice(nullptr);
  if (canvas_ != nullptr) SDL_FreeSurface(canvas_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  canvas_ = nullptr;
  window_ = nullptr;
  if (video_started_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  video_started_ = false;
}

bool SdlWindow::DisplayAvailable(std::string* why) {
  auto fail = [why](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  // A driver asked for by name is taken at its word (the off-screen one in tests, say).
  const bool driver_requested = IsSet("SDL_VIDEODRIVER");
  const bool x11 = IsSet("DISPLAY");
  const bool wayland = IsSet("WAYLAND_DISPLAY");
  if (!driver_requested && !x11 && !wayland)
    return fail("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(SdlError("cannot open the display"));
  const char* current = SDL_GetCurrentVideoDriver();
  const std::string driver = current != nullptr ? current : "";
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  // Without a request SDL falls back to drivers that show nothing (off-screen) or take over
  // the console (KMS): neither is a display for a window.
  if (!driver_requested && driver != "x11" && driver != "wayland") {
    std::string which = x11 ? std::string("DISPLAY=") + std::getenv("DISPLAY")
                            : std::string("WAYLAND_DISPLAY=") + std::getenv("WAYLAND_DISPLAY");
    return fail("cannot open the display (" + which + ")");
  }
  return true;
}

void SdlWindow::SetNotice(std::string notice) {
  {
    std::lock_guard<std::mutex> lock(notice_mutex_);
    notice_ = std::move(notice);
  }
  Wake();
}

void SdlWindow::SetReadout(std::string readout) {
  {
    std::lock_guard<std::mutex> lock(notice_mutex_);
    readout_ = std::move(readout);
  }
  Wake();
}

void SdlWindow::Wake() const {
  if (wake_event_ == static_cast<uint32_t>(-1)) return;
  SDL_Event event{};
  event.type = wake_event_;
  SDL_PushEvent(&event);
}

std::string SdlWindow::Title(machine::Vga::Mode mode) const {
  // The text screen before the receive screen was ever shown is the start-up's: the call-sign
  // prompt (and the messages of a start-up that fails). After it, text is transmit mode.
  if (mode == machine::Vga::Mode::Graphics) seen_receive_screen_ = true;
  const char* name = mode == machine::Vga::Mode::Graphics ? "receive"
                     : seen_receive_screen_      ? "transmit"
                                                 : "station set-up";
  std::string tape;
  if (tape_bottom_ != kLive && mode == machine::Vga::Mode::Graphics) {
    const std::shared_ptr<const TapeLine> line = tape_->line(static_cast<std::size_t>(tape_bottom_));
    const std::size_t back = tape_lines_back();
    tape = " (tape: " + std::to_string(back) + (back == 1 ? " line" : " lines") + " back, " +
           (line ? line->began : std::string()) + ")";
  }
  // What the window tuned, or the tone it refused.
  std::string tuned;
  if (!refusal_.empty()) {
    tuned = " (" + refusal_ + ")";
  } else if (tuning_ && (tuning_->listen_by() == dsp::Tuning::By::kClick || tuning_->listen_by() == dsp::Tuning::By::kAuto)) {
    char text[64];
    std::snprintf(text, sizeof text, " (listening at %.0f Hz)", tuning_->listen_hz());
    tuned = text;
  }
  const std::string extra = status_extra_ ? status_extra_() : std::string();
  if (!extra.empty()) tuned += " (" + extra + ")";
  std::lock_guard<std::mutex> lock(notice_mutex_);
  const std::string readout = readout_.empty() ? std::string() : " | " + ShortReadout(readout_, kTitleReadoutChars);
  return report::Line(name) + tape + tuned + notice_ + readout;
}

void SdlWindow::Loop() {
  using Clock = std::chrono::steady_clock;
  auto next_frame = Clock::now();
  // Whether a change waits to be drawn. The program's thread wakes the loop once it has drawn
  // and is about to wait (Vga::FlushChangeNotice), so a frame of the receiver is drawn whole.
  bool changed = false;
  while (!machine_.Finished()) {
    const auto now = Clock::now();
    if (!changed && Stale()) changed = true;
    int timeout_ms = kIdleWaitMs;
    if (changed) {
      timeout_ms = static_cast<int>(std::max<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(next_frame - now).count(), 0));
    } else if (vga_.mode() == machine::Vga::Mode::Text) {
      // The cursor blinks on its own.
      const uint64_t ms = SDL_GetTicks64();
      timeout_ms = static_cast<int>(kCursorBlinkMs - ms % kCursorBlinkMs);
    }
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, timeout_ms) != 0) {
      HandleEvent(event);
      // The wait has just fetched what the display sent; take the rest without asking again.
      while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0)
        HandleEvent(event);
      FinishEvents();
    }
    SayDroppedKeys();
    const auto after = Clock::now();
    if (!changed && Stale()) changed = true;
    if (changed && after >= next_frame) {
      Refresh();
      changed = false;
      // A hidden or minimized window shows nothing: it is looked at again now and then, and at
      // once when it comes back (its events wake the loop).
      const bool hidden = SDL_GetWindowFlags(window_) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED);
      next_frame = after + (hidden ? std::chrono::milliseconds(kIdleWaitMs) : kFramePeriod);
    }
  }
}

bool SdlWindow::Stale() const {
  const machine::Vga::Mode mode = vga_.mode();
  if (!shown_any_ || full_redraw_ || vga_.generation() != shown_generation_) return true;
  if (tape_bottom_ != drawn_tape_bottom_) return true;
  if (PanelStale()) return true;
  if (Title(mode) != shown_title_) return true;
  return mode == machine::Vga::Mode::Text && CursorShown() != shown_cursor_;
}

bool SdlWindow::CursorShown() const { return SDL_GetTicks64() / kCursorBlinkMs % 2 == 0; }

void SdlWindow::PumpEvents() {
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) HandleEvent(event);
  FinishEvents();
  SayDroppedKeys();
}

void SdlWindow::FinishEvents() {
  translator_->Flush(pending_keys_);
  if (pending_keys_.empty() && pasted_left_out_ == 0) return;
  std::lock_guard<std::mutex> lock(queue_->mutex);
  queue_->keys.Add(pending_keys_);
  queue_->keys.CountDropped(pasted_left_out_);
  queue_->waiting.store(queue_->keys.size(), std::memory_order_release);
  pending_keys_.clear();
  pasted_left_out_ = 0;
}

void SdlWindow::SayDroppedKeys() {
  DroppedKeys dropped;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    dropped = queue_->keys.TakeDropped();
  }
  unsaid_dropped_.past_bound += dropped.past_bound;
  unsaid_dropped_.ahead += dropped.ahead;
  // Held while a flood still overflows the queue, so that it is said once, when it stops.
  if (dropped.past_bound > 0 || unsaid_dropped_.total() == 0) return;
  const std::string message = DroppedKeysMessage("the window", unsaid_dropped_, HostKeyQueue::kCapacity);
  unsaid_dropped_ = {};
  report::Say(message);
  SetNotice(" (" + message + ")");
}

void SdlWindow::HandleEvent(const SDL_Event& event) {
  switch (event.type) {
    case SDL_QUIT:
      Close();
      break;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          Close();
          break;
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
          // What the window shows now is stale or gone.
          full_redraw_ = true;
          break;
        default:
          break;
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (event.button.button != SDL_BUTTON_LEFT) break;
      if (const std::optional<double> hz = PanelHz(event.button.x, event.button.y, false)) {
        // The station clicked on goes to the pass band's middle.
        TuneTo(*hz);
        dragging_ = true;
      }
      break;
    case SDL_MOUSEMOTION:
      if (!dragging_) break;
      if ((event.motion.state & SDL_BUTTON_LMASK) == 0) {
        dragging_ = false;
        break;
      }
      if (const std::optional<double> hz = PanelHz(event.motion.x, event.motion.y, true)) TuneTo(*hz);
      break;
    case SDL_MOUSEBUTTONUP:
      if (event.button.button == SDL_BUTTON_LEFT) dragging_ = false;
      break;
    case SDL_MOUSEWHEEL: {
      const int steps = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.y : event.wheel.y;
      // Over the waterfall the wheel tunes: up is higher.
      if (PanelHz(event.wheel.mouseX, event.wheel.mouseY, false)) {
        if (steps != 0) TuneTo(tuning_->listen_hz() + steps * kWheelStepHz);
        break;
      }
      // The wheel is the window's own: it moves the tape's view and never makes a key.
      if (!tape_ || vga_.mode() != machine::Vga::Mode::Graphics || !OverBand(event.wheel.mouseX, event.wheel.mouseY))
        break;
      ScrollTape(steps);
      break;
    }
    case SDL_KEYDOWN: {
      ReturnToLive();
      const SdlKeyCommand command =
          translator_->KeyDown(event.key.keysym.sym, event.key.keysym.mod, pending_keys_);
      if (event.key.repeat != 0) break;
      if (command == SdlKeyCommand::ToggleFullScreen) ToggleFullScreen();
      if (command == SdlKeyCommand::Paste) Paste();
      break;
    }
    case SDL_TEXTINPUT:
      translator_->TextInput(event.text.text, pending_keys_);
      break;
    default:
      break;
  }
}

void SdlWindow::Close() {
  queue_->closed.store(true, std::memory_order_release);
  machine_.RequestStop();
}

void SdlWindow::Paste() {
  if (!SDL_HasClipboardText()) return;
  char* text = SDL_GetClipboardText();
  if (text == nullptr) return;
  // No more than the queue can hold is made into keys, however large the clipboard.
  std::size_t left_out = 0;
  std::vector<uint16_t> keys = BiosKeysForText(text, HostKeyQueue::kCapacity, &left_out);
  SDL_free(text);
  pending_keys_.insert(pending_keys_.end(), keys.begin(), keys.end());
  pasted_left_out_ += left_out;
}

void SdlWindow::ToggleFullScreen() {
  const bool full = (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0;
  SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
  full_redraw_ = true;
}

void SdlWindow::Refresh() {
  const machine::Vga::Mode mode = vga_.mode();
  std::string title = Title(mode);
  if (title != shown_title_) {
    SDL_SetWindowTitle(window_, title.c_str());
    shown_title_ = std::move(title);
  }
  if (SDL_GetWindowFlags(window_) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) return;
  const bool cursor = mode == machine::Vga::Mode::Text && CursorShown();
  // Armed, then read before the picture is taken: a change that lands in between is drawn
  // next time, and wakes the loop for it.
  vga_.ArmChangeNotice();
  const uint64_t generation = vga_.generation();
  if (shown_any_ && !full_redraw_ && generation == shown_generation_ && cursor == shown_cursor_ &&
      tape_bottom_ == drawn_tape_bottom_ && !PanelStale())
    return;
  const std::vector<SDL_Rect>& rects = Draw(cursor);
  if (!rects.empty()) {
    SDL_UpdateWindowSurfaceRects(window_, rects.data(), static_cast<int>(rects.size()));
    ++frames_presented_;
  }
  shown_any_ = true;
  shown_generation_ = generation;
  shown_cursor_ = cursor;
}

bool SdlWindow::SaveLastFrame(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // The final screen, not the tape.
  ReturnToLive();
  // Only what changed since the frame before is drawn, as in the loop; then the window shows
  // all of it, whether the screen changed or not.
  Draw(false);
  if (SDL_UpdateWindowSurface(window_) != 0) {
    *error = SdlError("cannot present the window's last picture");
    return false;
  }
  ++frames_presented_;
  SDL_Surface* surface = SDL_GetWindowSurface(window_);
  SDL_Surface* rgb =
      surface != nullptr ? SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_RGB24, 0) : nullptr;
  if (rgb == nullptr) {
    *error = SdlError("cannot read the window's picture for " + path);
    return false;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(rgb->w) * 3;
  std::vector<uint8_t> pixels(row_bytes * static_cast<std::size_t>(rgb->h));
  const auto* in = static_cast<const uint8_t*>(rgb->pixels);
  for (int y = 0; y < rgb->h; ++y) {
    std::memcpy(&pixels[row_bytes * static_cast<std::size_t>(y)],
                in + static_cast<std::ptrdiff_t>(y) * rgb->pitch, row_bytes);
  }
  const int width = rgb->w;
  const int height = rgb->h;
  SDL_FreeSurface(rgb);
  return SaveRgbPng(width, height, pixels, path, error);
}

void SdlWindow::TakePicture(std::vector<PictureRect>& changed) {
  // Only the rows the VGA has changed since the last picture are rendered and compared.
  int first_row = 0;
  int last_row = -1;
  // Back from the tape's view: the band's rows as the screen has them, rendered again.
  if (tape_bottom_ == kLive && drawn_tape_bottom_ != kLive) rendered_generation_ = 0;
  rendered_generation_ = vga_.RenderChanges(next_, rendered_generation_, &first_row, &last_row);
  if (tape_bottom_ != kLive) {
    if (next_.height != machine::Vga::kHeight) {
      // The transmit screen has no band: the view is live again, and the next receive screen
      // is rendered whole anyway (a mode set).
      tape_bottom_ = kLive;
    } else {
      DrawTape(next_);
      const int tape_view_top = band_.first_line_top() - kBandLineGap;
      if (last_row < first_row) first_row = last_row = tape_view_top;
      first_row = std::min(first_row, tape_view_top);
      last_row = std::max(last_row, band_.band_last_row);
    }
  }
  if (!picture_valid_ || shown_.width != next_.width || shown_.height != next_.height) {
    // A picture of another size sits elsewhere in the window.
    full_redraw_ = true;
    shown_ = next_;
    picture_valid_ = true;
    return;
  }
  if (shown_.colours != next_.colours) {
    changed.push_back(PictureRect{0, 0, next_.width, next_.height});
    shown_.colours = next_.colours;
  } else {
    FindChanges(shown_.pixels, next_.pixels, next_.width, first_row, last_row, changed);
  }
  if (last_row >= first_row) {
    const auto from = static_cast<std::ptrdiff_t>(first_row) * next_.width;
    const auto to = static_cast<std::ptrdiff_t>(last_row + 1) * next_.width;
    std::copy(next_.pixels.begin() + from, next_.pixels.begin() + to, shown_.pixels.begin() + from);
  }
}

void SdlWindow::DrawScaled(SDL_Surface* canvas, const SDL_Rect& to) {
  auto* pixels = static_cast<uint8_t*>(canvas->pixels);
  int previous_source_row = -1;
  const uint32_t* previous_row = nullptr;
  for (int y = to.y; y < to.y + to.h; ++y) {
    auto* out = reinterpret_cast<uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * canvas->pitch) + to.x;
    const int source_row = static_cast<int>(int64_t{y - fit_.y} * shown_.height / fit_.height);
    if (source_row == previous_source_row) {
      // The rows a picture row is enlarged to are copies of its first.
      std::memcpy(out, previous_row, static_cast<std::size_t>(to.w) * sizeof(uint32_t));
      continue;
    }
    const uint8_t* in = &shown_.pixels[static_cast<std::size_t>(source_row) * shown_.width];
    const int* columns = &source_columns_[static_cast<std::size_t>(to.x - fit_.x)];
    for (int x = 0; x < to.w; ++x) out[x] = mapped_[in[columns[x]] & kColourIndexMask];
    previous_source_row = source_row;
    previous_row = out;
  }
}

const std::vector<SDL_Rect>& SdlWindow::Draw(bool cursor_shown) {
  updated_.clear();
  SDL_Surface* target = SDL_GetWindowSurface(window_);
  if (target == nullptr) return updated_;
  if (target != target_ || target->w != target_width_ || target->h != target_height_) {
    target_ = target;
    target_width_ = target->w;
    target_height_ = target->h;
    full_redraw_ = true;
    if (canvas_ != nullptr) SDL_FreeSurface(canvas_);
    canvas_ = nullptr;
    if (target->format->BytesPerPixel != kBytesPerPixel) {
      canvas_ = SDL_CreateRGBSurfaceWithFormat(0, target->w, target->h, kBytesPerPixel * 8,
                                               SDL_PIXELFORMAT_RGB888);
      if (canvas_ == nullptr) return updated_;
    }
  }
  SDL_Surface* canvas = canvas_ != nullptr ? canvas_ : target;

  std::vector<PictureRect> changed;
  TakePicture(changed);
  drawn_tape_bottom_ = tape_bottom_;
  const int width = shown_.width;
  const int height = shown_.height;
  // The screen, and the waterfall's panel under it at the same scale.
  const int panel_height = spectrum_ ? kWaterfallPanelHeight : 0;
  const PictureRect both = FitPicture(canvas->w, canvas->h, width, height + panel_height);
  PictureRect fit = both;
  PictureRect panel{};
  int scale = both.width / width;  // 0 when shrunk to fit
  if (panel_height > 0) {
    fit.height = scale > 0 ? height * scale : static_cast<int>(int64_t{both.height} * height / (height + panel_height));
    panel = PictureRect{both.x, both.y + fit.height, both.width, both.height - fit.height};
  }
  if (!(panel == panel_)) {
    panel_ = panel;
    panel_scale_ = std::max(scale, 1);
    full_redraw_ = true;
  }
  if (!(fit == fit_) || source_columns_.size() != static_cast<std::size_t>(fit.width)) {
    fit_ = fit;
    source_columns_.resize(static_cast<std::size_t>(fit.width));
    for (int x = 0; x < fit.width; ++x)
      source_columns_[static_cast<std::size_t>(x)] = static_cast<int>(int64_t{x} * width / fit.width);
    full_redraw_ = true;
  }
  for (int i = 0; i < 16; ++i) {
    const auto& rgb = shown_.colours[static_cast<std::size_t>(i)];
    mapped_[i] = SDL_MapRGB(canvas->format, rgb[0], rgb[1], rgb[2]);
  }
  for (int i = kTapeMargin; i < kTapeColourCount; ++i) {
    const auto& rgb = kTapeMarkColours[static_cast<std::size_t>(i - kTapeMargin)];
    mapped_[i] = SDL_MapRGB(canvas->format, rgb[0], rgb[1], rgb[2]);
  }

  const bool text = height == machine::Vga::kTextRows * machine::Vga::kCellHeight;
  const bool cursor_on = text && cursor_shown;
  const int column = cursor_on ? vga_.cursor_column() : 0;
  const int row = cursor_on ? vga_.cursor_row() : 0;
  if (cursor_drawn_ && text && (!cursor_on || column != cursor_column_ || row != cursor_row_)) {
    // The cell the cursor leaves shows its character again.
    changed.push_back(PictureRect{cursor_column_ * machine::Vga::kCellWidth, cursor_row_ * machine::Vga::kCellHeight,
                                  machine::Vga::kCellWidth, machine::Vga::kCellHeight});
  }

  if (full_redraw_ || scale == 0) {
    SDL_FillRect(canvas, nullptr, SDL_MapRGB(canvas->format, 0, 0, 0));
    if (fit.width > 0 && fit.height > 0) DrawScaled(canvas, SDL_Rect{fit.x, fit.y, fit.width, fit.height});
    if (spectrum_) DrawPanel(canvas, panel_scale_);
    updated_.push_back(SDL_Rect{0, 0, canvas->w, canvas->h});
    full_redraw_ = false;
  } else {
    if (spectrum_ && PanelStale()) {
      DrawPanel(canvas, panel_scale_);
      updated_.push_back(SDL_Rect{panel_.x, panel_.y, panel_.width, panel_.height});
    }
    for (const PictureRect& rect : changed) {
      const SDL_Rect to{fit.x + rect.x * scale, fit.y + rect.y * scale, rect.width * scale,
                        rect.height * scale};
      DrawScaled(canvas, to);
      updated_.push_back(to);
    }
  }

  if (cursor_on) {
    const uint8_t foreground = vga_.GetCell(column, row).attribute & kForegroundMask;
    // The cursor's edges in the picture, carried into the window by the picture's own scale.
    const int left = column * machine::Vga::kCellWidth;
    const int right = left + machine::Vga::kCellWidth;
    const int top = row * machine::Vga::kCellHeight + kCursorFirstLine;
    const int bottom = row * machine::Vga::kCellHeight + kCursorLastLine + 1;
    const int x0 = fit.x + left * fit.width / width;
    const int x1 = fit.x + right * fit.width / width;
    const int y0 = fit.y + top * fit.height / height;
    const int y1 = fit.y + bottom * fit.height / height;
    SDL_Rect cursor{x0, y0, x1 - x0, y1 - y0};
    SDL_FillRect(canvas, &cursor, mapped_[foreground]);
    updated_.push_back(cursor);
  }
  cursor_drawn_ = cursor_on;
  cursor_column_ = column;
  cursor_row_ = row;

  if (canvas_ != nullptr) {
    for (SDL_Rect rect : updated_) SDL_BlitSurface(canvas_, &rect, target, &rect);
  }
  return updated_;
}

void SdlWindow::SetTape(std::shared_ptr<const TapeHistory> tape, const machine::ProgramView::Screen& band) {
  tape_ = std::move(tape);
  band_ = band;
}

std::size_t SdlWindow::tape_lines_back() const {
  if (tape_bottom_ == kLive) return 0;
  return tape_->size() - static_cast<std::size_t>(tape_bottom_);
}

void SdlWindow::ScrollTape(int lines) {
  if (!tape_ || lines == 0) return;
  const auto count = static_cast<int64_t>(tape_->size());
  if (count == 0) return;
  // Live, the band shows the newest line just above the current one: one step back puts it
  // in the current line's place.
  const int64_t bottom = (tape_bottom_ == kLive ? count : tape_bottom_) - lines;
  if (bottom >= count) {
    ReturnToLive();
    return;
  }
  // No further back than the oldest line in the top place.
  tape_bottom_ = std::max(bottom, std::min<int64_t>(band_.lines() - 1, count - 1));
}

void SdlWindow::ReturnToLive() { tape_bottom_ = kLive; }

void SdlWindow::ToSurface(int& x, int& y) const {
  // The pointer is in the window's coordinates, the picture in its surface's pixels: on a
  // high-resolution display they differ.
  int width = 0;
  int height = 0;
  SDL_GetWindowSize(window_, &width, &height);
  if (width > 0 && height > 0 && target_width_ > 0 && target_height_ > 0) {
    x = static_cast<int>(int64_t{x} * target_width_ / width);
    y = static_cast<int>(int64_t{y} * target_height_ / height);
  }
}

bool SdlWindow::OverBand(int window_x, int window_y) const {
  if (!picture_valid_ || shown_.height != machine::Vga::kHeight || fit_.width <= 0 || fit_.height <= 0) return false;
  ToSurface(window_x, window_y);
  if (window_x < fit_.x || window_y < fit_.y) return false;
  const int64_t x = int64_t{window_x - fit_.x} * shown_.width / fit_.width;
  const int64_t y = int64_t{window_y - fit_.y} * shown_.height / fit_.height;
  return x < shown_.width && y >= band_.first_line_top() - kBandLineGap && y <= band_.band_last_row;
}

void SdlWindow::DrawTape(machine::Vga::Picture& picture) const {
  for (int slot = 0; slot < band_.lines(); ++slot) {
    const int64_t index = tape_bottom_ - (band_.lines() - 1 - slot);
    const std::shared_ptr<const TapeLine> line =
        index >= 0 ? tape_->line(static_cast<std::size_t>(index)) : nullptr;
    const int top = band_.first_line_top() + slot * band_.line_pitch;
    const uint8_t above = line && !line->transmission.empty() ? kTapeTransmission : 0;
    for (int y = top - kBandLineGap; y < top; ++y)
      std::fill_n(&picture.pixels[static_cast<std::size_t>(y) * picture.width], TapeLine::kColumns, above);
    for (int y = 0; y < TapeLine::kRows; ++y) {
      uint8_t* row = &picture.pixels[static_cast<std::size_t>(top + y) * picture.width];
      if (line) {
        std::copy_n(&line->pixels[static_cast<std::size_t>(y) * TapeLine::kColumns], TapeLine::kColumns, row);
      } else {
        std::fill_n(row, TapeLine::kColumns, 0);
      }
      std::fill(row + kTapeMarkLeft, row + kTapeMarkRight + 1, line ? kTapeMarginText : 0);
    }
  }
}

void SdlWindow::SetBand(std::shared_ptr<const dsp::AudioWaterfall> spectrum, std::shared_ptr<dsp::Tuning> tuning,
                        double pass_band_width_hz, double card_tone_hz) {
  if (!spectrum || !tuning) return;
  spectrum_ = std::move(spectrum);
  tuning_ = std::move(tuning);
  pass_band_width_hz_ = pass_band_width_hz;
  card_tone_hz_ = card_tone_hz;
  // The window grows to hold the panel, the screen keeping its scale.
  const int height = machine::Vga::kHeight + kWaterfallPanelHeight;
  const int scale = OpeningScale(height);
  SDL_SetWindowSize(window_, machine::Vga::kWidth * scale, height * scale);
  full_redraw_ = true;
}

std::optional<double> SdlWindow::PanelHz(int window_x, int window_y, bool anywhere) const {
  if (!spectrum_ || !panel_axis_.valid() || panel_.width <= 0 || panel_.height <= 0) return std::nullopt;
  ToSurface(window_x, window_y);
  int x = window_x - panel_.x;
  const int y = window_y - panel_.y;
  if (anywhere) {
    x = std::clamp(x, 0, panel_.width - 1);
  } else if (x < 0 || x >= panel_.width || y < 0 || y >= panel_.height) {
    return std::nullopt;
  }
  return panel_axis_.HzAt(x);
}

void SdlWindow::TuneTo(double hz) {
  // The capture path says its rate, which bounds what can be tuned; before it has (an input
  // that cannot be moved), every tone is refused with the reason.
  std::string why;
  if (tuning_->Listen(hz, dsp::Tuning::By::kClick, &why)) {
    refusal_.clear();
    return;
  }
  // Said once however long a drag goes on beyond the band.
  if (!dragging_ || refusal_.empty()) report::Say(why);
  refusal_ = why;
}

std::string SdlWindow::PanelStatus(bool* warning) const {
  *warning = !refusal_.empty();
  if (*warning) return refusal_;
  if (spectrum_->rate_hz() <= 0) return "no band to show: the demo input and a run without a card bring no sound";
  char text[128];
  std::snprintf(text, sizeof text, "listening at %.0f Hz, sending at %.0f Hz%s", tuning_->listen_hz(),
                tuning_->send_hz().value_or(card_tone_hz_),
                tuning_->listen_by() == dsp::Tuning::By::kNone ? ": click a station to tune" : "");
  const std::string extra = status_extra_ ? status_extra_() : std::string();
  return extra.empty() ? std::string(text) : std::string(text) + "; " + extra;
}

bool SdlWindow::PanelStale() const {
  if (!spectrum_) return false;
  bool warning = false;
  return spectrum_->rows_made() != drawn_rows_ || tuning_->changes() != drawn_tuning_ ||
         PanelStatus(&warning) != drawn_status_;
}

void SdlWindow::DrawPanel(SDL_Surface* canvas, int scale) {
  WaterfallView view;
  drawn_tuning_ = tuning_->changes();
  view.status = PanelStatus(&view.warning);
  view.rows = spectrum_->Latest(std::max(panel_.height / scale - kWaterfallRowsTop, 0));
  view.listen_hz = tuning_->listen_hz();
  view.send_hz = tuning_->send_hz().value_or(card_tone_hz_);
  view.pass_band_width_hz = pass_band_width_hz_;
  drawn_rows_ = view.rows.newest;
  drawn_status_ = view.status;
  panel_axis_ = DrawWaterfallPanel(view, panel_.width, panel_.height, scale, panel_pixels_, &panel_rows_);
  const SDL_PixelFormat* format = canvas->format;
  // The panel's own 0xRRGGBB is the canvas's pixel as it is when the canvas has no alpha.
  const bool same = format->Rshift == 16 && format->Gshift == 8 && format->Bshift == 0 && format->Rloss == 0 &&
                    format->Gloss == 0 && format->Bloss == 0 && format->Amask == 0;
  auto* pixels = static_cast<uint8_t*>(canvas->pixels);
  for (int y = 0; y < panel_.height; ++y) {
    auto* out = reinterpret_cast<uint32_t*>(pixels + static_cast<std::ptrdiff_t>(panel_.y + y) * canvas->pitch) + panel_.x;
    const uint32_t* in = &panel_pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(panel_.width)];
    if (same) {
      std::memcpy(out, in, static_cast<std::size_t>(panel_.width) * sizeof(uint32_t));
      continue;
    }
    for (int x = 0; x < panel_.width; ++x) {
      const uint32_t rgb = in[x];
      out[x] = ((rgb >> 16 & 0xFF) >> format->Rloss) << format->Rshift |
               ((rgb >> 8 & 0xFF) >> format->Gloss) << format->Gshift | ((rgb & 0xFF) >> format->Bloss) << format->Bshift |
               format->Amask;
    }
  }
}

}  // namespace host
