#include "readout/glyph_model.h"

#include <algorithm>
#include <cmath>

#include "readout/glyph_model_weights.h"

namespace readout {
namespace {

// Each network of the built-in model has this many layers.
constexpr std::size_t kLayers = 3;

}  // namespace

void GlyphModel::Add(std::vector<int> sizes, std::vector<float> weights) {
  networks_.push_back({std::move(sizes), std::move(weights)});
}

const GlyphModel& GlyphModel::Builtin() {
  static const GlyphModel model = [] {
    GlyphModel built;
    const std::size_t networks = std::size(kGlyphModelSizes) / (kLayers + 1);
    std::size_t at = 0;
    for (std::size_t m = 0; m < networks; ++m) {
      std::vector<int> sizes(kGlyphModelSizes + m * (kLayers + 1), kGlyphModelSizes + (m + 1) * (kLayers + 1));
      std::vector<float> weights;
      for (std::size_t l = 0; l < kLayers; ++l) {
        const std::size_t n = static_cast<std::size_t>(sizes[l]) * sizes[l + 1] + sizes[l + 1];
        for (std::size_t i = 0; i < n; ++i) weights.push_back(kGlyphModelWeights[at + i] * kGlyphModelScales[m * kLayers + l]);
        at += n;
      }
      built.Add(std::move(sizes), std::move(weights));
    }
    built.SetClasses(kGlyphModelClasses);
    return built;
  }();
  return model;
}

std::vector<float> GlyphModel::Classify(const std::vector<float>& features) const {
  std::vector<float> mean(classes_.size(), 0.0f), in, out;
  for (const Network& net : networks_) {
    in = features;
    const float* w = net.weights.data();
    for (std::size_t l = 0; l + 1 < net.sizes.size(); ++l) {
      const int n_in = net.sizes[l], n_out = net.sizes[l + 1];
      out.assign(n_out, 0.0f);
      const float* bias = w + static_cast<std::size_t>(n_in) * n_out;
      for (int o = 0; o < n_out; ++o) {
        const float* row = w + static_cast<std::size_t>(o) * n_in;
        // Eight sums side by side, so that the loop runs in vector lanes.
        float lanes[8] = {};
        int i = 0;
        for (; i + 8 <= n_in; i += 8)
          for (int k = 0; k < 8; ++k) lanes[k] += row[i + k] * in[i + k];
        float sum = bias[o];
        for (; i < n_in; ++i) sum += row[i] * in[i];
        for (float lane : lanes) sum += lane;
        out[o] = l + 2 < net.sizes.size() ? std::max(sum, 0.0f) : sum;
      }
      w = bias + n_out;
      in.swap(out);
    }
    const float top = *std::max_element(in.begin(), in.end());
    float sum = 0;
    for (float& v : in) sum += v = std::exp(v - top);
    for (std::size_t c = 0; c < mean.size() && c < in.size(); ++c) mean[c] += in[c] / sum / networks_.size();
  }
  return mean;
}

}  // namespace readout
