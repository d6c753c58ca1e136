#!/usr/bin/env bash
# Whole-run figure: seconds of 48 kHz audio decoded to a screenshot per CPU second, and the
# largest resident memory, on a 10-minute recording. Options after the binary go to it, e.g.
#   bench/whole_run.sh [path/to/feldhell [--tape tape.png | --rx-tone 985 ...]]
set -euo pipefail
binary=${1:-build/feldhell}
binary=$(realpath "$binary")
shift $(( $# > 0 ? 1 : 0 ))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'BENCH\nNONE\n' > CALLSIGN.TXT
seconds=600
# A 985 Hz tone keyed on and off every 57 ms (a column), in a little noise.
sox -n -r 48000 -b 16 -c 1 tone.wav synth $seconds sine 985 vol 0.4
sox -n -r 48000 -b 16 -c 1 noise.wav synth $seconds whitenoise vol 0.05
sox -m tone.wav noise.wav rec.wav
/usr/bin/time -f '%U %S %M' -o time.txt "$binary" --headless --fast --audio-in rec.wav \
  --screenshot rx.png "$@" </dev/null
read -r user sys rss_kb < time.txt
awk -v s=$seconds -v u="$user" -v y="$sys" -v m="$rss_kb" 'BEGIN {
  cpu = u + y
  printf "audio %d s, CPU %.2f s (user %.2f, sys %.2f): %.0f x real time; max RSS %.1f MB\n",
         s, cpu, u, y, s / cpu, m / 1024
}'
