// The reporter: each message one line after the program's name, whole even when threads say
// theirs at the same time. In a child, to hear its standard error.
#include "report/report.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace {

TEST(Report, EachMessageIsOneLineAfterTheName) {
  struct Case {
    const char* name;
    std::function<void()> say;
    std::string heard;
  };
  const std::string long_name(300, 'n');
  const Case cases[] = {
      {"a message", [] { report::Say("cannot write x.wav"); }, "feldhell: cannot write x.wav\n"},
      {"a report of lines that ends its last", [] { report::Say("capture: 2 gaps\nplayback: 0\n"); },
       "feldhell: capture: 2 gaps\nplayback: 0\n"},
      {"formatted, longer than a first guess at its length",
       [&long_name] { report::SayF("no file '%s', and %s (%d)", long_name.c_str(), "no device", 7); },
       "feldhell: no file '" + long_name + "', and no device (7)\n"},
      {"a line made beforehand, said as it is", [] { report::SayLines(report::Line("the terminal is 30x10")); },
       "feldhell: the terminal is 30x10\n"},
      {"two messages, in order", [] {
         report::Say("first");
         report::SayF("%s", "second");
       },
       "feldhell: first\nfeldhell: second\n"},
  };
  for (const Case& c : cases) {
    // Standard error belongs to the whole process, so each case speaks in a child and the parent
    // compares all that came out, line ends included.
    const child::Result r = child::Run([&c] {
      c.say();
      return std::string();
    });
    EXPECT_EQ(r.signal(), 0) << c.name;
    EXPECT_EQ(r.err, c.heard) << c.name;
  }
}

TEST(Report, LinesSaidOnManyThreadsAtOnceStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Longer than one write of a pipe is sure to keep whole.
  const std::string filler(5000, '.');
  const child::Result r = child::Run([&filler] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &filler] {
        // t is copied because the loop changes it while the threads run; filler can be a reference
        // because the joins below come before it goes away.
        for (int i = 0; i < kLines; ++i) report::SayF("thread %d line %d %s", t, i, filler.c_str());
      });
    }
    for (std::thread& thread : threads) thread.join();
    return std::string();
  });
  ASSERT_EQ(r.signal(), 0);
  std::istringstream lines(r.err);
  std::string line;
  std::map<int, int> next_of_thread;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    char rest[8] = {};
    // All three fields must be read: the two numbers and the filler's start, where %7s leaves the
    // eighth byte of rest for the terminator.
    ASSERT_EQ(std::sscanf(line.c_str(), "feldhell: thread %d line %d %7s", &t, &i, rest), 3) << line.substr(0, 60);
    // The line has to end where its filler ends; another thread's text run in behind it would make
    // it longer.
    ASSERT_EQ(line.size(), line.find(filler) + filler.size()) << "a line ran into another: " << line.substr(0, 60);
    // A thread not yet seen starts at 0 in the map. Threads may interleave, but a repeated or
    // swapped line within one fails here.
    EXPECT_EQ(i, next_of_thread[t]++) << "thread " << t << "'s lines out of order";
    ++count;
  }
  // Catches lines lost from a thread's end, which the order check cannot notice: 8 threads of 200
  // lines make 1600.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
