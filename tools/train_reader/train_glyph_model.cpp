// train_glyph_model: the reader's model of other stations' glyphs, learnt from glyph_dump's
// records and written as the weights the build compiles in.
//
//   train_glyph_model OUT.h GLYPHS.bin... [--epochs N] [--members N] [--seed N]
//
// A few networks (--members, 3) of two hidden layers of rectifiers and a softmax over the
// classes (capitals, digits, punctuation and "no glyph"), each trained by Adam on the
// cross-entropy, in minibatches, from a seed of its own; the reader averages their
// probabilities. From fixed seeds: the same records give the same weights. Every tenth file is kept out of
// the training and tells how well the model does on fonts it did not learn from: its accuracy,
// and for each confidence how many of the glyphs it is that sure of it reads wrong. The weights
// are written as int8 with one scale a layer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readout/glyph_model.h"
#include "readout/glyph_segments.h"

namespace {

// The length of one record's features: the stride in Set::x and the width of the first layer.
// Records written with another length would be read out of step.
constexpr int kIn = readout::kGlyphFeatures;
constexpr int kBatch = 128;
// Training runs on this many threads (the machine is shared).
constexpr int kThreads = 6;
// A character's position here is its class number and its output unit. kNoGlyph has to stay last:
// the confidence report takes class `classes - 1` for it.
const std::string kClasses = std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~") +
                             readout::GlyphModel::kNoGlyph;

// Samples lie flat: sample k has the features x[k * kIn] up to x[(k + 1) * kIn] and the class
// y[k], so both vectors must grow together.
struct Set {
  std::vector<float> x;
  std::vector<int> y;
  int size() const { return static_cast<int>(y.size()); }
};

// Appends to `set`, so many files gather in one. Only a file that cannot be opened gives false; an
// empty one counts as read, and an incomplete last record ends the loop and is dropped.
bool Load(const char* path, Set& set) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char ch = 0;
  std::vector<float> row(kIn);
  while (std::fread(&ch, 1, 1, f) == 1 && std::fread(row.data(), sizeof(float), kIn, f) == static_cast<std::size_t>(kIn)) {
    const std::size_t c = kClasses.find(ch);
    // A character outside kClasses, such as a lower-case letter, is left out. Its features have
    // been read by now, so the next read starts at the next record.
    if (c == std::string::npos) continue;
    set.x.insert(set.x.end(), row.begin(), row.end());
    set.y.push_back(static_cast<int>(c));
  }
  std::fclose(f);
  return true;
}

// `sizes` counts the units from input to output, so `w` and `b` have one entry fewer: entry l
// leads from layer l to layer l + 1.
struct Net {
  std::vector<int> sizes;
  std::vector<std::vector<float>> w, b;  // w[l][o * in + i]
};

// Leaves every layer's values in `act`, the input first and the class probabilities last, since
// the backward pass needs them all. The net is only read, so threads may share it as long as each
// brings its own `act`.
void Forward(const Net& net, const float* x, std::vector<std::vector<float>>& act) {
  act.resize(net.sizes.size());
  act[0].assign(x, x + net.sizes[0]);
  for (std::size_t l = 0; l + 1 < net.sizes.size(); ++l) {
    const int n_in = net.sizes[l], n_out = net.sizes[l + 1];
    act[l + 1].assign(n_out, 0.0f);
    for (int o = 0; o < n_out; ++o) {
      float s = net.b[l][o];
      const float* row = &net.w[l][static_cast<std::size_t>(o) * n_in];
      for (int i = 0; i < n_in; ++i) s += row[i] * act[l][i];
      // Hidden layers are rectified, the last is not: with four sizes, l = 0 and 1 are cut at zero
      // and l = 2 goes to the softmax as it is.
      act[l + 1][o] = l + 2 < net.sizes.size() ? std::max(s, 0.0f) : s;
    }
  }
  auto& out = act.back();
  // Taking the largest output off each leaves the probabilities unchanged and keeps exp from
  // overflowing: 100 and 98 become exp(0) = 1 and exp(-2) = 0.135, and the sum is at least 1.
  const float top = *std::max_element(out.begin(), out.end());
  float sum = 0;
  for (float& v : out) sum += v = std::exp(v - top);
  for (float& v : out) v /= sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: train_glyph_model OUT.h GLYPHS.bin... [--epochs N] [--members N] [--seed N]\n");
    return 2;
  }
  int epochs = 12, members = 3;
  unsigned seed = 1;
  Set train, test;
  int files = 0;
  // Options may stand anywhere after OUT.h. One that comes last without its value matches no
  // option and is tried as a file name.
  for (int a = 2; a < argc; ++a) {
    if (std::strcmp(argv[a], "--epochs") == 0 && a + 1 < argc) {
      epochs = std::atoi(argv[++a]);
      continue;
    }
    if (std::strcmp(argv[a], "--members") == 0 && a + 1 < argc) {
      members = std::max(1, std::atoi(argv[++a]));
      continue;
    }
    if (std::strcmp(argv[a], "--seed") == 0 && a + 1 < argc) {
      seed = static_cast<unsigned>(std::atoi(argv[++a]));
      continue;
    }
    // `files` is still the count before this file, so the 10th, 20th and so on are kept out. The
    // order of the arguments decides which, and with fewer than ten files nothing is kept out.
    if (!Load(argv[a], files % 10 == 9 ? test : train)) {
      std::fprintf(stderr, "train_glyph_model: cannot read %s\n", argv[a]);
      return 2;
    }
    ++files;
  }
  const int classes = static_cast<int>(kClasses.size());
  std::fprintf(stderr, "train_glyph_model: %d records to learn from, %d kept out, %d classes\n", train.size(), test.size(),
               classes);
  // Leaves before OUT.h is opened for writing, so an earlier model there survives.
  if (train.size() == 0) return 2;
  // One network, from its own seed.
  auto train_one = [&](unsigned member_seed) {
    // The one generator gives first the starting weights, then each epoch's shuffle; an added or
    // moved draw changes the trained weights.
    std::mt19937 rng(member_seed);
    Net net;
    net.sizes = {kIn, 256, 128, classes};
    for (std::size_t l = 0; l + 1 < net.sizes.size(); ++l) {
      const int n_in = net.sizes[l], n_out = net.sizes[l + 1];
      // A rectifier silences about half its inputs, and a variance of 2 / n_in makes up for that,
      // so the signal keeps its size from layer to layer. For 256 inputs the deviation is 0.088.
      std::normal_distribution<float> init(0.0f, std::sqrt(2.0f / n_in));
      net.w.emplace_back(static_cast<std::size_t>(n_in) * n_out);
      for (float& v : net.w.back()) v = init(rng);
      net.b.emplace_back(n_out, 0.0f);
    }
    const std::size_t layers = net.sizes.size() - 1;
    // Adam's running means of the gradient (m) and of its square (v), for weights and biases. They
    // last through all epochs of this network.
    std::vector<std::vector<float>> mw(layers), vw(layers), mb(layers), vb(layers);
    for (std::size_t l = 0; l < layers; ++l) {
      mw[l].assign(net.w[l].size(), 0), vw[l].assign(net.w[l].size(), 0);
      mb[l].assign(net.b[l].size(), 0), vb[l].assign(net.b[l].size(), 0);
    }
    // Each thread sums the gradient of its share of a minibatch.
    struct Worker {
      // Buffers of its own let each thread add up without locks; they are kept from one minibatch
      // to the next to save allocating them again.
      std::vector<std::vector<float>> gw, gb, act, delta;
      double loss = 0;
    };
    std::vector<Worker> workers(kThreads);
    for (Worker& w : workers) {
      w.gw.resize(layers), w.gb.resize(layers), w.delta.resize(net.sizes.size());
      for (std::size_t l = 0; l < layers; ++l) w.gw[l].assign(net.w[l].size(), 0), w.gb[l].assign(net.b[l].size(), 0);
    }
    // The shuffle permutes these indices, and the samples themselves stay where they are.
    std::vector<int> order(train.size());
    for (int i = 0; i < train.size(); ++i) order[i] = i;
    const float beta1 = 0.9f, beta2 = 0.999f, eps = 1e-8f;
    long step = 0;
    // Sums, without averaging, the gradient over order[from, to). The gradients are cleared even
    // for an empty range, or an idle thread's old sums would be added again; the loss is not
    // cleared, as it runs over the whole epoch.
    auto learn = [&](Worker& wk, int from, int to) {
      for (std::size_t l = 0; l < layers; ++l) std::fill(wk.gw[l].begin(), wk.gw[l].end(), 0.0f), std::fill(wk.gb[l].begin(), wk.gb[l].end(), 0.0f);
      for (int n = from; n < to; ++n) {
        const int k = order[n];
        Forward(net, &train.x[static_cast<std::size_t>(k) * kIn], wk.act);
        // The floor keeps the logarithm finite: one sample adds at most about 27.6 to the loss.
        wk.loss -= std::log(std::max(wk.act.back()[train.y[k]], 1e-12f));
        // For softmax with cross-entropy, the slope at the raw outputs is the probability less the
        // target: 0.7 for the right class gives -0.3, 0.2 for a wrong one gives 0.2.
        wk.delta[layers] = wk.act.back();
        wk.delta[layers][train.y[k]] -= 1.0f;
        // Testing before the decrement lets the unsigned index go down to 0 and stop there.
        for (std::size_t l = layers; l-- > 0;) {
          const int n_in = net.sizes[l], n_out = net.sizes[l + 1];
          wk.delta[l].assign(n_in, 0.0f);
          for (int o = 0; o < n_out; ++o) {
            const float d = wk.delta[l + 1][o];
            if (d == 0.0f) continue;
            wk.gb[l][o] += d;
            float* g = &wk.gw[l][static_cast<std::size_t>(o) * n_in];
            const float* row = &net.w[l][static_cast<std::size_t>(o) * n_in];
            const float* a = wk.act[l].data();
            float* back = wk.delta[l].data();
            for (int i = 0; i < n_in; ++i) {
              // A weight's slope is its output's delta times its input's value; `back` meanwhile
              // gathers the delta of the layer below over all outputs.
              g[i] += d * a[i];
              back[i] += d * row[i];
            }
          }
          // A rectifier that gave zero passes no slope back. Layer 0 is the input and has no
          // rectifier.
          if (l > 0)
            for (int i = 0; i < n_in; ++i)
              if (wk.act[l][i] <= 0.0f) wk.delta[l][i] = 0.0f;
        }
      }
    };
    for (int epoch = 0; epoch < epochs; ++epoch) {
      std::shuffle(order.begin(), order.end(), rng);
      // With 12 epochs, the first nine run at 0.002, the next two at 0.0006 and the last at
      // 0.0002, so the weights settle.
      const float rate = 0.002f * (epoch < epochs - 3 ? 1.0f : epoch < epochs - 1 ? 0.3f : 0.1f);
      for (Worker& w : workers) w.loss = 0;
      for (int start = 0; start < train.size(); start += kBatch) {
        const int end = std::min(train.size(), start + kBatch);
        std::vector<std::thread> threads;
        // Rounded up so that no sample is left over: 128 samples give five threads 22 and the
        // sixth 18. In a short minibatch the min with `end` leaves the last threads empty ranges.
        const int share = (end - start + kThreads - 1) / kThreads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back(learn, std::ref(workers[t]), std::min(end, start + t * share), std::min(end, start + (t + 1) * share));
        // All must be done before their sums are read and before the update changes the net they
        // read.
        for (auto& th : threads) th.join();
        // Added in thread order, because float sums depend on the order; another kThreads can
        // therefore change the last digits of the weights.
        for (int t = 1; t < kThreads; ++t)
          for (std::size_t l = 0; l < layers; ++l) {
            for (std::size_t i = 0; i < workers[0].gw[l].size(); ++i) workers[0].gw[l][i] += workers[t].gw[l][i];
            for (std::size_t i = 0; i < workers[0].gb[l].size(); ++i) workers[0].gb[l][i] += workers[t].gb[l][i];
          }
        ++step;
        const float scale = 1.0f / (end - start);
        // The means start at zero and are too small at first; these undo that. At step 1, m is 0.1
        // of the gradient and c1 is 0.1, which gives the full gradient.
        const float c1 = 1.0f - std::pow(beta1, static_cast<float>(step)), c2 = 1.0f - std::pow(beta2, static_cast<float>(step));
        auto adam = [&](std::vector<float>& p, std::vector<float>& g, std::vector<float>& m, std::vector<float>& v) {
          for (std::size_t i = 0; i < p.size(); ++i) {
            // The sum becomes a mean, so a short last minibatch is weighed by its own size.
            const float gi = g[i] * scale;
            m[i] = beta1 * m[i] + (1 - beta1) * gi;
            v[i] = beta2 * v[i] + (1 - beta2) * gi * gi;
            p[i] -= rate * (m[i] / c1) / (std::sqrt(v[i] / c2) + eps);
          }
        };
        for (std::size_t l = 0; l < layers; ++l)
          adam(net.w[l], workers[0].gw[l], mw[l], vw[l]), adam(net.b[l], workers[0].gb[l], mb[l], vb[l]);
      }
      double loss = 0;
      for (Worker& w : workers) loss += w.loss;
      // The fonts kept out.
      int right = 0;
      // This is only reported: neither the weights nor the rate nor the number of epochs depends
      // on it.
      std::vector<std::vector<float>> act;
      for (int k = 0; k < test.size(); ++k) {
        Forward(net, &test.x[static_cast<std::size_t>(k) * kIn], act);
        right += std::max_element(act.back().begin(), act.back().end()) - act.back().begin() == test.y[k];
      }
      std::fprintf(stderr, "epoch %d: loss %.4f, kept out %.2f%% right\n", epoch + 1, loss / train.size(),
                   test.size() ? 100.0 * right / test.size() : 0.0);
    }
    return net;
  };
  std::vector<Net> nets;
  // The networks are trained one after another with the seeds `seed`, `seed` + 1 and so on; the
  // threads work within one network.
  for (int m = 0; m < members; ++m) nets.push_back(train_one(seed + static_cast<unsigned>(m)));
  const std::size_t layers = nets.front().sizes.size() - 1;
  // The weights, as int8 with one scale a layer.
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) return 2;
  std::fprintf(out, "// The reader's model of other stations' glyphs, written by tools/train_reader/train_glyph_model\n");
  std::fprintf(out, "// (scripts/train_reader.sh) from %d glyphs of %d fonts: %d networks whose probabilities are\n", train.size(), files, members);
  std::fprintf(out, "// averaged; for each its layer sizes, each layer's scale; the classes; and each network's\n");
  std::fprintf(out, "// layers' weights and then biases as int8 multiples of the layer's scale.\n");
  std::fprintf(out, "#pragma once\n\n#include <cstdint>\n\nnamespace readout {\n\n");
  std::vector<std::vector<float>> scales(nets.size());
  for (std::size_t m = 0; m < nets.size(); ++m)
    for (std::size_t l = 0; l < layers; ++l) {
      // The largest weight or bias of the layer is to become 127. With a largest of 2.54 the scale
      // is 0.02, and a weight of 0.5 is written as 25.
      float top = 0;
      for (float v : nets[m].w[l]) top = std::max(top, std::fabs(v));
      for (float v : nets[m].b[l]) top = std::max(top, std::fabs(v));
      scales[m].push_back(top / 127.0f);
    }
  std::fprintf(out, "inline constexpr int kGlyphModelSizes[] = {");
  // The networks' sizes follow one another in one flat list; `m || l` puts a comma before all but
  // the very first.
  for (std::size_t m = 0; m < nets.size(); ++m)
    for (std::size_t l = 0; l < nets[m].sizes.size(); ++l) std::fprintf(out, "%s%d", m || l ? ", " : "", nets[m].sizes[l]);
  std::fprintf(out, "};\n");
  std::fprintf(out, "inline constexpr float kGlyphModelScales[] = {");
  // Nine significant digits are enough to bring back the same float.
  for (std::size_t m = 0; m < nets.size(); ++m)
    for (std::size_t l = 0; l < layers; ++l) std::fprintf(out, "%s%.9gf", m || l ? ", " : "", scales[m][l]);
  std::fprintf(out, "};\n");
  std::fprintf(out, "inline constexpr char kGlyphModelClasses[] = \"");
  // The quote and the backslash need escaping inside the literal. The hex escape would swallow any
  // hex digits after it, another reason for kNoGlyph to stand last.
  for (char c : kClasses) {
    if (c == '"' || c == '\\') std::fprintf(out, "\\%c", c);
    else if (c == readout::GlyphModel::kNoGlyph) std::fprintf(out, "\\x7f");
    else std::fputc(c, out);
  }
  std::fprintf(out, "\";\n");
  std::fprintf(out, "inline constexpr int8_t kGlyphModelWeights[] = {\n");
  int column = 0;
  for (std::size_t m = 0; m < nets.size(); ++m)
    for (std::size_t l = 0; l < layers; ++l) {
      // Weights first, then biases, layer by layer: the order the header's own comment promises.
      std::vector<float> all(nets[m].w[l]);
      all.insert(all.end(), nets[m].b[l].begin(), nets[m].b[l].end());
      for (float v : all) {
        const int q = static_cast<int>(std::lround(v / scales[m][l]));
        // fprintf returns the characters written, so a line breaks once it has passed 100.
        column += std::fprintf(out, "%d,", std::clamp(q, -127, 127));
        if (column > 100) std::fputc('\n', out), column = 0;
      }
    }
  std::fprintf(out, "};\n\n}  // namespace readout\n");
  std::fclose(out);
  // How sure, and how often wrong when that sure, on the fonts kept out, with the int8 weights.
  {
    // Built from the networks in memory, not from the header, so the rounding and clamping here
    // must stay the same as in the writing above.
    readout::GlyphModel model;
    for (std::size_t m = 0; m < nets.size(); ++m) {
      std::vector<float> flat;
      for (std::size_t l = 0; l < layers; ++l) {
        for (float v : nets[m].w[l]) flat.push_back(std::clamp<float>(std::lround(v / scales[m][l]), -127, 127) * scales[m][l]);
        for (float v : nets[m].b[l]) flat.push_back(std::clamp<float>(std::lround(v / scales[m][l]), -127, 127) * scales[m][l]);
      }
      model.Add(nets[m].sizes, flat);
    }
    model.SetClasses(kClasses);
    for (float sure : {0.5f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f}) {
      int written = 0, wrong = 0, glyphs = 0;
      for (int k = 0; k < test.size(); ++k) {
        std::vector<float> x(test.x.begin() + static_cast<std::ptrdiff_t>(k) * kIn, test.x.begin() + static_cast<std::ptrdiff_t>(k + 1) * kIn);
        const std::vector<float> p = model.Classify(x);
        const int best = static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin());
        const bool is_glyph = test.y[k] != classes - 1;
        glyphs += is_glyph;
        // An unsure reading, or one of "no glyph", counts as nothing written, not as wrong.
        if (p[best] < sure || best == classes - 1) continue;
        ++written;
        // A "no glyph" sample read as a character counts as wrong too, though the percentage is
        // taken of the real glyphs: 3 wrong with 200 glyphs is 1.50%.
        wrong += best != test.y[k];
      }
      std::fprintf(stderr, "kept out, at %.2f: %d of %d glyphs written, %d wrong (%.2f%% of the glyphs)\n", sure, written, glyphs,
                   wrong, glyphs ? 100.0 * wrong / glyphs : 0.0);
    }
  }
  return 0;
}
