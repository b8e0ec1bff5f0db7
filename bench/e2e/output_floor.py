#!/usr/bin/env python3
"""The whole headless program against the floor of what it does: a plain
playback client (pacat) playing the same stream at the same server settings,
plus a bare receive loop (tw-recv-floor) taking the same phones' traffic.

    bench/e2e/output_floor.py [--build DIR] [--program PATH ...] [--rounds 4]
                              [--seconds 10] [--phones 6] [--buffer 128]

Everything runs inside a network namespace of its own, on one private
PulseAudio null sink. Each round measures, in an order that alternates from
round to round: each program with N phones, the floor with the same N phones
(pacat + tw-recv-floor), each program with no phone, and pacat alone. The CPU
(user + system from /proc/<pid>/stat) is read over the same window length
once the phones have their slots; the phones' own CPU is not counted.

pacat plays a 32-bit float stereo 48 kHz tone with the buffer attributes our
stream asks for at --buffer frames: a target length of four buffers and a
request size of one buffer (it prints the metrics the server granted it).

Reported per program: the share of a core of each case per round, and the
min / median / max of the ratio program / floor over the rounds, with six
phones (goal: at most 1.5) and with none. Give --program several times (for
example a copy of an older build) to measure them in the same rounds.

Also reports, per program, the voluntary + involuntary context switches a
second summed over its threads. Needs root (unshare), pulseaudio,
pulseaudio-utils and a build (scripts/build.sh).
"""
import argparse
import array
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from program_harness import SKIP, Program, die_with_parent, own_network, program_env  # noqa: E402
from pulse_server import PulseServer  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
RATE = 48000
CHANNELS = 2
QUEUED_BUFFERS = 4


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def switches_of(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[-1])
        except OSError:
            pass
    return total


def write_tone(path, seconds):
    """A 440 Hz stereo tone at 0.3, 32-bit float, for pacat."""
    period = array.array("f")
    for i in range(RATE // 40):  # 1200 frames: a whole number of periods
        v = 0.3 * math.sin(2 * math.pi * 440 * i / RATE)
        period.extend((v, v))
    with open(path, "wb") as f:
        for _ in range(int(seconds * 40) + 1):
            period.tofile(f)


def start_phones(args, env, count):
    sim = os.path.join(args.build, "tests", "tools", "tw-phone-sim")
    return [subprocess.Popen([sim, "--host", "127.0.0.1", "--port", "50505", "--id", "%x" % (0xb0 + i), "--tone",
                              str(220 + 55 * i), "--duration", str(args.seconds + 15), "--quiet"],
                             env=env, preexec_fn=die_with_parent) for i in range(count)]


def window(args, pids):
    """CPU share and context switches a second of the pids over one window."""
    c0, s0, t0 = sum(cpu_of(p) for p in pids), sum(switches_of(p) for p in pids), time.monotonic()
    time.sleep(args.seconds)
    c1, s1, t1 = sum(cpu_of(p) for p in pids), sum(switches_of(p) for p in pids), time.monotonic()
    return (c1 - c0) / (t1 - t0), (s1 - s0) / (t1 - t0)


def run_program(args, pulse, program, phones):
    appdata = tempfile.mkdtemp(prefix="tw-bench-appdata-")
    env = program_env(pulse.env, appdata, "BENCH-PC")
    prog = Program(program, ["--headless", "--buffer", str(args.buffer)], env)
    sims = []
    try:
        prog.wait_for_line("^listening ", timeout=60)
        sims = start_phones(args, env, phones)
        if phones:
            prog.wait_for_line("^phone ", count=phones)
            prog.wait_for_line(r"^\[\d\] pkts/s ", count=phones, after=time.monotonic())
        else:
            time.sleep(1.0)
        return window(args, [prog.pid])
    finally:
        for s in sims:
            s.terminate()
            s.wait()
        prog.stop()
        shutil.rmtree(appdata, ignore_errors=True)


def run_floor(args, pulse, tone, phones):
    frame_bytes = 4 * CHANNELS
    pacat = subprocess.Popen(
        ["pacat", "--playback", "--raw", "-v", "--format=float32le", "--rate=%d" % RATE, "--channels=%d" % CHANNELS,
         "--latency=%d" % (QUEUED_BUFFERS * args.buffer * frame_bytes), "--process-time=%d" % (args.buffer * frame_bytes),
         tone], env=pulse.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
    recv = None
    sims = []
    try:
        pids = [pacat.pid]
        if phones:
            recv = subprocess.Popen([os.path.join(args.build, "bench", "net", "tw-recv-floor")], stdout=subprocess.PIPE,
                                    text=True, preexec_fn=die_with_parent)
            if recv.stdout.readline().strip() != "listening":
                raise RuntimeError("tw-recv-floor did not start")
            pids.append(recv.pid)
            sims = start_phones(args, pulse.env, phones)
        time.sleep(2.0)  # the stream and the phones past their start
        return window(args, pids)
    finally:
        for p in sims + [recv, pacat]:
            if p is not None:
                p.terminate()
                p.wait()
        if args.metrics is None:
            args.metrics = [l.strip() for l in pacat.stderr.read().splitlines() if "metrics" in l]


def spread(values):
    return "%.2f / %.2f / %.2f" % (min(values), statistics.median(values), max(values))


def main():
    ap = argparse.ArgumentParser(description="the program against the floor of its output path")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--program", action="append", help="program to measure (default: BUILD/src/tamble-wick)")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--phones", type=int, default=6)
    ap.add_argument("--buffer", type=int, default=128)
    args = ap.parse_args()
    args.metrics = None
    programs = args.program or [os.path.join(args.build, "src", "tamble-wick")]
    if not PulseServer.available() or shutil.which("pacat") is None:
        print("pulseaudio or pacat is not installed")
        return SKIP
    own_network()
    work = tempfile.mkdtemp(prefix="tw-output-floor-")
    tone = os.path.join(work, "tone.f32")
    write_tone(tone, args.seconds + 5)
    # results[case] = list over rounds of (cpu share, switches/s)
    results = {}
    try:
        with PulseServer() as pulse:
            pulse.start_capture()  # keeps the null sink running
            for r in range(args.rounds):
                cases = [("floor", args.phones)] + [(p, args.phones) for p in programs] + \
                        [("floor", 0)] + [(p, 0) for p in programs]
                if r % 2:
                    cases.reverse()
                for who, phones in cases:
                    if who == "floor":
                        got = run_floor(args, pulse, tone, phones)
                    else:
                        got = run_program(args, pulse, who, phones)
                    results.setdefault((who, phones), []).append(got)
                    print("round %d: %-40s %d phones: %.2f%% of a core, %.0f switches/s" % (
                        r + 1, who if who == "floor" else os.path.relpath(who), phones, 100 * got[0], got[1]),
                        flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("\nOutput path against its floor, %d rounds of %.0f s, buffer %d frames (load average %s)" % (
        args.rounds, args.seconds, args.buffer, " ".join("%.1f" % x for x in os.getloadavg())))
    print("pacat: %s" % "; ".join(args.metrics or ["(no metrics line)"]))
    for phones in (args.phones, 0):
        floor = results[("floor", phones)]
        print("%d phones: floor %s %% of a core (min / median / max), %.0f switches/s" % (
            phones, spread([100 * c for c, _ in floor]), statistics.median(s for _, s in floor)))
        for p in programs:
            mine = results[(p, phones)]
            ratios = [m[0] / f[0] if f[0] > 0 else float("inf") for m, f in zip(mine, floor)]
            print("  %s: %s %% of a core, %.0f switches/s; ratio to the floor %s%s" % (
                os.path.relpath(p), spread([100 * c for c, _ in mine]), statistics.median(s for _, s in mine),
                spread(ratios),
                ("  (goal at most 1.5: %s)" % ("met" if statistics.median(ratios) <= 1.5 else "NOT met"))
                if phones else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
