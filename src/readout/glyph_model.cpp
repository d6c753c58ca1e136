/*
 * Rebuilds a small convolutional network from compiled-in tables and runs glyph images through it
 * to get one probability per class. Builtin unpacks the weights once into five layers, in the
 * order Classify uses them. Classify passes the picture through two convolutions, a halving, a
 * third convolution and another halving, then through two full layers. Two Planes buffers swap the
 * roles of source and target between steps, since each step resets its target before reading its
 * source.
 */
#include "readout/glyph_model.h"

#include <algorithm>
#include <cmath>

#include "readout/glyph_model_weights.h"

namespace readout {
namespace {

static_assert(kGlyphModelColumns == GlyphModel::kImageColumns, "the weights are for another image");

constexpr int kConvolutions = 3;

// A picture of `channels` planes, each `rows` x `columns` inside a blank border of one pixel.
struct Planes {
  int channels = 0, rows = 0, columns = 0;
  std::vector<float> values;
  // Refilling with zeros also restores the blank border, so nothing from a buffer's earlier use
  // leaks into the next convolution.
  void Reset(int c, int r, int w) {
    channels = c, rows = r, columns = w;
    values.assign(static_cast<std::size_t>(c) * (r + 2) * (w + 2), 0.0f);
  }
  // Points at the first pixel inside the border, so rows -1 to `rows` and columns -1 to `columns`
  // may be read. With 16 columns a stored row takes 18 floats, and row 0 of plane 0 starts at
  // index 19.
  float* At(int c, int r) { return &values[(static_cast<std::size_t>(c) * (rows + 2) + r + 1) * (columns + 2) + 1]; }
  const float* At(int c, int r) const {
    return &values[(static_cast<std::size_t>(c) * (rows + 2) + r + 1) * (columns + 2) + 1];
  }
};

// A 3x3 convolution of `in` (blank beyond its border) and a rectifier, into `out`.
void Convolve(const Planes& in, const float* weights, const float* biases, int outputs, Planes& out) {
  out.Reset(outputs, in.rows, in.columns);
  const int w = in.columns;
  for (int o = 0; o < outputs; ++o) {
    for (int r = 0; r < in.rows; ++r) {
      // The row's sums kept apart from the planes, so that the loops run in vector lanes.
      float sum[GlyphModel::kImageColumns];
      for (int x = 0; x < w; ++x) sum[x] = biases[o];
      for (int c = 0; c < in.channels; ++c) {
        const float* k = weights + (static_cast<std::size_t>(o) * in.channels + c) * 9;
        for (int dr = -1; dr <= 1; ++dr) {
          // Starts one column to the left, so src[x + 1] lies under the kernel's centre; at either
          // edge the border supplies the zero.
          const float* src = in.At(c, r + dr) - 1;
          const float k0 = k[(dr + 1) * 3], k1 = k[(dr + 1) * 3 + 1], k2 = k[(dr + 1) * 3 + 2];
          for (int x = 0; x < w; ++x) sum[x] += k0 * src[x] + k1 * src[x + 1] + k2 * src[x + 2];
        }
      }
      float* dst = out.At(o, r);
      for (int x = 0; x < w; ++x) dst[x] = std::max(sum[x], 0.0f);
    }
  }
}

// Each 2x2 block of `in` as its largest, a last odd row or column left out.
void Pool(const Planes& in, Planes& out) {
  out.Reset(in.channels, in.rows / 2, in.columns / 2);
  for (int c = 0; c < in.channels; ++c)
    for (int r = 0; r < out.rows; ++r) {
      const float* a = in.At(c, 2 * r);
      const float* b = in.At(c, 2 * r + 1);
      float* dst = out.At(c, r);
      for (int x = 0; x < out.columns; ++x)
        dst[x] = std::max(std::max(a[2 * x], a[2 * x + 1]), std::max(b[2 * x], b[2 * x + 1]));
    }
}

// Each output has its own run of in.size() weights, so the input's length must match the layer's.
void Full(const std::vector<float>& in, const float* weights, const float* biases, int outputs, bool rectify,
          std::vector<float>& out) {
  const int n = static_cast<int>(in.size());
  out.assign(outputs, 0.0f);
  for (int o = 0; o < outputs; ++o) {
    const float* row = weights + static_cast<std::size_t>(o) * n;
    // Eight sums side by side, so that the loop runs in vector lanes.
    float lanes[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
      for (int k = 0; k < 8; ++k) lanes[k] += row[i + k] * in[i + k];
    // Takes what the blocks of eight leave over: of 20 inputs, 16 go through the lanes and 4 are
    // added here.
    float sum = biases[o];
    for (; i < n; ++i) sum += row[i] * in[i];
    for (float lane : lanes) sum += lane;
    out[o] = rectify ? std::max(sum, 0.0f) : sum;
  }
}

}  // namespace

const GlyphModel& GlyphModel::Builtin() {
  static const GlyphModel model = [] {
    GlyphModel built;
    built.classes_ = kGlyphModelClasses;
    built.sure_ = kGlyphModelSure;
    const int last = kGlyphModelChannels[kConvolutions - 1];
    // Two halvings leave a quarter of the rows and columns, rounded down; the extra numbers join
    // after them.
    const int flat = last * (kImageRows / 4) * (kImageColumns / 4) + kImageExtras;
    const int shapes[][2] = {{kGlyphModelChannels[0], 9},
                             {kGlyphModelChannels[1], kGlyphModelChannels[0] * 9},
                             {kGlyphModelChannels[2], kGlyphModelChannels[1] * 9},
                             {kGlyphModelHidden, flat},
                             {static_cast<int>(built.classes_.size()), kGlyphModelHidden}};
    // Both indices run on across all layers, so the order of `shapes` must be that of the tables.
    // Each output has one scale for all its weights, and one bias.
    std::size_t weight = 0, channel = 0;
    for (const auto& [outputs, inputs] : shapes) {
      Layer layer;
      layer.outputs = outputs, layer.inputs = inputs;
      for (int o = 0; o < outputs; ++o, ++channel) {
        for (int i = 0; i < inputs; ++i) layer.weights.push_back(kGlyphModelWeights[weight++] * kGlyphModelScales[channel]);
        layer.biases.push_back(kGlyphModelBiases[channel]);
      }
      built.layers_.push_back(std::move(layer));
    }
    return built;
  }();
  return model;
}

std::vector<float> GlyphModel::Classify(const std::vector<float>& image) const {
  std::vector<float> p(classes_.size(), 0.0f);
  // An image of the wrong size gets zero for every class.
  if (layers_.size() != kConvolutions + 2 || image.size() != static_cast<std::size_t>(kImageSize)) return p;
  Planes a, b;
  a.Reset(1, kImageRows, kImageColumns);
  for (int r = 0; r < kImageRows; ++r) std::copy_n(&image[r * kImageColumns], kImageColumns, a.At(0, r));
  Convolve(a, layers_[0].weights.data(), layers_[0].biases.data(), layers_[0].outputs, b);
  Convolve(b, layers_[1].weights.data(), layers_[1].biases.data(), layers_[1].outputs, a);
  Pool(a, b);
  Convolve(b, layers_[2].weights.data(), layers_[2].biases.data(), layers_[2].outputs, a);
  Pool(a, b);
  std::vector<float> flat, hidden, out;
  for (int c = 0; c < b.channels; ++c)
    for (int r = 0; r < b.rows; ++r) flat.insert(flat.end(), b.At(c, r), b.At(c, r) + b.columns);
  // The extras skip the convolutions, and must come last to meet their weights.
  flat.insert(flat.end(), image.end() - kImageExtras, image.end());
  Full(flat, layers_[3].weights.data(), layers_[3].biases.data(), layers_[3].outputs, true, hidden);
  Full(hidden, layers_[4].weights.data(), layers_[4].biases.data(), layers_[4].outputs, false, out);
  const float top = *std::max_element(out.begin(), out.end());
  float sum = 0;
  // Subtracting the top score keeps exp from overflowing and makes the sum at least 1. Scores 2
  // and 0 become 1 and 0.135, hence about 0.88 and 0.12.
  for (float& v : out) sum += v = std::exp(v - top);
  for (std::size_t c = 0; c < p.size() && c < out.size(); ++c) p[c] = out[c] / sum;
  return p;
}

}  // namespace readout
