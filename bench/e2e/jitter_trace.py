#!/usr/bin/env python3
"""Where dropouts come from: a time line of datagram arrivals and device
pulls (tests/tools/tw-jitter-trace) with clean local phones on a private
PulseAudio null sink, and what it shows.

    bench/e2e/jitter_trace.py [--build DIR] [--phones 1] [--buffer 128]
                              [--seconds 10] [--keep FILE]

Reported: the gaps between the device's pulls and how many frames it takes
ahead of real time (a whole buffer at once; more when it catches up after a
late wake-up), each phone's arrival lateness over its earliest datagram
(its 98th percentile is what the adaptive target follows, up to its 25 ms
ceiling), and every underrun after the first 3 s with its likely cause:
"network" when slot 0's newest datagram was more than the 25 ms ceiling
late, else "read side" (the pull took more than was queued though the
phone was on time).
Needs root (unshare), pulseaudio and pulseaudio-utils, and a build.
"""
import argparse
import bisect
import collections
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from program_harness import SKIP, die_with_parent, own_network, stop_process  # noqa: E402
from pulse_server import PulseServer  # noqa: E402


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def analyse(path, settle_ms=3000.0):
    pulls, arrivals = [], collections.defaultdict(list)
    with open(path) as f:
        for line in f:
            e = line.split()
            if e[0] == "C":
                pulls.append((float(e[1]), int(e[2]), int(e[3]), int(e[4])))
            elif e[0] == "A":
                arrivals[int(e[2])].append((float(e[1]), int(e[3]), int(e[4])))
    gaps = [b[0] - a[0] for a, b in zip(pulls, pulls[1:]) if a[0] > settle_ms]
    ahead, last, peaks = 0.0, None, []
    for t, frames, _, _ in pulls:
        if last is not None:
            ahead = max(0.0, ahead - (t - last) * 48.0)
        ahead += frames
        last = t
        peaks.append(ahead)
    print("pulls of %d frames: gap median %.2f ms, 98%% %.2f, max %.2f; taken ahead of real time: median %d, "
          "98%% %d, max %d frames" % (pulls[0][1], statistics.median(gaps), percentile(gaps, 0.98), max(gaps),
                                      statistics.median(peaks), percentile(peaks, 0.98), max(peaks)))
    # Slot 0's writer: milliseconds since the newest sample was due.
    a0 = arrivals.get(0, [])
    earliest = min(t - (p + n) / 48.0 for t, p, n in a0) if a0 else 0.0
    for slot, a in sorted(arrivals.items()):
        base = min(t - (p + n) / 48.0 for t, p, n in a)
        late = [t - (p + n) / 48.0 - base for t, p, n in a if t > settle_ms]
        print("slot %d: %d datagrams; lateness over the earliest: median %.1f ms, 98%% %.1f, max %.1f" % (
            slot, len(a), statistics.median(late), percentile(late, 0.98), max(late)))
    times = [t for t, _, _ in a0]
    causes = collections.Counter()
    prev = 0
    for t, frames, queued, underruns in pulls:
        if underruns > prev and t > settle_ms:
            i = bisect.bisect_right(times, t) - 1
            lag = t - ((a0[i][1] + a0[i][2]) / 48.0 + earliest) if i >= 0 else float("inf")
            cause = "network" if lag > 25.0 else "read side"
            causes[cause] += underruns - prev
        prev = underruns
    print("underruns after %.0f s by likely cause (all slots; causes judged on slot 0): %s" % (
        settle_ms / 1000, dict(causes) or "none"))


def main():
    ap = argparse.ArgumentParser(description="arrival and pull time line of clean local phones")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--phones", type=int, default=1)
    ap.add_argument("--buffer", type=int, default=128)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--keep", help="keep the raw time line in this file")
    args = ap.parse_args()
    if not PulseServer.available():
        print("pulseaudio is not installed")
        return SKIP
    own_network()
    tools = os.path.join(args.build, "tests", "tools")
    out = args.keep or os.path.join(tempfile.mkdtemp(prefix="tw-trace-"), "trace.txt")
    with PulseServer() as pulse:
        pulse.start_capture()
        time.sleep(2.2)  # past the null sink's first stall
        trace = subprocess.Popen([os.path.join(tools, "tw-jitter-trace"), "--buffer", str(args.buffer),
                                  "--seconds", str(args.seconds), "--out", out], env=pulse.env,
                                 preexec_fn=die_with_parent)
        time.sleep(0.5)
        phones = [subprocess.Popen([os.path.join(tools, "tw-phone-sim"), "--host", "127.0.0.1", "--port", "50505",
                                    "--id", "%x" % (i + 1), "--duration", str(args.seconds + 2), "--quiet"],
                                   preexec_fn=die_with_parent) for i in range(args.phones)]
        status = trace.wait()
        for p in phones:
            stop_process(p)
    if status != 0:
        return status
    analyse(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
