#include "platform/machine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/console.h"
#include "platform/pc.h"
#include "platform/sb16.h"
#include "platform/vga.h"

namespace machine {

namespace {
// Samples taken from the input source at once; large enough to keep its cost per tick small.
constexpr std::size_t kInputChunk = 4096;
// Real time: the pacing thread wakes this often and runs every tick that has come due.
constexpr auto kPacePeriod = std::chrono::milliseconds(5);
}  // namespace

Machine::Machine(Options options)
    : options_(std::move(options)),
      vga_(std::make_unique<Vga>()),
      console_(std::make_unique<Console>(*vga_)) {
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

void Machine::AddTickHook(std::unique_ptr<TickHook> hook) { tick_hooks_.push_back(std::move(hook)); }

// ---- Timer kit -------------------------------------------------------------------------------

void Machine::GrabTimer() {
  {
    std::lock_guard<std::mutex> lock(interrupt_lock_);
    handler_ = nullptr;
  }
  // The kit puts the timer back however the program ends.
  if (std::find(exit_routines_.begin(), exit_routines_.end(), &pc::RESETTIMER) ==
      exit_routines_.end()) {
    exit_routines_.push_back(&pc::RESETTIMER);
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
  uint8_t sample = 128;
  if (input_ && !input_ended_) {
    if (input_pos_ == input_buffer_.size()) {
      input_buffer_.resize(kInputChunk);
      std::size_t got = 0;
      try {
        got = input_->Read(input_buffer_.data(), kInputChunk);
      } catch (const std::exception& e) {
        // A recording that breaks off part-way: the run ends with the reason.
        input_error_ = e.what();
        stop_.store(true, std::memory_order_release);
        return false;
      }
      input_buffer_.resize(got);
      input_pos_ = 0;
      if (got == 0) input_ended_ = true;
    }
    if (!input_ended_) sample = input_buffer_[input_pos_++];
  }
  // On virtual time the end of the input file is the end of the run.
  if (input_ended_ && options_.fast) return false;

  uint64_t n = ticks_.load(std::memory_order_relaxed) + 1;
  clocks_.store(n * kTickClocks, std::memory_order_release);
  ticks_.store(n, std::memory_order_release);
  if (card_) card_->SetInput(sample);
  for (auto& hook : tick_hooks_) hook->BeforeHandler(n * kTickClocks);
  if (options_.fast) {
    // Virtual time has one thread: the handler cannot race with its own installation.
    if (handler_) handler_();
  } else {
    std::lock_guard<std::mutex> lock(interrupt_lock_);
    if (handler_) handler_();
  }
  uint64_t now = micros();
  for (auto& source : key_sources_) source->Poll(now, keyboard_);
  for (auto& hook : tick_hooks_) hook->OnTick(now);
  return n < end_ticks_;
}

void Machine::Idle() {
  if (idle_watch_) idle_watch_();
  if (StopRequested()) throw MachineStop{};
  if (options_.fast) {
    if (!Tick()) {
      stop_.store(true, std::memory_order_release);
      throw MachineStop{};
    }
    return;
  }
  uint32_t seen = epoch_.load(std::memory_order_acquire);
  if (StopRequested()) throw MachineStop{};
  // What the program drew before waiting is a whole picture: the window may show it.
  vga_->FlushChangeNotice();
  epoch_.wait(seen, std::memory_order_acquire);
  if (StopRequested()) throw MachineStop{};
}

void Machine::DelayMicros(uint64_t delay_us) {
  if (options_.fast) {
    // Fine time: the clock moves to the exact end of the delay, with the ticks on the way.
    uint64_t target = clocks() + (delay_us * kPitHz + 500000) / 1000000;
    while ((ticks() + 1) * kTickClocks <= target) Idle();
    clocks_.store(std::max(clocks(), target), std::memory_order_release);
    return;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
  vga_->FlushChangeNotice();
  while (std::chrono::steady_clock::now() < until) {
    if (StopRequested()) throw MachineStop{};
    auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kPacePeriod));
  }
  if (StopRequested()) throw MachineStop{};
}

bool Machine::InputEnded() {
  if (keyboard_.Count() > 0) return false;
  for (auto& source : key_sources_) {
    if (!source->Ended()) return false;
  }
  return true;
}

void Machine::PaceRealTime() {
  auto running = [this] { return !StopRequested() && !program_done_.load(std::memory_order_acquire); };
  while (running()) {
    const uint32_t seen = clock_changes_.load(std::memory_order_acquire);
    if (external_clock_.load(std::memory_order_acquire)) {
      // A host's stream runs the ticks; nothing to do until it hands the clock back.
      clock_changes_.wait(seen, std::memory_order_acquire);
      continue;
    }
    // Time is counted from the tick the clock was taken over at.
    const auto start = std::chrono::steady_clock::now();
    const uint64_t start_ticks = ticks();
    while (running() && !external_clock_.load(std::memory_order_acquire)) {
      auto elapsed = std::chrono::steady_clock::now() - start;
      auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
      // Tick n falls at n * 487 / 1193181 s.
      uint64_t due = start_ticks + static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed_ns) *
                                                         kPitHz / (kTickClocks * 1000000000ULL));
      bool go_on = true;
      {
        std::lock_guard<std::mutex> lock(tick_mutex_);
        if (external_clock_.load(std::memory_order_acquire)) break;
        while (ticks() < due && go_on) go_on = Tick();
      }
      if (!go_on) RequestStop();
      WakeWaiters();
      std::this_thread::sleep_for(kPacePeriod);
    }
  }
}

void Machine::SetExternalClock(bool on) {
  external_clock_.store(on, std::memory_order_release);
  WakePacer();
  // A burst of the pacer's under way ends before this returns: from then on only the clock
  // that holds it runs ticks.
  std::lock_guard<std::mutex> lock(tick_mutex_);
}

bool Machine::TicksFromHost(uint64_t until_ticks, const std::function<bool()>& more) {
  if (options_.fast) return false;
  bool go_on = true;
  bool ran = false;
  {
    std::lock_guard<std::mutex> lock(tick_mutex_);
    if (ticking_closed_ || StopRequested()) return false;
    while (ticks() < until_ticks && go_on && (!more || more())) {
      go_on = Tick();
      ran = true;
    }
  }
  if (!go_on) RequestStop();
  // Waking the program for no tick would cost a thread switch for nothing (the playback's
  // callbacks mostly find the capture's ticks already run).
  if (ran) WakeWaiters();
  return go_on;
}

void Machine::WakeWaiters() {
  epoch_.fetch_add(1, std::memory_order_release);
  epoch_.notify_all();
}

void Machine::WakePacer() {
  clock_changes_.fetch_add(1, std::memory_order_release);
  clock_changes_.notify_all();
}

// ---- Exit ------------------------------------------------------------------------------------

void Machine::Exit(int code) { throw ProgramExit{code}; }

int Machine::AtExit(void (*routine)()) {
  exit_routines_.push_back(routine);
  return 0;
}

void Machine::RequestStop() {
  stop_.store(true, std::memory_order_release);
  WakeWaiters();
  WakePacer();
}

void Machine::ReportFatal(const std::string& message) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  std::fprintf(stderr, "feldhell: %s\n", message.c_str());
}

void Machine::ReportError(const std::string& message) {
  errors_reported_.store(true, std::memory_order_release);
  ReportFatal(message);
}

int Machine::Run(const std::function<int()>& program, const std::function<void()>& host_loop) {
  int code = 0;
  std::thread pacer;
  if (!options_.fast) {
    pacer = std::thread([this] {
      if (options_.thread_start) options_.thread_start();
      PaceRealTime();
    });
  }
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
      auto routine = exit_routines_.back();
      exit_routines_.pop_back();
      try {
        routine();
      } catch (...) {
      }
    }
    program_done_.store(true, std::memory_order_release);
    WakeWaiters();
    WakePacer();
  });
  if (host_loop) host_loop();
  worker.join();
  stop_.store(true, std::memory_order_release);  // the run is over: nothing waits any more
  WakePacer();
  {
    // A host's tick under way ends before the hooks see the end of the run.
    std::lock_guard<std::mutex> lock(tick_mutex_);
    ticking_closed_ = true;
  }
  if (pacer.joinable()) pacer.join();
  EndRun();
  if (!input_error_.empty()) ReportError(input_error_);
  if (code == 0 && errors_reported()) return kExitBadInput;
  if (code != 0) {
    // What the program said before a failure also belongs on standard error.
    std::string rows = vga_->mode() == Vga::Mode::Text ? vga_->TextRows() : std::string();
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
  return code;
}

void Machine::EndRun() {
  for (auto& hook : tick_hooks_) hook->OnEnd();
  if (!options_.screenshot_path.empty()) {
    std::string error;
    if (!SaveSnapshot(*vga_, options_.screenshot_path, &error)) ReportError(error);
  }
}

}  // namespace machine
