#!/usr/bin/env python3
"""End-to-end checks of the audio output on the real device layer, each
against its own private PulseAudio server with a null sink: tw-audio-driver
opens the output exactly as start-up does.

    audio_e2e.py TOOLS_DIR CASE

CASE is one of the functions named case_* below. Exits 77 (skipped) when
PulseAudio is not installed.
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pulse_server import SKIP, PulseServer, exit_on_sigterm  # noqa: E402

TOOLS = sys.argv[1] if len(sys.argv) > 1 else "."
DRIVER = os.path.join(TOOLS, "tw-audio-driver")
WARNING = "  \u26a0 Bluetooth output adds 150-250 ms: use wired or built-in speakers"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok: " + message)


class Driver:
    """tw-audio-driver in its own process; its lines are kept as they come."""

    def __init__(self, env, *args):
        self.proc = subprocess.Popen([DRIVER, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, encoding="utf-8")
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                        for s, l in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self.readers:
            r.start()

    def _read(self, stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def wait_for_output_line(self, timeout=15):
        deadline = time.monotonic() + timeout
        while not self.out and time.monotonic() < deadline and self.proc.poll() is None:
            time.sleep(0.02)
        if not self.out:
            time.sleep(0.2)  # a line may still be on its way from an ended process
        check(bool(self.out), "the driver printed its output line")
        return self.out[0]

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def finish(self, timeout=20):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the driver did not end")
        for r in self.readers:
            r.join(5)
        return status


def bursts(samples, level=0.25, gap=1000):
    """(first, last) sample index of each run of loud samples."""
    found = []
    for i, v in enumerate(samples):
        if abs(v) > level:
            if found and i - found[-1][1] <= gap:
                found[-1][1] = i
            else:
                found.append([i, i])
    return found


def check_clicks(frames, rate, channels_played=2):
    """The render step's measure click: 5 ms of 1 kHz at 0.5 on the played
    channels, once a second; nothing on the others. On a busy machine the
    sink may run dry now and then and play a little silence: a click may then
    come late or cut, never early, never louder, never on other channels.
    frames: the sink's monitor recorded at rate."""
    clicks = bursts([f[0] for f in frames], gap=rate // 2)
    whole = []
    for first, last in clicks:
        part = frames[max(first - 20, 0):last + 20]
        peak = max(abs(f[0]) for f in part)
        if peak > 0.52:
            fail(f"click at {first} peaks at {peak:.3f}")
        for c in range(1, channels_played):
            if any(abs(f[c] - f[0]) > 1e-3 for f in part):
                fail(f"channel {c} differs from channel 0 in the click at {first}")
        signs = [f[0] < 0 for f in part if abs(f[0]) > 0.05]
        crossings = sum(1 for a, b in zip(signs, signs[1:]) if a != b)
        if 0.45 < peak and 8 <= crossings <= 10 and 0.8 * 0.005 * rate < last - first < 0.005 * rate:
            whole.append(first)
    check(len(whole) >= 1, f"whole clicks of 1 kHz at 0.5 reached the sink ({len(whole)} of {len(clicks)})")
    spacings = [b[0] - a[0] for a, b in zip(clicks, clicks[1:])]
    # A click cut at its start is found up to its 5 ms late.
    check(all(s >= 0.99 * rate for s in spacings), f"nothing between the clicks a second apart ({spacings})")
    for c in range(channels_played, len(frames[0])):
        check(max(abs(f[c]) for f in frames) < 1e-4, f"channel {c} stays silent")


def case_plays_on_null_sink():
    with PulseServer() as pulse:
        capture = pulse.start_capture()
        driver = Driver(pulse.env, "--measure", "--seconds", "3.5")
        line = driver.wait_for_output_line()
        check(driver.finish() == 0, "the driver ended normally")
        frames = capture.stop()
    check(line == "output: Null Output @ 48000 Hz, 2 ch, buffer 128 frames", f"description: {line!r}")
    check(driver.err == [], f"nothing on standard error {driver.err}")
    check_clicks(frames, 48000)


def case_six_channels_and_a_bluetooth_name():
    # A 44.1 kHz sink: the server takes 48 kHz too, so the stream runs at 48 kHz.
    with PulseServer(rate=44100, channels=6, description="Bluetooth Speaker") as pulse:
        capture = pulse.start_capture()
        driver = Driver(pulse.env, "--measure", "--seconds", "3.5", "--buffer", "256")
        line = driver.wait_for_output_line()
        check(driver.finish() == 0, "the driver ended normally")
        frames = capture.stop()
    check(line == "output: Bluetooth Speaker @ 48000 Hz, 6 ch, buffer 256 frames" + WARNING, f"description: {line!r}")
    check(driver.err == [], f"nothing on standard error {driver.err}")
    check_clicks(frames, 44100, channels_played=2)


def case_buffer_sizes_the_server_cannot_take():
    # 0 frames is refused by the layer, 2^32 - 1 frames (what --buffer
    # saturates to) would overflow the back-end's byte counts: both fall
    # back to the system default.
    with PulseServer() as pulse:
        for frames in ("0", "4294967295"):
            done = subprocess.run([DRIVER, "--buffer", frames, "--seconds", "0.5"], env=pulse.env,
                                  capture_output=True, text=True, timeout=60)
            check(done.returncode == 0 and done.stderr == "", f"--buffer {frames}: status {done.returncode} {done.stderr!r}")
            check(done.stdout == "output: Null Output @ 48000 Hz, 2 ch, buffer system default\n",
                  f"--buffer {frames}: {done.stdout!r}")


def skip_with_a_sound_card():
    try:
        with open("/proc/asound/cards") as f:
            if "no soundcards" not in f.read():
                print("this machine has a sound card: the driver would play on it")
                sys.exit(SKIP)
    except OSError:
        pass


def check_paced_error_lines(driver, status, most, what):
    check(status == 0, "the stream was released and the driver ended normally")
    check(all(l.startswith("audio: ") for l in driver.err), "only audio error lines on standard error")
    check(1 <= len(driver.err) <= most, f"{len(driver.err)} lines for {what}")
    repeats = [int(n) for l in driver.err for n in re.findall(r"\(repeated (\d+) times?\)$", l)]
    # Calls stay one buffer (128 frames, 2.7 ms) apart: at most 375 errors a second.
    check(all(n <= 500 for n in repeats), f"errors come no faster than buffers ({repeats})")


def case_dead_server_stays_quiet():
    with PulseServer() as pulse:
        driver = Driver(pulse.env, "--seconds", "5")
        driver.wait_for_output_line()
        time.sleep(1.0)
        pulse.kill()
        time.sleep(1.0)
        cpu0, t0 = driver.cpu_seconds(), time.monotonic()
        time.sleep(2.0)
        cpu1, t1 = driver.cpu_seconds(), time.monotonic()
        status = driver.finish()
    share = (cpu1 - cpu0) / (t1 - t0)
    print(f"cpu with the server gone: {100 * share:.1f}% of one core; lines: {driver.err}")
    check_paced_error_lines(driver, status, 8, "about 4 s of a dead server")
    check(share < 0.5, f"no busy loop ({100 * share:.1f}% of one core)")


def case_no_server_is_quiet():
    skip_with_a_sound_card()
    with tempfile.TemporaryDirectory() as empty:
        env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
        env.update(XDG_RUNTIME_DIR=empty, HOME=empty, PULSE_SERVER="unix:" + os.path.join(empty, "none"))
        done = subprocess.run([DRIVER, "--seconds", "1"], env=env, capture_output=True, text=True, timeout=60)
    check(done.returncode == 1, f"status {done.returncode}")
    check(done.stdout == "audio output failed: no audio output device\n", f"stdout {done.stdout!r}")
    check(done.stderr == "", f"nothing else on standard error {done.stderr!r}")


def case_plays_at_several_buffer_sizes():
    # Each buffer size the server is asked for plays the clicks whole, from
    # the smallest the render step is called with to more than it renders at once.
    with PulseServer() as pulse:
        for frames in ("32", "128", "441", "2048"):
            capture = pulse.start_capture()
            # Five clicks: a busy machine may cut some, most of all at 32 frames.
            driver = Driver(pulse.env, "--measure", "--seconds", "4.5", "--buffer", frames)
            line = driver.wait_for_output_line()
            check(driver.finish() == 0, f"--buffer {frames}: the driver ended normally")
            captured = capture.stop()
            check(line == f"output: Null Output @ 48000 Hz, 2 ch, buffer {frames} frames", f"description: {line!r}")
            check(driver.err == [], f"--buffer {frames}: nothing on standard error {driver.err}")
            check_clicks(captured, 48000)


def case_output_removed_mid_stream():
    # The server stays but its only output goes: the stream is gone, which
    # is reported, paced like a dead server, and released normally.
    with PulseServer() as pulse:
        driver = Driver(pulse.env, "--seconds", "4")
        driver.wait_for_output_line()
        time.sleep(1.0)
        pulse.remove_sink()
        status = driver.finish()
    print(f"lines: {driver.err}")
    check_paced_error_lines(driver, status, 6, "about 3 s without an output")


def case_silent_server_is_given_up():
    # Something takes the connection and never answers: the host gives up
    # after its time limit and plays through the bare driver (none here),
    # instead of hanging at start-up.
    skip_with_a_sound_card()
    import socket
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "native")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(8)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
        # An ALSA without configuration: its default device would lead back
        # to the same silent server through its sound-server plug-in.
        alsa = os.path.join(folder, "alsa.conf")
        open(alsa, "w").close()
        env.update(XDG_RUNTIME_DIR=folder, HOME=folder, PULSE_SERVER="unix:" + path, ALSA_CONFIG_PATH=alsa)
        t0 = time.monotonic()
        done = subprocess.run([DRIVER, "--seconds", "1"], env=env, capture_output=True, text=True, timeout=60)
        took = time.monotonic() - t0
        listener.close()
    check(done.returncode == 1, f"status {done.returncode}")
    check(done.stdout == "audio output failed: no audio output device\n", f"stdout {done.stdout!r}")
    check(done.stderr == "", f"nothing else on standard error {done.stderr!r}")
    check(took < 20, f"gave up in {took:.1f} s")


def main():
    if len(sys.argv) != 3 or "case_" + sys.argv[2] not in globals():
        print(__doc__)
        return 2
    if not PulseServer.available():
        print("pulseaudio is not installed")
        return SKIP
    exit_on_sigterm()
    globals()["case_" + sys.argv[2]]()
    return 0


if __name__ == "__main__":
    sys.exit(main())
