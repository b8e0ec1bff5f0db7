#!/usr/bin/env python3
"""End-to-end checks of the real program, tamble-wick, as a user runs it:
phones stream to UDP port 50505 and the sound reaches a PulseAudio null
sink, whose monitor the test records.

    program_e2e.py PROGRAM TOOLS_DIR CASE

CASE is one of the functions named case_* below. Each run has a network
namespace of its own (so port 50505 is its own), its own PulseAudio server,
and its own application-data folder and computer name; cases therefore run in
parallel. Exits 77 (skipped) without unshare or PulseAudio.
"""
import math
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from program_harness import (SKIP, CaseWorld, Failure, check, die_with_parent, fail,  # noqa: E402
                             own_network, program_env, run_case, run_tool, wait_until)
from pulse_server import PulseServer  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "tamble-wick"
TOOLS = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else "."
PHONE_SIM = os.path.join(TOOLS, "tw-phone-sim")
CLICK_LATENCY = os.path.join(TOOLS, "tw-click-latency")
LOOPBACK_PHONE = os.path.join(HERE, "..", "tools", "loopback_phone.py")

RATE = 48000
NAME = "E2E-STUDIO"
OUTPUT_LINE = "output: Null Output @ 48000 Hz, 2 ch, buffer 128 frames"
ADVERTISING = re.compile(r"^Bonjour advertising failed \(.+\); phones can still connect by IP$")
LISTENING = 'listening on udp :50505 as "%s"' % NAME
MEASURE_SUFFIX = "  [measure mode: clicks every 1 s]"
STATS = re.compile(r"^\[(\d)\] pkts/s (\d+) \((\d+) frames\)  queued (-?\d+\.\d) ms  target (\d+\.\d) ms"
                   r"  gaps (\d+) smp  late (\d+)  underruns (\d+)(.*)$")
LATENCY = re.compile("^  \u25b6 voice\u2192speaker latency (\\d+\\.\\d) ms$")
NO_CLICK = "  \u25b6 (no click heard)"


def joined_line(phone, address, volume="6", level="0.6", gate="on -50", reverb="20"):
    return "phone %s \u2192 slot 0 from %s: volume %s dB, auto-level %s, filter %s dB, reverb %s" % (
        phone, address, volume, level, gate, reverb)


class Run(CaseWorld):
    """One case's world (a temporary folder with the application data, a
    private sound server recording its sink's monitor) and the program."""

    def __init__(self, settings_json=None, sink=True):
        super().__init__("tw-program-e2e-", settings_json, sink=sink)
        self.env = program_env(self.pulse.env, self.appdata, NAME)

    def start_program(self, *args):
        return self.start(PROGRAM, args, self.env, cwd=self.dir)

    def helper(self, args):
        return super().helper(args, self.env)


def stats_of(program, slot=None):
    rows = []
    for line in program.lines("out", r"^\[\d\] "):
        m = STATS.match(line)
        if not m:
            fail("malformed statistics line %r" % line)
        if slot is None or int(m.group(1)) == slot:
            rows.append(m)
    return rows


def unexpected(out):
    """Lines that are none of the start-up, joined and statistics lines."""
    return [l for l in out if not (l.startswith(("output: ", "listening ", "phone ")) or ADVERTISING.match(l)
                                   or STATS.match(l))]


def check_start_lines(out, listening):
    """The three start-up lines, each once, in their order."""
    idx_output = [i for i, l in enumerate(out) if l.startswith("output: ")]
    idx_adv = [i for i, l in enumerate(out) if ADVERTISING.match(l)]
    idx_listen = [i for i, l in enumerate(out) if l.startswith("listening on ")]
    check([out[i] for i in idx_output] == [OUTPUT_LINE], "the output line: %r" % [out[i] for i in idx_output])
    # The responder starts on the namespace's loopback: advertising works.
    check(not idx_adv, "no advertising-failure line: %r" % [out[i] for i in idx_adv])
    check([out[i] for i in idx_listen] == [listening], "the listening line: %r" % [out[i] for i in idx_listen])
    check(idx_output[0] < idx_listen[0], "output, then listening")


# --- signal analysis of the monitor capture ---------------------------------

def tone_figures(samples, tone_hz=440.0, block=960, skip_start=25, skip_end=10, rate=RATE):
    """The level and frequency of a steady tone in one channel. Within the
    loud stretch (20 ms blocks above 0.01 RMS), leaving out its first 0.5 s
    (the gate and auto-level settle) and last 0.2 s: the frequency from the
    median distance of upward zero crossings, and the level as the median
    RMS of the whole periods, those whose length is within 3% of the tone's.
    On a busy machine the sink now and then plays a stretch of silence when
    a buffer comes late; a period cut by one is longer and left out, so the
    figures are those of the tone itself."""
    rms = [(sum(x * x for x in samples[i:i + block]) / block) ** 0.5
           for i in range(0, len(samples) - block + 1, block)]
    loud = [i for i, r in enumerate(rms) if r > 0.01]
    if not loud:
        fail("no sound reached the sink")
    first, last = loud[0] + skip_start, loud[-1] - skip_end
    if last - first < 50:
        fail("only %d blocks of 20 ms of steady sound at the sink" % max(0, last - first))
    region = samples[first * block:last * block]
    crossings = []
    for i in range(1, len(region)):
        a, b = region[i - 1], region[i]
        if a < 0.0 <= b:
            crossings.append(i - 1 + (-a) / (b - a))
    period = rate / tone_hz
    levels, periods = [], []
    for a, b in zip(crossings, crossings[1:]):
        periods.append(b - a)
        if abs(b - a - period) <= 0.03 * period:
            whole = region[int(a) + 1:int(b) + 1]
            levels.append((sum(x * x for x in whole) / len(whole)) ** 0.5)
    cut = len(periods) - len(levels)
    print("%d of %d periods cut or bent; 20 ms block RMS at 10/50/90%%: %s" % (
        cut, len(periods), " ".join("%.4f" % q for q in statistics.quantiles(rms[first:last], n=10)[::4])))
    if len(levels) < 200:
        fail("only %d whole periods of the tone in %d s" % (len(levels), (last - first) * block // rate))
    return statistics.median(levels), rate / statistics.median(periods), len(levels)


# --- cases ------------------------------------------------------------------

def case_tone_with_saved_volume():
    """A phone's tone plays with its saved volume; the console says exactly
    what happened and nothing else; the settings file stays as it was."""
    phone, volume = "9f3a2c", -3
    saved = '{\n  "dev.%s.volume": %d\n}\n' % (phone, volume)
    with Run(saved) as run:
        before = os.stat(run.settings)
        folder_before = sorted(os.listdir(run.appdata)), sorted(os.listdir(os.path.dirname(run.settings)))
        prog = run.start_program("--headless")
        prog.wait_for_line("^listening ")
        # 3 s of a 440 Hz sine at 0.3 (-13.5 dBFS RMS), 480 samples every 10 ms.
        run_tool([PHONE_SIM, "--host", "127.0.0.1", "--port", "50505", "--id", phone, "--duration", "3",
                  "--quiet"], run.env)
        prog.wait_for_line(r"^\[0\] pkts/s ", count=2)
        # The tail of the tone on its way through the sink.
        recorded = run.capture.frames_so_far()
        wait_until(lambda: run.capture.frames_so_far() > recorded + RATE // 2, 20, "0.5 s more of recording")
        prog.stop()
        frames = run.capture.stop()
        after = os.stat(run.settings)
        with open(run.settings) as f:
            content = f.read()
        folder_after = sorted(os.listdir(run.appdata)), sorted(os.listdir(os.path.dirname(run.settings)))

    out, err = prog.lines("out"), prog.lines("err")
    check(err == [], "nothing on standard error: %r" % err)
    check_start_lines(out, LISTENING)
    joined = [l for l in out if l.startswith("phone ")]
    check(joined == [joined_line(phone, "127.0.0.1", volume=str(volume))], "the joined line: %r" % joined)
    rows = stats_of(prog)
    check(rows and all(m.group(1) == "0" and m.group(3) == "480" and m.group(9) == "" for m in rows),
          "statistics lines for slot 0 only, 480 frames a datagram: %r" % [m.group(0) for m in rows])
    check(unexpected(out) == [], "nothing else on standard output: %r" % unexpected(out))
    check(content == saved and after.st_mtime_ns == before.st_mtime_ns and after.st_size == before.st_size,
          "settings.json untouched (bytes and time stamp)")
    check(folder_after == folder_before, "no file added beside it: %r" % (folder_after,))

    # The level. The tone (0.3 peak) meets the default auto-level (threshold
    # -29.6 dB, slope 0.808, make-up 11.95 dB + volume V). Its envelope sits
    # near the peak (attack 3 ms, release 150 ms), about -11 dBFS, so the
    # chain gives 0.3 x 10^((11.95 + V - 0.808 x 18.6) / 20) at its peak:
    # about -19.5 dBFS RMS at V = -3 (-10.5 at the default 6). The mix takes
    # 0.8 of that dry plus 0.2 through the reverb, whose steady response at
    # 440 Hz (from its comb and all-pass lengths) is 0.37 on the left and
    # 0.10 on the right, partly against the dry phase: the sums lie 2.4 dB
    # (left) and 2.0 dB (right) below the dry voice. Window: that +-3 dB,
    # which the default volume misses by 6 dB.
    for channel, name, expected_db in ((0, "left", -21.9), (1, "right", -21.5)):
        low, high = 10 ** ((expected_db - 3) / 20), 10 ** ((expected_db + 3) / 20)
        rms, hz, periods = tone_figures([f[channel] for f in frames])
        print("%s: RMS %.4f (%.1f dBFS), %.1f Hz, over %d whole periods" % (
            name, rms, 20 * math.log10(rms), hz, periods))
        check(low <= rms <= high, "%s channel level %.4f within %.4f .. %.4f" % (name, rms, low, high))
        check(435 <= hz <= 445, "%s channel carries the 440 Hz tone (%.1f Hz)" % (name, hz))


def case_measure_through_a_loopback_phone():
    """Measure mode with a phone that hears the speakers: slot 0's lines
    report the click's way round; a bare click through the same server gives
    the output path alone."""
    with Run() as run:
        bare = run_tool([CLICK_LATENCY, "--seconds", "4"], run.env)
        clicks = [float(x) for x in re.findall(r"^click \d+: ([\d.]+) ms$", bare, re.M)]
        check(len(clicks) >= 2, "the bare clicks came back: %r" % bare.strip().splitlines()[-1:])
        bare_ms = statistics.median(clicks)

        prog = run.start_program("--headless", "--measure")
        prog.wait_for_line("^listening ")
        run.helper([sys.executable, LOOPBACK_PHONE, "--monitor", run.pulse.sink + ".monitor", "--id", "10ca1",
                    "--duration", "60"])
        prog.wait_for_line("^\\[0\\] .*  \u25b6 voice\u2192speaker latency ", count=4, timeout=40)
        prog.stop()

    out, err = prog.lines("out"), prog.lines("err")
    check(err == [], "nothing on standard error: %r" % err)
    check_start_lines(out, LISTENING + MEASURE_SUFFIX)
    check([l for l in out if l.startswith("phone ")] == [joined_line("10ca1", "127.0.0.1")],
          "the loopback phone has slot 0")
    rows = stats_of(prog, 0)
    suffixes = [r.group(9) for r in rows]
    check(all(LATENCY.match(s) or s == NO_CLICK for s in suffixes), "slot 0's lines end with a latency: %r" % suffixes)
    latencies = [float(LATENCY.match(s).group(1)) for s in suffixes if LATENCY.match(s)]
    targets = [float(r.group(5)) for r in rows]
    program_ms = statistics.median(latencies)
    print("voice->speaker latency %s ms (median %.1f); bare click %s ms (median %.1f); difference %.1f ms; "
          "jitter target %s ms" % (latencies, program_ms, clicks, bare_ms, program_ms - bare_ms, targets))
    # Loose bounds: the figures are measurements of a busy machine, and how
    # fast the path is belongs to the benchmark (bench/e2e/measure_latency.py).
    # The detector listens for at most 500 ms; a figure near that means a
    # click was heard in the wrong place.
    check(all(2.0 <= x <= 400.0 for x in latencies), "plausible latencies %r" % latencies)
    check(1.0 <= bare_ms <= 400.0, "plausible bare click latency %.1f ms" % bare_ms)


def case_measure_with_a_silent_phone():
    """Measure mode with a phone that hears nothing: no click is heard."""
    with Run() as run:
        prog = run.start_program("--headless", "--measure")
        prog.wait_for_line("^listening ")
        run.helper([PHONE_SIM, "--host", "127.0.0.1", "--port", "50505", "--id", "51e47", "--amp", "0",
                    "--duration", "60", "--quiet"])
        prog.wait_for_line(r"^\[0\] ", count=3, timeout=30)
        prog.stop()
    out, err = prog.lines("out"), prog.lines("err")
    check(err == [], "nothing on standard error: %r" % err)
    check_start_lines(out, LISTENING + MEASURE_SUFFIX)
    suffixes = [r.group(9) for r in stats_of(prog, 0)]
    check(len(suffixes) >= 3 and all(s == NO_CLICK for s in suffixes), "no click heard: %r" % suffixes)


def case_sound_server_dies():
    """The sound server dies under the running program: it goes on receiving
    and answering, reports the broken stream a bounded number of times, and
    does not spin."""
    with Run() as run:
        prog = run.start_program("--headless")
        prog.wait_for_line("^listening ")
        echo_log = os.path.join(run.dir, "echoes")
        run.helper([PHONE_SIM, "--host", "127.0.0.1", "--port", "50505", "--id", "de4d", "--duration", "60",
                    "--echo-log", echo_log, "--quiet"])
        prog.wait_for_line(r"^\[0\] pkts/s ", count=2)
        run.capture.stop()
        run.pulse.kill()
        killed = time.monotonic()

        prog.wait_for_line("^audio: ", stream="err")
        # CPU over 3 s once the stream is known to be broken. A loose bound: it
        # tells a stream waiting on a dead server from one retrying in a loop.
        cpu0, t0 = prog.cpu_seconds(), time.monotonic()
        wait_until(lambda: time.monotonic() - t0 >= 3.0, 10, "3 s of measuring", poll=0.1)
        cpu1, t1 = prog.cpu_seconds(), time.monotonic()
        share = (cpu1 - cpu0) / (t1 - t0)

        after = prog.wait_for_line(r"^\[0\] pkts/s [1-9]", count=3, after=killed + 0.5)

        def echoes_since():
            try:
                with open(echo_log) as f:
                    return [l for l in f if float(l.split()[5]) > killed + 0.5]
            except (OSError, IndexError, ValueError):
                return []
        echoes = wait_until(lambda: len(echoes_since()) >= 10 and echoes_since(), 20, "echoes after the kill")
        alive = prog.alive()
        observed = time.monotonic() - killed
        prog.stop()

    err, out = prog.lines("err"), prog.lines("out")
    print("cpu with the server gone: %.1f%% of one core; %d error lines in %.1f s: %r" % (
        100 * share, len(err), observed, err))
    check(alive, "the program kept running")
    check(len(after) >= 3, "statistics lines went on after the kill")
    check(len(echoes) >= 10, "echoes went on after the kill")
    check(all(l.startswith("audio: ") for l in err), "only audio error lines on standard error")
    # The reporter prints a repeated error at most once a second.
    check(1 <= len(err) <= 4 + 2 * observed, "%d error lines in %.1f s" % (len(err), observed))
    check(share < 0.30, "no busy loop: %.1f%% of one core" % (100 * share))
    check(unexpected(out) == [], "nothing else on standard output: %r" % unexpected(out))


def case_sound_server_without_output():
    """A sound server without any sink: start-up fails with its message and
    status 1, nothing on standard output, no crash."""
    with Run(sink=False) as run:
        result = subprocess.run([PROGRAM, "--headless"], env=run.env, cwd=run.dir, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60, preexec_fn=die_with_parent)
    err = result.stderr.decode("utf-8", "replace")
    out = result.stdout.decode("utf-8", "replace")
    check(result.returncode == 1, "status 1, not %s; err %r" % (result.returncode, err))
    check(err == "Audio output failed: no audio output device\n", "the failure line: %r" % err)
    check(out == "", "nothing on standard output: %r" % out)


def case_closed_standard_output():
    """`tamble-wick --headless | head -2`: the reader goes after two lines;
    the program keeps serving its phones (lines it cannot print are lost),
    and a phone that joins later is answered."""
    with Run() as run:
        proc = subprocess.Popen([PROGRAM, "--headless"], env=run.env, cwd=run.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=die_with_parent)
        try:
            first = [proc.stdout.readline() for _ in range(2)]
            proc.stdout.close()  # as head does once it has its lines
            check(first[1].startswith(b"listening on "), "the start-up lines came: %r" % first)
            # The joined line and then a statistics line a second are written
            # to the closed pipe.
            echo_log = os.path.join(run.dir, "echoes")
            run.helper([PHONE_SIM, "--host", "127.0.0.1", "--port", "50505", "--id", "b0b", "--duration", "60",
                        "--echo-log", echo_log, "--quiet"])

            def echoes():
                try:
                    with open(echo_log) as f:
                        return sum(1 for _ in f)
                except OSError:
                    return 0
            wait_until(lambda: echoes() >= 20 or proc.poll() is not None, 20, "echoes from the program")
            started = time.monotonic()
            # Three statistics lines' time on, the program still runs.
            wait_until(lambda: time.monotonic() - started >= 3.0 or proc.poll() is not None, 10, "3 s")
            status = proc.poll()
            check(status is None, "the program kept running (it ended with status %s)" % status)
            check(echoes() >= 20, "the program answered the phone")
        finally:
            if proc.poll() is None:
                proc.terminate()
            proc.wait(10)
            err = proc.stderr.read().decode("utf-8", "replace")
    check(err == "", "nothing on standard error: %r" % err)

def case_clean_stream_at_a_large_buffer():
    """A device that takes 1024 frames at once: a clean local phone plays
    seconds without any underrun once the stream has settled. A playout
    target that does not cover the device's pull runs dry at nearly every
    pull, so no second after the first three is ever clean. A busy machine
    may still delay a datagram beyond the 25 ms ceiling now and then, so
    the case waits, with a generous deadline, for three clean seconds
    rather than asking every second to be clean."""
    with Run() as run:
        prog = run.start_program("--headless", "--buffer", "1024")
        prog.wait_for_line("^listening ", timeout=60)
        run.helper([PHONE_SIM, "--host", "127.0.0.1", "--port", "50505", "--id", "5a5a", "--duration", "150",
                    "--quiet"])
        prog.wait_for_line("^phone ", timeout=30)

        def per_second():
            return [int(m.group(8)) for m in stats_of(prog, 0)][3:]
        try:
            wait_until(lambda: per_second().count(0) >= 3, 120, "three seconds without underruns")
        except Failure:
            fail("underruns in each second after the first three: %r" % per_second())
        print("underruns in each second after the first three: %r" % per_second())

def main():
    if len(sys.argv) != 4 or "case_" + sys.argv[3] not in globals():
        print(__doc__)
        return 2
    if not PulseServer.available():
        print("pulseaudio or its utilities are not installed")
        return SKIP
    own_network()
    return run_case(globals()["case_" + sys.argv[3]])


if __name__ == "__main__":
    sys.exit(main())
