// What the DOS services keep between calls, for one machine: the graphics library's result,
// colour and position, the console (its window, colours and the line being typed), the scan
// code getch() still owes for an extended key, and the names the last findfirst found. The
// machine owns it (Machine::dos_state) and never looks inside; the services make it when first
// used and reach it one way, State(), on the machine the dos:: calls act on.
//
// It belongs to the program's thread, like the calls that use it.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "dos/console.h"
#include "dos/pc.h"

namespace machine {
class Machine;
class Vga;
}  // namespace machine

namespace dos {

// The graphics library's own state, as the runtime keeps it: set up again by every initgraph.
struct GraphicsState {
  int result = grOk;
  int colour = MAXCOLORS;
  int x = 0;
  int y = 0;
};

struct DosState {
  explicit DosState(machine::Vga& vga) : console(vga) {}

  GraphicsState graphics;
  Console console;
  // getch() hands out an extended key in two calls: 0, then this scan code (-1: none owed).
  int pending_scan = -1;
  // The regular files the last findfirst found, with their sizes, in name order, and the next
  // one findnext hands out.
  std::vector<std::pair<std::string, long>> found;
  std::size_t found_next = 0;
};

// The state of `machine`'s DOS services: made when first asked for, released with the machine.
DosState& DosStateOf(machine::Machine& machine);
// The state of the machine the dos:: calls act on.
DosState& State();

}  // namespace dos
