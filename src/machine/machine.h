// The machine: the emulated PC the program runs on. It owns the devices (port bus, sound card,
// timer kit, keyboard, VGA), the clock, and the hosts that connect them to files, the terminal
// or real hardware. The dos:: API reaches it through Machine::Get(). It neither writes files
// nor says anything itself: its messages go to the reporter the entry point gives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine/clock/clock.h"
#include "machine/keyboard.h"
#include "machine/port_bus.h"

// What the DOS services keep for a machine (dos/dos_state.h): owned here, never looked into.
namespace dos {
struct DosState;
}  // namespace dos

namespace machine {

// The longest machine time a run may be given (--duration, --snap): micros() multiplies the
// timer clocks by a million in 64 bits, which holds up to 15459978 s; this is the round figure
// below that.
constexpr double kMaxRunSeconds = 10000000;
static_assert(static_cast<unsigned __int128>(kMaxRunSeconds) * kPitHz * 1000000 <= UINT64_MAX);

// Exit status of a run whose command line, input or output failed: an input that cannot be
// read or broke off, an output that could not be written.
constexpr int kExitBadInput = 2;

class Vga;
class Sb16;

// How a host says that one of its inputs or outputs failed (Machine::ReportError): the message
// names the file, without the program's name.
using ErrorReport = std::function<void(const std::string&)>;

// Thrown through the program's thread to end the run: exit() of the program, or a stop the
// machine itself decided (duration over, input file ended, Ctrl-C, window closed).
struct ProgramExit {
  int code;
};
struct MachineStop {};

// An input stream delivering one unsigned 8-bit sample per timer tick.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Fills up to `count` samples; returns how many. 0 means the stream has ended for good.
  virtual std::size_t Read(uint8_t* samples, std::size_t count) = 0;
};

// Something that brings keys: a key script or the terminal.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Called on every tick with the machine time; pushes the keys that are due.
  virtual void Poll(uint64_t micros, Keyboard& keyboard) = 0;
  // True once no key will ever come again.
  virtual bool Ended() const = 0;
};

// Called on every tick (snapshots, the terminal's picture, audio output).
class TickHook {
 public:
  virtual ~TickHook() = default;
  // Before the handler runs, with the clock already at the tick's time: output that must
  // change exactly at the tick (the keyed tone) is brought up to this point here.
  virtual void BeforeHandler(uint64_t /*clocks*/) {}
  // After the handler.
  virtual void OnTick(uint64_t micros) = 0;
  // Called once when the run ends, before the hosts are released.
  virtual void OnEnd() {}
  // A hook that only waits for the end (it hears of the run otherwise) is not called on the
  // ticks at all.
  virtual bool wants_ticks() const { return true; }
};

struct Options {
  bool fast = false;                      // virtual time, as fast as the CPU allows
  std::optional<double> duration_s;       // end the run after that much machine time
  bool card_present = true;               // --audio-in none removes the card
  unsigned sb_base = 0x220;
  std::string trace_path;                 // port write trace
  // Where the program's own files are (its station file, its messages): the names it opens
  // are taken from this directory. Empty: the current directory.
  std::string files_dir;
  // Called first on every thread the machine starts (the program's, the clock's): the hosts'
  // per-thread set-up, such as a signal stack.
  void (*thread_start)() = nullptr;
  // Where ReportFatal and ReportError say their messages (the entry point's standard error);
  // none: they are only counted.
  ErrorReport report;
};

class Machine {
 public:
  explicit Machine(Options options);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the dos:: services act on: the one constructed last. Inline, since every port
  // access of the program goes through it.
  static Machine& Get() { return *current_; }
  // The same, or null when there is none (the DOS services tried on their own).
  static Machine* Current() { return current_; }

  PortBus& ports() { return ports_; }
  Keyboard& keyboard() { return keyboard_; }
  Vga& vga() { return *vga_; }
  Sb16* card() { return card_.get(); }
  const Options& options() const { return options_; }

  void SetAudioInput(std::unique_ptr<AudioInput> input);
  void AddKeySource(std::unique_ptr<KeySource> source);
  void AddTickHook(std::unique_ptr<TickHook> hook);
  // Devices other than the card (FM chip, serial ports) are owned here for the run.
  void AddDevice(std::shared_ptr<void> device) { devices_.push_back(std::move(device)); }
  // What the DOS services keep for this machine (the console, the graphics library's colour,
  // the files found): made by them when first used, with the deleter that knows its type, and
  // released with the machine, before the screen it draws on.
  using DosStateOwner = std::unique_ptr<dos::DosState, void (*)(dos::DosState*)>;
  DosStateOwner& dos_state() { return dos_state_; }

  // Machine time, as the clock keeps it.
  uint64_t clocks() const { return clock_.clocks(); }
  uint64_t micros() const { return clocks() * 1000000 / kPitHz; }
  uint64_t ticks() const { return clock_.ticks(); }
  // Who runs the ticks: the streams of a sound card's host take it and give it back.
  Clock& clock() { return clock_; }

  // ---- Timer kit ----
  void GrabTimer();
  int SetTimerHandler(int channel, int rate, void (*handler)());
  void ResetTimer();
  // The handler installed last and not since replaced by another: the mode the program is in
  // even while it runs with none for a moment (the Morse identification). The program's
  // thread only.
  void (*last_timer_handler() const)() { return last_handler_; }
  // The handler installed now (none while the program changes it, or sends Morse).
  void (*timer_handler() const)() { return handler_; }

  // ---- Waiting, for the program's thread ----
  // Lets one timer tick pass, or returns early when a key arrives. Throws MachineStop when
  // the run is over.
  void Idle();
  void DelayMicros(uint64_t micros);
  // True once no key is waiting and no key source will bring one.
  bool InputEnded();
  // Called on the program's thread each time it waits (Idle), before it waits: a host that
  // watches what the program does and may give it a key. Must be cheap; set before Run.
  void SetIdleWatch(std::function<void()> watch) { idle_watch_ = std::move(watch); }

  // ---- Exit ----
  [[noreturn]] void Exit(int code);
  int AtExit(void (*routine)());

  // Asks the run to end (any thread, also from a signal-handling thread).
  void RequestStop();
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }

  // Runs the program on a thread of its own, drives time, returns its exit code: the
  // program's own, or kExitBadInput when that is 0 and an error was reported. A host that
  // needs the calling thread (a window) passes its loop: it runs there while the program runs
  // and must return soon after Finished() turns true.
  int Run(const std::function<int()>& program, const std::function<void()>& host_loop = {});
  bool Finished() const { return program_done_.load(std::memory_order_acquire); }
  // The code the program itself ended the last run with (its return, its exit(), 1 when it
  // failed), whatever was reported.
  int program_code() const { return program_code_; }

  // A message for the user that is no failure (a file read only in part): to Options::report.
  // The machine says nothing itself. Any thread.
  void Say(const std::string& message);
  // Messages that must also reach the user (fatal start-up failures): to Options::report.
  void ReportFatal(const std::string& message);
  // An input or output of the host's that failed (a file that could not be written, a
  // recording that broke off): reported at once, and the run, however it ends, then exits
  // with kExitBadInput unless the program's own code is already a failure. Any thread.
  void ReportError(const std::string& message);
  bool errors_reported() const { return errors_reported_.load(std::memory_order_acquire); }
  // ReportError, for a host that is handed it.
  ErrorReport error_report() {
    return [this](const std::string& message) { ReportError(message); };
  }

 private:
  // Advances the clock to the next tick and does everything that happens there. Returns false
  // when the run must end at this point.
  bool Tick();
  // Reads the next chunk of the input; false when it failed (the run ends).
  bool ReadInput();
  void EndRun();

  inline static Machine* current_ = nullptr;

  Options options_;
  PortBus ports_;
  Keyboard keyboard_;
  std::unique_ptr<Vga> vga_;
  std::unique_ptr<Sb16> card_;
  std::vector<std::shared_ptr<void>> devices_;
  DosStateOwner dos_state_{nullptr, nullptr};

  std::unique_ptr<AudioInput> input_;
  std::vector<uint8_t> input_buffer_;
  std::size_t input_pos_ = 0;
  bool input_ended_ = false;
  std::string input_error_;
  std::vector<std::unique_ptr<KeySource>> key_sources_;
  // Every hook, in the order added, for the end; those that want the ticks, for the ticks.
  std::vector<std::unique_ptr<TickHook>> hooks_;
  std::vector<TickHook*> tick_hooks_;

  uint64_t end_ticks_ = UINT64_MAX;

  // The interrupt lock: held while a handler runs and while handlers are changed.
  std::mutex interrupt_lock_;
  void (*handler_)() = nullptr;
  void (*last_handler_)() = nullptr;
  std::function<void()> idle_watch_;

  // The program's atexit() routines, and the timer kit's own release among them.
  std::vector<std::function<void()>> exit_routines_;
  bool timer_release_registered_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> program_done_{false};
  int program_code_ = 0;
  std::atomic<bool> errors_reported_{false};
  std::mutex report_mutex_;

  // Declared last: its thread runs ticks, which use everything above.
  Clock clock_;
};

}  // namespace machine
