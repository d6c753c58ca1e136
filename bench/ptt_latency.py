#!/usr/bin/env python3
"""The delay from a key to the transmitter's PTT through rigctld, for the whole program.

Starts rigctld with hamlib's dummy rig on a free loopback port and feldhell headless in real
time with its keys typed on a pseudo-terminal and COM1 keying the daemon. Each run types F10,
Esc, F10, Esc, and measures from the moment a key is written to the terminal until the
daemon's PTT, read over a connection of its own about every half millisecond, has changed:

    first F10   the rig is connected when the program first keys: connection, PTT off, PTT on
    F10         connected already
    Esc         PTT off

The program looks at the keyboard between its own frames (the receive screen's are 52 ms
long), so each key is typed at a random moment: the figures spread over the frame.

A lone Esc from a terminal is told from the start of an escape sequence by 50 ms of silence;
the script sends Esc followed by a byte that ends that wait at once, so that the figures are
the program's and hamlib's, as for a key of the window.

    bench/ptt_latency.py [path/to/feldhell] [RUNS]
"""
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time

F10 = b"\x1b[21~"
ESC_NOW = b"\x1b\xff"  # Esc, decided at once: 0xFF is no character and is dropped
ESC = b"\x1b"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    def __init__(self):
        self.port = free_port()
        self.process = subprocess.Popen(
            ["rigctld", "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(250):
            try:
                self.link = socket.create_connection(("127.0.0.1", self.port))
                break
            except OSError:
                time.sleep(0.02)
        else:
            raise SystemExit("ptt_latency: rigctld did not start")
        self.link.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.link.makefile("rb")

    def ptt(self):
        self.link.sendall(b"t\n")
        return self.reader.readline().strip() == b"1"

    def stop(self):
        self.link.close()
        self.process.kill()
        self.process.wait()


def until(daemon, keyed, started, limit_s=5.0):
    while daemon.ptt() != keyed:
        if time.perf_counter() - started > limit_s:
            raise SystemExit("ptt_latency: PTT did not change within %.0f s" % limit_s)
        time.sleep(0.0005)
    return (time.perf_counter() - started) * 1000


def one_run(binary, daemon, work, figures):
    master, slave = os.openpty()
    program = subprocess.Popen(
        [binary, "--headless", "--audio-in", "silence", "--com1", "rigctld:127.0.0.1:%d" % daemon.port],
        cwd=work, stdin=slave, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(slave)
    time.sleep(1.5)  # start-up, the receive screen
    for name, key, keyed in (("first F10", F10, True), ("Esc", ESC_NOW, False),
                             ("F10", F10, True), ("Esc", ESC_NOW, False)):
        time.sleep(random.uniform(0, 0.06))
        started = time.perf_counter()
        os.write(master, key)
        figures.setdefault(name, []).append(until(daemon, keyed, started))
        time.sleep(0.7)
    os.write(master, ESC)
    program.wait(timeout=10)
    os.close(master)


def main():
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/feldhell")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    daemon = Daemon()
    figures = {}
    try:
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "CALLSIGN.TXT"), "w") as f:
                f.write("BENCH\nCOM1\n")
            for _ in range(runs):
                one_run(binary, daemon, work, figures)
    finally:
        daemon.stop()
    print("key to PTT through rigctld, %d runs (ms):" % runs)
    for name in ("first F10", "F10", "Esc"):
        values = figures[name]
        print("  %-10s min %6.1f  median %6.1f  max %6.1f  (%d)" %
              (name, min(values), statistics.median(values), max(values), len(values)))


if __name__ == "__main__":
    main()
