#!/usr/bin/env python3
"""Dropouts of clean local phones: underruns per minute by phone count and
device buffer size, on a private PulseAudio null sink.

    bench/e2e/underruns.py [--build DIR] [--program PATH] [--sim PATH]
                           [--seconds 60] [--settle 3] [--phones 1,6]
                           [--buffers 64,128,256,512,1024,2048] [--wine DIR]

For each cell a fresh `tamble-wick --headless --buffer N` plays to the null
sink, inside a network namespace of its own; that many tw-phone-sim phones
stream a tone on loopback (480-sample datagrams every 10 ms, no loss, no
jitter added). Once every phone has its slot and --settle seconds have
passed, the statistics lines of the next --seconds are counted: underruns
per minute over all phones, the phone-seconds that had any, and the median
queued and target of the lines. A clean local stream should have none.

--program and --sim take binaries from elsewhere (an older build, to compare
before and after with the same phones); --wine DIR runs the Windows build in
DIR under Wine in a Wine stage of its own, the phones staying native.
Needs root (unshare), pulseaudio and pulseaudio-utils, and a build.
"""
import argparse
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_world import ProgramRun, add_program_args, enter_world, sink  # noqa: E402
from program_harness import Failure  # noqa: E402

STATS = re.compile(r"^\[(\d)\] pkts/s .*queued (\d+\.\d) ms  target (\d+\.\d) ms .*underruns (\d+)")


def run_cell(args, pulse, phones, buffer):
    with ProgramRun(args, pulse) as run:
        prog = run.start(["--headless", "--buffer", str(buffer)], program=args.program)
        prog.wait_for_line("^listening ", timeout=60)
        run.start_phones(phones, args.settle + args.seconds + 15, sim=args.sim)
        prog.wait_for_line("^phone ", count=phones, timeout=30)
        start = time.monotonic() + args.settle
        end = start + args.seconds
        time.sleep(args.settle + args.seconds + 0.5)
        lines = [l for t, l in prog.timed("out", STATS.pattern) if start < t <= end]
    parsed = [STATS.match(l) for l in lines]
    underruns = sum(int(m.group(4)) for m in parsed)
    bad = sum(1 for m in parsed if int(m.group(4)) > 0)
    queued = statistics.median(float(m.group(2)) for m in parsed) if parsed else float("nan")
    target = statistics.median(float(m.group(3)) for m in parsed) if parsed else float("nan")
    return underruns * 60.0 / args.seconds, bad, len(parsed), queued, target


def main():
    ap = argparse.ArgumentParser(description="underruns of clean local phones by buffer size")
    add_program_args(ap)
    ap.add_argument("--program", help="the program to run (default: BUILD/src/tamble-wick)")
    ap.add_argument("--sim", help="the phone simulator (default: BUILD/tests/tools/tw-phone-sim)")
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--settle", type=float, default=3.0)
    ap.add_argument("--phones", default="1,6")
    ap.add_argument("--buffers", default="64,128,256,512,1024,2048")
    args = ap.parse_args()
    skipped = enter_world(args)
    if skipped is not None:
        return skipped
    print("| phones | buffer | underruns/min | phone-seconds with underruns | queued (median) | target (median) |")
    print("|---|---|---|---|---|---|")
    with sink() as pulse:
        for phones in (int(n) for n in args.phones.split(",")):
            for buffer in (int(b) for b in args.buffers.split(",")):
                try:
                    per_min, bad, total, queued, target = run_cell(args, pulse, phones, buffer)
                except Failure as e:
                    print("| %d | %d | FAIL: %s |" % (phones, buffer, e))
                    continue
                print("| %d | %d | %.1f | %d of %d | %.1f ms | %.1f ms |" % (
                    phones, buffer, per_min, bad, total, queued, target), flush=True)
    print("load average %s" % " ".join("%.1f" % x for x in os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
