#!/usr/bin/env python3
"""CPU of the whole program while phones stream to it, headless or with its
window open on a private Xvfb (--window; Mesa's software OpenGL draws it).

    bench/e2e/program_cpu.py [--build DIR] [--seconds 20] [--phones 0,1,6]
                             [--window] [--wine DIR]
                             [-- PROGRAM ARGUMENTS, e.g. --buffer 480]

For each phone count a fresh `tamble-wick --headless` plays to a private
PulseAudio null sink, inside a network namespace of its own (so port 50505
is free whatever else runs). That many tw-phone-sim phones stream a 440 Hz
tone, 480-sample datagrams every 10 ms each; once every phone has its slot
and a second has passed, the program's user + system time is read from
/proc/<pid>/stat at the start and the end of the measuring window. Reported:
the share of one core in total, and per thread (by thread id, in the order
the threads were started), with the sound server's share beside it.

With --wine DIR the program is the Windows build in DIR (build-windows),
run under Wine in a Wine stage of its own (tests/e2e/wine_stage.py), with
the stage's display for --window; the phones stay native. Its sockets are
served by the wineserver, whose share is reported beside the program's.

Goal: six phones under 5% of one core in total; the idle window (no phone)
under a few percent. Needs root (unshare), pulseaudio and pulseaudio-utils,
a build (scripts/build.sh), and for --window Xvfb and the X utilities.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_world import ProgramRun, add_program_args, enter_world, sink  # noqa: E402
from program_harness import Failure  # noqa: E402
import wine_stage  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_times(pid):
    """{tid: (name, seconds)} of every thread of the process."""
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            times[int(tid)] = (name, cpu_of("/proc/%d/task/%s/stat" % (pid, tid)))
        except OSError:
            pass
    return times


def measure(args, pulse, phones, xserver):
    mode = ["--headless"] if xserver is None else []
    with ProgramRun(args, pulse, display=xserver.display if xserver else None) as run:
        prog = run.start([*mode, *args.program_args])
        servers = wine_stage.wineservers(os.environ["WINEPREFIX"]) if args.wine else []
        prog.wait_for_line("^listening ", timeout=60)
        run.start_phones(phones, args.seconds + 10)
        if phones:
            prog.wait_for_line("^phone ", count=phones)
            if xserver is None:
                prog.wait_for_line(r"^\[\d\] pkts/s ", count=phones, after=time.monotonic())
            else:
                time.sleep(1.0)  # a windowed run prints no statistics lines
        else:
            time.sleep(1.0)  # the stream past its start

        def wine_cpu():
            return sum(cpu_of("/proc/%d/stat" % p) for p in servers)
        threads0, cpu0, pulse0, wine0, t0 = thread_times(prog.pid), prog.cpu_seconds(), cpu_of(
            "/proc/%d/stat" % pulse.pid), wine_cpu(), time.monotonic()
        time.sleep(args.seconds)
        threads1, cpu1, pulse1, wine1, t1 = thread_times(prog.pid), prog.cpu_seconds(), cpu_of(
            "/proc/%d/stat" % pulse.pid), wine_cpu(), time.monotonic()
        lost = [l for l in prog.lines("out", r"^\[\d\] pkts/s ") if " underruns 0" not in l]
    wall = t1 - t0
    # Thread ids grow in the order the threads were started: the main thread
    # first, then the receiver, the sound library's and the device layer's
    # threads, and the statistics thread last.
    per_thread = [("%s%s" % (name, " (main)" if tid == prog.pid else ""), (t1 - threads0.get(tid, ("", 0.0))[1]) / wall)
                  for tid, (name, t1) in sorted(threads1.items())]
    return (cpu1 - cpu0) / wall, per_thread, (pulse1 - pulse0) / wall, (wine1 - wine0) / wall, len(lost)


def main():
    ap = argparse.ArgumentParser(description="CPU of the headless program with phones streaming")
    add_program_args(ap)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--phones", default="0,1,6", help="comma-separated phone counts")
    ap.add_argument("--window", action="store_true", help="run with the window open on a private Xvfb")
    ap.add_argument("program_args", nargs="*", help="more arguments for the program, after --")
    args = ap.parse_args()
    skipped = enter_world(args)
    if skipped is not None:
        return skipped
    counts = [int(n) for n in args.phones.split(",")]
    results = {}
    xserver = None
    if args.window:
        from x_display import XDisplay
        if args.wine:
            xserver = XDisplay(1920, 1080).attach(os.environ["DISPLAY"])
        else:
            xserver = XDisplay(1920, 1080).start()
    try:
        with sink() as pulse:
            for n in counts:
                try:
                    results[n] = measure(args, pulse, n, xserver)
                except Failure as e:
                    print("FAIL (%d phones): %s" % (n, e))
                    return 1
    finally:
        if xserver is not None:
            xserver.stop()
    print("CPU of tamble-wick%s %s %s over %.0f s (load average %s):" % (
        ".exe under Wine" if args.wine else "", "with its window" if args.window else "--headless", " ".join(args.program_args), args.seconds,
        " ".join("%.1f" % x for x in os.getloadavg())))
    for n in counts:
        total, per_thread, server, wine, lines_with_underruns = results[n]
        busy = ", ".join("%s %.2f%%" % (name, 100 * s) for name, s in per_thread)
        print("  %d phone%s: %.2f%% of one core (threads %s); sound server %.2f%%;%s "
              "statistics lines with underruns: %d" % (n, "" if n == 1 else "s", 100 * total, busy or "-",
                                                        100 * server,
                                                        " wineserver %.2f%%;" % (100 * wine) if args.wine else "",
                                                        lines_with_underruns))
    if 6 in results:
        verdict = "met" if results[6][0] < 0.05 else "NOT met"
        print("goal (six phones under 5%% of one core): %s" % verdict)
    return 0


if __name__ == "__main__":
    sys.exit(main())
