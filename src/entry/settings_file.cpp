/*
 * Turns settings text into CLI11 config items and a run's options back into text, and finds and
 * writes the file that holds it. Reading takes one line at a time through trimming, splitting,
 * lookup among the app's options and a value check, and the first line that fails ends the read
 * with an exception. Writing goes through the same option table and the same list of one-off
 * names, so what is left out there is what reading refuses by name.
 */
#include "entry/settings_file.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "host/files/replacing_file.h"
#include "machine/command_line.h"

namespace entry {
namespace {

// The carriage return is cut as well, so a file with CRLF line ends reads the same. Text that is
// all blanks gives an empty string.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A value in double or single quotes stands for what is between them.
std::string Unquote(const std::string& value) {
  // The length test keeps a lone quote from counting as both its own opening and closing one. Ends
  // that differ, as in "abc', leave the value as it stands.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

bool IsFlag(const CLI::Option& option) { return option.get_expected_max() == 0; }
bool TakesMany(const CLI::Option& option) { return option.get_expected_max() > 1; }

std::string LowerCase(std::string text) {
  // Through unsigned char, because std::tolower is undefined for a negative char other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// true, false, or neither (empty).
std::string FlagValue(const std::string& value) {
  const std::string lower = LowerCase(value);
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return "true";
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return "false";
  return {};
}


// The long name without its dashes.
std::string SettingName(const CLI::Option& option) {
  // The first long name stands for the option. One with short or positional names alone gives an
  // empty string, which to_config skips.
  for (const std::string& name : option.get_lnames()) return name;
  return {};
}

}  // namespace

std::string DefaultSettingsPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value fails this test alike and falls through to HOME.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/feldhell/feldhell.conf";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/feldhell/feldhell.conf";
  return {};
}

bool IsOneOffOption(const std::string& name) {
  static const std::set<std::string> kOneOff = {"help", "version", "list-audio", "list-rigs",
                                                "config", "no-config", "save-config"};
  return kOneOff.count(name) > 0;
}

std::string NearestOption(const CLI::App& app, const std::string& name) {
  std::string best;
  // One more than the largest distance accepted, so a name that is 3 or more away from everything
  // gives an empty result.
  std::size_t best_distance = 3;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& candidate : option->get_lnames()) {
      std::size_t distance = machine::EditDistance(name, candidate);
      // A name cut short, or run on, is as near as one letter wrong.
      if (name.size() >= 3 && (candidate.rfind(name, 0) == 0 || name.rfind(candidate, 0) == 0)) {
        // The minimum keeps an exact match at 0. "station" against "station-port" counts as 1,
        // however many letters are missing.
        distance = std::min<std::size_t>(distance, 1);
      }
      // Strictly less, so among equally near names the first one found stays.
      if (distance < best_distance) {
        best_distance = distance;
        best = candidate;
      }
    }
  }
  return best;
}

// Only the pointer to the app is kept, so the app must outlive this object. An empty `check` is
// allowed: from_config then takes values unchecked.
SettingsFormat::SettingsFormat(const CLI::App* app, std::string path, CheckValue check)
    : app_(app), path_(std::move(path)), check_(std::move(check)) {}

std::vector<CLI::ConfigItem> SettingsFormat::from_config(std::istream& input) const {
  std::vector<CLI::ConfigItem> items;
  std::map<std::string, std::size_t> seen;  // name -> its item
  std::string line;
  int number = 0;
  while (std::getline(input, line)) {
    ++number;
    // Always throws, and the code below leans on that: `option` is used without another null test
    // after its refusal.
    const auto refuse = [&](const std::string& reason) {
      throw BadSettings(path_ + ", line " + std::to_string(number) + ": " + reason);
    };
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    // The first '=' splits the line, so a value may hold further ones.
    const auto equals = text.find('=');
    if (equals == std::string::npos) refuse("'" + text + "' is not 'name = value'");
    std::string name = Trim(text.substr(0, equals));
    // Trimmed before unquoting, so blanks inside the quotes survive while those around them go.
    const std::string value = Unquote(Trim(text.substr(equals + 1)));
    if (name.rfind("--", 0) == 0) name = name.substr(2);
    if (name.empty()) refuse("no name before '='");
    const CLI::Option* option = app_->get_option_no_throw("--" + name);
    if (option == nullptr || option->get_lnames().empty()) {
      const std::string nearest = NearestOption(*app_, name);
      refuse("no setting '" + name + "'" + (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)"));
    }
    if (IsOneOffOption(name)) refuse("'" + name + "' is an option of one run, not a setting");
    // Catches a quoted empty value too, and leaves an empty FlagValue below with one meaning: not
    // a true or false word.
    if (value.empty()) refuse(name + " takes a value, not an empty one");
    std::string taken = value;
    if (IsFlag(*option)) {
      // The item carries the normal form, so "Yes" and "1" both reach CLI11 as "true".
      taken = FlagValue(value);
      if (taken.empty()) refuse(name + " is true or false, not '" + value + "'");
    } else {
      std::string why;
      if (check_ && !check_(name, value, &why)) refuse(why);
    }
    const auto earlier = seen.find(name);
    if (earlier != seen.end()) {
      if (!TakesMany(*option)) refuse(name + " is set a second time");
      // A repeated name joins its first item, so two lines for one option give a single item with
      // two inputs, in file order.
      items[earlier->second].inputs.push_back(taken);
      continue;
    }
    // The index the item gets from the push_back below. An index stays good when the vector grows,
    // where a pointer would not.
    seen[name] = items.size();
    CLI::ConfigItem item;
    item.name = name;
    item.inputs = {taken};
    items.push_back(std::move(item));
  }
  // getline ends the loop the same way at the end of the file and on a read error; bad() tells the
  // two apart.
  if (input.bad()) throw BadSettings(path_ + ": cannot be read");
  return items;
}

std::string SettingsFormat::to_config(const CLI::App* app, bool /*default_also*/, bool /*write_description*/,
                                      std::string /*prefix*/) const {
  std::ostringstream out;
  out << "# feldhell's settings: name = value, the long options without their dashes.\n"
         "# The command line wins over what is here.\n";
  for (const CLI::Option* option : app->get_options()) {
    const std::string name = SettingName(*option);
    // A count of 0 means the option was not given, so defaults stay out of the file.
    if (name.empty() || IsOneOffOption(name) || option->count() == 0) continue;
    if (IsFlag(*option)) {
      const std::vector<std::string>& results = option->results();
      // The last result decides, and a flag with no result, or with one that is not a false word,
      // is written as true.
      const bool on = results.empty() || FlagValue(results.back()) != "false";
      out << name << " = " << (on ? "true" : "false") << "\n";
      continue;
    }
    for (const std::string& value : option->results()) out << name << " = " << value << "\n";
  }
  return out.str();
}

bool SaveSettings(const std::string& path, const std::string& text, std::string* why) {
  const std::filesystem::path file(path);
  std::error_code error;
  // A bare file name has no parent, so the step is skipped and `error` stays clear. A directory
  // that already exists is no error either.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  if (error) {
    *why = "cannot make the directory " + file.parent_path().string() + ": " + error.message();
    return false;
  }
  if (!host::WriteWhole(path, text, "the settings file " + path, why)) {
    *why += " (the old file is left as it was)";
    return false;
  }
  return true;
}

}  // namespace entry
