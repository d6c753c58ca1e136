#!/usr/bin/env python3
"""Live CPU: what the program costs while it runs with a sound card, as % of one core.

A private PulseAudio daemon has one null sink, "fh" (feldhell-test), whose monitor is the
capture device; a Feld-Hell recording (made by the program itself) is played into the sink in
a loop the whole time, and the program plays its own output into the same sink
(--audio-out default). Each case runs the program for SKIP + WINDOW seconds and reads its
user + system time from /proc/PID/stat at SKIP and at SKIP + WINDOW, so that start-up and
shut-down are left out; the voluntary context switches of all its threads over the same
window are counted too (wake-ups a second). The window cases use SDL's offscreen video driver.

Each binary given runs every case RUNS times, the binaries alternating run by run, so that
other work on the machine falls on them alike; the median of the runs is printed. --with ARGS
(repeatable; "" for none) runs each binary once for each set of options added, in the same
alternation: the same binary with and without an option, say --with "" --with "--text-out x".

  bench/live_cpu.py [--runs N] [--window S] [--skip S] [--with ARGS] BINARY [BINARY ...]
"""
import argparse
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CASES = [
    ("receiving, window", []),
    ("receiving, headless", ["--headless"]),
    ("transmitting, window", ["--keys", "tx.keys"]),
    ("transmitting, headless", ["--headless", "--keys", "tx.keys"]),
]
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields; fields[0] here is the 3rd (state).
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def voluntary_switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended between the listing and the read
    return total


def wait_for_pulse(env):
    for _ in range(100):
        if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
            return
        time.sleep(0.1)
    sys.exit("live_cpu: the private PulseAudio daemon did not answer")


def measure(binary, args, work, env, skip, window):
    run = [binary, "--audio-in", "Monitor of feldhell-test", "--audio-out", "default",
           "--duration", str(int(skip + window + 3))] + args
    with open(os.path.join(work, "run.log"), "w") as log:
        proc = subprocess.Popen(run, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)
    try:
        time.sleep(skip)
        cpu0, switches0, wall0 = cpu_seconds(proc.pid), voluntary_switches(proc.pid), time.monotonic()
        time.sleep(window)
        cpu1, switches1, wall1 = cpu_seconds(proc.pid), voluntary_switches(proc.pid), time.monotonic()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    seconds = wall1 - wall0
    return 100 * (cpu1 - cpu0) / seconds, (switches1 - switches0) / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--window", type=float, default=30)
    parser.add_argument("--skip", type=float, default=5)
    parser.add_argument("--cases", default="", help="only the cases whose name holds this text")
    parser.add_argument("--with", dest="variants", action="append", default=[],
                        help="options added to the runs of one variant of each binary")
    opts = parser.parse_args()
    binaries = [os.path.realpath(b) for b in opts.binaries]
    # Each binary with each set of added options (none unless asked).
    runs_of = [(b, shlex.split(v)) for v in opts.variants or [""] for b in binaries]
    cases = [c for c in CASES if opts.cases in c[0]]

    work = tempfile.mkdtemp(prefix="live_cpu.")
    pulse_dir = os.path.join(work, "pulse")
    os.makedirs(pulse_dir)
    with open(os.path.join(pulse_dir, "client.conf"), "w") as f:
        f.write("autospawn = no\n")
    with open(os.path.join(work, "CALLSIGN.TXT"), "w") as f:
        f.write("BENCH\nNONE\n")
    env = dict(os.environ, PULSE_SERVER=f"unix:{pulse_dir}/native", PULSE_RUNTIME_PATH=pulse_dir,
               PULSE_STATE_PATH=pulse_dir, PULSE_CLIENTCONFIG=f"{pulse_dir}/client.conf",
               SDL_AUDIODRIVER="pulseaudio", SDL_VIDEODRIVER="offscreen")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    daemon_env = dict(env, HOME=pulse_dir, XDG_RUNTIME_DIR=pulse_dir, XDG_CONFIG_HOME=pulse_dir)
    children = []
    try:
        children.append(subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-n",
             "--use-pid-file=no", "--system=false", "--realtime=no", "--high-priority=no",
             f"--load=module-native-protocol-unix auth-anonymous=1 socket={pulse_dir}/native",
             "--load=module-null-sink sink_name=fh rate=48000 channels=1 "
             "sink_properties=device.description=feldhell-test"],
            env=daemon_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for_pulse(env)

        # Transmitting: F10, more text than the run can send, Esc after the window.
        text = "CQ CQ DE BENCH " * 20
        with open(os.path.join(work, "tx.keys"), "w") as f:
            f.write(f'@0.5 F10 @1 "{text}" @{opts.skip + opts.window + 1:.0f} Esc\n')
        # The recording: the program's own transmission, sent on virtual time into a file.
        subprocess.run([binaries[-1], "--fast", "--headless", "--audio-in", "silence",
                        "--audio-out", "rec.wav", "--keys", "tx.keys", "--duration", "40"],
                       cwd=work, env=env, check=True, stdout=subprocess.DEVNULL)
        children.append(subprocess.Popen(
            ["sh", "-c", "while :; do paplay --device=fh rec.wav || exit; done"], cwd=work, env=env,
            start_new_session=True))

        def name(binary, added):
            return binary + (" " + " ".join(added) if added else "")

        figures = {}
        for run in range(opts.runs):
            for label, args in cases:
                for binary, added in runs_of:
                    cpu, wakeups = measure(binary, args + added, work, env, opts.skip, opts.window)
                    figures.setdefault((label, name(binary, added)), []).append((cpu, wakeups))
                    print(f"run {run + 1}: {label:24} {name(binary, added)}: {cpu:5.2f} % of a core, "
                          f"{wakeups:6.0f} wake-ups/s", flush=True)
        load = open("/proc/loadavg").read().split()[0]
        print(f"\nmedians of {opts.runs} runs, {opts.window:.0f} s each after {opts.skip:.0f} s "
              f"(load average at the end: {load} on {os.cpu_count()} CPUs):")
        for label, _ in cases:
            for binary, added in runs_of:
                runs = figures[(label, name(binary, added))]
                print(f"  {label:24} {name(binary, added)}: "
                      f"{statistics.median(c for c, _ in runs):5.2f} % of a core "
                      f"(runs {min(c for c, _ in runs):.2f}..{max(c for c, _ in runs):.2f}), "
                      f"{statistics.median(w for _, w in runs):6.0f} wake-ups/s")
    finally:
        for child in reversed(children):
            try:
                os.killpg(child.pid, signal.SIGTERM) if child.args[0] == "sh" else child.terminate()
            except ProcessLookupError:
                pass
            child.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
