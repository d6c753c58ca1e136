// The sound-card host: capture and playback through SDL2 (PulseAudio, PipeWire or ALSA
// underneath). The captured stream is resampled to the tick rate and becomes the machine's
// audio input; the playback stream is the machine's clock: its callback makes sure every timer
// tick whose output it is about to play has run, so the keyed tone reaches the device
// sample-exactly. The capture's callback runs the ticks its samples allow a little ahead of
// that, so a received sample reaches the program at once. While the output is silent the
// playback device is parked, and whenever no playback device holds the clock the capture
// stream is the clock. Devices that go away are let go without stopping the run and opened
// again when they return.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine/card_output.h"
#include "host/audio/capture_path.h"
#include "host/audio/playback_path.h"
#include "host/audio/sound_server.h"
#include "machine/machine.h"

// SDL's own types stay behind these declarations, so that only this host's file sees SDL.
union SDL_Event;

namespace host {

// Picks a device by its label or the server's own name for it, in any case: the one named
// exactly, or else the one whose label or own name starts with `wanted`, when only one does.
struct DeviceMatch {
  enum class Result { kFound, kAmbiguous, kUnknown };
  Result result = Result::kUnknown;
  std::string name;                     // when found: the label, which opens it
  std::vector<std::string> candidates;  // when ambiguous: the labels of every one that matches
};
DeviceMatch MatchDevice(const std::vector<ListedDevice>& devices, const std::string& wanted);
DeviceMatch MatchDevice(const std::vector<std::string>& names, const std::string& wanted);

// ---- The host ------------------------------------------------------------------------------

class SdlAudio {
 public:
  // The devices' buffers, in frames at 48000 Hz. Each callback costs wake-ups of SDL's and the
  // sound server's threads, which cost more CPU than the receiver itself: a woken thread runs
  // several times slower until it gets going again, whatever it does. The capture's (21.3 ms)
  // is most of what the sound card adds to a received pixel's delay, as its callback runs the
  // ticks for what it brought (CaptureClock); the playback's (42.7 ms) only delays what is sent,
  // by a constant amount. (A capture at a lower rate saves nothing measurable, for that reason;
  // at 19600 Hz the sound server's converter also blurs the received text.)
  static constexpr int kCaptureFrames = 1024;
  static constexpr int kPlaybackFrames = 2048;
  // A device that has not called back for this long is taken for gone.
  static constexpr int kStallMs = 1000;
  // How often a device that went away is looked for again.
  static constexpr int kRetryMs = 1000;
  // A capture device can be found stalled once it has called back this often.
  static constexpr int kCallbacksBeforeStall = 8;
  // How long the end of a run waits for its devices to close: a device still closing after
  // this is left to the end of the process.
  static constexpr int kCloseWaitMs = 50;
  // A playback device that has played nothing but silence for this long is parked
  // (PlaybackClock::Park), with the sound systems whose device threads may wait in a callback.
  static constexpr int kParkAfterMs = 3000;

  // Starts SDL's audio and its device events. When no sound system answers, available() is
  // false and every open fails with the reason.
  SdlAudio();
  ~SdlAudio();
  SdlAudio(const SdlAudio&) = delete;
  SdlAudio& operator=(const SdlAudio&) = delete;

  bool available() const { return available_; }
  const std::string& driver() const { return driver_; }
  std::vector<std::string> Devices(bool capture) const;
  // The same with the sound server's own names and defaults, where there is a server to ask
  // (asked once).
  std::vector<ListedDevice> Listed(bool capture) const;

  // Picks a device by MatchDevice. On failure returns false with a message that lists the
  // matches, or every device there is.
  bool Resolve(bool capture, const std::string& wanted, std::string* name, std::string* error) const;

  // Opens the capture device `name` (empty: the system's default). Returns the machine's input
  // that reads it, or null with the reason in `error`. Capturing starts with Start(). Its
  // callbacks run the machine's ticks (CaptureClock): the clock itself unless a playback
  // device is opened too (before Start). `station_hz` and `pass_band_hz` as CaptureConverter
  // takes them.
  std::unique_ptr<machine::AudioInput> OpenCapture(const std::string& name, double rx_ppm, machine::Machine& machine,
                                          std::string* error,
                                          std::optional<double> station_hz, double pass_band_hz);
  // The waterfall's rows from the capture, from its next opening on (before OpenCapture).
  void SetBandRows(std::shared_ptr<dsp::AudioWaterfall> spectrum) { capture_spectrum_ = std::move(spectrum); }
  // Where the receiver listens, and the station finder when there is one
  // (CaptureConverter::FollowTuning), from the capture's next opening on (before OpenCapture).
  void FollowTuning(std::shared_ptr<dsp::Tuning> tuning, std::shared_ptr<dsp::StationFinder> finder) {
    capture_tuning_ = std::move(tuning);
    capture_finder_ = std::move(finder);
  }
  // --rx-ppm auto: the capture's resampler follows the station's clock and tells `clock` the
  // correction, from its next opening on (before OpenCapture); a reopened device goes on from
  // the last correction.
  void SetClockEstimate(std::shared_ptr<dsp::ClockEstimate> clock) { capture_clock_estimate_ = std::move(clock); }

  // The sink for the output stage that the playback device plays from: give it to
  // AudioOut::Attach, then the stage to OpenPlayback.
  std::unique_ptr<machine::AudioSink> MakePlaybackSink();
  // Opens the playback device `name` (empty: the default) as the machine's clock. Returns false
  // with the reason in `error` when it cannot be opened; it is then looked for once a second,
  // as a device that went away is, while the pacer keeps time. Playing starts with Start().
  bool OpenPlayback(const std::string& name, double tx_ppm, machine::Machine& machine, machine::AudioOut* stage,
                    std::string* error);

  // Starts the open devices and the thread that watches them (just before Machine::Run).
  void Start();
  // Ends playing and capturing; the clock goes back to the machine. Also on destruction.
  void Stop();

  // For the serial host (HeldRelease): how long until what the machine has rendered so far is
  // heard, `filter_delay` (a TransmitFilter's, between the stage and the device) included. The
  // function stays valid after this host is gone (it then says 0).
  std::function<std::chrono::nanoseconds()> OutputDelay(
      const machine::Machine& machine, std::chrono::nanoseconds filter_delay = std::chrono::nanoseconds(0)) const;

  // What the capture did in this run, in lines for the user: its buffers, the delay each part
  // adds, the gaps. Empty without a capture device. Call after Stop().
  std::string CaptureReport() const;
  // The same for the playback: its buffers, how often it was parked and woken. Empty without a
  // playback device.
  std::string PlaybackReport() const;

  // What the title should say about the sound card, e.g. "capture device lost: input silent";
  // empty when all is well. Any thread.
  std::string notice() const;
  // Called each time the notice changes (from the watching thread), and at once with the notice
  // there is. The listener must outlive Stop().
  void SetNoticeListener(std::function<void(const std::string&)> listener);
  // Sets the part of the notice that is not about a device's state (the demo fallback).
  // Before Start().
  void SetFixedNotice(const std::string& text);

  // A device was added or removed. SDL calls this through an event watch as the event is
  // posted, from whichever thread posts it, so no event loop has to pass it on; a host loop
  // that does pass audio events does no harm. Only wakes the watching thread.
  void HandleEvent(const SDL_Event& event);

 private:
  // What a device's callbacks reach the host through. Cut (owner null, under the device's
  // lock) before the device is closed, so that a device whose thread is slow to end (a sound
  // server that sends nothing more wakes it only at its own time) can be closed in the
  // background and never reaches a host that is gone: the link is freed once it is closed.
  struct Link {
    SdlAudio* owner;
  };
  struct Device {
    bool wanted = false;         // the run uses this device
    std::string name;            // empty: the default device
    uint32_t id = 0;             // SDL's device id; 0 while closed
    Link* link = nullptr;        // while open
    bool lost = false;           // it went away (or was not there) and is being looked for
    bool was_open = false;       // it has been open during this run
    bool stalled = false;        // open, but not calling back
    std::chrono::steady_clock::time_point next_retry{};
  };

  // Devices being closed in the background, and a wait for them.
  struct Closing;

  static void CaptureCallback(void* self, uint8_t* stream, int len);
  static void PlaybackCallback(void* self, uint8_t* stream, int len);
  // Cuts the device's link and closes it on a thread of its own; returns at once.
  void CloseDevice(Device& device);
  static int EventWatch(void* self, SDL_Event* event);
  void OnCapture(const float* samples, std::size_t count);

  bool OpenCaptureDevice(std::string* error);
  // Makes the device's clock and unpauses it.
  void StartCapture();
  bool OpenPlaybackDevice(std::string* error);
  void CloseCapture();
  void ClosePlayback();
  void Watch();
  void CheckDevices();
  void Report(const std::string& message);
  void UpdateNotice();
  std::string DeviceLabel(const Device& device, bool capture) const;

  bool available_ = false;
  bool can_park_ = false;
  bool started_ = false;
  std::string driver_;

  Device capture_;
  double rx_ppm_ = 0;
  std::optional<double> capture_station_hz_;
  double capture_pass_band_hz_ = 0;
  machine::Machine* capture_machine_ = nullptr;
  // Made anew for each device opened; used by its callback and by the watching thread.
  std::unique_ptr<CaptureClock> capture_clock_;
  std::shared_ptr<PlaybackDemand> playback_demand_;
  mutable std::optional<ServerDevices> server_devices_;
  std::unique_ptr<CaptureConverter> capture_converter_;  // used by the capture callback only
  std::shared_ptr<dsp::AudioWaterfall> capture_spectrum_;
  std::shared_ptr<dsp::Tuning> capture_tuning_;
  std::shared_ptr<dsp::StationFinder> capture_finder_;
  std::shared_ptr<dsp::ClockEstimate> capture_clock_estimate_;
  std::vector<uint8_t> capture_scratch_;
  std::shared_ptr<CaptureQueue> capture_queue_;
  std::atomic<int64_t> capture_called_ns_{0};
  std::atomic<uint64_t> capture_calls_{0};
  // For the report: callbacks over the run, the buffer, the converters' delay.
  uint64_t capture_callbacks_total_ = 0;
  int capture_buffer_frames_ = 0;
  int capture_rate_hz_ = 0;
  double converter_delay_ms_ = 0;

  Device playback_;
  double tx_ppm_ = 0;
  machine::Machine* machine_ = nullptr;
  machine::AudioOut* stage_ = nullptr;
  std::shared_ptr<PlaybackQueue> playback_queue_;
  // Made anew for each device opened; used by its callback and by the watching thread.
  std::unique_ptr<PlaybackClock> playback_clock_;
  std::atomic<int64_t> playback_called_ns_{0};
  // For the report: the buffer, parks and wakes over the run.
  int playback_buffer_frames_ = 0;
  int playback_rate_hz_ = 0;
  uint64_t parks_total_ = 0;
  uint64_t wakes_total_ = 0;

  std::shared_ptr<Closing> closing_;

  // The watching thread: woken by device events and Stop, otherwise on its own timer.
  std::thread watcher_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool wake_pending_ = false;
  bool device_added_ = false;
  bool stopping_ = false;

  mutable std::mutex notice_mutex_;
  std::string fixed_notice_;
  std::string notice_;
  std::function<void(const std::string&)> listener_;
};

}  // namespace host

