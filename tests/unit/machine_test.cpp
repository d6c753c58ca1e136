/*
 * Checks the emulated PC with no real hardware or waiting: the timer and clock, how a run ends,
 * the key queue and timed screenshots. Most tests build a Machine in fast mode, then drive it
 * through the dos:: calls, which take no machine argument and act on the one just built. Time
 * moves only as the program idles or delays, so tick counts and microseconds can be compared
 * exactly. The keyboard queue and the snapshot schedule are also tested alone, the schedule being
 * handed its times directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e.h"
#include "machine/machine.h"
#include "dos/pc.h"
#include "host/files/snapshot_schedule.h"
#include "machine/vga.h"

namespace {

using machine::Machine;
using machine::MachineStop;
using machine::Options;

// Without a duration the run has no time limit, so the test must bound its own loops.
Options fast(std::optional<double> duration = std::nullopt) {
  Options o;
  o.fast = true;
  o.duration_s = duration;
  return o;
}

// Timer handlers are plain functions with no argument, so the count lives at namespace scope. It
// carries over between tests; each test that counts sets it to zero first.
int calls = 0;
void count_call() { ++calls; }

TEST(TimerKit, HandlerRunsOnEveryTickUntilReset) {
  Machine m(fast());
  calls = 0;
  dos::GRABTIMER();
  EXPECT_EQ(dos::SETTIMERHANDLER(0, 2450, count_call), 0);
  for (int i = 0; i < 10; ++i) dos::idle();
  EXPECT_EQ(calls, 10);
  dos::RESETTIMER();
  for (int i = 0; i < 10; ++i) dos::idle();
  EXPECT_EQ(calls, 10) << "no handler after RESETTIMER";
  EXPECT_EQ(dos::SETTIMERHANDLER(5, 2450, count_call), -1);
}

TEST(Clock, TicksFallEvery487TimerClocks) {
  Machine m(fast());
  dos::idle();
  EXPECT_EQ(m.clocks(), 487u);
  // One tick has already run, so 2449 more make 2450.
  for (int i = 0; i < 2449; ++i) dos::idle();
  // Tick 2450 falls at 2450 * 487 / 1193181 s = 0.99997 s.
  EXPECT_EQ(m.micros(), 999974u);
}

TEST(Clock, DelayIsExactToTheMicrosecondOnVirtualTime) {
  Machine m(fast());
  calls = 0;
  dos::GRABTIMER();
  dos::SETTIMERHANDLER(0, 2450, count_call);
  dos::delay(60);
  EXPECT_EQ(m.micros(), 60000u);
  // Tick 147 falls at 147 * 487 / 1193181 s = 59998 microseconds, just inside the delay; tick 148
  // would fall after it.
  EXPECT_EQ(calls, 147) << "the ticks on the way still run: 0.060 * 2450.06";
  dos::delay(180);
  EXPECT_EQ(m.micros(), 240000u);
  dos::RESETTIMER();
}

TEST(Run, DurationStopsTheProgramWhereItWaits) {
  Machine m(fast(0.5));
  int code = m.Run([] {
    for (;;) dos::idle();
    return 7;
  });
  // The program never reaches its return of 7: the time limit unwinds it out of idle, and that
  // counts as success.
  EXPECT_EQ(code, 0);
  // Tick 1225 falls at 0.499987 s, just short of the limit, so one more is needed.
  EXPECT_EQ(m.ticks(), 1226u) << "the first tick at or after 0.5 s";
}

// Hooks hear the ticks or only the end, as they ask; the end comes to all in the order added.
TEST(Run, HooksGetTheTicksTheyWantAndAllGetTheEndInOrder) {
  struct Hook : machine::TickHook {
    Hook(bool ticks, int id, std::vector<int>* ends) : ticks(ticks), id(id), ends(ends) {}
    void OnTick(uint64_t) override { ++ticked; }
    void OnEnd() override { ends->push_back(id); }
    bool wants_ticks() const override { return ticks; }
    bool ticks;
    int id;
    std::vector<int>* ends;
    int ticked = 0;
  };
  // Declared before the machine because the hooks it owns write here, so the vector must outlive
  // them.
  std::vector<int> ends;
  Machine m(fast(0.1));
  Hook* hooks[3];
  for (int i = 0; i < 3; ++i) {
    auto hook = std::make_unique<Hook>(i != 1, i, &ends);
    // The raw pointer is kept because ownership moves to the machine on the next line; it is good
    // only while m lives.
    hooks[i] = hook.get();
    m.AddTickHook(std::move(hook));
  }
  m.Run([] {
    for (;;) dos::idle();
    return 0;
  });
  EXPECT_EQ(hooks[0]->ticked, static_cast<int>(m.ticks()));
  EXPECT_EQ(hooks[1]->ticked, 0);
  EXPECT_EQ(hooks[2]->ticked, static_cast<int>(m.ticks()));
  EXPECT_EQ(ends, (std::vector<int>{0, 1, 2}));
}

std::vector<int> order;
void first_routine() { order.push_back(1); }
void second_routine() { order.push_back(2); }

TEST(Run, ExitUnwindsAndRunsTheExitRoutinesLastFirst) {
  Machine m(fast());
  order.clear();
  calls = 0;
  // The lambda has no return statement, as dos::exit does not come back, so its int result must be
  // spelled out.
  int code = m.Run([]() -> int {
    dos::atexit(first_routine);
    dos::GRABTIMER();  // registers the timer's release
    dos::SETTIMERHANDLER(0, 2450, count_call);
    dos::atexit(second_routine);
    dos::exit(3);
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  int before = calls;
  // Idle would otherwise run a tick; after the run it throws instead, and the unchanged count
  // shows that the handler did not fire.
  EXPECT_THROW(m.Idle(), MachineStop) << "the run is over";
  EXPECT_EQ(calls, before) << "and the timer was released";
}

TEST(Run, AnExceptionInTheProgramEndsTheRunWithCodeOne) {
  Machine m(fast());
  int code = m.Run([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(code, 1);
}

TEST(Run, SaysItsMessagesOnlyThroughItsReporterAndAnErrorMakesASuccessfulRunFail) {
  struct Case {
    const char* name;
    std::function<int()> program;
    int code;          // what Run returns
    int program_code;  // what the program itself ended with
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"a clean end", [] { return 0; }, 0, 0, {}},
      {"an error of a host's",
       [] {
         Machine::Get().ReportError("cannot write x.wav");
         return 0;
       },
       machine::kExitBadInput, 0, {"cannot write x.wav"}},
      {"the program's own failure stays its own",
       [] {
         Machine::Get().ReportError("cannot write x.wav");
         // A nonzero code from the program wins over the reported error: Run gives 3, whereas
         // after a return of 0 the same error gives kExitBadInput.
         dos::exit(3);
         return 0;
       },
       3, 3, {"cannot write x.wav"}},
      {"the program failing", []() -> int { throw std::runtime_error("boom"); }, 1, 1,
       {"the program failed: boom"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> said;
    Options options = fast();
    options.report = [&said](const std::string& message) { said.push_back(message); };
    // A new machine for each case, so that an error counted in one cannot change the exit code of
    // the next.
    Machine m(options);
    EXPECT_EQ(m.Run(c.program), c.code) << c.name;
    EXPECT_EQ(m.program_code(), c.program_code) << c.name;
    EXPECT_EQ(said, c.said) << c.name;
  }
  // Without a reporter an error is still counted.
  Machine quiet(fast());
  quiet.ReportError("nobody hears this");
  EXPECT_TRUE(quiet.errors_reported());
}

TEST(Keyboard, HoldsSixteenKeysAndGivesThemInOrder) {
  machine::Keyboard k;
  for (uint16_t i = 1; i <= 16; ++i) EXPECT_TRUE(k.Push(i));
  // A full queue refuses the new key and keeps the old ones, as the pops below show.
  EXPECT_FALSE(k.Push(17)) << "full";
  uint16_t code = 0;
  for (uint16_t i = 1; i <= 16; ++i) {
    ASSERT_TRUE(k.Pop(code));
    EXPECT_EQ(code, i);
  }
  EXPECT_FALSE(k.Pop(code));
}

TEST(Keyboard, GetchSplitsExtendedKeysAndReturnsAtOnceWhenInputHasEnded) {
  Machine m(fast());
  // The high byte is the scan code and the low byte the character. A zero character makes getch
  // give 0 first and 0x3B on the next call, while 0x1E61 gives just 0x61, 'a'.
  m.keyboard().Push(0x3B00);  // F1
  m.keyboard().Push(0x1E61);  // a
  EXPECT_EQ(dos::getch(), 0);
  EXPECT_EQ(dos::getch(), 0x3B);
  EXPECT_EQ(dos::getch(), 'a');
  EXPECT_TRUE(m.InputEnded());
  EXPECT_EQ(dos::getch(), 0);
  EXPECT_EQ(dos::bioskey(0), 0);
}

TEST(SnapshotSchedule, ParsesSecondsColonFile) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only where ok is true; the 0 and empty path of refused rows are not checked.
    uint64_t micros;
    const char* path;
  };
  // The first colon splits the text, so "0:x:y.png" keeps a colon in its path. Times run from 0 to
  // 10000000 s inclusive: half a second more is refused, as are nan, inf and trailing letters.
  const Case cases[] = {
      {"1.5:a.png", true, 1500000, "a.png"},
      {"0:x:y.png", true, 0, "x:y.png"},
      {"a.png", false, 0, ""},
      {":a.png", false, 0, ""},
      {"2:", false, 0, ""},
      {"-1:a.png", false, 0, ""},
      {"1s:a.png", false, 0, ""},
      {"10000000:a.png", true, 10000000000000, "a.png"},
      {"nan:a.png", false, 0, ""},
      {"inf:a.png", false, 0, ""},
      {"10000000.5:a.png", false, 0, ""},
      {"1e19:a.png", false, 0, ""},
  };
  for (const auto& c : cases) {
    host::SnapshotSchedule::Request r;
    EXPECT_EQ(host::ParseSnapRequest(c.text, &r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.micros, c.micros) << c.text;
      EXPECT_EQ(r.path, c.path) << c.text;
    }
  }
}

class Snapshots : public ::testing::Test {
 protected:
  host::SnapshotSchedule Schedule(std::vector<host::SnapshotSchedule::Request> requests) {
    return host::SnapshotSchedule(vga, std::move(requests),
                                     [this](const std::string& message) { reports.push_back(message); });
  }

  e2e::Dir dir;
  machine::Vga vga;
  std::vector<std::string> reports;
};

TEST_F(Snapshots, AreSavedAtTheirTimeAndThoseTheRunDoesNotReachAreReported) {
  const std::string early = dir / "early.png";
  const std::string late = dir / "late.png";
  const std::string later = dir / "later.png";
  // Given out of time order on purpose: the reports below must come sorted, 2 s before 3 s.
  host::SnapshotSchedule schedule = Schedule({{3000000, later}, {500000, early}, {2000000, late}});
  // One microsecond before the earliest request is due.
  schedule.OnTick(499999);
  EXPECT_FALSE(e2e::fs::exists(early));
  // A tick need not hit the requested time: the first one at or past 500000 saves the picture.
  // This is also the last time the schedule hears, hence the 1.00 s in the reports.
  schedule.OnTick(1000408);
  EXPECT_TRUE(e2e::fs::exists(early));
  schedule.OnEnd();
  EXPECT_FALSE(e2e::fs::exists(late));
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "--snap 2:" + late + " is not saved: the run ended at 1.00 s",
                         "--snap 3:" + later + " is not saved: the run ended at 1.00 s"}));
}

TEST_F(Snapshots, OneThatCannotBeWrittenIsReportedAndTheRestAreSaved) {
  // The directory "no" is never made, so creating the file fails.
  const std::string lost = dir / "no" / "lost.png";
  const std::string kept = dir / "kept.png";
  host::SnapshotSchedule schedule = Schedule({{1000, lost}, {1000, kept}});
  schedule.OnTick(1000);
  schedule.OnEnd();
  EXPECT_TRUE(e2e::fs::exists(kept));
  // Exactly one report: the failed request is not named again at the end as unreached.
  EXPECT_EQ(reports, std::vector<std::string>{"cannot create " + lost + ": No such file or directory"});
}

}  // namespace
