// A few small networks that tell a glyph of any font from its picture on the band: the glyph's
// ink as features of a fixed size (glyph_segments.h) in, how likely each character is out, the
// networks' probabilities averaged. Trained offline on many fonts (tools/train_reader); the
// built-in weights are compiled in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace readout {

class GlyphModel {
 public:
  GlyphModel() = default;
  // One network of the model: its layer sizes, inputs first, and for each layer its weights
  // (outputs x inputs, row by row) and then its biases. Every layer but the last is followed
  // by a rectifier, the last by a softmax over the classes.
  void Add(std::vector<int> sizes, std::vector<float> weights);
  // The classes, in the order of the networks' outputs; the last, kNoGlyph, stands for "no
  // glyph" (noise, a piece of one, glyphs run together).
  void SetClasses(std::string classes) { classes_ = std::move(classes); }

  // The model the program ships with.
  static const GlyphModel& Builtin();

  const std::string& Classes() const { return classes_; }
  // How likely each class is, in the order of Classes().
  std::vector<float> Classify(const std::vector<float>& features) const;

  static constexpr char kNoGlyph = '\x7f';

 private:
  struct Network {
    std::vector<int> sizes;
    std::vector<float> weights;
  };
  std::vector<Network> networks_;
  std::string classes_;
};

}  // namespace readout
