#!/usr/bin/env bash
# What drawing the screen in a terminal costs: the process's own CPU time (user + system, from
# /usr/bin/time) over SECONDS of receiving the demo on the system clock, headless on a
# pseudo-terminal of script(1) at each size, with the receive screen drawn there in half blocks;
# and the same run with standard output not a terminal, which draws nothing. With `recording`,
# a 48 kHz recording of a station at 1500 Hz in noise (made with sox) is received instead, played
# in real time: the screen has the waterfall then.
#   bench/terminal_cpu.sh [path/to/feldhell] [SECONDS] [demo|recording]
set -euo pipefail
binary=$(realpath "${1:-build/feldhell}")
seconds=${2:-60}
input=${3:-demo}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'BENCH\nNONE\n' > CALLSIGN.TXT

cpu() {  # label, then the command
  local label=$1
  shift
  /usr/bin/time -f '%U %S' -o time.txt "$@" </dev/null >out.txt 2>err.txt || true
  read -r user system < <(tail -n 1 time.txt)
  awk -v l="$label" -v u="$user" -v s="$system" -v t="$seconds" \
    'BEGIN { printf "%-32s %5.2f s of CPU in %d s: %.2f %% of one core\n", l, u + s, t, 100 * (u + s) / t }'
}

run="exec '$binary' --headless --audio-in demo --duration $seconds"
if [ "$input" = recording ]; then
  sox -q -R -n -r 48000 -b 16 -c 1 tone.wav synth "$((seconds + 5))" sine 1500 vol 0.3
  sox -q -R -n -r 48000 -b 16 -c 1 noise.wav synth "$((seconds + 5))" whitenoise vol 0.02
  sox -q -R -m tone.wav noise.wav recording.wav
  run="exec '$binary' --headless --audio-in recording.wav --audio-out none --duration $seconds"
fi
for size in "80 25" "120 40" "240 70"; do
  set -- $size
  cpu "terminal ${1}x${2}" script -qec "stty cols $1 rows $2; $run" /dev/null
done
cpu "standard output not a terminal" script -qec "$run >/dev/null" /dev/null
