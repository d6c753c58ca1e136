// The run: the hosts the command line asks for attached to the machine, the program run on
// them, and what the run leaves behind saved and said.
#pragma once

#include "entry/keying.h"
#include "entry/options.h"
#include "host/radio/signals.h"
#include "machine/machine.h"

namespace entry {

// Attaches the hosts to `m`, runs the program and returns its exit code; a host that cannot
// be attached ends the run before it starts, with kExitBadInput. `signals` is started for the
// run and stopped after it.
int RunOnHosts(machine::Machine& m, Plan& plan, host::StopSignals& signals);

}  // namespace entry
