// The command line: what feldhell takes, and the run it asks for, read and checked before
// anything is built. Every refusal is said on standard error and ends the run with
// kExitBadInput.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/radio/hamlib_ptt.h"
#include "host/control/key_script.h"
#include "dsp/audio_waterfall.h"
#include "dsp/clock_estimator.h"
#include "dsp/tone_filters.h"
#include "dsp/station_finder.h"
#include "dsp/tuning.h"
#include "entry/program_view.h"
#include "machine/machine.h"
#include "host/files/snapshot_schedule.h"

namespace entry {

// The keying's edges unless --tx-shape says otherwise: 2 ms raised cosines, clean on the air.
inline constexpr double kDefaultShapeMs = 2;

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
  std::string text_out;  // "-": standard output
  std::string trace_ports;
  std::string sb_base = "0x220";
  std::string duration;  // none: no end
  std::string audio_out;  // empty: the playback device in real time, none with --fast
  bool no_fm = false;
  std::string com1 = "/dev/ttyS0";
  std::string com2 = "/dev/ttyS1";
  std::string station_port;  // empty: the station file's port as it stands
  bool list_audio = false;
  bool list_rigs = false;
  bool audio_stats = false;
  std::string rx_ppm = "0";
  std::string tx_ppm = "0";
  std::string tx_tone;  // empty: the card's own tone
  std::string rx_tone;  // empty: no shift; "auto": the station finder
  std::string tx_shape;  // empty: kDefaultShapeMs
  std::string tx_level = "0";
  std::string tx_timeout = "600";
  // The settings file: --config's, else the default one; none with --no-config.
  std::string config;
  bool no_config = false;
  bool save_config = false;
  // Where the station file and the message files are: the current directory unless given.
  std::string station_dir;
  bool desktop = false;
};

// The run the command line asks for, its values read and checked.
struct Plan {
  CommandLine cl;  // audio_out filled in with its default
  host::PttTarget com1;
  host::PttTarget com2;
  // --station-port in capitals (NONE, COM1, COM2); empty when not given.
  std::string station_port;
  double rx_ppm = 0;  // 0 with --rx-ppm auto
  bool rx_ppm_auto = false;  // --rx-ppm auto, with a capture device or a recording
  double tx_ppm = 0;
  double tx_timeout_s = 0;
  double tx_level_db = 0;  // --tx-level: 0, the card's own level
  std::vector<host::SnapshotSchedule::Request> snaps;
  machine::Options options;
  // Where the card's sound comes from and goes to.
  bool capture_device = false;
  bool recording = false;
  bool playback_device = false;
  std::optional<double> rx_station_hz;  // --rx-tone
  // --rx-tone auto: the finder that tunes the receiver, fed by the capture path.
  std::shared_ptr<dsp::StationFinder> station_finder;
  // Where the receiver listens and the transmitter sends, and the waterfall's rows of the
  // captured sound: shared by the capture paths, the window, the terminal and the playback.
  std::shared_ptr<dsp::Tuning> tuning;
  std::shared_ptr<dsp::AudioWaterfall> band_spectrum = std::make_shared<dsp::AudioWaterfall>();
  // --rx-ppm auto's correction, and whether it has settled (state().following: it is on).
  std::shared_ptr<dsp::ClockEstimate> clock_estimate = std::make_shared<dsp::ClockEstimate>();
  // What the hosts are told of the program.
  machine::ProgramView program = ViewOfProgram();
  // The output's own filters (--tx-tone, --tx-shape); none without them.
  std::unique_ptr<dsp::TransmitFilter> tx_filter;
  std::unique_ptr<host::KeyScript> script;
  // The settings file read (empty: none).
  std::string settings_path;
  // On virtual time an endless input with nothing else to end the run: only a window can.
  bool needs_window_to_end = false;
  // On virtual time an endless input whose one end is the key script's last Esc: unless a
  // window can end it, the run is ended, and refused, when the script runs out without
  // ending the program.
  bool ends_with_script = false;
};

// Reads and checks the command line into `plan`. Returns the exit code when the run ends
// here: after --help, --version, --list-audio or --list-rigs, and on anything it refuses.
std::optional<int> ReadCommandLine(int argc, char** argv, Plan* plan);

// Says that the run would never end (needs_window_to_end, and no window) and returns the exit
// code for it.
int RefuseEndless(const Plan& plan);

}  // namespace entry
