/*
 * Turns the command line and the settings file into a Plan for a run, or ends the program with an
 * exit code. ReadCommandLine drives it: options are registered against the plan's CommandLine, the
 * settings file is chosen before CLI11 parses, and then the texts gathered are checked and turned
 * into numbers, port targets, directories and audio paths. The helpers return false once they have
 * said on standard error what is wrong, and the caller answers that with kExitBadInput. The order
 * matters, since later steps read what earlier ones put in the plan: the audio paths need
 * card_present, and the tuning needs the audio paths.
 */
#include "entry/options.h"

#include <CLI/CLI.hpp>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "dsp/output_level.h"
#include "report/report.h"
#include "entry/settings_file.h"
#include "entry/standard_output.h"
#include "entry/station_port.h"
#include "machine/command_line.h"
#include "host/audio/sdl_audio.h"
#include "host/window/sdl_window.h"
#include "host/radio/signals.h"
#include "host/band/tape.h"
#include "host/band/text_log.h"
#include "host/files/replacing_file.h"

namespace entry {
namespace {

using machine::kExitBadInput;

// How far a sound card's clock may be corrected, in parts per million.
constexpr double kMaxPpm = 10000;
// The longest transmit watchdog: far beyond any transmission.
constexpr double kMaxTimeoutS = 1e6;

// These rules are shared by CheckSettingValue, for the settings file, and ReadValues, for the run,
// so that both accept the same ranges. A change here changes both.
const machine::NumberRule kSeconds{"a number of seconds", 0, machine::kMaxRunSeconds};
const machine::NumberRule kPpm{"parts per million", -kMaxPpm, kMaxPpm};
const machine::NumberRule kTimeout{"a number of seconds", 0, kMaxTimeoutS};
// Where a tone may be put: the audio band a transmitter's SSB filter passes.
const machine::NumberRule kTone{"a frequency in Hz", 300, 3000};
// The limits come from LevelSink itself, so the range accepted here follows the one the gain stage
// declares.
const machine::NumberRule kLevel{"a gain in dB", dsp::LevelSink::kLowestDb, dsp::LevelSink::kHighestDb};
// The range is that of kTone; the wording differs because auto is allowed too. The rule itself
// does not know auto: both users take that word out before they apply it.
const machine::NumberRule kRxTone{"auto or a frequency in Hz", 300, 3000};
// What an option that is not a number (--rx-tone auto) gives to the numbers' check: nothing.
const std::string kNoText;
// ReadAudioPaths casts the value to int for the TransmitFilter, which is why a whole number is
// asked for here.
const machine::NumberRule kShape{"a whole number of milliseconds", 0,
                                 dsp::TransmitFilter::kMaxShapeMs, true};

// A number of the command line, read after the parse so that its message is our own.
struct NumberOption {
  // The option's name with its dashes, as the message to the user shows it.
  const char* name;
  // Points into the plan's CommandLine, or at kNoText, so it is good for as long as the plan is.
  const std::string* text;  // empty: not given
  const machine::NumberRule* rule;
  // Written when the option was given; otherwise it keeps what the caller put there, which is how
  // the defaults survive.
  double* value;
};

// These words win over a file or device of the same name. A recording called demo is reached by
// writing it as a path, such as ./demo, which is not a keyword and so is looked for on disk.
bool IsInputKeyword(const std::string& source) {
  return source == "none" || source == "demo" || source == "silence" || source == "default";
}

// A file or a directory: either is read as a recording (which says a directory is one).
bool Exists(const std::string& path) {
  // The overload with an error code does not throw: a path that cannot be examined, for instance
  // for want of permission, counts as not existing. In real time ReadAudioPaths then takes the
  // name for a device.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A file name with an audio file's extension other than .wav, or a path.
bool LooksLikeAnAudioFile(const std::string& name) {
  // A slash is enough, whatever the ending. The caller has already let .wav names through, so
  // /tmp/out is refused as a file of another kind rather than looked for as a sound device.
  if (name.find('/') != std::string::npos) return true;
  for (const char* extension : {".mp3", ".ogg", ".oga", ".opus", ".flac", ".aif", ".aiff", ".au", ".snd", ".raw",
                                ".w64", ".caf", ".m4a", ".aac", ".wma", ".mp4", ".pcm", ".rf64"}) {
    if (machine::HasExtension(name, extension)) return true;
  }
  return false;
}

// The inputs that never end on virtual time: only a recording has an end.
bool IsEndlessOnVirtualTime(const std::string& source) {
  // The keyword none is not in the list, and ReadCommandLine also asks for card_present before it
  // calls a run endless.
  return source == "default" || source == "demo" || source == "silence";
}

// Prints to standard output and returns the exit code, which is 0 even without a sound system:
// that is an answer to the question, not a failure.
int ListAudio() {
  host::SdlAudio sound;
  if (!sound.available()) {
    std::printf("no sound system: %s\n", sound.driver().c_str());
    return 0;
  }
  for (bool capture : {true, false}) {
    std::printf("%s devices (%s):\n", capture ? "capture" : "playback", sound.driver().c_str());
    const std::vector<host::ListedDevice> devices = sound.Listed(capture);
    if (devices.empty()) std::printf("  (none)\n");
    // The first pass finds the longest label, so that the second can line up the column after it.
    // With labels of 5 and 12 characters the width is 12 and the shorter one gets 7 spaces. As the
    // width is the maximum, the subtraction below cannot wrap round.
    std::size_t width = 0;
    for (const auto& device : devices) width = std::max(width, device.label.size());
    for (const auto& device : devices) {
      std::string line = "  " + device.label;
      // Padding is added when something follows it, so a line holding just a label has no trailing
      // blanks.
      if (!device.own_name.empty() || device.is_default) line += std::string(width - device.label.size(), ' ');
      if (!device.own_name.empty()) line += "  " + device.own_name;
      if (device.is_default) line += "  (default)";
      std::printf("%s\n", line.c_str());
    }
  }
  return 0;
}

// The header's first column is six characters wide to match the %6d of the rows; the two format
// strings have to be changed together.
int ListRigs() {
  std::printf(" Rig #  Mfg                      Model\n");
  for (const host::RigModel& rig : host::RigModels())
    std::printf("%6d  %-24s %s\n", rig.number, rig.maker.c_str(), rig.model.c_str());
  return 0;
}

// What --com1 or --com2 names, read and checked; false (said on standard error) when it is
// none of the forms or names a rig model hamlib does not know.
bool ReadPttTarget(const char* option, const std::string& text, host::PttTarget* target) {
  // Checking goes in two stages: the parser judges the form and fills the target, then the model
  // number of a hamlib target is looked up in hamlib's own list. The settings file's check does
  // the first stage alone, so a model number from there is looked up here.
  std::string problem;
  if (!host::ParsePttTarget(text, target, &problem)) {
    report::SayF("%s %s: %s", option, text.c_str(), problem.c_str());
    return false;
  }
  if (target->kind == host::PttTarget::Kind::kHamlib && !host::KnownRigModel(target->model)) {
    report::SayF("%s %s: hamlib knows no rig model %d (--list-rigs lists them)", option, text.c_str(), target->model);
    return false;
  }
  return true;
}

// Each option is bound to a field of `cl`, which CLI11 fills during the parse, so `cl` must
// outlive `app`. The numeric options are bound to strings, left for ReadValues to convert with
// messages of its own. An empty string stands for an option not given, and several later decisions
// rest on that. Where capture_default_str is called, the help shows the field's value at that
// moment.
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
      ->type_name("SRC")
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
                 "starts a comment")
      ->type_name("FILE");
  app.add_option("--snap", cl.snaps,
                 "SECONDS:FILE.png save the screen at that machine time (repeatable): a PNG, and "
                 "in text mode also FILE.png.txt with its 25 rows; a time the run does not reach "
                 "is reported")
      ->type_name("SECONDS:FILE.png");
  app.add_option("--screenshot", cl.screenshot,
                 "FILE.png save the screen, the same way, when the program ends")
      ->type_name("FILE.png");
  app.add_option("--window-shot", cl.window_shot,
                 "FILE.png when the program ends, save the window's last picture, presented once "
                 "more to show the final screen (no text cursor): a 24-bit PNG at the window's "
                 "size, scaled and with the bars around the screen")
      ->type_name("FILE.png");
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
                 "one line per port write: \"<microseconds> <port hex> <value hex>\"")
      ->type_name("FILE");
  app.add_option("--sb-base", cl.sb_base, "where the card answers: 0x220, 0x240, 0x260 or 0x280")
      ->capture_default_str()
      ->type_name("ADDRESS");
  // The cast makes to_string print a whole number; given a double it would add six decimals.
  app.add_option("--duration", cl.duration,
                 "end the run after that much machine time, in seconds (0 to " +
                     std::to_string(static_cast<long long>(machine::kMaxRunSeconds)) + ")")
      ->type_name("SECONDS");
  // No default is captured for the help because the field stays empty until ReadAudioPaths fills
  // it in, and what it fills in depends on --fast.
  app.add_option("--audio-out", cl.audio_out,
                 "none | default | DEVICE | PATH.wav. The card's output: the FM tone through the "
                 "mixer's FM and master volumes, keyed to the sample. default: the system's "
                 "playback device; DEVICE: a playback device as --list-audio names it (a unique "
                 "prefix is enough). A sound card's output stream is the machine's clock. "
                 "PATH.wav (any case): a 48000 Hz 16-bit mono WAV file; with --fast only none "
                 "or a file. Unless given: default in real time, none with --fast")
      ->type_name("DST");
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
                 "receiver's pass band (986 Hz). auto: the strongest Feld-Hell station is "
                 "found, and followed as it drifts. Once tuned (auto, or a click), the "
                 "transmitter answers on that tone unless --tx-tone is given")
      ->type_name("HZ|auto");
  // The default of 2 is stated in the help but not stored in the field: the number itself starts
  // as kDefaultShapeMs in ReadCommandLine. The empty field lets ReadAudioPaths tell edges that
  // were asked for from the default ones, and stay quiet about the latter.
  app.add_option("--tx-shape", cl.tx_shape,
                 "raised-cosine keying edges that many milliseconds long (1 to 8; default 2), their "
                 "middle where the card keys: a narrow signal on the air; 0 is the card's own hard "
                 "keying, which splatters")
      ->type_name("MS");
  // The upper limit follows from the figures in the help: the loudest tone peaks at -28.1 dBFS,
  // and -28.1 + 28 = -0.1 dBFS, just under full scale.
  app.add_option("--tx-level", cl.tx_level,
                 "the output's gain after the card, in dB (-40 to +28; 0, the card's own level): "
                 "the card's tone peaks at -38.1 dBFS at the start-up volumes and at -28.1 dBFS "
                 "with the master volume at 0 dB, so +22 brings that to -6.1 dBFS; +28 is the most "
                 "that never clips")
      ->type_name("DB")
      ->capture_default_str();
  app.add_flag("--list-audio", cl.list_audio,
               "list the capture and playback devices and exit: each by its name, beside it the sound "
               "server's own name, the defaults marked; --audio-in and --audio-out take either, in "
               "any case, a unique prefix being enough");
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
                 "unkeyed again however the program ends. Looked at as the run starts, without "
                 "keying (the daemon asked for its PTT, the device looked for): what is wrong "
                 "is said then; a keying that fails ends the run with status 2. Keyed only when "
                 "line 2 of CALLSIGN.TXT says COM1 (--station-port)")
      ->type_name("TARGET")
      ->capture_default_str();
  app.add_option("--com2", cl.com2,
                 "the same for COM2 (0x2FC)")
      ->type_name("TARGET")
      ->capture_default_str();
  app.add_option("--station-port", cl.station_port,
                 "NONE | COM1 | COM2: write it as the keying port, line 2 of the station file "
                 "CALLSIGN.TXT, before the program reads it (saved as the program saves the file; "
                 "on a first start, the file the call-sign prompt writes says it)")
      ->type_name("PORT");
  app.add_flag("--list-rigs", cl.list_rigs,
               "list the rig models hamlib knows (number, maker, model) and exit");
  app.add_option("--tx-timeout", cl.tx_timeout,
                 "the transmit watchdog: after that many seconds keyed without a pause, "
                 "transmit mode ends as Esc ends it; 0 turns it off")
      ->type_name("SECONDS")
      ->capture_default_str();
  // ChooseSettings has already acted on this switch before the parse. It is registered so that
  // CLI11 knows the name and lists it in the help.
  app.add_flag("--no-config", cl.no_config, "read no settings file");
  app.add_flag("--save-config", cl.save_config,
               "write the options of this run (the command line's and the settings file's) to the "
               "settings file (--config's, or the default one) and exit");
  app.add_option("--station-dir", cl.station_dir,
                 "where the station file CALLSIGN.TXT and the message files are (an existing "
                 "directory); the current directory unless given")
      ->type_name("DIR");
  app.add_flag("--desktop", cl.desktop,
               "as the desktop entry starts it: unless --station-dir says otherwise, the station "
               "files are in $XDG_DATA_HOME/feldhell (~/.local/share/feldhell), made on the first "
               "start");
}

// --rx-ppm auto (in any case): the correction is found from the band (dsp/clock_estimator.h).
bool IsAutoPpm(const std::string& value) { return value.size() == 4 && strncasecmp(value.c_str(), "auto", 4) == 0; }

// A value of the settings file, checked as the option checks it when the check needs nothing
// but the value; the rest is checked with the run's other options.
bool CheckSettingValue(const std::string& name, const std::string& value, std::string* why) {
  // The word auto has to pass before the table is searched, because kPpm would refuse it as no
  // number.
  if (name == "rx-ppm" && IsAutoPpm(value)) return true;
  // The names stand here without dashes, as the settings file writes them. An option given a
  // number rule in ReadValues needs its row here too, or a bad value in the file is not caught by
  // this check.
  const std::pair<const char*, const machine::NumberRule*> numbers[] = {
      {"duration", &kSeconds}, {"rx-ppm", &kPpm},   {"tx-ppm", &kPpm},    {"tx-timeout", &kTimeout},
      {"tx-tone", &kTone},     {"rx-tone", &kRxTone}, {"tx-shape", &kShape},  {"tx-level", &kLevel},
  };
  if (name == "rx-tone" && value == "auto") return true;
  // The first name that matches decides the answer. The parsed number is thrown away: this is a
  // check, and ReadValues converts the text again for the run. The dashes are put back so that the
  // message names the option as the command line does.
  for (const auto& [number, rule] : numbers) {
    double parsed = 0;
    if (name == number) return machine::ParseNumberOption("--" + name, value, *rule, &parsed, why);
  }
  // A trial parse into a target that is dropped. No rig model is looked up and no device is opened
  // here.
  if (name == "com1" || name == "com2") {
    host::PttTarget target;
    std::string problem;
    if (!host::ParsePttTarget(value, &target, &problem)) {
      *why = "--" + name + " " + value + ": " + problem;
      return false;
    }
  }
  // A name with no rule above is passed without an opinion on its value.
  return true;
}

// Which settings file the run reads, from the command line before it is parsed (CLI11 reads
// the file while it parses). Empty `path`: none. False when the choice is refused.
struct SettingsChoice {
  // May name a file that does not exist, when it is the default path and nothing has been saved
  // there; `read` tells the two cases apart.
  std::string path;
  // Decides two things: whether a missing file is an error, and whether --save-config writes to
  // this path or to the default one.
  bool given = false;  // by --config
  // While this is false, CLI11 is handed no file name of its own to read and the plan records no
  // settings path.
  bool read = false;   // there is a file to read
};

// Walks the raw arguments, since the parse has yet to happen, and knows --config in both
// spellings, as two arguments or joined with an equals sign. When it is given more than once, the
// last one stands. The file is then looked at with stat and access, so that an unreadable one is
// refused here in plain words rather than from within the parse.
bool ChooseSettings(int argc, char** argv, SettingsChoice* choice) {
  bool none = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // After a bare -- the arguments are no longer options, so the search stops there.
    if (arg == "--") break;
    if (arg == "--no-config") none = true;
    if (arg == "--config" && i + 1 < argc) {
      // The increment steps over the value, so that a file name is not itself examined as an
      // option.
      choice->path = argv[++i];
      choice->given = true;
    } else if (arg.rfind("--config=", 0) == 0) {
      // Nine is the length of "--config=": from --config=my.conf this leaves my.conf.
      choice->path = arg.substr(9);
      choice->given = true;
    }
  }
  // Judged after the whole loop, so the two are refused together in whichever order they were
  // written.
  if (none && choice->given) {
    report::Say("--config reads a settings file and --no-config none: give one of them");
    return false;
  }
  if (!choice->given) choice->path = none ? std::string() : DefaultSettingsPath();
  if (choice->path.empty()) return true;
  struct stat info {};
  if (::stat(choice->path.c_str(), &info) != 0) {
    // Only the default file may be missing; one named by --config has to exist. Any other error,
    // such as a directory on the way that may not be searched, is reported for the default file as
    // well.
    if (errno == ENOENT && !choice->given) return true;  // no settings kept yet
    report::SayF("the settings file %s cannot be read: %s", choice->path.c_str(), std::strerror(errno));
    return false;
  }
  // The kind is tested first, and access is not called unless the file is a regular one. That
  // matters for the message below, which uses errno just in the case where access was the call
  // that failed. stat follows links, so a link to a regular file is accepted.
  if (!S_ISREG(info.st_mode) || ::access(choice->path.c_str(), R_OK) != 0) {
    report::SayF("the settings file %s cannot be read: %s", choice->path.c_str(),
                 S_ISREG(info.st_mode) ? std::strerror(errno) : "it is not a regular file");
    return false;
  }
  choice->read = true;
  return true;
}

// The station directory: --station-dir's, the desktop entry's (made on the first start), or
// the current directory (empty). False when it is refused.
bool ChooseStationDir(const CommandLine& cl, std::string* dir) {
  // An explicit --station-dir wins over --desktop and is never created, whereas the desktop's
  // directory is. When neither is given `dir` is left as it came, and an empty one means the
  // current directory.
  std::error_code error;
  if (!cl.station_dir.empty()) {
    if (!std::filesystem::is_directory(cl.station_dir, error)) {
      report::SayF("--station-dir %s: %s", cl.station_dir.c_str(),
                   Exists(cl.station_dir) ? "not a directory" : "no such directory (make it first)");
      return false;
    }
    *dir = cl.station_dir;
    return true;
  }
  if (!cl.desktop) return true;
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  // A relative XDG_DATA_HOME is passed over as if it were not set, and HOME is used instead. With
  // XDG_DATA_HOME=/data the result is /data/feldhell; without it, HOME=/h gives
  // /h/.local/share/feldhell.
  if (data != nullptr && data[0] == '/') {
    base = data;
  } else if (home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.local/share";
  } else {
    report::Say("--desktop keeps the station files under $XDG_DATA_HOME or $HOME, and neither is set");
    return false;
  }
  *dir = base + "/feldhell";
  // Missing parents are made as well, so this works in a new home without .local/share. The
  // message about it appears on the run that made the directory and not on later ones.
  if (!std::filesystem::is_directory(*dir, error)) {
    std::filesystem::create_directories(*dir, error);
    if (error) {
      report::SayF("cannot make the station directory %s: %s", dir->c_str(), error.message().c_str());
      return false;
    }
    report::SayF("made the station directory %s", dir->c_str());
  }
  return true;
}

// A station directory that cannot take a new file: without a station file there, the program
// could neither keep a call sign nor run; with one, what it saves later fails.
bool CheckStationDir(const std::string& dir) {
  // Used in the messages alone. An empty `dir` would tell the user nothing, so the current
  // directory is spelled out in its place.
  const std::string shown = dir.empty() ? std::filesystem::current_path().string() : dir;
  // The slash is added just when there is a directory: /data gives /data/CALLSIGN.TXT, and an
  // empty `dir` gives the bare name. Adding it regardless would point at the root of the file
  // system.
  const std::string station_file = (dir.empty() ? std::string() : dir + "/") + "CALLSIGN.TXT";
  const std::string temporary = host::TemporaryPathBeside(station_file);
  // Really creating a file is a stronger test than reading permission bits: a full disk shows up
  // here too. The file is closed and removed at once, so a successful check leaves nothing behind.
  const int fd = host::CreateTemporary(temporary);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return true;
  }
  // Copied before anything else is called, because access below may overwrite errno and the
  // message would then give the wrong reason.
  const std::string reason = std::strerror(errno);
  // With a station file in place the run goes on after a warning, since the file can still be used
  // as it is. Without one the function falls through to the refusal.
  if (::access(station_file.c_str(), F_OK) == 0) {
    report::SayF("the station directory %s is not writable (%s): the station and message files "
                 "there are read, and changes to them cannot be saved",
                 shown.c_str(), reason.c_str());
    return true;
  }
  report::SayF("the station directory %s is not writable (%s), so the station file CALLSIGN.TXT "
               "cannot be made there: run feldhell in a directory of your own, or give "
               "--station-dir DIR",
               shown.c_str(), reason.c_str());
  return false;
}

// What CLI11 refused, in one sentence of our own that names the option.
std::string InOurWords(const CLI::App& app, const CLI::ParseError& error) {
  // Sorts the error by its CLI11 type and takes the option's name out of the message text. It
  // therefore leans on the wording of the library: where the text does not have the expected
  // shape, the function falls through to the last line and gives CLI11's own message unchanged.
  const std::string what = error.what();
  // Guards the lookups below, whose names are cut out of a message and may be any piece of text.
  // One without the leading dashes, or one that CLI11 does not know, gives null.
  const auto option_named = [&](const std::string& name) -> const CLI::Option* {
    return name.rfind("--", 0) == 0 ? app.get_option_no_throw(name) : nullptr;
  };
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // An unknown long option is looked for first among the leftovers, as it explains more than a
    // stray word, which may be no more than the value that followed it.
    for (const std::string& extra : app.remaining()) {
      if (extra.rfind("--", 0) == 0) {
        // Cuts the dashes and any value off. In --tx-tonne=900 the equals sign is at index 10, so
        // 10 - 2 = 8 characters are taken from index 2, which leaves tx-tonne. Without an equals
        // sign the rest of the word is taken.
        const std::string name = extra.substr(2, extra.find('=') == std::string::npos ? std::string::npos : extra.find('=') - 2);
        const std::string nearest = NearestOption(app, name);
        return "no option --" + name + (nearest.empty() ? std::string() : " (did you mean --" + nearest + "?)");
      }
    }
    const std::vector<std::string> extras = app.remaining();
    return "'" + (extras.empty() ? what : extras.front()) + "' is no option (options begin with --; see --help)";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // The name is taken to be what stands before the first colon; option_named then decides
    // whether it really is one.
    const std::string name = what.substr(0, what.find(':'));
    if (const CLI::Option* option = option_named(name)) {
      // An expected maximum of zero marks a switch, so the mismatch was a value too many; for
      // other options it is a missing value, and the type name shows what kind is wanted.
      if (option->get_expected_max() == 0) return name + " takes no value";
      return name + " takes a value: " + name + " " + option->get_type_name();
    }
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    const std::string prefix = "Could not convert: ";
    if (what.rfind(prefix, 0) == 0) {
      const std::string rest = what.substr(prefix.size());
      // Worked through, "Could not convert: --headless = yes" gives the name --headless and the
      // value yes, and as that option expects no value the user reads that it is a switch. If
      // there is no " = ", the whole rest is the name and the value is empty.
      const std::string name = rest.substr(0, rest.find(" = "));
      const std::string value = rest.find(" = ") == std::string::npos ? std::string() : rest.substr(rest.find(" = ") + 3);
      if (const CLI::Option* option = option_named(name); option != nullptr && option->get_expected_max() == 0) {
        return name + " is a switch: it takes no value, not '" + value + "'";
      }
      return name + " cannot take '" + value + "'";
    }
  }
  return what;
}

// A long option written with one dash (-headless) would be read by CLI11 as short options:
// -h, and the help. Refused, with its right spelling.
bool RefuseOneDash(const CLI::App& app, int argc, char** argv) {
  // Needs the options registered first, since it asks `app` which names exist and which of them
  // take a value. It has to run ahead of the parse, where the mistaken spelling would already have
  // had its effect. The first offender ends the search.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return true;
    // Passes over what cannot be a misspelt long option: a lone dash and short options such as -h
    // (under three characters), words with two dashes, and negative numbers, as in --tx-level -40,
    // whose second character is no letter.
    if (arg.size() < 3 || arg[0] != '-' || arg[1] == '-' || !std::isalpha(static_cast<unsigned char>(arg[1]))) continue;
    // The value of the option before it (a key script named -x) is its own.
    if (i > 1) {
      // The argument before owns this one when it is a known long option that takes a value and
      // has not had it joined on by an equals sign. After a switch such as --fast the word stands
      // on its own and is judged.
      const std::string before = argv[i - 1];
      const CLI::Option* option = before.rfind("--", 0) == 0 && before.find('=') == std::string::npos
                                      ? app.get_option_no_throw(before)
                                      : nullptr;
      if (option != nullptr && option->get_expected_max() > 0) continue;
    }
    // From -audio-in=demo the name is audio-in: the equals sign is at index 9, so 9 - 1 = 8
    // characters are taken from index 1.
    const std::string name = arg.substr(1, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 1);
    if (app.get_option_no_throw("--" + name) != nullptr) {
      // The suggestion keeps the value, so -audio-in=demo is answered with --audio-in=demo, ready
      // to be typed again.
      report::SayF("%s: a long option takes two dashes: --%s", arg.c_str(), arg.substr(1).c_str());
    } else {
      const std::string nearest = NearestOption(app, name);
      report::SayF("no option %s (options begin with --%s)", arg.c_str(),
                   nearest.empty() ? "" : ("; did you mean --" + nearest + "?").c_str());
    }
    return false;
  }
  return true;
}

// The numbers, the snapshots and the picture files. False when one is refused.
bool ReadValues(Plan& plan, double* duration_s, double* tx_tone_hz, double* rx_tone_hz, double* tx_shape_ms) {
  // Results go partly into the plan and partly through the four pointers, for values the caller
  // still has to work on. A number whose option was not given is not written. The first refusal
  // returns at once, leaving the plan partly filled, and the caller then ends the run.
  CommandLine& cl = plan.cl;
  const NumberOption numbers[] = {
      {"--duration", &cl.duration, &kSeconds, duration_s},
      {"--rx-ppm", &cl.rx_ppm, &kPpm, &plan.rx_ppm},
      {"--tx-ppm", &cl.tx_ppm, &kPpm, &plan.tx_ppm},
      {"--tx-timeout", &cl.tx_timeout, &kTimeout, &plan.tx_timeout_s},
      {"--tx-tone", &cl.tx_tone, &kTone, tx_tone_hz},
      {"--rx-tone", cl.rx_tone == "auto" ? &kNoText : &cl.rx_tone, &kRxTone, rx_tone_hz},
      {"--tx-shape", &cl.tx_shape, &kShape, tx_shape_ms},
      {"--tx-level", &cl.tx_level, &kLevel, &plan.tx_level_db},
  };
  // Set ahead of the loop, which relies on it to leave the word auto out of the conversion.
  plan.rx_ppm_auto = IsAutoPpm(cl.rx_ppm);
  for (const NumberOption& number : numbers) {
    std::string error;
    // The row is recognised by where its result goes, not by its name, so the --rx-ppm row must go
    // on pointing at plan.rx_ppm.
    if (number.value == &plan.rx_ppm && plan.rx_ppm_auto) continue;
    if (!number.text->empty() &&
        !machine::ParseNumberOption(number.name, *number.text, *number.rule, number.value, &error)) {
      report::Say(error);
      return false;
    }
  }

  // Pictures are PNGs, whatever else a name's extension might promise.
  for (const auto& s : cl.snaps) {
    // Snapshots are parsed before the list of pictures is made, because that list takes their
    // paths from the plan.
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
  // Each snapshot joins the list, so one loop puts the same questions to every picture the run
  // will write.
  for (const auto& snap : plan.snaps) pictures.emplace_back("--snap", snap.path);
  for (const auto& [option, path] : pictures) {
    if (!path.empty() && !machine::HasExtension(path, ".png")) {
      report::SayF("%s saves a PNG: '%s' does not end in .png", option, path.c_str());
      return false;
    }
    // A picture takes the place of the file of its name; a FIFO or a device there would be
    // replaced, or waited on for a reader, neither of which its owner wants.
    struct stat info {};
    // A path where nothing exists yet makes stat fail and so passes: the picture will be a new
    // file.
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
    // Asked before the path check, since the name that stands for standard output is no file to
    // look for.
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
  // Sorts both ends into device, file or neither, and the rest of the plan depends on it. In real
  // time a name that is no keyword is a recording if it exists on disk and otherwise a capture
  // device; with --fast it is a recording whether it exists or not. Options that have nothing to
  // act on are mentioned and the run goes on; an output that cannot be used is refused.
  CommandLine& cl = plan.cl;
  // Heard by default when it runs in real time; virtual time plays into no device.
  if (cl.audio_out.empty()) cl.audio_out = cl.fast ? "none" : "default";

  // Virtual time cannot follow a sound card: there every name but the keywords is a file.
  plan.capture_device = !cl.fast && plan.options.card_present &&
                        (cl.audio_in == "default" || (!IsInputKeyword(cl.audio_in) && !Exists(cl.audio_in)));
  // Both flags are false for the built-in sources and for an absent card. At most one of them can
  // be true.
  plan.recording = plan.options.card_present && !plan.capture_device && !IsInputKeyword(cl.audio_in);
  // A name is a file only when it says so: anything else is a device, which virtual time
  // cannot drive.
  plan.playback_device = cl.audio_out != "none" && !machine::HasExtension(cl.audio_out, ".wav");
  // A name that is plainly a file of another kind is no device to look for.
  if (plan.playback_device && LooksLikeAnAudioFile(cl.audio_out)) {
    // This comes before the test for --fast, so a name such as out.mp3 gets the message about the
    // file's kind in either mode.
    report::SayF("--audio-out writes WAV files only (a name ending in .wav), not '%s'", cl.audio_out.c_str());
    return false;
  }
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
    // Cleared so that the plan does not go on asking for a correction that has no station to
    // follow.
    plan.rx_ppm_auto = false;
  }
  const bool automatic = cl.rx_tone == "auto";
  // Set for a number alone. With auto it stays unset, and the tuning is told of the search
  // separately.
  if (!cl.rx_tone.empty() && !automatic) plan.rx_station_hz = rx_tone_hz;
  if ((plan.rx_station_hz || automatic) && !plan.capture_device && !plan.recording) {
    // Both texts hold exactly one %s, for the one argument they share; a change to either has to
    // keep that.
    report::SayF(automatic ? "--rx-tone auto finds a station in a capture device or a recording; '%s' is neither: "
                             "nothing to tune"
                           : "--rx-tone moves the sound of a capture device or a recording; '%s' is neither",
                 cl.audio_in.c_str());
  }
  // The output's own filters, before the keying lines are mapped: a sound card's output is
  // heard their delay later, and the lines are held for it.
  if (!cl.tx_tone.empty() || tx_shape_ms > 0) {
    // Only what was asked for is worth a word: the default edges with no output are none.
    if (cl.audio_out == "none") {
      // The default edges bring every plain run into this branch, so the words are kept for an
      // option that was really given. If both were given, --tx-tone is the one named.
      if (!cl.tx_tone.empty() || !cl.tx_shape.empty()) {
        report::SayF("--%s changes the card's output, and --audio-out is none",
                     cl.tx_tone.empty() ? "tx-shape" : "tx-tone");
      }
    } else {
      // Left without a value when no tone was asked for, which tells the filter to shape the edges
      // and leave the pitch alone. With --tx-shape 0 and no --tx-tone the filter is not made at
      // all.
      std::optional<double> tone_hz;
      if (!cl.tx_tone.empty()) tone_hz = tx_tone_hz;
      plan.tx_filter = std::make_unique<dsp::TransmitFilter>(static_cast<int>(tx_shape_ms), tone_hz,
                                                                 plan.program.chip_tone_hz);
    }
  }
  if (plan.tx_level_db != 0) {
    if (cl.audio_out == "none") {
      report::Say("--tx-level changes the card's output, and --audio-out is none");
    } else {
      // Gains in dB add to the peak levels. With +22 and the levels given in the option's help,
      // -38.1 + 22 = -16.1 dBFS at the start-up volumes and -28.1 + 22 = -6.1 dBFS at the loudest.
      report::SayF("--tx-level %+g dB: the tone peaks at %.1f dBFS at the start-up volumes, %.1f dBFS with the "
                   "master volume at 0 dB",
                   plan.tx_level_db, dsp::LevelSink::kStartUpPeakDbfs + plan.tx_level_db,
                   dsp::LevelSink::kLoudestPeakDbfs + plan.tx_level_db);
    }
  }
  if (plan.tx_ppm != 0 && !plan.playback_device) {
    report::SayF("--tx-ppm corrects a playback device's clock; '%s' is none", cl.audio_out.c_str());
  }
  return true;
}

}  // namespace

// An empty result means that the plan is complete and the run can start; a number is the exit code
// to end with at once, 0 after a listing, a save, or the help, and kExitBadInput after a refusal.
// In the second case the plan may be half filled and is not to be used.
std::optional<int> ReadCommandLine(int argc, char** argv, Plan* plan) {
  CommandLine& cl = plan->cl;
  CLI::App app{report::Line("a Feld-Hell transceiver"), "feldhell"};
  AddOptions(app, cl);
  if (!RefuseOneDash(app, argc, argv)) return kExitBadInput;
  SettingsChoice settings;
  // Has to come before set_config, which needs the path, and before the parse, during which the
  // file is read.
  if (!ChooseSettings(argc, argv, &settings)) return kExitBadInput;
  app.set_config("--config", settings.read ? settings.path : std::string(),
                 "FILE the settings file to read, in place of " +
                     (DefaultSettingsPath().empty() ? std::string("the default") : DefaultSettingsPath()) +
                     ": lines of 'name = value', the long options without their dashes; the "
                     "command line wins")
      ->type_name("FILE");
  // The formatter is given CheckSettingValue so that a bad value in the file is found while it is
  // read, with the file's path at hand for the message. It also holds a pointer to `app`, so the
  // two must live together.
  app.config_formatter(std::make_shared<SettingsFormat>(&app, settings.path, CheckSettingValue));
  try {
    // Settings errors have a handler of their own because their text is already fit to be shown,
    // while CLI11's errors go through InOurWords first.
    app.parse(argc, argv);
  } catch (const BadSettings& e) {
    report::Say(e.what());
    return kExitBadInput;
  } catch (const CLI::ParseError& e) {
    // --help and --version: CLI11's own text, on standard output.
    if (e.get_exit_code() == 0) return app.exit(e);
    report::Say(InOurWords(app, e));
    return kExitBadInput;
  }
  // An empty value is no value: read as one, it would stand for the option not given at all.
  for (const CLI::Option* option : app.get_options()) {
    // A switch has no value that the user could have left empty.
    if (option->get_type_size_max() == 0) continue;  // a flag
    for (const std::string& value : option->results()) {
      if (value.empty()) {
        report::SayF("%s takes a value, not an empty one", option->get_name().c_str());
        return kExitBadInput;
      }
    }
  }
  // Recorded when a file was really read, not merely chosen.
  if (settings.read) plan->settings_path = settings.path;
  if (cl.save_config) {
    // With --no-config the chosen path is empty, so the default one is asked for again here. That
    // lets the two switches be used together: nothing is read, and the file is still written.
    const std::string path = settings.given ? settings.path : DefaultSettingsPath();
    std::string why;
    if (path.empty()) {
      report::Say("--save-config has nowhere to write: neither XDG_CONFIG_HOME nor HOME is set (give --config FILE)");
      return kExitBadInput;
    }
    if (!SaveSettings(path, app.config_to_str(), &why)) {
      report::Say(why);
      return kExitBadInput;
    }
    report::SayF("saved the settings to %s", path.c_str());
    return 0;
  }
  // The listings come after the parse, so a mistake in the options or the settings file is
  // reported in their place.
  if (cl.list_audio) return ListAudio();
  if (cl.list_rigs) return ListRigs();
  if (!ReadPttTarget("--com1", cl.com1, &plan->com1) || !ReadPttTarget("--com2", cl.com2, &plan->com2))
    return kExitBadInput;
  if (!cl.station_port.empty()) {
    const std::optional<std::string> port = ParseStationPort(cl.station_port);
    if (!port) {
      report::SayF("--station-port takes NONE, COM1 or COM2, not '%s'", cl.station_port.c_str());
      return kExitBadInput;
    }
    plan->station_port = *port;
  }
  // Refused rather than mentioned, because the picture asked for could never be made.
  if (cl.headless && !cl.window_shot.empty()) {
    report::Say("--window-shot saves the window's picture; --headless has no window");
    return kExitBadInput;
  }

  // The value -1 means not given. kSeconds starts at 0, so no accepted duration can be mistaken
  // for it, and a duration of 0 still counts as one.
  double duration_s = -1;
  double tx_tone_hz = 0;
  double rx_tone_hz = 0;
  // Stands unless --tx-shape was given, as ReadValues leaves it alone otherwise.
  double tx_shape_ms = kDefaultShapeMs;
  if (!ReadValues(*plan, &duration_s, &tx_tone_hz, &rx_tone_hz, &tx_shape_ms)) return kExitBadInput;

  machine::Options& options = plan->options;
  // The directory is chosen, and for --desktop made, before it is tested; the second call does not
  // happen if the first refuses.
  if (!ChooseStationDir(cl, &options.files_dir) || !CheckStationDir(options.files_dir)) return kExitBadInput;
  options.fast = cl.fast;
  options.thread_start = host::GuardThisThread;
  if (duration_s >= 0) options.duration_s = duration_s;
  // Must be set before ReadAudioPaths, which uses it to tell whether there is any input to sort.
  options.card_present = cl.audio_in != "none";
  options.report = report::Say;
  if (cl.sb_base == "0x220" || cl.sb_base == "0x240" || cl.sb_base == "0x260" ||
      cl.sb_base == "0x280") {
    // The text is one of the four accepted ones by now, so the conversion cannot throw. Base 16
    // accepts the 0x in front: 0x220 becomes 544.
    options.sb_base = static_cast<unsigned>(std::stoul(cl.sb_base, nullptr, 16));
  } else {
    report::SayF("--sb-base must be 0x220, 0x240, 0x260 or 0x280, not '%s'", cl.sb_base.c_str());
    return kExitBadInput;
  }

  if (!ReadAudioPaths(*plan, tx_tone_hz, rx_tone_hz, tx_shape_ms)) return kExitBadInput;
  // The search needs sound from outside. With a built-in source or no card, auto has already been
  // answered with a message, and the tuning is made as if it had not been asked for.
  const bool automatic = cl.rx_tone == "auto" && (plan->capture_device || plan->recording);
  plan->tuning = std::make_shared<dsp::Tuning>(
      plan->program.pass_band.centre_hz(machine::kTickRateHz), plan->rx_station_hz,
      cl.tx_tone.empty() ? std::nullopt : std::optional<double>(tx_tone_hz), automatic);
  if (automatic) {
    // Shares the plan's tuning object rather than a copy, so what it finds is seen by whoever else
    // holds that object.
    plan->station_finder =
        std::make_shared<dsp::StationFinder>(plan->tuning, [](const std::string& message) { report::Say(message); });
  }

  if (!cl.keys.empty()) {
    // The script reader reports trouble by throwing; it is caught here so that the user gets one
    // sentence and the usual exit code.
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
  // With --fast --audio-in demo, a script whose last key is Esc sets this flag and no window is
  // needed; without such a script the next flag is set instead. A --duration makes the run finite,
  // and both stay false.
  plan->ends_with_script = endless && plan->script && plan->script->EndsWithEsc();
  plan->needs_window_to_end = endless && !plan->ends_with_script;
  // The display is asked about when --headless was not given. If there is one the run may start,
  // and the flag stays in the plan to say that a window is its one way to end.
  if (plan->needs_window_to_end && (cl.headless || !host::SdlWindow::DisplayAvailable(nullptr))) {
    return RefuseEndless(*plan);
  }
  return std::nullopt;
}

// Stands outside the unnamed namespace, so the refusal can be given from elsewhere in the program
// with the same words and exit code.
int RefuseEndless(const Plan& plan) {
  report::SayF("--fast with --audio-in %s never ends without a window: give --duration "
               "or a key script whose last key is Esc",
               plan.cl.audio_in.c_str());
  return kExitBadInput;
}

}  // namespace entry
