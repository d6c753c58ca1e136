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

#include "platform/card_output.h"
#include "platform/machine.h"

// SDL's own types stay behind these declarations, so that only this host's file sees SDL.
union SDL_Event;
struct soxr;

namespace machine {

class FrequencyShifter;

// ---- The parts that need no device ---------------------------------------------------------

// The number of timer ticks that must have run before an output stage at AudioOut::kRateHz has
// rendered its first `samples` samples. Tick n falls at n * 487 / 1193181 s and renders the
// samples before it (AudioOut::SamplesBefore), so this is the smallest n with
// SamplesBefore(n * 487) >= samples.
uint64_t TicksToRender(uint64_t samples);

// A sound card whose clock runs `ppm` parts per million fast takes or gives this many samples
// for each sample at its nominal rate.
double PpmFactor(double ppm);

// Picks a device by name: the one named exactly, or else the one whose name starts with
// `wanted`, when only one does.
struct DeviceMatch {
  enum class Result { kFound, kAmbiguous, kUnknown };
  Result result = Result::kUnknown;
  std::string name;                     // when found
  std::vector<std::string> candidates;  // when ambiguous: every name that starts with `wanted`
};
DeviceMatch MatchDevice(const std::vector<std::string>& names, const std::string& wanted);

// The samples between the capture thread and the timer ticks: a FIFO of 8-bit tick samples.
// The capture pushes them in bursts, the clock's ticks pop them in bursts of their own, and the
// two streams drift apart by their clocks' error. The queue keeps the input's delay small:
// - it never holds more than its capacity: a push beyond drops the oldest (the machine fell
//   behind: what it has not read yet is stale);
// - a pop from an empty queue gives one mid-scale sample, so an input that stops (or has not
//   started) is silence, and the level rises by itself to what the bursts need;
// - what the bursts never needed is trimmed: when no pop during a whole window of kTrimWindow
//   pops left fewer than kSpareSamples waiting, the oldest samples above that are dropped, so
//   a capture clock that runs fast does not build up delay.
class CaptureQueue {
 public:
  // About 78 ms at the tick rate: room for the bursts of both streams and a stall.
  static constexpr std::size_t kDefaultCapacity = 192;
  // About 13 ms kept in hand against the two streams' jitter.
  static constexpr std::size_t kSpareSamples = 32;
  // About 2 s of ticks.
  static constexpr std::size_t kTrimWindow = 4900;

  explicit CaptureQueue(std::size_t capacity = kDefaultCapacity);

  // `arrived_ns`, on the steady clock, is when the samples came (0: not known); each sample's
  // wait from then to its pop is counted in waits().
  void Push(const uint8_t* samples, std::size_t count, int64_t arrived_ns = 0);
  // Moves up to `count` samples out; with none waiting, one mid-scale sample. Returns how many.
  std::size_t Pop(uint8_t* samples, std::size_t count);
  void Clear();

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  uint64_t dropped() const;        // samples pushed out or trimmed unread
  uint64_t silence_fills() const;  // mid-scale samples given for want of input
  // Of those, the ones given after the input had begun: gaps in it.
  uint64_t gaps() const;
  struct Waits {
    uint64_t count = 0;
    double mean_ms = 0;
    double max_ms = 0;
  };
  Waits waits() const;

 private:
  void DropOldest(std::size_t count);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::vector<uint8_t> ring_;
  std::vector<int64_t> arrived_;  // beside ring_
  std::size_t head_ = 0;  // the oldest sample
  std::size_t count_ = 0;
  uint64_t dropped_ = 0;
  uint64_t silence_fills_ = 0;
  uint64_t gaps_ = 0;
  bool input_begun_ = false;
  uint64_t waits_ = 0;
  int64_t wait_sum_ns_ = 0;
  int64_t wait_max_ns_ = 0;
  std::size_t window_pops_ = 0;
  std::size_t window_low_ = SIZE_MAX;  // the lowest level a pop left in this window
};

// The machine's input: whatever the capture callback has queued. One sample a call, one call a
// tick: what the ticks have not reached stays in the queue, which keeps its delay in bounds.
class CaptureInput : public AudioInput {
 public:
  explicit CaptureInput(std::shared_ptr<CaptureQueue> queue) : queue_(std::move(queue)) {}
  std::size_t Read(uint8_t* samples, std::size_t count) override;

 private:
  std::shared_ptr<CaptureQueue> queue_;
};

// Every eighth sample of a stream at 8 times the tick rate, low-passed first: a symmetric FIR
// filter, windowed sinc (Kaiser) cut off at the tick rate's half, 1225 Hz, flat to 1100 Hz and
// down 70 dB from 1350 Hz, so that nothing folds into the 900..1100 Hz the receiver looks at.
// Its delay is half its length, 8.6 ms.
class TickDecimator {
 public:
  static constexpr int kFactor = 8;

  TickDecimator();
  // Appends one output sample for every kFactor input samples to `out`.
  void Process(const float* in, std::size_t count, std::vector<float>& out);
  const std::vector<float>& taps() const { return taps_; }

 private:
  std::vector<float> taps_;
  std::vector<float> history_;  // twice the taps' length: the window is always contiguous
  std::size_t pos_ = 0;
  int phase_ = 0;
};

// A captured stream (mono float at the device's rate) turned into tick samples. With
// --rx-tone, a FrequencyShifter at the device's rate first moves the station into the
// receiver's pass band (at the tick rate a station above 1225 Hz could not be held). libsoxr
// takes the device's true rate, its nominal rate corrected by --rx-ppm, to 8 times the tick
// rate; TickDecimator takes that to the tick rate; the result is quantised as a recording is.
// libsoxr works in blocks of a few hundred output samples: going to the tick rate itself it
// would hold the sound back by up to 125 ms, at 8 times the rate by about 5 ms.
class CaptureConverter {
 public:
  // `station_hz`: where the station sounds, moved to kPassBandCentreHz. Throws
  // std::runtime_error when the resampler cannot be made, or the device's rate cannot hold
  // the station (FrequencyShifter::Fits).
  CaptureConverter(double device_rate_hz, double ppm, std::optional<double> station_hz = std::nullopt);
  ~CaptureConverter();
  CaptureConverter(const CaptureConverter&) = delete;
  CaptureConverter& operator=(const CaptureConverter&) = delete;

  // Appends the tick samples that `count` device samples make to `out`.
  void Convert(const float* in, std::size_t count, std::vector<uint8_t>& out);
  // How long the filters hold the sound back.
  double delay_ms() const;

 private:
  double device_rate_hz_ = 0;
  std::unique_ptr<FrequencyShifter> shifter_;  // with --rx-tone only
  std::vector<float> shifted_;
  soxr* resampler_ = nullptr;
  TickDecimator decimator_;
  std::vector<float> resampled_;
  std::vector<float> decimated_;
};

// The output stage's 48000 Hz stream for a device whose clock runs --tx-ppm fast or slow:
// resampled by PpmFactor(ppm), so that the device, playing at its true rate, sends every pixel
// at its true time. (Placing the ticks differently would not do: the stage keys the tone at
// the sample its clock gives, and its clock is the nominal one.)
class PlaybackConverter {
 public:
  // Throws std::runtime_error when the resampler cannot be made.
  explicit PlaybackConverter(double ppm);
  ~PlaybackConverter();
  PlaybackConverter(const PlaybackConverter&) = delete;
  PlaybackConverter& operator=(const PlaybackConverter&) = delete;

  // Appends the device samples that `count` stage samples make to `out`.
  void Convert(const int16_t* in, std::size_t count, std::vector<int16_t>& out);

 private:
  soxr* resampler_ = nullptr;
  std::vector<int16_t> converted_;
};

// Where the output stage's samples wait for the playback callback. While no device plays them
// (none open, lost, or not calling back) they are dropped; so is whatever would make the wait
// longer than the capacity. A device parked while the output is silent (PlaybackClock::Park)
// has the queue on standby: silence is dropped, and from the first sample that is not, all is
// kept for the device, which wakes for it.
class PlaybackQueue {
 public:
  // Half a second: what the capture may run ahead (CaptureClock::kLeadTicks) and a playback
  // buffer fit.
  static constexpr std::size_t kCapacity = AudioOut::kRateHz / 2;

  enum class Mode { kOff, kStandby, kLive };

  void Write(const int16_t* samples, std::size_t count);
  // Moves up to `count` samples out; returns how many.
  std::size_t Read(int16_t* samples, std::size_t count);
  // Live: samples are kept for a device; off: dropped; standby: as above. Going live from
  // standby keeps what standby kept; every other change starts empty.
  void SetMode(Mode mode);
  Mode mode() const;
  std::size_t size() const;
  // On standby: whether sound has come (and is kept).
  bool sound_waiting() const;
  // On standby, waits until sound comes, the mode changes, or `timeout` has passed.
  void WaitForSound(std::chrono::milliseconds timeout);
  // Live: when (steady clock, ns) the last sample other than silence was written, or the queue
  // went live if none has been since.
  int64_t last_sound_ns() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int16_t> samples_;
  Mode mode_ = Mode::kOff;
  bool sound_ = false;  // standby: sound has come
  int64_t last_sound_ns_ = 0;
};

// The output stage's sink for a device: it writes into the queue the device plays from.
class PlaybackSink : public AudioSink {
 public:
  explicit PlaybackSink(std::shared_ptr<PlaybackQueue> queue) : queue_(std::move(queue)) {}
  void Write(const int16_t* samples, std::size_t count) override { queue_->Write(samples, count); }
  // A parked device wakes at the first sound, and the delay until it plays is the delay of the
  // rest of the transmission.
  bool eager() const override { return true; }

 private:
  std::shared_ptr<PlaybackQueue> queue_;
};

// What a playback device holding the clock tells the capture: whether it holds it, and how
// many ticks its latest callback needed; when that callback came, how long a buffer it plays,
// and how long a backlog (the sound rendered before a parked device woke) it plays first.
// `handover` is held by whichever clock takes or gives back the machine's clock, and by the
// capture while it runs ticks as the clock itself, so the two never both run the machine's time.
struct PlaybackDemand {
  std::atomic<bool> holding{false};
  std::atomic<uint64_t> ticks{0};
  std::atomic<int64_t> at_ns{0};      // steady clock
  std::atomic<int64_t> buffer_ns{0};
  std::atomic<int64_t> backlog_ns{0};
  std::mutex handover;
};

// How long until the sound of machine tick `now_ticks` is heard from a playback device that
// holds the clock: the buffer the device was last handed starts playing after the one before
// it, held by SDL and the sound server (about a buffer more), and the ticks past its end come
// after it and the backlog. A parked device woken for `waking_samples` samples, which holds no
// clock yet, plays them after its buffer of silence and the one before it. A filter between
// the stage and the device adds its `filter_ns` to both. 0 when no device holds the clock and
// none is waking.
int64_t OutputDelayNs(const PlaybackDemand& demand, uint64_t now_ticks, int64_t now_ns,
                      std::size_t waking_samples = 0, int64_t filter_ns = 0);

// What the playback callback does: the device's stream as the machine's clock. Each callback
// runs the ticks until the output stage has rendered the samples it asks for (TicksToRender on
// the count of samples played since the clock was taken) and plays them; with --tx-ppm they
// pass through a PlaybackConverter first. A device takes the clock on its
// kCallbacksBeforeClock-th callback (some ask for one buffer, then nothing for a second or two
// before they play steadily; the pacer keeps time till then) and gives it back with Release().
//
// A device that only plays silence costs its thread's wake-ups, several a buffer, and the
// receiver's output is silence. Park() lets such a device go idle without closing it (opening
// one again can take a second): it gives the clock back, and its callback waits for sound,
// kParkWait at a time (then it plays a buffer of silence and waits again, so that SDL's threads
// are never held up for long). At the first sound the stage renders, the waiting callback takes
// the clock back at once and plays from that sample on, so nothing is lost and the keying stays
// sample-exact; the transmission is heard later by what was rendered before the device woke.
class PlaybackClock {
 public:
  static constexpr int kCallbacksBeforeClock = 8;
  static constexpr std::chrono::milliseconds kParkWait{250};

  // Throws std::runtime_error when the --tx-ppm resampler cannot be made. `demand`, when
  // given, is kept up to date for a CaptureClock. `park_wait` is how long a parked callback
  // waits at a time.
  PlaybackClock(Machine& machine, AudioOut& stage, std::shared_ptr<PlaybackQueue> queue, double ppm,
                std::shared_ptr<PlaybackDemand> demand = nullptr,
                std::chrono::milliseconds park_wait = kParkWait);

  // The device's callback: fills `frames` samples. Once the run is over it plays what the
  // stage left (a note fading out), then silence.
  void Fill(int16_t* out, std::size_t frames);
  // The device stopped, or is about to be closed: the pacer keeps time, the stage's output is
  // dropped, and a later Fill starts over as a new device's would. Returns whether this device
  // was the clock. Any thread.
  bool Release();
  // The device goes idle until the stage renders sound (above). Returns whether it held the
  // clock (only a device that does is parked). Any thread.
  bool Park();
  bool holding() const;
  bool parked() const;
  // How often sound has woken the device from its park.
  uint64_t wakes() const;

 private:
  void TakeClock();
  void GiveBackClock();
  // Runs ticks until the stage has rendered `count` more samples and takes them from the queue.
  void RenderStage(int16_t* out, std::size_t count);

  Machine& machine_;
  AudioOut& stage_;
  std::shared_ptr<PlaybackQueue> queue_;
  std::unique_ptr<PlaybackConverter> converter_;  // with --tx-ppm only
  std::shared_ptr<PlaybackDemand> demand_;
  const std::chrono::milliseconds park_wait_;
  mutable std::mutex mutex_;  // held by Fill while it runs ticks
  bool holding_ = false;
  std::atomic<bool> parked_{false};
  uint64_t wakes_ = 0;
  int callbacks_ = 0;         // since the device (re)started
  uint64_t played_ = 0;       // stage samples played: the stage's count when the clock was taken on
  bool run_over_ = false;
  std::vector<int16_t> stage_block_;
  std::vector<int16_t> converted_;
  std::size_t converted_pos_ = 0;
};

// What the capture callback does with the ticks, so that a received sample reaches the
// program as soon as it arrives rather than when the next playback buffer is due:
// - while a playback device holds the clock, each callback runs the ticks its samples allow,
//   up to kLeadTicks past what the playback last needed. The playback still sets the pace (a
//   tick it needs runs whether or not its sample has come), and its stage keeps what these
//   ticks render for its next buffers, so the output stays sample-exact;
// - while none does (there is none, it is lost or parked) the capture stream is the clock: from
//   its kCallbacksBeforeClock-th callback on it runs one tick for each sample it brought, and
//   the pacer waits. Release() gives the clock back (the device stopped, or is about to close).
class CaptureClock {
 public:
  // About 104 ms: a playback buffer (104 ticks), two capture buffers (52 ticks each) and room
  // for their jitter.
  static constexpr uint64_t kLeadTicks = 256;
  static constexpr int kCallbacksBeforeClock = PlaybackClock::kCallbacksBeforeClock;

  CaptureClock(Machine& machine, std::shared_ptr<CaptureQueue> queue,
               std::shared_ptr<PlaybackDemand> demand);

  // After a callback has queued its samples.
  void Advance();
  // Returns whether the capture was the clock. Any thread.
  bool Release();
  bool holding() const;

 private:
  Machine& machine_;
  std::shared_ptr<CaptureQueue> queue_;
  std::shared_ptr<PlaybackDemand> demand_;
  mutable std::mutex mutex_;  // held by Advance while it runs ticks
  bool holding_ = false;
  int callbacks_ = 0;  // since the device (re)started
};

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

  // Picks a device by MatchDevice. On failure returns false with a message that lists the
  // matches, or every device there is.
  bool Resolve(bool capture, const std::string& wanted, std::string* name, std::string* error) const;

  // Opens the capture device `name` (empty: the system's default). Returns the machine's input
  // that reads it, or null with the reason in `error`. Capturing starts with Start(). Its
  // callbacks run the machine's ticks (CaptureClock): the clock itself unless a playback
  // device is opened too (before Start). `station_hz` as CaptureConverter takes it.
  std::unique_ptr<AudioInput> OpenCapture(const std::string& name, double rx_ppm, Machine& machine,
                                          std::string* error,
                                          std::optional<double> station_hz = std::nullopt);

  // The sink for the output stage that the playback device plays from: give it to
  // AudioOut::Attach, then the stage to OpenPlayback.
  std::unique_ptr<AudioSink> MakePlaybackSink();
  // Opens the playback device `name` (empty: the default) as the machine's clock. Returns false
  // with the reason in `error` when it cannot be opened; it is then looked for once a second,
  // as a device that went away is, while the pacer keeps time. Playing starts with Start().
  bool OpenPlayback(const std::string& name, double tx_ppm, Machine& machine, AudioOut* stage,
                    std::string* error);

  // Starts the open devices and the thread that watches them (just before Machine::Run).
  void Start();
  // Ends playing and capturing; the clock goes back to the machine. Also on destruction.
  void Stop();

  // For the serial host (HeldRelease): how long until what the machine has rendered so far is
  // heard, `filter_delay` (a TransmitFilter's, between the stage and the device) included. The
  // function stays valid after this host is gone (it then says 0).
  std::function<std::chrono::nanoseconds()> OutputDelay(
      const Machine& machine, std::chrono::nanoseconds filter_delay = std::chrono::nanoseconds(0)) const;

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
  struct Device {
    bool wanted = false;         // the run uses this device
    std::string name;            // empty: the default device
    uint32_t id = 0;             // SDL's device id; 0 while closed
    bool lost = false;           // it went away (or was not there) and is being looked for
    bool was_open = false;       // it has been open during this run
    bool stalled = false;        // open, but not calling back
    std::chrono::steady_clock::time_point next_retry{};
  };

  static void CaptureCallback(void* self, uint8_t* stream, int len);
  static void PlaybackCallback(void* self, uint8_t* stream, int len);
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
  Machine* capture_machine_ = nullptr;
  // Made anew for each device opened; used by its callback and by the watching thread.
  std::unique_ptr<CaptureClock> capture_clock_;
  std::shared_ptr<PlaybackDemand> playback_demand_;
  std::unique_ptr<CaptureConverter> capture_converter_;  // used by the capture callback only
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
  Machine* machine_ = nullptr;
  AudioOut* stage_ = nullptr;
  std::shared_ptr<PlaybackQueue> playback_queue_;
  // Made anew for each device opened; used by its callback and by the watching thread.
  std::unique_ptr<PlaybackClock> playback_clock_;
  std::atomic<int64_t> playback_called_ns_{0};
  // For the report: the buffer, parks and wakes over the run.
  int playback_buffer_frames_ = 0;
  int playback_rate_hz_ = 0;
  uint64_t parks_total_ = 0;
  uint64_t wakes_total_ = 0;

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

}  // namespace machine
