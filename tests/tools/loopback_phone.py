#!/usr/bin/env python3
"""A phone whose microphone hears the computer's speakers: it records the
monitor of a PulseAudio sink and streams what it hears to the program as
48 kHz voice datagrams, 480 samples each, for the measure mode.

    loopback_phone.py --monitor SINK.monitor [--host 127.0.0.1] [--port 50505]
                      [--id HEX] [--duration SECONDS] [--latency-ms 5]

The recording (parec, mono: the sink's channels averaged) runs with a small
latency, so what the program measures is mostly its own path, not the
recorder's. Each datagram's position is the count of samples recorded before
it, so the program places every sample where it was heard, however unevenly
the recorder hands them over. The server is found as any client finds it
(PULSE_SERVER, XDG_RUNTIME_DIR). Ends after the duration, when the recorder
ends, or on SIGTERM; prints "sent N" and exits 1 when nothing was sent.
"""
import argparse
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

FRAMES = 480
RATE = 48000


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--monitor", required=True, help="the PulseAudio source to record, e.g. tw_sink.monitor")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=50505)
    ap.add_argument("--id", default="1", help="phone id in hexadecimal, not 0")
    ap.add_argument("--duration", type=float, default=10.0)
    ap.add_argument("--latency-ms", type=int, default=5)
    args = ap.parse_args()

    phone_id = int(args.id, 16)
    if phone_id == 0 or phone_id >= 1 << 64:
        ap.error("--id must be a nonzero 64-bit hexadecimal number")
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    # The program's echoes are of no use here: let them fall off a small buffer.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    rec = subprocess.Popen(
        ["parec", "-d", args.monitor, "--raw", "--format=float32le", "--rate=%d" % RATE,
         "--channels=1", "--latency-msec=%d" % args.latency_ms],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    block = FRAMES * 4
    position = 0
    sent = 0
    pending = b""
    deadline = time.monotonic() + args.duration
    fd = rec.stdout.fileno()
    try:
        while not stopping:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            # A stalled recorder must not keep the phone past its duration.
            try:
                ready, _, _ = select.select([fd], [], [], min(left, 0.5))
            except InterruptedError:
                continue
            if not ready:
                continue
            chunk = os.read(fd, block - len(pending))
            if not chunk:
                break  # the recorder ended (the server went away)
            pending += chunk
            if len(pending) < block:
                continue
            header = struct.pack(">IIQ", position & 0xFFFFFFFF, RATE, phone_id)
            try:
                sock.sendto(header + pending, (args.host, args.port))
                sent += 1
            except OSError:
                pass  # as a phone on a flaky network: the samples are lost
            position += FRAMES
            pending = b""
    finally:
        if rec.poll() is None:
            rec.terminate()
        rec.wait()
    print("sent %d" % sent, flush=True)
    return 0 if sent else 1


if __name__ == "__main__":
    sys.exit(main())
