// The settings file: the options a station keeps from run to run, as lines of
// `name = value`, the long options' names without their dashes (`rx-tone = 1500`,
// `com1 = rigctld`), `#` starting a comment line. The command line wins over the file.
//
// CLI11 reads the file through SettingsFormat, which checks every line first, so that a bad
// one is refused with the file, the line and the reason, and which writes the options of a run
// back in the same form.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace entry {

// $XDG_CONFIG_HOME/feldhell/feldhell.conf, or ~/.config/feldhell/feldhell.conf when that is
// unset (or not absolute); empty when neither it nor HOME is set.
std::string DefaultSettingsPath();

// The options that are no setting: what a run does once (help, lists) and the settings file's
// own options.
bool IsOneOffOption(const std::string& name);

// A line of the settings file that cannot be taken: "FILE, line N: reason".
class BadSettings : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SettingsFormat : public CLI::Config {
 public:
  // Checks a value as the option itself would (false, with one sentence in `why`).
  using CheckValue = std::function<bool(const std::string& name, const std::string& value, std::string* why)>;

  // `app`: the options the lines may name; `path`: the file, for the messages.
  SettingsFormat(const CLI::App* app, std::string path, CheckValue check);

  // Throws BadSettings for a line that is not `name = value`, names no option (the nearest
  // one suggested) or one that is no setting, gives a flag other than true or false, gives no
  // value, names an option a second time that takes one value, or whose value `check` refuses.
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override;
  // The options given to the run (by the command line or the file), one line each (a
  // repeatable option a line for each value), after a comment that says what the file is.
  std::string to_config(const CLI::App* app, bool default_also, bool write_description,
                        std::string prefix) const override;

 private:
  const CLI::App* app_;
  std::string path_;
  CheckValue check_;
};

// Writes `text` to `path` whole or not at all (a temporary file beside it, renamed over it),
// making its directory when missing. False with one sentence in `why`.
bool SaveSettings(const std::string& path, const std::string& text, std::string* why);

// The option names of `app` nearest to `name` (an edit distance of at most 2, or a prefix),
// for "did you mean".
std::string NearestOption(const CLI::App& app, const std::string& name);

}  // namespace entry
