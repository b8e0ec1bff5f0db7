#!/usr/bin/env python3
"""A private X display (Xvfb) for tests that open windows.

Each display picks a free number of its own (-displayfd) and keeps its logs
in its own temporary folder, so tests running in parallel never meet:

    from x_display import XDisplay
    with XDisplay(width=720, height=640, dpi=192) as x:   # dpi: Xft.dpi, the content scale
        subprocess.Popen([...], env=x.env)      # clients find it by DISPLAY
        subprocess.Popen([app], env=x.program_env(app))   # the program under test
        x.start_compositor(tw_x11)              # xcompmgr, for transparency
        info = x.window("Shell demo")           # xwininfo: id, x, y, width, height, viewable
        x.click(100, 40)                        # xdotool
        shot = x.screenshot()                   # shot.pixel(x, y) -> (r, g, b)

Needs xvfb, x11-utils (xwininfo, xprop), xdotool and imagemagick (import);
xcompmgr for a compositor; x11-xserver-utils (xrdb) for a dpi.
"""
import glob
import os
import re
import select
import shutil
import subprocess
import tempfile
import time

from program_harness import check, die_with_parent, fail, stop_process, wait_until

TOOLS = ("Xvfb", "xwininfo", "xprop", "xdotool", "import")


class Screenshot:
    def __init__(self, ppm):
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
        if not m or m.group(3) != b"255":
            fail("the screenshot is not an 8-bit PPM image")
        self.width, self.height = int(m.group(1)), int(m.group(2))
        self._data = ppm[m.end():]
        self.raw = ppm  # the whole PPM file, to keep

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self._data[i:i + 3])

    def count(self, left, top, width, height, predicate):
        """How many pixels of the rectangle satisfy predicate(r, g, b)."""
        return sum(1 for y in range(top, top + height) for x in range(left, left + width)
                   if predicate(*self.pixel(x, y)))


def near(colour, target, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


class XDisplay:
    def __init__(self, width=720, height=640, dpi=None, server_args=()):
        self.width = width
        self.height = height
        # Xft.dpi in the display's resources, read by programs when they
        # start: their content scale is dpi / 96. None: no such resource.
        self.dpi = dpi
        self.server_args = list(server_args)  # e.g. ["-extension", "GLX"]: a display without OpenGL
        self.dir = None
        self.proc = None
        self.compositor = None
        self.env = None
        self.display = None

    @staticmethod
    def available(dpi=False):
        return all(shutil.which(t) for t in TOOLS + (("xrdb",) if dpi else ()))

    def start(self, timeout=20.0):
        self.dir = tempfile.mkdtemp(prefix="tw-x-")
        read_end, write_end = os.pipe()
        try:
            with open(os.path.join(self.dir, "xvfb.log"), "wb") as log:
                self.proc = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (self.width, self.height),
                     "-nolisten", "tcp", "-noreset", *self.server_args],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_end,),
                    preexec_fn=die_with_parent)
            os.close(write_end)
            write_end = None
            number = b""
            deadline = time.monotonic() + timeout
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    fail("Xvfb did not start: " + self.log())
                chunk = os.read(read_end, 16)
                if not chunk:
                    fail("Xvfb ended: " + self.log())
                number += chunk
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.display = ":" + number.decode().strip()
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "XAUTHORITY")}
        env["DISPLAY"] = self.display
        self.env = env
        if self.dpi is not None:
            done = subprocess.run(["xrdb", "-merge"], input="Xft.dpi: %d\n" % self.dpi, env=env, text=True,
                                  capture_output=True, timeout=30, preexec_fn=die_with_parent)
            if done.returncode != 0:
                fail("xrdb could not set Xft.dpi: " + done.stderr)
        return self

    def attach(self, display):
        """Uses a display someone else started (and leaves it running)."""
        self.display = display
        self.env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "XAUTHORITY")}
        self.env["DISPLAY"] = display
        return self

    def program_env(self, binary):
        """The environment for the program under test. A build with
        AddressSanitizer checks for leaks at exit, after the program has closed
        the display and Mesa has unloaded its driver: blocks that the driver's
        own globals still point to would then read as leaks of an unknown
        module. Preloading the driver keeps it mapped to the end (and ASan must
        then be told that its runtime no longer comes first)."""
        env = dict(self.env)
        with open(binary, "rb") as f:
            sanitized = b"libasan.so" in f.read()
        drivers = glob.glob("/usr/lib/*/dri/swrast_dri.so")
        if sanitized and drivers:
            env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), drivers[0]]))
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        return env

    def log(self):
        try:
            with open(os.path.join(self.dir, "xvfb.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start_compositor(self, tw_x11, timeout=20.0):
        """Starts xcompmgr and waits until it owns the compositing selection
        (tw_x11: the path of the tw-x11 test tool)."""
        self.compositor = subprocess.Popen(["xcompmgr"], env=self.env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           preexec_fn=die_with_parent)
        wait_until(lambda: self.run([tw_x11, "compositor"]).returncode == 0, timeout, "xcompmgr to run")

    def run(self, args, timeout=30):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=timeout,
                              preexec_fn=die_with_parent)

    def window(self, name):
        """The top-level window called name: {id, x, y, width, height,
        viewable}, or None when there is none."""
        done = self.run(["xwininfo", "-name", name])
        if done.returncode != 0:
            return None
        out = done.stdout

        def field(label):
            m = re.search(r"^\s*%s:?\s+(\S+)" % re.escape(label), out, re.M)
            if not m:
                fail("xwininfo gave no %r for %r: %s" % (label, name, out))
            return m.group(1)
        m = re.search(r"Window id: (0x[0-9a-f]+)", out)
        if not m:
            fail("xwininfo gave no window id for %r: %s" % (name, out))
        return {"id": m.group(1), "x": int(field("Absolute upper-left X")), "y": int(field("Absolute upper-left Y")),
                "width": int(field("Width")), "height": int(field("Height")),
                "viewable": field("Map State") == "IsViewable"}

    def wait_window(self, name, viewable=True, timeout=20.0):
        """Waits until the window exists and is (or is not) viewable."""
        return wait_until(lambda: (lambda w: w if w and w["viewable"] == viewable else None)(self.window(name)),
                          timeout, "window %r %s" % (name, "viewable" if viewable else "not viewable"))

    def property(self, window_id, name):
        """xprop's text for one property of the window."""
        return self.run(["xprop", "-id", window_id, name]).stdout

    def focused_window(self):
        """The id of the window that has the keyboard focus, as an int."""
        return int(self.run(["xdotool", "getwindowfocus"]).stdout.strip() or "0")

    def close_window(self, tw_x11, window_id, what="the main window"):
        """Asks the window to close, as a window manager would."""
        done = self.run([tw_x11, "close", window_id])
        check(done.returncode == 0, "asked %s to close (%s)" % (what, done.stderr.strip()))

    def close_and_wait(self, tw_x11, window_id, program, timeout, what="the main window"):
        """Closes the window and waits for program to end after it; its
        status."""
        self.close_window(tw_x11, window_id, what)
        return program.wait_end(timeout, "%s closed" % what)

    def click(self, x, y):
        done = self.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
        if done.returncode != 0:
            fail("xdotool failed: " + done.stderr)

    def screenshot(self):
        done = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=self.env, capture_output=True,
                              timeout=60, preexec_fn=die_with_parent)
        if done.returncode != 0:
            fail("import failed: " + done.stderr.decode(errors="replace"))
        return Screenshot(done.stdout)

    def stop(self):
        for proc in (self.compositor, self.proc):
            if proc:
                stop_process(proc)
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
