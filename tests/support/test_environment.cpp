// Every test binary starts with the user's own settings out of reach: a run the tests start
// reads no settings file and keeps no station files but those a test gives it.
#include <cstdlib>

namespace {

const bool kSettingsOutOfReach = [] {
  setenv("XDG_CONFIG_HOME", "/nonexistent/feldhell-tests/config", 1);
  setenv("XDG_DATA_HOME", "/nonexistent/feldhell-tests/data", 1);
  return true;
}();

}  // namespace
