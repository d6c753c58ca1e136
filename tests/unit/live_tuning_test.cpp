// Retuning while the sound goes through: the shifter's glide, the capture paths following the
// tuning (recordings, capture devices), and the transmitter answering on the tone tuned.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/answer_tone.h"
#include "dsp/audio_waterfall.h"
#include "dsp/shift_follower.h"
#include "dsp/station_finder.h"
#include "dsp/tone_filters.h"
#include "dsp/tuning.h"
#include "e2e.h"
#include "entry/program_view.h"
#include "host/audio/audio_sources.h"
#include "host/audio/capture_path.h"
#include "machine/clock/clock.h"

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
const double kPassBandHz = entry::ViewOfProgram().pass_band.centre_hz(machine::kTickRateHz);
const double kChipToneHz = entry::ViewOfProgram().chip_tone_hz;

// The power of s[from, to) at `hz`, relative to that of a tone of amplitude 1 there.
double Level(const std::vector<float>& s, std::size_t from, std::size_t to, double hz, double rate_hz) {
  double c = 0;
  double q = 0;
  for (std::size_t n = from; n < to; ++n) {
    c += s[n] * std::cos(kTwoPi * hz * static_cast<double>(n) / rate_hz);
    q += s[n] * std::sin(kTwoPi * hz * static_cast<double>(n) / rate_hz);
  }
  const double half = static_cast<double>(to - from) / 2;
  return (c * c + q * q) / (half * half);
}

std::vector<float> Bytes(const std::vector<uint8_t>& bytes) {
  std::vector<float> out;
  for (uint8_t b : bytes) out.push_back((static_cast<float>(b) - 128) / 128);
  return out;
}

TEST(LiveShift, ARetuneGlidesOnWithoutAStepAndMovesTheTone) {
  // A steady tone through a shifter retuned half-way: from there the tone is where the new
  // shift puts it, and no sample jumps further than a tone's own slope allows.
  constexpr double kRate = 48000;
  constexpr double kToneHz = 1500;
  struct Case {
    double first_shift_hz;
    double second_shift_hz;
  } cases[] = {{-514, -300}, {-514, -900}, {200, -200}, {0, 700}};
  for (const Case& c : cases) {
    dsp::FrequencyShifter shifter(kRate, c.first_shift_hz);
    std::vector<float> in(48000);
    for (std::size_t n = 0; n < in.size(); ++n) in[n] = static_cast<float>(0.5 * std::sin(kTwoPi * kToneHz * n / kRate));
    std::vector<float> out(in.size());
    const std::size_t half = in.size() / 2;
    shifter.Process(in.data(), out.data(), half);
    shifter.SetShift(c.second_shift_hz);
    EXPECT_DOUBLE_EQ(shifter.shift_hz(), c.second_shift_hz);
    shifter.Process(in.data() + half, out.data() + half, in.size() - half);
    const double highest = kToneHz + std::max(c.first_shift_hz, c.second_shift_hz);
    double steepest = 0;
    for (std::size_t n = shifter.delay() * 2; n < out.size(); ++n) steepest = std::max<double>(steepest, std::fabs(out[n] - out[n - 1]));
    EXPECT_LT(steepest, 0.5 * kTwoPi * highest / kRate * 1.05) << c.second_shift_hz << ": no step";
    const std::size_t from = half + 1000;
    EXPECT_NEAR(Level(out, from, out.size(), kToneHz + c.second_shift_hz, kRate), 0.25, 0.01) << c.second_shift_hz;
    EXPECT_LT(Level(out, from, out.size(), kToneHz + c.first_shift_hz, kRate), 1e-4) << c.second_shift_hz;
  }
}

// A capture path's block loop as the converter has it: follow, keep, shift, drop.
struct Path {
  Path(std::shared_ptr<dsp::Tuning> tuning, double rate_hz) : follower(std::move(tuning), rate_hz) {}
  std::vector<float> Pass(const std::vector<float>& in) {
    std::vector<float> block = in;
    drop += follower.Follow(shifter);
    if (!shifter) follower.Keep(block.data(), block.size());
    if (shifter) shifter->Process(block.data(), block.data(), block.size());
    const std::size_t dropped = std::min(drop, block.size());
    drop -= dropped;
    return {block.begin() + static_cast<std::ptrdiff_t>(dropped), block.end()};
  }
  dsp::ShiftFollower follower;
  std::unique_ptr<dsp::FrequencyShifter> shifter;
  std::size_t drop = 0;
};

TEST(ShiftFollower, TheFirstTuneGoesOnFromTheSampleWhereItFallsAndUntunedNothingChanges) {
  // Silence, then a burst of a station at 1500 Hz at a known sample; a tune to it between
  // blocks before the burst, or inside the burst (at the block boundary). The burst starts at
  // the same place in what the path gave (counting the dropped delay out), at the pass band.
  constexpr double kRate = 8000;
  constexpr std::size_t kBlock = 160;
  constexpr std::size_t kBurst = 4000;
  std::vector<float> in(16000, 0.0f);
  for (std::size_t n = kBurst; n < in.size(); ++n) in[n] = static_cast<float>(0.5 * std::sin(kTwoPi * 1500 * n / kRate));
  for (std::size_t tune_block : {std::size_t{0}, std::size_t{10}, std::size_t{24}, std::size_t{30}, std::size_t{1000}}) {
    auto tuning = std::make_shared<dsp::Tuning>(kPassBandHz);
    Path path(tuning, kRate);
    EXPECT_EQ(tuning->capture_rate_hz(), kRate);
    std::vector<float> out;
    std::size_t tuned_at = in.size();
    for (std::size_t b = 0; b * kBlock < in.size(); ++b) {
      if (b == tune_block) {
        ASSERT_TRUE(tuning->Listen(1500, dsp::Tuning::By::kClick));
        tuned_at = b * kBlock;
      }
      const std::vector<float> block(in.begin() + static_cast<std::ptrdiff_t>(b * kBlock),
                                     in.begin() + static_cast<std::ptrdiff_t>((b + 1) * kBlock));
      const std::vector<float> got = path.Pass(block);
      out.insert(out.end(), got.begin(), got.end());
    }
    if (tuned_at == in.size()) {
      EXPECT_EQ(out, in) << "never tuned: the sound as it came";
      continue;
    }
    const std::size_t delay = path.shifter->delay();
    ASSERT_EQ(out.size(), in.size() - delay) << tune_block << ": the delay dropped once";
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(tuned_at), in.begin()))
        << tune_block << ": untouched before the tune";
    if (tuned_at < kBurst) {
      const auto loud = std::find_if(out.begin(), out.end(), [](float v) { return std::fabs(v) > 0.25f; });
      EXPECT_NEAR(static_cast<double>(loud - out.begin()), static_cast<double>(kBurst), 3) << tune_block;
    }
    // After the tune the station sounds at the pass band, at its level, from its first sample.
    const std::size_t from = std::max(tuned_at, kBurst) + 200;
    EXPECT_NEAR(Level(out, from, from + 1600, kPassBandHz, kRate), 0.25, 0.02) << tune_block;
    EXPECT_LT(Level(out, from, from + 1600, 1500, kRate), 1e-3) << tune_block;
  }
}

TEST(FileInput, FollowsTheTuningWhileItIsReadAndKeepsEverySampleAtItsTime) {
  // A station at 1000 Hz from 1 s to 3 s, tuned to after half a second: read at the pass band,
  // as long as the file, its burst where it was. A 2450 Hz 8-bit file is as it was until the
  // tune; never tuned, byte for byte.
  e2e::Dir dir;
  struct Case {
    const char* name;
    int rate;
    bool bytes;
  } cases[] = {{"s16-48k.wav", 48000, false}, {"u8-2450.wav", 2450, true}};
  for (const Case& c : cases) {
    const std::size_t length = static_cast<std::size_t>(4 * c.rate);
    SF_INFO info{};
    info.samplerate = c.rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | (c.bytes ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
    std::vector<float> samples(length, 0.0f);
    for (std::size_t n = length / 4; n < 3 * length / 4; ++n)
      samples[n] = static_cast<float>(0.5 * std::sin(kTwoPi * 1000 * static_cast<double>(n) / c.rate));
    SNDFILE* file = sf_open((dir / c.name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);

    host::FileInput plain((dir / c.name).string());
    std::vector<uint8_t> reference(length + 4096);
    reference.resize(plain.Read(reference.data(), reference.size()));

    auto untuned_tuning = std::make_shared<dsp::Tuning>(kPassBandHz);
    host::FileInput untuned((dir / c.name).string());
    untuned.FollowTuning(untuned_tuning, nullptr);
    std::vector<uint8_t> same(length + 4096);
    same.resize(untuned.Read(same.data(), same.size()));
    EXPECT_EQ(same, reference) << c.name << ": never tuned, as it was";
    EXPECT_EQ(untuned_tuning->capture_rate_hz(), c.rate) << c.name;

    auto tuning = std::make_shared<dsp::Tuning>(kPassBandHz);
    host::FileInput input((dir / c.name).string());
    input.FollowTuning(tuning, nullptr);
    std::vector<uint8_t> out(1225);
    out.resize(input.Read(out.data(), out.size()));
    ASSERT_TRUE(tuning->Listen(1000, dsp::Tuning::By::kClick));
    std::vector<uint8_t> rest(length + 4096);
    rest.resize(input.Read(rest.data(), rest.size()));
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out.size(), reference.size()) << c.name << ": every sample";
    if (c.bytes) {
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1225, reference.begin())) << c.name;
    }
    const auto onset = [](const std::vector<uint8_t>& s) {
      return std::find_if(s.begin(), s.end(), [](uint8_t v) { return std::abs(v - 128) > 40; }) - s.begin();
    };
    EXPECT_NEAR(static_cast<double>(onset(out)), static_cast<double>(onset(reference)), 2) << c.name;
    const std::vector<float> heard = Bytes(out);
    const std::size_t from = 2450 + 500;
    EXPECT_NEAR(Level(heard, from, from + 2000, kPassBandHz, machine::kTickRateHz), 0.25, 0.03) << c.name;
    EXPECT_LT(Level(heard, from, from + 2000, 1000, machine::kTickRateHz), 2e-3) << c.name;
  }
  // What a 2450 Hz recording cannot hold is refused, in one sentence, and changes nothing.
  auto tuning = std::make_shared<dsp::Tuning>(kPassBandHz);
  host::FileInput input((dir / "u8-2450.wav").string());
  input.FollowTuning(tuning, nullptr);
  std::string why;
  EXPECT_FALSE(tuning->Listen(1500, dsp::Tuning::By::kClick, &why));
  EXPECT_EQ(why, "a capture at 2450 Hz holds tones up to 1113 Hz: no station at 1500 Hz");
  EXPECT_TRUE(tuning->Listen(1112, dsp::Tuning::By::kClick, &why)) << why;
}

TEST(FileInput, TheFindersLookAheadGivesEverySampleAsItWasWhileNothingIsFound) {
  // --rx-tone auto on recordings without a station (noise, a carrier): the finder hears each
  // 1.5 s ahead, and the receiver gets the very samples it would without it.
  e2e::Dir dir;
  struct Case {
    const char* name;
    int rate;
    int format;
    double carrier_hz;
  } cases[] = {{"noise-48k.wav", 48000, SF_FORMAT_PCM_16, 0},
               {"carrier-44k.wav", 44100, SF_FORMAT_FLOAT, 1500},
               {"noise-2450.wav", 2450, SF_FORMAT_PCM_U8, 0}};
  for (const Case& c : cases) {
    std::vector<float> samples(static_cast<std::size_t>(5 * c.rate));
    uint32_t state = 7;
    for (std::size_t n = 0; n < samples.size(); ++n) {
      state = state * 1664525u + 1013904223u;
      samples[n] = 0.2f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) +
                   static_cast<float>(0.4 * std::sin(kTwoPi * c.carrier_hz * static_cast<double>(n) / c.rate));
    }
    SF_INFO info{};
    info.samplerate = c.rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | c.format;
    SNDFILE* file = sf_open((dir / c.name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);

    host::FileInput plain((dir / c.name).string());
    auto plain_rows = std::make_shared<dsp::AudioWaterfall>();
    plain.SetBandRows(plain_rows);
    std::vector<uint8_t> reference(samples.size() + 4096);
    reference.resize(plain.Read(reference.data(), reference.size()));

    auto tuning = std::make_shared<dsp::Tuning>(kPassBandHz, std::nullopt, std::nullopt, true);
    std::vector<std::string> said;
    auto finder = std::make_shared<dsp::StationFinder>(tuning, [&said](const std::string& m) { said.push_back(m); });
    host::FileInput input((dir / c.name).string());
    auto rows = std::make_shared<dsp::AudioWaterfall>();
    input.SetBandRows(rows);
    input.FollowTuning(tuning, finder);
    std::vector<uint8_t> out(2450);
    out.resize(input.Read(out.data(), out.size()));
    // A second given to the receiver: the waterfall has a second's rows (and what the chunk
    // read last brought), not the 1.5 s the finder has heard beyond.
    EXPECT_LE(rows->rows_made(), 12u) << c.name;
    EXPECT_GE(rows->rows_made(), 10u) << c.name;
    uint8_t piece[333];
    for (std::size_t got; (got = input.Read(piece, sizeof piece)) > 0;) out.insert(out.end(), piece, piece + got);
    EXPECT_EQ(out, reference) << c.name;
    // The waterfall too shows every sample as it was.
    ASSERT_GT(plain_rows->rows_made(), 0u) << c.name;
    EXPECT_EQ(rows->rows_made(), plain_rows->rows_made()) << c.name;
    EXPECT_EQ(rows->Latest(100).db, plain_rows->Latest(100).db) << c.name;
    EXPECT_FALSE(tuning->shifted()) << c.name;
    ASSERT_EQ(said.size(), 1u) << c.name;
    EXPECT_EQ(said[0], "--rx-tone auto: no Feld-Hell station heard in the input") << c.name;
  }
}

TEST(CaptureConverter, FollowsTheTuningBlockByBlock) {
  // A capture device's blocks of a station at 1800 Hz: tuned to it on the way, the tick
  // samples hear it at the pass band; a delay's worth (4 ms) of the device's sound is taken
  // once, nothing else.
  constexpr double kRate = 48000;
  constexpr std::size_t kBlock = 480;
  std::vector<float> in(static_cast<std::size_t>(3 * kRate));
  for (std::size_t n = 0; n < in.size(); ++n) in[n] = static_cast<float>(0.5 * std::sin(kTwoPi * 1800 * n / kRate));
  host::CaptureConverter plain(kRate, 0);
  std::vector<uint8_t> reference;
  for (std::size_t at = 0; at < in.size(); at += kBlock) plain.Convert(in.data() + at, kBlock, reference);

  auto tuning = std::make_shared<dsp::Tuning>(kPassBandHz);
  host::CaptureConverter converter(kRate, 0);
  converter.FollowTuning(tuning, nullptr);
  std::vector<uint8_t> out;
  for (std::size_t at = 0; at < in.size(); at += kBlock) {
    if (at == in.size() / 3) {
      ASSERT_TRUE(tuning->Listen(1800, dsp::Tuning::By::kClick));
    }
    converter.Convert(in.data() + at, kBlock, out);
  }
  const dsp::FrequencyShifter shifter(kRate, 0);
  const double ticks_dropped = static_cast<double>(shifter.delay()) * machine::kTickRateHz / kRate;
  EXPECT_NEAR(static_cast<double>(reference.size() - out.size()), ticks_dropped, 2);
  const std::vector<float> heard = Bytes(out);
  const std::size_t from = out.size() * 2 / 3;
  EXPECT_NEAR(Level(heard, from, out.size(), kPassBandHz, machine::kTickRateHz), 0.25, 0.03);
  EXPECT_GT(converter.delay_ms(), plain.delay_ms() + 3.5) << "the shifter's delay counted";
}

// The output stage's sink as a file: every sample, in order.
class Collect : public machine::AudioSink {
 public:
  explicit Collect(std::vector<int16_t>* out) : out_(out) {}
  void Write(const int16_t* samples, std::size_t count) override { out_->insert(out_->end(), samples, samples + count); }
  void Close() override {}

 private:
  std::vector<int16_t>* out_;
};

TEST(AnswerTone, EachTransmissionTakesTheToneTunedAsItBeginsAndKeepsItsKeyingOnItsSamples) {
  // The card's tone in two transmissions (bursts between silences, in blocks of 480 samples).
  // The receiver is tuned to 1500 Hz before the first and to 1300 Hz in the middle of it: the
  // first goes out at 1500 Hz throughout, the second at 1300 Hz; every burst on its samples.
  constexpr double kRate = 48000;
  constexpr std::size_t kBlock = 480;
  std::vector<int16_t> card(static_cast<std::size_t>(4 * kRate), 0);
  const std::vector<std::pair<std::size_t, std::size_t>> bursts = {{24000, 48000}, {60000, 84000}, {144000, 168000}};
  for (const auto& [from, to] : bursts)
    for (std::size_t n = from; n < to; ++n)
      card[n] = static_cast<int16_t>(std::lround(8000 * std::sin(kTwoPi * kChipToneHz * n / kRate)));
  struct Case {
    const char* name;
    int shape_ms;
    bool compensate;  // a file
  } cases[] = {{"a file", 0, true}, {"a file, shaped", 2, true}, {"a sound card", 0, false}};
  for (const Case& c : cases) {
    auto tuning = std::make_shared<dsp::Tuning>(kPassBandHz);
    tuning->SetCaptureRate(kRate);
    auto answer = std::make_shared<dsp::AnswerTone>();
    std::vector<int16_t> out;
    {
      dsp::FilteredSink sink(std::make_unique<Collect>(&out),
                             std::make_unique<dsp::TransmitFilter>(c.shape_ms, std::nullopt, kChipToneHz),
                             c.compensate);
      sink.Answer(answer);
      for (std::size_t at = 0; at < card.size(); at += kBlock) {
        if (at == 12000) tuning->Listen(1500, dsp::Tuning::By::kClick);
        if (at == 72000) tuning->Listen(1300, dsp::Tuning::By::kClick);
        // Transmit mode from 0.4 s to 2 s and from 2.5 s on.
        answer->Check((at >= 19200 && at < 96000) || at >= 120000, *tuning);
        sink.Write(card.data() + at, kBlock);
      }
    }
    std::vector<float> heard(out.begin(), out.end());
    for (float& v : heard) v /= 8000;
    if (c.compensate) {
      ASSERT_EQ(out.size(), card.size()) << c.name;
      // Each burst where the card keyed it.
      for (const auto& [from, to] : bursts) {
        EXPECT_LT(std::fabs(heard[from - 200]), 0.01) << c.name;
        EXPECT_GT(std::fabs(*std::max_element(heard.begin() + static_cast<std::ptrdiff_t>(from),
                                              heard.begin() + static_cast<std::ptrdiff_t>(from + 500),
                                              [](float a, float b) { return std::fabs(a) < std::fabs(b); })),
                  0.5)
            << c.name;
      }
    }
    const std::size_t shift = c.compensate ? 0 : 2000;  // room for a sound card's delay
    struct Expect {
      std::size_t from;
      double hz;
    } expects[] = {{26000, 1500}, {62000, 1500}, {146000, 1300}};
    for (const Expect& e : expects) {
      EXPECT_NEAR(Level(heard, e.from + shift, e.from + shift + 9600, e.hz, kRate), 1, 0.05) << c.name << " " << e.from;
      EXPECT_LT(Level(heard, e.from + shift, e.from + shift + 9600, kChipToneHz, kRate), 1e-3) << c.name;
    }
  }
}

TEST(AnswerTone, UntunedTheOutputIsTheCardsOwnSampleForSample) {
  std::vector<int16_t> card(48000);
  for (std::size_t n = 0; n < card.size(); ++n)
    card[n] = n % 9000 < 4000 ? static_cast<int16_t>(std::lround(20000 * std::sin(kTwoPi * kChipToneHz * n / 48000))) : 0;
  auto tuning = std::make_shared<dsp::Tuning>(kPassBandHz);
  tuning->SetCaptureRate(48000);
  auto answer = std::make_shared<dsp::AnswerTone>();
  std::vector<int16_t> out;
  {
    dsp::FilteredSink sink(std::make_unique<Collect>(&out),
                           std::make_unique<dsp::TransmitFilter>(0, std::nullopt, kChipToneHz), true);
    sink.Answer(answer);
    for (std::size_t at = 0; at < card.size(); at += 1000) {
      answer->Check(at >= 5000, *tuning);
      sink.Write(card.data() + at, 1000);
    }
  }
  EXPECT_EQ(out, card);
  EXPECT_EQ(answer->added_delay(), 0u);
}

}  // namespace
