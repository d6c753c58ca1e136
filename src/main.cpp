// feldhell's real entry: reads the command line, builds the machine and its hosts, runs the
// program on them and returns its exit code.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/program.h"
#include "platform/card_output.h"
#include "platform/command_line.h"
#include "platform/host/audio_sources.h"
#include "platform/host/hamlib_ptt.h"
#include "platform/host/key_script.h"
#include "platform/host/port_trace.h"
#include "platform/host/sdl_audio.h"
#include "platform/host/sdl_window.h"
#include "platform/host/serial.h"
#include "platform/host/signals.h"
#include "platform/host/tape.h"
#include "platform/host/terminal.h"
#include "platform/host/tone_filters.h"
#include "platform/host/transmit_watch.h"
#include "platform/host/wav_sink.h"
#include "platform/machine.h"
#include "platform/opl2.h"
#include "platform/snapshot_schedule.h"
#include "platform/uart.h"
#include "platform/vga.h"
#include "tx/keyer.h"
#include "tx/transmit.h"

namespace {

using machine::kExitBadInput;

// What the window's title adds to the mode's name: " (notice)", or nothing.
std::string TitleNotice(const std::string& notice) {
  return notice.empty() ? std::string() : " (" + notice + ")";
}

// Exactly what the machine's command line takes.
struct CommandLine {
  bool headless = false;
  std::string audio_in = "default";
  bool fast = false;
  std::string keys;
  std::vector<std::string> snaps;
  std::string screenshot;
  std::string window_shot;
  std::string tape;
  std::string trace_ports;
  std::string sb_base = "0x220";
  std::string duration;  // none: no end
  std::string audio_out;  // empty: the playback device in real time, none with --fast
  bool no_fm = false;
  std::string com1 = "/dev/ttyS0";
  std::string com2 = "/dev/ttyS1";
  bool list_audio = false;
  bool list_rigs = false;
  bool audio_stats = false;
  std::string rx_ppm = "0";
  std::string tx_ppm = "0";
  std::string tx_tone;  // empty: the card's own tone
  std::string rx_tone;  // empty: no shift
  std::string tx_shape = "0";
  std::string tx_timeout = "600";
};

// How far a sound card's clock may be corrected, in parts per million.
constexpr double kMaxPpm = 10000;
// The longest transmit watchdog: far beyond any transmission.
constexpr double kMaxTimeoutS = 1e6;

const machine::NumberRule kSeconds{"a number of seconds", 0, machine::kMaxRunSeconds};
const machine::NumberRule kPpm{"parts per million", -kMaxPpm, kMaxPpm};
const machine::NumberRule kTimeout{"a number of seconds", 0, kMaxTimeoutS};
// Where a tone may be put: the audio band a transmitter's SSB filter passes.
const machine::NumberRule kTone{"a frequency in Hz", 300, 3000};
const machine::NumberRule kShape{"a whole number of milliseconds", 0,
                                 machine::TransmitFilter::kMaxShapeMs, true};

// A number of the command line, read after the parse so that its message is our own.
struct NumberOption {
  const char* name;
  const std::string* text;  // empty: not given
  const machine::NumberRule* rule;
  double* value;
};

bool IsInputKeyword(const std::string& source) {
  return source == "none" || source == "demo" || source == "silence" || source == "default";
}

// A file or a directory: either is read as a recording (which says a directory is one).
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The inputs that never end on virtual time: only a recording has an end.
bool IsEndlessOnVirtualTime(const std::string& source) {
  return source == "default" || source == "demo" || source == "silence";
}

int ListAudio() {
  machine::SdlAudio sound;
  if (!sound.available()) {
    std::printf("no sound system: %s\n", sound.driver().c_str());
    return 0;
  }
  for (bool capture : {true, false}) {
    std::printf("%s devices (%s):\n", capture ? "capture" : "playback", sound.driver().c_str());
    const std::vector<std::string> names = sound.Devices(capture);
    if (names.empty()) std::printf("  (none)\n");
    for (const auto& name : names) std::printf("  %s\n", name.c_str());
  }
  return 0;
}

int ListRigs() {
  std::printf(" Rig #  Mfg                      Model\n");
  for (const machine::RigModel& rig : machine::RigModels())
    std::printf("%6d  %-24s %s\n", rig.number, rig.maker.c_str(), rig.model.c_str());
  return 0;
}

// What --com1 or --com2 names, read and checked; false (said on standard error) when it is
// none of the forms or names a rig model hamlib does not know.
bool ReadPttTarget(const char* option, const std::string& text, machine::PttTarget* target) {
  if (!machine::ParsePttTarget(text, target)) {
    std::fprintf(stderr, "feldhell: %s takes %s, not '%s'\n", option, machine::kPttTargetForms, text.c_str());
    return false;
  }
  if (target->kind == machine::PttTarget::Kind::kHamlib && !machine::KnownRigModel(target->model)) {
    std::fprintf(stderr, "feldhell: %s: hamlib knows no rig model %d (--list-rigs lists them)\n", option,
                 target->model);
    return false;
  }
  return true;
}

// The inputs that need no sound card; on virtual time `default` is the demo too. A recording
// takes --rx-ppm and --rx-tone.
std::unique_ptr<machine::AudioInput> OpenAudioInput(const std::string& source, double ppm,
                                                    std::optional<double> station_hz) {
  if (source == "default" || source == "demo") return std::make_unique<machine::DemoInput>();
  if (source == "silence") return std::make_unique<machine::SilenceInput>();
  return std::make_unique<machine::FileInput>(source, ppm, station_hz);
}

// One serial port: the UART the program sees, and what its RTS keys: a tty whose lines follow
// it, or a rig's PTT through hamlib. The machine owns both for the run.
// `output_delay`, with a sound card's output, holds each drop of the lines until the sound
// sent before it has been heard.
void MapSerialPort(machine::Machine& m, uint16_t base, const machine::PttTarget& target, const char* name,
                   machine::HeldRelease::Delay output_delay = {}) {
  std::shared_ptr<machine::SerialLines> lines;
  if (target.kind == machine::PttTarget::Kind::kTty) {
    lines = std::make_shared<machine::TtyLines>(target.path, name);
  } else {
    lines = std::make_shared<machine::RigPtt>(target, name);
  }
  if (output_delay) lines = std::make_shared<machine::HeldRelease>(lines, std::move(output_delay));
  auto uart = std::make_shared<machine::Uart>(base, lines.get());
  uart->Attach(m.ports());
  m.AddDevice(lines);
  m.AddDevice(uart);
}

}  // namespace

int main(int argc, char** argv) {
  // From here on no way out of the process leaves a transmitter keyed.
  machine::InstallLineGuards();
  CommandLine cl;
  CLI::App app{"feldhell: a Feld-Hell transceiver", "feldhell"};
  app.set_version_flag("--version", std::string("feldhell ") + "0.1.0");
  app.add_flag("--headless", cl.headless,
               "no window: the same program on a virtual screen; in a terminal, keys come from it "
               "and the screen is shown there");
  app.add_option("--audio-in", cl.audio_in,
                 "default | demo | silence | none | DEVICE | PATH. default: the system's capture "
                 "device (the demo source, with a notice, when there is none). DEVICE: a capture "
                 "device as --list-audio names it; a unique prefix is enough. PATH: an audio file, "
                 "resampled to the tick rate; a 2450 Hz 8-bit unsigned mono WAV is used byte for "
                 "byte. none: the card is absent. demo: a built-in Feld-Hell transmission. With "
                 "--fast, default is the demo and any other name a file")
      ->capture_default_str();
  app.add_flag("--fast", cl.fast,
               "virtual time, as fast as the CPU allows; the same inputs give byte-identical "
               "snapshots and traces; the end of an input file ends the run. An endless input "
               "(default, demo, silence) without a window needs --duration or a key script "
               "whose last key is Esc");
  app.add_option("--keys", cl.keys,
                 "key script: '@SECONDS' waits until that machine time; key names (Esc Enter "
                 "Backspace Tab Left Right Up Down Home End PgUp PgDn Ins Del F1..F12, with "
                 "Shift+ Ctrl+ Alt+); \"text\" typed as characters; 0xHHHH a raw BIOS code; '#' "
                 "starts a comment");
  app.add_option("--snap", cl.snaps,
                 "SECONDS:FILE.png save the screen at that machine time (repeatable): a PNG, and "
                 "in text mode also FILE.png.txt with its 25 rows; a time the run does not reach "
                 "is reported");
  app.add_option("--screenshot", cl.screenshot,
                 "FILE.png save the screen, the same way, when the program ends");
  app.add_option("--window-shot", cl.window_shot,
                 "FILE.png when the program ends, save the window's last picture, presented once "
                 "more to show the final screen (no text cursor): a 24-bit PNG at the window's "
                 "size, scaled and with the bars around the screen");
  app.add_option("--tape", cl.tape,
                 "keep every Hell line received as one picture, an 8-bit indexed PNG rewritten "
                 "with each line: the lines in order, the time each began in a margin, a red band "
                 "for each transmission; the window's mouse wheel scrolls back through it")
      ->type_name("FILE.png");
  app.add_option("--trace-ports", cl.trace_ports,
                 "one line per port write: \"<microseconds> <port hex> <value hex>\"");
  app.add_option("--sb-base", cl.sb_base, "where the card answers: 0x220, 0x240, 0x260 or 0x280")
      ->capture_default_str();
  app.add_option("--duration", cl.duration,
                 "end the run after that much machine time, in seconds (0 to " +
                     std::to_string(static_cast<long long>(machine::kMaxRunSeconds)) + ")")
      ->type_name("SECONDS");
  app.add_option("--audio-out", cl.audio_out,
                 "none | default | DEVICE | PATH.wav. The card's output: the FM tone through the "
                 "mixer's FM and master volumes, keyed to the sample. default: the system's "
                 "playback device; DEVICE: a playback device as --list-audio names it (a unique "
                 "prefix is enough). A sound card's output stream is the machine's clock. "
                 "PATH.wav (any case): a 48000 Hz 16-bit mono WAV file; with --fast only none "
                 "or a file. Unless given: default in real time, none with --fast");
  app.add_option("--rx-ppm", cl.rx_ppm,
                 "the clock error of the capture device, or of the card that made the recording, "
                 "in parts per million, positive when it runs fast (-10000 to 10000): corrected "
                 "in the resampler, so that received text stands upright")
      ->type_name("N");
  app.add_option("--tx-ppm", cl.tx_ppm,
                 "the playback device's clock error in parts per million, positive when it runs "
                 "fast (-10000 to 10000): corrected in the resampler, so that the text sent "
                 "stands upright at the other station")
      ->type_name("N");
  app.add_option("--tx-tone", cl.tx_tone,
                 "the transmitted tone's pitch, 300 to 3000 Hz, in place of the card's 845 Hz: "
                 "the output moved in frequency, the keying on the same samples")
      ->type_name("HZ");
  app.add_option("--rx-tone", cl.rx_tone,
                 "where the station to receive sounds, 300 to 3000 Hz: the capture or the "
                 "recording is moved in frequency so that it falls in the middle of the "
                 "receiver's pass band (986 Hz)")
      ->type_name("HZ");
  app.add_option("--tx-shape", cl.tx_shape,
                 "raised-cosine keying edges that many milliseconds long (1 to 8; 0, the card's "
                 "own hard keying), their middle where the card keys: a narrower signal on the "
                 "air")
      ->type_name("MS")
      ->capture_default_str();
  app.add_flag("--list-audio", cl.list_audio, "list the capture and playback devices and exit");
  app.add_flag("--audio-stats", cl.audio_stats,
               "at the end, say on standard error how the capture device's sound reached the "
               "program: its buffers, the delay each part added, the gaps; and how often the "
               "playback device was parked while silent");
  app.add_flag("--no-fm", cl.no_fm,
               "no FM chip: its ports 0x388/0x389 read 0xFF and the program finds no FM tone "
               "generator");
  app.add_option("--com1", cl.com1,
                 "what RTS of COM1's modem control register (0x3FC) keys. A tty path: its RTS "
                 "and DTR follow the register. rigctld[:HOST[:PORT]]: PTT by the rig-control "
                 "daemon (defaults localhost and 4532). hamlib:MODEL:DEVICE[:BAUD]: PTT by CAT, "
                 "hamlib driving the radio (MODEL as --list-rigs numbers it). "
                 "cm108:/dev/hidrawN[:GPIO]: a CM108 sound interface's GPIO pin (3 unless "
                 "given). Opened when the program first keys COM1, unkeyed at once, and "
                 "unkeyed again however the program ends")
      ->type_name("TARGET")
      ->capture_default_str();
  app.add_option("--com2", cl.com2,
                 "the same for COM2 (0x2FC)")
      ->type_name("TARGET")
      ->capture_default_str();
  app.add_flag("--list-rigs", cl.list_rigs,
               "list the rig models hamlib knows (number, maker, model) and exit");
  app.add_option("--tx-timeout", cl.tx_timeout,
                 "the transmit watchdog: after that many seconds keyed without a pause, "
                 "transmit mode ends as Esc ends it; 0 turns it off")
      ->type_name("SECONDS")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : kExitBadInput;
  }
  if (cl.list_audio) return ListAudio();
  if (cl.list_rigs) return ListRigs();
  machine::PttTarget com1;
  machine::PttTarget com2;
  if (!ReadPttTarget("--com1", cl.com1, &com1) || !ReadPttTarget("--com2", cl.com2, &com2)) return kExitBadInput;
  if (cl.headless && !cl.window_shot.empty()) {
    std::fprintf(stderr, "feldhell: --window-shot saves the window's picture; --headless has no window\n");
    return kExitBadInput;
  }

  double duration_s = -1;
  double rx_ppm = 0;
  double tx_ppm = 0;
  double tx_timeout_s = 0;
  double tx_tone_hz = 0;
  double rx_tone_hz = 0;
  double tx_shape_ms = 0;
  const NumberOption numbers[] = {
      {"--duration", &cl.duration, &kSeconds, &duration_s},
      {"--rx-ppm", &cl.rx_ppm, &kPpm, &rx_ppm},
      {"--tx-ppm", &cl.tx_ppm, &kPpm, &tx_ppm},
      {"--tx-timeout", &cl.tx_timeout, &kTimeout, &tx_timeout_s},
      {"--tx-tone", &cl.tx_tone, &kTone, &tx_tone_hz},
      {"--rx-tone", &cl.rx_tone, &kTone, &rx_tone_hz},
      {"--tx-shape", &cl.tx_shape, &kShape, &tx_shape_ms},
  };
  for (const NumberOption& number : numbers) {
    std::string error;
    if (!number.text->empty() &&
        !machine::ParseNumberOption(number.name, *number.text, *number.rule, number.value, &error)) {
      std::fprintf(stderr, "feldhell: %s\n", error.c_str());
      return kExitBadInput;
    }
  }

  // Pictures are PNGs, whatever else a name's extension might promise.
  std::vector<machine::SnapshotSchedule::Request> snaps;
  for (const auto& s : cl.snaps) {
    machine::SnapshotSchedule::Request request;
    if (!machine::ParseSnapRequest(s, &request)) {
      std::fprintf(stderr,
                   "feldhell: --snap takes SECONDS:FILE.png with SECONDS from 0 to %.0f, not '%s'\n",
                   machine::kMaxRunSeconds, s.c_str());
      return kExitBadInput;
    }
    snaps.push_back(request);
  }
  std::vector<std::pair<const char*, std::string>> pictures = {
      {"--screenshot", cl.screenshot}, {"--window-shot", cl.window_shot}, {"--tape", cl.tape}};
  for (const auto& snap : snaps) pictures.emplace_back("--snap", snap.path);
  for (const auto& [option, path] : pictures) {
    if (!path.empty() && !machine::HasExtension(path, ".png")) {
      std::fprintf(stderr, "feldhell: %s saves a PNG: '%s' does not end in .png\n", option, path.c_str());
      return kExitBadInput;
    }
  }
  if (!cl.tape.empty()) {
    std::string error;
    if (!machine::CheckTapePath(cl.tape, &error)) {
      std::fprintf(stderr, "feldhell: %s\n", error.c_str());
      return kExitBadInput;
    }
  }

  machine::Options options;
  options.fast = cl.fast;
  options.thread_start = machine::GuardThisThread;
  if (duration_s >= 0) options.duration_s = duration_s;
  options.card_present = cl.audio_in != "none";
  options.screenshot_path = cl.screenshot;
  if (cl.sb_base == "0x220" || cl.sb_base == "0x240" || cl.sb_base == "0x260" ||
      cl.sb_base == "0x280") {
    options.sb_base = static_cast<unsigned>(std::stoul(cl.sb_base, nullptr, 16));
  } else {
    std::fprintf(stderr, "feldhell: --sb-base must be 0x220, 0x240, 0x260 or 0x280, not '%s'\n",
                 cl.sb_base.c_str());
    return kExitBadInput;
  }

  // Heard by default when it runs in real time; virtual time plays into no device.
  if (cl.audio_out.empty()) cl.audio_out = cl.fast ? "none" : "default";

  // Virtual time cannot follow a sound card: there every name but the keywords is a file.
  const bool capture_device = !cl.fast && options.card_present &&
                              (cl.audio_in == "default" ||
                               (!IsInputKeyword(cl.audio_in) && !Exists(cl.audio_in)));
  const bool recording = options.card_present && !capture_device && !IsInputKeyword(cl.audio_in);
  // A name is a file only when it says so: anything else is a device, which virtual time
  // cannot drive.
  const bool playback_device = cl.audio_out != "none" && !machine::HasExtension(cl.audio_out, ".wav");
  if (cl.fast && playback_device) {
    std::fprintf(stderr,
                 "feldhell: --fast runs on virtual time: --audio-out takes none or a .wav file "
                 "there, not '%s'\n",
                 cl.audio_out.c_str());
    return kExitBadInput;
  }
  if (rx_ppm != 0 && !capture_device && !recording) {
    std::fprintf(stderr,
                 "feldhell: --rx-ppm corrects the clock of a capture device or a recording; '%s' "
                 "is neither\n",
                 cl.audio_in.c_str());
  }
  std::optional<double> rx_station_hz;
  if (!cl.rx_tone.empty()) rx_station_hz = rx_tone_hz;
  if (rx_station_hz && !capture_device && !recording) {
    std::fprintf(stderr,
                 "feldhell: --rx-tone moves the sound of a capture device or a recording; '%s' is "
                 "neither\n",
                 cl.audio_in.c_str());
  }
  // The output's own filters, before the keying lines are mapped: a sound card's output is
  // heard their delay later, and the lines are held for it.
  std::unique_ptr<machine::TransmitFilter> tx_filter;
  if (!cl.tx_tone.empty() || tx_shape_ms > 0) {
    if (cl.audio_out == "none") {
      std::fprintf(stderr, "feldhell: --%s changes the card's output, and --audio-out is none\n",
                   cl.tx_tone.empty() ? "tx-shape" : "tx-tone");
    } else {
      std::optional<double> tone_hz;
      if (!cl.tx_tone.empty()) tone_hz = tx_tone_hz;
      tx_filter = std::make_unique<machine::TransmitFilter>(static_cast<int>(tx_shape_ms), tone_hz);
    }
  }
  if (tx_ppm != 0 && !playback_device) {
    std::fprintf(stderr, "feldhell: --tx-ppm corrects a playback device's clock; '%s' is none\n",
                 cl.audio_out.c_str());
  }

  std::unique_ptr<machine::KeyScript> script;
  if (!cl.keys.empty()) {
    try {
      script = machine::KeyScript::FromFile(cl.keys);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "feldhell: %s\n", e.what());
      return kExitBadInput;
    }
  }
  // On virtual time an endless input runs as fast as it can for ever, unless something ends
  // the run: the duration, a script's last Esc, or a window to close. Without a window that
  // is known before anything starts.
  const bool needs_window_to_end = cl.fast && options.card_present &&
                                   IsEndlessOnVirtualTime(cl.audio_in) && !options.duration_s &&
                                   !(script && script->EndsWithEsc());
  const auto refuse_endless = [&cl] {
    std::fprintf(stderr,
                 "feldhell: --fast with --audio-in %s never ends without a window: give --duration "
                 "or a key script whose last key is Esc\n",
                 cl.audio_in.c_str());
    return kExitBadInput;
  };
  if (needs_window_to_end && (cl.headless || !machine::SdlWindow::DisplayAvailable(nullptr))) {
    return refuse_endless();
  }

  machine::StopSignals signals;
  machine::Machine m(options);
  // After the machine, so that it goes first: its callbacks run the machine's ticks.
  std::unique_ptr<machine::SdlAudio> sound;
  if (capture_device || playback_device) sound = std::make_unique<machine::SdlAudio>();

  try {
    if (capture_device) {
      std::string name;  // empty: the system's default
      std::string error;
      if (cl.audio_in != "default" && !sound->Resolve(true, cl.audio_in, &name, &error)) {
        std::fprintf(stderr, "feldhell: no file '%s', and %s\n", cl.audio_in.c_str(), error.c_str());
        return kExitBadInput;
      }
      std::unique_ptr<machine::AudioInput> input =
          sound->OpenCapture(name, rx_ppm, m, &error, rx_station_hz);
      if (input) {
        m.SetAudioInput(std::move(input));
      } else if (cl.audio_in == "default") {
        std::fprintf(stderr, "feldhell: no capture device (%s): receiving the demo transmission\n",
                     error.c_str());
        sound->SetFixedNotice("no capture device: demo input");
        m.SetAudioInput(std::make_unique<machine::DemoInput>());
      } else {
        std::fprintf(stderr, "feldhell: cannot open the capture device '%s': %s\n", name.c_str(),
                     error.c_str());
        return kExitBadInput;
      }
    } else if (options.card_present) {
      m.SetAudioInput(OpenAudioInput(cl.audio_in, rx_ppm, rx_station_hz));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "feldhell: %s\n", e.what());
    return kExitBadInput;
  }

  if (script) m.AddKeySource(std::move(script));

  // The YM3812 emulator renders the output rate itself, so a write is heard at its sample.
  std::shared_ptr<machine::Opl2> fm;
  if (!cl.no_fm) {
    fm = std::make_shared<machine::Opl2>(machine::AudioOut::kRateHz);
    m.ports().Map(machine::Opl2::kBasePort, machine::Opl2::kLastPort, fm.get());
    m.AddDevice(fm);
  }

  machine::HeldRelease::Delay output_delay;
  if (playback_device) {
    const std::size_t filter_samples = tx_filter ? tx_filter->delay() : 0;
    output_delay = sound->OutputDelay(
        m, std::chrono::nanoseconds(filter_samples * 1000000000 / machine::AudioOut::kRateHz));
  }
  MapSerialPort(m, machine::Uart::kCom1Base, com1, "COM1", output_delay);
  MapSerialPort(m, machine::Uart::kCom2Base, com2, "COM2", output_delay);

  if (playback_device) {
    std::string name;  // empty: the system's default
    std::string error;
    if (cl.audio_out != "default" && !sound->Resolve(false, cl.audio_out, &name, &error)) {
      std::fprintf(stderr, "feldhell: %s\n", error.c_str());
      return kExitBadInput;
    }
    std::unique_ptr<machine::AudioSink> sink = sound->MakePlaybackSink();
    if (tx_filter) {
      sink = std::make_unique<machine::FilteredSink>(std::move(sink), std::move(tx_filter), false);
    }
    machine::AudioOut* stage = machine::AudioOut::Attach(m, fm.get(), std::move(sink));
    if (!sound->OpenPlayback(name, tx_ppm, m, stage, &error)) {
      if (cl.audio_out != "default") {
        std::fprintf(stderr, "feldhell: cannot open the playback device '%s': %s\n", name.c_str(),
                     error.c_str());
        return kExitBadInput;
      }
      std::fprintf(stderr, "feldhell: no playback device (%s): the output is dropped until one appears\n",
                   error.c_str());
    }
  } else if (cl.audio_out != "none") {
    try {
      std::unique_ptr<machine::AudioSink> sink = std::make_unique<machine::WavSink>(
          cl.audio_out, machine::AudioOut::kRateHz, m.error_report());
      // A file keeps every sample where the stage rendered it: the filters' delay is taken out.
      if (tx_filter) {
        sink = std::make_unique<machine::FilteredSink>(std::move(sink), std::move(tx_filter), true);
      }
      machine::AudioOut::Attach(m, fm.get(), std::move(sink));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "feldhell: %s\n", e.what());
      return kExitBadInput;
    }
  }

  std::unique_ptr<machine::PortTrace> trace;
  if (!cl.trace_ports.empty()) {
    try {
      trace = std::make_unique<machine::PortTrace>(cl.trace_ports, m.error_report());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "feldhell: %s\n", e.what());
      return kExitBadInput;
    }
    m.ports().SetTrace(
        [t = trace.get(), &m](uint16_t port, uint8_t value) { t->Write(m.micros(), port, value); });
  }

  if (!snaps.empty()) {
    m.AddTickHook(std::make_unique<machine::SnapshotSchedule>(m.vga(), snaps, m.error_report()));
  }

  // The window, unless --headless; without a display, say so once and go on headless. It is
  // made after the machine and the sound card, so that it goes first.
  std::unique_ptr<machine::SdlWindow> window;
  if (!cl.headless) {
    std::string why;
    if (machine::SdlWindow::DisplayAvailable(&why)) {
      try {
        window = std::make_unique<machine::SdlWindow>(m, TitleNotice(sound ? sound->notice() : ""));
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    if (!window) std::fprintf(stderr, "feldhell: %s: running headless\n", why.c_str());
    if (!window && !cl.window_shot.empty())
      m.ReportError("no window: --window-shot " + cl.window_shot + " is not saved");
  }
  if (needs_window_to_end && !window) return refuse_endless();
  // The tape, for the file and for the window's scrolling back.
  if (!cl.tape.empty() || window) {
    auto tape = std::make_unique<machine::Tape>(
        m, cl.fast ? machine::Tape::Clock::kMachine : machine::Tape::Clock::kLocal, cl.tape);
    if (window) window->SetTape(tape->history());
    m.AddTickHook(std::move(tape));
  }
  if (window && sound) {
    sound->SetNoticeListener(
        [w = window.get()](const std::string& notice) { w->SetNotice(TitleNotice(notice)); });
  }

  // Keys come from the window, the script, or else the terminal; with none the input has ended.
  if (!window && cl.keys.empty() && isatty(STDIN_FILENO)) {
    // The picture goes to the terminal only when standard output is one: never escape codes
    // into a redirected file. What the terminal can draw is asked before its keys are read.
    const bool show = isatty(STDOUT_FILENO);
    auto keys = std::make_unique<machine::TerminalKeys>([&m] { m.RequestStop(); }, STDIN_FILENO,
                                                        show ? STDOUT_FILENO : -1);
    const machine::TerminalReply reply = keys->reply();
    m.AddKeySource(std::move(keys));
    if (show) {
      machine::TerminalScreen::Settings settings;
      settings.form = reply.sixel ? machine::PictureForm::Sixel : machine::PictureForm::Blocks;
      settings.colours = machine::ColourFormFromEnvironment();
      settings.cell_width_px = reply.cell_width_px;
      settings.cell_height_px = reply.cell_height_px;
      auto screen = std::make_unique<machine::TerminalScreen>(m.vga(), STDOUT_FILENO, std::move(settings));
      // The sound card's notices go on the screen's status line; the machine keeps the screen
      // for longer than the sound card lives.
      if (sound) sound->SetNoticeListener([s = screen.get()](const std::string& notice) { s->SetNotice(notice); });
      m.AddTickHook(std::move(screen));
    }
  }

  // Transmit mode ends by itself when the keys have run out or the watchdog bites.
  machine::TransmitWatch watch(
      m, {pc::fh::txsampler, pc::fh::pword, sizeof pc::fh::pword},
      static_cast<uint64_t>(tx_timeout_s * 1e6), [&window](const std::string& why) {
        std::fprintf(stderr, "feldhell: %s\n", why.c_str());
        if (window) window->SetNotice(TitleNotice(why));
      });
  m.SetIdleWatch([&watch] { watch.Check(); });

  signals.Start([&m] { m.RequestStop(); });
  if (sound) sound->Start();
  std::function<void()> host_loop;
  if (window) host_loop = [&window] { window->Loop(); };
  int code = m.Run([] { return pc::fh::main(); }, host_loop);
  if (sound) sound->Stop();
  if (sound && cl.audio_stats) {
    const std::string report = sound->CaptureReport();
    std::fprintf(stderr, "feldhell: %s", report.empty() ? "no capture device in this run\n" : report.c_str());
    const std::string playback = sound->PlaybackReport();
    if (!playback.empty()) std::fprintf(stderr, "feldhell: %s", playback.c_str());
  }
  signals.Stop();
  machine::LowerAllLines();
  if (trace) {
    m.ports().SetTrace(nullptr);
    trace->Close();
  }
  if (window && !cl.window_shot.empty()) {
    std::string error;
    if (!window->SaveLastFrame(cl.window_shot, &error)) m.ReportError(error);
  }
  // What failed after the run (the trace's last write, the window's picture) counts as what
  // failed during it.
  return code == 0 && m.errors_reported() ? kExitBadInput : code;
}
