// The card's output into a WAV file, 16-bit mono (libsndfile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "machine/card_output.h"
#include "machine/machine.h"

typedef struct sf_private_tag SNDFILE;

namespace host {

class WavSink : public machine::AudioSink {
 public:
  // Throws std::runtime_error naming the file when it cannot be created. Failures later on go
  // to `report`.
  WavSink(const std::string& path, uint32_t rate_hz, machine::ErrorReport report);
  ~WavSink() override;
  WavSink(const WavSink&) = delete;
  WavSink& operator=(const WavSink&) = delete;

  // A failing write (a full disk) is reported once; the rest of the run is not written, and
  // the file keeps what was written before, with a header that says so.
  void Write(const int16_t* samples, std::size_t count) override;
  void Close() override;

 private:
  void Fail(const std::string& reason);

  std::string path_;
  machine::ErrorReport report_;
  SNDFILE* file_ = nullptr;
  bool failed_ = false;
};

}  // namespace host
