#!/usr/bin/python3
"""train_glyph_model: the reader's model of other stations' glyphs, learnt from glyph_dump's
records, written as C++ source (src/readout/glyph_model_weights.h).

    tools/train_reader/train_glyph_model.py OUT.h GLYPHS.bin... [--epochs N] [--seed N]
                                            [--threads 6] [--wrong 0.004] [--save F.pt]
                                            [--start F.pt] [--rate 0.003]

A small convolutional network on the glyph's ink image (readout::GlyphImage: 14 rows by
kColumns columns, the glyph's columns centred, a wider one brought down to that width, the
ink's likelihood as grey levels; then its width and its ink as two numbers), trained with
PyTorch on the CPU. Each batch is varied so that what is learnt holds for designs never seen:
strokes a pixel thicker or thinner, the glyph a column or a row aside, a row left out and
another doubled (another choice of 14 rows) or every pair of rows alike (a font of 7 rows drawn
on 14), the ink's levels scaled and blurred with noise; and a tenth of the glyphs is also
learnt twice as wide (a line at slow speed taken for one at normal speed).

The records of every tenth font are kept out of training: they pick the confidence at which a
reading is written, the least at which no more than --wrong of the pieces the reader cuts
would be written as a character they are not, and report how well the model reads fonts it
has not seen. With --start and --epochs 0 a kept model is only weighed and written. The weights are written as int8, a scale per output channel.
"""

import argparse
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

ROWS = 14
COLUMNS = 16
CHANNELS = (12, 24, 32)
HIDDEN = 128
EXTRAS = 2
NO_GLYPH = 0x7F
CLASSES = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~" + chr(NO_GLYPH)
# What a record is (glyph_dump.cpp): the glyph at its true place, a piece the reader cut that
# is the glyph, and three kinds of no glyph.
TRUE, CUT_RIGHT, PAIR, SPLIT, MERGED, NOISE = range(6)


def image_of(ink):
    """readout::GlyphImage of a glyph's columns (width x 14): the image, rows x COLUMNS, and
    the extras."""
    w = ink.shape[0]
    img = np.zeros((ROWS, COLUMNS), np.float32)
    if w <= COLUMNS:
        at = (COLUMNS - w) // 2
        img[:, at:at + w] = ink.T
    else:
        for j in range(COLUMNS):
            lo, hi = j * w / COLUMNS, (j + 1) * w / COLUMNS
            c = int(lo)
            while c < w and c < hi:
                share = min(hi, c + 1) - max(lo, c)
                if share > 0:
                    img[:, j] += share * ink[c] * COLUMNS / w
                c += 1
    extras = np.array([min(w, 2 * COLUMNS) / COLUMNS, ink.sum() / (ROWS * w)], np.float32)
    return img, extras


def load(paths, with_tapes=False, stretched=0.0, seed=1):
    """Images, extras, labels (index in CLASSES), kinds, the file each record came from and the
    glyph it covers (its label, or for a piece cut wrong the glyph it covers most) (and the
    tape). A share `stretched` of the glyphs also comes twice as wide, each column twice, as
    a line at slow speed taken for normal speed shows it."""
    rnd = np.random.default_rng(seed)
    imgs, extras, labels, kinds, files, tapes, covers = [], [], [], [], [], [], []
    index = {ord(c): i for i, c in enumerate(CLASSES)}
    for f, path in enumerate(paths):
        data = open(path, "rb").read()
        at = 0
        while at + 5 <= len(data):
            ch, kind, _, tape, w = data[at:at + 5]
            at += 5
            ink = np.frombuffer(data, np.float32, w * ROWS, at).reshape(w, ROWS)
            at += w * ROWS * 4
            if w == 0:
                continue
            label = index[ch] if kind in (TRUE, CUT_RIGHT) else index[NO_GLYPH]
            for twice in (False, True):
                if twice and not (kind in (TRUE, CUT_RIGHT) and rnd.random() < stretched):
                    continue
                img, ex = image_of(np.repeat(ink, 2, axis=0) if twice else ink)
                imgs.append(img)
                extras.append(ex)
                labels.append(label)
                kinds.append(kind)
                files.append(f)
                tapes.append(tape)
                covers.append(index.get(ch, index[NO_GLYPH]))
    out = (np.stack(imgs), np.stack(extras), np.array(labels, np.int64), np.array(kinds, np.int64),
           np.array(files, np.int64), np.array(covers, np.int64))
    return out + (np.array(tapes, np.int64),) if with_tapes else out


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        a, b, c = CHANNELS
        self.conv1 = nn.Conv2d(1, a, 3, padding=1)
        self.conv2 = nn.Conv2d(a, b, 3, padding=1)
        self.conv3 = nn.Conv2d(b, c, 3, padding=1)
        self.fc1 = nn.Linear(c * (ROWS // 4) * (COLUMNS // 4) + EXTRAS, HIDDEN)
        self.fc2 = nn.Linear(HIDDEN, len(CLASSES))

    def forward(self, img, extras):
        x = F.relu(self.conv1(img.unsqueeze(1)))
        x = F.max_pool2d(F.relu(self.conv2(x)), 2)
        x = F.max_pool2d(F.relu(self.conv3(x)), 2)
        x = torch.cat([x.flatten(1), extras], 1)
        return self.fc2(F.relu(self.fc1(x)))


def shifted(x, rows, cols):
    """x (batch, ROWS, COLUMNS) moved by rows (up) and cols (right), blank coming in."""
    out = torch.zeros_like(x)
    r0, r1 = max(rows, 0), ROWS + min(rows, 0)
    c0, c1 = max(cols, 0), COLUMNS + min(cols, 0)
    out[:, r0:r1, c0:c1] = x[:, r0 - rows:r1 - rows, c0 - cols:c1 - cols]
    return out


def varied(img, extras, gen):
    """A batch varied as another design or another receiver would show it."""
    n = img.shape[0]
    x = img.clone()

    def pick(p):
        return (torch.rand(n, generator=gen) < p).view(n, 1, 1)

    # Strokes a pixel thicker, across or up, or thinner where they are two wide.
    x = torch.where(pick(0.2), torch.maximum(x, shifted(x, 0, 1)), x)
    x = torch.where(pick(0.15), torch.maximum(x, shifted(x, 1, 0)), x)
    thin = torch.minimum(x, shifted(x, 0, 1))
    keeps = thin.sum((1, 2)) >= 0.6 * x.sum((1, 2))
    x = torch.where(pick(0.15) & keeps.view(n, 1, 1), thin, x)
    # Another choice of rows: one left out, a neighbour doubled in its place.
    rows = torch.arange(ROWS).repeat(n, 1)
    left = torch.randint(0, ROWS, (n,), generator=gen)
    side = torch.where(torch.rand(n, generator=gen) < 0.5, -1, 1)
    doubled = (left + side).clamp(0, ROWS - 1)
    change = torch.rand(n, generator=gen) < 0.3
    rows[change, left[change]] = doubled[change]
    # Or each pair of rows alike, as a font of half as many rows drawn twice as tall.
    pairs = torch.rand(n, generator=gen) < 0.1
    phase = torch.randint(0, 2, (n,), generator=gen)
    paired = ((torch.arange(ROWS).repeat(n, 1) + phase.view(n, 1)) // 2 * 2 - phase.view(n, 1)).clamp(0, ROWS - 1)
    rows = torch.where(pairs.view(n, 1), paired, rows)
    x = torch.gather(x, 1, rows.unsqueeze(2).expand(n, ROWS, COLUMNS))
    # A column or a row aside.
    for d, p in ((-1, 0.15), (1, 0.15)):
        x = torch.where(pick(p), shifted(x, 0, d), x)
    for d, p in ((-1, 0.07), (1, 0.07)):
        x = torch.where(pick(p), shifted(x, d, 0), x)
    # The ink's levels: weaker or stronger, blurred with noise.
    gain = 0.7 + 0.45 * torch.rand(n, 1, 1, generator=gen)
    noise = torch.randn(x.shape, generator=gen) * (0.12 * torch.rand(n, 1, 1, generator=gen))
    x = (x * gain + noise).clamp(0, 1)
    ex = extras.clone()
    ex[:, 1] = extras[:, 1] * x.sum((1, 2)) / img.sum((1, 2)).clamp(min=1e-3)
    return x, ex


def quantised(net):
    """Each layer's weights as int8 with a scale per output channel, and its biases; the net
    run with the weights so rounded."""
    layers = []
    for layer in (net.conv1, net.conv2, net.conv3, net.fc1, net.fc2):
        w = layer.weight.detach().numpy().astype(np.float64)
        flat = w.reshape(w.shape[0], -1)
        scale = np.maximum(np.abs(flat).max(1), 1e-8) / 127.0
        q = np.clip(np.round(flat / scale[:, None]), -127, 127).astype(np.int8)
        layers.append((q, scale.astype(np.float32), layer.bias.detach().numpy().astype(np.float32)))
        with torch.no_grad():
            layer.weight.copy_(torch.from_numpy((q * scale[:, None]).reshape(w.shape).astype(np.float32)))
    return layers


def probabilities(net, img, extras):
    out = []
    with torch.no_grad():
        for i in range(0, len(img), 4096):
            out.append(F.softmax(net(torch.from_numpy(img[i:i + 4096]), torch.from_numpy(extras[i:i + 4096])), 1))
    return torch.cat(out).numpy()


def write(path, layers, sure, records, fonts):
    with open(path, "w") as f:
        f.write("// The reader's model of other stations' glyphs, written by tools/train_reader/train_glyph_model.py\n")
        f.write("// (scripts/train_reader.sh) from %d glyphs and pieces of %d fonts: a convolutional network on\n" % (records, fonts))
        f.write("// the glyph's image (GlyphImage). Its layers: three 3x3 convolutions of kGlyphModelChannels\n")
        f.write("// channels (the second and third each followed by a 2x2 max pool), a layer of kGlyphModelHidden\n")
        f.write("// and the classes; each layer's weights as int8 multiples of a scale per output channel, then\n")
        f.write("// its biases. A reading is written at a probability of kGlyphModelSure or more.\n")
        f.write("#pragma once\n\n#include <cstdint>\n\nnamespace readout {\n\n")
        f.write("inline constexpr int kGlyphModelColumns = %d;\n" % COLUMNS)
        f.write("inline constexpr int kGlyphModelChannels[] = {%s};\n" % ", ".join(str(c) for c in CHANNELS))
        f.write("inline constexpr int kGlyphModelHidden = %d;\n" % HIDDEN)
        f.write("inline constexpr float kGlyphModelSure = %.4ff;\n" % sure)
        cls = "".join("\\\\" if c == "\\" else "\\\"" if c == "\"" else "\\x7f" if c == chr(NO_GLYPH) else c for c in CLASSES)
        f.write("inline constexpr char kGlyphModelClasses[] = \"%s\";\n" % cls)
        scales = np.concatenate([s for _, s, _ in layers])
        biases = np.concatenate([b for _, _, b in layers])
        weights = np.concatenate([q.ravel() for q, _, _ in layers])

        def block(name, kind, values, fmt, per_line):
            f.write("inline constexpr %s %s[] = {\n" % (kind, name))
            for i in range(0, len(values), per_line):
                f.write(",".join(fmt % v for v in values[i:i + per_line]) + ",\n")
            f.write("};\n")

        block("kGlyphModelScales", "float", scales, "%.9gf", 8)
        block("kGlyphModelBiases", "float", biases, "%.9gf", 8)
        block("kGlyphModelWeights", "int8_t", weights, "%d", 40)
        f.write("\n}  // namespace readout\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("records", nargs="+")
    parser.add_argument("--epochs", type=int, default=12)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--wrong", type=float, default=0.004)
    parser.add_argument("--save", help="also keep the trained float model here")
    parser.add_argument("--start", help="go on from a float model kept by --save")
    parser.add_argument("--rate", type=float, default=3e-3, help="the highest learning rate")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    gen = torch.Generator().manual_seed(args.seed)
    paths = sorted(args.records)
    img, extras, labels, kinds, files, covers = load(paths, stretched=0.1, seed=args.seed)
    kept = files % 10 == 9
    print("train_glyph_model: %d records of %d fonts, %d kept out" % (len(labels), len(paths), kept.sum()), flush=True)
    train = np.flatnonzero(~kept)
    timg, tex, tlab = torch.from_numpy(img[train]), torch.from_numpy(extras[train]), torch.from_numpy(labels[train])
    net = Net()
    if args.start:
        net.load_state_dict(torch.load(args.start))
    batch = 256
    steps = max(args.epochs * ((len(train) + batch - 1) // batch), 1)
    opt = torch.optim.AdamW(net.parameters(), lr=args.rate, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.rate, total_steps=steps)
    for epoch in range(args.epochs):
        net.train()
        order = torch.randperm(len(train), generator=gen)
        total = 0.0
        for i in range(0, len(train), batch):
            at = order[i:i + batch]
            x, ex = varied(timg[at], tex[at], gen)
            loss = F.cross_entropy(net(x, ex), tlab[at])
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            total += loss.item() * len(at)
        net.eval()
        report = ""
        if kept.any():
            p = probabilities(net, img[kept], extras[kept])
            glyph = (kinds[kept] == TRUE) | (kinds[kept] == CUT_RIGHT)
            report = ", kept-out glyphs read %.4f" % (p.argmax(1)[glyph] == labels[kept][glyph]).mean()
        print("train_glyph_model: epoch %d loss %.4f%s" % (epoch + 1, total / len(train), report), flush=True)
    if args.save:
        torch.save(net.state_dict(), args.save)
    layers = quantised(net)
    sure = 0.5
    if kept.any():
        p = probabilities(net, img[kept], extras[kept])
        best, conf = p.argmax(1), p.max(1)
        lab, kind = labels[kept], kinds[kept]
        none = CLASSES.index(chr(NO_GLYPH))
        # The pieces the reader cuts: written wrong where the model is sure of a character
        # other than the piece's. (Most of a glyph, a faint column cut off, read as the glyph is
        # no wrong letter.)
        cut = kind != TRUE
        glyph = (kind == TRUE) | (kind == CUT_RIGHT)
        wrong_char = (best != none) & (best != lab) & ~((kind == SPLIT) & (best == covers[kept]))
        for t in np.arange(0.3, 1.0, 0.01):
            wrong = ((conf >= t) & wrong_char & cut).sum() / max(cut.sum(), 1)
            if wrong <= args.wrong:
                sure = float(t)
                break
        else:
            sure = 0.99
        for name, sel in (("glyphs", glyph), ("cut pieces", cut)):
            written = conf >= sure
            print("train_glyph_model: kept out, %s: %.4f read right and sure, %.4f written wrong" %
                  (name, (written & (best == lab) & (best != none))[sel].mean(), (written & wrong_char)[sel].mean()))
    print("train_glyph_model: a reading is written at %.2f or more" % sure)
    write(args.out, layers, sure, len(labels), len(paths))


if __name__ == "__main__":
    sys.exit(main())
