#!/usr/bin/python3
"""Characters cut by the end of a line: written twice, or lost, where one line of the band meets
the next.

    bench/readout_seams.py build/feldhell [--runs 8] [--ppm 300,-1000] [--snr 10] [--speeds normal]
                           [--keys-rx FILE] [--work DIR] [--show]

The program transmits a long QSO text (about 1400 characters, typed on the transmit screen a
piece at a time so that the transmitter never idles: some 14 lines of the band) into a WAV, its
tone at 986 Hz. Each run then moves the transmission by its own silence at the start (from 0 to
one line's time, so that the seams fall at a new place in the text and at a new phase of the
columns each run), changes its clock by the ppm (sox speed), adds white noise at the SNR as
bench/readout_accuracy.py does, and receives it with --text-out. The lines read are aligned
with the text sent (a line's end reads as a space or as nothing, free); an edit next to a
line's end is the seam's: a character written there that was not sent (twice, once on each
line) or a character sent and not written. Deterministic for the same arguments.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readout_accuracy as ra  # noqa: E402

WORDS = ("CQ CQ DE DL1ABC DL1ABC K", "DL1ABC DE G4XYZ GM OM TNX FER CALL UR RST 599 5NN HR IN LONDON",
         "NAME IS JOHN JOHN HW CPY? DL1ABC DE G4XYZ KN", "G4XYZ DE DL1ABC FB JOHN TNX FER RPT UR RST 579",
         "QTH NR BERLIN NAME HANS RIG IS 100W ANT DIPOLE WX HR CLOUDY 12C", "QSL VIA BURO PSE QRZ? 73 ES GUD DX",
         "G4XYZ DE DL1ABC SK", "K1A DE 2E0XYZ/P QRP 5W QSB QRM 14063 KHZ 1830Z BK")
# A character takes some 0.35 s to go out at normal speed: the next piece is typed well before
# the last has gone (the transmitter holds 319 characters waiting), so that it never idles.
PIECE_LEAD = 1.0
CHAR_SECONDS = 0.35
LINE_SECONDS = 628 * 14 / 245.0


def long_text():
    words = []
    for i in range(3):
        words.extend(WORDS)
    return words


def transmit(feldhell, work, slow, pieces):
    name = "seam_tx_slow.wav" if slow else "seam_tx.wav"
    char_seconds = CHAR_SECONDS * (2 if slow else 1)
    keys = "@0.2 %s@0.3 F10" % ("F2 " if slow else "")
    at = 0.5
    for piece in pieces:
        keys += " @%.1f %s" % (at, ra.key_text(piece + " "))
        at += PIECE_LEAD * char_seconds * (len(piece) + 1)
    seconds = at + 4 * char_seconds * max(len(p) for p in pieces)
    keys += " @%.1f Esc @%.1f Esc\n" % (seconds, seconds + 0.5)
    with open(os.path.join(work, "seam_tx.keys"), "w") as f:
        f.write(keys)
    ra.run([feldhell, "--headless", "--fast", "--audio-in", "silence", "--keys", "seam_tx.keys", "--tx-tone",
            str(ra.TX_TONE_HZ), "--tx-timeout", "0", "--audio-out", name, "--duration", "%.1f" % (seconds + 1.0)], work)
    return name


def seam_edits(lines, sent):
    """The alignment of the lines read (joined by line ends) with `sent`: how many characters
    were written at a seam that were not sent, how many sent were lost at one, and the other
    edits."""
    read = "\n".join(ra.normalised(line) for line in lines if ra.normalised(line))
    ref = ra.normalised(sent)
    n, m = len(read), len(ref)
    inf = 10 ** 9
    cost = [[inf] * (m + 1) for _ in range(n + 1)]
    back = [[None] * (m + 1) for _ in range(n + 1)]
    cost[0][0] = 0
    for i in range(n + 1):
        for j in range(m + 1):
            c = cost[i][j]
            if c == inf:
                continue
            moves = []
            if i < n and read[i] == "\n":
                moves.append((i + 1, j, 0, "free"))
                if j < m and ref[j] == " ":
                    moves.append((i + 1, j + 1, 0, "free"))
            if i < n and j < m and read[i] != "\n":
                moves.append((i + 1, j + 1, 0 if read[i] == ref[j] else 1, "sub"))
            if i < n and read[i] != "\n":
                moves.append((i + 1, j, 1, "ins"))
            if j < m:
                moves.append((i, j + 1, 1, "del"))
            for a, b, d, kind in moves:
                if c + d < cost[a][b]:
                    cost[a][b] = c + d
                    back[a][b] = (i, j, kind if d else None)
    twice = lost = other = 0
    edits = []
    i, j = n, m
    while i or j:
        pi, pj, kind = back[i][j]
        if kind:
            # Where in the read text the edit is: a seam's when a line's end is next to it.
            near = read[max(0, pi - 2):pi + 2]
            at_seam = "\n" in near
            if kind == "ins" and at_seam:
                twice += 1
            elif kind == "del" and at_seam:
                lost += 1
            else:
                other += 1
            edits.append("%s %r for %r in %r" % (kind, read[pi] if kind != "del" else "", ref[pj] if kind != "ins" else "",
                                                 read[max(0, pi - 8):pi + 8].replace("\n", "|")))
        i, j = pi, pj
    return twice, lost, other, read.count("\n"), edits[::-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("feldhell")
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--ppm", default="300,-1000")
    parser.add_argument("--snr", type=float, default=10.0)
    parser.add_argument("--speeds", default="normal")
    parser.add_argument("--keys-rx", default=None, help="a key script for the receiving run")
    parser.add_argument("--work", default=None)
    parser.add_argument("--show", action="store_true")
    args = parser.parse_args()
    args.feldhell = os.path.abspath(args.feldhell)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="feldhell-seams-")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "CALLSIGN.TXT"), "w") as f:
        f.write("X1ABC\nNONE\n")
    pieces = long_text()
    sent = " ".join(pieces)
    print("text sent: %d characters; %d run(s) a case, each from a start of its own; SNR %+.0f dB" %
          (len(ra.normalised(sent)), args.runs, args.snr))
    print("%-7s %6s %6s %7s %6s %6s %6s" % ("speed", "ppm", "runs", "seams", "twice", "lost", "other"))
    for speed in args.speeds.split(","):
        tx = transmit(args.feldhell, work, speed == "slow", pieces)
        for ppm in [int(p) for p in args.ppm.split(",")]:
            totals = [0, 0, 0, 0]
            runs_with_twice = 0
            for run in range(args.runs):
                rnd = random.Random(7919 * run + ppm)
                delay = rnd.uniform(0.0, LINE_SECONDS)
                ra.run(["sox", "-R", tx, "padded.wav", "pad", "%.6f" % delay], work)
                signal = ra.off_rate(work, "padded.wav", ppm)
                rx = ra.with_noise(work, signal, "seam_rx.wav", ra.TONE_RMS * 10 ** (-args.snr / 20), 1000 * run + 17)
                cmd = [args.feldhell, "--headless", "--fast", "--audio-in", rx, "--text-out", "read.txt"]
                if args.keys_rx:
                    cmd += ["--keys", os.path.abspath(args.keys_rx)]
                ra.run(cmd, work)
                with open(os.path.join(work, "read.txt")) as f:
                    lines = [line.rstrip("\n")[9:] for line in f]
                twice, lost, other, seams, edits = seam_edits(lines, sent)
                runs_with_twice += twice > 0
                for k, v in enumerate((seams, twice, lost, other)):
                    totals[k] += v
                if args.show:
                    print("    delay %.2f s: twice %d, lost %d, other %d: %s" % (delay, twice, lost, other,
                                                                                  " | ".join(lines)))
                    for edit in edits:
                        print("      " + edit)
            print("%-7s %+6d %6d %7d %6d %6d %6d   (%d run(s) with a character twice)" %
                  (speed, ppm, args.runs, totals[0], totals[1], totals[2], totals[3], runs_with_twice), flush=True)
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
