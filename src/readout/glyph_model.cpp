#include "readout/glyph_model.h"

#include <algorithm>
#include <cmath>

#include "readout/glyph_model_weights.h"

namespace readout {

GlyphModel::GlyphModel(std::vector<int> sizes, std::vector<float> weights, std::string classes)
    : sizes_(std::move(sizes)), weights_(std::move(weights)), classes_(std::move(classes)) {}

const GlyphModel& GlyphModel::Builtin() {
  static const GlyphModel model = [] {
    std::vector<int> sizes(std::begin(kGlyphModelSizes), std::end(kGlyphModelSizes));
    std::vector<float> weights;
    std::size_t at = 0;
    for (std::size_t l = 0; l + 1 < sizes.size(); ++l) {
      const std::size_t n = static_cast<std::size_t>(sizes[l]) * sizes[l + 1] + sizes[l + 1];
      for (std::size_t i = 0; i < n; ++i) weights.push_back(kGlyphModelWeights[at + i] * kGlyphModelScales[l]);
      at += n;
    }
    return GlyphModel(std::move(sizes), std::move(weights), kGlyphModelClasses);
  }();
  return model;
}

std::vector<float> GlyphModel::Classify(const std::vector<float>& features) const {
  std::vector<float> in(features), out;
  const float* w = weights_.data();
  for (std::size_t l = 0; l + 1 < sizes_.size(); ++l) {
    const int n_in = sizes_[l], n_out = sizes_[l + 1];
    out.assign(n_out, 0.0f);
    const float* bias = w + static_cast<std::size_t>(n_in) * n_out;
    for (int o = 0; o < n_out; ++o) {
      const float* row = w + static_cast<std::size_t>(o) * n_in;
      float sum = bias[o];
      for (int i = 0; i < n_in; ++i) sum += row[i] * in[i];
      out[o] = l + 2 < sizes_.size() ? std::max(sum, 0.0f) : sum;
    }
    w = bias + n_out;
    in.swap(out);
  }
  const float top = *std::max_element(in.begin(), in.end());
  float sum = 0;
  for (float& v : in) sum += v = std::exp(v - top);
  for (float& v : in) v /= sum;
  return in;
}

}  // namespace readout
