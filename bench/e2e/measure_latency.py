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
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from program_harness import SKIP, Failure, Program, die_with_parent, own_network, program_env, run_tool  # noqa: E402
from pulse_server import PulseServer  # noqa: E402
import wine_stage  # noqa: E402

LATENCY = re.compile("^\\[0\\] .*target (\\d+\\.\\d) ms.*  \u25b6 voice\u2192speaker latency (\\d+\\.\\d) ms$")


def spread(values):
    return "min %.1f, median %.1f, max %.1f ms (%d)" % (min(values), statistics.median(values), max(values),
                                                       len(values))


def main():
    ap = argparse.ArgumentParser(description="measure-mode latency beside a bare click")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--clicks", type=int, default=15, help="latency reports to collect from each side")
    ap.add_argument("--buffer", type=int, default=128, help="the program's --buffer")
    ap.add_argument("--jitter", help="the program's --jitter (default: adaptive)")
    ap.add_argument("--max", help="the program's --max")
    ap.add_argument("--wine", metavar="DIR", help="run the Windows build in DIR under Wine")
    args = ap.parse_args()
    if not PulseServer.available():
        print("pulseaudio is not installed")
        return SKIP
    if args.wine:
        wine_stage.enter_stage()
    else:
        own_network()
    tools = os.path.join(args.build, "tests", "tools")
    appdata = tempfile.mkdtemp(prefix="tw-bench-appdata-")
    program_args = ["--headless", "--measure", "--buffer", str(args.buffer)]
    if args.jitter:
        program_args += ["--jitter", args.jitter]
    if args.max:
        program_args += ["--max", args.max]
    try:
        with PulseServer() as pulse:
            pulse.start_capture()  # the null sink runs from the start
            env = program_env(pulse.env, appdata, "BENCH-PC")
            bare_out = run_tool([os.path.join(tools, "tw-click-latency"), "--buffer", str(args.buffer),
                                 "--seconds", str(args.clicks + 1)], env)
            bare = [float(x) for x in re.findall(r"^click \d+: ([\d.]+) ms$", bare_out, re.M)]

            if args.wine:
                prog = Program(os.path.join(ROOT, "scripts", "wine-run.sh"),
                               [os.path.join(args.wine, "src", "tamble-wick.exe"), *program_args], env)
            else:
                prog = Program(os.path.join(args.build, "src", "tamble-wick"), program_args, env)
            phone = None
            try:
                prog.wait_for_line("^listening ", timeout=60)
                phone = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "tools", "loopback_phone.py"),
                                          "--monitor", pulse.sink + ".monitor", "--id", "10ca1",
                                          "--duration", str(3 * args.clicks + 30)], env=env,
                                         stdout=subprocess.DEVNULL, preexec_fn=die_with_parent)
                lines = prog.wait_for_line(LATENCY.pattern, count=args.clicks, timeout=3 * args.clicks + 30)
                description = prog.lines("out", "^output: ")
            finally:
                if phone:
                    phone.terminate()
                    phone.wait()
                prog.stop()
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        shutil.rmtree(appdata, ignore_errors=True)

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
