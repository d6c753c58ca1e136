#!/usr/bin/env bash
# Runs a fixed set of deterministic runs (virtual time) and prints the md5 of every picture,
# WAV, trace and text they leave. The receiver and transmitter must not change what they draw
# or send: run it before and after a change to either path and compare the two listings.
# sox runs repeatable (-R): its dither would otherwise differ from run to run.
#   scripts/golden.sh [BINARY] > before.txt
set -euo pipefail
bin="$(realpath "${1:-build/feldhell}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'TEST1\nCOM1\n' > CALLSIGN.TXT
printf 'CQ CQ DE TEST1\n' > CQ.MSG
common=(--headless --fast --com1 /dev/null --com2 /dev/null)

# Receiving the demo, with snapshots on the way.
"$bin" "${common[@]}" --audio-in demo --duration 75 --snap 20:rx20.png --snap 40:rx40.png \
  --screenshot rx.png --trace-ports rx_trace.txt 2>/dev/null >/dev/null
# Transmitting typed text, a message file and the Morse identification, hard-keyed.
cat > tx.keys <<'KEYS'
@0.5 "CQ CQ DE TEST1 TEST1 0123456789 ?/.,-" F10 @9 F2 "1" @16 F5 @24 Esc @25 Esc
KEYS
"$bin" "${common[@]}" --audio-in silence --keys tx.keys --audio-out tx.wav --tx-shape 0 \
  --trace-ports tx_trace.txt --snap 5:tx5.png --duration 26 2>/dev/null >/dev/null
# The same at another tone with shaped edges, as the hosts move and shape it.
"$bin" "${common[@]}" --audio-in silence --keys tx.keys --audio-out tx1500.wav --tx-shape 2 \
  --tx-tone 1500 --duration 26 2>/dev/null >/dev/null
# Our own transmission received (brought up to a receivable level): at 48 kHz, at its tone,
# and as a 2450 Hz 8-bit recording.
sox -R -q tx.wav loud.wav vol 24
sox -R -q tx1500.wav loud1500.wav vol 24
"$bin" "${common[@]}" --audio-in loud.wav --rx-tone 845 --screenshot rx_own.png 2>/dev/null >/dev/null
"$bin" "${common[@]}" --audio-in loud1500.wav --rx-tone 1500 --screenshot rx_1500.png \
  --text-out rx_1500.txt 2>/dev/null >/dev/null
sox -R -q loud.wav -r 2450 -b 8 -e unsigned-integer rec2450.wav
"$bin" "${common[@]}" --audio-in rec2450.wav --screenshot rx_2450.png 2>/dev/null >/dev/null
sed -i 's/^[0-9:]* //' rx_1500.txt
md5sum -- *.png *.txt *.wav | grep -v -e CALLSIGN -e CQ.MSG
cat rx_1500.txt
