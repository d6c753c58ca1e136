// What the DOS services keep between calls belongs to the machine they act on: a new machine
// starts afresh, and the machine hands its notices up rather than saying them.
#include "dos/dos_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "child.h"
#include "dos/keycodes.h"
#include "dos/pc.h"
#include "e2e.h"
#include "machine/machine.h"
#include "report/report.h"

namespace {

using machine::Machine;
using machine::Options;

TEST(DosState, WhatOneMachineKeepsDoesNotReachTheNext) {
  struct Case {
    const char* name;
    // Leaves something behind on the first machine; on_second then looks for it on a new one.
    std::function<void(Machine&)> on_first;
    std::function<void(Machine&)> on_second;
  };
  e2e::Dir dir;
  for (const char* name : {"a.msg", "b.msg"}) e2e::WriteFile(dir / name, "x");
  const Case cases[] = {
      {"the graphics position",
       [](Machine&) {
         int driver = dos::VGA, mode = dos::VGAHI;
         dos::initgraph(&driver, &mode, "");
         dos::moveto(5, 6);
         EXPECT_EQ(dos::getx(), 5);
       },
       [](Machine&) {
         EXPECT_EQ(dos::getx(), 0);
         EXPECT_EQ(dos::gety(), 0);
       }},
      {"a graphics result not yet read",
       [](Machine&) {
         int driver = 0, mode = 0;
         // The result is deliberately not read here: calling graphresult on this machine would
         // leave nothing pending to leak into the next.
         dos::initgraph(&driver, &mode, "");
       },
       [](Machine&) { EXPECT_EQ(dos::graphresult(), dos::grOk); }},
      {"the scan code owed for an extended key",
       [](Machine& m) {
         // An extended key takes two getch calls, 0 and then its scan code. Only the first is
         // made, so the code is still owed when this machine goes.
         m.keyboard().Push(dos::bios_key::kF1);
         EXPECT_EQ(dos::getch(), 0);
       },
       [](Machine& m) {
         // The scan code is in the high byte and the character in the low one: 0x61 is 'a', which
         // getch returns in a single call.
         m.keyboard().Push(0x1E61);  // 'a'
         EXPECT_EQ(dos::getch(), 'a') << "not F1's scan code";
       }},
      {"the files the last search found",
       [](Machine&) {
         dos::ffblk block{};
         // Two files match and only a.msg is taken, so the search still has b.msg to give.
         ASSERT_EQ(dos::findfirst("*.msg", &block, dos::FA_NORMAL), 0);
         EXPECT_STREQ(block.ff_name, "a.msg");
       },
       [](Machine&) {
         dos::ffblk block{};
         EXPECT_EQ(dos::findnext(&block), -1) << "b.msg was found on the first machine";
       }},
  };
  const std::filesystem::path home = std::filesystem::current_path();
  // The pattern "*.msg" has no directory, so the search depends on the current one. That belongs
  // to the whole process and is put back after the loop.
  std::filesystem::current_path(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends the first machine before the second is made, so the two never exist
      // together.
      Machine first(Options{});
      c.on_first(first);
      EXPECT_EQ(&dos::State(), &dos::DosStateOf(first)) << c.name << ": the calls act on the machine made last";
    }
    Machine second(Options{});
    c.on_second(second);
  }
  std::filesystem::current_path(home);
}

TEST(DosState, TheSearchAndTheExtendedKeyGoOnAcrossCallsOnOneMachine) {
  e2e::Dir dir;
  for (const char* name : {"b.msg", "a.msg"}) e2e::WriteFile(dir / name, "x");
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Machine m(Options{});
  dos::ffblk block{};
  ASSERT_EQ(dos::findfirst("*.msg", &block, dos::FA_NORMAL), 0);
  EXPECT_STREQ(block.ff_name, "a.msg");
  m.keyboard().Push(dos::bios_key::kF1);
  EXPECT_EQ(dos::getch(), 0);
  EXPECT_EQ(dos::kbhit(), 1) << "the scan code still waits";
  ASSERT_EQ(dos::findnext(&block), 0);
  EXPECT_STREQ(block.ff_name, "b.msg");
  // The second half of F1, its scan code from the high byte, delivered although a findnext came in
  // between.
  EXPECT_EQ(dos::getch(), dos::bios_key::kF1 >> 8);
  EXPECT_EQ(dos::findnext(&block), -1);
  std::filesystem::current_path(home);
}

// A file read only in part is a notice the machine hands to the entry point's reporter; with
// none, nothing is said.
TEST(DosState, TheMachineHandsItsNoticesUpAndSaysNothingItself) {
  struct Case {
    const char* name;
    bool reported;
    std::string heard;
  };
  e2e::Dir dir;
  // One byte over 64 KiB, 65537 in all, is the smallest file that gets cut; the reader must count
  // 65536.
  e2e::WriteFile(dir / "BIG.MSG", std::string(64 * 1024 + 1, 'x'));
  const std::string path = (dir / "BIG.MSG").string();
  const Case cases[] = {
      {"with the reporter", true, "feldhell: " + path + " is longer than 64 KiB: the rest of it is not read\n"},
      {"without one", false, ""},
  };
  for (const Case& c : cases) {
    // Running in a child process lets the test compare everything written to standard error. The
    // string returned here comes back as r.out.
    const child::Result r = child::Run([&c, &path] {
      Options options;
      if (c.reported) options.report = report::Say;
      Machine m(options);
      dos::FILE* file = dos::fopen(path.c_str(), "rt");
      if (!file) return std::string("no stream");
      std::size_t read = 0;
      while (dos::fgetc(file) != EOF) ++read;
      dos::fgetc(file);  // once said, not again
      dos::fclose(file);
      // The suffix would spoil the comparison with the bare count, so r.out also proves that the
      // notice was not recorded as an error.
      return std::to_string(read) + (m.errors_reported() ? " failed" : "");
    });
    EXPECT_EQ(r.signal(), 0) << c.name;
    EXPECT_EQ(r.out, std::to_string(64 * 1024)) << c.name << ": a notice, not a failure";
    EXPECT_EQ(r.err, c.heard) << c.name;
  }
}

}  // namespace
