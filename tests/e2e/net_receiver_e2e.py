#!/usr/bin/env python3
"""End-to-end checks of the receiver and statistics threads over real UDP on
loopback: tw-net-driver runs them on a test port, tw-phone-sim plays phones.

    net_receiver_e2e.py TOOLS_DIR CASE

CASE is one of the functions named case_* below.
"""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TOOLS = sys.argv[1] if len(sys.argv) > 1 else "."
DRIVER = os.path.join(TOOLS, "tw-net-driver")
SIM = os.path.join(TOOLS, "tw-phone-sim")
ARROW = "\u2192"
# How long a wait for something that should happen soon may take on a slow,
# busy machine before the case fails.
PATIENCE = 30.0


def free_port():
    # A port free for both families at the moment of asking.
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


class Driver:
    """The receiver and statistics threads in their own process; every line
    it prints is kept with the monotonic time it arrived. Its settings come
    from appdata, or from an empty folder of its own."""

    def __init__(self, *args, appdata=None):
        self.port = free_port()
        self.own_appdata = None if appdata else tempfile.TemporaryDirectory()
        env = dict(os.environ, APPDATA=appdata or self.own_appdata.name)
        self.proc = subprocess.Popen([DRIVER, "--port", str(self.port), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(10):
            self.stop()
            raise AssertionError("driver did not start: " + self.proc.stderr.read())

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("ready "):
                self.ready.set()
                continue
            with self.lock:
                self.lines.append((time.monotonic(), line))

    def texts(self, pattern=None):
        with self.lock:
            return [l for _, l in self.lines if pattern is None or re.search(pattern, l)]

    def timed(self, pattern):
        with self.lock:
            return [(t, l) for t, l in self.lines if re.search(pattern, l)]

    def wait_for(self, condition, what, timeout=PATIENCE):
        """Waits until condition() holds; fails with what after timeout seconds."""
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"{what}: not within {timeout:.0f} s; lines: {self.texts()}")
            time.sleep(0.02)

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        self.reader.join(5)
        if self.own_appdata:
            self.own_appdata.cleanup()


def sim(driver, *args, host="127.0.0.1", wait=True):
    cmd = [SIM, "--host", host, "--port", str(driver.port), *map(str, args)]
    if wait:
        out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=120).stdout
        return parse_summary(out)
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)


def parse_summary(out):
    m = re.search(r"sent (\d+) keepalives (\d+) dropped (\d+) echoes (\d+)", out)
    assert m, out
    return dict(zip(("sent", "keepalives", "dropped", "echoes"), map(int, m.groups())))


def finish(proc):
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0
    return parse_summary(out)


def stop_sims(procs):
    for p in procs:
        if p.poll() is None:
            p.terminate()
        p.communicate(timeout=10)


def read_echoes(path):
    rows = []
    with open(path) as f:
        for line in f:
            ms, pos, length, addr, port, mono = line.split()
            rows.append(dict(pos=int(pos), len=int(length), addr=addr, port=int(port), mono=float(mono)))
    return rows


def expect(cond, message):
    if not cond:
        raise AssertionError(message)


STATS = re.compile(r"^\[(\d)\] pkts/s (\d+) \((\d+) frames\)  queued (-?\d+\.\d) ms  target (\d+\.\d) ms"
                   r"  gaps (\d+) smp  late (\d+)  underruns (\d+)(.*)$")


def stats_rows(driver, slot):
    rows = []
    for line in driver.texts(r"^\[\d\] "):
        m = STATS.match(line)
        expect(m, "malformed statistics line: " + repr(line))
        if int(m.group(1)) == slot:
            rows.append(m)
    return rows


# --- cases -----------------------------------------------------------------

def case_joined_lines_and_echo_address():
    d = Driver()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            log4, log6 = os.path.join(tmp, "e4"), os.path.join(tmp, "e6")
            s4 = sim(d, "--id", "9f3a2c", "--duration", "0.5", "--echo-log", log4, "--linger", "200")
            s6 = sim(d, "--id", "ABC", "--duration", "0.5", "--echo-log", log6, "--linger", "200", host="::1")
            d.wait_for(lambda: len(d.texts("^phone ")) >= 2, "two joined lines")
            joined = d.texts("^phone ")
            expect(joined == [
                f"phone 9f3a2c {ARROW} slot 0 from 127.0.0.1: volume 6 dB, auto-level 0.6, filter on -50 dB, reverb 20",
                f"phone abc {ARROW} slot 1 from ::1: volume 6 dB, auto-level 0.6, filter on -50 dB, reverb 20",
            ], f"joined lines: {joined}")
            for log, summary, addr in ((log4, s4, "127.0.0.1"), (log6, s6, "::1")):
                echoes = read_echoes(log)
                expect(summary["echoes"] == len(echoes) and echoes, f"no echoes at {addr}")
                for e in echoes:
                    expect(e["len"] == 4 and e["addr"] == addr and e["port"] == d.port, f"echo {e}")
                    expect(e["pos"] % 480 == 0, f"echo of a position never sent: {e}")
    finally:
        d.stop()


def case_gain_over_saved_settings():
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "Tamblewick"))
        with open(os.path.join(tmp, "Tamblewick", "settings.json"), "w") as f:
            f.write('{"dev.77.volume": -9, "dev.77.reverb": 35, "dev.77.gateOn": 0, "dev.78.gate": "-40"}')
        d = Driver("--gain", "3", appdata=tmp)
        try:
            sim(d, "--id", "77", "--count", "2", "--fast")
            sim(d, "--id", "78", "--count", "2", "--fast")
            d.wait_for(lambda: len(d.texts("^phone ")) >= 2, "two joined lines")
            expect(d.texts("^phone ") == [
                f"phone 77 {ARROW} slot 0 from 127.0.0.1: volume 3 dB, auto-level 0.6, filter off -50 dB, reverb 35",
                f"phone 78 {ARROW} slot 1 from 127.0.0.1: volume 3 dB, auto-level 0.6, filter on -50 dB, reverb 20",
            ], f"joined lines: {d.texts('^phone ')}")
        finally:
            d.stop()


def case_seven_phones_and_take_over():
    # The driver frees a slot after 3 s of silence instead of the program's
    # 30 s; everything else runs as in the program.
    silence = 3.0
    d = Driver("--take-over-ms", str(int(silence * 1000)))
    keepers = []
    try:
        # Six phones take slots 0 to 5 in order. Five keep theirs with
        # keep-alives from their first datagram on; phone 4 streams for half a
        # second and falls silent.
        for pid in (1, 2, 3, 4, 5, 6):
            if pid == 4:
                launched = time.monotonic()
                # Its last datagram goes out 0.49 s after its start or later.
                silent = sim(d, "--id", pid, "--duration", "0.5", wait=False)
            else:
                keepers.append(sim(d, "--id", pid, "--keepalive-only", "--keepalive-ms", "200",
                                   "--duration", "600", wait=False))
            d.wait_for(lambda: len(d.texts("^phone ")) == pid, f"phone {pid}'s joined line")
        finish(silent)
        exited = time.monotonic()
        # The seventh phone knocks every 100 ms until it has a slot.
        keepers.append(sim(d, "--id", 7, "--keepalive-only", "--keepalive-ms", "100", "--duration", "600",
                           wait=False))
        d.wait_for(lambda: len(d.texts("^phone ")) >= 7, "the seventh phone's joined line", timeout=silence + PATIENCE)
        joined = d.timed("^phone ")
        slots = [re.match(rf"phone (\w+) {ARROW} slot (\d)", l).groups() for _, l in joined]
        expect(slots[:6] == [(str(i), str(i - 1)) for i in range(1, 7)], f"first six: {slots}")
        expect(slots[6:] == [("7", "3")], f"take-over: {slots}")
        # Never before the silence is over; and not far beyond it either,
        # although a busy machine may add a little.
        taken = joined[6][0]
        expect(taken - launched > 0.49 + silence, f"slot 3 went to phone 7 {taken - launched:.2f} s after phone 4 started")
        expect(taken - exited < 2 * silence, f"slot 3 went to phone 7 {taken - exited:.2f} s after phone 4 ended")
    finally:
        stop_sims(keepers)
        d.stop()


def case_echo_rate_over_phones():
    d = Driver()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            logs = [os.path.join(tmp, f"e{i}") for i in range(3)]
            starts = [0, 1_000_000_000, 2_000_000_000]
            procs = [sim(d, "--id", 100 + i, "--start", starts[i], "--duration", "3", "--echo-log", logs[i],
                         "--linger", "300", wait=False) for i in range(3)]
            for p in procs:
                finish(p)
            echoes = []
            for i, log in enumerate(logs):
                for e in read_echoes(log):
                    # Each echo carries one of that phone's own positions.
                    expect(starts[i] <= e["pos"] < starts[i] + 48000 * 4 and (e["pos"] - starts[i]) % 480 == 0,
                           f"phone {i} got {e}")
                    echoes.append(e["mono"])
            echoes.sort()
            # Sent at least 50 ms apart. What the phones see also carries the
            # scheduling delays of a busy machine, which can bring any two
            # echoes close together or stretch the stream; but a timer per
            # phone, none at all or echoes in bursts would put most of them a
            # few milliseconds apart.
            span = echoes[-1] - echoes[0]
            expect(len(echoes) >= 40, f"only {len(echoes)} echoes in 3 s")
            expect(len(echoes) <= span / 0.05 + 3, f"{len(echoes)} echoes in {span:.2f} s")
            gaps = sorted(b - a for a, b in zip(echoes, echoes[1:]))
            short = sum(1 for g in gaps if g < 0.020)
            expect(gaps[len(gaps) // 2] > 0.040, f"echoes {gaps[len(gaps) // 2] * 1000:.1f} ms apart in the median")
            expect(short <= len(gaps) // 10, f"{short} of {len(gaps)} echoes less than 20 ms apart")
    finally:
        d.stop()


def case_record_file_appends_across_runs():
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "take.f32")
        sources = []
        for run in range(2):
            src = os.path.join(tmp, f"src{run}.f32")
            values = [run * 10000 + i for i in range(480 * 20)]
            with open(src, "wb") as f:
                f.write(struct.pack(f"<{len(values)}f", *values))
            sources.append(values)
            d = Driver("--record", record)
            try:
                sim(d, "--id", 500 + run, "--raw", src, "--count", "20")
                want = 4 * len(values) * (run + 1)
                d.wait_for(lambda: os.path.getsize(record) >= want, f"{want} bytes recorded")
            finally:
                d.stop()
        with open(record, "rb") as f:
            data = f.read()
        got = list(struct.unpack(f"<{len(data) // 4}f", data))
        expect(got == sources[0] + sources[1], f"record holds {len(got)} samples, not the two runs in order")


def case_ignored_stream_once():
    d = Driver()
    try:
        sim(d, "--id", 5, "--rate", "44100", "--count", "20", "--fast")
        sim(d, "--id", 0, "--count", "20", "--fast")
        sim(d, "--id", 6, "--count", "5", "--fast")
        # Datagrams are handled in arrival order: once phone 6 has its line,
        # the refused ones before it have all been seen.
        d.wait_for(lambda: d.texts("^phone 6 "), "phone 6's joined line")
        expect(d.texts("^ignoring") == ["ignoring stream at 44100 Hz (need 48000)"], f"lines: {d.texts()}")
        expect(len(d.texts("^phone ")) == 1, f"lines: {d.texts()}")
    finally:
        d.stop()


def case_statistics_lines():
    # Fixed 10 ms target, no audio thread: the reader never moves, so the
    # queue is everything written.
    d = Driver("--headless", "--measure", "--jitter", "10")
    try:
        started = time.monotonic()
        summary = sim(d, "--id", 42, "--duration", "3.2", "--jump", "150:480")
        d.wait_for(lambda: sum(int(m.group(2)) for m in stats_rows(d, 0)) >= summary["sent"],
                   "statistics lines counting every datagram")
        streamed = time.monotonic() - started
        rows = stats_rows(d, 0)
        expect(sum(int(m.group(2)) for m in rows) == summary["sent"], "packets do not add up")
        expect(sum(int(m.group(6)) for m in rows) == 480, "the one jump should be the only gap")
        for m in rows:
            expect(m.group(3) == "480" and m.group(5) == "10.0" and m.group(7) == "0", m.group(0))
            expect(m.group(9) == "  \u25b6 (no click heard)", m.group(0))
        # One line a second while the phone streams: a busy machine may make
        # the passes later, never more frequent.
        expect(3 <= len(rows) <= streamed + 2, f"{len(rows)} lines in {streamed:.1f} s: {d.texts()}")
        # The whole stream is queued: 3.2 s of datagrams plus the 10 ms gap.
        expect(rows[-1].group(4) == f"{(summary['sent'] * 480 + 480) / 48:.1f}", rows[-1].group(0))
        # Nothing more once the phone is silent.
        count = len(d.texts(r"^\["))
        time.sleep(1.2)
        expect(len(d.texts(r"^\[")) == count, "lines after the phone fell silent")
    finally:
        d.stop()


def case_impaired_stream_across_wrap_around():
    # Loss, duplicates, reordering and jitter while the position wraps past
    # 2^32: one phone, one slot, and every datagram sent is counted.
    d = Driver("--headless", "--render")
    try:
        summary = sim(d, "--id", "5eed", "--start", 2**32 - 48000, "--duration", "2", "--loss", "0.05",
                      "--dup", "0.05", "--reorder", "0.1", "--jitter", "4", "--seed", "3",
                      "--keepalive-ms", "100")
        d.wait_for(lambda: sum(int(m.group(2)) for m in stats_rows(d, 0)) >= summary["sent"],
                   "statistics lines counting every datagram")
        rows = stats_rows(d, 0)
        expect(len(d.texts("^phone ")) == 1, f"lines: {d.texts('^phone ')}")
        expect(sum(int(m.group(2)) for m in rows) == summary["sent"], "packets do not add up")
        expect(summary["dropped"] > 0 and summary["keepalives"] > 0, f"impairments did not happen: {summary}")
        expect(sum(int(m.group(6)) for m in rows) > 0, "losses show no gap")
    finally:
        d.stop()


def udp_rcvbuf_errors():
    total = 0
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    head, values = rows[0], rows[1]
    total += int(values[head.index("RcvbufErrors")])
    return total


def case_flood_leaves_the_phone_alone():
    d = Driver("--headless", "--render")
    try:
        phone = sim(d, "--id", "9f3a2c", "--duration", "4.5", wait=False)
        time.sleep(0.5)
        drops_before = udp_rcvbuf_errors()
        flood = sim(d, "--flood", "--duration", "3", "--count", "3000000", "--seed", "7", wait=False)
        rss = []
        while flood.poll() is None:
            rss.append(d.rss_kib())
            time.sleep(0.25)
        flood_summary = finish(flood)
        drops = udp_rcvbuf_errors() - drops_before
        phone_summary = finish(phone)

        def accounted():
            rows = stats_rows(d, 0)
            return sum(int(m.group(2)) for m in rows) + sum(int(m.group(6)) for m in rows) // 480

        d.wait_for(lambda: accounted() >= phone_summary["sent"], "statistics lines accounting for every datagram")
        rows = stats_rows(d, 0)
        received = sum(int(m.group(2)) for m in rows)
        gaps = sum(int(m.group(6)) for m in rows)
        print(f"flood sent {flood_summary['sent']} junk datagrams; the kernel dropped {drops} datagrams for a full "
              f"receive buffer; phone sent {phone_summary['sent']}, receiver counted {received} with {gaps} gap "
              f"samples; RSS during the flood {min(rss)}..{max(rss)} KiB")
        expect(flood_summary["sent"] > 10000, "the flood hardly ran")
        expect(len(d.texts("^phone 9f3a2c ")) == 1 and
               d.texts("^phone 9f3a2c ")[0].startswith(f"phone 9f3a2c {ARROW} slot 0 "), "the phone lost slot 0")
        # Whatever the flood cost the phone shows in its own counters: every
        # datagram either arrived or is counted as a gap, none came late.
        expect(received + gaps // 480 == phone_summary["sent"] and gaps % 480 == 0,
               f"{received} received + {gaps // 480} missing != {phone_summary['sent']} sent")
        expect(all(m.group(7) == "0" for m in rows), "late datagrams")
        expect(received == phone_summary["sent"] or drops > 0, "datagrams lost without the kernel dropping any")
        expect(len(d.texts("^ignoring")) == 1, "ignored-stream line not once")
        expect(len(d.texts("^phone ")) <= 6, "more claims than slots")
        # Flat memory: after the first half second of junk nothing grows.
        expect(len(rss) >= 8 and max(rss[2:]) - rss[2] < 512, f"memory during the flood: {rss}")
    finally:
        d.stop()


if __name__ == "__main__":
    if len(sys.argv) != 3 or "case_" + sys.argv[2] not in globals():
        sys.exit(__doc__)
    globals()["case_" + sys.argv[2]]()
    print("ok")
