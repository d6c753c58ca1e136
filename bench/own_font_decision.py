#!/usr/bin/python3
"""How well the reader tells a line of our own font from another station's, line by line.

    bench/own_font_decision.py build/feldhell [--lines build/bench/font_lines] [--work DIR]
                               [--jobs 3] [--own-snr ...] [--own-ppm ...] [--other-snr ...]
                               [--fonts LIST] [--features FILE] [--quick]

The reader reads each line of the band first with the templates of our own font and keeps
that read when it takes the line for our font's; any other line goes to the glyph model. Two
mistakes are possible: a line of our own font sent to the model (its read is worse than the
templates', most of all in noise), and another font's line kept on the templates (read as
pieces of our glyphs). This measures both, for the decision alone:

  - our own font: the program transmits bench/readout_accuracy.py's text at normal and slow
    speed, put off rate by each --own-ppm (+-300, +-1000), in white noise at each --own-snr
    (+40 down to -8 dB), received with --tape at the start-up's sensitivity, with F3 pressed
    once and twice, and with F4 pressed once;
  - other fonts: console and X11 bitmap fonts that are none of the six fonts held out of the
    model's training nor of their families (the Goha console fonts, X11 misc, 75dpi and 100dpi
    fonts, a few made bold by smearing), keyed by bench/tools/font_station.py at normal and slow
    speed, at each --other-snr, F3 pressed 0 to 2 times (one of them in turn below 0 dB);

and font_lines tells, for each line of each tape with signal, what the reader makes of it and
what the template read and the model read of the line cost (characters wrong against the
stretch of the text sent each matches best, a wrong letter 4, '_' 1). Reported: per
case the lines with signal and the mistakes; by speed and SNR and in all, the share of our own
lines sent to the model and of other lines kept, and the characters wrong as decided, with the
templates alone, with the model alone and with each line read the better way. --features FILE writes every line's figures (the
case and font_lines' output, after tabs the line read by the templates and by the model) for a
closer look. --fonts LIST measures those console fonts in
place of the others (the held-out six, say: for a check, never to tune on). The tapes are kept
in --work and reused when there: only the reading is done again.
"""

import argparse
import multiprocessing
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "tools"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools", "train_reader"))
import font_station  # noqa: E402
import readout_accuracy  # noqa: E402

RATE = readout_accuracy.RATE_HZ
TONE = 1500.0
DECISION = 7  # where font_lines' output says own or model
SENSITIVITIES = {"": "F3 x0", "F3": "F3 x1", "F3 F3": "F3 x2", "F4": "F4 x1"}
OTHER_FONTS = [
    ("console", "Ethiopian-Goha12"), ("console", "Ethiopian-Goha14"), ("console", "Ethiopian-Goha16"),
    ("console", "Ethiopian-GohaClassic14"),
    ("misc", "5x7"), ("misc", "6x10"), ("misc", "7x14B"), ("misc", "9x15B"), ("misc", "10x20"), ("misc", "clB8x14"),
    ("misc", "clR7x12"), ("75dpi", "helvB12"), ("75dpi", "courB14"), ("75dpi", "timR14"), ("75dpi", "ncenR12"),
    ("75dpi", "luBS12"), ("100dpi", "charB10"), ("100dpi", "courR12"),
    ("misc+smear", "6x12"), ("75dpi+smear", "courR12"), ("misc+smear", "clR8x14"),
    # Fonts of 7 to 10 rows, their rows doubled or nearly, as our own font's are.
    ("misc", "5x8"), ("misc", "6x9"), ("misc", "clR6x8"), ("misc", "clR8x8"), ("misc", "clB8x8"), ("misc", "clR5x10"),
    ("misc", "clB6x10"), ("75dpi", "helvR10"), ("100dpi", "luRS10"), ("misc+smear", "clR8x8"), ("misc+smear", "5x8"),
]


def load_other(kind, name):
    if kind == "console":
        return font_station.load_font(name)
    import make_stations  # the X11 fonts through pcf2bdf, as the model's training loads them
    folder = kind.split("+")[0]
    font = make_stations.load_bdf("/usr/share/fonts/X11/%s/%s.pcf.gz" % (folder, name))
    return make_stations.smeared(font) if kind.endswith("+smear") else font


def receive(feldhell, work, wav, tape, keys, rx_tone):
    cmd = [feldhell, "--headless", "--fast", "--audio-in", wav, "--tape", tape]
    if rx_tone is not None:
        cmd += ["--rx-tone", "%g" % rx_tone]
    if keys:
        with open(os.path.join(work, "rx.keys"), "w") as f:
            f.write("@0.5 %s\n" % keys)
        cmd += ["--keys", "rx.keys"]
    subprocess.run(cmd, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def own_job(job):
    """The tapes of our own font at one speed and clock error, every SNR and sensitivity."""
    feldhell, root, speed, ppm, snrs, text = job
    work = os.path.join(root, "own_%s_%+d" % (speed, ppm))
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "CALLSIGN.TXT"), "w") as f:
        f.write("X1ABC\nNONE\n")
    cases = []
    pending = []
    for snr in snrs:
        for keys in SENSITIVITIES:
            tape = os.path.join(work, "tape_%+d_%s.png" % (snr, keys.replace(" ", "") or "0"))
            cases.append((("own", speed, ppm, snr, SENSITIVITIES[keys]), tape, keys == "F4"))
            if not os.path.exists(tape):
                pending.append((snr, keys, tape))
    if pending:
        tx = readout_accuracy.transmit(os.path.abspath(feldhell), work, speed == "slow", text)
        signal = readout_accuracy.off_rate(work, tx, ppm)
        for snr in sorted(set(s for s, _, _ in pending)):
            rx = readout_accuracy.with_noise(work, signal, "rx.wav", readout_accuracy.TONE_RMS * 10 ** (-snr / 20),
                                             1000 + snr)
            for s, keys, tape in pending:
                if s == snr:
                    receive(os.path.abspath(feldhell), work, rx, tape, keys, None)
    return cases


def other_job(job):
    """The tapes of another font at one speed, every SNR and sensitivity."""
    feldhell, root, kind, name, speed, snrs, text, seed = job
    work = os.path.join(root, "font_%s_%s_%s" % (kind.replace("+", "_"), name, speed))
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "CALLSIGN.TXT"), "w") as f:
        f.write("X1ABC\nNONE\n")
    cases, pending = [], []
    for i, snr in enumerate(snrs):
        # The sensitivity goes round with the SNR, so that each is met at every SNR over the fonts.
        for keys in ["", "F3", "F3 F3"] if snr >= 0 else [["", "F3", "F3 F3"][(seed + i) % 3]]:
            tape = os.path.join(work, "tape_%+d_%s.png" % (snr, keys.replace(" ", "") or "0"))
            cases.append((("%s/%s" % (kind, name), speed, 300 if seed % 2 else 0, snr, SENSITIVITIES[keys]), tape, False))
            if not os.path.exists(tape) and (snr, keys, tape) not in pending:
                pending.append((snr, keys, tape))
    if pending:
        font = load_other(kind, name)
        cols = font_station.columns_of(font, text)
        clean = font_station.key(font_station.pixels_of(cols, speed == "slow"), TONE, RATE, 2.0, 300 if seed % 2 else 0)
        for snr in sorted(set(s for s, _, _ in pending)):
            samples = font_station.noisy(clean, RATE, snr, seed * 100 + snr)
            wav = os.path.join(work, "rx.wav")
            font_station.write_wav(wav, samples, RATE)
            for s, keys, tape in pending:
                if s == snr:
                    receive(os.path.abspath(feldhell), work, wav, tape, keys, TONE)
    return cases


def read_lines(lines_tool, tape, lower_gain, sent):
    """font_lines' figures for each line with signal: its fields, then the two texts."""
    cmd = [lines_tool] + (["--lower-gain"] if lower_gain else []) + ["--sent", sent, tape]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, check=True, text=True).stdout
    return [line.split("\t")[0].split() + line.split("\t")[1:] for line in out.split("\n") if line and line != "-"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("feldhell")
    parser.add_argument("--lines", default=None, help="font_lines (default: bench/font_lines beside feldhell)")
    parser.add_argument("--work", default="/tmp/own_font_decision")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--own-snr", default="40,20,10,5,0,-3,-5,-8")
    parser.add_argument("--own-ppm", default="0,300,-300,1000,-1000")
    parser.add_argument("--other-snr", default="20,10,5,0,-5")
    parser.add_argument("--fonts", default=None, help="console fonts in place of the others, comma-separated")
    parser.add_argument("--no-own", action="store_true", help="other fonts only")
    parser.add_argument("--features", default=None, help="write every line's figures here")
    parser.add_argument("--quiet", action="store_true", help="the totals only")
    args = parser.parse_args()
    lines_tool = args.lines or os.path.join(os.path.dirname(os.path.abspath(args.feldhell)), "bench", "font_lines")
    if not os.path.exists(lines_tool):
        sys.exit("feldhell: no font_lines at %s (build the bench tools, or give --lines)." % lines_tool)
    os.makedirs(args.work, exist_ok=True)
    text = readout_accuracy.TEXT
    own_snrs = [int(v) for v in args.own_snr.split(",")]
    other_snrs = [int(v) for v in args.other_snr.split(",")]
    jobs_own, jobs_other = [], []
    if not args.no_own:
        for speed in ("normal", "slow"):
            for ppm in [int(v) for v in args.own_ppm.split(",")]:
                jobs_own.append((args.feldhell, args.work, speed, ppm, own_snrs, text))
    fonts = [("console", n) for n in args.fonts.split(",")] if args.fonts else OTHER_FONTS
    for i, (kind, name) in enumerate(fonts):
        for speed in ("normal", "slow"):
            jobs_other.append((args.feldhell, args.work, kind, name, speed, other_snrs, text, i))
    with multiprocessing.Pool(args.jobs) as pool:
        cases = [c for found in pool.map(own_job, jobs_own, chunksize=1) for c in found]
        cases += [c for found in pool.map(other_job, jobs_other, chunksize=1) for c in found]
        read = pool.starmap(read_lines, [(lines_tool, tape, lower, text) for _, tape, lower in cases])
    features = open(args.features, "w") if args.features else None
    # For our own font and the others: lines, mistakes, and the characters the reads cost as
    # decided, on the templates alone, by the model alone, and each line read the better way.
    totals = {True: [0] * 6, False: [0] * 6}
    by_snr = {}
    for (case, _, _), lines in zip(cases, read):
        own = case[0] == "own"
        key = (own, case[1], case[3])
        by_snr.setdefault(key, [0] * 6)
        wrong = 0
        for line in lines:
            kept = line[DECISION] == "own"
            on_templates, by_model = int(line[DECISION + 1]), int(line[DECISION + 2])
            figures = (1, kept != own, on_templates if kept else by_model, on_templates, by_model,
                       min(on_templates, by_model))
            for tally in (totals[own], by_snr[key]):
                for i, v in enumerate(figures):
                    tally[i] += v
            wrong += kept != own
            if features:
                features.write(" ".join(str(v) for v in case) + " " + " ".join(line[:DECISION + 3]) + "\t" +
                               "\t".join(line[DECISION + 3:]) + "\n")
        if not args.quiet and wrong:
            print("  %-26s %-6s %+5d ppm %+3d dB %s: %3d lines, %3d %s" %
                  (case[0], case[1], case[2], case[3], case[4], len(lines), wrong,
                   "sent to the model" if own else "kept on the templates"))
    print("by speed and SNR: lines, mistakes; characters wrong as decided (on the templates alone, "
          "by the model alone, each line the better way):")
    for (own, speed, snr), t in sorted(by_snr.items(), key=lambda kv: (not kv[0][0], kv[0][1], -kv[0][2])):
        print("  %-6s %-6s %+3d dB: %4d lines, %3d %s (%4.1f %%); %5d (%5d, %5d, %5d)" %
              ("own" if own else "other", speed, snr, t[0], t[1], "to the model" if own else "kept",
               100.0 * t[1] / max(t[0], 1), t[2], t[3], t[4], t[5]))
    for own in (True, False):
        t = totals[own]
        if t[0]:
            print("%s: %d lines, %d %s (%.2f %%); characters wrong %d (templates alone %d, model alone %d, "
                  "the better way %d)" % ("our own font" if own else "other fonts", t[0], t[1],
                                          "sent to the model" if own else "kept on the templates",
                                          100.0 * t[1] / t[0], t[2], t[3], t[4], t[5]))

if __name__ == "__main__":
    main()
