#!/usr/bin/env python3
"""A private X server for tests that look at the program's windows.

Each XServer is its own Xvfb (a free display number chosen by Xvfb itself),
optionally with xcompmgr so that transparent windows really show what lies
behind them. There is no window manager: windows sit where the program puts
them, and a close request is the WM_DELETE_WINDOW message a window manager
would send.

    from display import XServer
    with XServer() as x:
        env = dict(env, DISPLAY=x.name)
        win = x.wait_window("Tamblewick")
        x.geometry(win)                      # (x, y, width, height), inner
        shot = x.screenshot("main.png")      # kept as a file, pixels readable
        shot.pixel(10, 10)                   # (r, g, b)
        x.click(100, 200); x.type("Alto")
        x.close(win)

Needs Xvfb, xdotool, ImageMagick's import and python3-xlib (run it with the
Debian /usr/bin/python3); available() says whether they are there.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from Xlib import X, Xatom, display as xdisplay, error as xerror, protocol

from program_harness import die_with_parent, fail, wait_until


class Screenshot:
    """The root window's pixels at one moment, also kept as a PNG file."""

    def __init__(self, path, width, height, data):
        self.path = path
        self.width = width
        self.height = height
        self._data = data  # 32-bit BGRX rows

    def pixel(self, x, y):
        i = (y * self.width + x) * 4
        b, g, r = self._data[i], self._data[i + 1], self._data[i + 2]
        return (r, g, b)

    def find(self, colour, box, tolerance=6):
        """Points (x, y) within box (x, y, w, h) whose colour is within
        tolerance of colour in every channel."""
        bx, by, bw, bh = box
        hits = []
        for y in range(max(0, by), min(self.height, by + bh)):
            for x in range(max(0, bx), min(self.width, bx + bw)):
                p = self.pixel(x, y)
                if all(abs(p[k] - colour[k]) <= tolerance for k in range(3)):
                    hits.append((x, y))
        return hits


class XServer:
    def __init__(self, width=1920, height=1080, compositor=False):
        self.width = width
        self.height = height
        self.compositor = compositor
        self.dir = tempfile.mkdtemp(prefix="tw-display-")
        self.procs = []
        self.name = None
        self.dpy = None

    @staticmethod
    def available():
        try:
            import Xlib  # noqa: F401
        except ImportError:
            return False
        return all(shutil.which(t) for t in ("Xvfb", "xdotool", "import"))

    def start(self, timeout=20.0):
        read_fd, write_fd = os.pipe()
        log = open(os.path.join(self.dir, "xvfb.log"), "wb")
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (self.width, self.height),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=log, stderr=log, stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.procs.append(xvfb)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + timeout
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or xvfb.poll() is not None:
                os.close(read_fd)
                fail("Xvfb did not start (see %s)" % log.name)
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        self.name = ":" + number.decode().strip()
        self.dpy = xdisplay.Display(self.name)
        if self.compositor:
            self.procs.append(subprocess.Popen(["xcompmgr"], env=self.env(), stdout=log, stderr=log,
                                               stdin=subprocess.DEVNULL, preexec_fn=die_with_parent))
            # A compositor owns the _NET_WM_CM_S0 selection once it runs.
            owner = self.dpy.intern_atom("_NET_WM_CM_S0")
            wait_until(lambda: self.dpy.get_selection_owner(owner) != X.NONE, timeout, "the compositor")
        return self

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.name
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def stop(self):
        if self.dpy is not None:
            try:
                self.dpy.close()
            except Exception:
                pass
            self.dpy = None
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(10)
        self.procs = []
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # Windows -------------------------------------------------------------

    def _title(self, win):
        try:
            name = win.get_full_property(self.dpy.intern_atom("_NET_WM_NAME"), 0)
            if name is not None:
                return name.value.decode("utf-8", errors="replace")
            name = win.get_wm_name()
            return name if isinstance(name, str) else None
        except xerror.XError:
            return None

    def windows(self, title, viewable=True):
        """Top-level windows whose title is exactly title."""
        found = []
        for win in self.dpy.screen().root.query_tree().children:
            try:
                if viewable and win.get_attributes().map_state != X.IsViewable:
                    continue
            except xerror.XError:
                continue
            if self._title(win) == title:
                found.append(win)
        return found

    def wait_window(self, title, timeout=30.0):
        return wait_until(lambda: (self.windows(title) or [None])[0], timeout, "a window titled %r" % title)

    def wait_no_window(self, title, timeout=10.0):
        wait_until(lambda: not self.windows(title), timeout, "no window titled %r" % title)

    def geometry(self, win):
        """Position on the screen and inner size of a window."""
        g = win.get_geometry()
        root = self.dpy.screen().root
        at = root.translate_coords(win, 0, 0)
        return (at.x, at.y, g.width, g.height)

    def wm_state(self, win):
        prop = win.get_full_property(self.dpy.intern_atom("_NET_WM_STATE"), Xatom.ATOM)
        return {self.dpy.get_atom_name(a) for a in (prop.value if prop else [])}

    def close(self, win):
        """What a window manager sends when the user closes a window."""
        protocols = self.dpy.intern_atom("WM_PROTOCOLS")
        delete = self.dpy.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=win, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        win.send_event(event, event_mask=X.NoEventMask)
        self.dpy.flush()

    def move(self, win, x, y):
        win.configure(x=x, y=y)
        self.dpy.sync()

    # Pixels and input ----------------------------------------------------

    def screenshot(self, path):
        """Saves the screen as a PNG (ImageMagick's import, as a user would
        look at it) and returns its pixels."""
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        root = self.dpy.screen().root
        image = root.get_image(0, 0, self.width, self.height, X.ZPixmap, 0xFFFFFFFF)
        return Screenshot(path, self.width, self.height, image.data)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *[str(a) for a in args]], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, timeout=30)

    def click(self, x, y):
        self.xdotool("mousemove", x, y, "sleep", 0.1, "click", 1)

    def drag(self, x0, y0, x1, y1, steps=10):
        self.xdotool("mousemove", x0, y0, "sleep", 0.1, "mousedown", 1)
        for i in range(1, steps + 1):
            self.xdotool("mousemove", x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps, "sleep", 0.05)
        self.xdotool("mouseup", 1)

    def type(self, text):
        self.xdotool("type", "--delay", 60, text)

    def park_pointer(self):
        """Moves the pointer where it hovers nothing, so colours read plain."""
        self.xdotool("mousemove", self.width - 1, self.height - 1)
