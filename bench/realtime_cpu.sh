#!/usr/bin/env bash
# Real-time figures with a sound card: the process's own CPU time (user + system, from
# /usr/bin/time) over SECONDS of running, for receiving (headless and in a window), transmitting
# (with the card's own tone and keying, and moved and shaped), receiving a moved station and
# capturing only, on a private PulseAudio daemon whose null sinks stand in for the sound
# card. The capture report (--audio-stats) of the receiving run is printed too.
#   bench/realtime_cpu.sh [path/to/feldhell] [SECONDS]
# The window case needs Xvfb (Debian's xvfb); it is skipped without it.
set -euo pipefail
binary=$(realpath "${1:-build/feldhell}")
seconds=${2:-60}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
printf 'BENCH\nNONE\n' > CALLSIGN.TXT

HOME=$work XDG_RUNTIME_DIR=$work pulseaudio --daemonize=no --exit-idle-time=-1 -n \
  --use-pid-file=no --system=false --realtime=no --high-priority=no \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$work/native" \
  --load="module-null-sink sink_name=fh rate=48000 channels=1 sink_properties=device.description=feldhell-test" \
  --load="module-null-sink sink_name=rig rate=48000 channels=1 sink_properties=device.description=rig" \
  >pulse.log 2>&1 &
pids+=($!)
export PULSE_SERVER=unix:$work/native SDL_AUDIODRIVER=pulseaudio
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
# Noise from the "radio" the whole time.
sox -n -r 48000 -c 1 -b 16 rig.wav synth $((seconds + 15)) whitenoise vol 0.1
paplay --device=rig rig.wav &
pids+=($!)

# Transmitting: F10, then more text than the minute can send, so the tone is keyed throughout.
text=$(printf 'CQ CQ DE BENCH %.0s' $(seq 20))
printf '@0.5 F10 @1 "%s"\n' "$text" > tx.keys

run() {  # label, then the program's arguments
  local label=$1
  shift
  /usr/bin/time -f '%U %S' -o time.txt "$binary" --duration "$seconds" "$@" </dev/null >/dev/null 2>err.txt
  read -r user sys < time.txt
  awk -v l="$label" -v u="$user" -v y="$sys" -v s="$seconds" \
    'BEGIN { printf "%-62s %5.2f %% of a core (user %.2f s, system %.2f s)\n", l, 100 * (u + y) / s, u, y }'
}

devices=(--audio-in "Monitor of rig" --audio-out feldhell-test)
run "receiving, headless: capture and playback" --headless "${devices[@]}" --audio-stats
grep 'capture:' err.txt || true
if command -v Xvfb >/dev/null; then
  Xvfb :97 -screen 0 1400x1000x24 >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  DISPLAY=:97 run "receiving in the window: capture and playback" "${devices[@]}"
fi
run "transmitting, headless: text keyed the whole time" --headless "${devices[@]}" --keys tx.keys
run "transmitting, headless: the same, --tx-shape 2 --tx-tone 985" --headless "${devices[@]}" \
  --keys tx.keys --tx-shape 2 --tx-tone 985
run "receiving, headless: capture and playback, --rx-tone 1500" --headless "${devices[@]}" --rx-tone 1500
run "receiving, headless: capture only (--audio-out none)" --headless --audio-in "Monitor of rig" --audio-out none
