"""The web gauge: mirror.exe's source, with the stand-in behind it, serves the dial to headless
Chromium. The stand-in, the source and the gauge run in the test's Wine prefix; the browser runs
on this machine and reaches the source over loopback, as a tablet would over the LAN. Turning
and the lamp are judged from screenshots of the page, as the gauge's own tests judge the gauge's.
"""
import http.client
import os
import re
import socket
import subprocess
import threading
import time

from browser import Browser, png_pixels
from storm import StormProcess
from harness import (TRACED, WINE, LoggedProcess, Screen, ScratchDirTest, Standin,
                     artifacts_dir, blade_angle, exe, free_port, lamp_lit, read_trace)
from test_faults import now_us

MIRROR = exe("mirror/mirror.exe")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}
MAX_STREAMS = 16
STRANGER = "127.0.0.2"  # the stranger's address; the tablet is 127.0.0.1

# The page draws a frame in each animation frame's callback and asks for the next one at its
# end. This holds back the callback asked for right after a frame drawn with the lamp (within
# the milliseconds given): the canvas keeps that frame, so a screenshot shows it, until
# RELEASE_HELD_FRAME lets the page go on. True once a frame is held.
HOLD_ON_LAMP_FRAME = """new Promise((resolve) => {
  const next = globalThis.requestAnimationFrame;
  const lamps = vekGauge.lampFrames;
  const stop = setTimeout(() => { globalThis.requestAnimationFrame = next; resolve(false); }, %d);
  globalThis.requestAnimationFrame = (callback) => {
    if (vekGauge.lampFrames === lamps) return next(callback);
    globalThis.requestAnimationFrame = next;
    clearTimeout(stop);
    globalThis.vekHeldFrame = callback;
    resolve(true);
    return 0;
  };
})"""
RELEASE_HELD_FRAME = "requestAnimationFrame(vekHeldFrame), true"


def quarter_turn(a, b):
    """The signed change from blade angle a to b, both modulo 90 (the cross's symmetry)."""
    return (b - a + 45) % 90 - 45


class WebSource(LoggedProcess):
    """mirror.exe source with the web gauge; its console output kept in a file of its own."""

    def __init__(self, workdir, key, port, web_port, name="source"):
        self.log = os.path.join(workdir, name + ".log")
        self.out = os.path.join(workdir, name + ".out")
        with open(self.out, "wb") as out:
            self.process = subprocess.Popen(
                [WINE, MIRROR, "source", "--key", key, "--port", str(port), "--web-port",
                 str(web_port), "--log", self.log], stdout=out, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL)

    def url(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(r"Web gauge: (http://\S+)", self.console())
            if found:
                return found.group(1)
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("the source showed no web address: " + self.console())


# How long a tablet's request may take while a stranger attacks: answered within it, it was not
# kept out. A quiet machine answers in a few hundredths of a second; this is a busy one's bound.
TABLET_BOUND_S = 5.0


def Storm(port, rate, seconds, silent=False, hold_after=0.0):
    """storm.py from the stranger's address, in a process of its own."""
    return StormProcess(STRANGER, port, rate, seconds, silent=silent, hold_after=hold_after)


class SlowHolders:
    """`count` connections from `address` that hold the token: each sends its request line, then
    one byte of its headers every `interval` seconds. One the server closes is opened anew, so
    that `count` are always under way, until stop()."""

    def __init__(self, port, path, count=40, address=STRANGER, interval=0.5):
        self.port, self.count, self.address, self.interval = port, count, address, interval
        self.line = f"GET {path} HTTP/1.1\r\n".encode()
        self.headers = b"Host: vek\r\nUser-Agent: slow\r\nAccept: */*\r\nX-Pad: " + b"a" * 4000
        self.opened = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=2, source_address=(self.address, 0))
        s.setblocking(False)
        s.sendall(self.line)
        self.opened += 1
        return [s, 0]

    def _run(self):
        held = []
        while not self.stopped.is_set():
            while len(held) < self.count:
                try:
                    held.append(self._open())
                except OSError:
                    break
            for entry in list(held):
                s, sent = entry
                try:
                    if s.recv(4096) == b"":
                        raise OSError("closed")
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    held.remove(entry)
                    continue
                try:
                    s.send(self.headers[sent % len(self.headers):][:1])
                    entry[1] += 1
                except OSError:
                    s.close()
                    held.remove(entry)
            self.stopped.wait(self.interval)
        for s, _ in held:
            s.close()

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=10)


def read_answer(connection, done, limit):
    """Reads an answer until done(head, body) says so, the server closes, or the body passes
    limit bytes: (status, headers, body)."""
    got = b""
    while b"\r\n\r\n" not in got or not done(*got.split(b"\r\n\r\n", 1)):
        if b"\r\n\r\n" in got and len(got.split(b"\r\n\r\n", 1)[1]) > limit:
            break
        chunk = connection.recv(65536)
        if not chunk:
            break
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/1.") else None
    headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return status, headers, body


def whole_body(head, body):
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    return length is not None and len(body) >= int(length.group(1))


def first_event(head, body):
    at = body.find(b"data: ")
    return at >= 0 and b"\n\n" in body[at:]


def get(port, path, headers=None, done=whole_body, limit=1 << 20, timeout=10.0,
        source="127.0.0.1"):
    """One GET from `source` as a tablet sends it: (status, headers, body, seconds until done);
    status None when the answer did not come within timeout."""
    started = time.monotonic()
    request = f"GET {path} HTTP/1.1\r\nHost: vek\r\n"
    request += "".join(f"{name}: {value}\r\n" for name, value in (headers or {}).items())
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as connection:
            connection.sendall((request + "\r\n").encode())
            status, answer_headers, body = read_answer(connection, done, limit)
    except OSError:
        status, answer_headers, body = None, {}, b""
    return status, answer_headers, body, time.monotonic() - started


class WebGaugeCase(ScratchDirTest):

    def setUp(self):
        super().setUp()
        self.lamp_seen = "nothing seen yet"
        self.port = free_port()
        self.web_port = free_port(besides=[self.port])
        self.key = os.path.join(self.workdir, "mirror.key")
        with open(self.key, "w") as f:
            f.write(os.urandom(32).hex() + "\n")  # a key file as `mirror.exe keygen` writes it
        self.artifacts = artifacts_dir("web")
        self.standins = []
        self.browser = Browser()
        self.addCleanup(self.browser.close)

    def standin(self, *args, name="standin"):
        standin = Standin(self.workdir, *args, name=name)
        self.addCleanup(standin.kill)
        self.standins.append(standin)
        return standin

    def source(self, name="source"):
        source = WebSource(self.workdir, self.key, self.port, self.web_port, name)
        self.addCleanup(source.kill)
        return source

    def page(self, url, width=110, height=110):
        page = self.browser.page(width, height)
        page.open(url)
        self.assertTrue(self.wait_until(lambda: page.evaluate("typeof vekGauge === 'object' && "
                                                              "vekGauge.frames > 2"), 30),
                        f"the page never drew: {page.problems()}")
        return page

    def pixels(self, page, save_as=None):
        return png_pixels(page.screenshot(save_as))

    def shots(self, page, count, interval=0.05):
        found = []
        for _ in range(count):
            found.append(self.pixels(page))
            time.sleep(interval)
        return found

    def turning(self, page, count=12, cycles=20, timeout=30):
        """The blades' change from screenshot to screenshot, in degrees (clockwise positive):
        `count` screenshots at least, and more until the page has drawn `cycles` of its cycles
        (two frames each) between the first and the last, however slowly the machine lets it
        draw. A few cycles lie between two screenshots, far from the 45 that would make a
        quarter turn's change ambiguous."""
        angles, first = [], None
        deadline = time.monotonic() + timeout
        while True:
            angles.append(blade_angle(self.pixels(page)))
            frames = self.frame_counts(page)[0]
            first = frames if first is None else first
            if len(angles) >= count and frames - first >= 2 * cycles or time.monotonic() > deadline:
                break
            time.sleep(0.08)
        return [quarter_turn(a, b) for a, b in zip(angles, angles[1:])]

    # Screenshots alone can't tell a flickering lamp from a steady one or from none: a capture
    # is taken at the compositor's pace, which falls into step with the page's frames for tens of
    # captures on end (seen: ten lit in a row, then seven dark, from a lamp drawn every other
    # frame). So the page's own counts of frames and lamp frames say how the lamp is drawn, and
    # the screenshots say that what is drawn shows.
    def frame_counts(self, page):
        return tuple(page.evaluate("[vekGauge.frames, vekGauge.lampFrames]"))

    def lamp_drawn_share(self, page, least=20, timeout=15):
        """The share of the next frames (at least `least` of them, unless `timeout` passes
        first) drawn with the lamp, and how many were drawn."""
        frames, lamps = self.frame_counts(page)
        deadline = time.monotonic() + timeout
        while True:
            time.sleep(0.1)
            frames_after, lamps_after = self.frame_counts(page)
            drawn = frames_after - frames
            if drawn >= least or time.monotonic() > deadline:
                return drawn, (lamps_after - lamps) / drawn if drawn else 0.0

    def lamp_goes_out(self, page, timeout=15):
        """Waits for twenty frames in a row without the lamp, and five screenshots after them
        without it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            drawn, share = self.lamp_drawn_share(page)
            self.lamp_seen = f"{drawn} frames, {share:.0%} of them with the lamp"
            if drawn >= 20 and share == 0 and not any(lamp_lit(p) for p in self.shots(page, 5)):
                return True
        return False

    def lamp_flickers(self, page, timeout=10, save_as=None):
        """Holds the page on the next frame it draws with the lamp and sees the lamp in a
        screenshot of that frame, then sees about every other one of the next frames drawn with
        it (the gauge's cycle: the lamp frame, then the closing frame without it)."""
        if not page.evaluate(HOLD_ON_LAMP_FRAME % int(timeout * 1000)):
            self.lamp_seen = f"no frame drawn with the lamp in {timeout} s"
            return False
        try:
            shown = lamp_lit(self.pixels(page, save_as))
        finally:
            page.evaluate(RELEASE_HELD_FRAME)
        if not shown:
            self.lamp_seen = "a frame drawn with the lamp did not show it"
            return False
        drawn, share = self.lamp_drawn_share(page)
        self.lamp_seen = f"{drawn} frames, {share:.0%} of them with the lamp"
        return drawn >= 20 and 0.4 <= share <= 0.6


class WebGaugeTest(WebGaugeCase):

    def test_the_dial_turns_with_the_speeds_and_the_lamp_shows_while_data_is_away(self):
        standin = self.standin("--speed1", 2100, "--speed2", 2110)
        source = self.source()
        url = source.url()
        page = self.page(url)
        self.assertTrue(self.wait_until(lambda: page.evaluate("vekGauge.linkUp"), 20),
                        "the page never had the link")
        self.assertTrue(self.lamp_goes_out(page),
                        f"the lamp showed while data flowed: {self.lamp_seen}")
        # Engine 2 faster by 10: one degree a cycle, clockwise.
        self.pixels(page, save_as=os.path.join(self.artifacts, "page.png"))
        steps = self.turning(page)
        self.assertTrue(all(s > -2 for s in steps), steps)
        self.assertGreater(sum(steps), 10, steps)
        tablet = self.browser.page(640, 480)
        tablet.open(url)
        time.sleep(1.5)
        tablet.screenshot(os.path.join(self.artifacts, "page-tablet.png"))
        tablet.close()

        # The simulator goes away: the lamp flickers; it comes back with engine 1 faster, and
        # the lamp goes out by itself and the blades turn anticlockwise.
        standin.kill()
        self.assertTrue(self.lamp_flickers(page, save_as=os.path.join(self.artifacts, "page-lamp.png")),
                        f"no flickering lamp with the simulator gone: {self.lamp_seen}")
        self.standin("--speed1", 2110, "--speed2", 2100, name="standin2")
        self.assertTrue(self.lamp_goes_out(page),
                        f"the lamp stayed with the simulator back: {self.lamp_seen}")
        steps = self.turning(page)
        self.assertTrue(all(s < 2 for s in steps), steps)
        self.assertLess(sum(steps), -10, steps)

        # The source goes away: the stream is lost and the lamp flickers. It starts again with
        # the token it keeps beside its key, and the page reconnects on its own.
        source.kill()
        self.assertTrue(self.lamp_flickers(page),
                        f"no flickering lamp with the source gone: {self.lamp_seen}")
        self.assertEqual(self.source("source2").url(), url, "the address changed")
        self.assertTrue(self.lamp_goes_out(page),
                        f"the page did not reconnect: {self.lamp_seen}")
        self.assertEqual(page.problems(), [])


class WebRefusalTest(WebGaugeCase):

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def open_stream(self, path, source="127.0.0.1"):
        """A raw connection from `source` asking for the stream; returns it with the first bytes
        answered."""
        connection = socket.create_connection(("127.0.0.1", self.web_port), timeout=10,
                                              source_address=(source, 0))
        connection.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = connection.recv(4096)
            if not chunk:
                break
            got += chunk
        return connection, got

    def test_only_get_of_the_page_under_its_token_is_served(self):
        source = self.source()
        url = source.url()
        token = url.rstrip("/").rsplit("/", 1)[1]
        self.assertRegex(token, r"^[0-9a-f]{32}$")
        base = f"/{token}/"

        status, headers, body = self.request("GET", base)
        self.assertEqual(status, 200)
        self.assertIn(b'<canvas id="dial" width="110" height="110"', body)
        for name, value in SECURITY_HEADERS.items():
            self.assertEqual(headers.get(name), value, name)
        policy = headers.get("Content-Security-Policy", "")
        for rule in ("default-src 'none'", "script-src 'self'", "img-src 'self'",
                     "connect-src 'self'", "frame-ancestors 'none'"):
            self.assertIn(rule, policy)
        self.assertEqual(headers.get("Content-Type"), "text/html; charset=utf-8")
        # The images are the gauge's own.
        for name in ("face", "blades", "bezel", "lamp", "glow"):
            status, headers, body = self.request("GET", base + name + ".png")
            self.assertEqual(status, 200, name)
            self.assertEqual(headers.get("Content-Type"), "image/png")
            with open(os.path.join(SOURCE_DIR, "dial", "art", name + ".png"), "rb") as f:
                self.assertEqual(body, f.read(), name)
        status, headers, _ = self.request("GET", f"/{token}")
        self.assertEqual((status, headers.get("Location")), (301, base))

        refused = [
            ("GET", "/", 403), ("GET", "/face.png", 403), ("GET", "/stream", 403),
            ("GET", "/" + "0" * 32 + "/", 403), ("GET", "/" + token.upper() + "/", 403),
            ("GET", "/" + token[:-1] + "/", 403), ("GET", f"/x/{token}/", 403),
            ("GET", base + "secret.txt", 404), ("GET", base + "../face.png", 404),
            ("GET", base + "%2e%2e/face.png", 404), ("GET", base + "index.html", 404),
            ("POST", base, 405), ("POST", base + "stream", 405), ("PUT", base + "face.png", 405),
            ("DELETE", base, 405), ("HEAD", base, 405), ("OPTIONS", base, 405),
        ]
        for method, path, expected in refused:
            status, headers, body = self.request(method, path, body=b"x=1" if method == "POST"
                                                 else None)
            self.assertEqual(status, expected, f"{method} {path}")
            self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff", f"{method} {path}")
            self.assertNotIn(token.encode(), body, f"{method} {path}")
        # The token: on the console once, beside the key, never in the log, and its file for
        # its owner alone (Wine keeps the file's access list as its mode: nothing for others).
        self.assertEqual(source.console().count(token), 1)
        with open(self.key + ".web-token") as f:
            self.assertEqual(f.read().strip(), token)
        self.assertEqual(os.stat(self.key + ".web-token").st_mode & 0o007, 0)
        log = "\n".join(source.lines())
        self.assertIn("web gauge on 127.0.0.1", log)
        self.assertNotIn(token, log)

    def test_browsers_and_requests_are_bounded_and_a_slow_browser_is_dropped(self):
        # Speeds that change all the time: an event every display frame.
        self.standin("--profile", "demo")
        source = self.source()
        url = source.url()
        base = "/" + url.rstrip("/").rsplit("/", 1)[1] + "/"

        # As many browsers as allowed get their stream; one more is refused, and the page's
        # files are still served meanwhile. The browsers are on four tablets (addresses): one
        # address has only its share of the workers.
        streams = [self.open_stream(base + "stream", f"127.0.0.{1 + i % 4}") for i in range(MAX_STREAMS)]
        for connection, head in streams:
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertIn(b"Content-Type: text/event-stream", head)
        extra, head = self.open_stream(base + "stream")
        self.assertTrue(head.startswith(b"HTTP/1.1 503"), head)
        extra.close()
        self.assertEqual(self.request("GET", base)[0], 200)
        for connection, _ in streams:
            connection.close()

        def stream_served():
            connection, head = self.open_stream(base + "stream")
            connection.close()
            return head.startswith(b"HTTP/1.1 200")
        self.assertTrue(self.wait_until(stream_served, 10), "the streams' slots were not freed")

        # A request larger than allowed, and one that trickles in, are cut off.
        huge = socket.create_connection(("127.0.0.1", self.web_port), timeout=10)
        huge.sendall(b"GET " + base.encode() + b" HTTP/1.1\r\nX-Pad: " + b"a" * 6000 + b"\r\n\r\n")
        answer = huge.recv(4096)
        self.assertFalse(answer.startswith(b"HTTP/1.1 200"), answer)
        huge.close()
        slow = socket.create_connection(("127.0.0.1", self.web_port), timeout=10)
        started = time.monotonic()
        cut = False
        for byte in (b"GET " + base.encode() + b" HTTP/1.1\r\nHost: x\r\n")[:40]:
            try:
                slow.sendall(bytes([byte]))
                time.sleep(0.25)
            except OSError:
                cut = True
                break
        if not cut:
            slow.settimeout(10)
            try:
                cut = slow.recv(4096) is not None
            except OSError:
                cut = True
        self.assertTrue(cut)
        self.assertLess(time.monotonic() - started, 9, "a trickling request was held too long")
        slow.close()

        # A browser that stops reading is dropped, and the others go on.
        reader = self.page(url)
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        stalled.connect(("127.0.0.1", self.web_port))
        stalled.sendall(f"GET {base}stream HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        dropped = self.wait_until(lambda: [l for l in source.lines() if "dropped" in l], 60)
        self.assertTrue(dropped, source.lines())
        stalled.close()
        before = reader.evaluate("vekGauge.arrivals.length && vekGauge.arrivals.at(-1)[0]")
        self.assertTrue(self.wait_until(lambda: reader.evaluate("vekGauge.arrivals.at(-1)[0]") > before, 10),
                        "the other browser's stream stopped")


class WebStrangerTest(WebGaugeCase):
    """A stranger on the LAN (127.0.0.2 here) floods the web port while a tablet (127.0.0.1)
    uses the gauge."""

    def started_source(self):
        source = self.source()
        base = "/" + source.url().rstrip("/").rsplit("/", 1)[1] + "/"
        self.assertEqual(get(self.web_port, base)[0], 200)
        return source, base

    def test_a_stranger_opening_connections_does_not_keep_the_tablet_out(self):
        self.standin("--speed1", 2100, "--speed2", 2110)
        source, base = self.started_source()
        # The attack lasts until the tablet is done, however long its requests take.
        attack = Storm(self.web_port, 300, 600)
        self.addCleanup(attack.kill)
        started = time.monotonic()
        # Six times, in the attack's full swing: the page, and the stream's first event. A
        # stranger that keeps the tablet out gets it refused or never answered. The first turn
        # waits behind what the stranger queued while the door started on it: a door that
        # cannot keep up with 300 connections a second on a busy machine took 8.6 s to work
        # through them, so that turn has up to a minute. Once through, the door keeps pace, and
        # every later answer must come within a busy machine's bound (2.0 s seen with a busy
        # loop on each of two processors).
        answers = []
        for turn in range(6):
            time.sleep(max(0.0, started + 3 + 4.5 * turn - time.monotonic()))
            timeout = 60.0 if turn == 0 else 10.0
            status, _, _, took = get(self.web_port, base, timeout=timeout)
            answers.append(("page", status, round(took, 2)))
            status, _, _, took = get(self.web_port, base + "stream", done=first_event,
                                     timeout=timeout)
            answers.append(("stream", status, round(took, 2)))
        ended = attack.stop()
        seconds = ended["elapsed"]
        print(f"tablet during the attack: {answers}; the stranger: {ended}")
        self.assertEqual([a for a in answers if a[1] != 200], [], f"answers refused: {answers}")
        self.assertEqual([a for a in answers[2:] if a[2] > TABLET_BOUND_S], [],
                         f"answers after the first turn not within {TABLET_BOUND_S} s: {answers}")

        # Every connection of the stranger's was refused; at most ten lines a second say so
        # and the rest are counted.
        self.assertGreater(ended["connected"], seconds * 300 * 0.9, ended)

        def refusals():
            lines = [l for l in source.lines() if l.startswith("web: refused")]
            held = sum(int(m.group(1)) for m in (re.match(r"web: (\d+) more refusals not logged", l)
                                                  for l in source.lines()) if m)
            return lines, held
        # The last second's count is told once that second is over: wait until the lines and
        # the counts account for every connection the stranger made but those it closed itself.
        self.wait_until(lambda: sum(len(x) if isinstance(x, list) else x for x in refusals())
                        >= ended["connected"] - 64, 30)
        lines, held = refusals()
        print(f"{len(lines)} refusal lines, {held} more counted")
        self.assertTrue(all(STRANGER in l for l in lines), [l for l in lines if STRANGER not in l])
        # Most were closed as they came: the stranger's address had all its places taken.
        self.assertTrue(any("of its connections wait already" in l for l in lines), lines[:20])
        self.assertLessEqual(len(lines), 10 * (seconds + 5))
        self.assertGreater(len(lines), 10 * seconds // 2)
        # Those the stranger closed itself while they waited are no refusals.
        self.assertLessEqual(len(lines) + held, ended["connected"])
        self.assertGreaterEqual(len(lines) + held, ended["connected"] - 64)

    def test_slow_token_holders_leave_the_tablet_served(self):
        """40 connections from 127.0.0.2 hold the token and send their heads a byte every half
        second, each opened anew once the server closes it: the tablet on 127.0.0.1 gets its page
        and its stream six times of six, each within a busy machine's bound (one whole worker
        pool taken would refuse it, or hold it for the holders' 3 s)."""
        self.standin("--speed1", 2100, "--speed2", 2110)
        source, base = self.started_source()
        holders = SlowHolders(self.web_port, base + "stream")
        self.addCleanup(holders.stop)
        self.assertTrue(self.wait_until(lambda: holders.opened >= 40, 10), holders.opened)
        time.sleep(1.0)
        answers = []
        for turn in range(6):
            status, _, _, took = get(self.web_port, base)
            answers.append(("page", status, round(took, 2)))
            status, _, _, took = get(self.web_port, base + "stream", done=first_event)
            answers.append(("stream", status, round(took, 2)))
            time.sleep(0.5)
        opened = holders.opened
        holders.stop()
        print(f"tablet beside 40 slow token holders: {answers}; {opened} slow connections opened")
        self.assertEqual([a for a in answers if a[1] != 200 or a[2] > TABLET_BOUND_S], [],
                         f"not answered within {TABLET_BOUND_S} s: {answers}")
        # What keeps the tablet served, whatever the machine's pace: the door itself answers
        # the holders whose heads do not come whole in time, so that none of them takes a worker.
        self.assertTrue(self.wait_until(lambda: any(f"refused {STRANGER}: no whole head in time" in l
                                                    for l in source.lines()), 10), source.lines()[-20:])

    def test_a_storm_leaves_nothing_behind_and_ranges_multiply_nothing(self):
        source, base = self.started_source()
        storm = Storm(self.web_port, 1000, 15, silent=True, hold_after=10)
        self.addCleanup(storm.kill)
        over = storm.report("over", 40)
        # From the storm's end, while the stranger still holds what it opened: the page. The
        # first answer waits for the door to work through the connections the storm left in the
        # kernel's queue (up to its 4,096), at the machine's pace: seconds on a quiet machine,
        # 4.3 s and over 13 s seen with a busy loop on each of two processors. Then the page six
        # times more, each as a tablet would get it. A door the storm left anything in would
        # not answer at all, or would answer these late or refuse them.
        first = get(self.web_port, base, timeout=120)
        answers = [(first[0], round(first[3], 2))]
        for _ in range(6):
            time.sleep(0.5)
            status, _, _, took = get(self.web_port, base)
            answers.append((status, round(took, 2)))
        print(f"the page after the storm: {answers}; the storm: {over}")
        self.assertGreaterEqual(over["opened"], 14000, over)
        self.assertEqual(answers[0][0], 200, f"no answer after the storm: {answers}")
        self.assertEqual([a for a in answers[1:] if a[0] != 200 or a[1] > TABLET_BOUND_S], [],
                         f"answers not within {TABLET_BOUND_S} s once the door had worked through the storm: {answers}")
        storm.kill()

        # Ranges are not served: an answer is the whole file once, or a refusal, however many
        # overlapping parts the request asks for.
        with open(os.path.join(SOURCE_DIR, "web", "page", "gauge.mjs"), "rb") as f:
            script = f.read()
        with open(os.path.join(SOURCE_DIR, "dial", "art", "face.png"), "rb") as f:
            face = f.read()
        parts = {"Range": "bytes=" + ",".join(["0-"] * 1300)}
        for path, whole in ((base + "gauge.mjs", script), (base + "face.png", face), ("/", b"")):
            status, headers, body, _ = get(self.web_port, path, parts, limit=len(whole) + 65536)
            print(f"{len(parts['Range'])} bytes of Range on {path.replace(base, '/TOKEN/')}: "
                  f"{status}, {len(body)} bytes")
            self.assertTrue(status == 200 and body == whole if whole else status == 403,
                            f"{status}, {len(body)} bytes")
            self.assertLess(len(body), len(whole) + 1024)
        status, headers, body, _ = get(self.web_port, base + "gauge.mjs", {"Range": "bytes=0-9"})
        self.assertEqual((status, headers.get("Content-Range"), body), (200, None, script))


class WebDialPictureTest(WebGaugeCase):

    def test_the_page_draws_the_same_dial_as_the_gauge(self):
        self.standin("--speed1", 2100, "--speed2", 2100)
        source = self.source()
        url = source.url()
        trace = os.path.join(self.workdir, "frames.trace")
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": trace}, program=TRACED)
        page = self.page(url)
        info = gauge.window()
        self.assertEqual(info.get("found"), "1")
        screen = Screen(info)
        self.assertTrue(self.wait_until(lambda: any(f[3] for f in read_trace(trace)[-3:]), 30),
                        "the gauge never connected")

        # A second stand-in: speeds alike for 4 s (both ends find it again meanwhile), then
        # engine 2 faster for half a second (the blades jump 23 degrees a cycle, never a whole
        # quarter turn in that time), then alike again. The gauge stops at some turned angle,
        # and the page is put at the same.
        profile = os.path.join(self.workdir, "turn.profile")
        with open(profile, "w") as f:
            f.write("0 2100 2100\n4 2100 2100\n4.01 2100 2330\n4.5 2100 2330\n4.51 2100 2100\n")
        self.standins[0].kill()
        started = now_us()
        standin = self.standin("--profile", profile, name="turning")

        def settled():
            frames = [f for f in read_trace(trace) if f[0] > started + 5_500_000]
            late = [f for f in frames if f[0] >= frames[-1][0] - 1_000_000] if frames else []
            return (len(late) > 10 and frames[0][0] < late[0][0]
                    and all(f[3] and f[1] == late[0][1] for f in late)
                    and page.evaluate("vekGauge.linkUp"))
        self.assertTrue(self.wait_until(settled, 40), "the gauge never settled after turning")
        angle = read_trace(trace)[-1][1]
        self.assertNotEqual(angle % 90, 0, f"the gauge did not turn: {read_trace(trace)[-3:]}")
        page.evaluate(f"vekGauge.angle = {angle}")
        time.sleep(0.3)
        self.compare(screen.grab(), self.pixels(page), f"angle {angle}", "turned")

        # The lamp: the same frame with it.
        standin.kill()
        gauge_lamp = self.wait_until(lambda: (lambda p: p if lamp_lit(p) else None)(
            screen.grab()), 30, interval=0)
        self.assertTrue(gauge_lamp, "no screenshot of the gauge with the lamp")
        self.assertTrue(page.evaluate(HOLD_ON_LAMP_FRAME % 30000), "the page drew no frame with the lamp")
        try:
            page_lamp = self.pixels(page)
        finally:
            page.evaluate(RELEASE_HELD_FRAME)
        self.assertTrue(lamp_lit(page_lamp), "the page's frame with the lamp does not show it")
        self.compare(gauge_lamp, page_lamp, f"angle {angle} with the lamp", "lamp")
        gauge.close()
        self.assertEqual(gauge.wait(timeout=30), 0)

    def compare(self, gauge, page, what, name):
        Screen.save_client(gauge, os.path.join(self.artifacts, f"same-{name}-gauge.png"))
        Screen.save_client(page, os.path.join(self.artifacts, f"same-{name}-page.png"))
        differences = [max(abs(a - b) for a, b in zip(g, p))
                       for grow, prow in zip(gauge, page) for g, p in zip(grow, prow)]
        worst = max(differences)
        over = sum(1 for d in differences if d > 4)
        print(f"{what}: largest difference {worst}, {over} pixels over 4 levels")
        self.assertLessEqual(over, 0, f"{what}: {over} pixels differ by more than 4 levels "
                             f"(largest {worst})")


if __name__ == "__main__":
    import unittest
    unittest.main()
