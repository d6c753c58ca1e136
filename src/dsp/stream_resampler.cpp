/*
 * Builds a one-channel, single-threaded soxr resampler whose input and output share a sample type,
 * and turns a failure into an exception naming the stream.
 */
#include "dsp/stream_resampler.h"

#include <stdexcept>
#include <string>

namespace dsp {

soxr_t MakeStreamResampler(double in_rate_hz, double out_rate_hz, soxr_datatype_t type,
                           const char* what, double precision_bits, double passband_end) {
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(type, type);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  quality.precision = precision_bits;
  // At 0 or below, the recipe's own band edges stay.
  if (passband_end > 0) {
    quality.passband_end = passband_end;
    quality.stopband_begin = 1.0;
  }
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  // These are exponents: 8 means a DFT of 256 points.
  runtime.log2_min_dft_size = 8;
  runtime.log2_large_dft_size = 8;
  soxr_t resampler = soxr_create(in_rate_hz, out_rate_hz, 1, &error, &io, &quality, &runtime);
  if (resampler == nullptr || error != nullptr) {
    // An error can come with an object, which is freed before the throw.
    if (resampler != nullptr) soxr_delete(resampler);
    throw std::runtime_error(std::string("cannot resample the ") + what + ": " +
                             (error != nullptr ? error : "soxr failed"));
  }
  // The caller owns it and must release it with soxr_delete.
  return resampler;
}

// ALSA reports on standard error each time a card it is configured for is not there; looking

double PpmFactor(double ppm) { return 1.0 + ppm / 1e6; }

}  // namespace dsp
