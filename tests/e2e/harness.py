"""Drives the real vek.exe under Wine on the virtual display, for the end-to-end tests.

The Wine prefix and the display come from the environment (WINE, WINEPREFIX, DISPLAY), set up by
scripts/with-wine.sh or the test command. VEK_BUILD names the build folder (win64, or win32-tests
in the 32-bit test bed's guest).
"""
import atexit
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("VEK_BUILD", "")
WINE = os.environ.get("WINE") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
    "cmake", "wine64-fixed-layout.sh")


def build_version(build):
    """The version the build's programs say they are: CMakeLists.txt's project VERSION, as the
    build generated it into its version.h."""
    header = os.path.join(build, "generated", "version", "version.h")
    try:
        with open(header) as f:
            for line in f:
                if line.startswith("#define VEK_VERSION_TEXT "):
                    return line.split(None, 2)[2].strip().strip('"')
    except OSError as e:
        raise RuntimeError(f"no {header} ({e.strerror}): build first") from None
    raise RuntimeError(f"{header} names no VEK_VERSION_TEXT")


# A helper that drives no program of a build (the 32-bit stage's browser) names none: it has
# neither.
VERSION = build_version(BUILD) if BUILD else None
GAUGE_TITLE = "Vek" + VERSION if VERSION else None  # the gauge's window title, as app/main.cpp makes it
WINESERVER = os.environ.get("VEK_WINESERVER", "/usr/lib/wine/wineserver64")


def exe(relative):
    return os.path.join(BUILD, relative)


def _outgoing_ports():
    """The range the kernel takes the local ports of outgoing connections from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port(besides=()):
    """A loopback port for a server of the test's to listen on: one that nothing holds now, and
    that no connection can take meanwhile. A port the kernel hands out (bind to 0) comes from
    the range it also gives outgoing connections, so between the test's check and the server's
    start any connection (a storm's, the browser's, Wine's) could take it; this one lies below
    that range, picked at random so that test runs beside each other seldom try the same; none of
    `besides` (ports given out already, not yet listened on)."""
    import random
    import socket
    low, _ = _outgoing_ports()
    for _ in range(200):
        port = random.randrange(max(1024, low - 12000), low)
        if port in besides:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port below the outgoing connections' range")


# The programs under test: the build's own, or those VEK_GAUGE and VEK_STANDIN name (the 32-bit
# stage tests the programs of the 32-bit release, which other presets build, with this build's
# probe).
VEK = os.environ.get("VEK_GAUGE") or exe("app/vek.exe")
PROBE = exe("tests/e2e/gauge_probe.exe")
STANDIN = os.environ.get("VEK_STANDIN") or exe("tools/standin/standin.exe")


def artifacts_dir(name):
    path = os.path.join(BUILD, "e2e-artifacts", name)
    os.makedirs(path, exist_ok=True)
    return path


def probe(*args, timeout=60, env=None):
    """Runs gauge_probe (in the environment's Wine prefix and display, this process's own unless
    told) and returns its key=value lines as a dict (plus 'rc')."""
    # Output through a file: Wine helper processes started meanwhile may inherit a pipe and
    # hold it open long after the probe has ended. What it and Wine said on the error stream is
    # kept apart: a probe that ended without its answer says why there ('said').
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as said:
        returncode = subprocess.run([WINE, PROBE, *[str(a) for a in args]], stdout=out,
                                    stderr=said, stdin=subprocess.DEVNULL,
                                    env=env, timeout=timeout).returncode
        out.seek(0)
        text = out.read().decode("latin-1")
        said.seek(0)
        errors = said.read()[-2000:].decode("latin-1").strip()
    values = {"rc": returncode}
    for line in text.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            values[key.strip()] = value.strip()
    if returncode != 0 and errors:
        values.setdefault("said", errors)
    return values


# Each gauge's own Wine output goes to a log in its working folder, with the channels that tell
# a slow start apart from a dead one: which DLLs it loaded and when, the processes it started
# (Wine's desktop among them), and every error Wine reports.
# VEK_GAUGE_WINEDEBUG replaces them (e.g. with +module added, whose DLL_PROCESS_DETACH lines show
# where an exit stops).
GAUGE_WINEDEBUG = os.environ.get("VEK_GAUGE_WINEDEBUG",
                                 "+timestamp,+pid,+tid,err+all,+process,+loaddll,+explorer")


class Gauge:
    """One vek.exe process in its own working directory."""

    def __init__(self, workdir, env=None, program=None, name="gauge"):
        self.workdir = workdir
        self.name = name
        self.env = dict(os.environ)
        self.env["WINEDEBUG"] = GAUGE_WINEDEBUG
        self.env.update(env or {})
        # Beside the working folder, not in it: tests look at what the gauge left there.
        self.log = f"{workdir.rstrip(os.sep)}.{name}.wine.log"
        keep_desktop_up(self.env)
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen([WINE, program or VEK], cwd=workdir, env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def window(self, timeout_ms=30000):
        """The window's properties once it shows. A gauge whose window does not show within
        the time has what tells the causes apart recorded before anything else happens."""
        info = probe("window", GAUGE_TITLE, timeout_ms)
        if "found" not in info:
            # The probe itself ended without an answer: that, not the gauge, is what failed.
            # Debian's wine64 with address randomization on did so now and then, before the
            # probe ran (cmake/wine64-fixed-layout.sh says why); what the gauge and the prefix's
            # server were then tells a dead start from a dead server, should another cause come.
            sys.stderr.write(f"gauge_probe window ended with {exit_code(info['rc'])} and no answer; "
                             f"it said: {info.get('said', '')!r}; the gauge: "
                             f"{'running' if self.process.poll() is None else exit_code(self.process.returncode)}, "
                             f"its Wine log {os.path.getsize(self.log)} bytes; {wineservers(self.env)}\n")
        elif info.get("found") != "1" and timeout_ms >= 10000:
            record_missing_window(self, timeout_ms)
        return info

    def close(self):
        return probe("close", GAUGE_TITLE)

    def wait(self, timeout=30):
        """The exit code; a gauge that did not end with 0 has its folder (Wine's log of it, its
        trace, its settings) kept in e2e-artifacts/bad-exit/ before the test's clean-up."""
        returncode = self.process.wait(timeout=timeout)
        if returncode != 0:
            folder = artifacts_dir(os.path.join("bad-exit", f"{time.strftime('%Y%m%d-%H%M%S')}"
                                                f"-{self.name}-{self.process.pid}"))
            keep_gauge_files(self, folder)
            sys.stderr.write(f"{self.name} exited with {exit_code(returncode)} "
                             f"(its folder kept in {folder})\n")
        return returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)


def keep_gauge_files(gauge, folder):
    """Copies Wine's log of the gauge and the files of its working folder to folder."""
    for path in [gauge.log] + glob.glob(os.path.join(gauge.workdir, "*")):
        if os.path.isfile(path):
            shutil.copy(path, folder)


def remove_workdir(workdir):
    """Removes a working folder and the gauges' logs beside it."""
    shutil.rmtree(workdir, ignore_errors=True)
    for log in glob.glob(f"{workdir.rstrip(os.sep)}.*.wine.log"):
        os.remove(log)


def exit_code(returncode):
    """A process's exit status as a shell shows it: a signal N as 128 + N."""
    return 128 - returncode if returncode < 0 else returncode


def _read(path, limit=None):
    try:
        with open(path, "rb") as f:
            data = f.read() if limit is None else f.read(limit)
        return data.decode("latin-1")
    except OSError as error:
        return f"({error})"


def thread_names(pid):
    """The names of a process's threads now (Wine names its own: wined3d_cs, llvmpipe-N)."""
    return {_read(f"{task}/comm").strip() for task in glob.glob(f"/proc/{pid}/task/*")}


def _threads(pid):
    """Each thread of a process: its name, state and where in the kernel it waits; then the
    stacks of all of them as gdb sees them, when gdb is there."""
    lines = []
    for task in sorted(glob.glob(f"/proc/{pid}/task/*"), key=lambda t: int(t.rsplit("/", 1)[1])):
        stat = _read(f"{task}/stat")
        state = stat.rsplit(")", 1)[1].split()[0] if ")" in stat else "?"
        lines.append(f"{task.rsplit('/', 1)[1]:>8} {_read(f'{task}/comm').strip():<16} "
                     f"state={state} wchan={_read(f'{task}/wchan').strip()}")
    if shutil.which("gdb"):
        try:
            stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                                     "-ex", "thread apply all bt 12"], capture_output=True,
                                    timeout=60).stdout.decode("latin-1")
            lines += ["", "gdb:", stacks]
        except subprocess.TimeoutExpired:
            lines.append("gdb timed out")
    return "\n".join(lines)


def _prefix_processes(prefix):
    """The processes of a Wine prefix (the wineserver, the desktop, the programs) and their
    states, from /proc."""
    lines = []
    for environ in glob.glob("/proc/[0-9]*/environ"):
        pid = environ.split("/")[2]
        try:
            with open(environ, "rb") as f:
                if f"WINEPREFIX={prefix}".encode() not in f.read().split(b"\0"):
                    continue
            stat = _read(f"/proc/{pid}/stat")
            cmdline = _read(f"/proc/{pid}/cmdline").replace("\0", " ").strip()
        except OSError:
            continue
        state = stat.rsplit(")", 1)[1].split()[0] if ")" in stat else "?"
        lines.append(f"{pid:>8} state={state} {cmdline}")
    return "\n".join(sorted(lines))


def record_missing_window(gauge, timeout_ms):
    """Keeps what tells a gauge that died at start from one that starts slowly (and why):
    its exit code or its threads' states, the head of its trace, the prefix's processes and
    Wine's log of the start. Written to e2e-artifacts/ and summed up on stderr."""
    folder = artifacts_dir(os.path.join("missing-window", f"{time.strftime('%Y%m%d-%H%M%S')}"
                                        f"-{gauge.name}-{gauge.process.pid}"))
    code = gauge.process.poll()
    report = [f"no window titled {GAUGE_TITLE!r} within {timeout_ms} ms",
              f"gauge: {'running, pid ' + str(gauge.process.pid) if code is None else 'exited with ' + str(exit_code(code))}"]
    trace = gauge.env.get("VEK_FRAME_TRACE")
    if trace:
        report += ["trace head:", _read(trace, 2000)]
    if code is None:
        report += ["threads:", _threads(gauge.process.pid)]
    prefix = gauge.env.get("WINEPREFIX", "")
    report += [f"processes of {prefix}:", _prefix_processes(prefix)]
    with open(os.path.join(folder, "report.txt"), "w") as f:
        f.write("\n".join(report) + "\n")
    keep_gauge_files(gauge, folder)
    sys.stderr.write("\n".join(report[:2]) + f"\n(details in {folder})\n")
    sys.stderr.write("wine log tail:\n" + _read(gauge.log)[-3000:] + "\n")


class DesktopKeeper:
    """One idle process of ours attached to Wine's desktop for as long as the test module runs.
    Wine closes its desktop process about a second after the last process that uses it leaves,
    and starts it again with the next one to open a window; at a test case's start that restart
    would race with the gauge's first window."""

    def __init__(self, env):
        self.process = subprocess.Popen([WINE, PROBE, "idle", "3600"], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode("latin-1")
        if not line.startswith("desktop="):
            raise RuntimeError(f"the desktop keeper did not start ({line!r})")

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait(timeout=30)


_keepers = {}


def wineservers(env):
    """The wineservers of the environment's prefix, each with how long it has run, as text."""
    prefix = env.get("WINEPREFIX", os.environ.get("WINEPREFIX", ""))
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"wineserver" not in f.read().split(b"\0")[0]:
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"WINEPREFIX={prefix}".encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/stat") as f:
                started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
            with open("/proc/uptime") as f:
                age = float(f.read().split()[0]) - started
            found.append(f"pid {pid} up {age:.1f} s")
        except (OSError, ValueError, IndexError):
            continue
    return f"the prefix's wineserver: {', '.join(found) or 'none'}"


def keep_desktop_up(env):
    """Starts the desktop keeper for the environment's Wine prefix once per test module."""
    prefix = env.get("WINEPREFIX", "")
    # VEK_E2E_NO_DESKTOP_KEEPER=1 leaves the desktop to come and go, to show what that does.
    if prefix in _keepers or not os.path.exists(PROBE) or \
            os.environ.get("VEK_E2E_NO_DESKTOP_KEEPER") == "1":
        return
    keeper = DesktopKeeper(env)
    _keepers[prefix] = keeper
    atexit.register(keeper.stop)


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


def wait_until(predicate, timeout, interval=0.1):
    """predicate's first true value within timeout seconds, asked every interval; else its last."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class ScratchDirTest(unittest.TestCase):
    """A test case with a fresh working directory for the gauge."""

    def setUp(self):
        if not BUILD:
            self.fail("VEK_BUILD is not set")
        keep_desktop_up(os.environ)
        self.workdir = tempfile.mkdtemp(prefix="vek-e2e-")
        self.gauges = []

    def tearDown(self):
        for gauge in self.gauges:
            gauge.kill()
        if self._failed():
            # What the test saw (traces, stand-in logs, Wine's logs beside the folder) outlives
            # it in e2e-artifacts/failed/.
            folder = artifacts_dir(os.path.join("failed", f"{time.strftime('%Y%m%d-%H%M%S')}-"
                                                f"{self.id().rsplit('.', 1)[-1][:80]}"))
            for path in glob.glob(os.path.join(self.workdir, "*")) + glob.glob(
                    f"{self.workdir.rstrip(os.sep)}.*.wine.log"):
                if os.path.isfile(path):
                    shutil.copy(path, folder)
            sys.stderr.write(f"{self.id()}: its files kept in {folder}\n")
        remove_workdir(self.workdir)

    def _failed(self):
        """Whether this test has failed or raised so far (unittest records that before tearDown)."""
        result = getattr(getattr(self, "_outcome", None), "result", None)
        return result is not None and any(test is self for test, _ in result.failures + result.errors)

    def start_gauge(self, env=None, program=None):
        gauge = Gauge(self.workdir, env, program, name=f"gauge{len(self.gauges) + 1}")
        self.gauges.append(gauge)
        return gauge

    def wait_until(self, predicate, timeout, interval=0.1):
        return wait_until(predicate, timeout, interval)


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
    """A helper program that writes report lines to a log file of its own (`log`) and, where it
    has one, its console output to another (`out`)."""

    def lines(self):
        try:
            with open(self.log, encoding="latin-1") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def console(self):
        """What it printed so far."""
        try:
            with open(self.out, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)


class Standin(LoggedProcess):
    """One simulator stand-in process; ends by its own window closing or by kill()."""

    def __init__(self, workdir, *args, name="standin", env=None, stdout=None):
        """`stdout`: where its standard output goes (a descriptor or a file), if not with Wine's
        own output."""
        self.log = os.path.join(workdir, f"{name}.log")
        self.ready = os.path.join(workdir, f"{name}.ready")
        for path in (self.log, self.ready):
            if os.path.exists(path):
                os.remove(path)
        # Wine's own output (errors only) beside the working folder: what a stand-in that never
        # became ready said.
        self.wine_log = f"{workdir.rstrip(os.sep)}.{name}.wine.log"
        env = dict(env or os.environ)
        env["WINEDEBUG"] = "+timestamp,+pid,err+all,+process"
        with open(self.wine_log, "wb") as wine_log:
            self.process = subprocess.Popen(
                [WINE, STANDIN, "--hidden", "--log", self.log, "--ready-file", self.ready,
                 *[str(a) for a in args]], env=env,
                stdin=subprocess.DEVNULL, stdout=wine_log if stdout is None else stdout,
                stderr=wine_log)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                state = (f"exit code {exit_code(self.process.returncode)}"
                         if self.process.poll() is not None else "still running")
                raise RuntimeError(f"the stand-in did not become ready ({state}); its log: "
                                   f"{_read(self.log, 2000)!r}; Wine: {_read(self.wine_log, 4000)!r}")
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
