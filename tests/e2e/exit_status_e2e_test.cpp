// How the whole program ends when something is wrong: a number or a name on the command line
// it cannot take, an output it could not write, a recording that breaks off, a header that
// asks for more than a recording may be, a run with nothing to end it. Each is one sentence on
// standard error, naming the option or the file, and exit status 2, after the run has done
// what it still could.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using e2e::Dir;
namespace fs = e2e::fs;

// A run that would spin for ever is ended by the CPU limit instead of hanging the suite.
constexpr rlim_t kCpuGuardS = 60;
// No display at all: the program has to go on headless.
const std::vector<std::string> kNoDisplay = {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY"};
constexpr int kBandBottom = 314;  // the first copy of the Hell band's bottom row
// A column of the Hell band is 140 ticks.
constexpr double kColumnsPerSecond = e2e::kTickRate / 140;


// The columns the receiver painted white (silence, noise) along the band's bottom row.
int WhiteColumns(const fs::path& screenshot) {
  const e2e::Png png = e2e::ReadPng(screenshot);
  if (png.width != 640) return -1;
  int white = 0;
  for (int x = 1; x <= 628; ++x) white += png.at(x, kBandBottom) == 15;
  return white;
}

class ExitStatus : public ::testing::Test {
 protected:
  void SetUp() override { e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n"); }

  e2e::Result Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  e2e::Limits limits = {}) {
    if (limits.cpu_s == 0) limits.cpu_s = kCpuGuardS;
    return e2e::Run(dir, args, env, limits);
  }

  Dir dir;
};

TEST_F(ExitStatus, NumbersOutsideWhatTheyMayBeAreRefusedInOneSentence) {
  struct Case {
    const char* option;
    const char* value;
    const char* says;
  };
  const Case cases[] = {
      {"--duration", "nan", "--duration takes a number of seconds from 0 to 10000000, not 'nan'"},
      {"--duration", "inf", "--duration takes a number of seconds from 0 to 10000000, not 'inf'"},
      {"--duration", "-5", "--duration takes a number of seconds from 0 to 10000000, not '-5'"},
      {"--duration", "1e19", "--duration takes a number of seconds from 0 to 10000000, not '1e19'"},
      {"--duration", "abc", "--duration takes a number of seconds from 0 to 10000000: 'abc' is not a number"},
      {"--rx-ppm", "nan", "--rx-ppm takes parts per million from -10000 to 10000, not 'nan'"},
      {"--tx-ppm", "nan", "--tx-ppm takes parts per million from -10000 to 10000, not 'nan'"},
      {"--tx-ppm", "20000", "--tx-ppm takes parts per million from -10000 to 10000, not '20000'"},
      {"--rx-ppm", "fast", "--rx-ppm takes parts per million from -10000 to 10000: 'fast' is not a number"},
      {"--tx-timeout", "nan", "--tx-timeout takes a number of seconds from 0 to 1000000, not 'nan'"},
      {"--tx-timeout", "1e7", "--tx-timeout takes a number of seconds from 0 to 1000000, not '1e7'"},
      {"--tx-tone", "299", "--tx-tone takes a frequency in Hz from 300 to 3000, not '299'"},
      {"--rx-tone", "inf", "--rx-tone takes a frequency in Hz from 300 to 3000, not 'inf'"},
      {"--rx-tone", "1.5k", "--rx-tone takes a frequency in Hz from 300 to 3000: '1.5k' is not a number"},
      {"--tx-shape", "2.5", "--tx-shape takes a whole number of milliseconds from 0 to 8, not '2.5'"},
      {"--tx-shape", "-1", "--tx-shape takes a whole number of milliseconds from 0 to 8, not '-1'"},
  };
  for (const Case& c : cases) {
    const e2e::Result r = Run({"--headless", "--fast", "--audio-in", "silence", c.option, c.value});
    EXPECT_EQ(r.code, 2) << c.option << " " << c.value;
    EXPECT_EQ(r.err, std::string("feldhell: ") + c.says + "\n") << c.option << " " << c.value;
  }
}

// Every option that takes a value, as the help lists it ("--tx-tone HZ"), refuses an empty
// one: read as a value it would stand for the option not given at all.
TEST_F(ExitStatus, AnEmptyValueIsRefusedForEveryOptionThatTakesOne) {
  const e2e::Result help = Run({"--help"});
  ASSERT_EQ(help.code, 0);
  std::vector<std::string> options;
  const std::regex with_value(R"((?:^|\n)\s+(--[a-z0-9-]+) [A-Z])");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), with_value); it != std::sregex_iterator();
       ++it) {
    options.push_back((*it)[1]);
  }
  ASSERT_GE(options.size(), 19u) << help.out;
  struct Case {
    std::string option;
    std::vector<std::string> given;
  };
  std::vector<Case> cases;
  for (const std::string& option : options) cases.push_back({option, {option, ""}});
  // After a good value of its own, where it may be given again.
  cases.push_back({"--snap", {"--snap", "0.5:a.png", "--snap", ""}});
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--screenshot", "rx.png", "--duration", "1"};
    if (c.option == "--screenshot" || c.option == "--duration") args = {"--headless"};
    args.insert(args.end(), c.given.begin(), c.given.end());
    const e2e::Result r = Run(args);
    EXPECT_EQ(r.code, 2) << c.given.size() << " " << c.option;
    EXPECT_EQ(r.err, "feldhell: " + c.option + " takes a value, not an empty one\n") << c.option;
    EXPECT_FALSE(fs::exists(dir / "rx.png")) << c.option << ": the run did not start";
  }
}

TEST_F(ExitStatus, FilesAreNamedForWhatTheyHold) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
    const char* not_written;
  };
  const Case cases[] = {
      {"a device name on virtual time", {"--audio-out", "speakers"},
       "--fast runs on virtual time: --audio-out takes none or a .wav file there, not 'speakers'", "speakers"},
      {"another kind of sound file", {"--audio-out", "tx.mp3"},
       "--audio-out writes WAV files only (a name ending in .wav), not 'tx.mp3'", "tx.mp3"},
      {"a screenshot that is no PNG", {"--screenshot", "rx.jpg"},
       "--screenshot saves a PNG: 'rx.jpg' does not end in .png", "rx.jpg"},
      {"a snapshot that is no PNG", {"--snap", "0.5:early.gif"},
       "--snap saves a PNG: 'early.gif' does not end in .png", "early.gif"},
      {"a snapshot past what the clock counts", {"--snap", "1e19:late.png"},
       "--snap takes SECONDS:FILE.png with SECONDS from 0 to 10000000, not '1e19:late.png'", "late.png"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "silence", "--duration", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Result r = Run(args);
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.err, std::string("feldhell: ") + c.says + "\n") << c.name;
    EXPECT_FALSE(fs::exists(dir / c.not_written)) << c.name;
  }
  // The window's picture is refused the same way, before a window is looked for.
  const e2e::Result window = Run({"--fast", "--duration", "1", "--window-shot", "window.bmp"}, kNoDisplay);
  EXPECT_EQ(window.code, 2);
  EXPECT_EQ(window.err, "feldhell: --window-shot saves a PNG: 'window.bmp' does not end in .png\n");

  // The extensions in any case.
  const e2e::Result r = Run({"--headless", "--fast", "--audio-in", "silence", "--duration", "1",
                             "--audio-out", "TX.WAV", "--screenshot", "RX.PNG", "--snap", "0.5:Early.Png"});
  ASSERT_EQ(r.code, 0) << r.err;
  int rate = 0;
  EXPECT_NEAR(static_cast<double>(e2e::ReadMonoWav(dir / "TX.WAV", &rate).size()), 48000, 100);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(e2e::ReadPng(dir / "RX.PNG").width, 640);
  EXPECT_EQ(e2e::ReadPng(dir / "Early.Png").width, 640);
}

TEST_F(ExitStatus, AnOutputThatCannotBeWrittenIsReportedOnceAndTheRunGoesOn) {
  fs::create_directory(dir / "folder.png");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    rlim_t file_bytes;  // the largest file the run may write; 0: any
    const char* says;   // the start of the one line on standard error
    const char* kept;   // an output the run still wrote
  };
  const Case cases[] = {
      {"screenshot into a missing folder", {"--duration", "1", "--screenshot", "no/rx.png", "--snap", "0.5:early.png"},
       0, "cannot create no/rx.png: No such file or directory", "early.png"},
      {"screenshot onto a folder", {"--duration", "1", "--screenshot", "folder.png", "--snap", "0.5:early.png"},
       0, "cannot create folder.png: Is a directory", "early.png"},
      {"screenshot on a full disk", {"--duration", "1", "--screenshot", "rx.png"}, 1000,
       "cannot write rx.png: ", nullptr},
      {"snapshot into a missing folder", {"--duration", "1", "--snap", "0.5:no/early.png", "--screenshot", "rx.png"},
       0, "cannot create no/early.png: No such file or directory", "rx.png"},
      {"trace that fails at its last write", {"--duration", "1", "--trace-ports", "/dev/full", "--screenshot", "rx.png"},
       0, "cannot write the port trace '/dev/full': No space left on device", "rx.png"},
      {"trace that fails part-way", {"--duration", "10", "--trace-ports", "/dev/full", "--screenshot", "rx.png"},
       0, "cannot write the port trace '/dev/full': No space left on device", "rx.png"},
      {"WAV on a full disk", {"--duration", "3", "--audio-out", "tx.wav", "--screenshot", "rx.png"}, 65536,
       "cannot write the audio output 'tx.wav': File too large", "rx.png"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "silence"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Limits limits;
    limits.file_bytes = c.file_bytes;
    const e2e::Result r = Run(args, {}, limits);
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.err.rfind(std::string("feldhell: ") + c.says, 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(e2e::Lines(r.err).size(), 1u) << c.name << ": " << r.err;
    if (c.kept != nullptr) {
      EXPECT_EQ(e2e::ReadPng(dir / c.kept).width, 640) << c.name;
    }
    for (const char* name : {"rx.png", "early.png"}) fs::remove(dir / name);
  }
  // What the full disk took of the WAV is a WAV that says how long it is.
  int rate = 0;
  const std::size_t samples = e2e::ReadMonoWav(dir / "tx.wav", &rate).size();
  EXPECT_EQ(rate, 48000);
  EXPECT_GT(samples, 20000u);
  EXPECT_LE(samples, (65536u - 44) / 2);
}

// A picture that cannot be written whole leaves the file of its name as it was, and no
// temporary file beside it.
TEST_F(ExitStatus, APictureOnAFullDiskLeavesTheOldOneWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // each saves old.png
  };
  const Case cases[] = {
      {"screenshot", {"--duration", "1", "--screenshot", "old.png"}},
      {"snapshot", {"--duration", "1", "--snap", "0.5:old.png"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "silence"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Result first = Run(args);
    ASSERT_EQ(first.code, 0) << c.name << first.err;
    const std::string old = e2e::ReadFile(dir / "old.png");
    ASSERT_GT(old.size(), 1000u) << c.name;

    e2e::Limits limits;
    limits.file_bytes = 1000;
    const e2e::Result r = Run(args, {}, limits);
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.err.rfind("feldhell: cannot write old.png: ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(e2e::ReadFile(dir / "old.png"), old) << c.name << ": the old picture was touched";
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
          << c.name << ": left " << entry.path();
    }
    fs::remove(dir / "old.png");
    fs::remove(dir / "old.png.txt");
  }
}

// A picture takes the place of the file of its name: a FIFO or a device there is refused
// before the run begins, not waited on for a reader nor replaced.
TEST_F(ExitStatus, APictureNamedForAFifoOrADeviceIsRefusedAtStartUp) {
  ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "null.png");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"snapshot", {"--snap", "1:fifo.png"}, "feldhell: --snap saves a PNG: 'fifo.png' is not a regular file\n"},
      {"screenshot", {"--screenshot", "fifo.png"},
       "feldhell: --screenshot saves a PNG: 'fifo.png' is not a regular file\n"},
      {"tape", {"--tape", "fifo.png"}, "feldhell: --tape saves a PNG: 'fifo.png' is not a regular file\n"},
      {"a device behind a link", {"--screenshot", "null.png"},
       "feldhell: --screenshot saves a PNG: 'null.png' is not a regular file\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "silence", "--duration", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Result r = e2e::FinishWithin(dir, e2e::Start(dir, args), 30);
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.err, c.says) << c.name;
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.png"));
  EXPECT_TRUE(fs::is_symlink(dir / "null.png"));
}

TEST_F(ExitStatus, ATraceWhoseReaderHasGoneStopsAndTheRunGoesOn) {
  // `feldhell --trace-ports /dev/stdout | head`, once head has gone.
  e2e::Limits limits;
  limits.stdout_reader_gone = true;
  const e2e::Result r = Run({"--headless", "--fast", "--audio-in", "silence", "--duration", "5",
                             "--trace-ports", "/dev/stdout", "--snap", "4.5:late.png"},
                            {}, limits);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "feldhell: cannot write the port trace '/dev/stdout': Broken pipe\n");
  EXPECT_EQ(e2e::ReadPng(dir / "late.png").width, 640) << "the run went on to its end";
}

TEST_F(ExitStatus, ASnapshotTimeTheRunDoesNotReachIsReported) {
  ASSERT_TRUE(e2e::WriteNoise(dir / "two.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 16000));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* says;  // standard error
  };
  const Case cases[] = {
      {"after the duration", {"--audio-in", "silence", "--duration", "1", "--snap", "5:late.png"}, 2,
       "feldhell: --snap 5:late.png is not saved: the run ended at 1.00 s\n"},
      {"after the recording", {"--audio-in", "two.wav", "--snap", "2.5:late.png"}, 2,
       "feldhell: --snap 2.5:late.png is not saved: the run ended at 2.00 s\n"},
      {"at the very end", {"--audio-in", "silence", "--duration", "1", "--snap", "1:late.png"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--fast", "--snap", "0.5:early.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Result r = Run(args);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, c.says) << c.name;
    EXPECT_EQ(e2e::ReadPng(dir / "early.png").width, 640) << c.name;
    EXPECT_EQ(fs::exists(dir / "late.png"), c.code == 0) << c.name;
    for (const char* name : {"late.png", "early.png"}) fs::remove(dir / name);
  }
}

TEST_F(ExitStatus, ARecordingThatBreaksOffIsDecodedToItsEndAndThenReported) {
  struct Case {
    const char* name;
    const char* file;
    int format;
    int rate;
  };
  const Case cases[] = {
      {"WAV whose data chunk is cut", "cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000},
      {"2450 Hz 8-bit WAV", "exact.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2450},
      {"AIFF whose sound chunk is cut", "cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000},
      {"FLAC cut short", "cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000},
  };
  constexpr double kSeconds = 4;
  constexpr double kKept = 0.4;  // of the bytes
  for (const Case& c : cases) {
    ASSERT_TRUE(e2e::WriteNoise(dir / c.file, c.format, c.rate, 1, static_cast<std::size_t>(kSeconds * c.rate)));
    const std::vector<std::string> args = {"--headless", "--fast", "--audio-in", c.file, "--screenshot", "rx.png"};
    const e2e::Result whole = Run(args);
    ASSERT_EQ(whole.code, 0) << c.name << ": " << whole.err;
    EXPECT_EQ(whole.err, "") << c.name;
    EXPECT_NEAR(WhiteColumns(dir / "rx.png"), kSeconds * kColumnsPerSecond, 2) << c.name;

    fs::resize_file(dir / c.file, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(dir / c.file)) * kKept));
    const e2e::Result cut = Run(args);
    EXPECT_EQ(cut.code, 2) << c.name;
    const std::string start = std::string("feldhell: ") + c.file + " breaks off after ";
    ASSERT_EQ(cut.err.rfind(start, 0), 0u) << c.name << ": " << cut.err;
    EXPECT_EQ(e2e::Lines(cut.err).size(), 1u) << c.name << ": " << cut.err;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(cut.err.c_str() + start.size(), "%lf s", &seconds), 1) << cut.err;
    EXPECT_LE(seconds, kSeconds * kKept) << c.name;
    // The screenshot is still saved, with all that was there to decode.
    EXPECT_NEAR(WhiteColumns(dir / "rx.png"), seconds * kColumnsPerSecond, 2) << c.name;
  }
}

TEST_F(ExitStatus, InputsThatCannotBeReadAreNamedInOurWords) {
  fs::create_directory(dir / "recordings");
  e2e::WriteFile(dir / "words.wav", "these are words, not sound\n");
  ASSERT_EQ(mkfifo((dir / "sound.fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"a directory", {"--fast", "--audio-in", "recordings"}, "recordings is a directory"},
      {"a directory in real time", {"--audio-in", "recordings"}, "recordings is a directory"},
      {"a file that is not there", {"--fast", "--audio-in", "nothere.wav"},
       "nothere.wav: cannot open: No such file or directory"},
      {"a file that is not sound", {"--fast", "--audio-in", "words.wav"},
       "words.wav: cannot open as audio: Format not recognised"},
      {"a FIFO nobody writes", {"--fast", "--audio-in", "sound.fifo"},
       "sound.fifo is not a regular file: a recording is read from a file"},
      {"a FIFO nobody writes, in real time", {"--audio-in", "sound.fifo"},
       "sound.fifo is not a regular file: a recording is read from a file"},
      {"a WAV output into a missing folder", {"--fast", "--audio-in", "silence", "--audio-out", "no/tx.wav"},
       "cannot write the audio output 'no/tx.wav': No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--duration", "0.5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Result r = Run(args);
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.err, std::string("feldhell: ") + c.says + "\n") << c.name;
  }
}

// A key script is read whole before the run: a FIFO would wait for its writer for ever and
// /dev/zero never ends, so neither is read, whatever else the run could do.
TEST_F(ExitStatus, AKeyScriptThatIsNoRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo((dir / "keys.fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* keys;
  };
  const Case cases[] = {
      {"a FIFO nobody writes", {"--duration", "1"}, "keys.fifo"},
      {"/dev/zero", {"--duration", "1"}, "/dev/zero"},
      {"/dev/zero on virtual time", {"--fast", "--audio-in", "silence"}, "/dev/zero"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--audio-out", "none", "--keys", c.keys};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Limits limits;
    limits.cpu_s = kCpuGuardS;
#if !defined(__SANITIZE_ADDRESS__)
    limits.address_space_bytes = 1u << 30;
#endif
    const e2e::Result r = e2e::FinishWithin(dir, e2e::Start(dir, args, {}, limits), 30);
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.err, std::string("feldhell: --keys ") + c.keys +
                         " is not a regular file: a key script is read whole before the run\n")
        << c.name;
    EXPECT_LT(r.max_rss_kb, 200 * 1024) << c.name;
  }
}

TEST_F(ExitStatus, VirtualTimeWithAnEndlessInputNeedsAnEnd) {
  e2e::WriteFile(dir / "esc.keys", "@1.5 Esc\n");
  e2e::WriteFile(dir / "f3.keys", "@0.5 F3\n");
  ASSERT_TRUE(e2e::WriteNoise(dir / "one.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 8000));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* refused_input;  // null: the run goes ahead and ends
  };
  const Case cases[] = {
      {"the default input", {"--headless", "--fast"}, {}, "default"},
      {"the demo", {"--headless", "--fast", "--audio-in", "demo"}, {}, "demo"},
      {"silence", {"--headless", "--fast", "--audio-in", "silence"}, {}, "silence"},
      {"no display for a window", {"--fast", "--audio-in", "silence"}, kNoDisplay, "silence"},
      {"a script that does not end in Esc", {"--headless", "--fast", "--audio-in", "demo", "--keys", "f3.keys"}, {},
       "demo"},
      {"a script that ends in Esc", {"--headless", "--fast", "--audio-in", "demo", "--keys", "esc.keys"}, {}, nullptr},
      {"a duration", {"--headless", "--fast", "--audio-in", "silence", "--duration", "1"}, {}, nullptr},
      {"a recording", {"--headless", "--fast", "--audio-in", "one.wav"}, {}, nullptr},
  };
  for (const Case& c : cases) {
    const e2e::Result r = Run(c.args, c.env);
    if (c.refused_input != nullptr) {
      EXPECT_EQ(r.code, 2) << c.name;
      EXPECT_EQ(r.err, std::string("feldhell: --fast with --audio-in ") + c.refused_input +
                           " never ends without a window: give --duration or a key script whose last key is Esc\n")
          << c.name;
    } else {
      EXPECT_EQ(r.code, 0) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
}

// A script's last Esc is the end of a run on virtual time only when it ends the program: one
// that only leaves transmit mode leaves the program receiving for ever, and the run is ended
// a few seconds of machine time after the script has run out.
TEST_F(ExitStatus, AScriptWhoseLastEscDoesNotEndTheProgramEndsTheRunAsAFailure) {
  struct Case {
    const char* name;
    const char* script;
    int code;
  };
  const Case cases[] = {
      {"Esc leaves transmit mode", "@0.5 F10 @1 Esc\n", 2},
      {"Esc leaves transmit mode, a second Esc ends the program", "@0.5 F10 @1 Esc @1.5 Esc\n", 0},
      {"Esc ends the program from the receive screen", "@1.5 Esc\n", 0},
      {"text typed while transmitting, then Esc", "@0.5 F10 \"CQ\" @1 Esc\n", 2},
  };
  for (const Case& c : cases) {
    e2e::WriteFile(dir / "run.keys", c.script);
    e2e::Limits limits;
    limits.cpu_s = kCpuGuardS;
    limits.file_bytes = 64u << 20;  // a run that goes on fails to write its WAV long before this
    const e2e::Result r = e2e::FinishWithin(
        dir,
        e2e::Start(dir, {"--headless", "--fast", "--audio-in", "demo", "--keys", "run.keys", "--audio-out", "tx.wav"},
                   {}, limits),
        60);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.code == 0 ? ""
                                 : "feldhell: --keys run.keys ran out without ending the program: a --fast run with "
                                   "--audio-in demo then needs --duration\n")
        << c.name;
    // 48000 16-bit samples a second: the run ended within 10 s of machine time.
    EXPECT_LT(fs::file_size(dir / "tx.wav"), 10u * 48000 * 2) << c.name;
  }
}

// An AIFF of 20 frames of silence whose header gives a sample rate of 0 (an 80-bit float of
// all zeros), which libsndfile reads as 1 Hz.
void WriteAiffAtRateZero(const fs::path& path) {
  const auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const std::string sound(40, '\0');
  const std::string comm = "COMM" + be32(18) + std::string("\0\1", 2) + be32(20) + std::string("\0\x10", 2) +
                           std::string(10, '\0');
  const std::string ssnd = "SSND" + be32(8 + static_cast<uint32_t>(sound.size())) + be32(0) + be32(0) + sound;
  const std::string body = "AIFF" + comm + ssnd;
  e2e::WriteFile(path, "FORM" + be32(static_cast<uint32_t>(body.size())) + body);
}

// The 58 bytes of a float WAV's header as some writers make it (fmt with an empty extension,
// fact), promising 2 s at 8000 Hz, and no sample.
std::string FloatWavHeaderOnly() {
  const auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  const std::string fmt = "fmt " + le(18, 4) + le(3, 2) + le(1, 2) + le(8000, 4) + le(32000, 4) + le(4, 2) +
                          le(32, 2) + le(0, 2);
  const std::string body = "WAVE" + fmt + "fact" + le(4, 4) + le(16000, 4) + "data" + le(64000, 4);
  return "RIFF" + le(static_cast<uint32_t>(body.size() + 64000), 4) + body;
}

// A recording with no whole sample, or whose format would only be guessed from its name, is
// no recording: refused before the run, never a run of nothing that ends well.
TEST_F(ExitStatus, ARecordingWithoutOneWholeSampleIsRefused) {
  ASSERT_TRUE(e2e::WriteNoise(dir / "s16.whole", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 16000));
  ASSERT_TRUE(e2e::WriteNoise(dir / "u8.whole", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2450, 1, 4900));
  ASSERT_TRUE(e2e::WriteNoise(dir / "aiff.whole", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1, 16000));
  const std::string s16 = e2e::ReadFile(dir / "s16.whole");
  const std::string u8 = e2e::ReadFile(dir / "u8.whole");
  const std::string aiff = e2e::ReadFile(dir / "aiff.whole");
  ASSERT_EQ(s16.size(), 44u + 32000);
  ASSERT_EQ(u8.size(), 44u + 4900);
  ASSERT_EQ(aiff.size(), 54u + 32000);
  const std::string cut = " breaks off before its first whole sample: its header gives a sound chunk of ";
  // Never taken for what the name suggests (mu-law).
  const std::string guessed = ": cannot open as audio: Format not recognised";
  struct Case {
    const char* file;
    std::string bytes;
    std::string says;  // after the file's name
  };
  const Case cases[] = {
      {"s16-44.wav", s16.substr(0, 44), cut + "32000 bytes"},
      {"s16-45.wav", s16.substr(0, 45), cut + "32000 bytes"},
      {"u8-44.wav", u8.substr(0, 44), cut + "4900 bytes"},
      {"float-58.wav", FloatWavHeaderOnly(), cut + "64000 bytes"},
      {"aiff-54.aiff", aiff.substr(0, 54), cut + "32008 bytes"},
      {"aiff-55.aiff", aiff.substr(0, 55), cut + "32008 bytes"},
      {"empty.au", "", guessed},
      {"garbage.au", "these are words, not sound\n", guessed},
  };
  for (const Case& c : cases) {
    e2e::WriteFile(dir / c.file, c.bytes);
    // In real time too, where a recording is heard as it plays.
    for (const bool fast : {true, false}) {
      const char* time = fast ? "on virtual time" : "in real time";
      std::vector<std::string> args = {"--headless", "--audio-in", c.file, "--screenshot", "rx.png"};
      if (fast) {
        args.push_back("--fast");
      } else {
        args.insert(args.end(), {"--audio-out", "none", "--duration", "1"});
      }
      const e2e::Result r = Run(args);
      EXPECT_EQ(r.code, 2) << c.file << " " << time;
      EXPECT_EQ(r.err, std::string("feldhell: ") + c.file + c.says + "\n") << c.file << " " << time;
      EXPECT_FALSE(fs::exists(dir / "rx.png")) << c.file << " " << time << ": the run did not start";
    }
  }
}

TEST_F(ExitStatus, AHeaderCannotMakeTheProgramTakeMoreMemory) {
  ASSERT_TRUE(e2e::WriteNoise(dir / "ordinary.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 20 * 8000));
  ASSERT_TRUE(e2e::WriteNoise(dir / "one-hertz.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1, 20));
  ASSERT_EQ(fs::file_size(dir / "one-hertz.wav"), 84u);
  WriteAiffAtRateZero(dir / "rate-zero.aiff");
  ASSERT_TRUE(e2e::WriteNoise(dir / "wide.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1024, 4));
  ASSERT_TRUE(e2e::WriteNoise(dir / "fast.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000000, 1, 100));

  const e2e::Result ordinary = Run({"--headless", "--fast", "--audio-in", "ordinary.wav"});
  ASSERT_EQ(ordinary.code, 0) << ordinary.err;
  struct Case {
    const char* file;
    const char* says;  // empty: decoded
  };
  const Case cases[] = {
      {"one-hertz.wav", ""},
      {"rate-zero.aiff", ""},
      {"wide.wav", "feldhell: wide.wav: 1024 channels, more than the 64 a recording may have\n"},
      {"fast.wav", "feldhell: fast.wav: a sample rate of 1000000 Hz, outside 1 Hz to 768 kHz\n"},
  };
  for (const Case& c : cases) {
    const e2e::Result r = Run({"--headless", "--fast", "--audio-in", c.file});
    EXPECT_EQ(r.code, *c.says == '\0' ? 0 : 2) << c.file;
    EXPECT_EQ(r.err, c.says) << c.file;
    // Buffers a header could size took hundreds of megabytes.
    EXPECT_LT(r.max_rss_kb, ordinary.max_rss_kb + 32 * 1024) << c.file << " against " << ordinary.max_rss_kb;
  }
}

TEST_F(ExitStatus, UnderAMemoryLimitATinyHeaderIsStillDecoded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any such limit";
#else
  ASSERT_TRUE(e2e::WriteNoise(dir / "one-hertz.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1, 20));
  e2e::Limits limits;
  limits.address_space_bytes = 256u << 20;
  const e2e::Result r = Run({"--headless", "--fast", "--audio-in", "one-hertz.wav", "--screenshot", "rx.png"}, {},
                            limits);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // 20 seconds of it.
  EXPECT_NEAR(WhiteColumns(dir / "rx.png"), 20 * kColumnsPerSecond, 2);
#endif
}

}  // namespace
