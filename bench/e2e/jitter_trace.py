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
ceiling), how late each simulator sent against its own schedule and how long
a datagram took from its send to the receive loop, and every underrun of
every slot after the first 3 s with its likely cause: "late datagram" when the
datagram that did not come in time was later than the slot's target, "read
burst" when the device took more than a datagram and two pulls in the 10 ms
before, else "reader"; with the figures that judge it.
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


def read_send_logs(paths):
    """Per slot: {position: (monotonic send seconds, scheduled seconds since the sim's start)}."""
    sends = {}
    for slot, path in enumerate(paths):
        table = {}
        try:
            with open(path) as f:
                for line in f:
                    mono, pos, at = line.split()
                    table[int(pos)] = (float(mono), float(at))
        except OSError:
            continue
        sends[slot] = table
    return sends


def sim_usual(send):
    """The simulator's usual offset of its sends from its schedule (its start's place on the clock)."""
    return statistics.median(m - s for m, s in send.values())


def classify(slot, t, queued, target, arrivals, pulls, pull_times, sends, origin, base):
    """The likely cause of one underrun of `slot` at `t` ms, with its figures."""
    # The U line is written after its callback: judge at the callback's start.
    k = bisect.bisect_right(pull_times, t)
    if k >= 1:
        t = pulls[k - 1][0]
    a = arrivals[slot]
    times = [x[0] for x in a]
    i = bisect.bisect_right(times, t) - 1
    if i < 0:
        return "start", {}
    at, pos, n = a[i]
    # The next datagram, which came too late for this pull.
    nxt = a[i + 1] if i + 1 < len(a) else None
    late_next = (nxt[0] - ((nxt[1] + nxt[2]) / 48.0 + base[slot])) if nxt else float("nan")
    figures = {"queued": queued, "target": target, "next late ms": round(late_next, 2)}
    send = sends.get(slot, {})
    if nxt and nxt[1] in send and origin is not None:
        mono, sched = send[nxt[1]]
        sent_ms = (mono - origin) * 1000.0
        figures["next: send->receive ms"] = round(nxt[0] - sent_ms, 2)
        # How late the sim sent it against its own schedule, over its usual.
        figures["next: sim sent late ms"] = round(((mono - sched) - sim_usual(send)) * 1000.0, 2)
    # Frames the device took in the 10 ms before the underrun, against real time.
    k = bisect.bisect_right(pull_times, t)
    recent = [p for p in pulls[max(0, k - 200):k] if p[0] > t - 10.0]
    figures["pulled in last 10 ms"] = sum(p[1] for p in recent)
    # The gap before this pull (a late wake-up followed by a catch-up).
    if k >= 2:
        figures["gap before pull ms"] = round(pulls[k - 1][0] - pulls[k - 2][0], 2)
        figures["render us"] = pulls[k - 1][4]
    # The target keeps one datagram and the margin above the earliest
    # arrival: a datagram later than that margin finds the queue dry.
    if late_next == late_next and late_next * 48.0 > target - nxt[2]:
        cause = "late datagram"
    elif figures["pulled in last 10 ms"] > 480 + 2 * pulls[0][1]:
        cause = "read burst"
    else:
        cause = "reader"
    return cause, figures


def analyse(path, settle_ms=3000.0, send_logs=()):
    pulls, arrivals, dry = [], collections.defaultdict(list), []
    origin = None
    with open(path) as f:
        for line in f:
            e = line.split()
            if e[0] == "T":
                origin = float(e[1])
            elif e[0] == "C":
                took = int(e[6]) if len(e) > 6 else 0
                pulls.append((float(e[1]), int(e[2]), int(e[3]), int(e[4]), took))
            elif e[0] == "A":
                arrivals[int(e[2])].append((float(e[1]), int(e[3]), int(e[4])))
            elif e[0] == "U":
                dry.append((float(e[1]), int(e[2]), int(e[3]), int(e[4])))
    gaps = [b[0] - a[0] for a, b in zip(pulls, pulls[1:]) if a[0] > settle_ms]
    ahead, last, peaks = 0.0, None, []
    for t, frames, _, _, _ in pulls:
        if last is not None:
            ahead = max(0.0, ahead - (t - last) * 48.0)
        ahead += frames
        last = t
        peaks.append(ahead)
    renders = [p[4] for p in pulls if p[0] > settle_ms]
    print("pulls of %d frames: gap median %.2f ms, 98%% %.2f, max %.2f; taken ahead of real time: median %d, "
          "98%% %d, max %d frames; render median %d us, max %d us" % (
              pulls[0][1], statistics.median(gaps), percentile(gaps, 0.98), max(gaps), statistics.median(peaks),
              percentile(peaks, 0.98), max(peaks), statistics.median(renders), max(renders)))
    base = {}
    for slot, a in sorted(arrivals.items()):
        base[slot] = min(t - (p + n) / 48.0 for t, p, n in a)
        late = [t - (p + n) / 48.0 - base[slot] for t, p, n in a if t > settle_ms]
        print("slot %d: %d datagrams; lateness over the earliest: median %.1f ms, 98%% %.1f, max %.1f" % (
            slot, len(a), statistics.median(late), percentile(late, 0.98), max(late)))
    sends = read_send_logs(send_logs)
    for slot, send in sorted(sends.items()):
        if origin is None or not send:
            continue
        a = {p: t for t, p, _ in arrivals.get(slot, [])}
        usual = sim_usual(send)
        sim_late = [((m - s) - usual) * 1000.0 for m, s in send.values() if (m - origin) * 1000.0 > settle_ms]
        transit = [a[p] - (m - origin) * 1000.0 for p, (m, _) in send.items() if p in a and a[p] > settle_ms]
        if sim_late and transit:
            print("slot %d: sim sent late: median %.2f ms, 98%% %.2f, max %.2f; send->receive: median %.2f ms, "
                  "98%% %.2f, max %.2f" % (slot, statistics.median(sim_late), percentile(sim_late, 0.98),
                                           max(sim_late), statistics.median(transit), percentile(transit, 0.98),
                                           max(transit)))
    pull_times = [p[0] for p in pulls]
    causes = collections.Counter()
    for t, slot, queued, target in dry:
        if t <= settle_ms:
            continue
        cause, figures = classify(slot, t, queued, target, arrivals, pulls, pull_times, sends, origin, base)
        causes[cause] += 1
        print("underrun %.1f ms slot %d: %s %s" % (t, slot, cause, figures))
    print("underruns after %.0f s by likely cause: %s" % (settle_ms / 1000, dict(causes) or "none"))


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
        logs = [out + ".send%d" % i for i in range(args.phones)]
        phones = [subprocess.Popen([os.path.join(tools, "tw-phone-sim"), "--host", "127.0.0.1", "--port", "50505",
                                    "--id", "%x" % (i + 1), "--duration", str(args.seconds), "--quiet",
                                    "--send-log", logs[i]],
                                   preexec_fn=die_with_parent) for i in range(args.phones)]
        status = trace.wait()
        for p in phones:
            try:
                p.wait(timeout=10)  # its send log is written as it ends
            except subprocess.TimeoutExpired:
                stop_process(p)
    if status != 0:
        return status
    analyse(out, send_logs=logs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
