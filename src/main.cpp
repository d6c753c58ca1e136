// feldhell's real entry: reads the command line, builds the machine, runs the program on it
// with its hosts attached, and returns the program's exit code.
#include <optional>

#include "entry/options.h"
#include "entry/run.h"
#include "host/radio/signals.h"
#include "machine/machine.h"

int main(int argc, char** argv) {
  // From here on no way out of the process leaves a transmitter keyed.
  host::InstallLineGuards();
  entry::Plan plan;
  if (const std::optional<int> code = entry::ReadCommandLine(argc, argv, &plan)) return *code;
  host::StopSignals signals;
  int code = 0;
  {
    machine::Machine m(plan.options);
    code = entry::RunOnHosts(m, plan, signals);
  }
  return entry::WithKeyingFailures(code);
}
