/*
 * Keeps one process-wide list of outputs in progress: an OutputUnderway adds its entry when
 * constructed and takes it out when destroyed, and the two free functions work on whatever is
 * still listed, all under one mutex.
 */
#include "machine/outputs_underway.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace machine {
namespace {

struct Entry {
  uint64_t id;
  std::string what;
  std::string temporary;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
  uint64_t next_id = 1;
};

// Never destroyed: a thread that ends the process late in its exit may still ask it.
Registry& Outputs() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

OutputUnderway::OutputUnderway(std::string what, std::string temporary) {
  Registry& r = Outputs();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Ids are not reused, so the destructor finds its own entry even when two outputs share a name.
  id_ = r.next_id++;
  r.entries.push_back(Entry{id_, std::move(what), std::move(temporary)});
}

OutputUnderway::~OutputUnderway() {
  Registry& r = Outputs();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->id == id_) {
      r.entries.erase(it);
      return;
    }
  }
}

std::string OutputsUnderway(std::size_t* count) {
  Registry& r = Outputs();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (count) *count = r.entries.size();
  std::string list;
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    // Three entries a, b, c give "a, b and c"; two give "a and b".
    if (i > 0) list += i + 1 == r.entries.size() ? " and " : ", ";
    list += r.entries[i].what;
  }
  return list;
}

void RemoveUnderwayTemporaries() {
  Registry& r = Outputs();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const Entry& entry : r.entries) {
    // The result is ignored, so a file already gone doesn't stop the rest; the entries stay
    // listed.
    if (!entry.temporary.empty()) ::unlink(entry.temporary.c_str());
  }
}

}  // namespace machine
