#!/usr/bin/python3
"""How well the reader reads the program's own transmissions back, in noise and off rate.

    bench/readout_accuracy.py build/feldhell [--reader build/bench/read_tape] [--via tape|text-out]
                              [--seeds N] [--snr 10,0,-5] [--ppm 0,100,-100,300,-300]
                              [--speeds normal,slow] [--noise-minutes 10] [--work DIR]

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


def receive(args, work, recording):
    """The lines read from the recording, in order (empty ones included)."""
    if args.via == "text-out":
        run([args.feldhell, "--headless", "--fast", "--audio-in", recording, "--text-out", "read.txt"], work)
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


def errors(lines, sent):
    """Edit distance between the lines read, taken together, and the text sent; a line's end
    reads as a space or as nothing, free."""
    read = "\n".join(normalised(line) for line in lines if normalised(line))
    ref = normalised(sent)
    previous = list(range(len(ref) + 1))
    for a in read:
        current = [previous[0] + (0 if a == "\n" else 1)]
        for j, b in enumerate(ref, 1):
            if a == "\n":
                best = min(previous[j], previous[j - 1] if b == " " else previous[j] + 1, current[j - 1] + 1)
            else:
                best = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a != b))
            current.append(best)
        previous = current
    return previous[-1], len(ref)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("feldhell")
    parser.add_argument("--reader", default=None, help="the tape reader (default: bench/read_tape beside feldhell)")
    parser.add_argument("--via", choices=["tape", "text-out"], default="tape")
    parser.add_argument("--seeds", type=int, default=1)
    parser.add_argument("--snr", default="10,0,-5")
    parser.add_argument("--ppm", default="0,100,-100,300,-300")
    parser.add_argument("--speeds", default="normal,slow")
    parser.add_argument("--noise-minutes", type=float, default=10.0)
    parser.add_argument("--work", default=None, help="keep the files here")
    parser.add_argument("--show", action="store_true", help="print what was read")
    parser.add_argument("--text", default=TEXT, help="the text to send in place of the standard one")
    args = parser.parse_args()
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

    if args.noise_minutes > 0:
        print("noise alone, %.0f minutes:" % args.noise_minutes)
        for snr in snrs:
            rx = with_noise(work, None, "noise.wav", TONE_RMS * 10 ** (-snr / 20), 99, args.noise_minutes * 60)
            lines = receive(args, work, rx)
            written = sum(len(line.replace(" ", "")) for line in lines)
            print("  at the noise of %+.0f dB: %d lines, %d characters written%s" %
                  (snr, len(lines), written, (": " + " | ".join(l for l in lines if l)) if written else ""),
                  flush=True)
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
