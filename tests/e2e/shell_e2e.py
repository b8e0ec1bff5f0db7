#!/usr/bin/env python3
"""End-to-end checks of the GLFW window shell, each case on its own private
Xvfb display (x_display.py, 720 x 640, no window manager) with
tw-shell-demo as the application.

    shell_e2e.py TOOLS_DIR CASE

CASE is one of the functions named case_* below. Exits 77 (skipped) when
Xvfb or the X utilities are not installed. The content_scale cases set the
display's Xft.dpi (with xrdb) before the demo starts. Without a window manager the main
window sits at the top-left corner, and the overlay (x = 720 - 366 = 354,
y = 140) lies over the demo's "Under overlay" button.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_harness import SKIP, Failure, Program, check, fail, run_case, wait_until  # noqa: E402
from x_display import XDisplay, near  # noqa: E402

TOOLS = sys.argv[1] if len(sys.argv) > 1 else "."
DEMO = os.path.join(TOOLS, "tw-shell-demo")
TW_X11 = os.path.join(TOOLS, "tw-x11")
MAIN = "Shell demo"
OVERLAY = "Shell demo overlay"
BLUE = (40, 80, 160)              # the demo's window background
PLATE_OVER_BLUE = (23, 29, 41)    # (20, 20, 20) at alpha 217 over it


class Demo(Program):
    """tw-shell-demo on the display, with the widget rectangles it reports."""

    def __init__(self, x, *args):
        super().__init__(DEMO, list(args), x.program_env(DEMO))
        self.x = x
        # A busy machine can take a while to start a program with a window.
        self.wait_for_line("^READY$", timeout=60)
        self.items = {}
        for line in self.lines("out", "^ITEM "):
            name, *numbers = line.split()[1:]
            self.items[name] = tuple(int(n) for n in numbers)
        self.main = x.wait_window(MAIN)

    def click_item(self, name):
        left, top, width, height = self.items[name]
        self.x.click(self.main["x"] + left + width // 2, self.main["y"] + top + height // 2)

    def close(self, timeout=20):
        """Closes the main window as a window manager would; the status."""
        return self.x.close_and_wait(TW_X11, self.main["id"], self, timeout)


def check_clean_end(demo, status):
    check(status == 0, "the demo ended with status 0 (%s)" % status)
    exits = demo.lines("out", "^EXIT ")
    check(len(exits) == 1, "the run returned and the demo said so: %s" % exits)
    check(demo.lines("err") == [], "nothing on standard error: %s" % demo.lines("err"))
    return exits[0]


def wm_states(x, window_id):
    return re.findall(r"_NET_WM_STATE_\w+", x.property(window_id, "_NET_WM_STATE"))


def case_main_window_and_overlay():
    with XDisplay() as x:
        demo = Demo(x)
        try:
            main = demo.main
            check((main["x"], main["y"], main["width"], main["height"]) == (0, 0, 460, 600),
                  "main window 460 x 600 at the corner: %s" % main)
            check(demo.lines("out", "^MONITOR ") == ["MONITOR 720x640"], "the monitor size is the screen's")
            hints = x.property(main["id"], "WM_NORMAL_HINTS")
            check("minimum size: 420 by 300" in hints, "minimum inner size 420 x 300: %s" % hints.strip())
            check("Icon (32 x 32)" in x.property(main["id"], "_NET_WM_ICON"), "the window has the 32 x 32 icon")
            check(x.focused_window() == int(main["id"], 16), "the main window has the focus")
            check(x.window(OVERLAY) is None, "no overlay window before the checkbox")

            demo.click_item("click-me")
            demo.wait_for_line("^CLICKED main$")
            check(demo.lines("out", "^CLICKED ") == ["CLICKED main"],
                  "a click on the button reached the application, once")

            demo.click_item("overlay-checkbox")
            demo.wait_for_line("^OVERLAY on$")
            overlay = x.wait_window(OVERLAY)
            check((overlay["x"], overlay["y"], overlay["width"], overlay["height"]) == (354, 140, 354, 138),
                  "overlay 354 x 138 at (354, 140): %s" % overlay)
            states = wm_states(x, overlay["id"])
            check("_NET_WM_STATE_SKIP_TASKBAR" in states and "_NET_WM_STATE_ABOVE" in states,
                  "overlay out of the taskbar and above: %s" % states)
            check(x.focused_window() == int(main["id"], 16), "the overlay did not take the focus")

            left, top, width, height = demo.items["under-overlay"]
            cx, cy = main["x"] + left + width // 2, main["y"] + top + height // 2
            check(overlay["x"] < cx < overlay["x"] + overlay["width"] and overlay["y"] < cy < overlay["y"] + 64,
                  "the button lies under the overlay's first plate")
            demo.click_item("under-overlay")
            demo.wait_for_line("^CLICKED under-overlay$")
            check(demo.lines("out", "^CLICKED under-overlay$") == ["CLICKED under-overlay"],
                  "a click on the overlay reached the button below it, once")

            demo.click_item("overlay-checkbox")
            demo.wait_for_line("^OVERLAY off$")
            demo.wait_for_line("^OVERLAY gone$")
            x.wait_window(OVERLAY, viewable=False)
            # No compositor keeps what the overlay covered: the main window
            # must draw it again.
            wait_until(lambda: near(x.screenshot().pixel(440, 240), BLUE), 20,
                       "the main window to draw the part the overlay had covered")

            status = demo.close()
        finally:
            demo.stop()
    check_clean_end(demo, status)


def case_close_with_the_overlay_shown():
    with XDisplay() as x:
        demo = Demo(x, "--overlay")
        try:
            demo.wait_for_line("^OVERLAY window 354 140 354 138$")
            x.wait_window(OVERLAY)
            status = demo.close()
        finally:
            demo.stop()
    line = check_clean_end(demo, status)
    paints = int(re.search(r"overlay_paints=(\d+)", line).group(1))
    check(paints >= 1, "the overlay was painted (%s)" % line)


def case_transparent_overlay_with_a_compositor():
    with XDisplay() as x:
        x.start_compositor(TW_X11)
        demo = Demo(x, "--overlay")
        try:
            overlay = x.wait_window(OVERLAY)
            gap = (400, overlay["y"] + 69)        # between the plates, over the main window
            corner = (overlay["x"] + 1, overlay["y"] + 1)  # outside the first plate's rounded corner
            plate = (440, overlay["y"] + 100)     # inside the second plate, over the main window

            def composed():
                shot = x.screenshot()
                seen = [shot.pixel(*gap), shot.pixel(*corner), shot.pixel(*plate)]
                return seen if near(seen[0], BLUE) and near(seen[1], BLUE) and near(seen[2], PLATE_OVER_BLUE) else None
            try:
                wait_until(composed, 20, "the composed overlay")
            except Failure:
                shot = x.screenshot()
                fail("the overlay shows the window behind it where it paints nothing, and blends its plates: "
                     "gap %s, corner %s, plate %s" % (shot.pixel(*gap), shot.pixel(*corner), shot.pixel(*plate)))
            status = demo.close()
        finally:
            demo.stop()
    check_clean_end(demo, status)


def case_recreated_overlay_keeps_the_main_window_drawn():
    # The second showing asks for a taskbar entry: the shell makes a new
    # native window and retires the old one with its renderer.
    with XDisplay() as x:
        demo = Demo(x, "--recreate", "--overlay")
        try:
            first = x.wait_window(OVERLAY)
            check("_NET_WM_STATE_SKIP_TASKBAR" in wm_states(x, first["id"]), "first overlay out of the taskbar")
            demo.click_item("overlay-checkbox")
            demo.wait_for_line("^OVERLAY gone$")
            demo.click_item("overlay-checkbox")
            demo.wait_for_line("^OVERLAY window ", count=2)
            second = x.wait_window(OVERLAY)
            check(second["id"] != first["id"], "a new overlay window (%s, was %s)" % (second["id"], first["id"]))
            check("_NET_WM_STATE_SKIP_TASKBAR" not in wm_states(x, second["id"]), "the new one is in the taskbar")

            # The button's label is white text from the shared font texture.
            demo.click_item("click-me")
            demo.wait_for_line("^CLICKED main$")
            left, top, width, height = demo.items["click-me"]

            def label():
                white = x.screenshot().count(left, top, width, height, lambda r, g, b: min(r, g, b) > 200)
                return white if white > 20 else None
            wait_until(label, 20, "the main window's text (the button's label)")
            status = demo.close()
        finally:
            demo.stop()
    check_clean_end(demo, status)


def case_embedded_overlay():
    with XDisplay() as x:
        demo = Demo(x, "--embed", "--overlay")
        try:
            demo.wait_for_line("^OVERLAY embedded$")
            wait_until(lambda: near(x.screenshot().pixel(440, 240), PLATE_OVER_BLUE), 20,
                       "the overlay's plate drawn inside the main window")
            check(x.window(OVERLAY) is None, "no native overlay window")
            status = demo.close()
        finally:
            demo.stop()
    check_clean_end(demo, status)


def case_idle_window_sleeps():
    # No repaint asked for: frames come only with events, so a second of
    # nothing adds none (a spinning loop would add thousands).
    with XDisplay() as x:
        demo = Demo(x, "--repaint-ms", "0")
        try:
            demo.click_item("click-me")
            demo.wait_for_line("^CLICKED main$")
            time.sleep(1.0)
            status = demo.close()
        finally:
            demo.stop()
    line = check_clean_end(demo, status)
    frames = int(re.search(r"frames=(\d+)", line).group(1))
    check(frames < 40, "a handful of frames for a click and a close (%s)" % line)


def content_scale_case(dpi):
    """The demo at Xft.dpi = dpi: every size and place in points times
    dpi / 96. The screen is 720 x 640 points, so the overlay still lies over
    the "Under overlay" button."""
    scale = dpi / 96.0

    def px(points):
        return int(round(points * scale))
    with XDisplay(px(720), px(640), dpi=dpi) as x:
        demo = Demo(x)
        try:
            main = demo.main
            check((main["x"], main["y"], main["width"], main["height"]) == (0, 0, px(460), px(600)),
                  "main window %d x %d pixels at the corner: %s" % (px(460), px(600), main))
            check(demo.lines("out", "^SCALE ") == ["SCALE %g" % scale], "content scale %g: %s" % (
                scale, demo.lines("out", "^SCALE ")))
            check(demo.lines("out", "^MONITOR ") == ["MONITOR 720x640"], "the monitor's size in points: %s" %
                  demo.lines("out", "^MONITOR "))
            hints = x.property(main["id"], "WM_NORMAL_HINTS")
            check("minimum size: %d by %d" % (px(420), px(300)) in hints,
                  "minimum inner size %d x %d: %s" % (px(420), px(300), hints.strip()))
            left, top, width, height = demo.items["click-me"]
            check(abs(left - px(20)) <= 1 and abs(top - px(20)) <= 1 and abs(width - px(140)) <= 1 and
                  abs(height - px(36)) <= 1, "the button at 20, 20 points, 140 x 36: %s" % (demo.items["click-me"],))

            # The button's label: white text as tall as the scaled font (the
            # body font is 15 points; its capitals about 11).
            def label():
                shot = x.screenshot()
                rows = [y for y in range(top, top + height)
                        if any(min(shot.pixel(c, y)) > 200 for c in range(left, left + width))]
                return rows if rows else None
            rows = wait_until(label, 20, "the button's label")
            check(9 * scale <= len(rows) <= 16 * scale, "label %d pixels tall at scale %g" % (len(rows), scale))

            demo.click_item("overlay-checkbox")
            demo.wait_for_line("^OVERLAY on$")
            overlay = x.wait_window(OVERLAY)
            want = (px(720) - px(366), px(140), px(354), px(138))
            check((overlay["x"], overlay["y"], overlay["width"], overlay["height"]) == want,
                  "overlay %d x %d at (%d, %d): %s" % (want[2], want[3], want[0], want[1], overlay))
            painted = demo.wait_for_line("^OVERLAY window ")
            check(painted == ["OVERLAY window %d %d %d %d" % want],
                  "the overlay's surface is as large as its window: %s" % painted)

            demo.click_item("under-overlay")
            demo.wait_for_line("^CLICKED under-overlay$")
            check(demo.lines("out", "^CLICKED under-overlay$") == ["CLICKED under-overlay"],
                  "a click on the overlay reached the button below it, once")
            status = demo.close()
        finally:
            demo.stop()
    check_clean_end(demo, status)


def case_content_scale_96():
    content_scale_case(96)


def case_content_scale_144():
    content_scale_case(144)


def case_content_scale_192():
    content_scale_case(192)


def case_content_scale_change():
    """A move to a monitor with twice the scale, as the shell would see it:
    the fonts, the style, the size limits and the overlay follow between two
    frames, and the main window still draws its text from the new atlas."""
    with XDisplay(1440, 1280) as x:
        demo = Demo(x, "--overlay", "--rescale", "2")
        try:
            main = demo.main
            overlay = x.wait_window(OVERLAY)
            check((overlay["x"], overlay["y"], overlay["width"], overlay["height"]) == (1440 - 366, 140, 354, 138),
                  "at scale 1 the overlay is 354 x 138 at (1074, 140): %s" % overlay)
            demo.click_item("click-me")
            demo.wait_for_line("^SCALE 2$")
            wait_until(lambda: len(demo.lines("out", "^ITEM click-me ")) == 2, 10, "the items at scale 2")
            left, top, width, height = (int(n) for n in demo.lines("out", "^ITEM click-me ")[-1].split()[2:])
            check((left, top, width, height) == (40, 40, 280, 72), "the button at twice its size: %s" %
                  ((left, top, width, height),))
            # The monitor is 720 points wide at scale 2.
            overlay = wait_until(lambda: (lambda w: w if w and w["viewable"] and w["width"] == 708 else None)(
                x.window(OVERLAY)), 20, "the overlay at scale 2")
            check((overlay["x"], overlay["y"], overlay["height"]) == (1440 - 732, 280, 276),
                  "overlay 708 x 276 at (708, 280): %s" % overlay)
            hints = x.property(main["id"], "WM_NORMAL_HINTS")
            check("minimum size: 840 by 600" in hints, "minimum inner size 840 x 600: %s" % hints.strip())
            wait_until(lambda: (lambda w: w and (w["width"], w["height"]) == (920, 1200))(x.window(MAIN)), 20,
                       "the main window at 460 x 600 points, 920 x 1200 pixels")

            def label():
                shot = x.screenshot()
                rows = [y for y in range(top, top + height)
                        if any(min(shot.pixel(c, y)) > 200 for c in range(left, left + width))]
                return rows if len(rows) >= 18 else None
            rows = wait_until(label, 20, "the button's label at twice its size")
            check(len(rows) <= 32, "the label %d pixels tall" % len(rows))

            # The overlay paints its plates at the new size, and its text from
            # its renderer's new copy of the font texture.
            def plates():
                shot = x.screenshot()
                second = shot.pixel(overlay["x"] + 300, overlay["y"] + 148 + 120)
                text = shot.count(overlay["x"] + 32, overlay["y"] + 48, 200, 40, lambda r, g, b: min(r, g, b) > 200)
                return (second, text) if near(second, (17, 17, 17), 4) and text > 60 else None
            wait_until(plates, 20, "the overlay's second plate and its text at scale 2")
            status = demo.close()
        finally:
            demo.stop()
    check_clean_end(demo, status)


def case_no_display():
    for display in (None, ":65000"):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        if display:
            env["DISPLAY"] = display
        done = subprocess.run([DEMO], env=env, capture_output=True, text=True, timeout=60)
        what = "DISPLAY=%s" % display if display else "DISPLAY unset"
        check(done.returncode == 1, "%s: status 1 (%s)" % (what, done.returncode))
        check(done.stdout == "", "%s: the application never ran: %r" % (what, done.stdout))
        check(re.fullmatch(r"shell error: X11: .*display.*\n", done.stderr, re.I) is not None,
              "%s: the window system's reason: %r" % (what, done.stderr))


def main():
    if len(sys.argv) != 3 or "case_" + sys.argv[2] not in globals():
        print(__doc__)
        return 2
    if not XDisplay.available(dpi=sys.argv[2].startswith("content_scale")):
        print("Xvfb, x11-utils, x11-xserver-utils, xdotool or imagemagick is not installed")
        return SKIP
    return run_case(globals()["case_" + sys.argv[2]])


if __name__ == "__main__":
    sys.exit(main())
