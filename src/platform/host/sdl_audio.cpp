#include "platform/host/sdl_audio.h"

#include <SDL.h>
#include <dlfcn.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "platform/host/audio_sources.h"
#include "platform/host/tone_filters.h"

namespace machine {

namespace {

constexpr uint8_t kMidScale = 128;
// The rate both streams are asked for; SDL converts when a device runs at another.
constexpr int kDeviceRateHz = static_cast<int>(AudioOut::kRateHz);
// With --tx-ppm the stage is rendered in blocks of at least this many samples.
constexpr std::size_t kStageBlock = 64;
// The watching thread's own timer, for stalls and retries.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// libsoxr filters in blocks: with its usual (large) transforms it holds back 70..300 ms of a
// stream fed in pieces of a few milliseconds. The smallest transforms, with the medium roll-off,
// hold back a few hundred output samples, the pass band flat. `precision_bits` sets how far
// down the images are (about 6 dB a bit); up to 16 bits libsoxr filters in single precision,
// which costs a woken thread half the time. `passband_end`, a fraction of the output's Nyquist
// frequency, widens the transition band when less than the usual 0.91 need pass: the filter,
// and its delay, get shorter.
soxr_t MakeResampler(double in_rate_hz, double out_rate_hz, soxr_datatype_t type, const char* what,
                     double precision_bits, double passband_end = 0) {
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(type, type);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  quality.precision = precision_bits;
  if (passband_end > 0) {
    quality.passband_end = passband_end;
    quality.stopband_begin = 1.0;
  }
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = 8;
  runtime.log2_large_dft_size = 8;
  soxr_t resampler = soxr_create(in_rate_hz, out_rate_hz, 1, &error, &io, &quality, &runtime);
  if (resampler == nullptr || error != nullptr) {
    if (resampler != nullptr) soxr_delete(resampler);
    throw std::runtime_error(std::string("cannot resample the ") + what + ": " +
                             (error != nullptr ? error : "soxr failed"));
  }
  return resampler;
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

// ---- Pure parts ----------------------------------------------------------------------------

uint64_t TicksToRender(uint64_t samples) {
  // SamplesBefore(n * 487) = floor(n * 487 * 48000 / 1193181) >= samples
  //   <=> n >= samples * 1193181 / (487 * 48000)
  const unsigned __int128 numerator = static_cast<unsigned __int128>(samples) * kPitHz;
  const unsigned __int128 denominator = static_cast<unsigned __int128>(kTickClocks) * AudioOut::kRateHz;
  return static_cast<uint64_t>((numerator + denominator - 1) / denominator);
}

double PpmFactor(double ppm) { return 1.0 + ppm / 1e6; }

int64_t OutputDelayNs(const PlaybackDemand& demand, uint64_t now_ticks, int64_t now_ns,
                      std::size_t waking_samples, int64_t filter_ns) {
  const int64_t buffer_ns = demand.buffer_ns.load(std::memory_order_acquire);
  if (!demand.holding.load(std::memory_order_acquire)) {
    if (waking_samples == 0) return 0;
    return 2 * buffer_ns + static_cast<int64_t>(waking_samples) * 1000000000 / AudioOut::kRateHz +
           filter_ns;
  }
  const int64_t ticks_past = static_cast<int64_t>(now_ticks) -
                             static_cast<int64_t>(demand.ticks.load(std::memory_order_acquire));
  const int64_t past_ns = ticks_past * static_cast<int64_t>(kTickClocks) * 1000000000 / static_cast<int64_t>(kPitHz);
  const int64_t heard_ns = demand.at_ns.load(std::memory_order_acquire) + 2 * buffer_ns +
                           demand.backlog_ns.load(std::memory_order_acquire) + past_ns + filter_ns;
  return std::max<int64_t>(heard_ns - now_ns, 0);
}

DeviceMatch MatchDevice(const std::vector<std::string>& names, const std::string& wanted) {
  DeviceMatch match;
  for (const auto& name : names) {
    if (name == wanted) {
      match.result = DeviceMatch::Result::kFound;
      match.name = name;
      match.candidates.clear();
      return match;
    }
    if (!wanted.empty() && name.compare(0, wanted.size(), wanted) == 0) match.candidates.push_back(name);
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

// ---- Capture queue -------------------------------------------------------------------------

CaptureQueue::CaptureQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  ring_.resize(capacity_);
  arrived_.resize(capacity_);
}

void CaptureQueue::DropOldest(std::size_t count) {
  head_ = (head_ + count) % capacity_;
  count_ -= count;
  dropped_ += count;
}

void CaptureQueue::Push(const uint8_t* samples, std::size_t count, int64_t arrived_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count > 0) input_begun_ = true;
  if (count > capacity_) {
    // Only the newest fit.
    dropped_ += count - capacity_;
    samples += count - capacity_;
    count = capacity_;
  }
  if (count_ + count > capacity_) DropOldest(count_ + count - capacity_);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = (head_ + count_ + i) % capacity_;
    ring_[at] = samples[i];
    arrived_[at] = arrived_ns;
  }
  count_ += count;
}

std::size_t CaptureQueue::Pop(uint8_t* samples, std::size_t count) {
  if (count == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  if (count_ == 0) {
    samples[0] = kMidScale;
    ++silence_fills_;
    if (input_begun_) ++gaps_;
    n = 1;
  } else {
    n = std::min(count, count_);
    const int64_t now = NowNs();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = (head_ + i) % capacity_;
      samples[i] = ring_[at];
      if (arrived_[at] != 0) {
        const int64_t wait = std::max<int64_t>(now - arrived_[at], 0);
        ++waits_;
        wait_sum_ns_ += wait;
        wait_max_ns_ = std::max(wait_max_ns_, wait);
      }
    }
    head_ = (head_ + n) % capacity_;
    count_ -= n;
  }
  window_low_ = std::min(window_low_, count_);
  window_pops_ += n;
  if (window_pops_ >= kTrimWindow) {
    if (window_low_ > kSpareSamples) DropOldest(std::min(count_, window_low_ - kSpareSamples));
    window_pops_ = 0;
    window_low_ = SIZE_MAX;
  }
  return n;
}

std::size_t CaptureInput::Read(uint8_t* samples, std::size_t count) {
  return queue_->Pop(samples, std::min<std::size_t>(count, 1));
}

void CaptureQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  head_ = 0;
  count_ = 0;
  input_begun_ = false;
  window_pops_ = 0;
  window_low_ = SIZE_MAX;
}

std::size_t CaptureQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

uint64_t CaptureQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

uint64_t CaptureQueue::silence_fills() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return silence_fills_;
}

uint64_t CaptureQueue::gaps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gaps_;
}

CaptureQueue::Waits CaptureQueue::waits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Waits w;
  w.count = waits_;
  if (waits_ > 0) w.mean_ms = static_cast<double>(wait_sum_ns_) / static_cast<double>(waits_) / 1e6;
  w.max_ms = static_cast<double>(wait_max_ns_) / 1e6;
  return w;
}

// ---- Converters ----------------------------------------------------------------------------

namespace {

// The decimator's filter: cut-off, transition width and stop-band attenuation.
constexpr double kDecimatorCutoffHz = kTickRateHz / 2;
constexpr double kDecimatorTransitionHz = 250;
constexpr double kDecimatorAttenuationDb = 70;
}  // namespace

TickDecimator::TickDecimator() {
  const double rate_hz = kTickRateHz * kFactor;
  // Kaiser's formulas: beta for the attenuation, the length for the transition width.
  const double a = kDecimatorAttenuationDb;
  const double beta = 0.1102 * (a - 8.7);
  const double width = 2 * std::numbers::pi * kDecimatorTransitionHz / rate_hz;
  std::size_t length = static_cast<std::size_t>(std::ceil((a - 8) / (2.285 * width))) + 1;
  length |= 1;  // odd: the delay is a whole number of samples
  const double fc = kDecimatorCutoffHz / rate_hz;
  const double middle = static_cast<double>(length - 1) / 2;
  taps_.resize(length);
  double sum = 0;
  for (std::size_t n = 0; n < length; ++n) {
    const double t = static_cast<double>(n) - middle;
    const double sinc = t == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
    const double r = t / middle;
    const double window = BesselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / BesselI0(beta);
    taps_[n] = static_cast<float>(sinc * window);
    sum += taps_[n];
  }
  for (float& tap : taps_) tap = static_cast<float>(tap / sum);  // unity gain at DC
  history_.assign(2 * length, 0.0f);
}

void TickDecimator::Process(const float* in, std::size_t count, std::vector<float>& out) {
  const std::size_t length = taps_.size();
  for (std::size_t i = 0; i < count; ++i) {
    history_[pos_] = in[i];
    history_[pos_ + length] = in[i];
    pos_ = pos_ + 1 == length ? 0 : pos_ + 1;
    if (++phase_ < kFactor) continue;
    phase_ = 0;
    // history_[pos_ .. pos_ + length) holds the last `length` samples, oldest first. The taps
    // are symmetric: each pair of samples as far from the middle shares one multiplication, and
    // eight running sums let the compiler do eight at a time.
    const float* window = history_.data() + pos_;
    const std::size_t half = length / 2;
    float sums[8] = {};
    std::size_t k = 0;
    for (; k + 8 <= half; k += 8) {
      for (std::size_t j = 0; j < 8; ++j)
        sums[j] += taps_[k + j] * (window[k + j] + window[length - 1 - k - j]);
    }
    float acc = taps_[half] * window[half];
    for (; k < half; ++k) acc += taps_[k] * (window[k] + window[length - 1 - k]);
    acc += ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
    out.push_back(acc);
  }
}

// Of the 9800 Hz the resampler's output could hold, the decimator keeps 1225: passing half
// (the widest transition libsoxr takes) is plenty, and halves the resampler's delay.
constexpr double kCapturePassband = 0.5;
// The tick samples are 8-bit, 48 dB from the loudest to the smallest step, and the decimator
// stops 70 dB: images 96 dB down are far below both.
constexpr double kCapturePrecisionBits = 16;
// The output is 16-bit.
constexpr double kPlaybackPrecisionBits = 20;

CaptureConverter::CaptureConverter(double device_rate_hz, double ppm, std::optional<double> station_hz)
    : device_rate_hz_(device_rate_hz * PpmFactor(ppm)) {
  if (station_hz) {
    if (!FrequencyShifter::Fits(device_rate_hz_, *station_hz, kPassBandCentreHz)) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "a capture at %.0f Hz holds tones up to %.0f Hz: no station at %g Hz (--rx-tone)",
                    device_rate_hz, FrequencyShifter::HighestHz(device_rate_hz_), *station_hz);
      throw std::runtime_error(text);
    }
    shifter_ = std::make_unique<FrequencyShifter>(device_rate_hz_, kPassBandCentreHz - *station_hz);
  }
  resampler_ = MakeResampler(device_rate_hz_, kTickRateHz * TickDecimator::kFactor, SOXR_FLOAT32_I,
                             "captured sound", kCapturePrecisionBits, kCapturePassband);
}

CaptureConverter::~CaptureConverter() { soxr_delete(resampler_); }

double CaptureConverter::delay_ms() const {
  const double rate_hz = kTickRateHz * TickDecimator::kFactor;
  const double decimator = static_cast<double>(decimator_.taps().size() - 1) / 2;
  const double shifter_ms =
      shifter_ ? static_cast<double>(shifter_->delay()) / device_rate_hz_ * 1000 : 0;
  return (soxr_delay(resampler_) + decimator) / rate_hz * 1000 + shifter_ms;
}

void CaptureConverter::Convert(const float* in, std::size_t count, std::vector<uint8_t>& out) {
  if (shifter_) {
    shifted_.resize(count);
    shifter_->Process(in, shifted_.data(), count);
    in = shifted_.data();
  }
  // The device's rate to 19600.5 Hz: at most as many, plus what the filter gives out of what
  // it held (a longer piece goes through in turns; at 48000 Hz less than half).
  resampled_.resize(count + 1024);
  std::size_t used_total = 0;
  while (used_total < count) {
    std::size_t used = 0;
    std::size_t produced = 0;
    soxr_error_t error = soxr_process(resampler_, in + used_total, count - used_total, &used,
                                      resampled_.data(), resampled_.size(), &produced);
    if (error != nullptr) throw std::runtime_error(std::string("resampling the capture failed: ") + error);
    decimated_.clear();
    decimator_.Process(resampled_.data(), produced, decimated_);
    for (float sample : decimated_) out.push_back(QuantiseToU8(sample));
    used_total += used;
    if (used == 0 && produced == 0) break;
  }
}

PlaybackConverter::PlaybackConverter(double ppm)
    : resampler_(MakeResampler(AudioOut::kRateHz, AudioOut::kRateHz * PpmFactor(ppm),
                               SOXR_INT16_I, "output", kPlaybackPrecisionBits)) {}

PlaybackConverter::~PlaybackConverter() { soxr_delete(resampler_); }

void PlaybackConverter::Convert(const int16_t* in, std::size_t count, std::vector<int16_t>& out) {
  converted_.resize(count + count / 16 + 64);
  std::size_t used_total = 0;
  while (used_total < count) {
    std::size_t used = 0;
    std::size_t produced = 0;
    soxr_error_t error = soxr_process(resampler_, in + used_total, count - used_total, &used,
                                      converted_.data(), converted_.size(), &produced);
    if (error != nullptr) throw std::runtime_error(std::string("resampling the output failed: ") + error);
    out.insert(out.end(), converted_.begin(), converted_.begin() + static_cast<std::ptrdiff_t>(produced));
    used_total += used;
    if (used == 0 && produced == 0) break;
  }
}

// ---- Playback queue ------------------------------------------------------------------------

void PlaybackQueue::Write(const int16_t* samples, std::size_t count) {
  const auto is_sound = [](int16_t sample) { return sample != 0; };
  bool woke = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == Mode::kOff) return;
    const int16_t* end = samples + count;
    if (mode_ == Mode::kStandby && !sound_) {
      samples = std::find_if(samples, end, is_sound);
      if (samples == end) return;
      sound_ = true;
      woke = true;
    } else if (mode_ == Mode::kLive && std::any_of(samples, end, is_sound)) {
      last_sound_ns_ = NowNs();
    }
    samples_.insert(samples_.end(), samples, end);
    if (samples_.size() > kCapacity) {
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - kCapacity));
    }
  }
  if (woke) changed_.notify_all();
}

std::size_t PlaybackQueue::Read(int16_t* samples, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = std::min(count, samples_.size());
  std::copy(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n), samples);
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void PlaybackQueue::SetMode(Mode mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!(mode_ == Mode::kStandby && mode == Mode::kLive)) samples_.clear();
    mode_ = mode;
    sound_ = false;
    last_sound_ns_ = NowNs();
  }
  changed_.notify_all();
}

PlaybackQueue::Mode PlaybackQueue::mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

std::size_t PlaybackQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

bool PlaybackQueue::sound_waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_ == Mode::kStandby && sound_;
}

void PlaybackQueue::WaitForSound(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return mode_ != Mode::kStandby || sound_; });
}

int64_t PlaybackQueue::last_sound_ns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_sound_ns_;
}

// ---- The host ------------------------------------------------------------------------------

SdlAudio::SdlAudio()
    : playback_demand_(std::make_shared<PlaybackDemand>()),
      capture_queue_(std::make_shared<CaptureQueue>()),
      playback_queue_(std::make_shared<PlaybackQueue>()) {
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

SdlAudio::~SdlAudio() {
  Stop();
  if (available_) {
    SDL_DelEventWatch(&SdlAudio::EventWatch, this);
    SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
  }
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
  const std::vector<std::string> names = Devices(capture);
  const DeviceMatch match = MatchDevice(names, wanted);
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

std::unique_ptr<AudioInput> SdlAudio::OpenCapture(const std::string& name, double rx_ppm,
                                                  Machine& machine, std::string* error,
                                                  std::optional<double> station_hz) {
  capture_.name = name;
  rx_ppm_ = rx_ppm;
  capture_station_hz_ = station_hz;
  capture_machine_ = &machine;
  if (!available_) {
    *error = "no sound system: " + driver_;
    return nullptr;
  }
  if (!OpenCaptureDevice(error)) return nullptr;
  capture_.wanted = true;
  return std::make_unique<CaptureInput>(capture_queue_);
}

std::unique_ptr<AudioSink> SdlAudio::MakePlaybackSink() { return std::make_unique<PlaybackSink>(playback_queue_); }

bool SdlAudio::OpenPlayback(const std::string& name, double tx_ppm, Machine& machine,
                            AudioOut* stage, std::string* error) {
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
  want.userdata = this;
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
    capture_converter_ = std::make_unique<CaptureConverter>(have.freq, rx_ppm_, capture_station_hz_);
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
  want.userdata = this;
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
  SDL_CloseAudioDevice(capture_.id);
  capture_.id = 0;
  capture_clock_.reset();
  capture_converter_.reset();
  capture_queue_->Clear();
}

void SdlAudio::ClosePlayback() {
  if (playback_.id == 0) return;
  // The clock goes back to the pacer first; a callback under way while the device closes
  // counts as a new device's first and runs no tick.
  playback_clock_->Release();
  SDL_CloseAudioDevice(playback_.id);
  playback_.id = 0;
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

void SdlAudio::CaptureCallback(void* self, uint8_t* stream, int len) {
  static_cast<SdlAudio*>(self)->OnCapture(reinterpret_cast<const float*>(stream),
                                          static_cast<std::size_t>(len) / sizeof(float));
}

void SdlAudio::OnCapture(const float* samples, std::size_t count) {
  const int64_t now = NowNs();
  capture_called_ns_.store(now, std::memory_order_relaxed);
  capture_calls_.fetch_add(1, std::memory_order_relaxed);
  ++capture_callbacks_total_;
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

void SdlAudio::PlaybackCallback(void* self, uint8_t* stream, int len) {
  auto* audio = static_cast<SdlAudio*>(self);
  audio->playback_called_ns_.store(NowNs(), std::memory_order_relaxed);
  audio->playback_clock_->Fill(reinterpret_cast<int16_t*>(stream),
                               static_cast<std::size_t>(len) / sizeof(int16_t));
}

// ---- Playback clock ------------------------------------------------------------------------

PlaybackClock::PlaybackClock(Machine& machine, AudioOut& stage, std::shared_ptr<PlaybackQueue> queue,
                             double ppm, std::shared_ptr<PlaybackDemand> demand,
                             std::chrono::milliseconds park_wait)
    : machine_(machine),
      stage_(stage),
      queue_(std::move(queue)),
      converter_(ppm != 0 ? std::make_unique<PlaybackConverter>(ppm) : nullptr),
      demand_(std::move(demand)),
      park_wait_(park_wait) {}

void PlaybackClock::Fill(int16_t* out, std::size_t frames) {
  // Not under the lock: Release and Park stay quick while a parked callback waits.
  if (parked_.load(std::memory_order_acquire)) queue_->WaitForSound(park_wait_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!holding_) {
    if (parked_.load(std::memory_order_relaxed)) {
      if (!queue_->sound_waiting()) {
        std::fill(out, out + frames, int16_t{0});
        return;
      }
      // The device played steadily before it was parked: it takes the clock with its next
      // buffer. This one is silence: a sound server that ran dry while the device waited may
      // drop the start of what it gets next (PulseAudio drops up to several milliseconds).
      parked_.store(false, std::memory_order_release);
      ++wakes_;
      callbacks_ = kCallbacksBeforeClock - 1;
      std::fill(out, out + frames, int16_t{0});
      return;
    }
    if (++callbacks_ < kCallbacksBeforeClock) {
      std::fill(out, out + frames, int16_t{0});
      return;
    }
    TakeClock();
  }
  if (!converter_) {
    RenderStage(out, frames);
    return;
  }
  std::size_t done = 0;
  while (done < frames) {
    if (converted_pos_ == converted_.size()) {
      converted_.clear();
      converted_pos_ = 0;
      const std::size_t block = std::max(kStageBlock, frames - done);
      stage_block_.resize(block);
      RenderStage(stage_block_.data(), block);
      try {
        converter_->Convert(stage_block_.data(), block, converted_);
      } catch (const std::exception&) {
        converted_.assign(block, 0);  // never through SDL's thread
      }
      continue;
    }
    const std::size_t n = std::min(frames - done, converted_.size() - converted_pos_);
    std::copy_n(converted_.begin() + static_cast<std::ptrdiff_t>(converted_pos_), n, out + done);
    converted_pos_ += n;
    done += n;
  }
}

void PlaybackClock::RenderStage(int16_t* out, std::size_t count) {
  const uint64_t target = played_ + count;
  const uint64_t ticks = TicksToRender(target);
  if (demand_) {
    demand_->at_ns.store(NowNs(), std::memory_order_release);
    demand_->buffer_ns.store(static_cast<int64_t>(count) * 1000000000 / AudioOut::kRateHz,
                             std::memory_order_release);
    demand_->ticks.store(ticks, std::memory_order_release);
  }
  if (!run_over_ && !machine_.TicksFromHost(ticks)) run_over_ = true;
  stage_.Flush();
  const std::size_t got = queue_->Read(out, count);
  std::fill(out + got, out + count, int16_t{0});
  played_ = target;
}

void PlaybackClock::TakeClock() {
  std::unique_lock<std::mutex> handover;
  if (demand_) handover = std::unique_lock<std::mutex>(demand_->handover);
  // Once SetExternalClock returns the pacer runs no tick, and with the hand-over held the
  // capture runs none as the clock: the stage has rendered exactly the samples before the
  // machine's clock, and the device plays on from there, after the sound a parked device woke
  // for.
  machine_.SetExternalClock(true);
  stage_.Flush();
  const std::size_t backlog = queue_->mode() == PlaybackQueue::Mode::kStandby ? queue_->size() : 0;
  queue_->SetMode(PlaybackQueue::Mode::kLive);
  played_ = AudioOut::SamplesBefore(machine_.clocks());
  converted_.clear();
  converted_pos_ = 0;
  holding_ = true;
  if (demand_) {
    demand_->ticks.store(machine_.ticks(), std::memory_order_release);
    demand_->backlog_ns.store(static_cast<int64_t>(backlog) * 1000000000 / AudioOut::kRateHz,
                              std::memory_order_release);
    demand_->holding.store(true, std::memory_order_release);
  }
}

void PlaybackClock::GiveBackClock() {
  holding_ = false;
  std::unique_lock<std::mutex> handover;
  if (demand_) {
    handover = std::unique_lock<std::mutex>(demand_->handover);
    demand_->holding.store(false, std::memory_order_release);
  }
  machine_.SetExternalClock(false);
}

bool PlaybackClock::Release() {
  // Wakes a parked callback first, which holds no lock while it waits: the device may be about
  // to close. Under the lock again, in case that callback took the clock in between.
  queue_->SetMode(PlaybackQueue::Mode::kOff);
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_ = 0;
  parked_.store(false, std::memory_order_release);
  queue_->SetMode(PlaybackQueue::Mode::kOff);
  if (!holding_) return false;
  GiveBackClock();
  return true;
}

bool PlaybackClock::Park() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!holding_) return false;
  // On standby before the clock goes: sound rendered from here on is kept, whoever runs ticks.
  queue_->SetMode(PlaybackQueue::Mode::kStandby);
  parked_.store(true, std::memory_order_release);
  GiveBackClock();
  return true;
}

bool PlaybackClock::parked() const { return parked_.load(std::memory_order_acquire); }

uint64_t PlaybackClock::wakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wakes_;
}

// ---- Capture clock -------------------------------------------------------------------------

CaptureClock::CaptureClock(Machine& machine, std::shared_ptr<CaptureQueue> queue,
                           std::shared_ptr<PlaybackDemand> demand)
    : machine_(machine), queue_(std::move(queue)), demand_(std::move(demand)) {}

void CaptureClock::Advance() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (callbacks_ < kCallbacksBeforeClock) ++callbacks_;
  // Each tick takes one sample (CaptureInput): the ticks run while there is one to take, and
  // never more than were waiting when the callback came.
  const auto waiting = [this] { return queue_->size() > 0; };
  std::unique_lock<std::mutex> handover;
  if (demand_) {
    handover = std::unique_lock<std::mutex>(demand_->handover);
    if (demand_->holding.load(std::memory_order_acquire)) {
      // The playback holds the clock (and took it over from this one, if this one held it).
      holding_ = false;
      handover.unlock();
      machine_.TicksFromHost(demand_->ticks.load(std::memory_order_acquire) + kLeadTicks, waiting);
      return;
    }
  }
  if (!holding_) {
    if (callbacks_ < kCallbacksBeforeClock) return;
    machine_.SetExternalClock(true);
    holding_ = true;
  }
  machine_.TicksFromHost(machine_.ticks() + queue_->size(), waiting);
}

bool CaptureClock::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_ = 0;
  if (!holding_) return false;
  holding_ = false;
  std::unique_lock<std::mutex> handover;
  if (demand_) {
    handover = std::unique_lock<std::mutex>(demand_->handover);
    // A playback device that took the clock since keeps it.
    if (demand_->holding.load(std::memory_order_acquire)) return false;
  }
  machine_.SetExternalClock(false);
  return true;
}

bool CaptureClock::holding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holding_;
}

bool PlaybackClock::holding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holding_;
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
      const int64_t silent_ns = now_ns - playback_queue_->last_sound_ns();
      if (can_park_ && !playback_.stalled && playback_clock_->holding() &&
          silent_ns > int64_t{kParkAfterMs} * 1000000 && playback_clock_->Park()) {
        ++parks_total_;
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
  std::fprintf(stderr, "feldhell: %s\n", message.c_str());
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
    const Machine& machine, std::chrono::nanoseconds filter_delay) const {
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
                "with silence, %llu samples dropped\n",
                static_cast<unsigned long long>(capture_callbacks_total_), capture_buffer_frames_,
                capture_rate_hz_, buffer_ms, buffer_ms, converter_delay_ms_, waits.mean_ms,
                waits.max_ms, static_cast<unsigned long long>(capture_queue_->gaps()),
                static_cast<unsigned long long>(capture_queue_->dropped()));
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

}  // namespace machine
