// The watchdog's guard: the gate every port's keying lines pass through, and the guard that
// holds them low on the world's time when the program cannot end transmit mode itself.
#include "host/radio/transmit_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dos/keycodes.h"
#include "machine/machine.h"

namespace machine {

using host::KeyingGate;
using host::TransmitWatch;
namespace {

using Time = host::KeyingGate::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A port's lines as the hardware got them.
class Lines : public SerialLines {
 public:
  void Set(bool rts, bool dtr) override { sets.emplace_back(rts, dtr); }
  std::pair<bool, bool> last() const { return sets.empty() ? std::pair{false, false} : sets.back(); }
  std::vector<std::pair<bool, bool>> sets;
};

void Keyer() {}
void Receiver() {}

class Gate : public ::testing::Test {
 protected:
  std::shared_ptr<SerialLines> Port(std::shared_ptr<Lines>* hardware) {
    *hardware = std::make_shared<Lines>();
    return gate->Wrap(*hardware);
  }

  Time now{seconds(1000)};
  std::shared_ptr<host::KeyingGate> gate = std::make_shared<KeyingGate>([this] { return now; });
};

TEST_F(Gate, HoldsEveryPortLowUntilReleasedAndThenPutsBackWhatTheProgramSet) {
  std::shared_ptr<Lines> com1, com2;
  std::shared_ptr<SerialLines> port1 = Port(&com1), port2 = Port(&com2);
  EXPECT_FALSE(gate->raised_since());

  const Time first = now;
  port1->Set(true, false);
  EXPECT_EQ(com1->last(), std::pair(true, false));
  now += seconds(2);
  port2->Set(true, true);
  EXPECT_EQ(gate->raised_since(), first) << "the earliest of the ports";

  gate->Hold();
  EXPECT_TRUE(gate->held());
  EXPECT_EQ(com1->last(), std::pair(false, false));
  EXPECT_EQ(com2->last(), std::pair(false, false));
  EXPECT_FALSE(gate->raised_since());
  // The program goes on setting its lines: they stay low.
  port1->Set(true, true);
  port1->Set(true, false);
  EXPECT_EQ(com1->last(), std::pair(false, false));
  EXPECT_FALSE(gate->raised_since());

  now += seconds(5);
  gate->Release();
  EXPECT_FALSE(gate->held());
  EXPECT_EQ(com1->last(), std::pair(true, false));
  EXPECT_EQ(com2->last(), std::pair(true, true));
  EXPECT_EQ(gate->raised_since(), now) << "raised again: a new count";
  port1->Set(false, false);
  port2->Set(false, false);
  EXPECT_FALSE(gate->raised_since());
  EXPECT_EQ(com1->last(), std::pair(false, false));
}

TEST_F(Gate, APortThatIsGoneIsNoLongerWatched) {
  std::shared_ptr<Lines> com1;
  std::shared_ptr<SerialLines> port = Port(&com1);
  port->Set(true, false);
  ASSERT_TRUE(gate->raised_since());
  port.reset();
  EXPECT_FALSE(gate->raised_since());
  gate->Hold();  // nothing left to reach
  EXPECT_EQ(com1->last(), std::pair(true, false));
}

// When the guard acts: on real time half a second past the timeout after the lines went up;
// on virtual time only once the machine's time has stood still for a second as well.
TEST_F(Gate, TheGuardHoldsTheLinesOnceTheTimeoutHasPassed) {
  struct Case {
    const char* name;
    bool fast;
    uint64_t timeout_s;
    milliseconds last_look;   // after the lines went up
    milliseconds first_look;  // an earlier look, the machine's time then as at the last
    bool machine_moves;       // the machine's time moves between the two looks
    bool raised;
    bool holds;
  };
  const Case cases[] = {
      {"real time, within the grace", false, 3, milliseconds(3400), milliseconds(100), true, true, false},
      {"real time, past it", false, 3, milliseconds(3600), milliseconds(100), true, true, true},
      {"real time, the lines never went up", false, 3, milliseconds(9000), milliseconds(100), true, false, false},
      {"no watchdog", false, 0, milliseconds(900000), milliseconds(100), true, true, false},
      {"virtual time, the machine going on", true, 3, milliseconds(9000), milliseconds(7000), true, true, false},
      {"virtual time, standing still a second", true, 3, milliseconds(9000), milliseconds(7900), false, true, true},
      {"virtual time, standing still less", true, 3, milliseconds(9000), milliseconds(8500), false, true, false},
      {"virtual time, standing still early", true, 3, milliseconds(3400), milliseconds(100), false, true, false},
  };
  for (const Case& c : cases) {
    Options options;
    options.fast = c.fast;
    options.card_present = false;
    Machine m(options);
    auto shared = std::make_shared<host::KeyingGate>([this] { return now; });
    auto com1 = std::make_shared<Lines>();
    std::shared_ptr<SerialLines> port = shared->Wrap(com1);
    std::vector<std::string> notices;
    host::TransmitWatch watch(m, TransmitWatch::Program{Keyer}, c.timeout_s * 1000000,
                        [&notices](const std::string& why) { notices.push_back(why); }, shared, false);

    const Time up = now;
    if (c.raised) port->Set(true, false);
    EXPECT_FALSE(watch.Guard(up + c.first_look)) << c.name;
    if (c.machine_moves) m.clock().AdvanceTick();
    EXPECT_EQ(watch.Guard(up + c.last_look), c.holds) << c.name;
    EXPECT_EQ(shared->held(), c.holds) << c.name;
    EXPECT_EQ(com1->last(), std::pair(c.raised && !c.holds, false)) << c.name;
    if (c.holds) {
      EXPECT_EQ(notices, std::vector<std::string>{"the transmitter has been keyed for 3 s without a pause "
                                                  "(--tx-timeout): back to receive"})
          << c.name;
      EXPECT_FALSE(watch.Guard(up + c.last_look + seconds(10))) << c.name << ": once";
    } else {
      EXPECT_TRUE(notices.empty()) << c.name;
    }
  }
}

// Once the guard has acted, the program is given its Esc as soon as it waits, the notice is not
// said twice, and the lines follow the program again once it has left transmit mode.
TEST_F(Gate, AfterTheGuardTheProgramIsGivenEscAndGetsItsLinesBackOnReceive) {
  Options options;
  options.card_present = false;
  Machine m(options);
  auto com1 = std::make_shared<Lines>();
  std::shared_ptr<SerialLines> port = gate->Wrap(com1);
  std::vector<std::string> notices;
  host::TransmitWatch watch(m, TransmitWatch::Program{Keyer}, 600 * 1000000ULL,
                      [&notices](const std::string& why) { notices.push_back(why); }, gate, false);

  m.SetTimerHandler(0, 0, Keyer);
  watch.Check();
  port->Set(true, false);
  EXPECT_EQ(m.keyboard().Count(), 0u) << "the machine's time is far from the timeout";
  ASSERT_TRUE(watch.Guard(now + seconds(601)));
  ASSERT_EQ(notices.size(), 1u);

  watch.Check();
  uint16_t key = 0;
  ASSERT_TRUE(m.keyboard().Pop(key));
  EXPECT_EQ(key, dos::bios_key::kEsc);
  EXPECT_EQ(notices.size(), 1u);

  // Still transmitting: still held, whatever the program sets.
  port->Set(true, false);
  watch.Check();
  EXPECT_TRUE(gate->held());
  EXPECT_EQ(com1->last(), std::pair(false, false));

  // Back on receive, the program's lines again: it lowered them, and keys anew at will.
  port->Set(false, false);
  m.SetTimerHandler(0, 0, Receiver);
  watch.Check();
  EXPECT_FALSE(gate->held());
  port->Set(true, false);
  EXPECT_EQ(com1->last(), std::pair(true, false));
}

// With the key input at its end while the program transmits, the Esc waits for the text still
// to be sent, as the program's view tells it: until the text has gone out and its last
// character been keyed, or until it has stopped going out.
TEST(TransmitWatchText, TheEscWaitsForTheTextThatIsStillGoingOut) {
  struct Case {
    const char* name;
    bool told;                 // the view says how much text is waiting
    std::size_t start;         // characters waiting at first
    uint64_t sent_every_ms;    // one character goes out this often (0: none)
    uint64_t esc_ms;           // when the Esc comes (machine time)
  };
  // Drained at 3000 ms: 1500 more for its last character.
  const Case cases[] = {
      {"the text goes out", true, 6, 500, 3000 + host::TransmitWatch::kDrainMicros / 1000},
      {"the text is stuck", true, 6, 0, host::TransmitWatch::kStuckMicros / 1000},
      {"no text waiting", true, 0, 0, host::TransmitWatch::kDrainMicros / 1000},
      {"no view of the text", false, 6, 500, host::TransmitWatch::kDrainMicros / 1000},
  };
  constexpr uint64_t kStepMs = 50;
  for (const Case& c : cases) {
    Options options;
    options.fast = true;
    options.card_present = false;
    Machine m(options);
    std::size_t waiting = c.start;
    host::TransmitWatch::Program program{Keyer};
    if (c.told) program.text_waiting = [&waiting] { return waiting; };
    host::TransmitWatch watch(m, program, 0, nullptr, {}, false);
    m.SetTimerHandler(0, 0, Keyer);
    ASSERT_TRUE(m.InputEnded()) << c.name;
    uint64_t esc_ms = 0;
    for (uint64_t ms = 0; ms <= 10000 && esc_ms == 0; ms += kStepMs) {
      while (m.micros() < ms * 1000) m.clock().AdvanceTick();
      if (c.sent_every_ms > 0 && waiting > 0 && ms > 0 && ms % c.sent_every_ms == 0) --waiting;
      watch.Check();
      if (m.keyboard().Count() > 0) esc_ms = ms;
    }
    EXPECT_GE(esc_ms, c.esc_ms) << c.name;
    EXPECT_LE(esc_ms, c.esc_ms + 2 * kStepMs) << c.name;
  }
}

}  // namespace
}  // namespace machine
