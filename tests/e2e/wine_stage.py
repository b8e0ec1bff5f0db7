#!/usr/bin/env python3
"""One Wine world for running the Windows build: a network namespace of its
own, a private Wine prefix, one wineserver kept for the whole stage, and one
Xvfb display (2560 x 1600, room for the main window at a content scale of
2) for Wine's desktop and the programs' windows.

    wine_stage.py [--prefix DIR] -- COMMAND ...

runs COMMAND inside it and passes its exit status on (77: skipped, when no
namespace can be made or Wine is missing).

Why a namespace of our own around the server: Wine's sockets are made by
the wineserver, so a socket lives in the wineserver's network namespace, not
in the program's. A server started elsewhere and reused (same prefix, kept
alive for a while) would bind port 50505 there, and send the program's
DNS-SD multicast out of a network this stage does not own. The stage
therefore starts its own server, on a prefix nobody else uses, inside its
namespace, and COMMAND finds it through the environment:

    WINEPREFIX       the stage's prefix (set up as scripts/wine-run.sh sets
                     up its own, with unmanaged X windows)
    DISPLAY          the stage's Xvfb, when Xvfb is installed
    TW_WINE_STAGE    the namespace the server lives in (see in_stage())
    TW_WINE_APPDATA  the Unix path of the folder Windows programs see as
                     %APPDATA% (Wine sets that variable itself)
    TW_WINE_COMPUTERNAME  the %COMPUTERNAME% they see (from the host name)

Wine's own desktop process attaches to the display of the first program
that needs one and keeps it; one display for the stage keeps that display
alive for as long as the server.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from program_harness import die_with_parent, exit_on_sigterm, own_network, skip_status  # noqa: E402
from x_display import XDisplay  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINE_RUN = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "wine-run.sh")
WINESERVER = "/usr/lib/wine/wineserver64"
STAGE = "TW_WINE_STAGE"
OUTSIDE = "TW_WINE_STAGE_OUTSIDE"  # the namespace the stage was started from
WIDTH, HEIGHT = 2560, 1600


def netns(pid="self"):
    return os.readlink("/proc/%s/ns/net" % pid)


def wineservers(prefix):
    """The pids of the wineservers serving prefix. A server works in a
    folder server-DEV-INODE (under /tmp) named after its prefix's device
    and inode numbers."""
    st = os.stat(prefix)
    name = "server-%x-%x" % (st.st_dev, st.st_ino)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if (os.path.basename(os.readlink("/proc/%s/exe" % pid)).startswith("wineserver")
                    and os.path.basename(os.readlink("/proc/%s/cwd" % pid)) == name):
                found.append(int(pid))
        except OSError:
            pass
    return found


def in_stage(env=os.environ):
    """True when this process, with the stage variables of env, runs in a
    stage: in the stage's namespace (not the one the stage was started
    from), with the prefix's wineserver running there too."""
    ns, prefix = env.get(STAGE), env.get("WINEPREFIX")
    if not ns or not prefix or netns() != ns or ns == env.get(OUTSIDE):
        return False
    servers = wineservers(prefix)
    return bool(servers) and all(netns(p) == ns for p in servers)


def enter_stage():
    """Makes sure the calling script runs in a stage: returns when it does,
    else re-executes the script inside a stage of its own (its own prefix,
    server, namespace and display: slower, but never shared)."""
    if in_stage():
        return
    if os.environ.get(STAGE):
        print("%s is set, but this process is not beside its wineserver: refusing to run Wine" % STAGE)
        sys.exit(1)
    sys.stdout.flush()
    os.execv(sys.executable, [sys.executable, os.path.abspath(__file__), "--",
                              sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]])


def quiet(args, env, timeout=120):
    return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout, preexec_fn=die_with_parent).returncode


class Stage:
    def __init__(self, prefix=None):
        self.own_prefix = prefix is None
        self.prefix = os.path.abspath(prefix) if prefix else os.path.join(tempfile.mkdtemp(prefix="tw-wine-"), "prefix")
        self.display = None
        self.server = None
        self.env = None

    def start(self, timeout=120.0):
        os.makedirs(self.prefix, exist_ok=True)
        env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=",  # no Mono or Gecko set-up prompts
                   LC_ALL="C.UTF-8")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DISPLAY", None)
        if XDisplay.available():
            self.display = XDisplay(WIDTH, HEIGHT).start()
            env["DISPLAY"] = self.display.display
        if wineservers(self.prefix):
            raise RuntimeError("a wineserver already serves %s" % self.prefix)
        # In the foreground, as our child: it ends with the stage even when
        # the stage is killed.
        self.server = subprocess.Popen([WINESERVER, "--foreground", "--persistent"], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        deadline = time.monotonic() + timeout
        while not wineservers(self.prefix):
            if self.server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the wineserver did not start")
            time.sleep(0.05)
        # The prefix set up as scripts/wine-run.sh sets up its own (by its
        # first run), with Wine's windows unmanaged: the display has no
        # window manager.
        if quiet([WINE_RUN, "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f"],
                 env, timeout) != 0:
            raise RuntimeError("setting up the prefix failed")
        # What Windows programs see: Wine sets both itself (from the prefix's
        # user profile and the host name), whatever the environment says.
        listed = subprocess.run([WINE, "cmd", "/c", "set"], env=env, capture_output=True, text=True,
                                timeout=timeout, preexec_fn=die_with_parent).stdout
        seen = dict(line.strip().partition("=")[::2] for line in listed.splitlines() if "=" in line)
        appdata, computer = seen.get("APPDATA", ""), seen.get("COMPUTERNAME", "")
        unix_appdata = subprocess.run([WINE, "winepath", "-u", appdata], env=env, capture_output=True, text=True,
                                      timeout=timeout, preexec_fn=die_with_parent).stdout.strip()
        if not appdata or not computer or not os.path.isdir(unix_appdata):
            raise RuntimeError("no application-data folder or computer name under Wine: %r" % listed)
        env.update(TW_WINE_APPDATA=unix_appdata, TW_WINE_COMPUTERNAME=computer)
        env[STAGE] = netns()
        self.env = env
        if not in_stage(env):
            raise RuntimeError("the wineserver is not in the stage's network namespace")
        return self

    def stop(self):
        if self.server is not None:
            if self.server.poll() is None:
                env = dict(os.environ, WINEPREFIX=self.prefix)
                quiet([WINESERVER, "-k"], env, 30)
                try:
                    self.server.wait(30)
                except subprocess.TimeoutExpired:
                    self.server.kill()
                    self.server.wait(10)
        if self.display is not None:
            self.display.stop()
        if self.own_prefix:
            shutil.rmtree(os.path.dirname(self.prefix), ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description="Run a command in a Wine stage of its own.")
    parser.add_argument("--prefix", help="the Wine prefix to make (default: a temporary one)")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    if not (os.access(WINE, os.X_OK) and os.access(WINESERVER, os.X_OK)):
        return skip_status("Wine is not installed")
    if os.environ.get("TW_E2E_OWN_NETWORK") != "1":
        os.environ[OUTSIDE] = netns()
    own_network()
    exit_on_sigterm()
    with Stage(args.prefix) as stage:
        proc = subprocess.Popen(command, env=stage.env, preexec_fn=die_with_parent)
        try:
            return proc.wait()
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(30)


if __name__ == "__main__":
    sys.exit(main())
