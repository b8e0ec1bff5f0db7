"""What the end-to-end benchmarks share: the program to run (this build's,
or the Windows build under Wine), the world around it (a network namespace
or a Wine stage of its own, a private PulseAudio null sink kept running),
and phones streaming tones to it.

    from bench_world import add_program_args, enter_world, sink, ProgramRun
    args = ap.parse_args()             # after add_program_args(ap)
    status = enter_world(args)         # first thing: None, or SKIP
    with sink() as pulse:
        with ProgramRun(args, pulse) as run:
            prog = run.start(["--headless"])
            prog.wait_for_line("^listening ", timeout=60)
            run.start_phones(6, seconds=30)
            ...
"""
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from program_harness import SKIP, Program, die_with_parent, own_network, program_env, stop_process  # noqa: E402
from pulse_server import PulseServer  # noqa: E402
import wine_stage  # noqa: E402


def add_program_args(ap):
    """--build and --wine, as every benchmark takes them."""
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--wine", metavar="DIR", help="run the Windows build in DIR under Wine")


def enter_world(args):
    """Enters a network namespace of its own (a Wine stage with --wine):
    None, or SKIP where pulseaudio is missing."""
    if not PulseServer.available():
        print("pulseaudio is not installed")
        return SKIP
    if args.wine:
        wine_stage.enter_stage()
    else:
        own_network()
    return None


@contextlib.contextmanager
def sink():
    """A private sound server whose null sink runs from the start (a
    recording on its monitor keeps it from stalling the first stream)."""
    with PulseServer() as pulse:
        pulse.start_capture()
        yield pulse


def tools(args):
    return os.path.join(args.build, "tests", "tools")


class ProgramRun:
    """The program's own application-data folder and environment on the
    sound server, the program once started, and the phones and helpers
    streaming to it; close() ends them all."""

    def __init__(self, args, pulse, display=None):
        self.args = args
        self.appdata = tempfile.mkdtemp(prefix="tw-bench-appdata-")
        self.env = program_env(pulse.env, self.appdata, "BENCH-PC")
        if display:
            self.env["DISPLAY"] = display
        self.program = None
        self.phones = []

    def start(self, program_args, program=None):
        """The program (this build's unless given; the Windows build under
        Wine with --wine) with program_args."""
        if self.args.wine:
            self.program = Program(os.path.join(ROOT, "scripts", "wine-run.sh"),
                                   [os.path.join(self.args.wine, "src", "tamble-wick.exe"), *program_args], self.env)
        else:
            self.program = Program(program or os.path.join(self.args.build, "src", "tamble-wick"), program_args,
                                   self.env)
        return self.program

    def start_phones(self, count, seconds, sim=None):
        """count tw-phone-sim phones (ids b0, b1, ...) streaming tones 55 Hz
        apart from 220 Hz for seconds."""
        sim = sim or os.path.join(tools(self.args), "tw-phone-sim")
        for i in range(count):
            self.helper([sim, "--host", "127.0.0.1", "--port", "50505", "--id", "%x" % (0xb0 + i), "--tone",
                         str(220 + 55 * i), "--duration", str(seconds), "--quiet"])

    def helper(self, args, **popen):
        p = subprocess.Popen(args, env=self.env, preexec_fn=die_with_parent, **popen)
        self.phones.append(p)
        return p

    def close(self):
        for p in self.phones:
            stop_process(p)
        if self.program is not None:
            self.program.stop()
        shutil.rmtree(self.appdata, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
