#!/usr/bin/python3
"""How well the reader reads the program's own transmissions back, in noise and off rate.

    bench/readout_accuracy.py build/feldhell [--reader build/bench/read_tape] [--via tape|text-out]
                              [--seeds N] [--snr 10,0,-5] [--ppm 0,100,-100,300,-300]
                              [--speeds normal,slow] [--noise-minutes 10] [--work DIR]
                              [--fonts LIST [--font-tone 1500] [--font-shape 2] [--sensitivity 0,1,2]]
                              [--rx-keys '-,F3,F3 F3,F4,F6']

The program transmits a text of about 300 characters (letters, digits, punctuation) at normal
and at slow speed into a WAV, its tone moved into the receiver's pass band (--tx-tone 986).
Each transmission is then
  - sped up or slowed down by the clock error (sox speed 1 + ppm/1e6: the sending station's
    pixel rate and tone both off by that much),
  - resampled to 6000 Hz, so that the recording holds exactly 3 kHz of bandwidth, with the
    tone's peak at -18 dBFS (where the receiver's start-up sensitivity shows it without
    clipping),
  - given white Gaussian noise whose power is the keyed tone's power less the SNR: the SNR of
    the tone in 3 kHz,
and received (feldhell --headless --fast --audio-in). The text read is compared with the text
sent, in capitals, runs of blanks as one space: character error rate = edit distance / length
of the text sent. The reader reads line by line and a word may be cut by the end of a line, so
a line's end may stand for a space or for nothing at no cost.

Then noise alone, at the noise power of each SNR, for --noise-minutes (10): every character
written is counted.

--via tape (the default): the receiver keeps its tape (--tape) and --reader reads each line of
it; --via text-out: the receiver writes what it reads itself (--text-out FILE, lines of
"HH:MM:SS text"). Deterministic: the same seeds give the same figures.

--fonts LIST (console font names, e.g. Lat15-VGA8,Lat15-Terminus16): other stations' fonts in
place of the program's own. bench/tools/font_station.py keys the text in each font (proportional,
--font-tone 1500 Hz, --font-shape 2 ms edges, at RATE_HZ, each speed, each ppm, white noise at
each SNR as above) and the receiver reads it with --via text-out and --rx-tone at the station's
tone, at each --sensitivity (0,1,2: F3 pressed that many times at the start, by a key script).
Reported per case: the character error rate, and the wrong letters: characters written that
are neither `_` nor the character sent (substitutions and insertions of the alignment, blanks
left out), as a share of the characters sent. Noise alone then at each sensitivity too.

--rx-keys LIST: the program's own transmissions read with --text-out once for each entry of the
list pressed at the start by a key script ('-' for none): the sensitivity (F3, F4), the palette
(F6), the threshold (F7, F8). Reported per case: the CER, and how many lines read differ from
those read with the first entry.

Held out of any training of the reader, in every code page (Lat15-, Lat2-, Uni2-, ... carry the
same ASCII glyphs), so that these fonts stay unseen and measure it:
  VGA8 (8 rows, doubled strokes), Terminus12x6 (narrow, 12 rows), Fixed13 (thin, 13 rows),
  VGA14 (14 rows as is), TerminusBold16 (fat, 16 rows, rows selected), Terminus28x14 (tall and
  wide, scaled down to half).
The console fonts hold none 7 rows tall; VGA8's capitals are 7 rows over a descender row, the
nearest shape to a 7x7 font with its rows doubled.
"""

import argparse
import array
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools"))
import font_station  # noqa: E402

TEXT = ("CQ CQ CQ DE X1ABC X1ABC K. gm om, tnx fer call. UR RST 579 IN LONDON; NAME JOHN. "
        "RIG 100W (DIPOLE @ 12M), WX: SUNNY +21C. 73 & GL! QRZ? 0123456789 #42 $7 50% *HI* "
        "<A> [B] {C} 'X' \"Y\" A=B-C/D \\ ^~_| ` THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG. "
        "PSE QSL VIA BURO, 14.063 MHZ AT 1830Z. HW CPY? BK")

RATE_HZ = 6000          # the recording: 3 kHz of bandwidth
TONE_PEAK = 0.125       # -18 dBFS
TONE_RMS = TONE_PEAK / 2 ** 0.5
TX_TONE_HZ = 986        # the middle of the receiver's pass band
PIXELS_PER_SECOND = 245
WIDEST_COLUMNS = 9


def run(cmd, cwd):
    result = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (result.returncode, " ".join(cmd), result.stderr))
    return result.stdout


def key_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def transmit(feldhell, work, slow, text):
    """The program's own transmission of `text`, in a 48 kHz WAV."""
    name = "tx_slow.wav" if slow else "tx_normal.wav"
    repeats = 2 if slow else 1
    # Long enough for the widest glyphs; what is left goes out as idle blank columns.
    seconds = 1.0 + len(text) * WIDEST_COLUMNS * 14 * repeats / PIXELS_PER_SECOND
    keys = "@0.2 %s@0.3 %s F10 @%.1f Esc @%.1f Esc\n" % ("F2 " if slow else "", key_text(text), seconds,
                                                       seconds + 0.5)
    with open(os.path.join(work, "tx.keys"), "w") as f:
        f.write(keys)
    run([feldhell, "--headless", "--fast", "--audio-in", "silence", "--keys", "tx.keys", "--tx-tone",
         str(TX_TONE_HZ), "--audio-out", name, "--duration", "%.1f" % (seconds + 1.0)], work)
    return name


def peak(path, cwd):
    out = subprocess.run(["sox", path, "-n", "stat"], cwd=cwd, stderr=subprocess.PIPE, text=True).stderr
    return float(re.search(r"Maximum amplitude:\s*([0-9.]+)", out).group(1))


def off_rate(work, tx, ppm):
    """The transmission as a station `ppm` off the pixel rate sends it, at RATE_HZ, the tone's
    peak at TONE_PEAK."""
    name = "sig_%s_%+d.wav" % (tx[:-4], ppm)
    tmp = "speed.wav"
    run(["sox", "-R", tx, "-r", str(RATE_HZ), "-b", "16", tmp, "speed", "%.9f" % (1 + ppm * 1e-6)], work)
    gain = TONE_PEAK / peak(tmp, work)
    run(["sox", "-R", tmp, name, "vol", "%.6f" % gain], work)
    return name


def with_noise(work, signal, name, noise_rms, seed, seconds=None):
    """`signal` (or silence for `seconds`) plus white Gaussian noise of that RMS."""
    rnd = random.Random(seed)
    if signal is not None:
        with wave.open(os.path.join(work, signal)) as w:
            samples = array.array("h")
            samples.frombytes(w.readframes(w.getnframes()))
    else:
        samples = array.array("h", bytes(2 * int(seconds * RATE_HZ)))
    sigma = noise_rms * 32768
    gauss = rnd.gauss
    out = array.array("h", (max(-32768, min(32767, int(round(x + gauss(0.0, sigma))))) for x in samples))
    with wave.open(os.path.join(work, name), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE_HZ)
        w.writeframes(out.tobytes())
    return name


def receive(args, work, recording, rx_tone=None, raised=0, keys=None):
    """The lines read from the recording, in order (empty ones included); the station at
    rx_tone, the sensitivity raised that many times, or `keys` pressed at the start."""
    if args.via == "text-out":
        cmd = [args.feldhell, "--headless", "--fast", "--audio-in", recording, "--text-out", "read.txt"]
        if rx_tone is not None:
            cmd += ["--rx-tone", "%g" % rx_tone]
        if raised and not keys:
            keys = " ".join(["F3"] * raised)
        if keys:
            with open(os.path.join(work, "rx.keys"), "w") as f:
                f.write("@0.5 %s\n" % keys)
            cmd += ["--keys", "rx.keys"]
        run(cmd, work)
        lines = []
        with open(os.path.join(work, "read.txt")) as f:
            for line in f:
                m = re.match(r"\d\d:\d\d:\d\d ?(.*)$", line.rstrip("\n"))
                if m:
                    lines.append(m.group(1))
        return lines
    run([args.feldhell, "--headless", "--fast", "--audio-in", recording, "--tape", "tape.png"], work)
    return run([args.reader, os.path.join(work, "tape.png")], work).split("\n")[:-1]


def normalised(text):
    return re.sub(" +", " ", text.upper()).strip()


def alignment(lines, sent):
    """Edit distance between the lines read, taken together, and the text sent (a line's end
    reads as a space or as nothing, free), and the wrong letters of the best alignment: the
    characters read, not blank and not `_`, that stand for another character or for none."""
    read = "\n".join(normalised(line) for line in lines if normalised(line))
    ref = normalised(sent)
    # cost[i][j]: read[:i] against ref[:j]; move[i][j]: where it came from, and whether read[i-1]
    # was a wrong letter on the way.
    cost = [list(range(len(ref) + 1))]
    move = [[None] + [(0, j - 1, False) for j in range(1, len(ref) + 1)]]
    for i, a in enumerate(read, 1):
        prev = cost[-1]
        free = a == "\n"
        wrong_letter = a not in " _\n"
        row = [prev[0] + (0 if free else 1)]
        back = [(i - 1, 0, wrong_letter)]
        for j, b in enumerate(ref, 1):
            options = [(row[j - 1] + 1, (i, j - 1, False))]  # a character sent and not read
            if free:
                options.append((prev[j], (i - 1, j, False)))
                options.append((prev[j - 1] if b == " " else prev[j - 1] + 2, (i - 1, j - 1, False)))
            else:
                options.append((prev[j] + 1, (i - 1, j, wrong_letter)))
                options.append((prev[j - 1] + (a != b), (i - 1, j - 1, wrong_letter and a != b)))
            best = min(options, key=lambda o: o[0])
            row.append(best[0])
            back.append(best[1])
        cost.append(row)
        move.append(back)
    wrong = 0
    i, j = len(read), len(ref)
    while i or j:
        pi, pj, w = move[i][j]
        wrong += w
        i, j = pi, pj
    return cost[-1][-1], len(ref), wrong


def errors(lines, sent):
    e, n, _ = alignment(lines, sent)
    return e, n


def noise_alone(args, work, snrs, rx_tone=None, raises=(0,)):
    """Every character written from noise alone, at the noise of each SNR and each sensitivity."""
    if args.noise_minutes <= 0:
        return
    print("noise alone, %g minutes:" % args.noise_minutes)
    for snr in snrs:
        rx = with_noise(work, None, "noise.wav", TONE_RMS * 10 ** (-snr / 20), 99, args.noise_minutes * 60)
        for raised in raises:
            lines = receive(args, work, rx, rx_tone, raised)
            written = sum(len(line.replace(" ", "")) for line in lines)
            print("  at the noise of %+.0f dB%s: %d lines, %d characters written%s" %
                  (snr, ", F3 x%d" % raised if len(raises) > 1 else "", len(lines), written,
                   (": " + " | ".join(l for l in lines if l)) if written else ""), flush=True)


def measure_fonts(args, work, snrs, ppms, speeds):
    """Each font of --fonts keyed by another station, read at each sensitivity."""
    try:
        raises = [int(r) for r in args.sensitivity.split(",")]
    except ValueError:
        raises = [-1]
    if not all(0 <= r <= 5 for r in raises):
        sys.exit("feldhell: --sensitivity takes how many times F3 is pressed, 0 to 5, comma-separated.")
    print("fonts keyed by bench/tools/font_station.py at %g Hz, read with --text-out --rx-tone %g; "
          "text sent: %d characters; SNR of the keyed tone in 3 kHz; %d seed(s) a case" %
          (args.font_tone, args.font_tone, len(normalised(args.text)), args.seeds))
    print("%-22s %-7s %6s %7s %3s %9s %7s %8s" % ("font", "speed", "ppm", "SNR dB", "F3", "errors", "CER",
                                                  "wrong"))
    totals = {}
    for name in args.fonts.split(","):
        try:
            font = font_station.load_font(name)
        except (OSError, font_station.FontError) as e:
            sys.exit("feldhell: --fonts: the font %s cannot be used (%s)." % (name, e))
        for speed in speeds:
            for ppm in ppms:
                for snr in snrs:
                    for raised in raises:
                        wrong = letters = total = 0
                        for seed in range(args.seeds):
                            rx = "font_rx.wav"
                            font_station.transmit(font, args.text, os.path.join(work, rx), args.font_tone, RATE_HZ,
                                                  speed == "slow", args.font_shape, False, ppm, snr,
                                                  1000 * seed + 17)
                            lines = receive(args, work, rx, args.font_tone, raised)
                            e, n, w = alignment(lines, args.text)
                            wrong += e
                            letters += w
                            total += n
                            if args.show:
                                print("    " + " | ".join(lines))
                        key = (snr, raised)
                        t = totals.setdefault(key, [0, 0, 0])
                        t[0] += wrong
                        t[1] += letters
                        t[2] += total
                        print("%-22s %-7s %+6d %7.0f %3d %4d/%-4d %6.2f%% %7.2f%%" %
                              (name, speed, ppm, snr, raised, wrong, total, 100 * wrong / total,
                               100 * letters / total), flush=True)
    print("all fonts:")
    for (snr, raised), (wrong, letters, total) in sorted(totals.items(), key=lambda kv: (-kv[0][0], kv[0][1])):
        print("  %+.0f dB, F3 x%d: CER %.2f%%, wrong letters %.2f%%" %
              (snr, raised, 100 * wrong / total, 100 * letters / total))
    noise_alone(args, work, snrs, args.font_tone, raises)


def measure_keys(args, work, snrs, ppms, speeds):
    """The program's own transmissions read with each of --rx-keys pressed at the start: what
    the receiver's settings (sensitivity, palette) change in what is written."""
    args.via = "text-out"
    key_sets = [k.strip() for k in args.rx_keys.split(",")]
    print("text sent: %d characters; read with --text-out, keys pressed at 0.5 s; %d seed(s) a case; lines "
          "differing: from those read with '%s'" % (len(normalised(args.text)), args.seeds, key_sets[0]))
    print("%-7s %7s %6s %-10s %9s %7s %9s" % ("speed", "SNR dB", "ppm", "keys", "errors", "CER", "differing"))
    for speed in speeds:
        tx = transmit(args.feldhell, work, speed == "slow", args.text)
        for ppm in ppms:
            signal = off_rate(work, tx, ppm)
            for snr in snrs:
                first = None
                for keys in key_sets:
                    wrong = total = differing = 0
                    read = []
                    for seed in range(args.seeds):
                        rx = with_noise(work, signal, "rx.wav", TONE_RMS * 10 ** (-snr / 20), 1000 * seed + 17)
                        lines = receive(args, work, rx, keys=None if keys == "-" else keys)
                        read.append(lines)
                        e, n = errors(lines, args.text)
                        wrong += e
                        total += n
                        if args.show:
                            print("    " + " | ".join(lines))
                    if first is None:
                        first = read
                    for a, b in zip(first, read):
                        differing += sum(x != y for x, y in zip(a, b)) + abs(len(a) - len(b))
                    print("%-7s %7.0f %+6d %-10s %4d/%-4d %6.2f%% %9d" % (speed, snr, ppm, keys, wrong, total,
                                                                       100 * wrong / total, differing), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("feldhell")
    parser.add_argument("--reader", default=None, help="the tape reader (default: bench/read_tape beside feldhell)")
    parser.add_argument("--via", choices=["tape", "text-out"], default=None,
                        help="tape (the default) or text-out (the default, and the only way, with --fonts)")
    parser.add_argument("--seeds", type=int, default=1)
    parser.add_argument("--snr", default="10,0,-5")
    parser.add_argument("--ppm", default="0,100,-100,300,-300")
    parser.add_argument("--speeds", default="normal,slow")
    parser.add_argument("--noise-minutes", type=float, default=10.0)
    parser.add_argument("--work", default=None, help="keep the files here")
    parser.add_argument("--show", action="store_true", help="print what was read")
    parser.add_argument("--text", default=TEXT, help="the text to send in place of the standard one")
    parser.add_argument("--fonts", default=None, help="console fonts keyed by another station, comma-separated")
    parser.add_argument("--font-tone", type=float, default=1500.0, help="the other station's tone (Hz)")
    parser.add_argument("--font-shape", type=float, default=2.0, help="its keying's edges (ms)")
    parser.add_argument("--sensitivity", default="0,1,2", help="how many times F3 is pressed, with --fonts")
    parser.add_argument("--rx-keys", default=None,
                        help="the program's own font read with --via text-out once for each of these keys pressed at "
                             "the start, comma-separated ('-' for none, e.g. '-,F3,F3 F3,F4,F6'): the CER of each and "
                             "how many lines read differ from the first's")
    args = parser.parse_args()
    if args.via is None:
        args.via = "text-out" if args.fonts else "tape"
    args.feldhell = os.path.abspath(args.feldhell)
    if args.reader is None:
        args.reader = os.path.join(os.path.dirname(args.feldhell), "bench", "read_tape")
    args.reader = os.path.abspath(args.reader)
    snrs = [float(s) for s in args.snr.split(",")]
    ppms = [int(p) for p in args.ppm.split(",")]
    speeds = args.speeds.split(",")

    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="feldhell-readout-")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "CALLSIGN.TXT"), "w") as f:
        f.write("X1ABC\nNONE\n")

    if args.fonts:
        if args.via != "text-out":
            sys.exit("feldhell: --fonts is read with --via text-out.")
        if not 300 <= args.font_tone <= min(3000, RATE_HZ / 2 - 300):
            sys.exit("feldhell: --font-tone must be from 300 to %d Hz." % min(3000, RATE_HZ / 2 - 300))
        measure_fonts(args, work, snrs, ppms, speeds)
        if not args.work:
            shutil.rmtree(work)
        return

    if args.rx_keys:
        measure_keys(args, work, snrs, ppms, speeds)
        if not args.work:
            shutil.rmtree(work)
        return

    print("text sent: %d characters; SNR of the keyed tone in 3 kHz; %d seed(s) a case" % (len(normalised(args.text)),
                                                                                      args.seeds))
    print("%-7s %7s %6s %9s %7s" % ("speed", "SNR dB", "ppm", "errors", "CER"))
    worst = {}
    for speed in speeds:
        tx = transmit(args.feldhell, work, speed == "slow", args.text)
        for ppm in ppms:
            signal = off_rate(work, tx, ppm)
            for snr in snrs:
                wrong = total = 0
                for seed in range(args.seeds):
                    rx = with_noise(work, signal, "rx.wav", TONE_RMS * 10 ** (-snr / 20), 1000 * seed + 17)
                    lines = receive(args, work, rx)
                    e, n = errors(lines, args.text)
                    wrong += e
                    total += n
                    if args.show:
                        print("    " + " | ".join(lines))
                cer = wrong / total
                worst[snr] = max(worst.get(snr, 0.0), cer)
                print("%-7s %7.0f %+6d %4d/%-4d %6.2f%%" % (speed, snr, ppm, wrong, total, 100 * cer), flush=True)
    print("worst CER: " + ", ".join("%+.0f dB %.2f%%" % (snr, 100 * worst[snr]) for snr in snrs))

    noise_alone(args, work, snrs)
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
