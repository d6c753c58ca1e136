#include "machine/machine.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "machine/sb16.h"
#include "machine/vga.h"

namespace machine {

namespace {
// Samples taken from the input source at once; large enough to keep its cost per tick small.
constexpr std::size_t kInputChunk = 4096;
}  // namespace

Machine::Machine(Options options)
    : options_(std::move(options)),
      vga_(std::make_unique<Vga>()),
      clock_(options_.fast, [this] { return Tick(); },
             [this] {
               // The run ends at this tick: the program's next wait ends it.
               RequestStop();
             }) {
  // Virtual time runs the program and its ticks on one thread: the screen's only caller.
  if (options_.fast) vga_->KeepToOneThread();
  if (options_.card_present) {
    card_ = std::make_unique<Sb16>(static_cast<uint16_t>(options_.sb_base));
    card_->Attach(ports_);
  }
  if (options_.duration_s) {
    double ticks = *options_.duration_s * kPitHz / kTickClocks;
    end_ticks_ = ticks <= 0 ? 0 : static_cast<uint64_t>(std::ceil(ticks));
  }
  current_ = this;
}

Machine::~Machine() {
  if (current_ == this) current_ = nullptr;
}

void Machine::SetAudioInput(std::unique_ptr<AudioInput> input) {
  input_ = std::move(input);
  input_buffer_.clear();
  input_pos_ = 0;
  input_ended_ = false;
}

void Machine::AddKeySource(std::unique_ptr<KeySource> source) {
  key_sources_.push_back(std::move(source));
}

void Machine::AddTickHook(std::unique_ptr<TickHook> hook) {
  if (hook->wants_ticks()) tick_hooks_.push_back(hook.get());
  hooks_.push_back(std::move(hook));
}

// ---- Timer kit -------------------------------------------------------------------------------

void Machine::GrabTimer() {
  {
    std::lock_guard<std::mutex> lock(interrupt_lock_);
    handler_ = nullptr;
  }
  // The kit puts the timer back however the program ends.
  if (!timer_release_registered_) {
    timer_release_registered_ = true;
    exit_routines_.push_back([this] {
      timer_release_registered_ = false;
      ResetTimer();
    });
  }
}

int Machine::SetTimerHandler(int channel, int rate, void (*handler)()) {
  if (channel < 0 || channel >= 5) return -1;
  // The machine's timer runs at the one rate the program asks for (divisor 487); a channel
  // is served on every tick.
  (void)rate;
  std::lock_guard<std::mutex> lock(interrupt_lock_);
  if (channel == 0) handler_ = handler;
  if (channel == 0 && handler) last_handler_ = handler;
  return 0;
}

void Machine::ResetTimer() {
  std::lock_guard<std::mutex> lock(interrupt_lock_);
  handler_ = nullptr;
}

// ---- Time ------------------------------------------------------------------------------------

bool Machine::Tick() {
  // The samples of the last chunk come first: almost every tick finds one waiting.
  uint8_t sample = 128;
  if (input_pos_ < input_buffer_.size()) {
    sample = input_buffer_[input_pos_++];
  } else if (input_ && !input_ended_) {
    if (!ReadInput()) return false;
    if (!input_ended_) sample = input_buffer_[input_pos_++];
  }
  // On virtual time the end of the input file is the end of the run.
  if (input_ended_ && options_.fast) return false;

  const uint64_t n = clock_.AdvanceTick();
  if (card_) card_->SetInput(sample);
  for (TickHook* hook : tick_hooks_) hook->BeforeHandler(n * kTickClocks);
  if (options_.fast) {
    // Virtual time has one thread: the handler cannot race with its own installation.
    if (handler_) handler_();
  } else {
    std::lock_guard<std::mutex> lock(interrupt_lock_);
    if (handler_) handler_();
  }
  if (!key_sources_.empty() || !tick_hooks_.empty()) {
    const uint64_t now = micros();
    for (auto& source : key_sources_) source->Poll(now, keyboard_);
    for (TickHook* hook : tick_hooks_) hook->OnTick(now);
  }
  return n < end_ticks_;
}

bool Machine::ReadInput() {
  input_buffer_.resize(kInputChunk);
  std::size_t got = 0;
  try {
    got = input_->Read(input_buffer_.data(), kInputChunk);
  } catch (const std::exception& e) {
    // A recording that breaks off part-way: the run ends with the reason.
    input_buffer_.clear();
    input_pos_ = 0;
    input_error_ = e.what();
    stop_.store(true, std::memory_order_release);
    return false;
  }
  input_buffer_.resize(got);
  input_pos_ = 0;
  if (got == 0) input_ended_ = true;
  return true;
}

void Machine::Idle() {
  if (idle_watch_) idle_watch_();
  if (StopRequested()) throw MachineStop{};
  if (options_.fast) {
    if (!clock_.StepVirtual()) throw MachineStop{};
    return;
  }
  const uint32_t seen = clock_.epoch();
  if (StopRequested()) throw MachineStop{};
  // What the program drew before waiting is a whole picture: the window may show it.
  vga_->FlushChangeNotice();
  clock_.WaitPast(seen);
  if (StopRequested()) throw MachineStop{};
}

void Machine::DelayMicros(uint64_t delay_us) {
  const uint64_t target = clocks() + (delay_us * kPitHz + 500000) / 1000000;
  if (options_.fast) {
    // Fine time: the clock moves to the exact end of the delay, with the ticks on the way.
    while ((ticks() + 1) * kTickClocks <= target) Idle();
    clock_.AdvanceBetweenTicks(target);
    return;
  }
  // Real time moves tick by tick: the delay ends with the first tick at or past its end.
  const uint64_t target_ticks = (target + kTickClocks - 1) / kTickClocks;
  vga_->FlushChangeNotice();
  for (;;) {
    const uint32_t seen = clock_.epoch();
    if (StopRequested()) throw MachineStop{};
    if (ticks() >= target_ticks) return;
    clock_.WaitPast(seen);
  }
}

bool Machine::InputEnded() {
  if (keyboard_.Count() > 0) return false;
  for (auto& source : key_sources_) {
    if (!source->Ended()) return false;
  }
  return true;
}

// ---- Exit ------------------------------------------------------------------------------------

void Machine::Exit(int code) { throw ProgramExit{code}; }

int Machine::AtExit(void (*routine)()) {
  exit_routines_.push_back(routine);
  return 0;
}

void Machine::RequestStop() {
  stop_.store(true, std::memory_order_release);
  clock_.Halt();
}

void Machine::Say(const std::string& message) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (options_.report) options_.report(message);
}

void Machine::ReportFatal(const std::string& message) { Say(message); }

void Machine::ReportError(const std::string& message) {
  errors_reported_.store(true, std::memory_order_release);
  ReportFatal(message);
}

int Machine::Run(const std::function<int()>& program, const std::function<void()>& host_loop) {
  int code = 0;
  clock_.Start(options_.thread_start);
  std::thread worker([&] {
    if (options_.thread_start) options_.thread_start();
    try {
      code = program();
    } catch (const ProgramExit& e) {
      code = e.code;
    } catch (const MachineStop&) {
      code = 0;
    } catch (const std::exception& e) {
      ReportFatal(std::string("the program failed: ") + e.what());
      code = 1;
    }
    // The exit routines run last registered first, as the runtime does.
    while (!exit_routines_.empty()) {
      const std::function<void()> routine = std::move(exit_routines_.back());
      exit_routines_.pop_back();
      try {
        routine();
      } catch (...) {
      }
    }
    program_done_.store(true, std::memory_order_release);
    clock_.Halt();
  });
  if (host_loop) host_loop();
  worker.join();
  stop_.store(true, std::memory_order_release);  // the run is over: nothing waits any more
  // A host's tick under way ends before the hooks see the end of the run, and none follows.
  clock_.Close();
  EndRun();
  if (!input_error_.empty()) ReportError(input_error_);
  program_code_ = code;
  if (code == 0 && errors_reported()) return kExitBadInput;
  return code;
}

void Machine::EndRun() {
  for (auto& hook : hooks_) hook->OnEnd();
}

}  // namespace machine
