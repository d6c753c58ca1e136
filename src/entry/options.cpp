#include "entry/options.h"

#include <CLI/CLI.hpp>
#include <strings.h>
#include <sys/stat.h>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "report/report.h"
#include "entry/standard_output.h"
#include "machine/command_line.h"
#include "host/audio/sdl_audio.h"
#include "host/window/sdl_window.h"
#include "host/radio/signals.h"
#include "host/band/tape.h"
#include "host/band/text_log.h"

namespace entry {
namespace {

using machine::kExitBadInput;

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
                                 dsp::TransmitFilter::kMaxShapeMs, true};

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
  host::SdlAudio sound;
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
  for (const host::RigModel& rig : host::RigModels())
    std::printf("%6d  %-24s %s\n", rig.number, rig.maker.c_str(), rig.model.c_str());
  return 0;
}

// What --com1 or --com2 names, read and checked; false (said on standard error) when it is
// none of the forms or names a rig model hamlib does not know.
bool ReadPttTarget(const char* option, const std::string& text, host::PttTarget* target) {
  if (!host::ParsePttTarget(text, target)) {
    report::SayF("%s takes %s, not '%s'", option, host::kPttTargetForms, text.c_str());
    return false;
  }
  if (target->kind == host::PttTarget::Kind::kHamlib && !host::KnownRigModel(target->model)) {
    report::SayF("%s: hamlib knows no rig model %d (--list-rigs lists them)", option, target->model);
    return false;
  }
  return true;
}

void AddOptions(CLI::App& app, CommandLine& cl) {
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
               "whose last key is Esc, and that Esc must end the program: a script that runs "
               "out without ending it ends the run, with exit status 2");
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
  app.add_option("--text-out", cl.text_out,
                 "write the text read from the Hell band, a line \"HH:MM:SS text\" for each line "
                 "received (the time it began), '_' for a character that cannot be read, nothing "
                 "for a line without signal; each line as soon as it has been read. - for "
                 "standard output")
      ->type_name("FILE");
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
                 "in the resampler, so that received text stands upright. auto: found from the "
                 "station's pixel clock and followed, the value said once it has settled")
      ->type_name("N|auto");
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
}

// The numbers, the snapshots and the picture files. False when one is refused.
bool ReadValues(Plan& plan, double* duration_s, double* tx_tone_hz, double* rx_tone_hz, double* tx_shape_ms) {
  CommandLine& cl = plan.cl;
  const NumberOption numbers[] = {
      {"--duration", &cl.duration, &kSeconds, duration_s},
      {"--rx-ppm", &cl.rx_ppm, &kPpm, &plan.rx_ppm},
      {"--tx-ppm", &cl.tx_ppm, &kPpm, &plan.tx_ppm},
      {"--tx-timeout", &cl.tx_timeout, &kTimeout, &plan.tx_timeout_s},
      {"--tx-tone", &cl.tx_tone, &kTone, tx_tone_hz},
      {"--rx-tone", &cl.rx_tone, &kTone, rx_tone_hz},
      {"--tx-shape", &cl.tx_shape, &kShape, tx_shape_ms},
  };
  // --rx-ppm auto: the correction is found from the band (dsp/clock_estimator.h).
  plan.rx_ppm_auto = cl.rx_ppm.size() == 4 && strncasecmp(cl.rx_ppm.c_str(), "auto", 4) == 0;
  for (const NumberOption& number : numbers) {
    std::string error;
    if (number.value == &plan.rx_ppm && plan.rx_ppm_auto) continue;
    if (!number.text->empty() &&
        !machine::ParseNumberOption(number.name, *number.text, *number.rule, number.value, &error)) {
      report::Say(error);
      return false;
    }
  }

  // Pictures are PNGs, whatever else a name's extension might promise.
  for (const auto& s : cl.snaps) {
    host::SnapshotSchedule::Request request;
    if (!host::ParseSnapRequest(s, &request)) {
      report::SayF("--snap takes SECONDS:FILE.png with SECONDS from 0 to %.0f, not '%s'",
                   machine::kMaxRunSeconds, s.c_str());
      return false;
    }
    plan.snaps.push_back(request);
  }
  std::vector<std::pair<const char*, std::string>> pictures = {
      {"--screenshot", cl.screenshot}, {"--window-shot", cl.window_shot}, {"--tape", cl.tape}};
  for (const auto& snap : plan.snaps) pictures.emplace_back("--snap", snap.path);
  for (const auto& [option, path] : pictures) {
    if (!path.empty() && !machine::HasExtension(path, ".png")) {
      report::SayF("%s saves a PNG: '%s' does not end in .png", option, path.c_str());
      return false;
    }
    // A picture takes the place of the file of its name; a FIFO or a device there would be
    // replaced, or waited on for a reader, neither of which its owner wants.
    struct stat info {};
    if (!path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
      report::SayF("%s saves a PNG: '%s' is not a regular file", option, path.c_str());
      return false;
    }
  }
  if (!cl.tape.empty()) {
    std::string error;
    if (!host::CheckTapePath(cl.tape, &error)) {
      report::Say(error);
      return false;
    }
  }
  if (!cl.text_out.empty()) {
    std::string error;
    if (cl.text_out == host::kStandardOutputName && !StandardOutputWasOpen()) {
      report::Say("cannot write the text log to standard output: it is closed");
      return false;
    }
    if (!host::CheckTextOutPath(cl.text_out, &error)) {
      report::Say(error);
      return false;
    }
  }
  return true;
}

// Where the card's sound comes from and goes to, and what the options that change it say
// about that. False when the combination is refused.
bool ReadAudioPaths(Plan& plan, double tx_tone_hz, double rx_tone_hz, double tx_shape_ms) {
  CommandLine& cl = plan.cl;
  // Heard by default when it runs in real time; virtual time plays into no device.
  if (cl.audio_out.empty()) cl.audio_out = cl.fast ? "none" : "default";

  // Virtual time cannot follow a sound card: there every name but the keywords is a file.
  plan.capture_device = !cl.fast && plan.options.card_present &&
                        (cl.audio_in == "default" || (!IsInputKeyword(cl.audio_in) && !Exists(cl.audio_in)));
  plan.recording = plan.options.card_present && !plan.capture_device && !IsInputKeyword(cl.audio_in);
  // A name is a file only when it says so: anything else is a device, which virtual time
  // cannot drive.
  plan.playback_device = cl.audio_out != "none" && !machine::HasExtension(cl.audio_out, ".wav");
  if (cl.fast && plan.playback_device) {
    report::SayF("--fast runs on virtual time: --audio-out takes none or a .wav file "
                 "there, not '%s'",
                 cl.audio_out.c_str());
    return false;
  }
  if (plan.rx_ppm != 0 && !plan.capture_device && !plan.recording) {
    report::SayF("--rx-ppm corrects the clock of a capture device or a recording; '%s' "
                 "is neither",
                 cl.audio_in.c_str());
  }
  if (plan.rx_ppm_auto && !plan.capture_device && !plan.recording) {
    report::SayF("--rx-ppm auto follows the clock of the station in a capture device or a recording; '%s' "
                 "is neither, so nothing is corrected",
                 cl.audio_in.c_str());
    plan.rx_ppm_auto = false;
  }
  if (!cl.rx_tone.empty()) plan.rx_station_hz = rx_tone_hz;
  if (plan.rx_station_hz && !plan.capture_device && !plan.recording) {
    report::SayF("--rx-tone moves the sound of a capture device or a recording; '%s' is neither",
                 cl.audio_in.c_str());
  }
  // The output's own filters, before the keying lines are mapped: a sound card's output is
  // heard their delay later, and the lines are held for it.
  if (!cl.tx_tone.empty() || tx_shape_ms > 0) {
    if (cl.audio_out == "none") {
      report::SayF("--%s changes the card's output, and --audio-out is none",
                   cl.tx_tone.empty() ? "tx-shape" : "tx-tone");
    } else {
      std::optional<double> tone_hz;
      if (!cl.tx_tone.empty()) tone_hz = tx_tone_hz;
      plan.tx_filter = std::make_unique<dsp::TransmitFilter>(static_cast<int>(tx_shape_ms), tone_hz,
                                                                 plan.program.chip_tone_hz);
    }
  }
  if (plan.tx_ppm != 0 && !plan.playback_device) {
    report::SayF("--tx-ppm corrects a playback device's clock; '%s' is none", cl.audio_out.c_str());
  }
  return true;
}

}  // namespace

std::optional<int> ReadCommandLine(int argc, char** argv, Plan* plan) {
  CommandLine& cl = plan->cl;
  CLI::App app{report::Line("a Feld-Hell transceiver"), "feldhell"};
  AddOptions(app, cl);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : kExitBadInput;
  }
  // An empty value is no value: read as one, it would stand for the option not given at all.
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_type_size_max() == 0) continue;  // a flag
    for (const std::string& value : option->results()) {
      if (value.empty()) {
        report::SayF("%s takes a value, not an empty one", option->get_name().c_str());
        return kExitBadInput;
      }
    }
  }
  if (cl.list_audio) return ListAudio();
  if (cl.list_rigs) return ListRigs();
  if (!ReadPttTarget("--com1", cl.com1, &plan->com1) || !ReadPttTarget("--com2", cl.com2, &plan->com2))
    return kExitBadInput;
  if (cl.headless && !cl.window_shot.empty()) {
    report::Say("--window-shot saves the window's picture; --headless has no window");
    return kExitBadInput;
  }

  double duration_s = -1;
  double tx_tone_hz = 0;
  double rx_tone_hz = 0;
  double tx_shape_ms = 0;
  if (!ReadValues(*plan, &duration_s, &tx_tone_hz, &rx_tone_hz, &tx_shape_ms)) return kExitBadInput;

  machine::Options& options = plan->options;
  options.fast = cl.fast;
  options.thread_start = host::GuardThisThread;
  if (duration_s >= 0) options.duration_s = duration_s;
  options.card_present = cl.audio_in != "none";
  options.report = report::Say;
  if (cl.sb_base == "0x220" || cl.sb_base == "0x240" || cl.sb_base == "0x260" ||
      cl.sb_base == "0x280") {
    options.sb_base = static_cast<unsigned>(std::stoul(cl.sb_base, nullptr, 16));
  } else {
    report::SayF("--sb-base must be 0x220, 0x240, 0x260 or 0x280, not '%s'", cl.sb_base.c_str());
    return kExitBadInput;
  }

  if (!ReadAudioPaths(*plan, tx_tone_hz, rx_tone_hz, tx_shape_ms)) return kExitBadInput;
  plan->tuning = std::make_shared<dsp::Tuning>(
      plan->program.pass_band.centre_hz(machine::kTickRateHz), plan->rx_station_hz,
      cl.tx_tone.empty() ? std::nullopt : std::optional<double>(tx_tone_hz));

  if (!cl.keys.empty()) {
    try {
      plan->script = host::KeyScript::FromFile(cl.keys);
    } catch (const std::exception& e) {
      report::SayF("--keys %s", e.what());
      return kExitBadInput;
    }
  }
  // On virtual time an endless input runs as fast as it can for ever, unless something ends
  // the run: the duration, a script's last Esc, or a window to close. Without a window that
  // is known before anything starts.
  const bool endless = cl.fast && options.card_present && IsEndlessOnVirtualTime(cl.audio_in) && !options.duration_s;
  plan->ends_with_script = endless && plan->script && plan->script->EndsWithEsc();
  plan->needs_window_to_end = endless && !plan->ends_with_script;
  if (plan->needs_window_to_end && (cl.headless || !host::SdlWindow::DisplayAvailable(nullptr))) {
    return RefuseEndless(*plan);
  }
  return std::nullopt;
}

int RefuseEndless(const Plan& plan) {
  report::SayF("--fast with --audio-in %s never ends without a window: give --duration "
               "or a key script whose last key is Esc",
               plan.cl.audio_in.c_str());
  return kExitBadInput;
}

}  // namespace entry
