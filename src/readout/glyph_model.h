// A small network that tells a glyph of any font from its picture on the band: the glyph's
// ink as features of a fixed size (glyph_segments.h) in, how likely each character is out.
// Trained offline on many fonts (tools/train_reader); the built-in weights are compiled in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace readout {

class GlyphModel {
 public:
  // Layer sizes, inputs first, and for each layer its weights (outputs x inputs, row by row)
  // and then its biases. Every layer but the last is followed by a rectifier; the last by a
  // softmax over `classes`, whose last character stands for "no glyph" (noise, a piece of one).
  GlyphModel(std::vector<int> sizes, std::vector<float> weights, std::string classes);

  // The model the program ships with.
  static const GlyphModel& Builtin();

  int Inputs() const { return sizes_.front(); }
  const std::string& Classes() const { return classes_; }
  // How likely each class is, in the order of Classes().
  std::vector<float> Classify(const std::vector<float>& features) const;

  // The character no glyph reads as.
  static constexpr char kNoGlyph = '\x7f';

 private:
  std::vector<int> sizes_;
  std::vector<float> weights_;
  std::string classes_;
};

}  // namespace readout
