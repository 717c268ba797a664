"""Drives the real vek.exe under Wine on the virtual display, for the end-to-end tests.

The Wine prefix and the display come from the environment (WINE, WINEPREFIX, DISPLAY), set up by
scripts/with-wine.sh or the test command. VEK_BUILD names the win64 build folder.
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("VEK_BUILD", "")
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
GAUGE_TITLE = "Vek1.00"
WINESERVER = os.environ.get("VEK_WINESERVER", "/usr/lib/wine/wineserver64")


def exe(relative):
    return os.path.join(BUILD, relative)


VEK = exe("app/vek.exe")
PROBE = exe("tests/e2e/gauge_probe.exe")
STANDIN = exe("tools/standin/standin.exe")


def artifacts_dir(name):
    path = os.path.join(BUILD, "e2e-artifacts", name)
    os.makedirs(path, exist_ok=True)
    return path


def probe(*args, timeout=60):
    """Runs gauge_probe and returns its key=value lines as a dict (plus 'rc')."""
    # Output through a file: Wine helper processes started meanwhile may inherit a pipe and
    # hold it open long after the probe has ended.
    with tempfile.TemporaryFile() as out:
        returncode = subprocess.run([WINE, PROBE, *[str(a) for a in args]], stdout=out,
                                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                    timeout=timeout).returncode
        out.seek(0)
        text = out.read().decode("latin-1")
    values = {"rc": returncode}
    for line in text.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            values[key.strip()] = value.strip()
    return values


class Gauge:
    """One vek.exe process in its own working directory."""

    def __init__(self, workdir, env=None, program=None):
        self.workdir = workdir
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.process = subprocess.Popen([WINE, program or VEK], cwd=workdir, env=full_env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def window(self, timeout_ms=30000):
        return probe("window", GAUGE_TITLE, timeout_ms)

    def close(self):
        return probe("close", GAUGE_TITLE)

    def wait(self, timeout=30):
        return self.process.wait(timeout=timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)


class Screen:
    """Screenshots of the virtual display, and pixels of the gauge's client area."""

    def __init__(self, window_info):
        self.x = int(window_info["client_x"])
        self.y = int(window_info["client_y"])

    def grab(self, save_as=None, size=110):
        """Returns the client area as rows of (r, g, b); optionally saves the whole screen."""
        # A capture can fail while some window is being destroyed; try again.
        for attempt in range(5):
            result = subprocess.run(["xwd", "-root", "-silent", "-display",
                                     os.environ["DISPLAY"]], capture_output=True, timeout=30)
            if result.returncode == 0 and result.stdout:
                break
            time.sleep(0.05)
        result.check_returncode()
        xwd = result.stdout
        if save_as:
            subprocess.run(["convert", "xwd:-", save_as], input=xwd, check=True, timeout=30)
        raw = subprocess.run(
            ["convert", "xwd:-", "-crop", f"{size}x{size}+{self.x}+{self.y}", "+repage",
             "-depth", "8", "rgb:-"], input=xwd, capture_output=True, check=True,
            timeout=30).stdout
        return [[tuple(raw[(row * size + col) * 3:(row * size + col) * 3 + 3])
                 for col in range(size)] for row in range(size)]

    @staticmethod
    def save_client(pixels, path):
        size = len(pixels)
        data = bytes(v for row in pixels for px in row for v in px)
        subprocess.run(["convert", "-size", f"{size}x{size}", "-depth", "8", "rgb:-", path],
                       input=data, check=True, timeout=30)


def lamp_lit(pixels):
    """The lamp's red disc sits at pixels 30..39; its centre is strongly red when lit."""
    reds = 0
    for row in range(31, 39):
        for col in range(31, 39):
            r, g, b = pixels[row][col]
            if r > 180 and g < 80 and b < 80:
                reds += 1
    return reds >= 20


class ScratchDirTest(unittest.TestCase):
    """A test case with a fresh working directory for the gauge."""

    def setUp(self):
        if not BUILD:
            self.fail("VEK_BUILD is not set")
        self.workdir = tempfile.mkdtemp(prefix="vek-e2e-")
        self.gauges = []

    def tearDown(self):
        for gauge in self.gauges:
            gauge.kill()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def start_gauge(self, env=None, program=None):
        gauge = Gauge(self.workdir, env, program)
        self.gauges.append(gauge)
        return gauge

    def wait_until(self, predicate, timeout, interval=0.1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(interval)
        return predicate()


TRACED = exe("app/vek_traced.exe")


def turn(a, b):
    """The signed change from angle a to angle b, seen modulo a whole turn."""
    return (b - a + 180) % 360 - 180


class SettingsFileCase(ScratchDirTest):
    """A scratch-directory test that writes and reads the gauge's settings file there."""

    def path(self):
        return os.path.join(self.workdir, "Tarnivo.ini")

    def write(self, data):
        with open(self.path(), "wb") as f:
            f.write(data)

    def read(self):
        with open(self.path(), "rb") as f:
            return f.read()


class LoggedProcess:
    """A helper program that writes report lines to a log file of its own."""

    def lines(self):
        try:
            with open(self.log, encoding="latin-1") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)


class Standin(LoggedProcess):
    """One simulator stand-in process; ends by its own window closing or by kill()."""

    def __init__(self, workdir, *args, name="standin", env=None):
        self.log = os.path.join(workdir, f"{name}.log")
        self.ready = os.path.join(workdir, f"{name}.ready")
        for path in (self.log, self.ready):
            if os.path.exists(path):
                os.remove(path)
        self.process = subprocess.Popen(
            [WINE, STANDIN, "--hidden", "--log", self.log, "--ready-file", self.ready,
             *[str(a) for a in args]], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the stand-in did not become ready")
            time.sleep(0.05)

    def exchanges(self):
        return sum(1 for line in self.lines() if line.startswith("exchange "))


def read_trace(path):
    """Frames of the traced gauge: a list of (microseconds, angle, lamp, connected)."""
    frames = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 5 and parts[0] == "frame":
                    frames.append((int(parts[1]), int(parts[2]), parts[3] == "1",
                                   parts[4] == "1"))
    except FileNotFoundError:
        pass
    return frames


def blade_angle(pixels, radius=24):
    """The blades' turn, in degrees modulo 90, estimated from a screenshot of the client area:
    white pixels on a circle about the dial's centre, averaged over the four-fold symmetry."""
    import math
    cx = cy = 54.5
    s = c = 0.0
    for step in range(720):
        phi = math.radians(step / 2.0)  # from 12 o'clock, clockwise on screen
        x = int(round(cx + radius * math.sin(phi)))
        y = int(round(cy - radius * math.cos(phi)))
        r, g, b = pixels[y][x]
        weight = max(0, min(r, g, b) - 150)
        s += weight * math.sin(4 * phi)
        c += weight * math.cos(4 * phi)
    return (math.degrees(math.atan2(s, c)) / 4.0) % 90.0


class SimulatorPc:
    """A second Wine prefix with its own wineserver and virtual display."""

    def __init__(self, prefix):
        self.prefix = prefix
        dfile = tempfile.mktemp()
        # Xvfb picks a free display and writes its number to the file.
        with open(dfile, "w") as out:
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(out.fileno()), "-screen", "0",
                                          "640x480x24", "-nolisten", "tcp"], pass_fds=(out.fileno(),),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (os.path.exists(dfile) and os.path.getsize(dfile)):
            time.sleep(0.05)
        with open(dfile) as f:
            display = f.read().strip()
        os.remove(dfile)
        self.env = dict(os.environ)
        self.env.update({"WINEPREFIX": self.prefix, "DISPLAY": ":" + display, "WINEDEBUG": "-all"})
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            os.makedirs(self.prefix, exist_ok=True)
            boot = dict(self.env, WINEDLLOVERRIDES="mscoree,mshtml=")
            subprocess.run([WINE, "wineboot", "-i"], env=boot, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=180)
            subprocess.run([WINESERVER, "-w"], env=self.env, timeout=120)
        subprocess.run([WINESERVER, "-p"], env=self.env, timeout=30)

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=30)
        self.xvfb.kill()
        self.xvfb.wait(timeout=30)
