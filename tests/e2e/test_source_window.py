"""The source's status window: `mirror.exe source --web` shows the simulator link, the mirrors
and the browsers connected, and the tablet's address as text and as a QR code. The source and
its stand-in run on a simulator PC of their own (a second Wine prefix and display, as in the
mirror's tests), so that a mirror can connect from this prefix without meeting the stand-in's
server window. The code is read from a screenshot of the window with zbarimg and opened in
headless Chromium, as a tablet's camera would open it. The window draws its lines as text no
program can read back, so a line's change is judged by its pixels: each line of the window is
compared with the same line in a screenshot taken before the change.
"""
import os
import re
import subprocess
import time
import urllib.request

from harness import (BUILD, WINE, SimulatorPc, Standin, artifacts_dir, keep_desktop_up, probe)
from test_mirror import MirrorProcess
from test_web import MIRROR, WebGaugeCase, WebSource

TITLE = "Vek source"
# The window's lines (simserver/status_window.cpp): from 6 pixels down, 18 pixels each.
LINE_TOP = 6
LINE_HEIGHT = 18
LINK, MIRRORS, BROWSERS = 0, 1, 2


class SimSource(WebSource):
    """mirror.exe source with the web gauge, on the simulator PC, with options of the test's."""

    def __init__(self, workdir, env, key, port, web_port, *args, name="source"):
        self.log = os.path.join(workdir, name + ".log")
        self.out = os.path.join(workdir, name + ".out")
        with open(self.out, "wb") as out:
            self.process = subprocess.Popen(
                [WINE, MIRROR, "source", "--key", key, "--port", str(port), "--web-port",
                 str(web_port), "--log", self.log, *args], env=env, stdout=out,
                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


class Shot:
    """A screenshot of the status window, cropped to its client area (on a display without a
    window manager its frame is left undrawn), as a PNG and as rows of pixels."""

    def __init__(self, env, info, save_as):
        for attempt in range(5):
            grabbed = subprocess.run(["xwd", "-root", "-silent", "-display", env["DISPLAY"]],
                                     capture_output=True, timeout=30)
            if grabbed.returncode == 0 and grabbed.stdout:
                break
            time.sleep(0.1)
        grabbed.check_returncode()
        self.path = save_as
        self.width = int(info["client_width"])
        self.height = int(info["client_height"])
        client = f"{self.width}x{self.height}+{info['client_x']}+{info['client_y']}"
        subprocess.run(["convert", "xwd:-", "-crop", client, "+repage", save_as],
                       input=grabbed.stdout, check=True, timeout=30)
        raw = subprocess.run(["convert", "xwd:-", "-crop", client, "+repage", "-depth", "8",
                              "rgb:-"], input=grabbed.stdout, capture_output=True, check=True,
                             timeout=30).stdout
        stride = self.width * 3
        self.rows = [raw[y * stride:(y + 1) * stride] for y in range(self.height)]

    def line(self, index):
        """The pixels of one line of text."""
        top = LINE_TOP + index * LINE_HEIGHT
        return b"".join(self.rows[top:top + LINE_HEIGHT])

    def below_lines(self, count=4):
        """The pixels below the lines of text: the QR code and its margin."""
        return b"".join(self.rows[LINE_TOP + count * LINE_HEIGHT:])

    def codes(self):
        """What zbarimg reads from the QR codes in the screenshot, one text each."""
        read = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", self.path],
                              capture_output=True, timeout=60)
        return read.stdout.decode("utf-8").splitlines()


def lan_addresses():
    """This machine's IPv4 addresses but loopback ones."""
    said = subprocess.run(["hostname", "-I"], capture_output=True, text=True, timeout=30).stdout
    return {a for a in said.split() if re.fullmatch(r"\d+\.\d+\.\d+\.\d+", a) and not a.startswith("127.")}


class SourceWindowTest(WebGaugeCase):

    @classmethod
    def setUpClass(cls):
        cls.simpc = SimulatorPc(os.path.join(BUILD, "wine-prefix-simpc"))
        keep_desktop_up(cls.simpc.env)

    @classmethod
    def tearDownClass(cls):
        cls.simpc.stop()

    def setUp(self):
        super().setUp()
        self.shot_dir = artifacts_dir("source-window")

    def sim_standin(self, *args, name="standin"):
        standin = Standin(self.workdir, *args, name=name, env=self.simpc.env)
        self.addCleanup(standin.kill)
        return standin

    def sim_source(self, *args, name="source"):
        source = SimSource(self.workdir, self.simpc.env, self.key, self.port, self.web_port, *args,
                           name=name)
        self.addCleanup(source.kill)
        return source

    def window(self):
        info = probe("window", TITLE, 30000, env=self.simpc.env)
        self.assertEqual(info.get("found"), "1", "the source showed no window")
        self.assertEqual(info.get("visible"), "1", info)
        return info

    def shot(self, info, name):
        return Shot(self.simpc.env, info, os.path.join(self.shot_dir, name + ".png"))

    def until_shot(self, info, name, predicate, timeout=20):
        """Screenshots until one satisfies the predicate; that one, or None."""
        deadline = time.monotonic() + timeout
        while True:
            shot = self.shot(info, name)
            if predicate(shot):
                return shot
            if time.monotonic() > deadline:
                return None
            time.sleep(0.2)

    def test_the_window_shows_the_link_the_connections_and_a_code_a_tablet_opens(self):
        # The source first, with no simulator yet: once the window shows its code, its link's
        # line reads down. The simulator then comes, and the line changes to up: each picture
        # below is one the test knows the window to have drawn, however slowly it draws.
        source = self.sim_source()
        url = source.url()
        info = self.window()
        waiting = self.until_shot(info, "waiting", lambda s: s.codes() == [url], timeout=30)
        self.assertIsNotNone(waiting, "the window never showed the code")
        standin = self.sim_standin("--speed1", 2100, "--speed2", 2110)
        self.assertTrue(self.wait_until(lambda: "simulator link up" in source.lines(), 30),
                        source.lines())
        quiet = self.until_shot(info, "quiet", lambda s: s.line(LINK) != waiting.line(LINK))
        self.assertIsNotNone(quiet, "the link's line did not change with the simulator there")
        self.assertGreaterEqual(min(quiet.width, quiet.height), 41 * 3,
                                "too small for a QR code of at least 3 pixels a cell")

        # The code is the address with the token, the one on the console; a browser that opens
        # what it reads gets the dial, turning clockwise with engine 2 faster.
        self.assertEqual(quiet.codes(), [url])
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/[0-9a-f]{32}/$")
        page = self.page(quiet.codes()[0])
        self.assertTrue(self.wait_until(lambda: page.evaluate("vekGauge.linkUp"), 20),
                        "the page never had the link")
        self.assertTrue(self.lamp_goes_out(page), "the lamp showed while data flowed")
        steps = self.turning(page)
        self.assertTrue(all(s > -2 for s in steps), steps)
        self.assertGreater(sum(steps), 10, steps)

        # Each count's line changes when a browser or a mirror comes, and is as before once it
        # has gone; the others and the code stay as they were.
        browsing = self.until_shot(info, "browser", lambda s: s.line(BROWSERS) != quiet.line(BROWSERS))
        self.assertIsNotNone(browsing, "the browsers' line did not change with a browser")
        self.assertEqual(browsing.line(LINK), quiet.line(LINK))
        self.assertEqual(browsing.line(MIRRORS), quiet.line(MIRRORS))
        mirror = MirrorProcess(self.workdir, "mirror", ["mirror", "--key", self.key, "--source",
                                                        "127.0.0.1", "--port", str(self.port), "--hidden"])
        self.addCleanup(mirror.kill)
        mirrored = self.until_shot(info, "source-window", lambda s: s.line(MIRRORS) != quiet.line(MIRRORS))
        self.assertIsNotNone(mirrored, f"the mirrors' line did not change with a mirror: its log {mirror.lines()}, "
                                       f"its exit code {mirror.process.poll()}, its console {mirror.console()!r}")
        self.assertTrue(any("authenticated" in line for line in mirror.lines()), mirror.lines())
        self.assertEqual(mirrored.line(BROWSERS), browsing.line(BROWSERS))
        self.assertEqual(mirrored.line(LINK), quiet.line(LINK))
        self.assertEqual(mirrored.below_lines(), quiet.below_lines(), "the code changed")
        # The guide's picture: the link up, a mirror and a browser connected.
        print(f"the window with a mirror and a browser: {mirrored.path}")

        page.close()
        self.assertIsNotNone(self.until_shot(info, "browser-left",
                                             lambda s: s.line(BROWSERS) == quiet.line(BROWSERS)),
                             "the browsers' line stayed after the browser left")
        mirror.kill()
        self.assertIsNotNone(self.until_shot(info, "mirror-left",
                                             lambda s: s.line(MIRRORS) == quiet.line(MIRRORS)),
                             "the mirrors' line stayed after the mirror left")

        # The simulator goes away and comes back: the link's line changes and returns.
        standin.kill()
        self.assertIsNotNone(self.until_shot(info, "link-down", lambda s: s.line(LINK) == waiting.line(LINK)),
                             "the link's line did not change back with the simulator gone")
        self.sim_standin("--speed1", 2100, "--speed2", 2110, name="standin2")
        self.assertIsNotNone(self.until_shot(info, "link-back", lambda s: s.line(LINK) == quiet.line(LINK)),
                             "the link's line did not come back with the simulator")

        # Closing the window ends the source: exit code 0, its last word in the log, and the
        # web gauge no longer listening.
        self.assertEqual(probe("close", TITLE, env=self.simpc.env).get("found"), "1")
        self.assertEqual(source.process.wait(timeout=30), 0)
        self.assertEqual(source.lines()[-1:], ["exit closed"], source.lines()[-5:])
        with self.assertRaises(OSError):
            urllib.request.urlopen(url, timeout=5)
        # The token is on the screen and the console alone.
        self.assertNotIn(url.rstrip("/").rsplit("/", 1)[1], "\n".join(source.lines()))

    def test_hidden_there_is_no_window_and_the_web_gauge_serves(self):
        self.sim_standin("--speed1", 2100, "--speed2", 2100)
        source = self.sim_source("--hidden")
        url = source.url()
        self.assertEqual(probe("count", TITLE, env=self.simpc.env).get("count"), "0")
        with urllib.request.urlopen(url, timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        time.sleep(1)
        self.assertEqual(probe("count", TITLE, env=self.simpc.env).get("count"), "0")
        self.assertIsNone(source.process.poll())

    def test_on_every_interface_the_code_holds_this_pcs_lan_address(self):
        # Read only: nothing is sent to that address.
        source = self.sim_source("--web-listen", "0.0.0.0")
        url = source.url()
        info = self.window()
        codes = self.shot(info, "every-interface").codes()
        self.assertEqual(codes, [url], "the code is not the first address on the console")
        found = re.fullmatch(r"http://([\d.]+):(\d+)/[0-9a-f]{32}/", url)
        self.assertIsNotNone(found, url)
        lan = lan_addresses()
        if lan:
            self.assertIn(found.group(1), lan)
        else:
            self.assertEqual(found.group(1), "127.0.0.1")
        self.assertEqual(int(found.group(2)), self.web_port)
        shown = re.findall(r"Web gauge: http://([\d.]+):", source.console())
        if lan:
            self.assertFalse([a for a in shown if a.startswith("127.")], shown)
