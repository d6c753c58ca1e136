/*
 * Fetches the sound server's device lists and default names, and pairs them with the names SDL
 * gives. AskSoundServer drives a PulseAudio main loop of its own on the calling thread until its
 * three requests are settled or the time is up. OnServer and OnDevice are called from that loop
 * and fill one Asking on its stack, so no lock is needed. ListDevices asks nothing: it finds each
 * server device by rebuilding SDL's label for it.
 */
#include "host/audio/sound_server.h"

#include <pulse/pulseaudio.h>

#include <map>

namespace host {
namespace {

// `pending` counts the requests still unanswered; `failed` is set when one could not be issued,
// which voids the whole answer.
struct Asking {
  ServerDevices devices;
  std::string default_sink;
  std::string default_source;
  int pending = 0;
  bool failed = false;
};

void OnServer(pa_context* /*context*/, const pa_server_info* info, void* data) {
  auto* asking = static_cast<Asking*>(data);
  if (info != nullptr) {
    asking->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    asking->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
  }
  --asking->pending;
}

// A sink or a source, into the list `List` names.
template <typename Info, std::vector<ServerDevice> ServerDevices::*List>
void OnDevice(pa_context* /*context*/, const Info* info, int eol, void* data) {
  auto* asking = static_cast<Asking*>(data);
  // A list comes as one call for each device with eol 0, then a last call with eol set and no
  // device, so a list counts down once however long it is.
  if (eol != 0) {
    --asking->pending;
    return;
  }
  if (info != nullptr && info->name != nullptr) {
    (asking->devices.*List).push_back({info->name, info->description != nullptr ? info->description : info->name});
  }
}

}  // namespace

ServerDevices AskSoundServer(std::chrono::milliseconds timeout) {
  Asking asking;
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return {};
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "feldhell");
  pa_context* context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), "feldhell", properties);
  pa_proplist_free(properties);
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  bool asked = false;
  // Never starts a server of its own: only one that is there is asked.
  if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    while (std::chrono::steady_clock::now() < give_up) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
      if (state == PA_CONTEXT_READY && !asked) {
        asked = true;
        asking.pending = 3;
        for (pa_operation* operation :
             {pa_context_get_server_info(context, OnServer, &asking), pa_context_get_sink_info_list(context, OnDevice<pa_sink_info, &ServerDevices::playback>, &asking),
              pa_context_get_source_info_list(context, OnDevice<pa_source_info, &ServerDevices::capture>, &asking)}) {
          if (operation != nullptr) {
            // This only gives up our reference: the request goes on and its callback still comes.
            pa_operation_unref(operation);
          } else {
            // No callback will come for this one, so it is counted off here; otherwise the loop
            // would run until the time limit.
            --asking.pending;
            asking.failed = true;
          }
        }
      }
      if (asked && asking.pending == 0) {
        asking.devices.reached = !asking.failed;
        break;
      }
      // A step of at most 50 ms, so that the time limit holds.
      if (pa_mainloop_prepare(loop, 50000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) break;
    }
    pa_context_disconnect(context);
  }
  if (context != nullptr) pa_context_unref(context);
  pa_mainloop_free(loop);
  // Lists that were only partly received when the time ran out are dropped too.
  if (!asking.devices.reached) return {};
  // The defaults are marked only now, so the order in which the replies came does not matter.
  for (ServerDevice& device : asking.devices.playback) device.is_default = device.name == asking.default_sink;
  for (ServerDevice& device : asking.devices.capture) device.is_default = device.name == asking.default_source;
  return asking.devices;
}

std::vector<ListedDevice> ListDevices(const std::vector<std::string>& sdl_names, const std::vector<ServerDevice>& server) {
  // The label SDL gives each of the server's devices.
  std::map<std::string, const ServerDevice*> by_label;
  std::map<std::string, int> seen;
  for (const ServerDevice& device : server) {
    // Two devices both described as "USB Audio" become "USB Audio" and "USB Audio (2)", in the
    // server's order.
    const int n = ++seen[device.description];
    by_label[n == 1 ? device.description : device.description + " (" + std::to_string(n) + ")"] = &device;
  }
  std::vector<ListedDevice> listed;
  for (const std::string& name : sdl_names) {
    ListedDevice device{name, {}, false};
    const auto found = by_label.find(name);
    if (found != by_label.end()) {
      device.own_name = found->second->name;
      device.is_default = found->second->is_default;
    }
    listed.push_back(std::move(device));
  }
  return listed;
}

}  // namespace host
