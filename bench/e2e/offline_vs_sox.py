#!/usr/bin/env python3
"""The offline process mode side by side with sox running a comparable chain
on the same recording.

    bench/e2e/offline_vs_sox.py [--program PATH] [--minutes 10] [--rounds 7] [--dir FOLDER]

A voice-like recording (32-bit float mono 48 kHz, no header) of the given
length is made once with sox. Each round then runs, one after the other and
in alternating order, `tamble-wick --process in.f32 out.wav` and sox reading
the same raw file and writing a 32-bit float WAV through a chain of the same
kind: a fourth-order 110 Hz high-pass as two sections, a gate and a soft-knee
compressor with make-up gain (compand), and a fast limiter (a second compand).
Both write to the same folder (--dir, default the system's temporary
folder; a tmpfs such as /dev/shm keeps the disk's write-back out of the
wall times); the input stays in the page cache.

Each run's wall time, user and system time, peak resident size and minor
page faults come from wait4(). Reported per program: min/median/max of each;
and the ratio of sox's wall time to the program's, round by round, as
min/median/max (above 1: the program is faster), and the same for the
CPU time (user + system), which a busy machine disturbs less. Goal: ratio >= 1.5, the
program's peak memory about the input's size.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SOX_CHAIN = [
    "highpass", "110", "0.5411961q",
    "highpass", "110", "1.3065630q",
    # gate below -50 dB, 8:1-like slope above -29.6 dB with a 6 dB knee, make-up
    "compand", "0.003,0.15", "6:-80,-80,-50.1,-80,-50,-50,-29.6,-29.6,-10,-22.9", "18", "-90", "0",
    # limiter at -1 dBFS: instant attack, 80 ms release
    "compand", "0,0.08", "-1.01,-1.01,0,-1.01", "0", "-90", "0",
]


def run(argv):
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {proc.returncode}: {err}")
    return {"wall": wall, "user": ru.ru_utime, "sys": ru.ru_stime, "rss_mb": ru.ru_maxrss / 1024.0,
            "minflt": ru.ru_minflt}


def summary(values, fmt):
    return "min " + fmt(min(values)) + "  median " + fmt(statistics.median(values)) + "  max " + fmt(max(values))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(ROOT, "build", "src", "tamble-wick"))
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    prog = os.path.abspath(args.program)
    if not os.access(prog, os.X_OK):
        sys.exit(f"no program at {prog}: build first (scripts/build.sh)")

    with tempfile.TemporaryDirectory(prefix="tw-offline-sox-", dir=args.dir) as work:
        raw = os.path.join(work, "voice.f32")
        seconds = str(args.minutes * 60.0)
        # A sung-like tone: vibrato, syllables of rising and falling level, a
        # little noise underneath.
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32", "-L", "-t", "raw",
                        raw, "synth", seconds, "sine", "200-260", "synth", seconds, "pinknoise", "mix",
                        "tremolo", "4", "90", "vol", "0.3"], check=True)
        in_mb = os.path.getsize(raw) / 2**20
        ours = [prog, "--process", raw, os.path.join(work, "ours.wav")]
        sox = ["sox", "-t", "raw", "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32", "-L", raw,
               "-e", "floating-point", "-b", "32", os.path.join(work, "sox.wav")] + SOX_CHAIN
        run(ours)  # warm the page cache and the output file's blocks
        run(sox)
        results = {"tamble-wick": [], "sox": []}
        ratios = []
        cpu_ratios = []
        for r in range(args.rounds):
            order = [("tamble-wick", ours), ("sox", sox)]
            if r % 2:
                order.reverse()
            got = {name: run(argv) for name, argv in order}
            for name in results:
                results[name].append(got[name])
            ratios.append(got["sox"]["wall"] / got["tamble-wick"]["wall"])
            cpu = {name: got[name]["user"] + got[name]["sys"] for name in got}
            cpu_ratios.append(cpu["sox"] / cpu["tamble-wick"])
            print(f"round {r + 1}: tamble-wick {got['tamble-wick']['wall']:.3f} s, sox {got['sox']['wall']:.3f} s, "
                  f"ratio {ratios[-1]:.2f}", flush=True)

        print(f"\ninput: {args.minutes:g} min, {in_mb:.1f} MiB; {args.rounds} interleaved rounds")
        for name, runs in results.items():
            print(f"{name}:")
            print("  wall s   " + summary([x["wall"] for x in runs], lambda v: f"{v:.3f}"))
            print("  user s   " + summary([x["user"] for x in runs], lambda v: f"{v:.3f}"))
            print("  sys s    " + summary([x["sys"] for x in runs], lambda v: f"{v:.3f}"))
            print("  peak MiB " + summary([x["rss_mb"] for x in runs], lambda v: f"{v:.1f}"))
            print("  minflt   " + summary([x["minflt"] for x in runs], lambda v: f"{v:.0f}"))
        print("sox wall / tamble-wick wall: " + summary(ratios, lambda v: f"{v:.2f}"))
        print("sox CPU / tamble-wick CPU:   " + summary(cpu_ratios, lambda v: f"{v:.2f}"))


if __name__ == "__main__":
    main()
