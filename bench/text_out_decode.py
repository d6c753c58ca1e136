#!/usr/bin/env python3
"""Offline decoding with and without --text-out: what reading the band costs a recording's decode.

Makes a recording of SECONDS (600 by default) of the program's own transmission: text typed on
the transmit screen of a run on virtual time, sent at 986 Hz (--tx-tone, the middle of the
receiver's pass band), raised to -12 dBFS with sox and kept as a 48 kHz 16-bit file and as a
2450 Hz 8-bit one. Then, round after round (7 by default), it decodes each file with
`feldhell --headless --fast --audio-in FILE` and, right after, with `--text-out text.txt` added.
Prints the CPU (user + system, of the process and all its threads) and the wall time of every
run, the medians of each, and the median of the ratios of each run with --text-out to the run
without it just before. The reading runs on a thread of its own: the wall time says whether the
decode waits for it, the CPU what it costs in all.

    bench/text_out_decode.py [path/to/feldhell] [ROUNDS] [SECONDS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

# A few hundred characters of mixed text; a new piece is typed every 100 s, before the last has
# gone out, so that the transmitter never idles (it holds 319 characters waiting).
TEXT = ("CQ CQ CQ DE X1ABC X1ABC PSE K  X1ABC DE Y2DEF GM OM TNX FER CALL UR RST 599 599 "
        "NAME HR IS JO QTH NR BERLIN  HW?  WX HR CLOUDY 12C  RIG 100W ANT DIPOLE 73 "
        "0123456789 /?.,+-=  THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG  ")


def run(command, cwd):
    """Runs `command`; gives its user + system time (all its threads) and its wall time."""
    with open(os.devnull, "wb") as null:
        start = time.monotonic()
        child = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=null, stderr=null)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
    if status != 0:
        sys.exit(f"text_out_decode: {' '.join(command)} failed ({status})")
    return usage.ru_utime + usage.ru_stime, wall


def main():
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/feldhell")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 600
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "CALLSIGN.TXT"), "w") as station:
            station.write("X1ABC\nNONE\n")
        keys = "@0.5 F10"
        for at in range(1, seconds, 100):
            keys += f' @{at} "{TEXT}"'
        with open(os.path.join(work, "tx.keys"), "w") as script:
            script.write(keys + f" @{seconds - 1} Esc @{seconds - 0.5} Esc\n")
        subprocess.run([binary, "--headless", "--fast", "--audio-in", "silence", "--keys", "tx.keys",
                        "--tx-tone", "986", "--audio-out", "tx.wav", "--duration", str(seconds)],
                       cwd=work, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["sox", "-R", "-q", "tx.wav", "in48.wav", "gain", "-n", "-12"], cwd=work, check=True)
        subprocess.run(["sox", "-R", "-q", "in48.wav", "-r", "2450", "-b", "8", "-e", "unsigned", "in2450.wav"],
                       cwd=work, check=True)

        files = {"48 kHz": "in48.wav", "2450 Hz": "in2450.wav"}
        figures = {}
        for name, path in files.items():
            plain = [binary, "--headless", "--fast", "--audio-in", path]
            reading = plain + ["--text-out", "text.txt"]
            run(plain, work)  # the file into the page cache
            for r in range(rounds):
                for label, command in (("without", plain), ("with", reading)):
                    cpu, wall = run(command, work)
                    figures.setdefault((name, label), []).append((cpu, wall))
                    print(f"round {r + 1}: {name:8} {label:8} --text-out: {cpu:6.3f} s CPU, {wall:6.3f} s",
                          flush=True)
            with open(os.path.join(work, "text.txt")) as text:
                lines = text.read().splitlines()
            print(f"{name}: {len(lines)} lines of text, the first: {lines[0] if lines else '(none)'}")

        print(f"\nmedians of {rounds} rounds, {seconds} s of recording:")
        for name in files:
            without, with_text = figures[(name, "without")], figures[(name, "with")]
            for which, index in (("CPU", 0), ("wall", 1)):
                ratios = [w[index] / p[index] for p, w in zip(without, with_text)]
                print(f"  {name:8} {which:4}: without {statistics.median(p[index] for p in without):6.3f} s, "
                      f"with {statistics.median(w[index] for w in with_text):6.3f} s, "
                      f"ratio {statistics.median(ratios):5.3f} (rounds {min(ratios):.3f}..{max(ratios):.3f})")


if __name__ == "__main__":
    main()
