#include "host/radio/transmit_watch.h"

#include <algorithm>
#include <cstring>

#include "host/radio/serial.h"
#include "dos/keycodes.h"
#include "machine/machine.h"

namespace host {

// ---- The gate ------------------------------------------------------------------------------

class KeyingGate::Port : public machine::SerialLines {
 public:
  Port(std::shared_ptr<KeyingGate> gate, std::shared_ptr<machine::SerialLines> lines)
      : gate_(std::move(gate)), lines_(std::move(lines)) {
    std::lock_guard<std::mutex> lock(gate_->ports_mutex_);
    gate_->ports_.push_back(this);
  }
  ~Port() override {
    std::lock_guard<std::mutex> lock(gate_->ports_mutex_);
    gate_->ports_.erase(std::find(gate_->ports_.begin(), gate_->ports_.end(), this));
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  void Set(bool rts, bool dtr) override {
    std::lock_guard<std::mutex> lock(mutex_);
    want_rts_ = rts;
    want_dtr_ = dtr;
    Apply();
  }

  // Puts the lines through the gate as it is now, unless the port is being set this moment
  // (that set sees the gate as it ends).
  void TryApply() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) Apply();
  }
  void ApplyNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    Apply();
  }

  // Steady-clock nanoseconds since the lines went up, plus one; 0 while they are down.
  int64_t raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  // Under the lock. A hold that comes while the lines are being set is applied before the
  // set returns.
  void Apply() {
    for (;;) {
      const bool held = gate_->held();
      const bool rts = want_rts_ && !held;
      const bool dtr = want_dtr_ && !held;
      lines_->Set(rts, dtr);
      if (!rts && !dtr) {
        raised_.store(0, std::memory_order_release);
      } else if (raised() == 0) {
        raised_.store(gate_->now_().time_since_epoch().count() + 1, std::memory_order_release);
      }
      if (gate_->held() == held) return;
    }
  }

  std::shared_ptr<KeyingGate> gate_;
  std::shared_ptr<machine::SerialLines> lines_;
  std::mutex mutex_;
  bool want_rts_ = false, want_dtr_ = false;
  std::atomic<int64_t> raised_{0};
};

std::shared_ptr<machine::SerialLines> KeyingGate::Wrap(std::shared_ptr<machine::SerialLines> lines) {
  return std::make_shared<Port>(shared_from_this(), std::move(lines));
}

std::optional<KeyingGate::Time> KeyingGate::raised_since() const {
  std::lock_guard<std::mutex> lock(ports_mutex_);
  int64_t earliest = 0;
  for (const Port* port : ports_) {
    const int64_t raised = port->raised();
    if (raised != 0 && (earliest == 0 || raised < earliest)) earliest = raised;
  }
  if (earliest == 0) return std::nullopt;
  return Time(Time::duration(earliest - 1));
}

void KeyingGate::Hold() {
  held_.store(true, std::memory_order_release);
  // Straight to the ttys and the rigs first: a port's own path may be in use by a thread that
  // is stuck.
  LowerAllLines();
  std::lock_guard<std::mutex> lock(ports_mutex_);
  for (Port* port : ports_) port->TryApply();
}

void KeyingGate::Release() {
  held_.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(ports_mutex_);
  for (Port* port : ports_) port->ApplyNow();
}

// ---- The watch -----------------------------------------------------------------------------

TransmitWatch::TransmitWatch(machine::Machine& machine, Program program, uint64_t timeout_micros,
                             Notice notice, std::shared_ptr<KeyingGate> gate, bool guard_thread)
    : machine_(machine),
      program_(program),
      timeout_micros_(timeout_micros),
      notice_(std::move(notice)),
      gate_(std::move(gate)) {
  if (gate_ && timeout_micros_ > 0 && guard_thread) guard_ = std::thread([this] { GuardLoop(); });
}

TransmitWatch::~TransmitWatch() {
  {
    std::lock_guard<std::mutex> lock(guard_mutex_);
    guard_stopping_ = true;
  }
  guard_wake_.notify_all();
  if (guard_.joinable()) guard_.join();
}

std::string TransmitWatch::WatchdogNotice() const {
  return "the transmitter has been keyed for " + std::to_string(timeout_micros_ / 1000000) +
         " s without a pause (--tx-timeout): back to receive";
}

void TransmitWatch::Check() {
  // Receiving, this is all it costs on every wait of the program.
  if (machine_.last_timer_handler() != program_.keyer) {
    transmitting_ = false;
    // The program has left transmit mode: its lines are its own again.
    if (guarded_.load(std::memory_order_relaxed)) {
      guarded_.store(false, std::memory_order_relaxed);
      gate_->Release();
    }
    return;
  }
  CheckTransmitting();
}

void TransmitWatch::CheckTransmitting() {
  const uint64_t now = machine_.micros();
  const std::size_t length = program_.text_waiting ? program_.text_waiting() : 0;
  if (!transmitting_) {
    transmitting_ = true;
    since_micros_ = now;
    text_length_ = length;
    text_since_micros_ = now;
    next_key_micros_ = 0;
    // A guard that acted before the program was first seen transmitting has said it already.
    if (!guarded_.load(std::memory_order_acquire)) noticed_.store(false);
    input_ended_ = false;
  }
  // While the keyer is out (the Morse identification runs) the text cannot go out.
  if (length != text_length_ || machine_.timer_handler() != program_.keyer) {
    text_length_ = length;
    text_since_micros_ = now;
  }

  const bool ended = machine_.InputEnded();
  if (ended && !input_ended_) input_ended_micros_ = now;
  input_ended_ = ended;

  std::string why;
  const bool guarded = guarded_.load(std::memory_order_acquire);
  if (guarded || (timeout_micros_ > 0 && now - since_micros_ >= timeout_micros_)) {
    why = WatchdogNotice();
  } else if (ended && now - input_ended_micros_ >= kSettleMicros &&
             now - text_since_micros_ >= (length == 0 ? kDrainMicros : kStuckMicros)) {
    why = "the key input has ended: back to receive";
  }
  if (why.empty() || now < next_key_micros_ || machine_.keyboard().Count() > 0) return;
  machine_.keyboard().Push(dos::bios_key::kEsc);
  next_key_micros_ = now + kRepeatMicros;
  if (!noticed_.exchange(true) && notice_) notice_(why);
}

bool TransmitWatch::Guard(KeyingGate::Time now) {
  if (!gate_ || timeout_micros_ == 0 || gate_->held()) return false;
  const std::optional<KeyingGate::Time> since = gate_->raised_since();
  if (!since) return false;
  if (machine_.options().fast) {
    // Virtual time is the machine's: the world's counts only while the machine's stands still.
    const uint64_t micros = machine_.micros();
    if (micros != seen_micros_) {
      seen_micros_ = micros;
      seen_since_ = now;
      return false;
    }
    if (now - seen_since_ < kStandstill) return false;
  }
  if (now - *since < std::chrono::microseconds(timeout_micros_) + kGuardGrace) return false;
  gate_->Hold();
  guarded_.store(true, std::memory_order_release);
  if (!noticed_.exchange(true) && notice_) notice_(WatchdogNotice());
  return true;
}

void TransmitWatch::GuardLoop() {
  std::unique_lock<std::mutex> lock(guard_mutex_);
  while (!guard_wake_.wait_for(lock, kGuardPeriod, [this] { return guard_stopping_; })) {
    lock.unlock();
    Guard(std::chrono::steady_clock::now());
    lock.lock();
  }
}

}  // namespace host
