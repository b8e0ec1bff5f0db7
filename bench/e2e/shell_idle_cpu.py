#!/usr/bin/env python3
"""CPU of an idle window of the GLFW shell under Xvfb (Mesa's software GL).

    bench/e2e/shell_idle_cpu.py [--build DIR] [--seconds 10]

For each case a fresh private Xvfb (tests/e2e/x_display.py) runs
tw-shell-demo untouched: a repaint asked every 33 ms as the program does
(about 30 frames a second) with an unchanging picture (the shell then draws
nothing new), the same with the overlay shown, a picture that changes in
every frame (a frame counter: each frame drawn in full, as while phones
sing), and no repaint asked at all (frames only on events). Once the window has been up for a
second, the user + system time of the demo and of Xvfb (which receives every
software-rendered frame) is read from /proc/<pid>/stat at the start and the
end of the window; the frame rate comes from the demo's frame count over its
whole run. Reported: the share of one core for each, and frames a second.

Needs xvfb, x11-utils, xdotool and imagemagick, and a build
(scripts/build.sh).
"""
import argparse
import os
import re
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from program_harness import SKIP, Failure, Program  # noqa: E402
from x_display import XDisplay  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
CASES = [
    ("repaint every 33 ms", ["--repaint-ms", "33"]),
    ("repaint every 33 ms, overlay shown", ["--repaint-ms", "33", "--overlay"]),
    ("repaint every 33 ms, changing picture", ["--repaint-ms", "33", "--counter"]),
    ("the same, overlay shown", ["--repaint-ms", "33", "--counter", "--overlay"]),
    ("no repaint asked", ["--repaint-ms", "0"]),
]


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def measure(tools, args, seconds):
    with XDisplay() as x:
        binary = os.path.join(tools, "tw-shell-demo")
        demo = Program(binary, args, x.program_env(binary))
        try:
            demo.wait_for_line("^READY$")
            started = time.monotonic()
            window = x.wait_window("Shell demo")
            time.sleep(1.0)
            demo0, server0, t0 = cpu_of(demo.pid), cpu_of(x.proc.pid), time.monotonic()
            time.sleep(seconds)
            demo1, server1, t1 = cpu_of(demo.pid), cpu_of(x.proc.pid), time.monotonic()
            x.run([os.path.join(tools, "tw-x11"), "close", window["id"]])
            demo.proc.wait(20)
            ended = time.monotonic()
        finally:
            demo.stop()
    exits = demo.lines("out", "^EXIT ")
    frames = int(re.search(r"frames=(\d+)", exits[0]).group(1)) if exits else 0
    return (demo1 - demo0) / (t1 - t0), (server1 - server0) / (t1 - t0), frames / (ended - started)


def main():
    ap = argparse.ArgumentParser(description="idle CPU of the window shell under Xvfb")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=10.0, help="length of each measuring window")
    args = ap.parse_args()
    if not XDisplay.available():
        print("Xvfb, x11-utils, xdotool or imagemagick is not installed")
        return SKIP
    tools = os.path.join(args.build, "tests", "tools")
    print("tw-shell-demo on Xvfb 720x640, Mesa software OpenGL, %d CPUs, %.0f s each" % (os.cpu_count(),
                                                                                       args.seconds))
    try:
        for name, demo_args in CASES:
            demo, server, fps = measure(tools, demo_args, args.seconds)
            print("  %-40s demo %5.1f%% of one core, Xvfb %5.1f%%, %5.1f frames/s" % (
                name + ":", 100 * demo, 100 * server, fps))
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
