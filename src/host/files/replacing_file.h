// The temporary file a file written whole or not at all goes to first: beside it (a rename
// does not cross file systems), hidden, and named after the process, so that two runs writing
// one name never share one.
#pragma once

#include <string>

namespace host {

std::string TemporaryPathBeside(const std::string& path);

// Creates the temporary file afresh, for writing: one of that name left by a run that was
// killed is replaced, and a link there is never followed. The descriptor, or -1 with errno.
int CreateTemporary(const std::string& temporary);

}  // namespace host
