"""The programs of the 32-bit release as a pilot runs them, in the 32-bit test bed's guest under
32-bit Wine (scripts/test-win32.sh): the gauge following a simulator both ways and coming back by
itself after the simulator went away, the gauge's step for a difference that 32-bit x87
arithmetic would round otherwise, the stand-in's demo flight, and mirror.exe serving the gauge on
a second PC and its web gauge to a real browser (which runs on the host, over a forwarded port).

No zip ships the traced gauge, so everything about the gauge is read from screenshots: the lamp
and the blades' angle (modulo 90: the cross looks the same every quarter turn)."""
import json
import math
import os
import random
import re
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from harness import (GAUGE_TITLE, VERSION, WINE, LoggedProcess, Screen, ScratchDirTest, SimulatorPc,
                     Standin, artifacts_dir, blade_angle, lamp_lit, probe)

MIRROR = os.environ.get("VEK_MIRROR", "")
# The guest's port of the source's web gauge, which the host forwards from 127.0.0.1, and the
# folder (on the share) through which this test and the browser on the host talk.
WEB_PORT = int(os.environ.get("VEK_GUEST_WEB_PORT", "0"))
BROWSER_DIR = os.environ.get("VEK_BROWSER_DIR", "")
SIMPC_PREFIX = os.environ.get("VEK_SIMPC_PREFIX", "")
# Where the shipped gauge keeps its angle: the address nm gives its dialAngle, less the image
# base (scripts/test-win32.sh reads it from the program on the host).
ANGLE_RVA = os.environ.get("VEK_GAUGE_ANGLE_RVA", "")
CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "dial_angle_cases.txt")
# Under software emulation a screenshot takes a good part of a second, and the gauge's cycle is
# slower than on real hardware: the waits are generous.
CONNECT_SECONDS = 60


def next_angle(angle, speed1, speed2):
    """One cycle of the angle rule as tests/data/dial_angle_cases.txt states it (for speeds that
    truncate into 32 bits): the difference of the truncated speeds held as a 32-bit float, a
    tenth of it added, rounded to nearest with halves to even, 360 taken off once above 360,
    and whole turns dropped beyond the 32-bit range."""
    difference = struct.unpack("<f", struct.pack("<f", float(int(speed2) - int(speed1))))[0]
    turned = float(round(angle + difference / 10.0))
    if turned > 360:
        turned -= 360
    if not -2**31 <= turned <= 2**31 - 1:
        turned = math.fmod(turned, 360)
    return int(turned)


def quarter_turn(a, b):
    """The signed change from blade angle a to b, both modulo 90."""
    return (b - a + 45) % 90 - 45


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AngleRuleTest(unittest.TestCase):

    def test_the_rule_this_file_follows_is_the_tables(self):
        with open(CASES) as f:
            rows = [line.split("#")[0].split() for line in f]
        rows = [[float(x) for x in row] for row in rows if len(row) == 4]
        usable = [r for r in rows if all(math.isfinite(x) and -2**31 - 1 < x < 2**31 for x in r[1:3])]
        self.assertGreater(len(usable), 20)
        for start, speed1, speed2, to in usable:
            self.assertEqual(next_angle(int(start), speed1, speed2), int(to), (start, speed1, speed2))


class ShippedGaugeCase(ScratchDirTest):
    """The shipped gauge watched through screenshots."""

    def setUp(self):
        super().setUp()
        self.out = artifacts_dir("win32")

    def standin(self, *args, name="standin", env=None):
        standin = Standin(self.workdir, *args, name=name, env=env)
        self.addCleanup(standin.kill)
        return standin

    def gauge_on_screen(self, env=None):
        gauge = self.start_gauge(env=env)
        info = gauge.window()
        self.assertEqual(info.get("found"), "1", "the gauge window never appeared")
        return gauge, Screen(info)

    def shots(self, screen, count, save=None):
        """count screenshots of the client area, at irregular moments (so that they cannot fall
        into step with the gauge's cycles); the first saved as save."""
        found = []
        for i in range(count):
            pixels = screen.grab()
            if i == 0 and save:
                Screen.save_client(pixels, os.path.join(self.out, save))
            found.append(pixels)
            time.sleep(random.uniform(0.0, 0.1))
        return found

    def lamp_stays_out(self, screen, timeout=CONNECT_SECONDS):
        """Waits for eight screenshots in a row without the lamp (while the link is down it
        shows in every cycle)."""
        return self.wait_until(lambda: not any(lamp_lit(p) for p in self.shots(screen, 8)),
                               timeout, interval=0)

    def lamp_shows(self, screen, timeout=30):
        return self.wait_until(lambda: any(lamp_lit(p) for p in self.shots(screen, 4)), timeout,
                               interval=0)

    def turns(self, screen, count=10, save=None):
        angles = [blade_angle(p) for p in self.shots(screen, count, save)]
        return [quarter_turn(a, b) for a, b in zip(angles, angles[1:])], angles

    def close(self, gauge):
        self.assertEqual(gauge.close().get("found"), "1")
        self.assertEqual(gauge.wait(timeout=60), 0)


class ShippedGaugeLinkTest(ShippedGaugeCase):

    def test_the_cross_follows_the_speeds_and_the_link_comes_back_by_itself(self):
        standin = self.standin("--speed1", 2100, "--speed2", 2110)
        gauge, screen = self.gauge_on_screen()
        self.assertTrue(self.lamp_stays_out(screen), "the lamp still shows with the simulator up")
        # Engine 2 faster by 10: one degree a cycle, clockwise (at most a few tens of degrees
        # between two screenshots, so the quarter turns cannot be mistaken).
        steps, angles = self.turns(screen, save="clockwise.png")
        self.assertGreater(sum(steps), 5, f"not clockwise: {angles}")
        self.assertTrue(all(s > -2 for s in steps), f"not clockwise throughout: {angles}")

        standin.kill()
        self.assertTrue(self.lamp_shows(screen), "no lamp with the simulator gone")

        # Back, with engine 1 faster: the gauge finds it by itself, the lamp goes out and the
        # cross turns anticlockwise.
        self.standin("--speed1", 2110, "--speed2", 2100, name="standin2")
        self.assertTrue(self.lamp_stays_out(screen), "the link did not come back")
        steps, angles = self.turns(screen, save="anticlockwise.png")
        self.assertLess(sum(steps), -5, f"not anticlockwise: {angles}")
        self.assertTrue(all(s < 2 for s in steps), f"not anticlockwise throughout: {angles}")
        self.close(gauge)

    def test_a_difference_beyond_2_24_moves_by_the_32_bit_floats_step(self):
        # Engine 2 faster by 67108955, which a 32-bit float holds as 67108952: from 0 the angle
        # moves to 6710895 (6710895.2 rounded) less 360. Kept unrounded, as x87 arithmetic keeps
        # it in a register, the difference would give 6710895.5 and 6710896 less 360. At such
        # angles the picture (drawn at the angle as a float) no longer shows single degrees, so
        # the angle is read from the gauge's memory, as a debugger would.
        self.assertTrue(ANGLE_RVA, "VEK_GAUGE_ANGLE_RVA does not say where the gauge keeps its angle")
        speeds = (0.0, 67108955.0)
        expected = [0]
        for _ in range(20000):
            expected.append(next_angle(expected[-1], *speeds))
        self.assertEqual(expected[1], 6710535)
        self.standin("--speed1", speeds[0], "--speed2", speeds[1])
        gauge, screen = self.gauge_on_screen()
        self.assertTrue(self.lamp_stays_out(screen), "the lamp still shows with the simulator up")
        watched = probe("watch", GAUGE_TITLE, ANGLE_RVA, 3000, timeout=120)
        self.assertEqual(watched.get("read"), "1", watched)
        values = [int(v) for v in watched["values"].split(",")]
        self.assertGreater(len(values), 5, f"the angle hardly moved: {values}")
        # Each value read is one of the rule's, in the rule's order (a cycle may pass between
        # two reads).
        place = 0
        for value in values:
            self.assertTrue(value in expected[place:],
                            f"{value} after {expected[place]}, where the rule goes on with "
                            f"{expected[place + 1:place + 4]}; the angles read {values[:12]}")
            place = expected.index(value, place)
        self.close(gauge)


class ShippedStandinTest(ShippedGaugeCase):

    def test_the_standin_flies_the_demo_for_the_gauge(self):
        standin = self.standin("--demo")
        gauge, screen = self.gauge_on_screen()
        self.assertTrue(self.lamp_stays_out(screen), "the lamp still shows with the demo flying")
        self.assertGreater(standin.exchanges(), 0)
        # The demo's engine 2 drifts away from engine 1 and back within a minute: the cross
        # moves, a few degrees a cycle at most.
        moved = self.wait_until(lambda: sum(abs(s) for s in self.turns(screen, 6)[0]) > 3, 60,
                                interval=0)
        self.assertTrue(moved, "the cross stood still during the demo")
        self.close(gauge)


class MirrorSource(LoggedProcess):
    """mirror.exe's source (with its web gauge) or mirror, its console output in a file."""

    def __init__(self, workdir, name, args, env=None):
        self.log = os.path.join(workdir, name + ".log")
        self.out = os.path.join(workdir, name + ".out")
        with open(self.out, "wb") as out:
            self.process = subprocess.Popen([WINE, MIRROR, *args, "--log", self.log], env=env,
                                            stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT)


class ShippedMirrorTest(ShippedGaugeCase):
    """A "simulator PC" (a second prefix, display and wineserver) runs the stand-in and the
    source; the test's own prefix is the second PC, with the mirror and the gauge."""

    @classmethod
    def setUpClass(cls):
        if not (MIRROR and SIMPC_PREFIX and WEB_PORT and BROWSER_DIR):
            raise RuntimeError("VEK_MIRROR, VEK_SIMPC_PREFIX, VEK_GUEST_WEB_PORT and "
                               "VEK_BROWSER_DIR must name the mirror, the second prefix, the "
                               "web gauge's port and the browser's folder")
        cls.simpc = SimulatorPc(SIMPC_PREFIX)

    @classmethod
    def tearDownClass(cls):
        cls.simpc.stop()

    def ask_browser(self, url, timeout=300):
        """Has the browser on the host open the web gauge's page (its path, on the forwarded
        port) and answers what it saw."""
        request = os.path.join(BROWSER_DIR, "request.json")
        answer = os.path.join(BROWSER_DIR, "answer.json")
        if os.path.exists(answer):
            os.remove(answer)
        with tempfile.NamedTemporaryFile("w", dir=BROWSER_DIR, delete=False) as f:
            json.dump({"path": re.sub(r"^http://[^/]+", "", url)}, f)
        os.rename(f.name, request)
        found = self.wait_until(lambda: os.path.exists(answer), timeout, interval=0.5)
        self.assertTrue(found, f"the browser on the host did not answer within {timeout} s")
        with open(answer) as f:
            return json.load(f)

    def test_a_source_and_a_mirror_serve_the_gauge_and_the_web_gauge_a_browser(self):
        key = os.path.join(self.workdir, "mirror.key")
        keygen = subprocess.run([WINE, MIRROR, "keygen", key], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        self.assertEqual(keygen.returncode, 0, keygen.stdout + keygen.stderr)
        port = str(free_port())
        self.standin("--speed1", 2100, "--speed2", 2110, env=self.simpc.env)
        source = MirrorSource(self.workdir, "source", ["source", "--key", key, "--port", port,
                                                       "--web-listen", "0.0.0.0", "--web-port", str(WEB_PORT)],
                              env=self.simpc.env)
        self.addCleanup(source.kill)
        mirror = MirrorSource(self.workdir, "mirror", ["mirror", "--key", key, "--source",
                                                       "127.0.0.1", "--port", port, "--hidden"])
        self.addCleanup(mirror.kill)
        gauge, screen = self.gauge_on_screen()
        self.assertTrue(self.lamp_stays_out(screen, timeout=90),
                        f"the gauge never had the mirror's data; source: {source.lines()[-5:]}; "
                        f"mirror: {mirror.lines()[-5:]}")
        self.assertEqual(source.lines()[0], f"mirror.exe {VERSION} (protocol 3) as source")
        self.assertEqual(mirror.lines()[0], f"mirror.exe {VERSION} (protocol 3) as mirror")
        steps, angles = self.turns(screen, save="through-the-mirror.png")
        self.assertGreater(sum(steps), 5, f"not clockwise through the mirror: {angles}")

        url = self.wait_until(lambda: re.search(r"Web gauge: (http://\S+)", source.console()), 60)
        self.assertTrue(url, f"the source showed no web address: {source.console()}")
        seen = self.ask_browser(url.group(1))
        self.assertTrue(seen.get("ok"), f"the browser on the host: {seen}")
        self.close(gauge)


if __name__ == "__main__":
    unittest.main()
