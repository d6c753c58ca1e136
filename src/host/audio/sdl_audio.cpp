#include "host/audio/sdl_audio.h"

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "dsp/stream_resampler.h"
#include "host/audio/steady_time.h"
#include "report/report.h"

namespace host {

namespace {

// The rate both streams are asked for; SDL converts when a device runs at another.
constexpr int kDeviceRateHz = static_cast<int>(machine::AudioOut::kRateHz);
// The watching thread's own timer, for stalls and retries.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

// The devices' threads run the machine's ticks: each gets, once, the set-up the machine's own
// threads have (Options::thread_start: an alternate signal stack, so that a fault in a tick is
// still reported and the keying lines lowered).
void StartTickThread(const machine::Machine& machine) {
  thread_local bool started = false;
  if (started) return;
  started = true;
  if (machine.options().thread_start) machine.options().thread_start();
}

// ALSA reports on standard error each time a card it is configured for is not there; looking
// for a device once a second would repeat that every second. Our own messages say what failed.
extern "C" void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

void QuietAlsa() {
  void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  auto set_handler = reinterpret_cast<int (*)(Handler)>(dlsym(library, "snd_lib_error_set_handler"));
  if (set_handler != nullptr) set_handler(&IgnoreAlsaError);
  dlclose(library);
}

std::string JoinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

}  // namespace

namespace {
std::string Folded(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}
}  // namespace

DeviceMatch MatchDevice(const std::vector<ListedDevice>& devices, const std::string& wanted) {
  DeviceMatch match;
  const std::string folded = Folded(wanted);
  if (folded.empty()) return match;
  // Named exactly, in any case: the label first, then the server's own name.
  for (bool own : {false, true}) {
    for (const ListedDevice& device : devices) {
      if (Folded(own ? device.own_name : device.label) == folded) {
        match.result = DeviceMatch::Result::kFound;
        match.name = device.label;
        return match;
      }
    }
  }
  for (const ListedDevice& device : devices) {
    const bool starts = Folded(device.label).rfind(folded, 0) == 0 ||
                        (!device.own_name.empty() && Folded(device.own_name).rfind(folded, 0) == 0);
    if (starts) match.candidates.push_back(device.label);
  }
  if (match.candidates.size() == 1) {
    match.result = DeviceMatch::Result::kFound;
    match.name = match.candidates.front();
    match.candidates.clear();
  } else if (match.candidates.size() > 1) {
    match.result = DeviceMatch::Result::kAmbiguous;
  }
  return match;
}

// ---- The host ------------------------------------------------------------------------------

SdlAudio::SdlAudio()
    : playback_demand_(std::make_shared<PlaybackDemand>()),
      capture_queue_(std::make_shared<CaptureQueue>()),
      playback_queue_(std::make_shared<PlaybackQueue>()),
      closing_(std::make_shared<Closing>()) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // A sink's monitor is a capture device too: the way to receive what another program plays.
  SDL_SetHint(SDL_HINT_AUDIO_INCLUDE_MONITORS, "1");
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "feldhell");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) != 0) {
    driver_ = SDL_GetError();
    return;
  }
  available_ = true;
  const char* driver = SDL_GetCurrentAudioDriver();
  driver_ = driver != nullptr ? driver : "";
  // Their device threads are SDL's own, one a device: a callback that waits holds up no other.
  can_park_ = driver_ == "pulseaudio" || driver_ == "alsa";
  QuietAlsa();
  SDL_AddEventWatch(&SdlAudio::EventWatch, this);
}

struct SdlAudio::Closing {
  std::mutex mutex;
  std::condition_variable done;
  int pending = 0;
};

SdlAudio::~SdlAudio() {
  Stop();
  if (!available_) return;
  SDL_DelEventWatch(&SdlAudio::EventWatch, this);
  // SDL's audio ends only once no device is still closing: quitting it would close them again
  // and wait for them here.
  std::unique_lock<std::mutex> lock(closing_->mutex);
  if (closing_->done.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                              [this] { return closing_->pending == 0; })) {
    lock.unlock();
    SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
  }
}

void SdlAudio::CloseDevice(Device& device) {
  SDL_LockAudioDevice(device.id);
  device.link->owner = nullptr;
  SDL_UnlockAudioDevice(device.id);
  {
    std::lock_guard<std::mutex> lock(closing_->mutex);
    ++closing_->pending;
  }
  std::thread([closing = closing_, id = device.id, link = device.link] {
    SDL_CloseAudioDevice(id);
    delete link;
    std::lock_guard<std::mutex> lock(closing->mutex);
    --closing->pending;
    closing->done.notify_all();
  }).detach();
  device.id = 0;
  device.link = nullptr;
}

DeviceMatch MatchDevice(const std::vector<std::string>& names, const std::string& wanted) {
  std::vector<ListedDevice> devices;
  for (const std::string& name : names) devices.push_back({name, {}, false});
  return MatchDevice(devices, wanted);
}

std::vector<ListedDevice> SdlAudio::Listed(bool capture) const {
  if (!server_devices_) server_devices_ = driver_ == "pulseaudio" ? AskSoundServer() : ServerDevices{};
  return ListDevices(Devices(capture), capture ? server_devices_->capture : server_devices_->playback);
}

std::vector<std::string> SdlAudio::Devices(bool capture) const {
  std::vector<std::string> names;
  if (!available_) return names;
  const int count = SDL_GetNumAudioDevices(capture ? 1 : 0);
  for (int i = 0; i < count; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, capture ? 1 : 0);
    if (name != nullptr) names.emplace_back(name);
  }
  return names;
}

bool SdlAudio::Resolve(bool capture, const std::string& wanted, std::string* name,
                       std::string* error) const {
  const char* kind = capture ? "capture" : "playback";
  if (!available_) {
    *error = std::string("no sound system for the ") + kind + " device '" + wanted + "': " + driver_;
    return false;
  }
  const std::vector<ListedDevice> listed = Listed(capture);
  std::vector<std::string> names;
  for (const ListedDevice& device : listed) names.push_back(device.label);
  const DeviceMatch match = MatchDevice(listed, wanted);
  switch (match.result) {
    case DeviceMatch::Result::kFound:
      *name = match.name;
      return true;
    case DeviceMatch::Result::kAmbiguous:
      *error = "'" + wanted + "' names more than one " + kind + " device: " + JoinNames(match.candidates);
      return false;
    case DeviceMatch::Result::kUnknown:
      break;
  }
  *error = std::string("no ") + kind + " device '" + wanted + "'; " + kind + " devices (" + driver_ +
           "): " + JoinNames(names);
  return false;
}

std::unique_ptr<machine::AudioInput> SdlAudio::OpenCapture(const std::string& name, double rx_ppm,
                                                  machine::Machine& machine, std::string* error,
                                                  std::optional<double> station_hz,
                                                  double pass_band_hz) {
  capture_.name = name;
  rx_ppm_ = rx_ppm;
  capture_station_hz_ = station_hz;
  capture_pass_band_hz_ = pass_band_hz;
  capture_machine_ = &machine;
  if (!available_) {
    *error = "no sound system: " + driver_;
    return nullptr;
  }
  if (!OpenCaptureDevice(error)) return nullptr;
  capture_.wanted = true;
  return std::make_unique<CaptureInput>(capture_queue_, playback_demand_);
}

std::unique_ptr<machine::AudioSink> SdlAudio::MakePlaybackSink() { return std::make_unique<PlaybackSink>(playback_queue_); }

bool SdlAudio::OpenPlayback(const std::string& name, double tx_ppm, machine::Machine& machine,
                            machine::AudioOut* stage, std::string* error) {
  playback_.name = name;
  tx_ppm_ = tx_ppm;
  machine_ = &machine;
  stage_ = stage;
  playback_.wanted = true;
  if (!available_) {
    *error = "no sound system: " + driver_;
    playback_.wanted = false;
    return false;
  }
  if (OpenPlaybackDevice(error)) return true;
  // Until it can be opened, the stage's output is dropped and the pacer keeps time.
  playback_.lost = true;
  UpdateNotice();
  return false;
}

bool SdlAudio::OpenCaptureDevice(std::string* error) {
  SDL_AudioSpec want{};
  SDL_AudioSpec have{};
  want.freq = kDeviceRateHz;
  want.format = AUDIO_F32SYS;
  want.channels = 1;
  want.samples = kCaptureFrames;
  want.callback = &SdlAudio::CaptureCallback;
  auto link = std::make_unique<Link>(Link{this});
  want.userdata = link.get();
  const char* device = capture_.name.empty() ? nullptr : capture_.name.c_str();
  // Counting the devices makes SDL forget the ones that went away: until then a device that
  // came back under the same name is not found by it.
  SDL_GetNumAudioDevices(1);
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(device, 1, &want, &have, 0);
  if (id == 0) {
    *error = SDL_GetError();
    return false;
  }
  try {
    // The device is opened paused: no callback uses the converter before it is in place.
    capture_converter_ = std::make_unique<CaptureConverter>(have.freq, rx_ppm_, capture_station_hz_,
                                                            capture_pass_band_hz_);
    capture_converter_->SetBandRows(capture_spectrum_);
    capture_converter_->FollowTuning(capture_tuning_, capture_finder_);
    if (capture_clock_estimate_) capture_converter_->FollowClock(capture_clock_estimate_, capture_pass_band_hz_);
    capture_buffer_frames_ = have.samples;
    capture_rate_hz_ = have.freq;
  } catch (const std::exception& e) {
    SDL_CloseAudioDevice(id);
    *error = e.what();
    return false;
  }
  capture_queue_->Clear();
  capture_called_ns_.store(0, std::memory_order_relaxed);
  capture_calls_.store(0, std::memory_order_relaxed);
  capture_.id = id;
  capture_.link = link.release();
  capture_.stalled = false;
  capture_.was_open = true;
  if (started_) StartCapture();
  return true;
}

bool SdlAudio::OpenPlaybackDevice(std::string* error) {
  SDL_AudioSpec want{};
  SDL_AudioSpec have{};
  want.freq = kDeviceRateHz;
  want.format = AUDIO_S16SYS;
  want.channels = 1;
  want.samples = kPlaybackFrames;
  want.callback = &SdlAudio::PlaybackCallback;
  auto link = std::make_unique<Link>(Link{this});
  want.userdata = link.get();
  const char* device = playback_.name.empty() ? nullptr : playback_.name.c_str();
  SDL_GetNumAudioDevices(0);  // forgets the devices that went away, as above
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(device, 0, &want, &have, 0);
  if (id == 0) {
    *error = SDL_GetError();
    return false;
  }
  try {
    // The device is opened paused: no callback uses the clock before it is in place.
    playback_clock_ =
        std::make_unique<PlaybackClock>(*machine_, *stage_, playback_queue_, tx_ppm_, playback_demand_);
  } catch (const std::exception& e) {
    SDL_CloseAudioDevice(id);
    *error = e.what();
    return false;
  }
  playback_buffer_frames_ = have.samples;
  playback_rate_hz_ = have.freq;
  playback_called_ns_.store(0, std::memory_order_relaxed);
  playback_.id = id;
  playback_.link = link.release();
  playback_.stalled = false;
  playback_.was_open = true;
  if (started_) SDL_PauseAudioDevice(id, 0);
  return true;
}

void SdlAudio::StartCapture() {
  capture_clock_ = std::make_unique<CaptureClock>(*capture_machine_, capture_queue_, playback_demand_);
  SDL_PauseAudioDevice(capture_.id, 0);
}

void SdlAudio::CloseCapture() {
  if (capture_.id == 0) return;
  // As for playback: the clock goes back to the pacer before the device closes.
  if (capture_clock_) capture_clock_->Release();
  CloseDevice(capture_);
  capture_clock_.reset();
  capture_converter_.reset();
  capture_queue_->Clear();
}

void SdlAudio::ClosePlayback() {
  if (playback_.id == 0) return;
  // The clock goes back to the pacer first; a callback under way while the device closes
  // counts as a new device's first and runs no tick.
  playback_clock_->Release();
  CloseDevice(playback_);
  wakes_total_ += playback_clock_->wakes();
  playback_clock_.reset();
}

void SdlAudio::Start() {
  if (!available_ || started_) return;
  started_ = true;
  if (capture_.id != 0) StartCapture();
  if (playback_.id != 0) SDL_PauseAudioDevice(playback_.id, 0);
  if (capture_.wanted || playback_.wanted) watcher_ = std::thread([this] { Watch(); });
}

void SdlAudio::Stop() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  CloseCapture();
  ClosePlayback();
  capture_.wanted = false;
  playback_.wanted = false;
}

// ---- Callbacks (SDL's audio threads) -------------------------------------------------------

void SdlAudio::CaptureCallback(void* link, uint8_t* stream, int len) {
  SdlAudio* audio = static_cast<Link*>(link)->owner;
  if (audio == nullptr) return;
  audio->OnCapture(reinterpret_cast<const float*>(stream), static_cast<std::size_t>(len) / sizeof(float));
}

void SdlAudio::OnCapture(const float* samples, std::size_t count) {
  const int64_t now = NowNs();
  capture_called_ns_.store(now, std::memory_order_relaxed);
  capture_calls_.fetch_add(1, std::memory_order_relaxed);
  ++capture_callbacks_total_;
  // Once the run's time is over, nothing reads what comes.
  if (capture_machine_->clock().halted()) return;
  StartTickThread(*capture_machine_);
  capture_scratch_.clear();
  try {
    capture_converter_->Convert(samples, count, capture_scratch_);
  } catch (const std::exception&) {
    return;  // never through SDL's thread: the piece is lost, the input stays in step
  }
  converter_delay_ms_ = capture_converter_->delay_ms();
  capture_queue_->Push(capture_scratch_.data(), capture_scratch_.size(), now);
  if (capture_clock_) capture_clock_->Advance();
}

void SdlAudio::PlaybackCallback(void* link, uint8_t* stream, int len) {
  SdlAudio* audio = static_cast<Link*>(link)->owner;
  if (audio == nullptr) {
    std::fill(stream, stream + len, uint8_t{0});
    return;
  }
  audio->playback_called_ns_.store(NowNs(), std::memory_order_relaxed);
  StartTickThread(*audio->machine_);
  audio->playback_clock_->Fill(reinterpret_cast<int16_t*>(stream),
                               static_cast<std::size_t>(len) / sizeof(int16_t));
}

// ---- Watching the devices ------------------------------------------------------------------

int SdlAudio::EventWatch(void* self, SDL_Event* event) {
  static_cast<SdlAudio*>(self)->HandleEvent(*event);
  return 0;
}

void SdlAudio::HandleEvent(const SDL_Event& event) {
  if (event.type != SDL_AUDIODEVICEADDED && event.type != SDL_AUDIODEVICEREMOVED) return;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_pending_ = true;
    if (event.type == SDL_AUDIODEVICEADDED) device_added_ = true;
  }
  wake_.notify_all();
}

void SdlAudio::Watch() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      wake_.wait_for(lock, kWatchPeriod, [this] { return wake_pending_ || stopping_; });
      if (stopping_) return;
      wake_pending_ = false;
      if (device_added_) {
        // A device came: look for the missing ones now rather than at their next retry.
        device_added_ = false;
        capture_.next_retry = {};
        playback_.next_retry = {};
      }
    }
    CheckDevices();
  }
}

void SdlAudio::CheckDevices() {
  const auto now = std::chrono::steady_clock::now();
  const int64_t now_ns = NowNs();
  const int64_t stall_ns = int64_t{kStallMs} * 1000000;

  if (capture_.wanted) {
    if (capture_.id != 0 && SDL_GetAudioDeviceStatus(capture_.id) == SDL_AUDIO_STOPPED) {
      CloseCapture();
      capture_.lost = true;
      capture_.next_retry = now;
      Report(DeviceLabel(capture_, true) + " lost: the input is silent until it returns");
    } else if (capture_.id != 0) {
      // Only a device that has delivered steadily can stop: some take a second or two to begin.
      const int64_t called_ns = capture_called_ns_.load(std::memory_order_relaxed);
      const bool steady = capture_calls_.load(std::memory_order_relaxed) >= kCallbacksBeforeStall;
      const bool quiet = steady && now_ns - called_ns > stall_ns;
      if (quiet != capture_.stalled) {
        capture_.stalled = quiet;
        // A device that delivers nothing cannot keep time: the pacer does until it delivers
        // again, and then the capture takes the clock back as a new device would.
        if (quiet && capture_clock_) capture_clock_->Release();
        Report(DeviceLabel(capture_, true) +
               (quiet ? " delivers nothing: the input is silent" : " delivers again"));
      }
    }
    if (capture_.id == 0 && capture_.lost && now >= capture_.next_retry) {
      std::string error;
      if (OpenCaptureDevice(&error)) {
        capture_.lost = false;
        Report(DeviceLabel(capture_, true) + " is back");
      } else {
        capture_.next_retry = now + std::chrono::milliseconds(kRetryMs);
      }
    }
  }

  if (playback_.wanted) {
    if (playback_.id != 0 && SDL_GetAudioDeviceStatus(playback_.id) == SDL_AUDIO_STOPPED) {
      ClosePlayback();
      playback_.lost = true;
      playback_.next_retry = now;
      Report(DeviceLabel(playback_, false) + " lost: the output is dropped until it returns");
    } else if (playback_.id != 0) {
      // Only a device that has been the clock can stop; until then the pacer keeps time.
      const bool quiet = now_ns - playback_called_ns_.load(std::memory_order_relaxed) > stall_ns;
      // A parked device calls back only now and then.
      if (quiet && !playback_.stalled && !playback_clock_->parked() && playback_clock_->Release()) {
        playback_.stalled = true;
        Report(DeviceLabel(playback_, false) + " stopped playing: the output is dropped");
      } else if (!quiet && playback_.stalled) {
        playback_.stalled = false;
        Report(DeviceLabel(playback_, false) + " plays again");
      }
      // Silent for a while: the device parks where it can, and otherwise gives the clock to a
      // capture that keeps time, playing on the silence it is handed.
      const int64_t silent_ns = now_ns - playback_queue_->last_sound_ns();
      if (!playback_.stalled && silent_ns > int64_t{kParkAfterMs} * 1000000) {
        if (can_park_) {
          if (playback_clock_->Park()) ++parks_total_;
        } else if (capture_clock_ && !capture_.stalled &&
                   capture_calls_.load(std::memory_order_relaxed) > 0) {
          playback_clock_->Rest();
        }
      }
    }
    if (playback_.id == 0 && playback_.lost && now >= playback_.next_retry) {
      std::string error;
      if (OpenPlaybackDevice(&error)) {
        playback_.lost = false;
        Report(DeviceLabel(playback_, false) + " is back");
      } else {
        playback_.next_retry = now + std::chrono::milliseconds(kRetryMs);
      }
    }
  }
}

std::string SdlAudio::DeviceLabel(const Device& device, bool capture) const {
  const char* kind = capture ? "capture" : "playback";
  if (device.name.empty()) return std::string("the default ") + kind + " device";
  return std::string(kind) + " device '" + device.name + "'";
}

void SdlAudio::Report(const std::string& message) {
  report::Say(message);
  UpdateNotice();
}

void SdlAudio::SetFixedNotice(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(notice_mutex_);
    fixed_notice_ = text;
  }
  UpdateNotice();
}

void SdlAudio::UpdateNotice() {
  std::vector<std::string> parts;
  if (capture_.wanted && capture_.lost) parts.push_back("capture device lost: input silent");
  if (capture_.wanted && !capture_.lost && capture_.stalled) parts.push_back("capture device silent");
  if (playback_.wanted && playback_.lost) {
    parts.push_back(playback_.was_open ? "playback device lost: output dropped"
                                       : "no playback device: output dropped");
  }
  if (playback_.wanted && !playback_.lost && playback_.stalled) {
    parts.push_back("playback device stopped: output dropped");
  }
  std::function<void(const std::string&)> listener;
  std::string notice;
  {
    std::lock_guard<std::mutex> lock(notice_mutex_);
    if (!fixed_notice_.empty()) parts.insert(parts.begin(), fixed_notice_);
    for (const auto& part : parts) notice += (notice.empty() ? "" : "; ") + part;
    if (notice == notice_) return;
    notice_ = notice;
    listener = listener_;
  }
  if (listener) listener(notice);
}

std::function<std::chrono::nanoseconds()> SdlAudio::OutputDelay(
    const machine::Machine& machine, std::chrono::nanoseconds filter_delay) const {
  return [demand = playback_demand_, queue = playback_queue_, &machine, filter_delay] {
    const std::size_t waking = queue->sound_waiting() ? queue->size() : 0;
    return std::chrono::nanoseconds(
        OutputDelayNs(*demand, machine.ticks(), NowNs(), waking, filter_delay.count()));
  };
}

std::string SdlAudio::CaptureReport() const {
  if (capture_rate_hz_ == 0) return "";
  const CaptureQueue::Waits waits = capture_queue_->waits();
  const double buffer_ms = 1000.0 * capture_buffer_frames_ / capture_rate_hz_;
  char text[512];
  std::snprintf(text, sizeof text,
                "capture: %llu buffers of %d samples at %d Hz (%.1f ms each); on their way to the "
                "program the samples spent up to %.1f ms in the buffer, %.1f ms in the converters "
                "and %.1f ms on average (%.1f ms at most) waiting for their tick; %llu gaps filled "
                "with silence, %llu samples dropped; %llu ticks without a sample while sending\n",
                static_cast<unsigned long long>(capture_callbacks_total_), capture_buffer_frames_,
                capture_rate_hz_, buffer_ms, buffer_ms, converter_delay_ms_, waits.mean_ms,
                waits.max_ms, static_cast<unsigned long long>(capture_queue_->gaps()),
                static_cast<unsigned long long>(capture_queue_->dropped()),
                static_cast<unsigned long long>(capture_queue_->sending_gaps()));
  return text;
}

std::string SdlAudio::PlaybackReport() const {
  if (playback_rate_hz_ == 0) return "";
  char text[256];
  std::snprintf(text, sizeof text,
                "playback: buffers of %d samples at %d Hz (%.1f ms each); parked while the output "
                "was silent: %llu, woken by sound: %llu\n",
                playback_buffer_frames_, playback_rate_hz_,
                1000.0 * playback_buffer_frames_ / playback_rate_hz_,
                static_cast<unsigned long long>(parks_total_),
                static_cast<unsigned long long>(wakes_total_));
  return text;
}

std::string SdlAudio::notice() const {
  std::lock_guard<std::mutex> lock(notice_mutex_);
  return notice_;
}

void SdlAudio::SetNoticeListener(std::function<void(const std::string&)> listener) {
  std::string notice;
  {
    std::lock_guard<std::mutex> lock(notice_mutex_);
    listener_ = listener;
    notice = notice_;
  }
  if (listener && !notice.empty()) listener(notice);
}

}  // namespace host

