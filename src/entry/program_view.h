// The one view of the program the hosts are handed: filled in here from the program's own
// declarations, the only place besides run.cpp that looks inside it.
#pragma once

#include "machine/program_view.h"

namespace entry {

machine::ProgramView ViewOfProgram();

}  // namespace entry
