// What the sound server (PulseAudio, or PipeWire's server for its clients) calls its devices:
// their own names beside the descriptions SDL lists them by, and which are the defaults, so
// that --list-audio can tell two devices of one description apart and a device can be named
// either way.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace host {

struct ServerDevice {
  std::string name;         // the server's own: "radio_rx.monitor"
  std::string description;  // what SDL shows: "Monitor of Null Output"
  bool is_default = false;
};

struct ServerDevices {
  bool reached = false;
  std::vector<ServerDevice> capture;   // sources, monitors included, in the server's order
  std::vector<ServerDevice> playback;  // sinks
};

// Asks the server the environment names (PULSE_SERVER, or the user's own), giving up after
// `timeout`: a server that is not there gives reached = false.
ServerDevices AskSoundServer(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// A device as --list-audio shows it and a name given for it is matched against.
struct ListedDevice {
  std::string label;     // SDL's name, which opens it: the description, " (2)" on for a second
  std::string own_name;  // the server's, or empty
  bool is_default = false;
};

// SDL's names in its order, with the server's names and defaults where the server's devices
// of each description, in their order, give them (SDL numbers a description's second device
// "NAME (2)", and so on).
std::vector<ListedDevice> ListDevices(const std::vector<std::string>& sdl_names, const std::vector<ServerDevice>& server);

}  // namespace host
