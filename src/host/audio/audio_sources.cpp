#include "host/audio/audio_sources.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "host/audio/sndfile_reason.h"
#include "dsp/audio_waterfall.h"
#include "dsp/shift_follower.h"
#include "dsp/station_finder.h"
#include "dsp/clock_estimator.h"
#include "dsp/stream_resampler.h"
#include "dsp/tone_filters.h"
#include "machine/regular_file.h"

namespace host {
namespace {

constexpr uint8_t kMidScale = 128;
constexpr int kExactRateHz = 2450;
// Large chunks keep libsndfile's and the resampler's per-call costs out of the way: a read
// takes at most this many samples of all channels together (64k frames of a stereo file), and
// the mono and resampled buffers hold 64k samples; about a megabyte in all, whatever the file.
constexpr std::size_t kChunkSamples = 131072;
constexpr std::size_t kChunkFrames = 65536;
// A length of the sound chunk that streaming writers put in before they know it: no promise.
constexpr unsigned long long kUnknownChunkBytes = 0xFFFFFFFF;
// libsoxr does not check the memory it takes, when it is made or on its first calls (its
// filters and queues: about a megabyte in all with these chunks, at any rate), so a shortage
// there would end the process. Four times that is made sure of before it is made.
constexpr std::size_t kResamplerRoomBytes = 4 << 20;

// Whether the process can still take `bytes` more memory: mapped (not touched) and given back.
bool HasRoomFor(std::size_t bytes) {
  void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, bytes);
  return true;
}

// A WAV's or AIFF's sound chunk that runs past the end of the file is cut to what is there,
// and only libsndfile's log keeps the length the header gave: "data : 320000 (should be
// 99956)". The two lengths in bytes, when the log has such a line (not for a length a
// streaming writer left open).
struct CutChunk {
  unsigned long long header_bytes = 0;
  unsigned long long present_bytes = 0;
};
std::optional<CutChunk> CutSoundChunk(SNDFILE* file) {
  char log[4096] = {};
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
  const char* line = log;
  while (*line != '\0') {
    char marker[8] = {};
    CutChunk cut;
    if (std::sscanf(line, "%4s : %llu (should be %llu)", marker, &cut.header_bytes, &cut.present_bytes) == 3 &&
        (std::strcmp(marker, "data") == 0 || std::strcmp(marker, "SSND") == 0) &&
        cut.header_bytes > cut.present_bytes && cut.header_bytes != kUnknownChunkBytes) {
      return cut;
    }
    const char* next = std::strchr(line, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
  return std::nullopt;
}

// What a file's header says it holds, where libsndfile does not take its word. FLAC's stream
// header counts the frames, and libsndfile reports that count however much of the file is
// there; a WAV or AIFF whose sound chunk is cut (CutSoundChunk) promised the frames its
// header's length would hold. -1 when there is nothing more to know.
long long PromisedFrames(SNDFILE* file, const SF_INFO& info) {
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
    return info.frames > 0 && info.frames != SF_COUNT_MAX ? info.frames : -1;
  }
  const std::optional<CutChunk> cut = CutSoundChunk(file);
  if (!cut || cut->present_bytes == 0) return -1;
  return static_cast<long long>(static_cast<long double>(info.frames) * cut->header_bytes / cut->present_bytes);
}

// libsndfile gives a 16-bit sample s as the float s / 32768.
constexpr float kShortScale = 1.0f / 32768.0f;

// The channels of 16-bit frames averaged into mono floats, as libsndfile's floats summed in
// float and scaled by 1/channels would give them: a sum of up to 64 multiples of 2^-15 below 1
// is exact, so the integer sum scaled by 2^-15 and 1/channels at once rounds the same.
void MixShorts(const short* frames, std::size_t count, int channels, float* mono) {
  if (channels == 1) {
    for (std::size_t i = 0; i < count; ++i) mono[i] = static_cast<float>(frames[i]) * kShortScale;
    return;
  }
  const float scale = kShortScale * (1.0f / static_cast<float>(channels));
  if (channels == 2) {
    for (std::size_t i = 0; i < count; ++i) {
      mono[i] = static_cast<float>(frames[2 * i] + frames[2 * i + 1]) * scale;
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    int sum = 0;
    for (int c = 0; c < channels; ++c) sum += frames[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    mono[i] = static_cast<float>(sum) * scale;
  }
}

// The channels of float frames averaged into mono: their sum, channel by channel, times
// 1/channels.
void MixFloats(const float* frames, std::size_t count, int channels, float* mono) {
  const float scale = 1.0f / static_cast<float>(channels);
  if (channels == 2) {
    for (std::size_t i = 0; i < count; ++i) mono[i] = (0.0f + frames[2 * i] + frames[2 * i + 1]) * scale;
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += frames[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    mono[i] = sum * scale;
  }
}

}  // namespace

uint8_t QuantiseToU8(float sample) {
  long value = std::lround(sample * 128.0f + 128.0f);
  return static_cast<uint8_t>(std::clamp(value, 0L, 255L));
}

void QuantiseToU8(const float* samples, std::size_t count, uint8_t* out) {
  // Samples within -1..1 (all but those of a clipped recording) land on 0..256, where rounding
  // half away from zero is the whole part plus one from a fraction of a half on: the fraction
  // v - whole is exact. Loops the compiler vectorises.
  int outside = 0;
  for (std::size_t i = 0; i < count; ++i) outside |= !(samples[i] >= -1.0f) | !(samples[i] <= 1.0f);
  if (outside != 0) {
    for (std::size_t i = 0; i < count; ++i) out[i] = QuantiseToU8(samples[i]);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const float v = samples[i] * 128.0f + 128.0f;
    const int whole = static_cast<int>(v);
    const int rounded = whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0);
    out[i] = static_cast<uint8_t>(std::min(rounded, 255));
  }
}

// ---- Silence --------------------------------------------------------------------------------

std::size_t SilenceInput::Read(uint8_t* samples, std::size_t count) {
  std::memset(samples, kMidScale, count);
  return count;
}

// ---- File -----------------------------------------------------------------------------------

struct FileInput::Decoder {
  int fd = -1;
  SNDFILE* file = nullptr;
  soxr_t resampler = nullptr;
  ~Decoder() {
    if (resampler != nullptr) soxr_delete(resampler);
    if (file != nullptr) sf_close(file);
    if (fd >= 0) ::close(fd);
  }
};

FileInput::FileInput(const std::string& path, double ppm, std::optional<double> station_hz,
                     double pass_band_hz, std::shared_ptr<dsp::ClockEstimate> clock)
    : path_(path), ppm_(ppm), station_hz_(station_hz), pass_band_hz_(pass_band_hz), decoder_(std::make_unique<Decoder>()),
      clock_(std::move(clock)) {
  try {
    Open();
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(path_ + ": not enough memory to read it");
  }
}

void FileInput::Open() {
  // Only a regular file is read (machine/regular_file.h says how it is opened).
  const machine::RegularFile opened = machine::OpenRegularFile(path_);
  using Problem = machine::RegularFile::Problem;
  if (opened.problem == Problem::kDirectory) throw std::runtime_error(path_ + " is a directory");
  if (opened.problem == Problem::kNotRegular)
    throw std::runtime_error(path_ + " is not a regular file: a recording is read from a file");
  if (opened.problem != Problem::kNone)
    throw std::runtime_error(path_ + ": cannot open: " + std::strerror(opened.error));
  decoder_->fd = opened.fd;
  // From the descriptor, libsndfile has no name to guess a format from when it knows no
  // header (an .au of words would be mu-law): a file is read only for what its header says.
  SF_INFO info{};
  decoder_->file = sf_open_fd(decoder_->fd, SFM_READ, &info, SF_FALSE);
  if (decoder_->file == nullptr) {
    // libsndfile has no public code for its own allocations failing, only its words.
    if (SndfileReason(nullptr).find("malloc") != std::string::npos) throw std::bad_alloc();
    const bool system = sf_error(nullptr) == SF_ERR_SYSTEM;
    throw std::runtime_error(path_ + (system ? ": cannot open: " : ": cannot open as audio: ") +
                             SndfileReason(nullptr));
  }
  if (info.channels < 1) throw std::runtime_error(path_ + ": no audio channels");
  if (info.channels > kMaxChannels) {
    throw std::runtime_error(path_ + ": " + std::to_string(info.channels) + " channels, more than the " +
                             std::to_string(kMaxChannels) + " a recording may have");
  }
  if (info.samplerate < kMinRateHz || info.samplerate > kMaxRateHz) {
    throw std::runtime_error(path_ + ": a sample rate of " + std::to_string(info.samplerate) +
                             " Hz, outside 1 Hz to 768 kHz");
  }
  // A recording without one whole sample has nothing for the receiver: it is no recording.
  if (info.frames == 0) {
    const std::optional<CutChunk> cut = CutSoundChunk(decoder_->file);
    if (cut) {
      throw std::runtime_error(path_ + " breaks off before its first whole sample: its header gives a sound chunk of " +
                               std::to_string(cut->header_bytes) + " bytes");
    }
    throw std::runtime_error(path_ + " holds no sound: not one whole sample");
  }
  channels_ = info.channels;
  file_rate_hz_ = info.samplerate;
  promised_frames_ = PromisedFrames(decoder_->file, info);
  byte_exact_ = info.channels == 1 && info.samplerate == kExactRateHz &&
                (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8 && ppm_ == 0 && !station_hz_ && !clock_;
  if (byte_exact_) {
    pending_.reserve(kChunkFrames);
    return;
  }
  read_frames_ = std::min(kChunkFrames, kChunkSamples / static_cast<std::size_t>(channels_));
  // 16-bit samples are read as they are (libsndfile then reads them straight into the buffer,
  // a chunk a call) and turned into floats here, together with the mixing.
  read_shorts_ = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  if (read_shorts_) {
    short_frames_.resize(read_frames_ * static_cast<std::size_t>(channels_));
  } else if (channels_ > 1) {
    frames_.resize(read_frames_ * static_cast<std::size_t>(channels_));
  }
  mono_.resize(read_frames_);
  // The resampler's output has a buffer of its own size, whatever the ratio: at a high one it
  // takes only the input that fills it, and the rest on the next call.
  converted_.resize(kChunkFrames);
  pending_.reserve(converted_.size());
  // What the file's clock really ran at.
  const double true_rate_hz = file_rate_hz_ * (1 + ppm_ / 1e6);
  if (station_hz_) {
    if (!dsp::FrequencyShifter::Fits(true_rate_hz, *station_hz_, pass_band_hz_)) {
      char text[160];
      std::snprintf(text, sizeof text,
                    ": at %d Hz it holds tones up to %.0f Hz, so no station at %g Hz can be moved "
                    "into the receiver's band (--rx-tone)",
                    info.samplerate, dsp::FrequencyShifter::HighestHz(true_rate_hz), *station_hz_);
      throw std::runtime_error(path_ + text);
    }
    shifter_ = std::make_unique<dsp::FrequencyShifter>(true_rate_hz, pass_band_hz_ - *station_hz_);
    shifter_drop_ = shifter_->delay();
    // Its tail, at the end, fits in one chunk.
    mono_.resize(std::max(mono_.size(), shifter_->delay()));
  }
  if (clock_) {
    // After the resampler, at the tick rate (a 2450 Hz file stands for it).
    clock_follower_ = std::make_unique<dsp::ClockFollower>(
        info.samplerate == kExactRateHz ? kExactRateHz : machine::kTickRateHz, pass_band_hz_, clock_);
    followed_.reserve(converted_.size() * 2);
  }
  if (info.samplerate != kExactRateHz || ppm_ != 0) {
    // Medium quality: flat to well past the 1225 Hz Nyquist limit's 900..1100 Hz band the
    // receiver looks at, at a fraction of the cost of the 20-bit recipes.
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    if (!HasRoomFor(kResamplerRoomBytes)) throw std::bad_alloc();
    // A file at exactly 2450 Hz stands for the tick rate, as it does without a clock error.
    const double out_rate_hz = info.samplerate == kExactRateHz ? kExactRateHz : machine::kTickRateHz;
    decoder_->resampler = soxr_create(true_rate_hz, out_rate_hz, 1, &error, &io, &quality, &runtime);
    if (decoder_->resampler == nullptr || error != nullptr) {
      throw std::runtime_error(path_ + ": cannot resample from " + std::to_string(info.samplerate) +
                               " Hz: " + (error != nullptr ? error : "soxr failed"));
    }
  }
}

FileInput::~FileInput() = default;

void FileInput::SetBandRows(std::shared_ptr<dsp::AudioWaterfall> spectrum) {
  if (!spectrum || file_rate_hz_ < 1000) return;
  spectrum->Start(file_rate_hz_ * dsp::PpmFactor(ppm_));
  spectrum_ = std::move(spectrum);
}

void FileInput::FollowTuning(std::shared_ptr<dsp::Tuning> tuning, std::shared_ptr<dsp::StationFinder> finder) {
  if (!tuning) return;
  const double rate_hz = file_rate_hz_ * dsp::PpmFactor(ppm_);
  follower_ = std::make_unique<dsp::ShiftFollower>(std::move(tuning), rate_hz);
  finder_ = std::move(finder);
  // Small chunks, so that a tune (a click, the finder's decision) takes effect within them.
  read_frames_ = std::max<std::size_t>(1, std::min(read_frames_ > 0 ? read_frames_ : kChunkFrames,
                                                   static_cast<std::size_t>(rate_hz * kTunedChunkSeconds)));
  if (finder_) {
    finder_->Start(rate_hz);
    lookahead_ = std::min(kMaxLookahead, static_cast<std::size_t>(rate_hz * kAutoLookaheadSeconds));
  }
  if (byte_exact_) mono_.resize(read_frames_);
}

void FileInput::Follow(const float* samples, std::size_t count) {
  shifter_drop_ += follower_->Follow(shifter_);
  if (!shifter_) follower_->Keep(samples, count);
}

std::size_t FileInput::LookAhead(float* samples, std::size_t count) {
  finder_->Feed(samples, count);
  if (ahead_at_ > 0 && ahead_at_ >= ahead_.size() / 2) {
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_at_));
    ahead_at_ = 0;
  }
  ahead_.insert(ahead_.end(), samples, samples + count);
  const std::size_t waiting = ahead_.size() - ahead_at_;
  const std::size_t due = file_ended_ ? waiting : (waiting > lookahead_ ? waiting - lookahead_ : 0);
  const std::size_t n = std::min(due, mono_.size());
  std::copy(ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_at_),
            ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_at_ + n), samples);
  ahead_at_ += n;
  return n;
}

void FileInput::ToBytes() {
  pending_.resize(mono_len_ - mono_pos_);
  QuantiseToU8(mono_.data() + mono_pos_, pending_.size(), pending_.data());
  mono_pos_ = mono_len_;
}

std::string FileInput::At(long long frames) const {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(frames) / file_rate_hz_);
  return text;
}

void FileInput::CountRead(long long got) {
  if (got > 0) frames_read_ += got;
  if (got <= 0 && finder_) finder_->Finish();
  if (sf_error(decoder_->file) != SF_ERR_NO_ERROR) {
    // What came with the error is still used; the file is not read any further.
    broken_ = "breaks off after " + At(frames_read_) + ": " + SndfileReason(decoder_->file);
    file_ended_ = true;
  } else if (got <= 0) {
    file_ended_ = true;
    if (frames_read_ < promised_frames_) {
      broken_ = "breaks off after " + At(frames_read_) + " of the " + At(promised_frames_) +
                " its header gives";
    }
  }
}

std::size_t FileInput::Read(uint8_t* samples, std::size_t count) {
  std::size_t produced = 0;
  try {
    produced = ReadSamples(samples, count);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(path_ + ": not enough memory to read it");
  }
  if (produced == 0 && !broken_.empty()) throw std::runtime_error(path_ + " " + broken_);
  return produced;
}

std::size_t FileInput::ReadSamples(uint8_t* samples, std::size_t count) {
  std::size_t produced = 0;
  while (produced < count) {
    if (pending_pos_ == pending_.size()) {
      pending_.clear();
      pending_pos_ = 0;
      if (!Refill()) break;
      continue;
    }
    std::size_t n = std::min(count - produced, pending_.size() - pending_pos_);
    std::memcpy(samples + produced, pending_.data() + pending_pos_, n);
    produced += n;
    pending_pos_ += n;
  }
  return produced;
}

bool FileInput::Refill() { return byte_exact_ ? RefillExact() : RefillConverted(); }

bool FileInput::RefillExact() {
  for (;;) {
    if (file_ended_ && !AheadWaiting()) {
      // A file retuned on the way: what the shifter still holds.
      if (!shifter_ || shifter_tail_done_) return false;
      ShifterTail();
      ToBytes();
      return !pending_.empty();
    }
    pending_.clear();
    if (!file_ended_) {
      // The file's own bytes are the samples: one byte a frame.
      pending_.resize(follower_ ? read_frames_ : kChunkFrames);
      sf_count_t got = sf_read_raw(decoder_->file, pending_.data(), static_cast<sf_count_t>(pending_.size()));
      CountRead(got);
      pending_.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
    }
    const std::size_t count = pending_.size();
    if (!spectrum_ && !follower_) return count > 0;
    spectrum_scratch_.resize(count);
    for (std::size_t i = 0; i < count; ++i) spectrum_scratch_[i] = (static_cast<float>(pending_[i]) - 128) / 128;
    if (spectrum_ && !finder_) spectrum_->Feed(spectrum_scratch_.data(), count);
    if (!follower_) return count > 0;
    // The tuning's way: through floats (which give back the very bytes while nothing is
    // shifted), after the finder's look ahead.
    std::copy(spectrum_scratch_.begin(), spectrum_scratch_.end(), mono_.begin());
    mono_pos_ = 0;
    mono_len_ = finder_ ? LookAhead(mono_.data(), count) : count;
    if (mono_len_ == 0) continue;
    if (spectrum_ && finder_) spectrum_->Feed(mono_.data(), mono_len_);
    Follow(mono_.data(), mono_len_);
    if (shifter_) Shift();
    ToBytes();
    // All of it may have gone into a first tune's delay.
    if (!pending_.empty()) return true;
  }
}

// Reads the next chunk into mono_, averaging the channels; with the finder, the chunk that
// comes out of its look ahead (at the file's end, what it still holds).
void FileInput::ReadFrames() {
  mono_pos_ = 0;
  mono_len_ = 0;
  const auto frames = static_cast<sf_count_t>(read_frames_);
  for (;;) {
    sf_count_t got = 0;
    if (!file_ended_) {
      if (read_shorts_) {
        got = sf_readf_short(decoder_->file, short_frames_.data(), frames);
      } else {
        got = sf_readf_float(decoder_->file, channels_ == 1 ? mono_.data() : frames_.data(), frames);
      }
      CountRead(got);
    }
    const std::size_t count = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
    if (count > 0) {
      if (read_shorts_) {
        MixShorts(short_frames_.data(), count, channels_, mono_.data());
      } else if (channels_ > 1) {
        MixFloats(frames_.data(), count, channels_, mono_.data());
      }
      if (spectrum_ && !finder_) spectrum_->Feed(mono_.data(), count);
    }
    if (!finder_) {
      if (count == 0) return;
      mono_len_ = count;
      break;
    }
    mono_len_ = LookAhead(mono_.data(), count);
    // The waterfall shows what the receiver is given, not what the finder hears ahead.
    if (spectrum_ && mono_len_ > 0) spectrum_->Feed(mono_.data(), mono_len_);
    if (mono_len_ > 0) break;
    if (file_ended_ && !AheadWaiting()) return;
  }
  if (follower_) Follow(mono_.data(), mono_len_);
  if (shifter_) Shift();
}

void FileInput::ShifterTail() {
  shifter_tail_done_ = true;
  if (mono_.size() < shifter_->delay()) mono_.resize(shifter_->delay());
  mono_len_ = shifter_->delay();
  std::fill(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(mono_len_), 0.0f);
  mono_pos_ = 0;
  Shift();
}

void FileInput::Shift() {
  shifter_->Process(mono_.data(), mono_.data(), mono_len_);
  const std::size_t drop = std::min(shifter_drop_, mono_len_ - mono_pos_);
  mono_pos_ += drop;
  shifter_drop_ -= drop;
}

bool FileInput::RefillConverted() {
  for (;;) {
    if (mono_pos_ == mono_len_ && (!file_ended_ || AheadWaiting())) ReadFrames();
    if (mono_pos_ == mono_len_ && file_ended_ && !AheadWaiting() && shifter_ && !shifter_tail_done_) ShifterTail();
    std::size_t out_count = 0;
    // A chunk the shifter's delay took whole is not the end.
    const bool more = !file_ended_ || AheadWaiting() || (shifter_ && !shifter_tail_done_);
    if (decoder_->resampler == nullptr) {
      if (mono_pos_ == mono_len_) {
        if (more) continue;
        return FlushClockFollower();
      }
      out_count = mono_len_ - mono_pos_;
      std::copy(mono_.begin() + static_cast<std::ptrdiff_t>(mono_pos_),
                mono_.begin() + static_cast<std::ptrdiff_t>(mono_len_), converted_.begin());
      mono_pos_ = mono_len_;
    } else if (mono_pos_ < mono_len_) {
      std::size_t used = 0;
      soxr_error_t error = soxr_process(decoder_->resampler, mono_.data() + mono_pos_,
                                        mono_len_ - mono_pos_, &used, converted_.data(),
                                        converted_.size(), &out_count);
      if (error != nullptr) throw std::runtime_error(path_ + ": resampling failed: " + error);
      mono_pos_ += used;
    } else {
      if (more) continue;
      if (flushed_) return FlushClockFollower();
      // End of the file: a null input tells the resampler to give out what its filter holds.
      soxr_error_t error = soxr_process(decoder_->resampler, nullptr, 0, nullptr,
                                        converted_.data(), converted_.size(), &out_count);
      if (error != nullptr) throw std::runtime_error(path_ + ": resampling failed: " + error);
      if (out_count == 0) {
        flushed_ = true;
        return FlushClockFollower();
      }
    }
    if (out_count == 0) continue;
    if (clock_follower_) {
      followed_.clear();
      clock_follower_->Process(converted_.data(), out_count, followed_);
      if (followed_.empty()) continue;
      pending_.resize(followed_.size());
      QuantiseToU8(followed_.data(), followed_.size(), pending_.data());
      return true;
    }
    pending_.resize(out_count);
    QuantiseToU8(converted_.data(), out_count, pending_.data());
    return true;
  }
}

bool FileInput::FlushClockFollower() {
  if (!clock_follower_ || clock_follower_flushed_) return false;
  clock_follower_flushed_ = true;
  followed_.clear();
  clock_follower_->Flush(followed_);
  pending_.resize(followed_.size());
  QuantiseToU8(followed_.data(), followed_.size(), pending_.data());
  return !pending_.empty();
}

// ---- Demo -----------------------------------------------------------------------------------

namespace {

constexpr std::size_t kSineTableBits = 12;
constexpr uint32_t kNoiseSeed = 0x2545F491u;

uint32_t NextNoise(uint32_t& state) {
  // xorshift32: cheap, and the same sequence everywhere.
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

DemoInput::DemoInput(const std::vector<uint8_t>& keying) : noise_state_(kNoiseSeed) {
  pixels_.assign(static_cast<std::size_t>(kGapColumns * kRowsPerColumn), 0);
  pixels_.insert(pixels_.end(), keying.begin(), keying.end());

  sine_.resize(std::size_t{1} << kSineTableBits);
  for (std::size_t i = 0; i < sine_.size(); ++i) {
    sine_[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) /
                                           static_cast<double>(sine_.size())));
  }
  phase_step_ = static_cast<uint32_t>(std::llround(kToneHz / machine::kTickRateHz * 4294967296.0));
}

std::size_t DemoInput::Read(uint8_t* samples, std::size_t count) {
  // Gain along the edge: 0.5 - 0.5 cos(pi e / E) for e = 0..E.
  float edge_gain[kEdgeSamples + 1];
  for (int e = 0; e <= kEdgeSamples; ++e) {
    edge_gain[e] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * e / kEdgeSamples));
  }
  // Two 24-bit uniform values summed span 0..2^25, mapped onto -A..A.
  constexpr float kNoiseScale = 2.0f * kNoiseAmplitude / 33554432.0f;
  for (std::size_t i = 0; i < count; ++i) {
    if (pixels_[pixel_] != 0) {
      edge_ = std::min(edge_ + 1, kEdgeSamples);
    } else {
      edge_ = std::max(edge_ - 1, 0);
    }
    float tone = kToneAmplitude * edge_gain[edge_] * sine_[phase_ >> (32 - kSineTableBits)];
    phase_ += phase_step_;
    // Triangular noise, within +-kNoiseAmplitude.
    float noise = static_cast<float>(NextNoise(noise_state_) >> 8) +
                  static_cast<float>(NextNoise(noise_state_) >> 8);
    noise = noise * kNoiseScale - kNoiseAmplitude;
    samples[i] = QuantiseToU8(tone + noise);
    if (++tick_in_pixel_ == kTicksPerPixel) {
      tick_in_pixel_ = 0;
      if (++pixel_ == pixels_.size()) pixel_ = 0;
    }
  }
  return count;
}

}  // namespace host
