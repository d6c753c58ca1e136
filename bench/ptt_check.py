#!/usr/bin/env python3
"""How long the look at a --com1 target takes as the run starts, for the whole program.

Runs feldhell headless on virtual time for no machine time at all (--duration 0), so that the
run is its start-up and its end, with COM1 naming each kind of target in turn:

    rigctld with PTT      hamlib's dummy rig with -P RIG: nothing to say
    rigctld without PTT   the dummy rig without -P: "has no PTT to key"
    nothing listening     a free loopback port: "does not answer (Connection refused)"
    a silent daemon       a port that takes the connection and never answers: the 1 s bound
    a device              /dev/zero, looked at only

and gives, for each, the median over RUNS of the time until the warning's line (when there is
one) and until the run has ended; the last line is the same run with a tty that is not looked
at (the default), for what the start-up costs without any look.

    bench/ptt_check.py [path/to/feldhell] [RUNS]
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_rigctld(with_ptt):
    port = free_port()
    args = ["rigctld", "-m", "1", "-T", "127.0.0.1", "-t", str(port)]
    if with_ptt:
        args[3:3] = ["-P", "RIG"]
    daemon = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return daemon, port
        except OSError:
            time.sleep(0.02)
    daemon.kill()
    sys.exit("rigctld did not start")


def silent_listener():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    held = []

    def accept():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    return listener, listener.getsockname()[1]


def run(binary, directory, extra, runs):
    said, ended, line = [], [], b""
    for _ in range(runs):
        # hamlib's cache answers a daemon's PTT for half a second after it was last asked
        # (rigctld without PTT then answers 0): each run finds the daemon as a new start does.
        time.sleep(0.6)
        start = time.monotonic()
        process = subprocess.Popen(
            [binary, "--headless", "--fast", "--audio-in", "silence", "--duration", "0"] + extra,
            cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = process.stderr.readline()
        if line:
            said.append(time.monotonic() - start)
        process.wait()
        ended.append(time.monotonic() - start)
    return said, ended, line.decode().strip()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/feldhell"
    binary = os.path.abspath(binary)
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    with_ptt, with_port = start_rigctld(True)
    without_ptt, without_port = start_rigctld(False)
    listener, silent_port = silent_listener()
    targets = [
        ("rigctld with PTT", ["--com1", "rigctld:127.0.0.1:%d" % with_port]),
        ("rigctld without PTT", ["--com1", "rigctld:127.0.0.1:%d" % without_port]),
        ("nothing listening", ["--com1", "rigctld:127.0.0.1:%d" % free_port()]),
        ("a silent daemon", ["--com1", "rigctld:127.0.0.1:%d" % silent_port]),
        ("a device", ["--com1", "/dev/zero"]),
        ("no look (the default tty)", []),
    ]
    try:
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "CALLSIGN.TXT"), "w") as station:
                station.write("TEST1\nCOM1\n")
            print("%-26s %12s %12s  %s" % ("target", "said (ms)", "ended (ms)", "what was said"))
            for name, extra in targets:
                said, ended, line = run(binary, directory, extra, runs)
                said_ms = "%.1f" % (1000 * statistics.median(said)) if said else "-"
                print("%-26s %12s %12.1f  %s" % (name, said_ms, 1000 * statistics.median(ended), line[:70]))
    finally:
        with_ptt.kill()
        without_ptt.kill()
        listener.close()


if __name__ == "__main__":
    main()
