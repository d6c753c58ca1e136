/*
 * Builds a machine's DOS state on first request, stores it in the machine's owner slot with its
 * own deleter, and afterwards returns that same object.
 */
#include "dos/dos_state.h"

#include "machine/machine.h"

namespace dos {

DosState& DosStateOf(machine::Machine& machine) {
  machine::Machine::DosStateOwner& state = machine.dos_state();
  if (!state) state = machine::Machine::DosStateOwner(new DosState(machine.vga()), [](DosState* s) { delete s; });
  return *state;
}

DosState& State() { return DosStateOf(machine::Machine::Get()); }

Console& ConsoleOf(machine::Machine& machine) { return DosStateOf(machine).console; }

}  // namespace dos
