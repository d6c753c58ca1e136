#!/usr/bin/env python3
"""Offline decoding against sox, in one run.

Makes two 10-minute recordings with sox (-R: the same files every time): a 985 Hz tone in a
little noise at 48 kHz, 16-bit mono, and the same resampled to a 2450 Hz 8-bit unsigned mono
file. Then, round after round, it decodes each with feldhell (--headless --fast --audio-in, a
CALLSIGN.TXT in the working directory) and runs the sox command that does the same amount of
converting: the 48 kHz file resampled to 2450 Hz 8-bit, and the 2450 Hz file read to its end.
Prints the CPU (user + system, of the process and its threads) of each run and the median of
each command; then the ratio of each feldhell run to the sox run right after it, and the median
of those. On a machine that other work shares, its speed changes from moment to moment: a ratio
of two runs made one after the other is steadier than a ratio of figures taken apart.

    bench/decode_vs_sox.py [path/to/feldhell] [ROUNDS] [SECONDS]
"""

import os
import statistics
import subprocess
import sys
import tempfile


def cpu_seconds(command, cwd):
    """Runs `command` and gives the user + system time it took, to the microsecond."""
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=null, stderr=null)
        _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"decode_vs_sox: {' '.join(command)} failed ({status})")
    return usage.ru_utime + usage.ru_stime


def sox(*arguments, cwd):
    subprocess.run(["sox", "-R", "-q", *arguments], cwd=cwd, check=True)


def main():
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/feldhell")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 600
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "CALLSIGN.TXT"), "w") as station:
            station.write("BENCH\nNONE\n")
        sox("-n", "-r", "48000", "-b", "16", "-c", "1", "tone.wav", "synth", str(seconds), "sine", "985", "vol", "0.4", cwd=work)
        sox("-n", "-r", "48000", "-b", "16", "-c", "1", "noise.wav", "synth", str(seconds), "whitenoise", "vol", "0.05", cwd=work)
        sox("-m", "tone.wav", "noise.wav", "in48.wav", cwd=work)
        sox("in48.wav", "-r", "2450", "-b", "8", "-e", "unsigned", "in2450.wav", cwd=work)
        commands = {
            "feldhell 48 kHz": [binary, "--headless", "--fast", "--audio-in", "in48.wav"],
            "sox 48 kHz": ["sox", "in48.wav", "-r", "2450", "-b", "8", "-e", "unsigned", "-t", "raw", "/dev/null"],
            "feldhell 2450 Hz": [binary, "--headless", "--fast", "--audio-in", "in2450.wav"],
            "sox 2450 Hz": ["sox", "in2450.wav", "-t", "raw", "/dev/null"],
        }
        times = {name: [] for name in commands}
        # One warm-up round (the files into the page cache), then the rounds that count,
        # each command in turn so that a busy moment of the machine falls on all of them.
        for name, command in commands.items():
            cpu_seconds(command, work)
        for _ in range(rounds):
            for name, command in commands.items():
                times[name].append(cpu_seconds(command, work))
    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"{seconds} s of audio, {rounds} rounds; CPU seconds (user + system)")
    for name, values in times.items():
        print(f"  {name:17} median {median[name]:.4f}   runs {' '.join(f'{v:.4f}' for v in values)}")
    for rate, digits in (("48 kHz", 2), ("2450 Hz", 1)):
        ratios = [f / s for f, s in zip(times[f"feldhell {rate}"], times[f"sox {rate}"])]
        print(f"feldhell / sox at {rate + ':':8} {statistics.median(ratios):.{digits}f}   "
              f"rounds {' '.join(f'{r:.{digits}f}' for r in ratios)}")

if __name__ == "__main__":
    main()
