// The outputs being written at this moment, so that a run cut short can say which of them it
// leaves unfinished, and take away the temporary files they leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace machine {

class OutputUnderway {
 public:
  // `what` names the output as a sentence does ("the snapshot rx.png"); `temporary`, when not
  // empty, is a file to remove should the process end before the output is done.
  explicit OutputUnderway(std::string what, std::string temporary = {});
  ~OutputUnderway();
  OutputUnderway(const OutputUnderway&) = delete;
  OutputUnderway& operator=(const OutputUnderway&) = delete;

 private:
  uint64_t id_;
};

// "the port trace 't.txt' and the picture rx.png", in the order they began; empty when none
// is underway. `count`, when given, is how many.
std::string OutputsUnderway(std::size_t* count = nullptr);

// Removes the temporary files of the outputs underway (the process is about to end without
// them).
void RemoveUnderwayTemporaries();

}  // namespace machine
