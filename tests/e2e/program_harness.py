#!/usr/bin/env python3
"""Helpers for driving the real tamble-wick binary end to end.

Every run of the program binds UDP port 50505, so each test (and each
benchmark) runs in a network namespace of its own: own_network() re-executes
the calling script under `unshare -n` and brings the loopback interface up
there. PulseAudio's pathname unix socket works across network namespaces, so
a private server from pulse_server.py serves the program as usual.

    from program_harness import own_network, Program, wait_until
    own_network()                         # first thing in main()
    prog = Program(path, ["--headless"], env)
    prog.wait_for_line(r"^listening ")
    prog.stop()

CaseWorld holds what one case sets up around the program (folders, settings
file, sound server, helper processes) and takes it all down again.

Needs root (unshare); own_network() exits 77 (skipped) where a namespace
cannot be made.
"""
import ctypes
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
_IN_NAMESPACE = "TW_E2E_OWN_NETWORK"


# Looked up once here: the child of a fork must not load anything while the
# reader threads of a running Program may hold the loader's lock.
_prctl = ctypes.CDLL(None, use_errno=True).prctl


def die_with_parent():
    """For preexec_fn: the child gets SIGTERM when the test ends, even when
    the test is killed before it can clean up (a headless program never ends
    by itself)."""
    _prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


def exit_on_sigterm():
    """Turns SIGTERM into SystemExit, so that finally and with blocks still
    clean up."""
    def handler(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)


def skip_status(reason):
    """The status of a case that cannot run here: skipped (77), except where
    CI is set, since a skipped case there would read as a pass of a check
    that never ran."""
    if os.environ.get("CI"):
        print("FAIL: %s (CI is set: a case that cannot run fails)" % reason, flush=True)
        return 1
    print(reason, flush=True)
    return SKIP


class Failure(AssertionError):
    pass


def fail(message):
    raise Failure(message)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok: " + message, flush=True)


def run_case(case):
    """Runs one case function as a test's main: 0 when it passes, 1 after a
    FAIL line when a check fails. SIGTERM (a CTest timeout) still lets the
    case clean up."""
    exit_on_sigterm()
    try:
        case()
    except Failure as e:
        print("FAIL: %s" % e, flush=True)
        return 1
    return 0


def stop_process(proc, timeout=10):
    """Ends proc with SIGTERM, with SIGKILL where it has not ended within
    timeout seconds, and reaps it."""
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


def wait_until(condition, timeout, what, poll=0.02):
    """Polls condition until it returns something true, or fails after
    timeout seconds naming what it waited for. Returns the value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(poll)


def _loopback_up():
    # ioctl(SIOCGIFFLAGS / SIOCSIFFLAGS) on "lo": no need for iproute2.
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))


def own_network():
    """Re-executes this script in a new network namespace (once), with the
    loopback interface up. Exits 77 when no namespace can be made."""
    if os.environ.get(_IN_NAMESPACE) == "1":
        _loopback_up()
        return
    unshare = shutil.which("unshare")
    if unshare is None:
        print("unshare is not installed: cannot give the test a network of its own")
        sys.exit(SKIP)
    probe = subprocess.run([unshare, "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("no network namespace here (unshare -n: %s)" % probe.stderr.strip())
        sys.exit(SKIP)
    sys.stdout.flush()
    env = dict(os.environ, **{_IN_NAMESPACE: "1"})
    os.execve(unshare, [unshare, "-n", "--", sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]], env)


def program_env(pulse_env, appdata, computer_name):
    """The environment of one run: the private sound server's variables, its
    own application-data folder and computer name, and nothing that could
    lead the program to another display or sound server."""
    env = {k: v for k, v in pulse_env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(APPDATA=appdata, COMPUTERNAME=computer_name, JACK_NO_START_SERVER="1")
    return env


class Program:
    """One process whose standard output and error lines are kept, each with
    the monotonic time it arrived."""

    def __init__(self, path, args, env, cwd=None):
        self.proc = subprocess.Popen([path, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=die_with_parent)
        self.pid = self.proc.pid
        self._lock = threading.Lock()
        self._lines = {"out": [], "err": []}
        self._readers = [threading.Thread(target=self._read, args=(stream, name), daemon=True)
                         for stream, name in ((self.proc.stdout, "out"), (self.proc.stderr, "err"))]
        for r in self._readers:
            r.start()

    def _read(self, stream, name):
        for raw in stream:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            with self._lock:
                self._lines[name].append((time.monotonic(), line))

    def timed(self, stream="out", pattern=None):
        with self._lock:
            return [(t, l) for t, l in self._lines[stream] if pattern is None or re.search(pattern, l)]

    def lines(self, stream="out", pattern=None):
        return [l for _, l in self.timed(stream, pattern)]

    def wait_for_line(self, pattern, timeout=20, count=1, stream="out", after=None):
        """Waits until count lines matching pattern (that arrived after the
        monotonic time `after`, when given) are in; returns them."""
        def found():
            got = [l for t, l in self.timed(stream, pattern) if after is None or t > after]
            if len(got) >= count:
                return got
            if self.proc.poll() is not None:
                time.sleep(0.2)  # let the readers take the last lines
                fail("the program ended (status %s) before %d line(s) like %r; out %r err %r" % (
                    self.proc.returncode, count, pattern, self.lines("out"), self.lines("err")))
            return None
        return wait_until(found, timeout, "%d line(s) like %r" % (count, pattern))

    def cpu_seconds(self):
        """User and system time of the process so far."""
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.proc.poll() is None

    def wait_end(self, timeout, cause):
        """Waits for the program to end by itself after cause (a closed
        window, a dismissed box); its status, once its last lines are in.
        Fails when it runs on."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            fail("the program did not end after %s" % cause)
        self.stop()
        return status

    def stop(self):
        """Ends the program as a user ends a headless run (it never ends by
        itself) and waits for the last of its lines."""
        stop_process(self.proc)
        for r in self._readers:
            r.join(5)
        return self.proc.returncode


def run_tool(args, env, timeout=120):
    """Runs a helper to its end; fails with its output when it fails."""
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout,
                          preexec_fn=die_with_parent)
    if done.returncode != 0:
        fail("%s failed (%d): %s %s" % (os.path.basename(args[0]), done.returncode, done.stdout, done.stderr))
    return done.stdout


class CaseWorld:
    """One case's world: a temporary working folder, the program's
    application-data folder holding the settings file given (or none), a
    private sound server recording its sink's monitor (or without a sink),
    and the processes started in it. close() ends them and removes the
    folders; use it as a with-block.

    appdata: a folder the program is bound to use (Wine's), emptied of our
    folder before and after the case; by default one in the working folder.
    """

    def __init__(self, prefix, settings_json=None, appdata=None, rate=48000, sink=True):
        from pulse_server import PulseServer  # it imports this module
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.appdata = appdata or os.path.join(self.dir, "appdata")
        os.makedirs(self.appdata, exist_ok=True)
        self.folder = os.path.join(self.appdata, "Tamblewick")
        shutil.rmtree(self.folder, ignore_errors=True)
        self.settings = os.path.join(self.folder, "settings.json")
        if settings_json is not None:
            os.mkdir(self.folder)
            with open(self.settings, "w") as f:
                f.write(settings_json)
            # A fixed old time stamp: any rewrite during the run shows.
            os.utime(self.settings, ns=(1_600_000_000_000_000_000, 1_600_000_000_000_000_000))
        self.program = None
        self.programs = []
        self.helpers = []
        self.capture = None
        self.pulse = PulseServer(rate=rate)
        try:
            self.pulse.start()
            if sink:
                # The null sink holds its first stream back for up to 2 s;
                # with the recording running, the program's stream plays at once.
                self.capture = self.pulse.start_capture()
            else:
                self.pulse.remove_sink()
        except BaseException:
            self.close()
            raise

    def start(self, path, args, env, cwd=None):
        """A program of the case (the newest is self.program)."""
        self.program = Program(path, list(args), env, cwd=cwd)
        self.programs.append(self.program)
        return self.program

    def helper(self, args, env):
        """A helper process, ended with the case; its output is dropped, its
        errors show in the test's log."""
        p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             preexec_fn=die_with_parent)
        self.helpers.append(p)
        return p

    def settings_json(self):
        """The settings file as saved, or None where there is none that reads."""
        try:
            with open(self.settings) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def close(self):
        for p in self.helpers:
            stop_process(p)
        for prog in self.programs:
            prog.stop()
        try:
            self.pulse.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def phone_args(phone_sim, phone, tone, seconds=120, amp=0.3):
    """The phone simulator streaming a tone to the program on this host."""
    return [phone_sim, "--host", "127.0.0.1", "--port", "50505", "--id", phone, "--tone", str(tone),
            "--amp", str(amp), "--duration", str(seconds), "--quiet"]
