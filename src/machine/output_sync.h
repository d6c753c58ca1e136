// How a device whose registers shape the card's output (the FM chip, the mixer's volumes)
// keeps that output in step with its writes: before a write reaches one of its registers, the
// device asks whoever renders the output to bring it up to the current machine time. The
// samples before the write are then made with the old settings and the write is heard from
// its own sample on, whatever thread writes and however far the output had got.
#pragma once

namespace machine {

class OutputSync {
 public:
  virtual ~OutputSync() = default;
  // On the writing thread, before the register changes and with none of the device's locks
  // held: the output may render the device from here.
  virtual void RenderUpToNow() {}
};

}  // namespace machine
