#include "platform/host/sdl_window.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "platform/host/sdl_keymap.h"
#include "platform/keyboard.h"

namespace machine {

// The keys the window has seen and the keyboard buffer has not yet taken. A paste brings more
// than the 16 keys the buffer holds; they wait here and go in as the program takes keys out.
struct SdlKeyQueue {
  std::mutex mutex;
  std::deque<uint16_t> keys;
  std::atomic<std::size_t> waiting{0};  // keys.size(), read without the lock on every tick
  std::atomic<bool> closed{false};
};

namespace {

// The picture is redrawn at most this often, and only when it has changed.
constexpr auto kFramePeriod = std::chrono::microseconds(16667);
// The window opens at up to this many times the picture's size, as far as the display allows.
constexpr int kLargestOpeningScale = 2;
// Room left on the display for the window's frame and the desktop's panels.
constexpr int kDesktopMargin = 64;
constexpr int kSmallestWindowWidth = 320;
constexpr int kSmallestWindowHeight = 240;
// The VGA text cursor: scan lines 13 and 14 of the 16-line cell, in the cell's foreground
// colour, 16 frames on and 16 off at the card's 70 Hz.
constexpr int kCursorFirstLine = 13;
constexpr int kCursorLastLine = 14;
constexpr uint64_t kCursorBlinkMs = 229;
constexpr uint8_t kForegroundMask = 0x0F;
constexpr uint8_t kColourIndexMask = 0x0F;
constexpr uint32_t kOpaque = 0xFF000000;

// Hands the window's keys to the buffer on every tick, as many as it has room for.
class WindowKeys : public KeySource {
 public:
  explicit WindowKeys(std::shared_ptr<SdlKeyQueue> queue) : queue_(std::move(queue)) {}

  void Poll(uint64_t /*micros*/, Keyboard& keyboard) override {
    if (queue_->waiting.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> lock(queue_->mutex);
    while (!queue_->keys.empty() && keyboard.Push(queue_->keys.front())) queue_->keys.pop_front();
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

int OpeningScale() {
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) != 0) return 1;
  const int scale = std::min((usable.w - kDesktopMargin) / Vga::kWidth,
                             (usable.h - kDesktopMargin) / Vga::kHeight);
  return std::clamp(scale, 1, kLargestOpeningScale);
}

std::string SdlError(const std::string& what) { return what + ": " + SDL_GetError(); }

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

SdlWindow::SdlWindow(Machine& machine, std::string notice)
    : machine_(machine),
      vga_(machine.vga()),
      queue_(std::make_shared<SdlKeyQueue>()),
      translator_(std::make_unique<SdlKeyTranslator>()),
      notice_(std::move(notice)) {
  // Signals belong to the process's own handling, which unkeys the transmitter first.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw std::runtime_error(SdlError("cannot start SDL's video"));
  video_started_ = true;
  const int scale = OpeningScale();
  shown_title_ = Title(vga_.mode());
  window_ = SDL_CreateWindow(shown_title_.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                             Vga::kWidth * scale, Vga::kHeight * scale, SDL_WINDOW_RESIZABLE);
  if (window_ == nullptr) {
    std::string error = SdlError("cannot open a window");
    Release();
    throw std::runtime_error(error);
  }
  SDL_SetWindowMinimumSize(window_, kSmallestWindowWidth, kSmallestWindowHeight);
  // No vsync: the loop paces itself, and some drivers spin the CPU inside a vsync wait.
  renderer_ = SDL_CreateRenderer(window_, -1, 0);
  if (renderer_ == nullptr) {
    std::string error = SdlError("cannot draw in the window");
    Release();
    throw std::runtime_error(error);
  }
  SDL_StartTextInput();
  machine_.AddKeySource(std::make_unique<WindowKeys>(queue_));
}

SdlWindow::~SdlWindow() { Release(); }

void SdlWindow::Release() {
  if (texture_ != nullptr) SDL_DestroyTexture(texture_);
  if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  texture_ = nullptr;
  renderer_ = nullptr;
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
  std::lock_guard<std::mutex> lock(notice_mutex_);
  notice_ = std::move(notice);
}

std::string SdlWindow::Title(Vga::Mode mode) const {
  std::lock_guard<std::mutex> lock(notice_mutex_);
  return std::string(mode == Vga::Mode::Graphics ? "feldhell: receive" : "feldhell: transmit") +
         notice_;
}

void SdlWindow::Loop() {
  using Clock = std::chrono::steady_clock;
  auto next_frame = Clock::now();
  while (!machine_.Finished()) {
    const auto wait = next_frame - Clock::now();
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, static_cast<int>(std::max<int64_t>(wait_ms, 0))) != 0)
      HandleEvent(event);
    PumpEvents();
    const auto now = Clock::now();
    if (now >= next_frame) {
      Refresh();
      next_frame += kFramePeriod;
      // After a stall the frames start again from now rather than catching up.
      if (next_frame < now) next_frame = now + kFramePeriod;
    }
  }
}

void SdlWindow::PumpEvents() {
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) HandleEvent(event);
  translator_->Flush(pending_keys_);
  if (pending_keys_.empty()) return;
  std::lock_guard<std::mutex> lock(queue_->mutex);
  queue_->keys.insert(queue_->keys.end(), pending_keys_.begin(), pending_keys_.end());
  queue_->waiting.store(queue_->keys.size(), std::memory_order_release);
  pending_keys_.clear();
}

void SdlWindow::HandleEvent(const SDL_Event& event) {
  switch (event.type) {
    case SDL_QUIT:
      Close();
      break;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
        Close();
      } else {
        // Shown, exposed, resized, restored: whatever the window shows now may be stale.
        redraw_ = true;
      }
      break;
    case SDL_KEYDOWN: {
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
    case SDL_RENDER_DEVICE_RESET:
      // The renderer's textures are gone with its device.
      texture_ = nullptr;
      texture_valid_ = false;
      redraw_ = true;
      break;
    case SDL_RENDER_TARGETS_RESET:
      texture_valid_ = false;
      redraw_ = true;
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
  std::vector<uint16_t> keys = BiosKeysForText(text);
  SDL_free(text);
  pending_keys_.insert(pending_keys_.end(), keys.begin(), keys.end());
}

void SdlWindow::ToggleFullScreen() {
  const bool full = (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0;
  SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
  redraw_ = true;
}

void SdlWindow::Refresh() {
  const Vga::Mode mode = vga_.mode();
  std::string title = Title(mode);
  if (title != shown_title_) {
    SDL_SetWindowTitle(window_, title.c_str());
    shown_title_ = std::move(title);
  }
  if (SDL_GetWindowFlags(window_) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) return;
  const bool cursor = mode == Vga::Mode::Text && SDL_GetTicks64() / kCursorBlinkMs % 2 == 0;
  // Read before the picture is taken: a change that lands in between is drawn next time.
  const uint64_t generation = vga_.generation();
  if (shown_any_ && !redraw_ && generation == shown_generation_ && cursor == shown_cursor_) return;
  Draw(cursor);
  SDL_RenderPresent(renderer_);
  ++frames_presented_;
  shown_any_ = true;
  redraw_ = false;
  shown_generation_ = generation;
  shown_cursor_ = cursor;
}

void SdlWindow::Upload(Vga::Picture picture) {
  const int width = picture.width;
  const int height = picture.height;
  if (texture_ == nullptr || uploaded_.width != width || uploaded_.height != height) {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                 width, height);
    texture_valid_ = false;
    if (texture_ == nullptr) return;
  }
  int first = 0;
  int last = height - 1;
  if (texture_valid_ && uploaded_.colours == picture.colours) {
    // Only the rows that changed are converted and sent.
    const auto row_bytes = static_cast<std::size_t>(width);
    first = height;
    last = -1;
    for (int y = 0; y < height; ++y) {
      const std::size_t at = static_cast<std::size_t>(y) * row_bytes;
      if (std::memcmp(&picture.pixels[at], &uploaded_.pixels[at], row_bytes) != 0) {
        first = std::min(first, y);
        last = y;
      }
    }
    if (last < first) return;
  }
  uint32_t colours[16];
  for (int i = 0; i < 16; ++i) {
    const auto& rgb = picture.colours[static_cast<std::size_t>(i)];
    colours[i] = kOpaque | uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2];
  }
  const int rows = last - first + 1;
  staging_.resize(static_cast<std::size_t>(width) * rows);
  const uint8_t* in = &picture.pixels[static_cast<std::size_t>(first) * width];
  for (std::size_t i = 0; i < staging_.size(); ++i) staging_[i] = colours[in[i] & kColourIndexMask];
  const SDL_Rect rect{0, first, width, rows};
  if (SDL_UpdateTexture(texture_, &rect, staging_.data(), width * static_cast<int>(sizeof(uint32_t))) != 0)
    return;
  uploaded_ = std::move(picture);
  texture_valid_ = true;
}

void SdlWindow::Draw(bool cursor_shown) {
  Upload(vga_.Render());
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, SDL_ALPHA_OPAQUE);
  SDL_RenderClear(renderer_);
  if (texture_ == nullptr || !texture_valid_) return;
  const int width = uploaded_.width;
  const int height = uploaded_.height;
  int output_width = 0;
  int output_height = 0;
  SDL_GetRendererOutputSize(renderer_, &output_width, &output_height);
  const PictureRect fit = FitPicture(output_width, output_height, width, height);
  const SDL_Rect at{fit.x, fit.y, fit.width, fit.height};
  // Whole-number scales keep every pixel sharp; a picture shrunk to fit is smoothed instead.
  SDL_SetTextureScaleMode(texture_, at.w < width ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
  SDL_RenderCopy(renderer_, texture_, nullptr, &at);

  const bool text = height == Vga::kTextRows * Vga::kCellHeight;
  if (!text || !cursor_shown) return;
  const int column = vga_.cursor_column();
  const int row = vga_.cursor_row();
  const uint8_t foreground = vga_.GetCell(column, row).attribute & kForegroundMask;
  const auto& rgb = uploaded_.colours[foreground];
  // The cursor's edges in the picture, carried to the window by the same scale as the picture.
  const int left = column * Vga::kCellWidth;
  const int right = left + Vga::kCellWidth;
  const int top = row * Vga::kCellHeight + kCursorFirstLine;
  const int bottom = row * Vga::kCellHeight + kCursorLastLine + 1;
  const int x0 = at.x + left * at.w / width;
  const int x1 = at.x + right * at.w / width;
  const int y0 = at.y + top * at.h / height;
  const int y1 = at.y + bottom * at.h / height;
  const SDL_Rect cursor{x0, y0, x1 - x0, y1 - y0};
  SDL_SetRenderDrawColor(renderer_, rgb[0], rgb[1], rgb[2], SDL_ALPHA_OPAQUE);
  SDL_RenderFillRect(renderer_, &cursor);
}

}  // namespace machine
