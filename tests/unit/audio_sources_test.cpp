// The audio inputs: silence, files (byte for byte, or mixed, resampled and quantised) and the
// built-in demo transmission.
#include "host/audio/audio_sources.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/audio_waterfall.h"
#include "e2e.h"
#include "entry/demo.h"
#include "entry/program_view.h"
#include "machine/clock/clock.h"
#include "program/tx/font.h"

namespace machine {

// Where the receiver hears a station moved by --rx-tone: the middle of its pass band.
const double kPassBandHz = entry::ViewOfProgram().pass_band.centre_hz(kTickRateHz);

using host::DemoInput;
using host::FileInput;
using host::QuantiseToU8;
using host::SilenceInput;
namespace {

std::vector<uint8_t> ReadAll(AudioInput& input, std::size_t chunk = 4096) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(chunk);
  for (;;) {
    std::size_t got = input.Read(buffer.data(), buffer.size());
    if (got == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
}

void WriteU8Wav(const std::string& path, int rate, const std::vector<uint8_t>& bytes) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_write_raw(file, bytes.data(), static_cast<sf_count_t>(bytes.size())),
            static_cast<sf_count_t>(bytes.size()));
  sf_close(file);
}

// Interleaved 16-bit frames.
void WriteS16Wav(const std::string& path, int rate, int channels, const std::vector<short>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size())),
            static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

short Tone(double amplitude, double hz, int rate, int i) {
  return static_cast<short>(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * hz * i / rate)));
}

// Sign changes around mid-scale; samples exactly at mid-scale do not count as a sign.
int ZeroCrossings(const std::vector<uint8_t>& samples, std::size_t begin, std::size_t end) {
  int crossings = 0;
  int sign = 0;
  for (std::size_t i = begin; i < end; ++i) {
    int s = samples[i] > 128 ? 1 : samples[i] < 128 ? -1 : 0;
    if (s != 0 && sign != 0 && s != sign) ++crossings;
    if (s != 0) sign = s;
  }
  return crossings;
}

int PeakDeviation(const std::vector<uint8_t>& samples, std::size_t begin, std::size_t end) {
  int peak = 0;
  for (std::size_t i = begin; i < end; ++i) peak = std::max(peak, std::abs(samples[i] - 128));
  return peak;
}

TEST(AudioInput, SilenceIsMidScaleForever) {
  host::SilenceInput silence;
  std::vector<uint8_t> buffer(5000, 0);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(silence.Read(buffer.data(), buffer.size()), buffer.size());
    for (uint8_t s : buffer) ASSERT_EQ(s, 128);
  }
}

TEST(AudioInput, QuantisesMinusOneToOneOntoTheByteScale) {
  struct Case {
    const char* name;
    float x;
    uint8_t expected;
  };
  const Case cases[] = {
      {"zero", 0.0f, 128},       {"half", 0.5f, 192},        {"minus half", -0.5f, 64},
      {"minus one", -1.0f, 0},   {"one clamps", 1.0f, 255},  {"above clamps", 1.7f, 255},
      {"below clamps", -3.0f, 0}, {"half step rounds up", 1.0f / 256, 129},
      {"just below half step", 0.9f / 256, 128},
  };
  for (const Case& c : cases) EXPECT_EQ(host::QuantiseToU8(c.x), c.expected) << c.name;
}

TEST(FileInput, A2450HzUnsigned8BitMonoFileComesThroughByteForByte) {
  e2e::Dir dir;
  // Longer than one internal chunk, every byte value many times.
  std::vector<uint8_t> bytes(70001);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + i / 256);
  WriteU8Wav(dir / "rx.wav", 2450, bytes);

  host::FileInput input(dir / "rx.wav");
  EXPECT_TRUE(input.byte_exact());
  EXPECT_EQ(ReadAll(input, 3001), bytes);
  // Ended for good.
  uint8_t more[16];
  EXPECT_EQ(input.Read(more, sizeof more), 0u);
}

TEST(FileInput, A2450HzFileInAnotherFormatIsQuantisedWithoutResampling) {
  e2e::Dir dir;
  WriteS16Wav(dir / "rx.wav", 2450, 1, {0, 16384, -16384, 32767, -32768, 8192});
  host::FileInput input(dir / "rx.wav");
  EXPECT_FALSE(input.byte_exact());
  EXPECT_EQ(ReadAll(input), (std::vector<uint8_t>{128, 192, 64, 255, 0, 160}));
}

// Whole buffers are quantised at once; every sample comes out as QuantiseToU8 makes it: the
// halfway points between two bytes and their neighbours, the rails, and (in a file of their own)
// samples beyond the rails and without a value.
TEST(FileInput, EverySampleIsQuantisedAsASingleOneIs) {
  e2e::Dir dir;
  std::vector<float> edges = {-1.0f, 1.0f, 0.0f, -0.0f};
  for (int j = -129; j <= 128; ++j) {
    const float half = (static_cast<float>(j) + 0.5f) / 128.0f;
    for (float x : {half, std::nextafter(half, -2.0f), std::nextafter(half, 2.0f), static_cast<float>(j) / 128.0f}) {
      if (x >= -1.0f && x <= 1.0f) edges.push_back(x);
    }
  }
  std::vector<float> beyond = edges;
  for (float x : {1.5f, -2.0f, 1e30f, -1e30f, std::numeric_limits<float>::infinity(), std::nanf("")}) beyond.push_back(x);
  struct Case {
    const char* name;
    const std::vector<float>& samples;
  };
  for (const Case& c : {Case{"within the rails", edges}, Case{"some beyond them", beyond}}) {
    SF_INFO info{};
    info.samplerate = 2450;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const std::string path = dir / "samples.wav";
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_write_float(file, c.samples.data(), static_cast<sf_count_t>(c.samples.size())),
              static_cast<sf_count_t>(c.samples.size()));
    sf_close(file);
    host::FileInput input(path);
    const std::vector<uint8_t> out = ReadAll(input);
    ASSERT_EQ(out.size(), c.samples.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], host::QuantiseToU8(c.samples[i])) << c.name << ": " << c.samples[i];
    }
  }
}

TEST(FileInput, A48kHzToneComesOutAtTheTickRateWithItsFrequencyAndLevel) {
  e2e::Dir dir;
  constexpr int kRate = 48000;
  constexpr int kSeconds = 3;
  struct Case {
    const char* name;
    double hz;
  };
  for (Case c : {Case{"1000 Hz", 1000.0}, Case{"1100 Hz", 1100.0}, Case{"900 Hz", 900.0}}) {
    std::vector<short> samples(kRate * kSeconds);
    for (int i = 0; i < static_cast<int>(samples.size()); ++i) samples[i] = Tone(0.5, c.hz, kRate, i);
    const std::string path = dir / "tone.wav";
    WriteS16Wav(path, kRate, 1, samples);

    host::FileInput input(path);
    EXPECT_FALSE(input.byte_exact()) << c.name;
    std::vector<uint8_t> out = ReadAll(input, 1000);
    // 1193181/487 samples a second.
    EXPECT_NEAR(static_cast<double>(out.size()), kSeconds * 2450.06, 2.0) << c.name;
    ASSERT_GT(out.size(), 2 * 2450u) << c.name;
    // The middle second: two zero crossings per cycle.
    EXPECT_NEAR(ZeroCrossings(out, 2450, 2 * 2450), 2 * c.hz, 4) << c.name;
    // The receiver's band keeps its level (0.5 of full scale is 64 steps).
    EXPECT_NEAR(PeakDeviation(out, 2450, 2 * 2450), 64, 4) << c.name;
  }
}

// The waterfall sees the file as it is, at its own rate, whatever the receiver is moved to.
TEST(FileInput, TheWaterfallShowsTheFilesOwnSoundBeforeAnyShift) {
  e2e::Dir dir;
  struct Case {
    int rate;
    double hz;
    std::optional<double> rx_tone;
  };
  for (Case c : {Case{48000, 1500, std::nullopt}, Case{8000, 2200, 2200.0}, Case{2450, 700, std::nullopt}}) {
    std::vector<short> samples(static_cast<std::size_t>(c.rate) * 2);
    for (int i = 0; i < static_cast<int>(samples.size()); ++i) samples[static_cast<std::size_t>(i)] = Tone(0.5, c.hz, c.rate, i);
    const std::string path = dir / "tone.wav";
    WriteS16Wav(path, c.rate, 1, samples);
    host::FileInput input(path, 0, c.rx_tone, 986);
    auto spectrum = std::make_shared<dsp::AudioWaterfall>();
    input.SetBandRows(spectrum);
    ReadAll(input, 1000);
    EXPECT_DOUBLE_EQ(spectrum->rate_hz(), c.rate);
    EXPECT_EQ(spectrum->rows_made(), 2u * dsp::AudioWaterfall::kRowsPerSecond) << c.rate;
    const dsp::AudioWaterfall::Rows rows = spectrum->Latest(1);
    ASSERT_EQ(rows.rows, 1);
    const auto peak = std::max_element(rows.db.begin(), rows.db.end()) - rows.db.begin();
    EXPECT_NEAR(static_cast<double>(peak) * rows.bin_hz, c.hz, rows.bin_hz) << c.rate;
  }
}

TEST(FileInput, ChannelsAreAveragedIntoMono) {
  e2e::Dir dir;
  constexpr int kRate = 44100;
  std::vector<short> frames;
  for (int i = 0; i < kRate * 2; ++i) {
    frames.push_back(Tone(0.6, 1000.0, kRate, i));
    frames.push_back(Tone(-0.2, 1000.0, kRate, i));
  }
  WriteS16Wav(dir / "stereo.wav", kRate, 2, frames);
  host::FileInput input(dir / "stereo.wav");
  std::vector<uint8_t> out = ReadAll(input);
  ASSERT_GT(out.size(), 4000u);
  // (0.6 - 0.2) / 2 = 0.2 of full scale: about 26 steps.
  EXPECT_NEAR(PeakDeviation(out, 1000, 4000), 26, 3);
  EXPECT_NEAR(ZeroCrossings(out, 1000, 1000 + 2450), 2000, 4);
}

// 16-bit samples are read as they are and mixed as integers; any other file as floats. The same
// sound as 16-bit samples and as the floats libsndfile makes of them gives the same bytes.
TEST(FileInput, SixteenBitFilesGiveWhatTheirSamplesAsFloatsGive) {
  e2e::Dir dir;
  constexpr int kRate = 44100;
  for (const int channels : {1, 2, 3, 6}) {
    std::vector<short> samples;
    uint32_t noise = 99;
    for (int i = 0; i < kRate; ++i) {
      for (int c = 0; c < channels; ++c) {
        noise = noise * 1664525u + 1013904223u;
        // Full scale at times, both rails included, and a tone on one channel.
        const int n = static_cast<int>(noise >> 16) - 32768;
        samples.push_back(static_cast<short>(c == 0 ? std::clamp(Tone(0.9, 985.0, kRate, i) + n / 8, -32768, 32767) : n));
      }
    }
    const std::string name = std::to_string(channels);
    WriteS16Wav(dir / (name + ".wav"), kRate, channels, samples);
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open((dir / (name + "f.wav")).c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> floats;
    for (short sample : samples) floats.push_back(static_cast<float>(sample) / 32768.0f);
    ASSERT_EQ(sf_write_float(file, floats.data(), static_cast<sf_count_t>(floats.size())),
              static_cast<sf_count_t>(floats.size()));
    sf_close(file);

    host::FileInput shorts(dir / (name + ".wav"));
    FileInput as_floats(dir / (name + "f.wav"));
    const std::vector<uint8_t> out = ReadAll(shorts);
    EXPECT_NEAR(static_cast<double>(out.size()), 2450.06, 2.0) << channels << " channels";
    EXPECT_EQ(out, ReadAll(as_floats)) << channels << " channels";
  }
}

TEST(FileInput, TheResamplersTailIsFlushedAtTheEnd) {
  e2e::Dir dir;
  // A constant level to the last sample: the output keeps it to the end.
  std::vector<short> samples(48000, 16384);
  WriteS16Wav(dir / "dc.wav", 48000, 1, samples);
  host::FileInput input(dir / "dc.wav");
  std::vector<uint8_t> out = ReadAll(input, 777);
  EXPECT_NEAR(static_cast<double>(out.size()), 2450.06, 2.0);
  ASSERT_GT(out.size(), 100u);
  for (std::size_t i = 50; i < out.size() - 50; ++i) ASSERT_NEAR(out[i], 192, 1) << "sample " << i;
}

TEST(FileInput, RxPpmTakesTheRecordingFromItsTrueRate) {
  // 10 s by the header made by a card whose clock runs ppm fast last 10 / (1 + ppm/1e6) s.
  e2e::Dir dir;
  std::vector<short> samples(480000);
  for (int i = 0; i < static_cast<int>(samples.size()); ++i) samples[i] = Tone(0.5, 985, 48000, i);
  WriteS16Wav(dir / "48k.wav", 48000, 1, samples);
  std::vector<uint8_t> bytes(24500);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(128 + (i % 7) * 9);
  WriteU8Wav(dir / "2450.wav", 2450, bytes);
  struct Case {
    const char* name;
    const char* file;
    double ppm;
    double samples;  // what comes out
  };
  const Case cases[] = {
      {"a true card", "48k.wav", 0, 24500.6},
      {"+1000 ppm", "48k.wav", 1000, 24476.1},
      {"-1000 ppm", "48k.wav", -1000, 24525.1},
      // A file at exactly 2450 Hz stands for the tick rate.
      {"+1000 ppm at 2450 Hz", "2450.wav", 1000, 24475.5},
      {"-300 ppm at 2450 Hz", "2450.wav", -300, 24507.4},
  };
  for (const Case& c : cases) {
    host::FileInput input((dir / c.file).string(), c.ppm);
    EXPECT_FALSE(input.byte_exact() && c.ppm != 0) << c.name << ": a clock error is resampled";
    EXPECT_NEAR(static_cast<double>(ReadAll(input, 999).size()), c.samples, 2.0) << c.name;
  }
}

TEST(FileInput, RxToneMovesTheStationIntoThePassBandAndKeepsItsTime) {
  // Silence, then a second of the station: at 1500 Hz moved into the pass band it comes out as
  // one at 986 Hz does without it, from the same tick, to the same length.
  e2e::Dir dir;
  const auto write = [&](const std::string& name, double hz, int rate) {
    std::vector<short> samples(static_cast<std::size_t>(2 * rate), 0);
    for (int i = rate; i < 2 * rate; ++i) samples[static_cast<std::size_t>(i)] = Tone(0.5, hz, rate, i);
    WriteS16Wav(dir / name, rate, 1, samples);
  };
  write("986.wav", 986, 48000);
  write("1500.wav", 1500, 48000);
  write("1500-44k.wav", 1500, 44100);
  write("300.wav", 300, 48000);
  const auto onset = [](const std::vector<uint8_t>& s) {
    return static_cast<std::size_t>(std::find_if(s.begin(), s.end(), [](uint8_t v) { return std::abs(v - 128) > 32; }) -
                                    s.begin());
  };
  host::FileInput plain((dir / "986.wav").string());
  const std::vector<uint8_t> reference = ReadAll(plain);
  ASSERT_LT(onset(reference), reference.size());
  struct Case {
    const char* file;
    double station_hz;
  };
  for (const Case& c : {Case{"1500.wav", 1500}, Case{"1500-44k.wav", 1500}, Case{"300.wav", 300}}) {
    FileInput input((dir / c.file).string(), 0, c.station_hz, kPassBandHz);
    const std::vector<uint8_t> out = ReadAll(input, 1234);
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(reference.size()), 1) << c.file;
    EXPECT_NEAR(static_cast<double>(onset(out)), static_cast<double>(onset(reference)), 1) << c.file;
    ASSERT_GE(out.size(), 2 * 2450u - 2) << c.file;
    // The middle of the tone: 985.76 Hz, two zero crossings a cycle.
    EXPECT_NEAR(ZeroCrossings(out, 2450 + 600, 2 * 2450 - 600) * 2450.06 / (2450 - 1200) / 2, 985.76, 2) << c.file;
    EXPECT_NEAR(PeakDeviation(out, 2450 + 600, 2 * 2450 - 600), 64, 4) << c.file << ": its level kept";
  }
}

TEST(FileInput, RxToneIsRefusedWhereTheFilesRateCannotHoldTheStation) {
  e2e::Dir dir;
  WriteU8Wav(dir / "tick.wav", 2450, std::vector<uint8_t>(2450, 128));
  WriteS16Wav(dir / "4k.wav", 4000, 1, std::vector<short>(4000, 0));
  struct Case {
    const char* file;
    double station_hz;
    const char* message;  // empty: taken
  };
  const Case cases[] = {
      {"tick.wav", 1000, ""},
      {"tick.wav", 1112, ""},
      {"tick.wav", 1500, ": at 2450 Hz it holds tones up to 1113 Hz, so no station at 1500 Hz can be moved into the receiver's band (--rx-tone)"},
      {"4k.wav", 1880, ""},
      {"4k.wav", 2000, ": at 4000 Hz it holds tones up to 1880 Hz, so no station at 2000 Hz can be moved into the receiver's band (--rx-tone)"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.file).string();
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(host::FileInput(path, 0, c.station_hz, kPassBandHz)) << c.file << " " << c.station_hz;
      continue;
    }
    try {
      host::FileInput input(path, 0, c.station_hz, kPassBandHz);
      ADD_FAILURE() << c.file << " " << c.station_hz << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), path + c.message);
    }
  }
}

TEST(FileInput, FilesThatCannotBeReadAreReportedByNameInOurWords) {
  e2e::Dir dir;
  const std::string missing = dir / "missing.wav";
  const std::string garbage = dir / "garbage.wav";
  e2e::WriteFile(garbage, "this is not audio, just words in a file\n");
  const std::string fifo = dir / "fifo.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"missing", missing, missing + ": cannot open: No such file or directory"},
      {"not audio", garbage, garbage + ": cannot open as audio: Format not recognised"},
      {"a directory", dir.path().string(), dir.path().string() + " is a directory"},
      {"a FIFO nobody writes", fifo, fifo + " is not a regular file: a recording is read from a file"},
      {"/dev/zero", "/dev/zero", "/dev/zero is not a regular file: a recording is read from a file"},
  };
  for (const Case& c : cases) {
    try {
      host::FileInput input(c.path);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}


// A file cut anywhere from its sound chunk's marker to just before the end of its first frame
// holds no whole sample, and nothing of it is taken; with one frame it opens (and breaks off
// when read, as any cut file does).
TEST(FileInput, AFileWithoutOneWholeSampleIsRefused) {
  struct Case {
    const char* name;
    const char* file;
    int format;
    int rate;
    int channels;
    const char* marker;
    int frame_bytes;
  };
  const Case cases[] = {
      {"16-bit WAV", "s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, "data", 2},
      {"2450 Hz 8-bit WAV, used byte for byte", "u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2450, 1, "data", 1},
      {"float WAV", "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, "data", 4},
      {"16-bit AIFF", "s16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1, "SSND", 2},
      {"24-bit stereo AIFF", "s24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 8000, 2, "SSND", 6},
  };
  constexpr std::size_t kFrames = 16000;
  for (const Case& c : cases) {
    e2e::Dir dir;
    const std::string whole = dir / "whole";
    ASSERT_TRUE(e2e::WriteNoise(whole, c.format, c.rate, c.channels, kFrames)) << c.name;
    const std::string bytes = e2e::ReadFile(whole);
    const std::size_t first_sample = bytes.size() - kFrames * static_cast<std::size_t>(c.frame_bytes);
    const std::size_t marker = bytes.find(c.marker);
    ASSERT_LT(marker, first_sample) << c.name;
    const std::string path = dir / c.file;
    for (std::size_t size = marker; size <= first_sample + static_cast<std::size_t>(c.frame_bytes); ++size) {
      e2e::WriteFile(path, bytes.substr(0, size));
      const bool one_frame = size == first_sample + static_cast<std::size_t>(c.frame_bytes);
      try {
        host::FileInput input(path);
        EXPECT_TRUE(one_frame) << c.name << " cut at " << size << ": taken";
      } catch (const std::runtime_error& e) {
        EXPECT_FALSE(one_frame) << c.name << " cut at " << size << ": " << e.what();
        EXPECT_EQ(std::string(e.what()).rfind(path, 0), 0u) << c.name << " cut at " << size << ": " << e.what();
        if (size >= first_sample) {
          EXPECT_EQ(e.what(), path + " breaks off before its first whole sample: its header gives a sound chunk of " +
                                  std::to_string(bytes.size() - marker - 8) + " bytes")
              << c.name << " cut at " << size;
        }
      }
    }
  }
}

// Given a name, libsndfile takes a file with no header it knows for what the name's extension
// suggests (.au, .snd: mu-law; .vox): any bytes would decode as sound.
TEST(FileInput, AFormatIsNeverGuessedFromTheName) {
  e2e::Dir dir;
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
  };
  const Case cases[] = {
      {"an empty .au", "empty.au", ""},
      {"words in an .au", "words.au", "these are words, not sound\n"},
      {"words in a .snd", "words.snd", "these are words, not sound\n"},
      {"words in a .vox", "words.vox", "these are words, not sound\n"},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.file;
    e2e::WriteFile(path, c.bytes);
    try {
      host::FileInput input(path);
      ADD_FAILURE() << c.name << ": taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + ": cannot open as audio: Format not recognised") << c.name;
    }
  }
  // An .au with its header is read.
  const std::string au = dir / "real.au";
  ASSERT_TRUE(e2e::WriteNoise(au, SF_FORMAT_AU | SF_FORMAT_ULAW, 8000, 1, 8000));
  host::FileInput input(au);
  EXPECT_NEAR(static_cast<double>(ReadAll(input).size()), kTickRateHz, 2);
}

// A WAV whose header gives no sound at all, and a file of no bytes.
TEST(FileInput, AFileWithNoSoundIsRefused) {
  e2e::Dir dir;
  const std::string silent = dir / "nothing.wav";
  ASSERT_TRUE(e2e::WriteNoise(silent, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 0));
  EXPECT_THROW(
      {
        try {
          host::FileInput input(silent);
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), silent + " holds no sound: not one whole sample");
          throw;
        }
      },
      std::runtime_error);
  const std::string empty = dir / "empty.wav";
  e2e::WriteFile(empty, "");
  EXPECT_THROW(host::FileInput input(empty), std::runtime_error);
}

// Reads until the stream ends or throws; what it threw goes to `error`.
std::vector<uint8_t> ReadToEndOrError(AudioInput& input, std::string* error) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(4096);
  try {
    for (;;) {
      const std::size_t got = input.Read(buffer.data(), buffer.size());
      if (got == 0) return out;
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
  } catch (const std::runtime_error& e) {
    *error = e.what();
  }
  return out;
}

TEST(FileInput, ARecordingThatBreaksOffGivesAllItHoldsThenSaysWhere) {
  struct Case {
    const char* name;
    const char* file;
    int format;
    int rate;
    const char* says;  // after "<path> breaks off after ..."
  };
  const Case cases[] = {
      {"WAV whose data chunk is cut", "cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000,
       " of the 4.0 s its header gives"},
      {"2450 Hz 8-bit WAV, used byte for byte", "exact.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2450,
       " of the 4.0 s its header gives"},
      {"AIFF whose sound chunk is cut", "cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000,
       " of the 4.0 s its header gives"},
      {"FLAC cut short", "cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, ": "},
  };
  constexpr double kSeconds = 4;
  constexpr double kKept = 0.4;  // of the bytes
  for (const Case& c : cases) {
    e2e::Dir dir;
    const std::string path = dir / c.file;
    ASSERT_TRUE(e2e::WriteNoise(path, c.format, c.rate, 1, static_cast<std::size_t>(kSeconds * c.rate)));
    std::string error;
    {
      host::FileInput whole(path);
      const std::vector<uint8_t> all = ReadToEndOrError(whole, &error);
      EXPECT_EQ(error, "") << c.name << ": the file as written is whole";
      EXPECT_NEAR(static_cast<double>(all.size()), kSeconds * kTickRateHz, 2) << c.name;
    }
    const auto size = e2e::fs::file_size(path);
    e2e::fs::resize_file(path, static_cast<std::uintmax_t>(static_cast<double>(size) * kKept));

    host::FileInput cut(path);
    const std::vector<uint8_t> kept = ReadToEndOrError(cut, &error);
    const std::string start = path + " breaks off after ";
    ASSERT_EQ(error.rfind(start, 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.says, start.size()), std::string::npos) << c.name << ": " << error;
    // What the message says is there is what came out, the resampler's tail and all.
    double seconds = 0;
    ASSERT_EQ(std::sscanf(error.c_str() + start.size(), "%lf s", &seconds), 1) << error;
    EXPECT_NEAR(static_cast<double>(kept.size()), seconds * kTickRateHz, 0.05 * kTickRateHz + 2) << c.name;
    // A FLAC loses the frame the cut falls in.
    EXPECT_LE(seconds, kSeconds * kKept) << c.name;
    EXPECT_GT(seconds, kSeconds * kKept - 0.6) << c.name;
    // The stream stays broken: every later read says so again.
    uint8_t more[16];
    EXPECT_THROW(cut.Read(more, sizeof more), std::runtime_error) << c.name;
  }
}

TEST(FileInput, ALengthLeftOpenByAStreamingWriterIsNoBreak) {
  e2e::Dir dir;
  const std::string path = dir / "streamed.wav";
  ASSERT_TRUE(e2e::WriteNoise(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 8000));
  // What a writer that does not know the length puts in: 0xFFFFFFFF for the RIFF and data
  // chunks, at bytes 4 and 40 of the canonical header.
  std::string bytes = e2e::ReadFile(path);
  ASSERT_EQ(bytes.substr(36, 4), "data");
  for (std::size_t at : {std::size_t{4}, std::size_t{40}}) bytes.replace(at, 4, "\xFF\xFF\xFF\xFF");
  e2e::WriteFile(path, bytes);
  host::FileInput input(path);
  std::string error;
  const std::vector<uint8_t> out = ReadToEndOrError(input, &error);
  EXPECT_EQ(error, "");
  EXPECT_NEAR(static_cast<double>(out.size()), kTickRateHz, 2);
}

TEST(FileInput, RatesAndChannelsOutsideWhatARecordingMayHaveAreRefused) {
  struct Case {
    const char* name;
    int rate;
    int channels;
    const char* message;  // after "<path>: "; empty when the file is taken
  };
  const Case cases[] = {
      {"one sample a second", 1, 1, ""},
      {"the highest rate", 768000, 1, ""},
      {"above the highest rate", 768001, 1, "a sample rate of 768001 Hz, outside 1 Hz to 768 kHz"},
      {"the most channels", 8000, 64, ""},
      {"too many channels", 8000, 65, "65 channels, more than the 64 a recording may have"},
      {"far too many channels", 8000, 1024, "1024 channels, more than the 64 a recording may have"},
  };
  for (const Case& c : cases) {
    e2e::Dir dir;
    const std::string path = dir / "rec.wav";
    ASSERT_TRUE(e2e::WriteNoise(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, c.channels, 20));
    try {
      host::FileInput input(path);
      EXPECT_STREQ(c.message, "") << c.name << ": taken";
      // 20 frames: 20 s at 1 Hz, a fraction of a tick at the others.
      std::string error;
      const std::vector<uint8_t> out = ReadToEndOrError(input, &error);
      EXPECT_EQ(error, "") << c.name;
      EXPECT_NEAR(static_cast<double>(out.size()), 20.0 / c.rate * kTickRateHz, 2) << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + ": " + c.message) << c.name;
    }
  }
}

TEST(FileInput, RunningOutOfMemoryNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator does not fail under an address-space limit";
#else
  e2e::Dir dir;
  const std::string path = dir / "rec.wav";
  ASSERT_TRUE(e2e::WriteNoise(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 48000));
  // Under ever more room above what the process already holds, the file is either read whole
  // or refused naming it, never a crash (libsoxr's own allocations are not checked); with
  // little room it is refused, with enough it is read.
  int out_of_memory = 0;
  int whole = 0;
  for (long room_kb = 0; room_kb <= 8192; room_kb += 256) {
    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(to_parent[0]);
      long pages = 0;
      std::FILE* statm = std::fopen("/proc/self/statm", "r");
      if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(3);
      std::fclose(statm);
      const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + room_kb * 1024;
      const rlimit r{limit, limit};
      if (setrlimit(RLIMIT_AS, &r) != 0) _exit(4);
      std::string said = "read";
      try {
        host::FileInput input(path);
        uint8_t samples[4096];
        while (input.Read(samples, sizeof samples) > 0) {
        }
      } catch (const std::exception& e) {
        said = e.what();
      }
      if (write(to_parent[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(5);
      _exit(0);
    }
    close(to_parent[1]);
    std::string said;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(to_parent[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<std::size_t>(got));
    close(to_parent[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << room_kb << " KB: the process failed, " << status;
    if (said == "read") {
      ++whole;
      continue;
    }
    EXPECT_EQ(said, path + ": not enough memory to read it") << room_kb << " KB";
    ++out_of_memory;
  }
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(whole, 0);
#endif
}

// ---- Demo ---------------------------------------------------------------------------------------

constexpr int kTicks = host::DemoInput::kTicksPerPixel;

// Whether the tone sounds in each pixel, judged from the samples after its edge.
std::vector<bool> Keying(const std::vector<uint8_t>& samples, std::size_t first_pixel, std::size_t pixels) {
  std::vector<bool> on;
  for (std::size_t p = first_pixel; p < first_pixel + pixels; ++p) {
    int sum = 0;
    for (int t = host::DemoInput::kEdgeSamples; t < kTicks; ++t) sum += std::abs(samples[p * kTicks + t] - 128);
    // A tone at half scale averages about 40 steps; the noise a few.
    on.push_back(sum / (kTicks - host::DemoInput::kEdgeSamples) > 20);
  }
  return on;
}

// The font's pixels for a character: column by column, bottom row first.
std::vector<bool> GlyphPixels(char c) {
  const dos::program::letel& glyph = dos::program::lets[c - 0x21];
  std::vector<bool> pixels;
  for (int k = 0; k < glyph.ncols; ++k) {
    for (int row = 1; row <= host::DemoInput::kRowsPerColumn; ++row) pixels.push_back((glyph.el[k] & dos::program::mask[row]) != 0);
  }
  return pixels;
}

std::vector<uint8_t> ReadDemo(host::DemoInput& demo, std::size_t count, std::size_t chunk) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(chunk);
  while (out.size() < count) {
    std::size_t n = std::min(chunk, count - out.size());
    EXPECT_EQ(demo.Read(buffer.data(), n), n);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

TEST(DemoInput, IsTheSameStreamEveryTimeWhateverTheReadSizes) {
  host::DemoInput a(entry::DemoKeying()), b(entry::DemoKeying());
  EXPECT_EQ(ReadDemo(a, 60000, 60000), ReadDemo(b, 60000, 333));
}

TEST(DemoInput, KeysTheFontsPixelsTenTicksEachAfterBlankColumns) {
  ASSERT_EQ(host::DemoInput::kText.substr(0, 3), "CQ ");
  host::DemoInput demo(entry::DemoKeying());
  const std::size_t gap = DemoInput::kGapColumns * DemoInput::kRowsPerColumn;
  std::vector<bool> c = GlyphPixels('C');
  std::vector<bool> q = GlyphPixels('Q');
  const std::size_t pixels = gap + c.size() + q.size() + 70;
  std::vector<uint8_t> samples = ReadDemo(demo, pixels * kTicks, 4096);
  std::vector<bool> keying = Keying(samples, 0, pixels);

  std::vector<bool> expected(gap, false);
  expected.insert(expected.end(), c.begin(), c.end());
  expected.insert(expected.end(), q.begin(), q.end());
  expected.insert(expected.end(), 70, false);  // the space: five blank columns
  EXPECT_EQ(keying, expected);
}

TEST(DemoInput, LoopsWithTheBlankColumnsBetweenPasses) {
  host::DemoInput demo(entry::DemoKeying());
  const std::size_t loop_pixels = demo.pixels().size();
  const std::size_t gap = DemoInput::kGapColumns * DemoInput::kRowsPerColumn;
  const std::size_t look = gap + GlyphPixels('C').size();
  std::vector<uint8_t> samples = ReadDemo(demo, (loop_pixels + look) * kTicks, 65536);
  EXPECT_EQ(Keying(samples, loop_pixels, look), Keying(samples, 0, look));
  // The last pixels of a pass are blank (the text ends in spaces), then the gap.
  std::vector<bool> around_seam = Keying(samples, loop_pixels - 28, 28 + gap);
  EXPECT_EQ(around_seam, std::vector<bool>(28 + gap, false));
}

TEST(DemoInput, ItsToneIsNear985Hz) {
  host::DemoInput demo(entry::DemoKeying());
  std::vector<uint8_t> samples = ReadDemo(demo, 12000, 4096);
  // The strongest frequency between 900 and 1100 Hz, in 1 Hz steps.
  double best_hz = 0, best_power = -1;
  for (double hz = 900; hz <= 1100; hz += 1) {
    const std::complex<double> step = std::polar(1.0, 2 * std::numbers::pi * hz / kTickRateHz);
    std::complex<double> turn = 1, sum = 0;
    for (uint8_t s : samples) {
      sum += (s - 128.0) * turn;
      turn *= step;
    }
    double power = std::norm(sum);
    if (power > best_power) best_power = power, best_hz = hz;
  }
  EXPECT_NEAR(best_hz, 985.0, 1.0);
}

TEST(DemoInput, SamplesStayWithinToneAndNoiseLevels) {
  host::DemoInput demo(entry::DemoKeying());
  std::vector<uint8_t> samples = ReadDemo(demo, 50000, 4096);
  // 0.5 of full scale for the tone, 0.05 for the noise: never near the rails.
  EXPECT_LE(PeakDeviation(samples, 0, samples.size()), 64 + 7);
  // The blank columns before the text hold only noise.
  const std::size_t gap_samples = DemoInput::kGapColumns * DemoInput::kRowsPerColumn * kTicks;
  EXPECT_LE(PeakDeviation(samples, 0, gap_samples), 7);
  EXPECT_GE(PeakDeviation(samples, 0, gap_samples), 1);
}

}  // namespace
}  // namespace machine
