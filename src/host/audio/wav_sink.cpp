/*
 * Writes samples to a 16-bit mono WAV file through libsndfile. The constructor opens the file or
 * throws; Write and Close pass later failures to Fail, which reports the first and makes every
 * later Write do nothing. The destructor closes a file that is still open.
 */
#include "host/audio/wav_sink.h"

#include <sndfile.h>

#include <stdexcept>
#include <string_view>

#include "host/audio/sndfile_reason.h"

namespace host {

WavSink::WavSink(const std::string& path, uint32_t rate_hz, machine::ErrorReport report)
    : path_(path), report_(std::move(report)) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate_hz);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file_) {
    throw std::runtime_error("cannot write the audio output '" + path + "': " + SndfileReason(nullptr));
  }
}

WavSink::~WavSink() { Close(); }

void WavSink::Write(const int16_t* samples, std::size_t count) {
  if (!file_ || failed_ || count == 0) return;
  const sf_count_t wrote = sf_write_short(file_, samples, static_cast<sf_count_t>(count));
  if (wrote != static_cast<sf_count_t>(count)) Fail(SndfileReason(file_));
}

void WavSink::Close() {
  if (!file_) return;
  // Closing writes the header's lengths: a failure there leaves a file that lies about them.
  const int error = sf_close(file_);
  file_ = nullptr;
  // The handle is gone by now, so the text is looked up by error number instead of asked of the
  // file.
  if (error != SF_ERR_NO_ERROR) Fail(SndfileReason(std::string_view(sf_error_number(error))));
}

void WavSink::Fail(const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  if (report_) report_("cannot write the audio output '" + path_ + "': " + reason);
}

}  // namespace host
