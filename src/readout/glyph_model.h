// A small network that tells a glyph of any font from its picture on the band: the glyph's
// image (glyph_segments.h, GlyphImage) in, how likely each character is out. Trained offline
// on many fonts (tools/train_reader); the built-in weights are compiled in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readout/receive_screen.h"

namespace readout {

class GlyphModel {
 public:
  // The image the model reads: kImageRows rows of kImageColumns, row by row (the bottom row
  // first), each pixel how likely it is ink, then kImageExtras numbers.
  static constexpr int kImageRows = receive_screen::kPrintRows;
  static constexpr int kImageColumns = 16;
  static constexpr int kImageExtras = 2;
  static constexpr int kImageSize = kImageRows * kImageColumns + kImageExtras;

  // The model the program ships with.
  static const GlyphModel& Builtin();

  // The classes, in the order of the outputs; the last, kNoGlyph, stands for "no glyph" (noise,
  // a piece of one, glyphs run together).
  const std::string& Classes() const { return classes_; }
  // How likely each class is, in the order of Classes().
  std::vector<float> Classify(const std::vector<float>& image) const;
  // A reading at least this likely is the glyph's; one less likely is unsure.
  float Sure() const { return sure_; }

  static constexpr char kNoGlyph = '\x7f';

 private:
  // A layer's weights, outputs by inputs (a convolution's inputs its channels by 3x3), row by
  // row, and its biases.
  struct Layer {
    int outputs = 0, inputs = 0;
    std::vector<float> weights, biases;
  };
  GlyphModel() = default;
  std::vector<Layer> layers_;  // three convolutions, then two full layers
  std::string classes_;
  float sure_ = 1.0f;
};

}  // namespace readout
