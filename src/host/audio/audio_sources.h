// Audio inputs for the sound card's sampler that need no capture device: silence, an audio
// file, and a built-in Feld-Hell transmission. Each delivers unsigned 8-bit samples, 128 the
// middle of the scale, one per timer tick (1193181/487 = 2450.06 a second).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/tone_filters.h"
#include "machine/machine.h"

namespace dsp {
class AudioWaterfall;
class ClockEstimate;
class ClockFollower;
class FrequencyShifter;
class ShiftFollower;
class StationFinder;
class Tuning;
}  // namespace dsp

namespace host {


// Turns a sample in -1..1 into the converter's unsigned 8-bit scale.
uint8_t QuantiseToU8(float sample);
// The same for `count` samples, without a call of the library's rounding for each.
void QuantiseToU8(const float* samples, std::size_t count, uint8_t* out);

// Mid-scale forever.
class SilenceInput : public machine::AudioInput {
 public:
  std::size_t Read(uint8_t* samples, std::size_t count) override;
};

// An audio file in any format libsndfile reads. A mono unsigned 8-bit file at 2450 Hz is
// passed on byte for byte. Any other file is mixed to mono, resampled to the tick rate (a
// file at exactly 2450 Hz is taken at its rate as it is) and quantised to 8 bits. The file is
// streamed in chunks of a fixed size whatever its header says, so neither its length nor its
// rate or channels decide how much memory it takes; at its end the stream ends for good.
//
// A recording made by a card whose clock ran `ppm` parts per million fast (--rx-ppm) holds
// that many more samples a second than its header says: the resampler takes it from its true
// rate, so that its text stands upright. A station at `station_hz` (--rx-tone) is moved into
// the receiver's pass band at the file's own rate, before the resampler, and the shifter's
// delay is taken out again, so each sample reaches the receiver at its own time. Either makes
// a 2450 Hz 8-bit file go the way of any other file.
class FileInput : public machine::AudioInput {
 public:
  // What a file may be: beyond these it is refused when it is opened.
  static constexpr int kMinRateHz = 1;
  static constexpr int kMaxRateHz = 768000;
  static constexpr int kMaxChannels = 64;
  // --rx-tone auto: the station finder hears a recording this far ahead of the receiver (at
  // most kMaxLookahead samples), so that the tone it finds is in place from the station's
  // first column on. The waterfall shows the sound as the receiver gets it.
  static constexpr double kAutoLookaheadSeconds = 1.5;
  static constexpr std::size_t kMaxLookahead = 131072;
  // A file that follows the tuning is read in chunks this long: a tune takes effect from the
  // next.
  static constexpr double kTunedChunkSeconds = 0.05;

  // Throws std::runtime_error naming the file when it is no regular file (a directory, a
  // FIFO, a device), cannot be opened as audio (a format is never guessed from the name),
  // holds not one whole sample, is outside the rates and channels above, memory runs out, or
  // its rate cannot hold the station (FrequencyShifter::Fits). The station moves to
  // `pass_band_hz`, the middle of the receiver's pass band.
  // With `clock` (--rx-ppm auto) the resampler follows the station's clock as the band shows
  // it, and `clock` is told the correction.
  FileInput(const std::string& path, double ppm, std::optional<double> station_hz, double pass_band_hz,
            std::shared_ptr<dsp::ClockEstimate> clock = nullptr);
  // The sound as the file holds it, no station moved.
  explicit FileInput(const std::string& path, double ppm = 0) : FileInput(path, ppm, std::nullopt, 0) {}
  ~FileInput() override;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  // A file that breaks off (fewer frames than its header gives, or a read error part-way)
  // first delivers everything that could be decoded; the call after the last of it throws
  // std::runtime_error naming the file and saying where it broke off.
  std::size_t Read(uint8_t* samples, std::size_t count) override;

  // The waterfall's rows from the file's own sound, before any shift, at its own rate (a file
  // below 1000 Hz has none). Before the first Read.
  void SetBandRows(std::shared_ptr<dsp::AudioWaterfall> spectrum);
  // Where the receiver listens, live (dsp::ShiftFollower): the file's rate is told to
  // `tuning`, and each chunk is shifted to its station as it is then. `finder`
  // (--rx-tone auto), when given, hears the file's own sound before any shift. Until the
  // first tune nothing changes: a 2450 Hz 8-bit file stays byte for byte. Before the first
  // Read.
  void FollowTuning(std::shared_ptr<dsp::Tuning> tuning, std::shared_ptr<dsp::StationFinder> finder);

  // Whether the file is passed on byte for byte (no mixing, resampling or requantising).
  bool byte_exact() const { return byte_exact_; }
  double file_rate_hz() const { return file_rate_hz_; }

 private:
  struct Decoder;
  void Open();
  std::size_t ReadSamples(uint8_t* samples, std::size_t count);
  // Puts the next batch of samples into pending_; false once the file and the resampler's
  // tail are exhausted.
  bool Refill();
  bool RefillExact();
  bool RefillConverted();
  // At the end: what the clock's follower still holds, into pending_; false when nothing.
  bool FlushClockFollower();
  void ReadFrames();
  // After the file's end: the silence that brings out what the shifter still holds.
  void ShifterTail();
  // Moves what ReadFrames or ShifterTail put into mono_, and drops the shifter's delay.
  void Shift();
  // The tuning's part in each chunk of the file's own sound, before any shift.
  void Follow(const float* samples, std::size_t count);
  // mono_'s samples still to come, as bytes into pending_.
  void ToBytes();
  // --rx-tone auto: the finder hears `count` new samples now, and the samples it heard
  // lookahead_ samples before come out into `samples` (at the file's end, all it still
  // holds, up to mono_'s size). Returns how many.
  std::size_t LookAhead(float* samples, std::size_t count);
  bool AheadWaiting() const { return ahead_.size() > ahead_at_; }
  // Takes note of what a read of the file brought: how far the file has been read, its end,
  // and whether it broke off.
  void CountRead(long long got);
  std::string At(long long frames) const;

  std::string path_;
  double ppm_ = 0;
  std::optional<double> station_hz_;
  double pass_band_hz_ = 0;
  std::unique_ptr<Decoder> decoder_;
  std::shared_ptr<dsp::ClockEstimate> clock_;
  std::unique_ptr<dsp::ClockFollower> clock_follower_;  // with clock_ only: after the resampler
  std::vector<float> followed_;
  bool clock_follower_flushed_ = false;
  std::unique_ptr<dsp::FrequencyShifter> shifter_;
  std::shared_ptr<dsp::AudioWaterfall> spectrum_;
  std::unique_ptr<dsp::ShiftFollower> follower_;
  std::shared_ptr<dsp::StationFinder> finder_;
  std::vector<float> ahead_;  // heard by the finder, still to come out: from ahead_at_ on
  std::size_t ahead_at_ = 0;
  std::size_t lookahead_ = 0;
  std::vector<float> spectrum_scratch_;
  std::size_t shifter_drop_ = 0;  // the samples of its delay still to drop
  bool shifter_tail_done_ = false;
  bool byte_exact_ = false;
  double file_rate_hz_ = 0;
  int channels_ = 0;
  std::size_t read_frames_ = 0;  // frames taken from the file at once
  long long promised_frames_ = -1;  // what the header says the file holds; -1 when it does not
  long long frames_read_ = 0;
  std::string broken_;  // why the file ended early, once it has
  std::vector<uint8_t> pending_;
  std::size_t pending_pos_ = 0;
  bool read_shorts_ = false;  // a 16-bit file: short_frames_ in place of frames_
  std::vector<short> short_frames_;  // interleaved, as read
  std::vector<float> frames_;  // interleaved, as read
  std::vector<float> mono_;
  std::size_t mono_len_ = 0;
  std::size_t mono_pos_ = 0;
  std::vector<float> converted_;
  bool file_ended_ = false;
  bool flushed_ = false;
};

// A Feld-Hell transmission made up here: a fixed text as the transmitter rasterises it, at
// 245 pixels a second (10 ticks a pixel), keyed on a ~985 Hz tone with soft edges, in light
// noise, after a few blank columns, over and over. The stream is the same on every run.
class DemoInput : public machine::AudioInput {
 public:
  // The text sent, in the transmitter's characters.
  static constexpr std::string_view kText =
      "CQ CQ CQ DE FELDHELL FELDHELL DEMO  THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG  "
      "0123456789 /?.,+-=  ";
  static constexpr int kGapColumns = 4;  // blank columns before each pass of the text
  static constexpr int kRowsPerColumn = 14;
  static constexpr int kTicksPerPixel = 10;
  static constexpr double kToneHz = 985.0;
  static constexpr float kToneAmplitude = 0.5f;
  static constexpr float kNoiseAmplitude = 0.05f;
  static constexpr int kEdgeSamples = 3;  // raised-cosine rise and fall

  // `keying`: one pass of kText as the transmitter's rasteriser makes it at normal speed, one
  // entry (0 or 1) per pixel, column by column and bottom row first. Each pass starts with
  // kGapColumns blank columns of the source's own.
  explicit DemoInput(const std::vector<uint8_t>& keying);
  std::size_t Read(uint8_t* samples, std::size_t count) override;

  // One loop of the keying, one entry (0 or 1) per pixel: the gap, then the text.
  const std::vector<uint8_t>& pixels() const { return pixels_; }

 private:
  std::vector<uint8_t> pixels_;
  std::vector<float> sine_;
  std::size_t pixel_ = 0;
  int tick_in_pixel_ = 0;
  int edge_ = 0;
  uint32_t phase_ = 0;
  uint32_t phase_step_ = 0;
  uint32_t noise_state_ = 0;
};

}  // namespace host
