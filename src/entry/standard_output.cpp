#include "entry/standard_output.h"

#include <fcntl.h>

namespace entry {
namespace {

bool standard_output_was_open = true;

void LookAtStandardOutput(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  standard_output_was_open = ::fcntl(1, F_GETFD) >= 0;
}

// The executable's pre-initialisation array runs before the constructors of every shared
// library. It is linked in with this file, which the command line's check calls.
__attribute__((section(".preinit_array"), used)) void (*const look_at_standard_output)(int, char**, char**) =
    LookAtStandardOutput;

}  // namespace

bool StandardOutputWasOpen() { return standard_output_was_open; }

}  // namespace entry
