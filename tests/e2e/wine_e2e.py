#!/usr/bin/env python3
"""End-to-end checks of the Windows build of the program under Wine, beside
the native phone simulator: the headless program playing a phone's tone on
a PulseAudio null sink at 48, 44.1 and 96 kHz, a second copy refused by the
port, the windows with two phones on the stage's display, and the sound
server dying under the running program.

    wine_e2e.py PROGRAM_EXE WINE_RUNNER NATIVE_TOOLS_DIR SHOTS_DIR CASE

CASE is one of the functions named case_* below. The cases run in a Wine
stage (wine_stage.py): its network namespace, its prefix with one
wineserver, its display. Run inside a stage, they use it and, sharing its
port 50505 and its application-data folder, run one after another; run
alone, each makes a stage of its own first. Each case has its own
PulseAudio server. The screenshots are kept in SHOTS_DIR as PNG files.
Exits 77 (skipped) without PulseAudio, Wine or the native tools, or 1
(failed) for the same reasons when the environment variable CI is set.
"""
import math
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from program_harness import (CaseWorld, check, fail, phone_args, run_case, run_tool, skip_status, stop_process,  # noqa: E402
                             wait_until)
from program_e2e import ADVERTISING, joined_line, stats_of, tone_figures, unexpected  # noqa: E402
from pulse_server import PulseServer  # noqa: E402
import wine_stage  # noqa: E402
import window_e2e  # noqa: E402
from window_e2e import BUTTON, CHECK_MARK, SLIDER_GRAB, centre, header_rows, main_box, regions  # noqa: E402
from x_display import XDisplay  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "tamble-wick.exe"
WINE_RUN = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else "wine-run.sh"
TOOLS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else "."
SHOTS = window_e2e.SHOTS = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else "."
PHONE_SIM = os.path.join(TOOLS, "tw-phone-sim")
TW_X11 = os.path.join(TOOLS, "tw-x11")
# The Windows tool that reads and dismisses a message box, beside the program.
DIALOG = os.path.join(os.path.dirname(os.path.dirname(PROGRAM)), "tests", "tools", "tw-win-dialog.exe")

RATE = 48000
# Wine's default output: its PulseAudio device, whatever the sink is called,
# at the rate the sink runs at.
OUTPUT_LINE = "output: PulseAudio @ %d Hz, 2 ch, buffer 128 frames"
FATAL = re.compile(r"^Can't listen on UDP port 50505: (.+)\. Is Tamblewick already running\?$")
OS_ERROR = re.compile(r"\(os error (\d+)\)$")
WSAEADDRINUSE = 10048
MAIN, OVERLAY = "Tamblewick", "Tamblewick singers"
# Wine takes this long to start a program with its server running; the
# first program of a stage also starts Wine's own services.
START = 60


def listening_line():
    # Wine sets COMPUTERNAME from the host name, as Windows sets its own.
    return 'listening on udp :50505 as "%s"' % os.environ["TW_WINE_COMPUTERNAME"]


class WineRun(CaseWorld):
    """One case's world: a private sound server recording its sink's monitor,
    and the prefix's application-data folder without our settings (the
    stage's prefix, shared by the cases, one at a time)."""

    def __init__(self, settings_json=None, display=False, rate=RATE):
        super().__init__("tw-wine-e2e-", settings_json, appdata=os.environ["TW_WINE_APPDATA"], rate=rate)
        # The sound server's variables and the stage's; no display unless
        # asked for. (Wine sets APPDATA and COMPUTERNAME itself.)
        self.env = {k: v for k, v in self.pulse.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.x = None
        if display:
            if not os.environ.get("DISPLAY"):
                self.close()
                fail("the stage has no display")
            self.x = XDisplay(wine_stage.WIDTH, wine_stage.HEIGHT).attach(os.environ["DISPLAY"])
            self.env["DISPLAY"] = os.environ["DISPLAY"]

    def start_program(self, *args):
        return self.start(WINE_RUN, [PROGRAM, *args], self.env, cwd=self.dir)

    def helper(self, args):
        return super().helper(args, self.env)

    def close(self):
        try:
            super().close()
        finally:
            if self.x is not None and self.x.compositor is not None:
                # Ours, on the stage's display, which the next case shares.
                stop_process(self.x.compositor)
                self.x.compositor = None


def check_start_lines(out, rate=RATE):
    """The output line and the listening line, each once, in their order; the
    DNS-SD responder runs on the namespace's loopback, so no failure line."""
    outputs = [l for l in out if l.startswith("output: ")]
    listens = [l for l in out if l.startswith("listening on ")]
    check(outputs == [OUTPUT_LINE % rate], "the output line: %r" % outputs)
    check(not [l for l in out if ADVERTISING.match(l)], "no advertising-failure line")
    check(listens == [listening_line()], "the listening line: %r" % listens)
    check(out.index(outputs[0]) < out.index(listens[0]), "output, then listening")


# --- cases ------------------------------------------------------------------

def case_headless():
    """A phone's tone plays with its saved volume; the console says what
    happened; the settings file stays as it was."""
    headless_tone(RATE)


def case_device_at_44100():
    """A device running at 44.1 kHz: the stream opens at the device's own
    rate and the program's resampler brings the tone there, at its pitch and
    level."""
    headless_tone(44100)


def case_device_at_96000():
    """The same with a device at 96 kHz."""
    headless_tone(96000)


def headless_tone(rate):
    phone, volume = "9f3a2c", -3
    saved = '{\n  "dev.%s.volume": %d\n}\n' % (phone, volume)
    with WineRun(saved, rate=rate) as run:
        before = os.stat(run.settings)
        prog = run.start_program("--headless")
        prog.wait_for_line("^listening ", timeout=START)
        # 3 s of a 440 Hz sine at 0.3, 480 samples every 10 ms, from the
        # native simulator over loopback.
        run_tool([PHONE_SIM, "--host", "127.0.0.1", "--port", "50505", "--id", phone, "--duration", "3",
                  "--quiet"], run.env)
        prog.wait_for_line(r"^\[0\] pkts/s ", count=2)
        recorded = run.capture.frames_so_far()
        wait_until(lambda: run.capture.frames_so_far() > recorded + rate // 2, 20, "0.5 s more of recording")
        prog.stop()
        frames = run.capture.stop()
        after = os.stat(run.settings)
        with open(run.settings) as f:
            content = f.read()
        files = sorted(os.listdir(run.folder))

    out, err = prog.lines("out"), prog.lines("err")
    check(err == [], "nothing on standard error: %r" % err)
    check_start_lines(out, rate)
    joined = [l for l in out if l.startswith("phone ")]
    check(joined == [joined_line(phone, "127.0.0.1", volume=str(volume))], "the joined line: %r" % joined)
    rows = stats_of(prog)
    check(rows and all(m.group(1) == "0" and m.group(3) == "480" and m.group(9) == "" for m in rows),
          "statistics lines for slot 0 only, 480 frames a datagram: %r" % [m.group(0) for m in rows])
    check(unexpected(out) == [], "nothing else on standard output: %r" % unexpected(out))
    check(content == saved and after.st_mtime_ns == before.st_mtime_ns, "settings.json untouched")
    check(files == ["settings.json"], "no file added beside it: %r" % files)
    # The same chain as natively: -21.9 dBFS RMS on the left and -21.5 on
    # the right at volume -3 (see program_e2e.py), +-3 dB.
    for channel, name, expected_db in ((0, "left", -21.9), (1, "right", -21.5)):
        low, high = 10 ** ((expected_db - 3) / 20), 10 ** ((expected_db + 3) / 20)
        rms, hz, periods = tone_figures([f[channel] for f in frames], block=rate // 50, rate=rate)
        print("%s: RMS %.4f (%.1f dBFS), %.1f Hz, over %d whole periods" % (
            name, rms, 20 * math.log10(rms), hz, periods))
        check(low <= rms <= high, "%s channel level %.4f within %.4f .. %.4f" % (name, rms, low, high))
        check(435 <= hz <= 445, "%s channel carries the 440 Hz tone (%.1f Hz)" % (name, hz))


def case_second_instance():
    """A second copy while the first holds port 50505: the one fatal line,
    with Winsock's own text and number, and status 1; the first goes on."""
    with WineRun() as run:
        first = run.start_program("--headless")
        first.wait_for_line("^listening ", timeout=START)
        second = run.start_program("--headless")
        status = second.wait_end(START, "it met the taken port")
        alive = first.alive()
        first.stop()

    err, out = second.lines("err"), second.lines("out")
    print("standard error: %r" % err)
    check(status == 1, "status 1 (%r)" % status)
    check(len(err) == 1 and FATAL.match(err[0]), "exactly the fatal line on standard error: %r" % err)
    reason = FATAL.match(err[0]).group(1)
    number = OS_ERROR.search(reason)
    check(number is None or int(number.group(1)) == WSAEADDRINUSE,
          "Winsock's number for an address in use: %r" % reason)
    check("os error 98" not in reason, "not Linux's error: %r" % reason)
    check(out == [], "nothing on standard output: %r" % out)
    check(alive, "the first copy kept running")
    check(not os.path.exists(run.folder), "nothing saved")


def case_windowed():
    """The main window and the overlay with two phones on the stage's
    display, and the closing of the window with its final save."""
    with WineRun(display=True) as run:
        x = run.x
        # A compositor, as every Windows desktop since 8 has: it fills the
        # bare screen with grey, the desktop the overlay should show through.
        x.start_compositor(TW_X11)
        prog = run.start_program()
        prog.wait_for_line("^listening ", timeout=START)
        main = x.wait_window(MAIN, timeout=START)
        run.helper(phone_args(PHONE_SIM, "a1", 440))
        prog.wait_for_line(r"^phone a1 \u2192 slot 0 ")
        run.helper(phone_args(PHONE_SIM, "b2", 660))
        prog.wait_for_line(r"^phone b2 \u2192 slot 1 ")
        overlay = wait_until(lambda: (lambda w: w if w and w["viewable"] and w["height"] >= 138 else None)(
            x.window(OVERLAY)), 30, "the overlay with two rows")
        main = x.wait_window(MAIN)
        x.run(["xdotool", "mousemove", str(overlay["x"] - 200), str(overlay["y"] + 400)])
        shot = wait_until(lambda: (lambda s: s if len(header_rows(s, main)) == 2 else None)(x.screenshot()), 20,
                          "two green status dots in the main window")
        time.sleep(1.0)  # the second row's 0.7 s fade-in
        shot = window_e2e.save_shot(x, "wine-window-two-phones")
        print("main window %r, overlay %r" % (main, overlay), flush=True)

        check(len(header_rows(shot, main)) == 2, "two green status dots in the main window")
        check(overlay["x"] + overlay["width"] <= x.width and overlay["x"] >= x.width - 400 and overlay["y"] <= 200,
              "the overlay near the top right: %r" % (overlay,))
        # The overlay's own alpha shows the desktop behind it: each plate is
        # its grey 20 at alpha 217 over the compositor's grey 128, and the
        # plates' rounded corners and the gap between them are the desktop.
        desktop = 128
        plate = round(20 * 217 / 255 + desktop * (1 - 217 / 255))
        left, right = overlay["x"], overlay["x"] + overlay["width"] - 1
        for row in range(2):
            top = overlay["y"] + 74 * row
            pixel = shot.pixel(overlay["x"] + 6, top + 32)
            check(all(abs(c - plate) <= 4 for c in pixel), "row %d's plate (%d grey): %r" % (row + 1, plate, pixel))
            for name, (px, py) in (("top-left", (left + 1, top + 1)), ("top-right", (right - 1, top + 1)),
                                   ("bottom-left", (left + 1, top + 62)), ("bottom-right", (right - 1, top + 62))):
                pixel = shot.pixel(px, py)
                check(all(abs(c - desktop) <= 4 for c in pixel),
                      "row %d's %s corner shows the desktop: %r" % (row + 1, name, pixel))
            bars = shot.count(overlay["x"] + 138, top + 10, 200, 44, lambda r, g, b: g > r + 60 and b > r + 30)
            check(bars > 200, "row %d shows the waveform's bars (%d pixels)" % (row + 1, bars))
        for px in (left + 20, left + 177, right - 20):
            pixel = shot.pixel(px, overlay["y"] + 69)
            check(all(abs(c - desktop) <= 4 for c in pixel), "the gap between the plates shows the desktop at x %d: %r"
                  % (px, pixel))
        # The theme's colours on the phones' controls: a Hide button on each
        # header row, slider grabs, and ticked checkboxes.
        box = main_box(main)
        check(len([r for r in regions(shot, box, BUTTON, 6, 30) if r[0] > header_rows(shot, main)[0][2] + 200]) >= 2,
              "the buttons' colour on both header rows")
        check(len(regions(shot, box, SLIDER_GRAB, 6, 10)) >= 4, "the sliders' grab colour")
        check(len(regions(shot, box, CHECK_MARK, 6, 10)) >= 2, "the ticks' colour")

        # A nickname typed into the first phone's field: keys reach the
        # window through Wine, and the settings file follows.
        dot = header_rows(shot, main)[0]
        nick = regions(shot, (dot[2] + 4, dot[1] - 8, 150, dot[3] - dot[1] + 16), (28, 46, 72), 6, 50)
        check(bool(nick), "the nickname field beside the first dot")
        x.click(*centre(nick[0]))
        # Keys held as a hand holds them: the toolkit reads key states once
        # a frame, so a press and release within one frame would be lost.
        x.run(["xdotool", "keydown", "ctrl+a", "sleep", "0.2", "keyup", "ctrl+a"])
        x.run(["xdotool", "type", "--delay", "50", "Alto"])
        wait_until(lambda: (run.settings_json() or {}).get("nick.a1") == "Alto", 20, 'nick.a1 "Alto" in settings.json')
        window_e2e.save_shot(x, "wine-window-nickname")

        # Closing the window shuts the program down in order.
        status = x.close_and_wait(TW_X11, main["id"], prog, START)
        saved = run.settings_json() or {}
        gone = x.window(MAIN) is None and x.window(OVERLAY) is None

    check(status == 0, "status 0 after the window closed (%r)" % status)
    check(prog.lines("err") == [], "nothing on standard error: %r" % prog.lines("err"))
    check_start_lines(prog.lines("out"))
    check(gone, "both windows gone")
    check(saved.get("nick.a1") == "Alto", "settings.json in the application-data folder keeps the nickname: %r" % saved)


def case_sound_server_dies():
    """The sound server dies under the running program, as when a headset is
    unplugged: the broken stream is reported on standard error, and closing
    the window still ends the program in order, with status 0."""
    with WineRun(display=True) as run:
        x = run.x
        prog = run.start_program()
        prog.wait_for_line("^listening ", timeout=START)
        main = x.wait_window(MAIN, timeout=START)
        run.helper(phone_args(PHONE_SIM, "a1", 440))
        prog.wait_for_line(r"^phone a1 \u2192 slot 0 ")
        frames = run.capture.frames_so_far()
        wait_until(lambda: run.capture.frames_so_far() > frames + RATE // 2, 20, "0.5 s of playing")
        sound = run.capture.stop()
        run.pulse.kill()
        killed = time.monotonic()
        prog.wait_for_line("^audio: ", stream="err", timeout=30)
        reported = time.monotonic() - killed
        alive = prog.alive()
        status = x.close_and_wait(TW_X11, main["id"], prog, START)

    err = prog.lines("err")
    print("reported %.1f s after the kill: %r" % (reported, err))
    check(max(abs(v) for f in sound[-RATE // 2:] for v in f) > 0.05, "the tone played before the kill")
    check(alive, "the program kept running")
    check(err and all(l.startswith("audio: ") for l in err), "only audio error lines on standard error: %r" % err)
    check(status == 0, "status 0 after the window closed (%r)" % status)
    check_start_lines(prog.lines("out"))


def set_log_pixels(env, dpi):
    """The display's dots per inch that Wine gives the programs started from
    now on (HKCU\\Control Panel\\Desktop, LogPixels); None takes the value
    away again (Wine's default, 96)."""
    key = r"HKCU\Control Panel\Desktop"
    args = (["reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"] if dpi else
            ["reg", "delete", key, "/v", "LogPixels", "/f"])
    done = subprocess.run([WINE_RUN] + args, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=START)
    if dpi and done.returncode != 0:
        fail("could not set LogPixels: %r" % done.stderr)


def case_windowed_192():
    """The windows at LogPixels 192, a content scale of 2: the main window
    920 x 1200 pixels, the overlay 708 pixels wide, 24 from the screen's
    right edge and 280 from its top, 276 high for two rows, and everything
    in them drawn at twice its size."""
    with WineRun(display=True) as run:
        set_log_pixels(run.env, 192)
        try:
            x = run.x
            prog = run.start_program()
            prog.wait_for_line("^listening ", timeout=START)
            main = x.wait_window(MAIN, timeout=START)
            # Without a window manager Wine draws the frame and title bar
            # inside the X window: its inner part is 920 x 1200.
            check(0 <= main["width"] - 920 <= 24 and 0 <= main["height"] - 1200 <= 64,
                  "main window 920 x 1200 pixels inside Wine's frame: %r" % (main,))
            for phone, tone, slot in (("a1", 440, 0), ("b2", 660, 1)):
                run.helper(phone_args(PHONE_SIM, phone, tone))
                prog.wait_for_line(r"^phone %s \u2192 slot %d " % (phone, slot))
            overlay = wait_until(lambda: (lambda w: w if w and w["viewable"] and w["height"] == 276 else None)(
                x.window(OVERLAY)), 30, "the overlay with two rows")
            check((overlay["x"], overlay["y"], overlay["width"]) == (x.width - 732, 280, 708),
                  "overlay 708 pixels wide at (%d, 280): %r" % (x.width - 732, overlay))
            # The part of the main window on the screen, its left strip where
            # the status dots are (a whole screenshot is slow to walk).
            main = x.wait_window(MAIN)
            shown = dict(main, width=80, height=min(main["height"], x.height - main["y"]))
            x.run(["xdotool", "mousemove", str(overlay["x"] - 200), str(x.height - 20)])
            wait_until(lambda: (lambda s: s if len(header_rows(s, shown, 2.0)) == 2 else None)(x.screenshot()), 30,
                       "two green status dots in the main window")
            time.sleep(1.0)  # the second row's 0.7 s fade-in
            shot = window_e2e.save_shot(x, "wine-window-dpi192")
            print("main window %r, overlay %r" % (main, overlay), flush=True)
            for dot in header_rows(shot, shown, 2.0):
                check(abs(dot[2] - dot[0] + 1 - 20) <= 2, "a status dot %d pixels across" % (dot[2] - dot[0] + 1))
            plate = round(20 * 217 / 255)
            for row in range(2):
                top = overlay["y"] + 148 * row
                pixel = shot.pixel(overlay["x"] + 12, top + 64)
                check(all(abs(c - plate) <= 3 for c in pixel), "row %d's plate (%d grey): %r" % (row + 1, plate, pixel))
                bars = shot.count(overlay["x"] + 276, top + 20, 400, 88, lambda r, g, b: g > r + 60 and b > r + 30)
                check(bars > 800, "row %d shows the waveform's bars (%d pixels)" % (row + 1, bars))

            status = x.close_and_wait(TW_X11, main["id"], prog, START)
        finally:
            set_log_pixels(run.env, None)
    check(status == 0, "status 0 after the window closed (%r)" % status)
    check(prog.lines("err") == [], "nothing on standard error: %r" % prog.lines("err"))


def case_no_opengl():
    """On a display without OpenGL neither the main window nor the error
    window can open: each message shows in the system's message box, with the
    text of its standard-error line, and the status is what it would be with
    the window: 0 after "window failed", 1 after a fatal error."""
    # The stage's size: Wine lays windows out on the desktop it started with.
    plain = XDisplay(wine_stage.WIDTH, wine_stage.HEIGHT, server_args=["-extension", "GLX"]).start()
    try:
        with WineRun() as run:
            run.env["DISPLAY"] = plain.display
            first = run.start_program()
            first.wait_for_line("^listening ", timeout=START)
            first.wait_for_line("^window failed: ", stream="err", timeout=START)
            box = plain.wait_window("Tamblewick", timeout=START)
            shot = plain.screenshot()
            os.makedirs(SHOTS, exist_ok=True)
            with open(os.path.join(SHOTS, "wine-no-opengl-window-failed.ppm"), "wb") as f:
                f.write(shot.raw)
            print("message box %r" % box, flush=True)
            check(100 <= box["width"] <= 900 and 60 <= box["height"] <= 400, "a box of a message box's size")
            check(0 <= box["x"] and box["x"] + box["width"] <= plain.width and 0 <= box["y"]
                  and box["y"] + box["height"] <= plain.height, "the box lies on the screen")
            # A message box's face: mostly its light grey, with dark text.
            face = shot.count(box["x"], box["y"], box["width"], box["height"], lambda r, g, b: r == g == b and r > 180)
            dark = shot.count(box["x"], box["y"], box["width"], box["height"], lambda r, g, b: r < 60 and g < 60 and b < 60)
            check(face > box["width"] * box["height"] // 3 and dark > 100,
                  "the box is drawn on the screen (%d face, %d dark pixels)" % (face, dark))
            check(first.alive(), "the program runs on while the box is shown")

            # A second copy meets the taken port: its fatal message goes the
            # same way, beside the first box.
            second = run.start_program("--headless")
            second.wait_for_line("^Can't listen ", stream="err", timeout=START)
            fatal = run_tool_output([DIALOG, "Tamblewick", "Can't listen", str(START)], run.env)
            status_second = second.wait_end(START, "its box was dismissed")
            failed = run_tool_output([DIALOG, "Tamblewick", "window failed: ", str(START)], run.env)
            status_first = first.wait_end(START, "its box was dismissed")
            gone = plain.window("Tamblewick") is None
    finally:
        plain.stop()

    err_first, err_second = first.lines("err"), second.lines("err")
    print("standard error: %r, %r" % (err_first, err_second))
    check(len(err_first) == 1 and err_first[0].startswith("window failed: "), "one window-failed line")
    check(failed == [err_first[0]], "the box reads %r" % failed)
    check(status_first == 0, "status 0 after the main window failed (%r)" % status_first)
    check(len(err_second) == 1 and FATAL.match(err_second[0]), "the fatal line: %r" % err_second)
    check(fatal == [err_second[0]], "the second box reads %r" % fatal)
    check(status_second == 1, "status 1 after the fatal error (%r)" % status_second)
    check(gone, "no box left on the screen")


def run_tool_output(args, env):
    """Runs a Windows test tool under Wine; its standard output's lines."""
    done = subprocess.run([WINE_RUN, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=START * 2)
    if done.returncode != 0:
        fail("%s: status %d, %s" % (os.path.basename(args[0]), done.returncode, done.stderr.decode(errors="replace")))
    return done.stdout.decode("utf-8").splitlines()


def main():
    if len(sys.argv) != 6 or "case_" + sys.argv[5] not in globals():
        print(__doc__)
        return 2
    if not PulseServer.available():
        return skip_status("pulseaudio or its utilities are not installed")
    missing = [t for t in (PHONE_SIM, TW_X11) if not os.access(t, os.X_OK)]
    if missing:
        return skip_status("the native tools are not built (build the native program first): %s"
                           % " ".join(missing))
    wine_stage.enter_stage()
    return run_case(globals()["case_" + sys.argv[5]])


if __name__ == "__main__":
    sys.exit(main())
