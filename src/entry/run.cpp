#include "entry/run.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program/app/program.h"
#include "dsp/output_level.h"
#include "entry/demo.h"
#include "entry/reader_font.h"
#include "entry/keying.h"
#include "entry/station_port.h"
#include "program/include/pword.h"
#include "machine/card_output.h"
#include "host/audio/audio_sources.h"
#include "host/files/port_trace.h"
#include "host/audio/sdl_audio.h"
#include "host/window/sdl_window.h"
#include "host/radio/serial.h"
#include "host/band/tape.h"
#include "host/terminal/terminal_keys.h"
#include "host/terminal/terminal_screen.h"
#include "host/band/text_log.h"
#include "host/radio/transmit_watch.h"
#include "host/audio/wav_sink.h"
#include "machine/opl2.h"
#include "machine/uart.h"
#include "host/files/snapshot.h"
#include "machine/vga.h"
#include "program/tx/keyer.h"
#include "report/report.h"

namespace entry {
namespace {

using machine::kExitBadInput;

// How long a run may take to end once a stop signal asks it to: the outputs it could not
// finish by then are left as they are.
constexpr std::chrono::milliseconds kStopBound{750};

// Takes the window away from the rigs' warnings before the window goes.
struct ShownIn {
  ~ShownIn() {
    if (notices) notices->ShowIn(nullptr);
  }
  std::shared_ptr<RigNotices> notices;
};

// The hosts of a run that are not the machine's own. The last made goes first: the sound card
// before the machine, whose ticks its callbacks run; the window before the sound card.
struct Hosts {
  std::unique_ptr<host::SdlAudio> sound;
  std::shared_ptr<machine::Opl2> fm;
  std::unique_ptr<host::PortTrace> trace;
  // Shared with the tape, which tells it of every line.
  std::shared_ptr<host::TextLog> text_log;
  std::unique_ptr<host::SdlWindow> window;
  // What every port's keying lines pass through, for the watchdog to hold them low.
  std::shared_ptr<host::KeyingGate> gate = std::make_shared<host::KeyingGate>();
  ShownIn rig_notices_shown;
  std::unique_ptr<host::TransmitWatch> watch;
  // The look at each target the command line names, as the run starts.
  std::vector<std::unique_ptr<host::PttCheck>> ptt_checks;
  // The tone each transmission is sent on once the receiver has been tuned (none with
  // --tx-tone, or without an output or anything to tune).
  std::shared_ptr<dsp::AnswerTone> answer;
  // Shared with the rigs, which the machine keeps for longer.
  std::shared_ptr<RigNotices> rig_notices = std::make_shared<RigNotices>();
};

// Where a station moved by --rx-tone goes: the middle of the receiver's pass band.
double PassBandHz(const Plan& plan) { return plan.program.pass_band.centre_hz(machine::kTickRateHz); }

// The inputs that need no sound card; on virtual time `default` is the demo too. A recording
// takes --rx-ppm and --rx-tone.
std::unique_ptr<machine::AudioInput> OpenAudioInput(const std::string& source, double ppm,
                                                    std::optional<double> station_hz, double pass_band_hz,
                                                    std::shared_ptr<dsp::AudioWaterfall> spectrum,
                                                    std::shared_ptr<dsp::ClockEstimate> clock,
                                                    std::shared_ptr<dsp::Tuning> tuning = nullptr,
                                                    std::shared_ptr<dsp::StationFinder> finder = nullptr) {
  if (source == "default" || source == "demo") return MakeDemoInput();
  if (source == "silence") return std::make_unique<host::SilenceInput>();
  auto file = std::make_unique<host::FileInput>(source, ppm, station_hz, pass_band_hz, std::move(clock));
  file->SetBandRows(std::move(spectrum));
  file->FollowTuning(std::move(tuning), std::move(finder));
  return file;
}

// One serial port: the UART the program sees, and what its RTS keys: a tty whose lines follow
// it, or a rig's PTT through hamlib. The machine owns both for the run.
// `output_delay`, with a sound card's output, holds each drop of the lines until the sound
// sent before it has been heard.
void MapSerialPort(machine::Machine& m, uint16_t base, const host::PttTarget& target, const char* name,
                   host::KeyingGate& gate, const std::shared_ptr<RigNotices>& notices,
                   host::HeldRelease::Delay output_delay = {}) {
  std::shared_ptr<machine::SerialLines> lines = MakeKeyingLines(target, name, notices);
  if (output_delay) lines = std::make_shared<host::HeldRelease>(lines, std::move(output_delay));
  lines = gate.Wrap(std::move(lines));
  auto uart = std::make_shared<machine::Uart>(base, lines.get());
  uart->Attach(m.ports());
  m.AddDevice(lines);
  m.AddDevice(uart);
}

// The key script, the FM chip and the serial ports.
void AttachDevices(machine::Machine& m, Plan& plan, Hosts& hosts) {
  if (plan.script) m.AddKeySource(std::move(plan.script));

  // The YM3812 emulator renders the output rate itself, so a write is heard at its sample.
  if (!plan.cl.no_fm) {
    hosts.fm = std::make_shared<machine::Opl2>(machine::AudioOut::kRateHz);
    m.ports().Map(machine::Opl2::kBasePort, machine::Opl2::kLastPort, hosts.fm.get());
    m.AddDevice(hosts.fm);
  }

  // Answering where the station calls: the output goes through a filter that can move the
  // tone, which does nothing (not even delay) until the receiver is tuned.
  if (plan.cl.tx_tone.empty() && plan.cl.audio_out != "none" && (plan.capture_device || plan.recording)) {
    hosts.answer = std::make_shared<dsp::AnswerTone>();
    if (!plan.tx_filter)
      plan.tx_filter = std::make_unique<dsp::TransmitFilter>(0, std::nullopt, plan.program.chip_tone_hz);
  }
  host::HeldRelease::Delay output_delay;
  if (plan.playback_device) {
    const std::size_t filter_samples = plan.tx_filter ? plan.tx_filter->delay() : 0;
    output_delay = hosts.sound->OutputDelay(
        m, std::chrono::nanoseconds(filter_samples * 1000000000 / machine::AudioOut::kRateHz));
    if (hosts.answer) {
      output_delay = [base = std::move(output_delay), answer = hosts.answer] {
        return base() + std::chrono::nanoseconds(answer->added_delay() * 1000000000 / machine::AudioOut::kRateHz);
      };
    }
  }
  MapSerialPort(m, machine::Uart::kCom1Base, plan.com1, "COM1", *hosts.gate, hosts.rig_notices, output_delay);
  MapSerialPort(m, machine::Uart::kCom2Base, plan.com2, "COM2", *hosts.gate, hosts.rig_notices, output_delay);
}

// The card's output into a WAV file (--audio-out PATH.wav).
std::optional<int> AttachOutputFile(machine::Machine& m, Plan& plan, Hosts& hosts) {
  try {
    std::unique_ptr<machine::AudioSink> sink =
        std::make_unique<host::WavSink>(plan.cl.audio_out, machine::AudioOut::kRateHz, m.error_report());
    if (plan.tx_level_db != 0) sink = std::make_unique<dsp::LevelSink>(std::move(sink), plan.tx_level_db);
    // A file keeps every sample where the stage rendered it: the filters' delay is taken out.
    if (plan.tx_filter) {
      auto filtered = std::make_unique<dsp::FilteredSink>(std::move(sink), std::move(plan.tx_filter), true);
      filtered->Answer(hosts.answer);
      sink = std::move(filtered);
    }
    machine::AudioOut::Attach(m, hosts.fm.get(), std::move(sink));
  } catch (const std::exception& e) {
    report::Say(e.what());
    return kExitBadInput;
  }
  return std::nullopt;
}

// The port trace and the snapshots at given times.
std::optional<int> AttachRecorders(machine::Machine& m, Plan& plan, Hosts& hosts) {
  if (!plan.cl.trace_ports.empty()) {
    try {
      hosts.trace = std::make_unique<host::PortTrace>(plan.cl.trace_ports, m.error_report(), plan.cl.fast);
    } catch (const std::exception& e) {
      report::Say(e.what());
      return kExitBadInput;
    }
    m.ports().SetTrace(
        [t = hosts.trace.get(), &m](uint16_t port, uint8_t value) { t->Write(m.micros(), port, value); });
  }

  if (!plan.snaps.empty()) {
    m.AddTickHook(std::make_unique<host::SnapshotSchedule>(m.vga(), plan.snaps, m.error_report()));
  }

  // The text read from the band, from the program's own glyphs.
  if (!plan.cl.text_out.empty()) {
    host::TextLog::Settings settings;
    settings.make_reader = host::ReadWithFont(MakeReaderFont());
    settings.on_error = m.error_report();
    settings.thread_start = plan.options.thread_start;
    settings.give_way = !plan.cl.fast;
    try {
      hosts.text_log = std::make_shared<host::TextLog>(plan.cl.text_out, std::move(settings));
    } catch (const std::exception& e) {
      report::Say(e.what());
      return kExitBadInput;
    }
  }
  return std::nullopt;
}

// Where the screen is shown and the keys come from: the window, or else the terminal; the
// tape.
std::optional<int> AttachScreen(machine::Machine& m, Plan& plan, Hosts& hosts) {
  const CommandLine& cl = plan.cl;
  host::SdlAudio* sound = hosts.sound.get();
  // The window, unless --headless; without a display, say so once and go on headless. It is
  // made after the machine and the sound card, so that it goes first.
  if (!cl.headless) {
    std::string why;
    if (host::SdlWindow::DisplayAvailable(&why)) {
      try {
        hosts.window = std::make_unique<host::SdlWindow>(m, TitleNotice(sound ? sound->notice() : ""));
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    if (!hosts.window) report::SayF("%s: running headless", why.c_str());
    if (!hosts.window && !cl.window_shot.empty())
      m.ReportError("no window: --window-shot " + cl.window_shot + " is not saved");
  }
  host::SdlWindow* window = hosts.window.get();
  if (window) {
    if (sound) hosts.rig_notices->SoundNotice(sound->notice());
    const machine::ProgramView::PassBand& band = plan.program.pass_band;
    const double band_width_hz = (band.last_bin - band.first_bin + 1) * machine::kTickRateHz / band.transform_size;
    window->SetBand(plan.band_spectrum, plan.tuning, band_width_hz, plan.program.chip_tone_hz);
    if (plan.rx_ppm_auto) window->SetStatusExtra([clock = plan.clock_estimate] { return clock->Label(); });
    hosts.rig_notices->ShowIn(window);
    hosts.rig_notices_shown.notices = hosts.rig_notices;
  }
  if (plan.needs_window_to_end && !window) return RefuseEndless(plan);
  // The tape, for the file, the window's scrolling back and the text read. The text needs no
  // history: it has each line as it comes.
  host::TextLog* text_log = hosts.text_log.get();
  if (!cl.tape.empty() || window || text_log) {
    const host::Tape::History history =
        !cl.tape.empty() || window ? host::Tape::History::kKept : host::Tape::History::kNone;
    auto tape = std::make_unique<host::Tape>(
        m, plan.program.screen, cl.fast ? host::Tape::Clock::kMachine : host::Tape::Clock::kLocal, cl.tape, history);
    if (window) window->SetTape(tape->history(), plan.program.screen);
    if (text_log) tape->SetListener(hosts.text_log);
    tape->SetBandScale(plan.program.band_scale);
    tape->SetBandSignal(plan.program.band_signal);
    m.AddTickHook(std::move(tape));
  }
  if (window && text_log) text_log->SetShown([window](const std::string& readout) { window->SetReadout(readout); });
  if (window && sound) {
    sound->SetNoticeListener([notices = hosts.rig_notices](const std::string& notice) { notices->SoundNotice(notice); });
  }

  // Keys come from the window, the script, or else the terminal; with none the input has ended.
  if (!window && cl.keys.empty() && isatty(STDIN_FILENO)) {
    // The picture goes to the terminal only when standard output is one: never escape codes
    // into a redirected file, nor between the lines of text read when they go there. What the
    // terminal can draw is asked before its keys are read.
    const bool show = isatty(STDOUT_FILENO) && cl.text_out != host::kStandardOutputName;
    // The waterfall and the tuning from the terminal: its clicks and tuning keys.
    const machine::ProgramView::PassBand& band = plan.program.pass_band;
    auto tuner = std::make_shared<host::TerminalTuner>(
        plan.tuning, plan.band_spectrum, plan.program.chip_tone_hz,
        (band.last_bin - band.first_bin) * machine::kTickRateHz / band.transform_size);
    auto keys = std::make_unique<host::TerminalKeys>([&m] { m.RequestStop(); }, STDIN_FILENO,
                                                        show ? STDOUT_FILENO : -1, host::kTerminalQueryTimeoutMs,
                                                        host::TerminalKeys::Notice{}, tuner);
    const host::TerminalReply reply = keys->reply();
    m.AddKeySource(std::move(keys));
    // Said before the screen takes standard error, so that it is there after the run too.
    const std::string refused = host::RefusedAnswerMessage(reply);
    if (!refused.empty()) report::SayLines(refused);
    if (show) {
      host::TerminalScreen::Settings settings;
      settings.form = reply.sixel ? host::PictureForm::Sixel : host::PictureForm::Blocks;
      settings.colours = host::ColourFormFromEnvironment();
      settings.cell_width_px = reply.cell_width_px;
      settings.cell_height_px = reply.cell_height_px;
      settings.tuner = tuner;
      if (plan.rx_ppm_auto) tuner->SetStatusExtra([clock = plan.clock_estimate] { return clock->Label(); });
      auto screen =
          std::make_unique<host::TerminalScreen>(m.vga(), plan.program.screen, STDOUT_FILENO, std::move(settings));
      if (!refused.empty()) screen->AddMessage(refused);
      tuner->SetMessage([s = screen.get()](const std::string& line) { s->AddMessage(line); });
      // The sound card's notices go on the screen's status line; the machine keeps the screen
      // for longer than the sound card lives.
      if (sound) {
        sound->SetNoticeListener([notices = hosts.rig_notices](const std::string& notice) { notices->SoundNotice(notice); });
      }
      hosts.rig_notices->ShowOnTerminal(screen.get());
      if (text_log) text_log->SetShown([s = screen.get()](const std::string& readout) { s->SetReadout(readout); });
      m.AddTickHook(std::move(screen));
    }
  }
  return std::nullopt;
}

// --screenshot: the screen as the program left it, saved once every other host has seen the
// end of the run (the last hook added).
class ScreenshotAtEnd : public machine::TickHook {
 public:
  ScreenshotAtEnd(machine::Machine& m, std::string path) : machine_(m), path_(std::move(path)) {}
  void OnTick(uint64_t /*micros*/) override {}
  void OnEnd() override {
    std::string error;
    if (!host::SaveSnapshot(machine_.vga(), path_, &error)) machine_.ReportError(error);
  }

 private:
  machine::Machine& machine_;
  std::string path_;
};

// A run on virtual time whose one end is the key script's last Esc: when the script has run
// out and the program has not ended, the Esc only left a mode (transmit, a menu), and nothing
// else will ever end the run. It is ended then, and said to be a failure.
class ScriptEndWatch : public machine::TickHook {
 public:
  // The program takes a key within a few ticks, and its end takes no machine time; the
  // transmit watch's own Esc after the keys run out comes within 3 s. This is well beyond
  // both.
  static constexpr uint64_t kGraceMicros = 5000000;

  ScriptEndWatch(machine::Machine& m, const CommandLine& cl)
      : machine_(m),
        message_("--keys " + cl.keys + " ran out without ending the program: a --fast run with --audio-in " +
                 cl.audio_in + " then needs --duration") {}
  void OnTick(uint64_t micros) override {
    // A key still waiting, the watch's Esc too, is not yet the end of the input.
    if (!machine_.InputEnded()) {
      quiet_since_.reset();
      return;
    }
    if (!quiet_since_) quiet_since_ = micros;
    if (said_ || micros - *quiet_since_ < kGraceMicros) return;
    said_ = true;
    machine_.ReportError(message_);
    machine_.RequestStop();
  }

 private:
  machine::Machine& machine_;
  std::string message_;
  std::optional<uint64_t> quiet_since_;
  bool said_ = false;
};

// What the program said on the text screen before it failed also belongs on standard error:
// its rows without their trailing blanks, the empty ones left out.
void SayTextScreen(const machine::Vga& vga) {
  std::string rows = vga.mode() == machine::Vga::Mode::Text ? vga.TextRows() : std::string();
  std::string text;
  std::size_t start = 0;
  while (start < rows.size()) {
    std::size_t end = rows.find('\n', start);
    if (end == std::string::npos) end = rows.size();
    std::string line = rows.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\0')) line.pop_back();
    if (!line.empty()) text += line + "\n";
    start = end + 1;
  }
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

// Transmit mode ends by itself when the keys have run out or the watchdog bites; the
// watchdog's guard holds the lines low itself when the program cannot get there.
void WatchTransmissions(machine::Machine& m, const Plan& plan, Hosts& hosts) {
  hosts.watch = std::make_unique<host::TransmitWatch>(
      m, plan.program.transmitter,
      static_cast<uint64_t>(plan.tx_timeout_s * 1e6), [&hosts](const std::string& why) {
        report::Say(why);
        if (hosts.window) hosts.window->SetNotice(TitleNotice(why));
      },
      hosts.gate);
  m.SetIdleWatch([watch = hosts.watch.get(), answer = hosts.answer.get(), tuning = plan.tuning.get(), &m,
                  keyer = plan.program.transmitter.keyer] {
    watch->Check();
    if (answer) answer->Check(m.last_timer_handler() == keyer, *tuning);
  });
}

// After the run: the lines down, the trace closed, the window's last picture saved.
int FinishRun(machine::Machine& m, const Plan& plan, Hosts& hosts, host::StopSignals& signals, int code) {
  host::LowerAllLines();
  hosts.rig_notices->ShowOnTerminal(nullptr);
  if (hosts.trace) {
    m.ports().SetTrace(nullptr);
    hosts.trace->Close();
  }
  if (hosts.window && !plan.cl.window_shot.empty()) {
    std::string error;
    if (!hosts.window->SaveLastFrame(plan.cl.window_shot, &error)) m.ReportError(error);
  }
  // Stop signals are still taken while the trace and the window's picture are written out: a
  // reader that does not take the trace's last lines does not hold the end of the run.
  signals.Stop();
  // What failed after the run (the trace's last write, the window's picture) counts as what
  // failed during it.
  return code == 0 && m.errors_reported() ? kExitBadInput : code;
}

}  // namespace

// The sound card's devices are opened, started and stopped here, in this order: the capture,
// then (with the devices it waits for) the playback, the other hosts, the start just before
// the program runs and the stop as soon as it has ended.
int RunOnHosts(machine::Machine& m, Plan& plan, host::StopSignals& signals) {
  const CommandLine& cl = plan.cl;
  Hosts hosts;
  // After the machine, so that it goes first: its callbacks run the machine's ticks.
  if (plan.capture_device || plan.playback_device) hosts.sound = std::make_unique<host::SdlAudio>();
  host::SdlAudio* sound = hosts.sound.get();
  if (plan.rx_ppm_auto) {
    plan.clock_estimate->OnSettled([](double ppm) {
      report::SayF("the station's clock has settled at %+.0f ppm against ours: --rx-ppm %+.0f keeps its text upright",
                   ppm, ppm);
    });
  }

  try {
    if (plan.capture_device) {
      std::string name;  // empty: the system's default
      std::string error;
      if (cl.audio_in != "default" && !sound->Resolve(true, cl.audio_in, &name, &error)) {
        report::SayF("no file '%s', and %s", cl.audio_in.c_str(), error.c_str());
        return kExitBadInput;
      }
      sound->SetBandRows(plan.band_spectrum);
      sound->FollowTuning(plan.tuning, plan.station_finder);
      if (plan.rx_ppm_auto) sound->SetClockEstimate(plan.clock_estimate);
      std::unique_ptr<machine::AudioInput> input =
          sound->OpenCapture(name, plan.rx_ppm, m, &error, plan.rx_station_hz, PassBandHz(plan));
      if (input) {
        m.SetAudioInput(std::move(input));
      } else if (cl.audio_in == "default") {
        report::SayF("no capture device (%s): receiving the demo transmission", error.c_str());
        sound->SetFixedNotice("no capture device: demo input");
        m.SetAudioInput(MakeDemoInput());
      } else {
        report::SayF("cannot open the capture device '%s': %s", name.c_str(), error.c_str());
        return kExitBadInput;
      }
    } else if (plan.options.card_present) {
      m.SetAudioInput(OpenAudioInput(cl.audio_in, plan.rx_ppm, plan.rx_station_hz, PassBandHz(plan), plan.band_spectrum,
                                     plan.rx_ppm_auto ? plan.clock_estimate : nullptr, plan.tuning,
                                     plan.station_finder));
    }
  } catch (const std::exception& e) {
    report::Say(e.what());
    return kExitBadInput;
  }

  AttachDevices(m, plan, hosts);

  if (plan.playback_device) {
    std::string name;  // empty: the system's default
    std::string error;
    if (cl.audio_out != "default" && !sound->Resolve(false, cl.audio_out, &name, &error)) {
      report::Say(error);
      return kExitBadInput;
    }
    std::unique_ptr<machine::AudioSink> sink = sound->MakePlaybackSink();
    if (plan.tx_level_db != 0) sink = std::make_unique<dsp::LevelSink>(std::move(sink), plan.tx_level_db);
    if (plan.tx_filter) {
      auto filtered = std::make_unique<dsp::FilteredSink>(std::move(sink), std::move(plan.tx_filter), false);
      filtered->Answer(hosts.answer);
      sink = std::move(filtered);
    }
    machine::AudioOut* stage = machine::AudioOut::Attach(m, hosts.fm.get(), std::move(sink));
    if (!sound->OpenPlayback(name, plan.tx_ppm, m, stage, &error)) {
      if (cl.audio_out != "default") {
        report::SayF("cannot open the playback device '%s': %s", name.c_str(), error.c_str());
        return kExitBadInput;
      }
      report::SayF("no playback device (%s): the output is dropped until one appears", error.c_str());
    }
  } else if (cl.audio_out != "none") {
    if (const std::optional<int> refused = AttachOutputFile(m, plan, hosts)) return *refused;
  }

  if (const std::optional<int> refused = AttachRecorders(m, plan, hosts)) return *refused;
  if (const std::optional<int> refused = AttachScreen(m, plan, hosts)) return *refused;
  LookAtKeying(plan, hosts.rig_notices, &hosts.ptt_checks);
  if (hosts.text_log) hosts.text_log->Start();
  WatchTransmissions(m, plan, hosts);
  if (plan.ends_with_script && !hosts.window) m.AddTickHook(std::make_unique<ScriptEndWatch>(m, cl));
  if (!cl.screenshot.empty()) m.AddTickHook(std::make_unique<ScreenshotAtEnd>(m, cl.screenshot));

  signals.Start([&m] {
    m.RequestStop();
    host::EndUnlessEndedWithin(kStopBound);
  });
  if (sound) sound->Start();
  std::function<void()> host_loop;
  if (hosts.window) host_loop = [window = hosts.window.get()] { window->Loop(); };
  const int code = m.Run(
      [&plan] {
        ApplyStationPort(plan.station_port);
        return dos::program::main();
      },
      host_loop);
  if (m.program_code() != 0) SayTextScreen(m.vga());
  if (sound) sound->Stop();
  if (sound && cl.audio_stats) {
    const std::string capture = sound->CaptureReport();
    report::Say(capture.empty() ? "no capture device in this run" : capture);
    const std::string playback = sound->PlaybackReport();
    if (!playback.empty()) report::Say(playback);
  }
  return FinishRun(m, plan, hosts, signals, code);
}

}  // namespace entry
