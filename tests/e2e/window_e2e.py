#!/usr/bin/env python3
"""End-to-end checks of the real program's windows, as a user sees them: the
main window and the singers overlay on a private Xvfb display (1920 x 1080,
no window manager, xcompmgr for the overlay's transparency), two simulated
phones streaming tones, the sound recorded from a PulseAudio null sink's
monitor; and the error window of a start-up failure.

    window_e2e.py PROGRAM TOOLS_DIR SHOTS_DIR CASE

CASE is one of the functions named case_* below. Each run has a network
namespace of its own (port 50505), its own display, sound server,
application-data folder and computer name. The screenshots each case takes
are kept in SHOTS_DIR as PNG files, to be looked at. Exits 77 (skipped)
without unshare, PulseAudio, Xvfb or the X utilities.

The widgets are found on the screenshots by the colours of the toolkit's
default theme, so the checks follow the layout rather than fixed positions.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from program_harness import (SKIP, CaseWorld, Program, check, fail, own_network, phone_args, program_env, run_case,  # noqa: E402
                             wait_until)
from pulse_server import PulseServer  # noqa: E402
from x_display import XDisplay, near  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "tamble-wick"
TOOLS = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else "."
SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else "."
PHONE_SIM = os.path.join(TOOLS, "tw-phone-sim")
NET_DRIVER = os.path.join(TOOLS, "tw-net-driver")
TW_X11 = os.path.join(TOOLS, "tw-x11")

WIDTH, HEIGHT = 1920, 1080
NAME = "WINDOW-E2E"
MAIN, OVERLAY = "Tamblewick", "Tamblewick singers"
RATE = 48000
FATAL = ("Can't listen on UDP port 50505: Address already in use (os error 98). "
         "Is Tamblewick already running?")

# Colours as they reach the screen (the panel's own, and the theme's widgets
# over the panel background).
GREEN, ORANGE = (52, 199, 89), (255, 159, 10)
BUTTON = (34, 68, 108)
SLIDER_GRAB = (61, 133, 224)
CHECK_MARK = (66, 150, 250)


# --- pixels -----------------------------------------------------------------

def regions(shot, box, colour, tolerance=4, min_pixels=4):
    """Bounding boxes (left, top, right, bottom) of the connected areas of
    colour inside box (left, top, width, height), top to bottom."""
    left, top, width, height = box
    hits = {(x, y) for y in range(top, top + height) for x in range(left, left + width)
            if near(shot.pixel(x, y), colour, tolerance)}
    found = []
    while hits:
        stack = [hits.pop()]
        xs, ys = [], []
        while stack:
            x, y = stack.pop()
            xs.append(x)
            ys.append(y)
            for n in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if n in hits:
                    hits.remove(n)
                    stack.append(n)
        if len(xs) >= min_pixels:
            found.append((min(xs), min(ys), max(xs), max(ys)))
    return sorted(found, key=lambda r: (r[1], r[0]))


def centre(region):
    return ((region[0] + region[2]) // 2, (region[1] + region[3]) // 2)


def save_shot(x, name):
    """Keeps the screen as SHOTS/name.png and returns its pixels."""
    shot = x.screenshot()
    os.makedirs(SHOTS, exist_ok=True)
    ppm = os.path.join(SHOTS, name + ".ppm")
    with open(ppm, "wb") as f:
        f.write(shot.raw)
    subprocess.run(["convert", ppm, os.path.join(SHOTS, name + ".png")], check=True, timeout=60)
    os.remove(ppm)
    print("screenshot: %s" % os.path.join(SHOTS, name + ".png"), flush=True)
    return shot


# --- the world of one case --------------------------------------------------

class WindowRun(CaseWorld):
    """A display with a compositor, a private sound server recording its
    sink's monitor, an application-data folder, and the program with its
    window open."""

    def __init__(self, width=WIDTH, height=HEIGHT, dpi=None):
        self.x = XDisplay(width, height, dpi)
        try:
            self.x.start()
            self.x.start_compositor(TW_X11)
            super().__init__("tw-window-e2e-")
        except BaseException:
            self.x.stop()
            raise
        self.env = program_env(self.pulse.env, self.appdata, NAME)
        self.env.update({k: v for k, v in self.x.program_env(PROGRAM).items()
                         if k in ("DISPLAY", "LD_PRELOAD", "ASAN_OPTIONS")})

    def start_program(self, *args):
        return self.start(PROGRAM, args, self.env)

    def start_phone(self, phone, tone, seconds=120):
        return self.helper(phone_args(PHONE_SIM, phone, tone, seconds), self.env)

    def recent_rms(self, seconds=0.5):
        """RMS of the left channel over the newest seconds of the recording."""
        frames = int(seconds * RATE)
        with open(self.capture.path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell() // 8 * 8
            f.seek(max(0, size - frames * 8))
            data = f.read(frames * 8)
        import array
        samples = array.array("f")
        samples.frombytes(data[: len(data) // 8 * 8])
        left = samples[0::2]
        return math.sqrt(sum(v * v for v in left) / max(1, len(left)))

    def close(self):
        try:
            super().close()
        finally:
            self.x.stop()


def main_box(win):
    return (win["x"], win["y"], win["width"], win["height"])


def header_rows(shot, win, scale=1.0):
    """The status dots of the listed phones, top to bottom (a meter can be
    as green, but not as small)."""
    return [r for r in regions(shot, main_box(win), GREEN, tolerance=6, min_pixels=20)
            if r[2] - r[0] < 12 * scale and r[3] - r[1] < 12 * scale]


def hide_button(shot, win, dot):
    """The "Hide"/"Show" button on the header row of a status dot: the
    rightmost button-coloured area level with the dot."""
    row = (win["x"], dot[1] - 8, win["width"], dot[3] - dot[1] + 16)
    buttons = [r for r in regions(shot, row, BUTTON, tolerance=6, min_pixels=30) if r[0] > dot[2] + 200]
    if not buttons:
        fail("no Hide button level with the status dot at %r" % (dot,))
    return max(buttons, key=lambda r: r[0])


def slider_grabs(shot, win):
    return regions(shot, main_box(win), SLIDER_GRAB, tolerance=6, min_pixels=20)


# --- cases ------------------------------------------------------------------

def case_main_window():
    """The main window before and with two phones; the overlay with its two
    rows, its place, its window states and its click-through; the volume
    slider, the nickname field, "Hide" and the overlay checkbox as a user
    works them; and the closing of the window with its final save."""
    with WindowRun() as run:
        prog = run.start_program()
        prog.wait_for_line("^listening ")
        main = run.x.wait_window(MAIN, timeout=30)
        check((main["width"], main["height"]) == (460, 600), "main window inner size 460 x 600: %r" % (main,))

        # Before any phone: the waiting row's orange dot, no green one.
        shot = wait_until(lambda: (lambda s: s if regions(s, main_box(main), ORANGE, 6, 20) else None)(
            run.x.screenshot()), 20, "the waiting row's orange dot")
        save_shot(run.x, "window-waiting")
        check(not header_rows(shot, main), "no phone row before a phone streams")

        # The first phone: its row, then the volume slider moved to its
        # left end lowers what the sink plays.
        run.start_phone("a1", 440)
        prog.wait_for_line(r"^phone a1 \u2192 slot 0 ")
        run.x.wait_window(OVERLAY, timeout=20)
        shot = wait_until(lambda: (lambda s: s if header_rows(s, main) else None)(run.x.screenshot()), 20,
                          "the first phone's green dot")
        dot = header_rows(shot, main)[0]
        grab = [g for g in slider_grabs(shot, main) if g[1] > dot[3]][0]
        # The tone at full level on the sink, the auto-level settled on it.
        before = wait_until(lambda: (lambda r: r if r > 0.1 else None)(run.recent_rms()), 20, "the tone on the sink")
        time.sleep(1.0)
        before = run.recent_rms()
        gx, gy = centre(grab)
        run.x.run(["xdotool", "mousemove", str(gx), str(gy), "mousedown", "1"])
        for step in range(1, 11):
            run.x.run(["xdotool", "mousemove", str(gx - (gx - main["x"]) * step // 10), str(gy)])
            time.sleep(0.05)
        run.x.run(["xdotool", "mouseup", "1"])
        wait_until(lambda: (run.settings_json() or {}).get("dev.a1.volume") == -12, 10,
                   "dev.a1.volume -12 in settings.json")
        time.sleep(1.0)
        after = run.recent_rms()
        drop = 20 * math.log10(before / max(after, 1e-9))
        print("volume slider: RMS %.4f -> %.4f (%.1f dB lower)" % (before, after, drop), flush=True)
        check(drop > 12, "the sink plays the phone at least 12 dB lower after the slider went to -12 dB")

        # A nickname typed into the phone's field reaches the file within
        # about a second of the last keystroke.
        nick = regions(run.x.screenshot(), (dot[2] + 4, dot[1] - 8, 150, dot[3] - dot[1] + 16), (28, 46, 72), 6, 50)
        check(bool(nick), "the nickname field beside the dot")
        run.x.click(*centre(nick[0]))
        # Keys held as a hand holds them: the toolkit reads key states once
        # a frame, so a press and release within one frame would be lost.
        run.x.run(["xdotool", "keydown", "ctrl+a", "sleep", "0.2", "keyup", "ctrl+a"])
        run.x.run(["xdotool", "type", "--delay", "50", "Alto"])
        typed = time.monotonic()
        wait_until(lambda: (run.settings_json() or {}).get("nick.a1") == "Alto", 10, 'nick.a1 "Alto" in settings.json')
        print("nickname in settings.json %.2f s after the last keystroke" % (time.monotonic() - typed), flush=True)

        # The second phone: two rows in the main window and in the overlay.
        run.start_phone("b2", 660)
        prog.wait_for_line(r"^phone b2 \u2192 slot 1 ")
        overlay = wait_until(lambda: (lambda w: w if w and w["viewable"] and w["height"] == 138 else None)(
            run.x.window(OVERLAY)), 20, "the overlay with two rows")
        check((overlay["x"], overlay["y"], overlay["width"]) == (WIDTH - 366, 140, 354),
              "overlay at x = %d, y = 140, 354 wide: %r" % (WIDTH - 366, overlay))
        states = run.x.property(overlay["id"], "_NET_WM_STATE")
        check("_NET_WM_STATE_SKIP_TASKBAR" in states and "_NET_WM_STATE_ABOVE" in states,
              "overlay above all windows and out of the taskbar: %s" % states.strip())
        run.x.run(["xdotool", "mousemove", "900", "900"])
        time.sleep(1.0)  # the new row's 0.7 s fade-in
        shot = save_shot(run.x, "window-two-phones")
        check(len(header_rows(shot, main)) == 2, "two green status dots in the main window")
        # Each overlay row: its plate over the screen behind it, and the
        # waveform's light cyan to mint bars.
        behind = shot.pixel(overlay["x"] - 4, overlay["y"] + 200)
        plate = tuple(round(20 * 217 / 255 + c * (1 - 217 / 255)) for c in behind)
        for row in range(2):
            top = overlay["y"] + 74 * row
            check(near(shot.pixel(overlay["x"] + 6, top + 32), plate, 3),
                  "row %d's plate is (20, 20, 20) at alpha 217 over %r: %r" % (
                      row + 1, behind, shot.pixel(overlay["x"] + 6, top + 32)))
            bars = shot.count(overlay["x"] + 138, top + 10, 200, 44,
                              lambda r, g, b: g > r + 60 and b > r + 30)
            check(bars > 200, "row %d shows the waveform's bars (%d pixels)" % (row + 1, bars))
        check(near(shot.pixel(overlay["x"] + 2, overlay["y"] + 2), behind, 3),
              "outside the rounded corner the overlay shows what lies behind it")

        # Click-through: with the main window under the overlay, a click on
        # the overlay reaches the first phone's "Hide" button.
        hide = hide_button(shot, main, header_rows(shot, main)[0])
        rel = (centre(hide)[0] - main["x"], centre(hide)[1] - main["y"])
        grabs_before = len(slider_grabs(shot, main))
        run.x.run(["xdotool", "windowmove", main["id"], str(WIDTH - 460), "100"])
        moved = wait_until(lambda: (lambda w: w if w["x"] == WIDTH - 460 else None)(run.x.window(MAIN)), 10,
                           "the main window under the overlay")
        target = (moved["x"] + rel[0], moved["y"] + rel[1])
        check(overlay["x"] <= target[0] < overlay["x"] + 354 and overlay["y"] <= target[1] < overlay["y"] + 138,
              "the Hide button at %r lies under the overlay" % (target,))
        run.x.click(*target)
        run.x.run(["xdotool", "mousemove", "900", "900"])
        run.x.run(["xdotool", "windowmove", main["id"], "0", "0"])
        main = wait_until(lambda: (lambda w: w if w["x"] == 0 else None)(run.x.window(MAIN)), 10,
                          "the main window back at the corner")
        shot = wait_until(lambda: (lambda s: s if len(slider_grabs(s, main)) < grabs_before else None)(
            run.x.screenshot()), 10, "the first phone's controls gone after the click through the overlay")
        save_shot(run.x, "window-first-hidden")
        check(run.x.window(MAIN) is not None, "the click went through the overlay to the main window")

        # Hide the second phone too; then the overlay checkbox is in view:
        # unticking it takes the overlay away and stores the choice.
        run.x.click(*centre(hide_button(shot, main, header_rows(shot, main)[1])))
        run.x.run(["xdotool", "mousemove", "900", "900"])
        # (A hovered button takes the tick's colour until the pointer has
        # left and the window has drawn again.)
        box = wait_until(lambda: (lambda r: r if len(r) == 1 else None)(
            regions(run.x.screenshot(), main_box(main), CHECK_MARK, 6, 10)), 10,
            "one ticked checkbox, the overlay's, once both phones are hidden")
        run.x.click(*centre(box[0]))
        run.x.run(["xdotool", "mousemove", "900", "900"])
        wait_until(lambda: not (run.x.window(OVERLAY) or {}).get("viewable", False), 10, "the overlay gone")
        wait_until(lambda: (run.settings_json() or {}).get("overlay") is False, 10, "overlay false in settings.json")
        save_shot(run.x, "window-overlay-off")

        # Closing the window shuts the program down in order: status 0 and
        # the settings on disk.
        status = run.x.close_and_wait(TW_X11, main["id"], prog, 30)
        check(status == 0, "status 0 after the window closed (%r)" % status)
        check(prog.lines("err") == [], "nothing on standard error: %r" % prog.lines("err"))
        saved = run.settings_json() or {}
        check(saved.get("nick.a1") == "Alto" and saved.get("dev.a1.volume") == -12 and saved.get("overlay") is False,
              "settings.json keeps the nickname, the volume and the overlay choice: %r" % saved)


def case_names():
    """Nicknames in Cyrillic, Greek, CJK and with an emoji, saved before the
    phones come: the main window's fields and the overlay's rows draw them
    with the system's fonts where the embedded one lacks a character (the
    screenshot "window-names" is there to be looked at)."""
    names = {"c3": "\u0418\u0440\u0438\u043d\u0430 \u674e Zo\u00eb",
             "d4": "\u0396\u03c9\u03ae \U0001F3A4 \u2605"}
    with WindowRun() as run:
        os.makedirs(os.path.dirname(run.settings))
        with open(run.settings, "w", encoding="utf-8") as f:
            json.dump({"nick." + phone: name for phone, name in names.items()}, f, ensure_ascii=False)
        prog = run.start_program()
        prog.wait_for_line("^listening ")
        main = run.x.wait_window(MAIN, timeout=30)
        run.start_phone("c3", 440)
        run.start_phone("d4", 660)
        overlay = wait_until(lambda: (lambda w: w if w and w["viewable"] and w["height"] == 138 else None)(
            run.x.window(OVERLAY)), 30, "the overlay with two rows")
        run.x.run(["xdotool", "mousemove", "900", "900"])
        shot = wait_until(lambda: (lambda s: s if len(header_rows(s, main)) == 2 else None)(run.x.screenshot()), 20,
                          "two green status dots in the main window")
        time.sleep(1.0)  # the rows' 0.7 s fade-in
        shot = save_shot(run.x, "window-names")
        for row, dot in enumerate(header_rows(shot, main)):
            # The name's light text inside the nickname field beside the dot.
            text = shot.count(dot[2] + 8, dot[1] - 6, 125, dot[3] - dot[1] + 12,
                              lambda r, g, b: min(r, g, b) > 150)
            check(text > 40, "phone %d's nickname drawn in its field (%d light pixels)" % (row + 1, text))
        for row in range(2):
            top = overlay["y"] + 74 * row
            text = shot.count(overlay["x"] + 16, top + 16, 110, 32, lambda r, g, b: min(r, g, b) > 200)
            check(text > 40, "overlay row %d draws its name (%d white pixels)" % (row + 1, text))
        check(prog.lines("err") == [], "nothing on standard error: %r" % prog.lines("err"))


def error_window_case(how, dpi=None):
    """A second copy (port 50505 already taken): the message on standard
    error, the error window, and status 1 however the window ends."""
    holder = None
    x = XDisplay(WIDTH, HEIGHT, dpi)
    scale = (dpi or 96) / 96.0
    appdata = tempfile.mkdtemp(prefix="tw-window-e2e-")
    try:
        holder = Program(NET_DRIVER, ["--port", "50505"], dict(os.environ))
        holder.wait_for_line("ready")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(APPDATA=appdata, COMPUTERNAME=NAME, PULSE_SERVER="unix:/nonexistent", JACK_NO_START_SERVER="1")
        if how != "no_display":
            x.start()
            env.update({k: v for k, v in x.program_env(PROGRAM).items()
                        if k in ("DISPLAY", "LD_PRELOAD", "ASAN_OPTIONS")})
        started = time.monotonic()
        prog = Program(PROGRAM, [], env)
        try:
            if how == "no_display":
                status = prog.wait_end(30, "it found no display")
                print("ended %.2f s after its start" % (time.monotonic() - started), flush=True)
            else:
                win = x.wait_window(MAIN, timeout=30)
                size = (round(420 * scale), round(140 * scale))
                check((win["width"], win["height"]) == size, "error window inner size %d x %d: %r" % (size + (win,)))
                shot = wait_until(lambda: (lambda s: s if regions(s, main_box(win), BUTTON, 6, 30) else None)(
                    x.screenshot()), 20, "the Quit button")
                # (The button's colour also shows inside the letters' loops.)
                found = regions(shot, main_box(win), BUTTON, 6, 30)
                quit_button = [r for r in found if not any(
                    o != r and o[0] <= r[0] and o[1] <= r[1] and o[2] >= r[2] and o[3] >= r[3] for o in found)]
                check(len(quit_button) == 1, "one button, Quit: %r" % (quit_button,))
                if how == "quit":
                    save_shot(x, "error-window" if dpi is None else "error-window-dpi%d" % dpi)
                    x.click(*centre(quit_button[0]))
                else:
                    x.close_window(TW_X11, win["id"], "the error window")
                status = prog.wait_end(30, "the error window")
            prog.stop()
        finally:
            prog.stop()
        check(status == 1, "status 1 (%r)" % status)
        check(prog.lines("err") == [FATAL], "the message on standard error: %r" % prog.lines("err"))
        check(prog.lines("out") == [], "nothing on standard output: %r" % prog.lines("out"))
        check(not os.path.exists(os.path.join(appdata, "Tamblewick")), "nothing saved")
    finally:
        if holder is not None:
            holder.stop()
        x.stop()
        shutil.rmtree(appdata, ignore_errors=True)


def case_error_window_quit():
    error_window_case("quit")


def case_error_window_quit_192():
    error_window_case("quit", 192)


def scaled_main_window(dpi, width, height):
    """The main window and the overlay with two phones at Xft.dpi = dpi:
    sizes and places in points times dpi / 96, the text drawn at that size."""
    scale = dpi / 96.0

    def px(points):
        return int(round(points * scale))
    with WindowRun(width, height, dpi) as run:
        prog = run.start_program()
        prog.wait_for_line("^listening ")
        main = run.x.wait_window(MAIN, timeout=30)
        check((main["width"], main["height"]) == (px(460), px(600)),
              "main window %d x %d pixels: %r" % (px(460), px(600), main))
        hints = run.x.property(main["id"], "WM_NORMAL_HINTS")
        check("minimum size: %d by %d" % (px(420), px(300)) in hints,
              "minimum inner size %d x %d: %s" % (px(420), px(300), hints.strip()))

        run.start_phone("a1", 440)
        prog.wait_for_line(r"^phone a1 \u2192 slot 0 ")
        run.start_phone("b2", 660)
        prog.wait_for_line(r"^phone b2 \u2192 slot 1 ")
        overlay = wait_until(lambda: (lambda w: w if w and w["viewable"] and w["height"] == px(138) else None)(
            run.x.window(OVERLAY)), 20, "the overlay with two rows")
        want = (width - px(366), px(140), px(354))
        check((overlay["x"], overlay["y"], overlay["width"]) == want,
              "overlay %d pixels wide at (%d, %d): %r" % (want[2], want[0], want[1], overlay))
        run.x.run(["xdotool", "mousemove", str(width // 2), str(height - 20)])
        time.sleep(1.0)  # the new row's 0.7 s fade-in
        # The dots sit at the panel's left edge: only that strip is searched
        # (a whole large screenshot takes too long to walk in Python).
        strip = dict(main, width=px(40))
        shot = wait_until(lambda: (lambda s: s if len(header_rows(s, strip, scale)) == 2 else None)(
            run.x.screenshot()), 30, "two green status dots")
        shot = save_shot(run.x, "window-dpi%d" % dpi)

        dots = header_rows(shot, strip, scale)
        for dot in dots:
            across = dot[2] - dot[0] + 1
            check(abs(across - 10 * scale) <= 2, "a status dot %d pixels across (10 points)" % across)
        behind = shot.pixel(overlay["x"] - 4, overlay["y"] + px(200))
        plate = tuple(round(20 * 217 / 255 + c * (1 - 217 / 255)) for c in behind)
        for row in range(2):
            top = overlay["y"] + px(74) * row
            check(near(shot.pixel(overlay["x"] + px(6), top + px(32)), plate, 3),
                  "row %d's plate over %r: %r" % (row + 1, behind, shot.pixel(overlay["x"] + px(6), top + px(32))))
            bars = shot.count(overlay["x"] + px(138), top + px(10), px(200), px(44),
                              lambda r, g, b: g > r + 60 and b > r + 30)
            check(bars > 200 * scale * scale, "row %d shows the waveform's bars (%d pixels)" % (row + 1, bars))
            # The name: white text at 17 points, 16 points from the plate's
            # left edge.
            name_rows = [y for y in range(top, top + px(64))
                         if any(min(shot.pixel(c, y)) > 200 for c in range(overlay["x"] + px(10), overlay["x"] + px(120)))]
            check(name_rows and 10 * scale <= len(name_rows) <= 20 * scale,
                  "row %d's name %d pixels tall" % (row + 1, len(name_rows)))
        check(near(shot.pixel(overlay["x"] + 1, overlay["y"] + 1), behind, 3),
              "outside the rounded corner the overlay shows what lies behind it")

        status = run.x.close_and_wait(TW_X11, main["id"], prog, 30)
        check(status == 0, "status 0 after the window closed (%r)" % status)
        check(prog.lines("err") == [], "nothing on standard error: %r" % prog.lines("err"))


def case_main_window_96():
    scaled_main_window(96, 1920, 1080)


def case_main_window_144():
    scaled_main_window(144, 1920, 1080)


def case_main_window_192():
    scaled_main_window(192, 2560, 1440)


def case_error_window_closed():
    error_window_case("closed")


def case_error_without_display():
    error_window_case("no_display")


def main():
    if len(sys.argv) != 5 or "case_" + sys.argv[4] not in globals():
        print(__doc__)
        return 2
    if not XDisplay.available(dpi=sys.argv[4][-1].isdigit()):
        print("Xvfb or the X utilities are not installed")
        return SKIP
    if (sys.argv[4].startswith("main_window") or sys.argv[4] == "names") and not PulseServer.available():
        print("pulseaudio or its utilities are not installed")
        return SKIP
    own_network()
    return run_case(globals()["case_" + sys.argv[4]])


if __name__ == "__main__":
    sys.exit(main())
