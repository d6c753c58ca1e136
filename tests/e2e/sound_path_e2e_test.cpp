// The real sound path: each test starts a PulseAudio daemon of its own with a null sink
// ("feldhell-test"; its monitor is a capture device, and so is "feldhell-mic", a copy of that
// monitor), and runs the program on it in real time through SDL. A recording played into the
// sink is received and legible on the receive screen; a transmission is recorded from the
// sink's monitor and carries the keyed 845 Hz tone and the text; devices that go away and come
// back leave the run going and are taken up again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "program/tx/font.h"

namespace {

using e2e::Dir;
namespace fs = std::filesystem;

constexpr int kRate = 48000;
// The receiver's pass band is 900..1100 Hz; the demo and these recordings key 985 Hz.
constexpr double kRxToneHz = 985.0;
// Block 5, F-number 557 of a 3579545 Hz chip: the transmitter's tone.
constexpr double kTxToneHz = 845.0832;
// A pixel lasts 10 ticks of 487 timer clocks.
constexpr double kPixelSeconds = 10 * 487.0 / 1193181.0;

const char* const kNullSink =
    "module-null-sink sink_name=fh rate=48000 channels=1 sink_properties=device.description=feldhell-test";
const char* const kMic =
    "module-remap-source master=fh.monitor source_name=fhmic source_properties=device.description=feldhell-mic";

// pactl takes a module's name and its arguments one word each.
std::vector<std::string> LoadModule(const std::string& module) {
  std::vector<std::string> args = {"pactl", "load-module"};
  std::size_t start = 0;
  while (start < module.size()) {
    std::size_t end = module.find(' ', start);
    if (end == std::string::npos) end = module.size();
    args.push_back(module.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Runs a program with the test's environment; returns its pid. Output goes to `log`.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& log,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::freopen("/dev/null", "r", stdin);
    std::freopen(log.c_str(), "a", stdout);
    std::freopen(log.c_str(), "a", stderr);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// A PulseAudio daemon in a directory of its own, answering on a socket there only. The
// clients the test starts (the program, paplay, parecord, pactl) find it through the
// environment, which is set for the test's process while the daemon runs.
class SoundServer {
 public:
  explicit SoundServer(const Dir& dir) : dir_(dir.path() / "pulse") {
    fs::create_directories(dir_);
    e2e::WriteFile(dir_ / "client.conf", "autospawn = no\n");
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    // The daemon keeps its cookie and state in its own directory, not in the user's home.
    const std::vector<std::pair<std::string, std::string>> daemon_env = {
        {"HOME", dir_.string()}, {"XDG_RUNTIME_DIR", dir_.string()}, {"XDG_CONFIG_HOME", dir_.string()}};
    pid_ = Spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-n",
                  "--use-pid-file=no", "--system=false", "--realtime=no", "--high-priority=no",
                  "--log-target=stderr",
                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
                  std::string("--load=") + kNullSink, std::string("--load=") + kMic},
                 dir_ / "daemon.log", daemon_env);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        error_ = code == 127 ? "pulseaudio is not installed (scripts/deps.sh installs it)"
                             : "pulseaudio exited at once (" + std::to_string(code) + "): " +
                                   e2e::ReadFile(dir_ / "daemon.log");
        return;
      }
      if (Client({"pactl", "info"}) == 0) {
        ready_ = true;
        return;
      }
      Pause(0.05);
    }
    error_ = "pulseaudio did not answer within 10 s: " + e2e::ReadFile(dir_ / "daemon.log");
  }

  ~SoundServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait(pid_);
    }
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
                             "PULSE_CLIENTCONFIG", "SDL_AUDIODRIVER"}) {
      unsetenv(name);
    }
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  // Runs a client to its end; returns its exit code.
  int Client(const std::vector<std::string>& args) { return Wait(Spawn(args, dir_ / "clients.log")); }
  pid_t Start(const std::vector<std::string>& args) { return Spawn(args, dir_ / "clients.log"); }
  // Waits (10 s at most) until some client records from the server: a capture stream opened.
  bool WaitForRecordStream() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      const fs::path list = dir_ / "outputs.txt";
      const pid_t pid = Spawn({"pactl", "list", "short", "source-outputs"}, list);
      Wait(pid);
      const bool open = !e2e::ReadFile(list).empty();
      fs::remove(list);
      if (open) return true;
      Pause(0.01);
    }
    return false;
  }
  std::string ClientLog() const { return e2e::ReadFile(dir_ / "clients.log"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string error_;
};

// A mono file at the sound path's rate, or nothing.
std::vector<float> ReadMono(const fs::path& path) {
  int rate = 0;
  std::vector<float> samples = e2e::ReadMonoWav(path, &rate);
  return rate == kRate ? samples : std::vector<float>{};
}

void WriteMono(const fs::path& path, const std::vector<float>& samples) {
  e2e::WriteMonoWav(path, samples, kRate);
}

// A Feld-Hell recording of `text` on `hz` (985 Hz unless told), with `lead` seconds of quiet
// before and 0.5 s after. The edges rise and fall over half a millisecond, as a transmitter's do.
std::vector<float> Recording(const std::string& text, double lead, double hz = kRxToneHz) {
  const std::vector<int> pixels = e2e::TextPixels(text);
  const std::size_t start = static_cast<std::size_t>(lead * kRate);
  const std::size_t length = static_cast<std::size_t>(static_cast<double>(pixels.size()) * kPixelSeconds * kRate);
  std::vector<float> samples(start + length + kRate / 2, 0.0f);
  constexpr float kEdge = 1.0f / 24;  // 24 samples
  float gain = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t pixel = static_cast<std::size_t>(static_cast<double>(i) / kRate / kPixelSeconds);
    const float target = pixel < pixels.size() && pixels[pixel] ? 1.0f : 0.0f;
    gain = target > gain ? std::min(target, gain + kEdge) : std::max(target, gain - kEdge);
    samples[start + i] = 0.5f * gain * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return samples;
}

// How well the receive screen's Hell band shows `text`: the share of the text's steady pixels
// (those whose neighbours in the stream are the same) that the band agrees with, where it
// fits best.
double BandAgreement(const fs::path& screenshot, const std::string& text) {
  e2e::Png png = e2e::ReadPng(screenshot);
  if (png.width != 640) return 0;
  std::vector<int> received;
  for (int x = 1; x <= 628; ++x) {
    for (int y = 314; y >= 301; --y) received.push_back(png.at(x, y) <= 7 ? 1 : 0);
  }
  const std::vector<int> expected = e2e::TextPixels(text);
  std::vector<std::size_t> core;
  for (std::size_t i = 1; i + 1 < expected.size(); ++i) {
    if (expected[i - 1] == expected[i] && expected[i + 1] == expected[i]) core.push_back(i);
  }
  int best = 0;
  for (std::size_t at = 0; at + expected.size() <= received.size(); ++at) {
    int agree = 0;
    for (std::size_t i : core) agree += received[at + i] == expected[i];
    best = std::max(best, agree);
  }
  return static_cast<double>(best) / static_cast<double>(core.size());
}

// The tone's frequency over the stretches where it is on for 20 ms or more, from its rising
// zero crossings (interpolated) inside them: keying leaves every cycle in a stretch whole.
double KeyedToneHz(const std::vector<float>& s, const std::vector<float>& envelope, float threshold) {
  const std::size_t min_run = kRate / 50;
  const std::size_t margin = kRate / 500;
  double cycles = 0;
  double seconds = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (envelope[i] < threshold) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && envelope[end] >= threshold) ++end;
    if (end - i >= min_run) {
      double first = -1;
      double last = -1;
      int crossings = 0;
      for (std::size_t k = i + margin + 1; k + margin < end; ++k) {
        if (s[k - 1] < 0 && s[k] >= 0) {
          const double t = static_cast<double>(k - 1) + -s[k - 1] / (s[k] - s[k - 1]);
          if (first < 0) first = t;
          last = t;
          ++crossings;
        }
      }
      if (crossings >= 2) {
        cycles += crossings - 1;
        seconds += (last - first) / kRate;
      }
    }
    i = end;
  }
  return seconds > 0 ? cycles / seconds : 0;
}

class SoundPath : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::WriteFile(dir_ / "CALLSIGN.TXT", "G4XYZ\nNONE\n");
    server_ = std::make_unique<SoundServer>(dir_);
    ASSERT_TRUE(server_->ready()) << server_->error();
  }
  void TearDown() override { server_.reset(); }

  Dir dir_;
  std::unique_ptr<SoundServer> server_;
};

// Beside each description the server's own name, the defaults marked, and a second device of
// one description numbered as it is opened.
TEST_F(SoundPath, ListsTheServersDevices) {
  ASSERT_EQ(server_->Client(LoadModule("module-null-sink sink_name=fh2 rate=48000 channels=1 "
                                        "sink_properties=device.description=feldhell-test")),
            0);
  ASSERT_EQ(server_->Client({"pactl", "set-default-sink", "fh2"}), 0);
  ASSERT_EQ(server_->Client({"pactl", "set-default-source", "fhmic"}), 0);
  const e2e::Result r = e2e::Run(dir_, {"--list-audio"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "capture devices (pulseaudio):\n"
            "  Monitor of feldhell-test      fh.monitor\n"
            "  feldhell-mic                  fhmic  (default)\n"
            "  Monitor of feldhell-test (2)  fh2.monitor\n"
            "playback devices (pulseaudio):\n"
            "  feldhell-test      fh\n"
            "  feldhell-test (2)  fh2  (default)\n");
}

TEST_F(SoundPath, NamesThatFitNoDeviceEndTheRunWithTheList) {
  // A second copy of the monitor, whose name starts as the first's does.
  ASSERT_EQ(server_->Client(LoadModule("module-remap-source master=fh.monitor source_name=fhmic2 "
                                        "source_properties=device.description=feldhell-mic-2")),
            0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"no such capture device", {"--audio-in", "nowhere"},
       "no file 'nowhere', and no capture device 'nowhere'; capture devices (pulseaudio): "
       "'Monitor of feldhell-test', 'feldhell-mic', 'feldhell-mic-2'"},
      {"no such playback device", {"--audio-out", "speakers"},
       "no playback device 'speakers'; playback devices (pulseaudio): 'feldhell-test'"},
      {"two capture devices with that prefix", {"--audio-in", "feldhell-m"},
       "'feldhell-m' names more than one capture device: 'feldhell-mic', 'feldhell-mic-2'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--duration", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Result r = e2e::Run(dir_, args);
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST_F(SoundPath, ARecordingPlayedIntoTheSinkIsReceivedInRealTime) {
  const std::string text = "CQ HELL";
  WriteMono(dir_ / "rx.wav", Recording(text, 1.5));
  const pid_t player = server_->Start({"paplay", "--device=fh", (dir_ / "rx.wav").string()});
  // The sink's monitor by a prefix of its name; the sink itself as the clock.
  const e2e::Result r = e2e::Run(dir_, {"--headless", "--audio-in", "Monitor of feldhell",
                                        "--audio-out", "feldhell-test", "--duration", "7",
                                        "--screenshot", "rx.png", "--audio-stats"});
  EXPECT_EQ(Wait(player), 0) << server_->ClientLog();
  ASSERT_EQ(r.code, 0) << r.err;
  // The two lines on standard error are the report: no device was lost or missing.
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  // The receiver sends nothing: the playback device is parked once it has been silent 3 s.
  EXPECT_NE(r.err.find("parked while the output was silent: 1, woken by sound: 0"), std::string::npos)
      << r.err;
  double buffer_ms = 0, converters_ms = 0, wait_ms = 0, wait_max_ms = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str(),
                        "feldhell: capture: %*u buffers of %*d samples at %*d Hz (%lf ms each); on their "
                        "way to the program the samples spent up to %*f ms in the buffer, %lf ms in the "
                        "converters and %lf ms on average (%lf ms at most)",
                        &buffer_ms, &converters_ms, &wait_ms, &wait_max_ms),
            4)
      << r.err;
  EXPECT_NEAR(buffer_ms, 21.3, 0.1);
  EXPECT_GT(converters_ms, 8.0) << "the decimator alone holds 8.6 ms";
  EXPECT_LT(converters_ms, 20.0);
  // Each capture callback runs the ticks for what it brought: a sample does not wait for the
  // next playback buffer (42.7 ms).
  EXPECT_LT(wait_ms, 10.0) << r.err;
  EXPECT_GT(BandAgreement(dir_ / "rx.png", text), 0.9);
}

TEST_F(SoundPath, ATransmissionReachesTheSinkKeyedOn845Hz) {
  const std::string text = "HELL 73";
  // The null sink takes a second or two to play steadily: the text goes out after that.
  e2e::WriteFile(dir_ / "tx.keys", "@2.5 F10 @2.6 \"" + text + "\" @8 Esc @8.5 Esc");
  const pid_t recorder = server_->Start({"parecord", "--device=fh.monitor", "--rate=48000", "--channels=1",
                                         "--format=s16le", "--file-format=wav",
                                         (dir_ / "tx.wav").string()});
  const e2e::Result r = e2e::Run(dir_, {"--headless", "--audio-in", "silence", "--audio-out",
                                        "feldhell-t", "--keys", "tx.keys", "--duration", "12"});
  Pause(0.3);  // what the sink still plays
  kill(recorder, SIGINT);
  Wait(recorder);
  ASSERT_EQ(r.code, 0) << r.err;

  const std::vector<float> sent = ReadMono(dir_ / "tx.wav");
  ASSERT_GT(sent.size(), static_cast<std::size_t>(kRate) * 6) << server_->ClientLog();
  // The same transmission into a file, on virtual time: the level the card's output has.
  const e2e::Result file = e2e::Run(dir_, {"--headless", "--fast", "--audio-in", "silence", "--keys",
                                           "tx.keys", "--audio-out", "file.wav"});
  ASSERT_EQ(file.code, 0) << file.err;
  const std::vector<float> filed = ReadMono(dir_ / "file.wav");
  float file_peak = 0;
  for (float v : filed) file_peak = std::max(file_peak, std::fabs(v));
  float sink_peak = 0;
  for (float v : sent) sink_peak = std::max(sink_peak, std::fabs(v));
  ASSERT_GT(file_peak, 0.0f);
  EXPECT_NEAR(sink_peak, file_peak, 0.02 * file_peak) << "the sink hears what the card plays, unscaled";

  // Where the tone is: the envelope over 1 ms.
  const int window = kRate / 1000;
  float peak = 0;
  std::vector<float> envelope = e2e::Envelope(sent, window, &peak);
  ASSERT_GT(peak, 0.0f) << "the tone reached the sink";
  EXPECT_NEAR(KeyedToneHz(sent, envelope, 0.5f * peak), kTxToneHz, 0.5);

  // Moved into the receiver's band and received from a file, the text reads back.
  std::vector<float> shifted(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const float on = envelope[i] > 0.5f * peak ? 0.5f : 0.0f;
    shifted[i] = on * static_cast<float>(std::sin(2 * std::numbers::pi * kRxToneHz * static_cast<double>(i) / kRate));
  }
  WriteMono(dir_ / "rx.wav", shifted);
  const e2e::Result rx = e2e::Run(dir_, {"--headless", "--fast", "--audio-in", "rx.wav", "--screenshot", "rx.png"});
  ASSERT_EQ(rx.code, 0) << rx.err;
  EXPECT_GT(BandAgreement(dir_ / "rx.png", text), 0.9);
}

TEST_F(SoundPath, AStationAt1500HzIsReceivedWithRxTone) {
  // Above the tick rate's 1225 Hz: moved into the pass band at the capture's own rate.
  const std::string text = "CQ HELL";
  WriteMono(dir_ / "rx.wav", Recording(text, 1.5, 1500));
  const pid_t player = server_->Start({"paplay", "--device=fh", (dir_ / "rx.wav").string()});
  const e2e::Result r = e2e::Run(dir_, {"--headless", "--audio-in", "Monitor of feldhell", "--rx-tone", "1500",
                                        "--duration", "7", "--screenshot", "rx.png"});
  EXPECT_EQ(Wait(player), 0) << server_->ClientLog();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_GT(BandAgreement(dir_ / "rx.png", text), 0.9);
}

TEST_F(SoundPath, WithoutAudioOutTheDefaultDevicePlaysTheTransmissionWhereTxToneSaysAndShaped) {
  // Heard by default in real time: the server's only sink is its default one.
  e2e::WriteFile(dir_ / "tx.keys", "@2.5 F10 @2.6 \"HELL\" @5 F3 @7 Esc @7.5 Esc @8 Esc");
  const pid_t recorder = server_->Start({"parecord", "--device=fh.monitor", "--rate=48000", "--channels=1",
                                         "--format=s16le", "--file-format=wav",
                                         (dir_ / "tx.wav").string()});
  const e2e::Result r = e2e::Run(dir_, {"--headless", "--audio-in", "silence", "--keys", "tx.keys",
                                        "--tx-tone", "1500", "--tx-shape", "2", "--duration", "10",
                                        "--audio-stats"});
  Pause(0.3);  // what the sink still plays
  kill(recorder, SIGINT);
  Wait(recorder);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("feldhell: playback: buffers of 2048 samples at 48000 Hz"), std::string::npos) << r.err;
  const std::vector<float> sent = ReadMono(dir_ / "tx.wav");
  ASSERT_GT(sent.size(), static_cast<std::size_t>(kRate) * 6) << server_->ClientLog();
  float peak = 0;
  const std::vector<float> envelope = e2e::Envelope(sent, kRate / 1000, &peak);
  ASSERT_GT(peak, 0.0f) << "the tone reached the sink";
  EXPECT_NEAR(KeyedToneHz(sent, envelope, 0.5f * peak), 1500, 0.5);
}

TEST_F(SoundPath, ATransmissionAfterALongSilenceIsHeardFromItsFirstSample) {
  // The playback device is parked 3 s after it starts playing steadily; the capture (the sink's
  // monitor, through the remapped source) keeps time meanwhile; the text wakes the device.
  e2e::WriteFile(dir_ / "tx.keys", "@6.5 F10 @6.6 \"HELL\" @9 Esc @9.5 Esc");
  const pid_t recorder = server_->Start({"parecord", "--device=fh.monitor", "--rate=48000", "--channels=1",
                                         "--format=s16le", "--file-format=wav",
                                         (dir_ / "tx.wav").string()});
  const e2e::Result r = e2e::Run(dir_, {"--headless", "--audio-in", "feldhell-mic", "--audio-out",
                                        "feldhell-t", "--keys", "tx.keys", "--duration", "11",
                                        "--audio-stats"});
  Pause(0.3);  // what the sink still plays
  kill(recorder, SIGINT);
  Wait(recorder);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("parked while the output was silent: 1, woken by sound: 1"), std::string::npos)
      << r.err;

  // What the card's output has, on virtual time, from the tone's first sample: the sink heard
  // the same samples from its own first one, none dropped while the device woke.
  const e2e::Result file = e2e::Run(dir_, {"--headless", "--fast", "--audio-in", "silence", "--keys",
                                           "tx.keys", "--audio-out", "file.wav"});
  ASSERT_EQ(file.code, 0) << file.err;
  const std::vector<float> sent = ReadMono(dir_ / "tx.wav");
  const std::vector<float> filed = ReadMono(dir_ / "file.wav");
  const auto first_sound = [](const std::vector<float>& s) {
    return static_cast<std::size_t>(std::find_if(s.begin(), s.end(), [](float v) { return v != 0; }) - s.begin());
  };
  const std::size_t heard = first_sound(sent);
  const std::size_t rendered = first_sound(filed);
  ASSERT_LT(heard, sent.size()) << "the tone reached the sink";
  ASSERT_LT(rendered, filed.size());
  // The first pixel and a half: 12 ms.
  constexpr std::size_t kCompared = kRate * 12 / 1000;
  ASSERT_GE(sent.size(), heard + kCompared);
  ASSERT_GE(filed.size(), rendered + kCompared);
  float largest_difference = 0;
  float peak = 0;
  for (std::size_t i = 0; i < kCompared; ++i) {
    largest_difference = std::max(largest_difference, std::fabs(sent[heard + i] - filed[rendered + i]));
    peak = std::max(peak, std::fabs(filed[rendered + i]));
  }
  EXPECT_GT(peak, 0.005f) << "the comparison holds the tone";
  EXPECT_LE(largest_difference, 2.0f / 32768) << "the start of the tone is heard as it was sent";
}

TEST_F(SoundPath, EverySampleFromTheFirstOnReachesTheReceiverWithAnyPlaybackInTheWindowOrNot) {
  // The recording starts to play as the program's capture stream opens: from its first sample
  // on, every sample the capture brings reaches the program once, in order, whether a playback
  // device plays along (parked after 3 s) or not, so the text received in the first seconds
  // is as whole as the offline decode's.
  const std::string text = "CQ CQ DE G4XYZ HELL 73";
  // The text begins once the program listens: it starts its receiver a few tenths of a second
  // into the run, later in a window.
  WriteMono(dir_ / "rx.wav", Recording(text, 1.0));
  const e2e::Result offline =
      e2e::Run(dir_, {"--headless", "--fast", "--audio-in", "rx.wav", "--screenshot", "offline.png"});
  ASSERT_EQ(offline.code, 0) << offline.err;
  const double offline_agreement = BandAgreement(dir_ / "offline.png", text);
  ASSERT_GT(offline_agreement, 0.99);

  // Silence played into the sink at a low latency, as the program's own playback stream does:
  // without one the sink renders in blocks of 2 s, and its monitor starts to deliver only at
  // the end of the block it is in, the sound before dropped by the server.
  const pid_t keeper = server_->Start({"pacat", "--device=fh", "--latency-msec=20", "--raw", "--format=s16le",
                                       "--rate=48000", "--channels=1", "/dev/zero"});
  const std::vector<std::string> kWindow = {"SDL_VIDEODRIVER=offscreen", "DISPLAY", "WAYLAND_DISPLAY"};
  struct Case {
    const char* name;
    const char* audio_out;
    bool window;
  };
  const Case cases[] = {{"headless, no playback", "none", false},
                        {"headless, the default playback device", "default", false},
                        {"in the window, no playback", "none", true},
                        {"in the window, the default playback device", "default", true}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--audio-in", "Monitor of feldhell", "--audio-out", c.audio_out,
                                     "--duration", "16", "--screenshot", "live.png", "--audio-stats"};
    if (!c.window) args.insert(args.begin(), "--headless");
    const pid_t run = e2e::Start(dir_, args, c.window ? kWindow : std::vector<std::string>{});
    ASSERT_TRUE(server_->WaitForRecordStream()) << c.name;
    const pid_t player = server_->Start({"paplay", "--device=fh", (dir_ / "rx.wav").string()});
    const e2e::Result r = e2e::Finish(dir_, run);
    EXPECT_EQ(Wait(player), 0) << server_->ClientLog();
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(" 0 gaps filled with silence, 0 samples dropped"), std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_GE(BandAgreement(dir_ / "live.png", text), offline_agreement - 0.005) << c.name;
  }
  kill(keeper, SIGTERM);
  Wait(keeper);
}

// Busy loops on every core but one, for as long as it lives.
class Load {
 public:
  Load() {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i + 1 < cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) asm volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) Wait(pid);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::vector<pid_t> pids_;
};

TEST_F(SoundPath, ACaptureThatBeginsSecondsAfterThePlaybackLosesNoSampleFromItsFirstOn) {
  // The capture device is a second sink's monitor, held suspended while the playback device
  // plays on: its first samples come seconds after the playback's, yet every one of them
  // reaches the receiver, whose first character is as whole as the offline decode's.
  const std::string text = "CQ CQ DE G4XYZ";
  WriteMono(dir_ / "rx.wav", Recording(text, 0.5));
  const e2e::Result offline =
      e2e::Run(dir_, {"--headless", "--fast", "--audio-in", "rx.wav", "--screenshot", "offline.png"});
  ASSERT_EQ(offline.code, 0) << offline.err;
  const double offline_agreement = BandAgreement(dir_ / "offline.png", text);
  ASSERT_GT(offline_agreement, 0.99);
  ASSERT_EQ(server_->Client(LoadModule("module-null-sink sink_name=late rate=48000 channels=1 "
                                       "sink_properties=device.description=feldhell-late")),
            0)
      << server_->ClientLog();

  struct Case {
    const char* name;
    double late_s;
    bool loaded;
  };
  const Case cases[] = {{"2.5 s late", 2.5, false}, {"3 s late, the machine busy", 3.0, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(server_->Client({"pactl", "suspend-sink", "late", "1"}), 0) << c.name;
    std::unique_ptr<Load> load;
    if (c.loaded) load = std::make_unique<Load>();
    const pid_t run = e2e::Start(dir_, {"--headless", "--audio-in", "Monitor of feldhell-late", "--audio-out",
                                        "feldhell-test", "--duration", "12", "--screenshot", "live.png",
                                        "--audio-stats"});
    ASSERT_TRUE(server_->WaitForRecordStream()) << c.name;
    Pause(c.late_s);
    ASSERT_EQ(server_->Client({"pactl", "suspend-sink", "late", "0"}), 0) << c.name;
    const pid_t keeper = server_->Start({"pacat", "--device=late", "--latency-msec=20", "--raw", "--format=s16le",
                                         "--rate=48000", "--channels=1", "/dev/zero"});
    const pid_t player = server_->Start({"paplay", "--device=late", (dir_ / "rx.wav").string()});
    const e2e::Result r = e2e::Finish(dir_, run);
    load.reset();
    EXPECT_EQ(Wait(player), 0) << server_->ClientLog();
    kill(keeper, SIGTERM);
    Wait(keeper);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(" 0 gaps filled with silence, 0 samples dropped"), std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_GE(BandAgreement(dir_ / "live.png", text), offline_agreement - 0.005) << c.name;
  }
}

TEST_F(SoundPath, WhatTheCaptureMissesWhileSendingIsNoGapInReception) {
  // While the playback keeps time for a transmission, its ticks run ahead of what the capture
  // has brought: those are counted apart, and reception shows no gap.
  ASSERT_EQ(server_->Client(LoadModule("module-null-sink sink_name=heard rate=48000 channels=1 "
                                       "sink_properties=device.description=feldhell-heard")),
            0)
      << server_->ClientLog();
  const pid_t keeper = server_->Start({"pacat", "--device=heard", "--latency-msec=20", "--raw", "--format=s16le",
                                       "--rate=48000", "--channels=1", "/dev/zero"});
  e2e::WriteFile(dir_ / "tx.keys", "@1 \"CQ CQ DE G4XYZ\" F10 @6 Esc @6.5 Esc");
  const e2e::Result r = e2e::Run(dir_, {"--headless", "--audio-in", "Monitor of feldhell-heard", "--audio-out",
                                        "feldhell-test", "--keys", "tx.keys", "--duration", "9", "--audio-stats"});
  kill(keeper, SIGTERM);
  Wait(keeper);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(" 0 gaps filled with silence, 0 samples dropped; "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" ticks without a sample while sending\n"), std::string::npos) << r.err;
}

TEST_F(SoundPath, ARunWithBothDevicesEndsPromptly) {
  // However far the devices have got: a sound server that has sent nothing yet (its null sink
  // renders in blocks of 2 s) wakes their threads only at its own time, and the run does not
  // wait for that.
  struct Case {
    const char* name;
    double after_s;  // when the run is ended
  };
  const Case cases[] = {{"at once", 0.0}, {"while the devices start", 0.3}, {"playing steadily", 4.0}};
  for (const Case& c : cases) {
    const pid_t run = e2e::Start(dir_, {"--headless", "--audio-in", "Monitor of feldhell", "--audio-out",
                                        "feldhell-test", "--duration", "60"});
    Pause(0.5 + c.after_s);  // the program is running by then
    const auto ended = std::chrono::steady_clock::now();
    kill(run, SIGTERM);
    const e2e::Result r = e2e::FinishWithin(dir_, run, 10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    // Waiting for the server's next block would take up to 2 s; a loaded machine may take a
    // few tenths of a second to end the run.
    EXPECT_LT(seconds, 1.0) << c.name;
  }
}

TEST_F(SoundPath, DevicesThatGoAndComeBackAreTakenUpAgain) {
  const std::string text = "HELL";
  WriteMono(dir_ / "rx.wav", Recording(text, 0.3));
  e2e::Result r;
  const auto started = std::chrono::steady_clock::now();
  std::thread run([&] {
    r = e2e::Run(dir_, {"--headless", "--audio-in", "feldhell-mic", "--audio-out", "feldhell-test",
                        "--duration", "9", "--screenshot", "rx.png"});
  });
  Pause(2);
  // The sink goes, and with its monitor the copy of it: both devices are gone.
  EXPECT_EQ(server_->Client({"pactl", "unload-module", "module-null-sink"}), 0);
  Pause(1.5);
  EXPECT_EQ(server_->Client(LoadModule(kNullSink)), 0);
  EXPECT_EQ(server_->Client(LoadModule(kMic)), 0);
  Pause(1);
  EXPECT_EQ(server_->Client({"paplay", "--device=fh", (dir_ / "rx.wav").string()}), 0);
  run.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_LT(seconds, 12) << "the machine's time went on while the devices were away";
  for (const char* line : {"capture device 'feldhell-mic' lost", "playback device 'feldhell-test' lost",
                           "capture device 'feldhell-mic' is back", "playback device 'feldhell-test' is back"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << " in: " << r.err;
  }
  EXPECT_GT(BandAgreement(dir_ / "rx.png", text), 0.9) << "received after the devices came back";
}

}  // namespace
