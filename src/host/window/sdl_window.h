// The window host: the machine's screen in an SDL2 window and the keys typed there in the
// BIOS keyboard buffer. It runs on the process's main thread (SDL wants its events there)
// while the program runs on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dsp/audio_waterfall.h"
#include "dsp/tuning.h"
#include "host/control/host_key_queue.h"
#include "host/window/waterfall.h"
#include "machine/machine.h"
#include "machine/program_view.h"
#include "machine/vga.h"

// SDL's own types stay behind these declarations, so that only the host's files see SDL.
struct SDL_Window;
struct SDL_Surface;
struct SDL_Rect;
union SDL_Event;

namespace host {

struct SdlKeyQueue;
class SdlKeyTranslator;
class TapeHistory;

struct PictureRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PictureRect&) const = default;
};

// Where a picture goes in an output of the given size: the largest whole-number scale that
// fits, centred. An output smaller than the picture shrinks it to fit, keeping its shape.
PictureRect FitPicture(int output_width, int output_height, int picture_width, int picture_height);

class SdlWindow {
 public:
  // Opens a resizable window on the display and registers its keys with the machine (before
  // Run). Throws std::runtime_error when SDL gives no window.
  explicit SdlWindow(machine::Machine& machine, std::string notice = {});
  ~SdlWindow();
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;

  // True when there is a display to open a window on: X11 or Wayland, or the driver that
  // SDL_VIDEODRIVER names. Otherwise false, with the reason in one line in `why`.
  static bool DisplayAvailable(std::string* why);

  // The host loop for Machine::Run: handles the window's events as they come (blocking
  // between them), redraws about 60 times a second when the screen has changed, and returns
  // soon after the program has finished. Closing the window asks the run to stop.
  void Loop();

  // Text after the title, e.g. " (no capture device: demo input)". Any thread.
  void SetNotice(std::string notice);
  // The last line read from the band, "HH:MM:SS text", shown at the title's end after " | ",
  // shortened to its newest text when long. Any thread.
  void SetReadout(std::string readout);

  // The tape the mouse wheel scrolls back through on the Hell band (before Run). Scrolled
  // back, the window shows the tape's lines in place of the band's four, with a mark beside
  // them; the program's screen and keys are untouched. Wheel down to the newest, or any key
  // (which also goes to the program as always), shows the live screen again. `band`: where
  // the band's lines are on the screen.
  void SetTape(std::shared_ptr<const TapeHistory> tape, const machine::ProgramView::Screen& band);
  // How many lines the view is scrolled back; 0 when it is live.
  std::size_t tape_lines_back() const;

  // The waterfall (before Run): a panel under the screen, as wide as it and enlarged by the
  // same whole-number scale (the window grows to hold it), shows the captured band's rows
  // with a scale in Hz, the pass band listened to and the tone sent. A click on it tunes the
  // receiver to the station there, the wheel over it moves the tuning a few Hz a step, a drag
  // follows the pointer; a tone refused is said on standard error and in the title.
  // `pass_band_width_hz`: the receiver's pass band; `card_tone_hz`: where the card sends
  // while the tuning names no tone.
  void SetBand(std::shared_ptr<const dsp::AudioWaterfall> spectrum, std::shared_ptr<dsp::Tuning> tuning,
               double pass_band_width_hz, double card_tone_hz);
  // A few words more for the title and the panel's line, asked at each frame (--rx-ppm auto's
  // estimate). Before Loop.
  void SetStatusExtra(std::function<std::string()> extra) { status_extra_ = std::move(extra); }
  // Where the panel is in the window's surface (empty without one), and the frequency scale
  // of its columns as last drawn.
  PictureRect panel_rect() const { return panel_; }
  const WaterfallAxis& panel_axis() const { return panel_axis_; }
  // The wheel's step over the waterfall.
  static constexpr double kWheelStepHz = 5;

  // Once the run is over: presents the screen as the program left it, drawn like any other
  // frame but without the text cursor (nothing is typed any more), then saves the window's
  // picture as presented, at the window's size with the black bars around the screen, as a
  // 24-bit PNG. Returns false with a message in `error` when it cannot be saved.
  bool SaveLastFrame(const std::string& path, std::string* error);

  // ---- The parts of the loop, for tests ----
  // Handles every event waiting, then gives the keys they brought to the keyboard queue.
  void PumpEvents();
  // Puts the title right and presents the screen if it changed since it was last presented.
  void Refresh();
  // Brings the window's surface up to date without presenting it, redrawing only what
  // changed; `cursor_shown` is the text cursor's blink phase. Returns the parts redrawn.
  const std::vector<SDL_Rect>& Draw(bool cursor_shown);
  uint64_t frames_presented() const { return frames_presented_; }
  SDL_Window* window() const { return window_; }

 private:
  void HandleEvent(const SDL_Event& event);
  // The events waiting have all been handled: their keys go to the queue.
  void FinishEvents();
  // Says what the key queue dropped (a flood once it has stopped, the typing Esc or F10 cut
  // short), in the title and on standard error.
  void SayDroppedKeys();
  void Paste();
  void ToggleFullScreen();
  void Close();
  void Release();
  // Takes the screen's picture; appends the rectangles in which it differs from the one before.
  void TakePicture(std::vector<PictureRect>& changed);
  // Draws the picture, scaled to fit_, into the part `to` of a 32-bit canvas.
  void DrawScaled(SDL_Surface* canvas, const SDL_Rect& to);
  std::string Title(machine::Vga::Mode mode) const;
  // The window does not show the screen as it is now (picture, title or cursor).
  bool Stale() const;
  // Wakes the loop from any thread (an SDL event of the window's own).
  void Wake() const;
  bool CursorShown() const;
  // Moves the tape's view `lines` older (negative: newer); past the newest it is live again.
  void ScrollTape(int lines);
  void ReturnToLive();
  // Whether a window position (the wheel's pointer) is over the Hell band.
  bool OverBand(int window_x, int window_y) const;
  // Puts the tape's lines over the band in `picture`, a picture of the graphics screen.
  void DrawTape(machine::Vga::Picture& picture) const;
  // A position of the pointer in the window's coordinates, in its surface's pixels.
  void ToSurface(int& x, int& y) const;
  // The frequency under a window position over the panel's rows and scale; with `anywhere`
  // (a drag) any position, held to the panel's width.
  std::optional<double> PanelHz(int window_x, int window_y, bool anywhere) const;
  // Tunes the receiver to a station at `hz` as the user asked; says what is refused.
  void TuneTo(double hz);
  std::string PanelStatus(bool* warning) const;
  bool PanelStale() const;
  void DrawPanel(SDL_Surface* canvas, int scale);

  machine::Machine& machine_;
  machine::Vga& vga_;
  SDL_Window* window_ = nullptr;
  bool video_started_ = false;

  std::shared_ptr<SdlKeyQueue> queue_;
  std::unique_ptr<SdlKeyTranslator> translator_;
  std::vector<uint16_t> pending_keys_;
  std::size_t pasted_left_out_ = 0;  // keys of a paste never made, the queue being full
  DroppedKeys unsaid_dropped_{};

  mutable std::mutex notice_mutex_;
  std::string notice_;
  std::string readout_;
  std::string shown_title_;
  mutable bool seen_receive_screen_ = false;  // the window's thread only

  // The picture the window shows, so that only what changes is drawn again.
  machine::Vga::Picture shown_;
  bool picture_valid_ = false;
  // The screen as the VGA last rendered it for the window, and that rendering's generation.
  machine::Vga::Picture next_;
  uint64_t rendered_generation_ = 0;
  // The window surface has to be drawn whole: new, resized, uncovered.
  bool full_redraw_ = true;
  SDL_Surface* target_ = nullptr;
  int target_width_ = 0;
  int target_height_ = 0;
  // Drawing happens in 32-bit pixels: in the window surface itself when it has them, else in
  // this copy of it, which is then converted into the window part by part.
  SDL_Surface* canvas_ = nullptr;
  PictureRect fit_;
  std::vector<int> source_columns_;  // the picture column under each window column of fit_
  // The 16 colours and the tape's marks in the canvas's pixel format; the rest stay black.
  uint32_t mapped_[32] = {};
  // Where the text cursor was drawn, so that its cell is put back when it blinks off or moves.
  bool cursor_drawn_ = false;
  int cursor_column_ = 0;
  int cursor_row_ = 0;
  std::vector<SDL_Rect> updated_;

  // The tape's view: the index of the tape line in the current line's place, or kLive.
  static constexpr int64_t kLive = -1;
  std::shared_ptr<const TapeHistory> tape_;
  machine::ProgramView::Screen band_;
  int64_t tape_bottom_ = kLive;
  int64_t drawn_tape_bottom_ = kLive;

  // The waterfall's panel; none without a spectrum.
  std::shared_ptr<const dsp::AudioWaterfall> spectrum_;
  std::function<std::string()> status_extra_;
  std::shared_ptr<dsp::Tuning> tuning_;
  double pass_band_width_hz_ = 0;
  double card_tone_hz_ = 0;
  PictureRect panel_;
  int panel_scale_ = 1;
  WaterfallAxis panel_axis_;
  std::vector<uint32_t> panel_pixels_;
  WaterfallRowCache panel_rows_;
  uint64_t drawn_rows_ = 0;
  uint64_t drawn_tuning_ = 0;
  std::string drawn_status_;
  std::string refusal_;  // the last tone refused, until one is taken
  bool dragging_ = false;

  uint64_t shown_generation_ = 0;
  bool shown_any_ = false;
  bool shown_cursor_ = false;
  uint64_t frames_presented_ = 0;
  // The event a change of the screen or the title sends to wake the loop; -1 when SDL had none.
  uint32_t wake_event_ = static_cast<uint32_t>(-1);
};

}  // namespace host
