// The machine's clock on its own: who holds it as the streams come and go, and that ticks go
// on from the tick reached whoever runs them. No system clock's thread is started: the tests
// call what a device's callback would.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/clock/clock.h"

namespace {

using machine::Clock;
using Source = Clock::Source;

// What a stream does to the clock, and who holds it after.
enum class Act { kTakeCapture, kTakePlayback, kTakePlaybackSilent, kSounds, kGiveCapture, kGivePlayback };

// One row of a case: what a stream does, the answer Take must give, and the holder expected
// straight after, before the row's own tick runs.
struct Step {
  Act act;
  bool took;  // what Take returns (ignored for the others)
  Source then;
};

// The steps run in order on one clock, so each starts from the holder the step before it left. The
// first starts with the system clock as holder.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

const char* Name(Source s) {
  switch (s) {
    case Source::kVirtual:
      return "virtual";
    case Source::kSystem:
      return "system";
    case Source::kCapture:
      return "capture";
    case Source::kPlayback:
      return "playback";
  }
  return "?";
}

// Runs one tick more after each step, from whoever holds the clock, and counts the ticks the
// tick work saw: none is skipped or run twice across the hand-overs.
void RunSteps(const Case& c) {
  uint64_t worked = 0;
  // The tick work has to advance the clock, yet it is handed to the clock's constructor, before
  // there is a clock to name. The pointer bridges that and must be set before the first tick runs.
  Clock* clock_ptr = nullptr;
  Clock clock(false, [&] {
    ++worked;
    // The work itself moves the count on by one, so worked and ticks() must end equal.
    clock_ptr->AdvanceTick();
    return true;
  }, nullptr);
  clock_ptr = &clock;
  ASSERT_EQ(clock.source(), Source::kSystem) << c.name;
  int handovers = 0;
  // Counts only the Takes that changed the holder. GiveBack can change it too, but it is passed no
  // at_handover and so has no part in the sum.
  int changed_hands = 0;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    const std::string at = std::string(c.name) + ", step " + std::to_string(i + 1);
    bool took = false;
    const uint64_t before = clock.ticks();
    const Source held = clock.source();
    switch (step.act) {
      case Act::kTakeCapture:
        took = clock.Take(Source::kCapture, [&] { ++handovers; });
        break;
      case Act::kTakePlayback:
        took = clock.Take(Source::kPlayback, [&] { ++handovers; });
        break;
      case Act::kTakePlaybackSilent:
        // The last argument says the playback has only silence to play. Such a holder can still
        // lose the clock to a capture, until PlaybackSounds is called or it takes the clock again
        // with sound.
        took = clock.Take(Source::kPlayback, [&] { ++handovers; }, true);
        break;
      case Act::kSounds:
        clock.PlaybackSounds();
        break;
      case Act::kGiveCapture:
        clock.GiveBack(Source::kCapture);
        break;
      case Act::kGivePlayback:
        clock.GiveBack(Source::kPlayback);
        break;
    }
    EXPECT_EQ(clock.ticks(), before) << at << ": a hand-over runs no tick";
    if (step.act == Act::kTakeCapture || step.act == Act::kTakePlayback ||
        step.act == Act::kTakePlaybackSilent) {
      EXPECT_EQ(took, step.took) << at;
      // The holder is compared rather than the answer, because Take also returns true to a stream
      // that holds the clock already, as in the second step of the first case.
      if (clock.source() != held) ++changed_hands;
    }
    EXPECT_EQ(clock.source(), step.then) << at << ": held by " << Name(clock.source());
    // RunTicks takes the total to reach, not a number to add: with 2 ticks done, RunTicks(3) runs
    // just the third.
    EXPECT_TRUE(clock.RunTicks(clock.ticks() + 1)) << at;
  }
  EXPECT_EQ(clock.ticks(), c.steps.size()) << c.name;
  EXPECT_EQ(worked, c.steps.size()) << c.name;
  // In "a capture, then sound to play, then silence" this is 2 for five steps: the first two Takes
  // change the holder, the third is refused, the give-back is not counted, and the last Take finds
  // the capture holding the clock already.
  EXPECT_EQ(handovers, changed_hands) << c.name << ": at_handover runs once a hand-over, and only then";
}

// A playback with sound outranks a capture, and a silent one gives way only to a capture's first
// samples. A refused capture is still remembered: when the playback gives the clock back it goes
// to the capture, not to the system clock. Giving back makes the capture's next samples count as
// first again, which is why the stalled capture wins while the one in the last case is refused.
TEST(Clock, StreamsTakeAndGiveBackTheClockByRank) {
  const Case cases[] = {
      {"a capture's first samples",
       {{Act::kTakeCapture, true, Source::kCapture}, {Act::kTakeCapture, true, Source::kCapture}}},
      {"a capture that stops or goes",
       {{Act::kTakeCapture, true, Source::kCapture}, {Act::kGiveCapture, false, Source::kSystem},
        {Act::kTakeCapture, true, Source::kCapture}}},
      {"a playback with no capture",
       {{Act::kTakePlaybackSilent, true, Source::kPlayback}, {Act::kGivePlayback, false, Source::kSystem}}},
      {"a capture, then sound to play, then silence",
       {{Act::kTakeCapture, true, Source::kCapture}, {Act::kTakePlayback, true, Source::kPlayback},
        {Act::kTakeCapture, false, Source::kPlayback}, {Act::kGivePlayback, false, Source::kCapture},
        {Act::kTakeCapture, true, Source::kCapture}}},
      {"a capture that goes while the playback holds the clock",
       {{Act::kTakeCapture, true, Source::kCapture}, {Act::kTakePlayback, true, Source::kPlayback},
        {Act::kGiveCapture, false, Source::kPlayback}, {Act::kGivePlayback, false, Source::kSystem}}},
      {"a capture that comes while the playback sends",
       {{Act::kTakePlayback, true, Source::kPlayback}, {Act::kTakeCapture, false, Source::kPlayback},
        {Act::kTakeCapture, false, Source::kPlayback}, {Act::kGivePlayback, false, Source::kCapture}}},
      {"a capture that comes late while the playback plays silence",
       {{Act::kTakePlaybackSilent, true, Source::kPlayback}, {Act::kTakeCapture, true, Source::kCapture},
        {Act::kTakePlayback, true, Source::kPlayback}, {Act::kTakeCapture, false, Source::kPlayback}}},
      {"a capture that comes late after the playback had sound",
       {{Act::kTakePlaybackSilent, true, Source::kPlayback}, {Act::kSounds, false, Source::kPlayback},
        {Act::kTakeCapture, false, Source::kPlayback}, {Act::kGivePlayback, false, Source::kCapture}}},
      {"a capture that stalls and comes back while the playback plays silence",
       {{Act::kTakeCapture, true, Source::kCapture}, {Act::kGiveCapture, false, Source::kSystem},
        {Act::kTakePlaybackSilent, true, Source::kPlayback}, {Act::kTakeCapture, true, Source::kCapture}}},
      {"the playback's silence yields only to a capture's first samples",
       {{Act::kTakeCapture, true, Source::kCapture}, {Act::kTakePlaybackSilent, true, Source::kPlayback},
        {Act::kTakeCapture, false, Source::kPlayback}}},
  };
  for (const Case& c : cases) RunSteps(c);
}

TEST(Clock, AtTheHandOverNoTickIsUnderWayAndTheNewHolderGoesOnFromTheTickReached) {
  Clock* clock_ptr = nullptr;
  std::vector<uint64_t> worked;
  Clock clock(false, [&] {
    worked.push_back(clock_ptr->AdvanceTick());
    return true;
  }, nullptr);
  clock_ptr = &clock;
  ASSERT_TRUE(clock.RunTicks(40));
  uint64_t seen_at_handover = 0;
  // Reading ticks() from inside the callback shows the count at the very moment of the hand-over:
  // the 40 ticks already run, with none half done.
  ASSERT_TRUE(clock.Take(Source::kPlayback, [&] { seen_at_handover = clock.ticks(); }, true));
  EXPECT_EQ(seen_at_handover, 40u);
  ASSERT_TRUE(clock.RunTicks(100));
  // The playback took the clock as silent and these are the capture's first samples, so the Take
  // succeeds. It also shows that the callback may be left out.
  ASSERT_TRUE(clock.Take(Source::kCapture));
  // The playback's ticks stop where the capture took over, asked before each.
  EXPECT_TRUE(clock.RunTicks(200, [&] { return clock.source() == Source::kPlayback; }));
  // The condition was false before the first tick, so the count stays at 100 although 200 was
  // asked for. RunTicks still returns true: losing the clock is not a reason to end the run.
  EXPECT_EQ(clock.ticks(), 100u);
  ASSERT_TRUE(clock.RunTicks(150));
  ASSERT_EQ(worked.size(), 150u);
  // AdvanceTick returns the number of the tick reached, counted from 1. The runs to 40, 100 and
  // 150 must therefore leave exactly 1 to 150, with no gap or repeat where the holder changed.
  for (std::size_t i = 0; i < worked.size(); ++i) ASSERT_EQ(worked[i], i + 1) << "tick " << i + 1;
}

TEST(Clock, OnVirtualTimeNoStreamTakesTheClockAndOnlyTheProgramRunsTicks) {
  uint64_t worked = 0;
  Clock clock(true, [&] {
    ++worked;
    // True for the first and second ticks, false for the third, which is how tick work ends the
    // run.
    return worked < 3;
  }, nullptr);
  EXPECT_EQ(clock.source(), Source::kVirtual);
  for (Source s : {Source::kCapture, Source::kPlayback}) {
    EXPECT_FALSE(clock.Take(s)) << Name(s);
    EXPECT_EQ(clock.source(), Source::kVirtual) << Name(s);
  }
  EXPECT_FALSE(clock.RunTicks(10)) << "a stream runs no tick on virtual time";
  EXPECT_EQ(worked, 0u);
  EXPECT_TRUE(clock.StepVirtual());
  EXPECT_TRUE(clock.StepVirtual());
  EXPECT_FALSE(clock.StepVirtual()) << "the third tick's work ends the run";
  // Once the work has returned false the clock stays stopped: this call fails without reaching the
  // work, so worked is still 3 below.
  EXPECT_FALSE(clock.StepVirtual());
  EXPECT_EQ(worked, 3u);
}

TEST(Clock, AHaltedOrClosedClockRunsNoMoreTicks) {
  struct HaltCase {
    const char* name;
    bool close;
  };
  for (const HaltCase c : {HaltCase{"halted", false}, HaltCase{"closed", true}}) {
    uint64_t worked = 0;
    Clock* clock_ptr = nullptr;
    Clock clock(false, [&] {
      ++worked;
      clock_ptr->AdvanceTick();
      return true;
    }, nullptr);
    clock_ptr = &clock;
    ASSERT_TRUE(clock.RunTicks(5)) << c.name;
    if (c.close) {
      clock.Close();
    } else {
      clock.Halt();
    }
    // The target of 10 lies past the 5 ticks done, so ticks are due and the refusal can only come
    // from the halt or the close.
    EXPECT_FALSE(clock.RunTicks(10)) << c.name;
    EXPECT_EQ(worked, 5u) << c.name;
  }
}

}  // namespace
