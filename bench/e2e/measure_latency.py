#!/usr/bin/env python3
"""Click-to-speaker latency of the measure mode, beside a bare click.

    bench/e2e/measure_latency.py [--build DIR] [--clicks 15] [--buffer 128]
                                 [--jitter MS] [--max MS] [--wine DIR]

Inside a network namespace of its own, with a private PulseAudio null sink:
1. the bare click: tw-click-latency writes a click in an output callback of
   our device layer and times it to the sink's monitor (the output path
   alone, plus a 128-frame capture);
2. the program: `tamble-wick --headless --measure` with the loopback phone
   (tests/tools/loopback_phone.py) as slot 0, which records the sink's
   monitor and streams it back; slot 0's statistics lines report the time
   from each click to its return through the phone and the jitter buffer.
Reported: both figures (min, median, max), the difference of the medians,
and the jitter target the program kept meanwhile. The difference is the
program's own share: about the playout target plus a render block, plus
the phone's recording latency and its 10 ms datagrams.

Default: the default buffer (128 frames) and the adaptive jitter target.
With --wine DIR the program is the Windows build in DIR (build-windows),
run under Wine in a Wine stage of its own (tests/e2e/wine_stage.py); the
bare click, the phone and the sound server stay native, so the difference
holds the Windows program's own share and Wine's output path.
Needs root (unshare), pulseaudio and pulseaudio-utils, and a build.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_world import ROOT, ProgramRun, add_program_args, enter_world, sink, tools  # noqa: E402
from program_harness import Failure, run_tool  # noqa: E402

LATENCY = re.compile("^\\[0\\] .*target (\\d+\\.\\d) ms.*  \u25b6 voice\u2192speaker latency (\\d+\\.\\d) ms$")


def spread(values):
    return "min %.1f, median %.1f, max %.1f ms (%d)" % (min(values), statistics.median(values), max(values),
                                                       len(values))


def main():
    ap = argparse.ArgumentParser(description="measure-mode latency beside a bare click")
    add_program_args(ap)
    ap.add_argument("--clicks", type=int, default=15, help="latency reports to collect from each side")
    ap.add_argument("--buffer", type=int, default=128, help="the program's --buffer")
    ap.add_argument("--jitter", help="the program's --jitter (default: adaptive)")
    ap.add_argument("--max", help="the program's --max")
    args = ap.parse_args()
    skipped = enter_world(args)
    if skipped is not None:
        return skipped
    program_args = ["--headless", "--measure", "--buffer", str(args.buffer)]
    if args.jitter:
        program_args += ["--jitter", args.jitter]
    if args.max:
        program_args += ["--max", args.max]
    try:
        with sink() as pulse:
            with ProgramRun(args, pulse) as run:
                bare_out = run_tool([os.path.join(tools(args), "tw-click-latency"), "--buffer", str(args.buffer),
                                     "--seconds", str(args.clicks + 1)], run.env)
                bare = [float(x) for x in re.findall(r"^click \d+: ([\d.]+) ms$", bare_out, re.M)]
                prog = run.start(program_args)
                prog.wait_for_line("^listening ", timeout=60)
                run.helper([sys.executable, os.path.join(ROOT, "tests", "tools", "loopback_phone.py"),
                            "--monitor", pulse.sink + ".monitor", "--id", "10ca1",
                            "--duration", str(3 * args.clicks + 30)], stdout=subprocess.DEVNULL)
                lines = prog.wait_for_line(LATENCY.pattern, count=args.clicks, timeout=3 * args.clicks + 30)
                description = prog.lines("out", "^output: ")
    except Failure as e:
        print("FAIL: %s" % e)
        return 1

    program = [float(LATENCY.match(l).group(2)) for l in lines]
    targets = [float(LATENCY.match(l).group(1)) for l in lines]
    print("%s%s; %s" % ("Windows build under Wine, " if args.wine else "",
                         description[0] if description else "output: ?", " ".join(program_args)))
    print("  bare click (output path):   %s" % spread(bare))
    print("  voice->speaker (measure):   %s" % spread(program))
    print("  jitter target meanwhile:    %s" % spread(targets))
    print("  difference of the medians:  %.1f ms (render block %.1f ms)" % (
        statistics.median(program) - statistics.median(bare), 1000.0 * min(args.buffer, 256) / 48000))
    return 0


if __name__ == "__main__":
    sys.exit(main())
