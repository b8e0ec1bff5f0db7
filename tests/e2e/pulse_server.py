#!/usr/bin/env python3
"""A private PulseAudio server with a null sink, for tests that play sound.

Each server lives in its own temporary folder (its own XDG_RUNTIME_DIR and
HOME), so tests running in parallel never meet. Use it from Python:

    from pulse_server import PulseServer
    with PulseServer(description="Null Output") as pulse:
        capture = pulse.start_capture()          # parec on the sink's monitor
        subprocess.run([...], env=pulse.env)     # clients find the server by env
                                                 # (and LeakSanitizer its suppressions)
        pulse.kill()                             # the server dies mid-run
        frames = capture.stop()                  # [(left, right, ...), ...]

or around any command (its exit status is passed on; the command sees
TW_PULSE_PID and TW_PULSE_SINK besides the server's variables):

    pulse_server.py [--sink NAME] [--rate HZ] [--channels N]
                    [--description TEXT] [--capture FILE.f32] -- COMMAND ...

Needs pulseaudio and pulseaudio-utils (pactl, parec); works as root, with no
D-Bus and no sound card. Exits 77 (skipped) when pulseaudio is missing.
"""
import argparse
import array
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Shared with the other harnesses (and importable from here, as before).
from program_harness import SKIP, die_with_parent, exit_on_sigterm  # noqa: E402,F401


class PulseServer:
    def __init__(self, sink="tw_sink", rate=48000, channels=2, description=None):
        self.sink = sink
        self.rate = rate
        self.channels = channels
        self.description = description
        self.dir = None
        self.proc = None
        self.env = None
        self._captures = []

    @staticmethod
    def available():
        return all(shutil.which(p) for p in ("pulseaudio", "pactl", "parec"))

    def start(self, timeout=15.0):
        self.dir = tempfile.mkdtemp(prefix="tw-pulse-")
        runtime = os.path.join(self.dir, "run")
        home = os.path.join(self.dir, "home")
        os.mkdir(runtime, 0o700)
        os.mkdir(home, 0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
        env.update(XDG_RUNTIME_DIR=runtime, HOME=home,
                   PULSE_SERVER="unix:" + os.path.join(runtime, "pulse", "native"))
        # Clients built with LeakSanitizer: the sound libraries' own leaks are not ours.
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan_suppressions.txt")
        env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), "suppressions=" + suppressions, "print_suppressions=0"]))
        self.env = env
        sink = f"module-null-sink sink_name={self.sink} rate={self.rate} channels={self.channels}"
        if self.description:
            # A property list inside a module argument: two levels of quotes.
            sink += " sink_properties='device.description=\"%s\"'" % self.description.replace('"', "").replace("'", "")
        self.log_path = os.path.join(self.dir, "pulseaudio.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr",
                 "--load=" + sink, "--load=module-native-protocol-unix"],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=die_with_parent)
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("pulseaudio exited: " + self.log())
            info = subprocess.run(["pactl", "list", "short", "sinks"], env=env, capture_output=True, text=True)
            if info.returncode == 0:
                if self.sink not in info.stdout.split():
                    raise RuntimeError("the null sink did not load: " + self.log())
                return self
            if time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not answer: " + self.log())
            time.sleep(0.05)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    @property
    def pid(self):
        return self.proc.pid

    def kill(self, sig=signal.SIGKILL):
        """The server dies (SIGKILL: as in a crash)."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(10)

    def remove_sink(self):
        """Unloads the null sink: a server left without any output, whose
        default sink is none ("Default Sink: (null)" in pactl info)."""
        subprocess.run(["pactl", "unload-module", "module-null-sink"], env=self.env, check=True,
                       capture_output=True)
        info = subprocess.run(["pactl", "info"], env=self.env, check=True, capture_output=True, text=True).stdout
        if "Default Sink: (null)" not in info.splitlines():
            raise RuntimeError("the server still has a default sink: " + info)

    def start_capture(self, path=None, settle=True):
        """Records the sink's monitor as raw float32 with a 10 ms latency.
        A null sink stalls its first stream for up to 2 s: with settle the
        call returns once the recording runs at its real rate, and the sink
        then serves other streams at once."""
        cap = Capture(self, path or os.path.join(self.dir, "capture%d.f32" % len(self._captures)))
        self._captures.append(cap)
        if settle:
            cap.wait_running()
        return cap

    def stop(self):
        for cap in self._captures:
            cap.stop()
        self.kill(signal.SIGTERM)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()


class Capture:
    def __init__(self, server, path):
        self.server = server
        self.path = path
        self.channels = server.channels
        self.rate = server.rate
        self.file = open(path, "wb")
        self.proc = subprocess.Popen(
            ["parec", "-d", server.sink + ".monitor", "--latency-msec=10", "--format=float32le",
             "--rate=%d" % self.rate, "--channels=%d" % self.channels, "--raw"],
            env=server.env, stdout=self.file, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)

    def frames_so_far(self):
        try:
            return os.path.getsize(self.path) // (4 * self.channels)
        except OSError:
            return 0

    def wait_running(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        last_frames, last_time = self.frames_so_far(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now, frames = time.monotonic(), self.frames_so_far()
            if now - last_time >= 0.25:
                if frames - last_frames >= 0.6 * (now - last_time) * self.rate:
                    return
                last_frames, last_time = frames, now
        raise RuntimeError("the monitor recording did not start")

    def stop(self):
        """Ends the recording and returns its frames as tuples of floats."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        if not self.file.closed:
            self.file.close()
        samples = array.array("f")
        with open(self.path, "rb") as f:
            data = f.read()
        data = data[: len(data) // (4 * self.channels) * 4 * self.channels]
        samples.frombytes(data)
        if sys.byteorder != "little":
            samples.byteswap()
        c = self.channels
        return [tuple(samples[i:i + c]) for i in range(0, len(samples), c)]


def main():
    parser = argparse.ArgumentParser(description="Run a command beside a private PulseAudio server.")
    parser.add_argument("--sink", default="tw_sink")
    parser.add_argument("--rate", type=int, default=48000)
    parser.add_argument("--channels", type=int, default=2)
    parser.add_argument("--description")
    parser.add_argument("--capture", help="record the sink's monitor to this raw float32 file")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    if not PulseServer.available():
        print("pulseaudio or its utilities are not installed", file=sys.stderr)
        return SKIP
    exit_on_sigterm()
    with PulseServer(args.sink, args.rate, args.channels, args.description) as pulse:
        if args.capture:
            pulse.start_capture(os.path.abspath(args.capture))
        env = dict(pulse.env, TW_PULSE_PID=str(pulse.pid), TW_PULSE_SINK=pulse.sink)
        return subprocess.run(command, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
