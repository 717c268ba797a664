"""The gauge on a second PC: two Wine prefixes, each with its own wineserver and virtual display,
sharing nothing but loopback TCP. The "simulator PC" runs the stand-in and mirror.exe's source;
the "gauge PC" (the test's own prefix and display) runs mirror.exe's mirror and the traced gauge.
Between the two, some tests put a network of their own: a relay that changes bytes in flight, a
flood of connections that never prove anything. No log may ever hold the key. Attackers connect
from 127.0.0.2 (all of 127/8 is loopback, and Wine sees the real peer address), the honest
mirror from 127.0.0.1, so the source's limits per address keep them apart as on a LAN. A key
file that is not what keygen writes is refused before anything starts.
"""
import collections
import os
import queue
import resource
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (BUILD, TRACED, VERSION, WINE, LoggedProcess, ScratchDirTest, SimulatorPc, Standin,
                     exe, free_port, read_trace, turn)

MIRROR = exe("mirror/mirror.exe")
HEADER = 5
TAG = 16
UPDATE, SPEED2 = 3, 0x2500
UPDATE_HEAD = 8  # flags, age, echo, count


class MirrorProcess(LoggedProcess):
    def __init__(self, workdir, name, args, env=None):
        self.log = os.path.join(workdir, name + ".log")
        if os.path.exists(self.log):
            os.remove(self.log)
        # What it prints (the web gauge's address) goes to a file beside its log.
        self.out = os.path.join(workdir, name + ".out")
        with open(self.out, "wb") as out:
            self.process = subprocess.Popen([WINE, MIRROR, *args, "--log", self.log], env=env,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)


def run_mirror_exe(*args, env=None):
    """mirror.exe run to its end: its exit code and what it printed."""
    # Output through a file: Wine helper processes started meanwhile may inherit a pipe and
    # hold it open long after the program has ended.
    with tempfile.TemporaryFile() as out:
        code = subprocess.run([WINE, MIRROR, *args], env=env, stdout=out, stderr=out,
                              stdin=subprocess.DEVNULL, timeout=120).returncode
        out.seek(0)
        return code, out.read().decode("latin-1")


def keygen(path, env=None):
    """`mirror.exe keygen`: its exit code and what it printed."""
    return run_mirror_exe("keygen", path, env=env)


KEYGEN_HINT = "make a key file with `mirror.exe keygen FILE` and copy that file to the other PC"


class Relay:
    """Stands between the mirror and the source: each connection the mirror makes is joined to
    a new one to the source, and carry(mirror, source) passes the bytes between them. drop()
    ends the connections it carries, so the mirror connects again."""

    def __init__(self, source_port):
        self.source_port = source_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                mirror, _ = self.listener.accept()
            except OSError:
                return
            # A source that is not listening yet (it may start after the mirror) refuses the
            # mirror as the source itself would, and the relay goes on accepting its retries.
            try:
                source = socket.create_connection(("127.0.0.1", self.source_port))
            except OSError:
                mirror.close()
                continue
            with self.lock:
                self.sockets += [mirror, source]
            self.carry(mirror, source)

    def carry(self, mirror, source):
        raise NotImplementedError

    @staticmethod
    def pass_bytes(a, b):
        """Every byte from a to b as it comes, until either end closes; then both close."""
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        Relay.end(a, b)

    @staticmethod
    def end(*sockets):
        """Ends both sides' connections at once: a close alone would leave a socket that another
        thread still reads from open, and its peer would never learn of the end."""
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def drop(self):
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.sockets = []

    def close(self):
        self.listener.close()
        self.drop()


class TamperingRelay(Relay):
    """Passes every byte on, both ways. While `tamper` is set it changes engine 2's speed in
    each update from the source that carries it (after the handshake: the source's hello and
    proof go through untouched)."""

    def __init__(self, source_port):
        self.tamper = threading.Event()
        self.tampered = 0
        super().__init__(source_port)

    def carry(self, mirror, source):
        threading.Thread(target=self.pass_bytes, args=(mirror, source), daemon=True).start()
        threading.Thread(target=self._pass_frames, args=(source, mirror), daemon=True).start()

    def _pass_frames(self, source, mirror):
        buffered, frames = b"", 0
        try:
            while data := source.recv(65536):
                buffered += data
                while len(buffered) >= HEADER:
                    kind, length = struct.unpack_from("<BI", buffered)
                    size = HEADER + length + (TAG if frames >= 2 else 0)
                    if len(buffered) < size:
                        break
                    frame, buffered = bytearray(buffered[:size]), buffered[size:]
                    if frames >= 2 and kind == UPDATE and self.tamper.is_set() and self._change(frame):
                        self.tampered += 1
                    frames += 1
                    mirror.sendall(frame)
        except OSError:
            pass
        self.end(source, mirror)

    @staticmethod
    def _change(frame):
        """Engine 2's speed in an update becomes 2000 rpm, 100 below engine 1."""
        count, at = frame[HEADER + UPDATE_HEAD - 1], HEADER + UPDATE_HEAD
        for _ in range(count):
            offset, size = struct.unpack_from("<IH", frame, at)
            at += 6
            if offset == SPEED2 and size == 8:
                frame[at:at + 8] = struct.pack("<d", 2000.0)
                return True
            at += size
        return False


class DelayingRelay(Relay):
    """The mirror's bytes (its keepalives) pass at once; once `hold()` is called, the source's
    bytes are held back, each for a delay that grows by a second each second up to `most`
    seconds, and released in order: a relay on the path that keeps the mirror's connection alive
    (no gap of a second) while the values it lets through grow old."""

    def __init__(self, source_port, most=2.0):
        self.most = most
        self.holding_since = None
        super().__init__(source_port)

    def hold(self):
        self.holding_since = time.monotonic()

    def delay(self, now):
        if self.holding_since is None:
            return 0.0
        return min(self.most, now - self.holding_since)

    def carry(self, mirror, source):
        threading.Thread(target=self.pass_bytes, args=(mirror, source), daemon=True).start()
        threading.Thread(target=self._pass_late, args=(source, mirror), daemon=True).start()

    def _pass_late(self, source, mirror):
        chunks, ready = [], threading.Condition()
        ended = []

        def send():
            while True:
                with ready:
                    while not chunks and not ended:
                        ready.wait()
                    if not chunks:
                        break
                    due, data = chunks.pop(0)
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    mirror.sendall(data)
                except OSError:
                    break
            self.end(source, mirror)

        threading.Thread(target=send, daemon=True).start()
        last_due = 0.0
        try:
            while data := source.recv(65536):
                now = time.monotonic()
                last_due = max(last_due, now + self.delay(now))  # in order, whatever the delay
                with ready:
                    chunks.append((last_due, data))
                    ready.notify()
        except OSError:
            pass
        with ready:
            ended.append(True)
            ready.notify()


class Flood:
    """Connections to the source from `address` as fast as `per_second`, each holding still and
    never saying a word, the most recent `keep` of them left open."""

    def __init__(self, port, per_second=20, keep=64, address="127.0.0.2"):
        self.port, self.interval, self.keep, self.address = port, 1.0 / per_second, keep, address
        self.opened = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        held = []
        while not self.stopped.is_set():
            try:
                held.append(socket.create_connection(("127.0.0.1", self.port), timeout=2,
                                                     source_address=(self.address, 0)))
                self.opened += 1
            except OSError:
                pass
            while len(held) > self.keep:
                held.pop(0).close()
            self.stopped.wait(self.interval)
        for s in held:
            s.close()

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=10)


# Linux's socket option that leaves a bound socket's port to connect(): a storm of tens of
# thousands of connections from one address would otherwise run out of ports to bind.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


class Storm:
    """Silent connections to the source from `address`, started without blocking at
    `per_second` (for `seconds`, or until stop()), each held for `hold` seconds and then closed.
    One thread, at most a core."""

    def __init__(self, port, per_second=1000, seconds=None, address="127.0.0.2", hold=1.0):
        self.port, self.rate, self.seconds, self.address, self.hold = port, per_second, seconds, address, hold
        self.opened = 0
        self.failed = 0  # sockets the kernel would not start a connection for
        self.elapsed = 0.0
        self.stopped = threading.Event()
        # Held sockets: the rate times the hold, and some to spare.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = int(per_second * hold * 2) + 1024
        if soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.setblocking(False)
        s.bind((self.address, 0))
        error = s.connect_ex(("127.0.0.1", self.port))
        if error not in (0, 115):  # EINPROGRESS
            s.close()
            self.failed += 1
            return None
        return s

    def _run(self):
        held = collections.deque()
        start = time.monotonic()
        total = None if self.seconds is None else int(self.rate * self.seconds)
        while not self.stopped.is_set() and (total is None or self.opened < total):
            now = time.monotonic()
            due = int((now - start) * self.rate)
            if total is not None:
                due = min(due, total)
            while self.opened < due:
                s = self._connect()
                self.opened += 1
                if s is not None:
                    held.append((now, s))
            while held and held[0][0] < now - self.hold:
                held.popleft()[1].close()
            time.sleep(0.002)
        self.elapsed = time.monotonic() - start
        for _, s in held:
            s.close()

    def wait(self, timeout):
        self.thread.join(timeout)
        return not self.thread.is_alive()

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=10)


class DelayRelay(Relay):
    """Like a network whose packets take `delay` seconds each way: every byte is passed on
    unchanged, `delay` after it arrived."""

    def __init__(self, source_port, delay):
        self.delay = delay
        super().__init__(source_port)

    def carry(self, mirror, source):
        for s in (mirror, source):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for a, b in ((mirror, source), (source, mirror)):
            held = queue.Queue()
            threading.Thread(target=self._read, args=(a, b, held), daemon=True).start()
            threading.Thread(target=self._write, args=(a, b, held), daemon=True).start()

    def _read(self, a, b, held):
        try:
            while data := a.recv(65536):
                held.put((time.monotonic() + self.delay, data))
        except OSError:
            pass
        held.put((time.monotonic() + self.delay, b""))

    @staticmethod
    def _write(a, b, held):
        try:
            while True:
                due, data = held.get()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        Relay.end(a, b)


class MirrorCase(ScratchDirTest):
    """The simulator PC's prefix, a key, and the programs of a test with their logs."""

    @classmethod
    def setUpClass(cls):
        cls.simpc = SimulatorPc(os.path.join(BUILD, "wine-prefix-simpc"))

    @classmethod
    def tearDownClass(cls):
        cls.simpc.stop()

    def setUp(self):
        super().setUp()
        self.port = str(free_port())
        self.key = os.path.join(self.workdir, "mirror.key")
        code, said = keygen(self.key)
        self.assertEqual(code, 0, said)
        self.keys = [self.key]
        self.trace = os.path.join(self.workdir, "frames.trace")
        self.logged = []

    def tearDown(self):
        # Before the scratch folder and its logs go.
        try:
            self.assert_key_in_no_log()
        finally:
            super().tearDown()

    def assert_key_in_no_log(self):
        """Neither the key (the key file's hex text, which is also its bytes in hex), nor its
        bytes as they are, nor the file's text in hex, in any log of any program of the test."""
        secrets = []
        for path in self.keys:
            with open(path) as f:
                text = f.read().strip()
            self.assertEqual(len(text), 64, path)
            # The logs are read as Latin-1, a character a byte.
            secrets += [text, bytes.fromhex(text).decode("latin-1").lower(), text.encode().hex()]
        self.assertTrue(self.logged)
        for process in self.logged:
            text = "\n".join(process.lines())
            self.assertTrue(text, f"{process.log} is empty")
            for secret in secrets:
                self.assertNotIn(secret, text.lower(), f"{process.log} holds a key")

    def standin(self, speed1, speed2, name, *args):
        standin = Standin(self.workdir, "--speed1", speed1, "--speed2", speed2, *args, name=name,
                          env=self.simpc.env)
        self.addCleanup(standin.kill)
        self.logged.append(standin)
        return standin

    def source(self, name="source", *args):
        source = MirrorProcess(self.workdir, name, ["source", "--key", self.key, "--port", self.port, *args],
                               env=self.simpc.env)
        self.addCleanup(source.kill)
        self.logged.append(source)
        return source

    def mirror(self, key, port=None, name="mirror", env=None):
        mirror = MirrorProcess(self.workdir, name, ["mirror", "--key", key, "--source", "127.0.0.1",
                                                    "--port", str(port or self.port), "--hidden"], env=env)
        self.addCleanup(mirror.kill)
        self.logged.append(mirror)
        return mirror

    def frames_since(self, start_us):
        return [f for f in read_trace(self.trace) if f[0] >= start_us]

    def connected_now(self):
        frames = read_trace(self.trace)
        return bool(frames) and all(f[3] for f in frames[-3:])

    def lamp_now(self):
        return any(f[2] for f in read_trace(self.trace)[-5:])

    def watch(self, seconds, settle=0.5):
        """The frames of the next `seconds`, after `settle` seconds."""
        time.sleep(settle)
        mark = read_trace(self.trace)[-1][0]
        time.sleep(seconds)
        return self.frames_since(mark + 1)

    @staticmethod
    def stalls(source):
        return sum(1 for l in source.lines() if l.startswith("simulator link stalled"))

    def watch_unlit(self, seconds, source, settle=0.5):
        """The frames of the next `seconds`, checked to show no lamp. A lamp passes only when the
        source logged meanwhile that its simulator link stalled: on a machine too busy to let
        the simulator's server answer within half a second, the lamp is what the gauge must
        show (seen at a load of 8 on two cores)."""
        stalls = self.stalls(source)
        frames = self.watch(seconds, settle)
        if any(f[2] for f in frames):
            self.assertGreater(self.stalls(source), stalls, "the lamp showed with the link up")
            print("a lamp passed: the source's simulator link stalled meanwhile")
        return frames

    def connected_steps(self, frames):
        """The turn from each connected frame to the next connected one."""
        return [turn(a[1], b[1]) for a, b in zip(frames, frames[1:]) if a[3] and b[3]]

    def close_and_wait(self, gauge):
        """Closed as a user closes it, so it ends its link itself: a killed gauge would leave
        its request block's global atom behind for a later process of the same id."""
        gauge.close()
        self.assertEqual(gauge.wait(timeout=30), 0)

    def when_logged(self, process, text, timeout):
        """The time (time.monotonic) by which `text` showed in the process's log, or None."""
        return self.wait_until(lambda: any(text in l for l in process.lines()) and time.monotonic(), timeout,
                               0.02) or None

    @staticmethod
    def connection_outcomes(lines):
        """For each connection the mirror made, in order: True once the source authenticated
        on it, False when it closed before that, None while it is still undecided."""
        outcomes = []
        for line in lines:
            if line.startswith("connected to source"):
                outcomes.append(None)
            elif outcomes and outcomes[-1] is None and line.startswith("source ") and line.endswith("authenticated"):
                outcomes[-1] = True
            elif outcomes and outcomes[-1] is None and line.startswith("connection to source"):
                outcomes[-1] = False
        return outcomes


class MirrorEndToEndTest(MirrorCase):

    def test_the_gauge_follows_the_simulator_through_the_mirror(self):
        standin = self.standin(2100, 2110, "standin")
        source = self.source()
        mirror = self.mirror(self.key)
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)

        self.assertTrue(self.wait_until(self.connected_now, 30), "the gauge never connected")
        # Each end's log begins with its program's version and protocol, so that two PCs' logs
        # can be compared.
        self.assertEqual(source.lines()[0], f"mirror.exe {VERSION} (protocol 3) as source")
        self.assertEqual(mirror.lines()[0], f"mirror.exe {VERSION} (protocol 3) as mirror")
        # Engine 2 faster by 10: one degree a cycle, clockwise.
        frames = self.watch_unlit(1.5, source)
        steps = self.connected_steps(frames)
        self.assertTrue(set(steps) <= {0, 1}, set(steps))
        self.assertGreater(len(frames), 20)
        self.assertGreater(sum(steps), 10)

        # A peer sending an oversized frame, one that never speaks and one of the previous protocol
        # version (three strangers, each from an address of its own) are dropped, one log line
        # each; the mirror's connection goes on.
        bad, silent, old = (socket.create_connection(("127.0.0.1", int(self.port)), source_address=(address, 0))
                            for address in ("127.0.0.2", "127.0.0.3", "127.0.0.4"))
        bad.sendall(struct.pack("<BI", 3, 0x7FFFFFFF))
        old.sendall(struct.pack("<BI", 1, 39) + b"VKMR" + struct.pack("<HB", 2, 2) + bytes(32))
        dropped = self.wait_until(lambda: [l for l in source.lines() if "closed:" in l], 15)
        self.assertTrue(any("malformed frame (bad-length)" in l for l in dropped), dropped)
        self.assertTrue(self.wait_until(lambda: any(
            "the peer speaks protocol version 2, this mirror.exe version 3" in l
            for l in source.lines()), 15), source.lines())
        timed_out = self.wait_until(
            lambda: [l for l in source.lines() if "handshake timed out" in l], 15)
        self.assertEqual(len(timed_out), 1, source.lines())
        for s in (bad, silent, old):
            s.close()
        self.assertTrue(self.connected_now(), "the mirror's link fell with the bad peers")

        # The source stops: the lamp flickers within a few seconds, and goes out by itself once
        # the source is back.
        source.kill()
        stopped = time.monotonic()
        self.assertTrue(self.wait_until(self.lamp_now, 10), "the lamp never showed with the source gone")
        self.assertLess(time.monotonic() - stopped, 5)
        frames = self.watch(1.5, settle=0)
        lamps = [f[2] for f in frames]
        self.assertTrue(any(lamps) and not all(lamps), "the lamp does not flicker")
        source = self.source("source2")
        self.assertTrue(self.wait_until(self.connected_now, 15), "the link did not come back")
        self.watch_unlit(1.0, source)

        # The simulator goes away and comes back with engine 1 faster: anticlockwise.
        standin.kill()
        self.assertTrue(self.wait_until(self.lamp_now, 10), "the lamp never showed with the simulator gone")
        self.standin(2110, 2100, "standin2")
        self.assertTrue(self.wait_until(self.connected_now, 15), "the link did not come back")
        frames = self.watch_unlit(1.5, source)
        self.assertGreater(len(frames), 20)
        steps = self.connected_steps(frames)
        self.assertTrue(set(steps) <= {0, -1}, set(steps))
        self.assertLess(sum(steps), -10)
        self.close_and_wait(gauge)

    def test_a_mirror_with_the_wrong_key_gets_nothing_from_the_source(self):
        self.standin(2100, 2110, "standin")
        source = self.source()
        wrong = os.path.join(self.workdir, "wrong.key")
        self.assertEqual(keygen(wrong)[0], 0)
        self.keys.append(wrong)
        # keygen never overwrites a key file, and never shows the key.
        with open(wrong, "rb") as f:
            kept = f.read()
        code, said = keygen(wrong)
        self.assertEqual(code, 2)
        self.assertIn("exists already", said)
        with open(wrong, "rb") as f:
            self.assertEqual(f.read(), kept)
        self.assertEqual(len(kept.strip()), 64)
        self.assertNotIn(kept.strip().decode(), said)

        mirror = self.mirror(wrong)
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)
        refused = self.wait_until(lambda: [l for l in source.lines() if "wrong key" in l], 20)
        self.assertTrue(refused, source.lines())
        # Each wrong proof makes the mirror's address wait longer; it is refused at once meanwhile.
        self.assertTrue(self.wait_until(
            lambda: any("wrong key; 2 wrong proofs from 127.0.0.1, whose connections are refused for 2000 ms" in l
                        for l in source.lines()), 20), source.lines())
        # Its next attempt, a second later, finds it still waiting.
        self.assertTrue(self.wait_until(
            lambda: any("refused: its address gave wrong proofs" in l for l in source.lines()), 10), source.lines())
        self.assertTrue(self.wait_until(lambda: len(read_trace(self.trace)) > 60, 30))
        frames = self.watch(3.0)
        self.assertFalse(any(f[3] for f in read_trace(self.trace)), "the gauge connected")
        self.assertTrue(any(f[2] for f in frames), "the gauge shows no lamp")
        self.assertFalse(any("authenticated" in l for l in source.lines() + mirror.lines()))
        # The source closed on the mirror's proof without proving itself.
        self.assertTrue(any("closed by the peer" in l for l in mirror.lines()), mirror.lines())
        self.close_and_wait(gauge)

    def test_a_tampering_relay_closes_the_connection_and_no_changed_value_reaches_the_gauge(self):
        self.standin(2100, 2110, "standin")
        self.source()
        relay = TamperingRelay(int(self.port))
        self.addCleanup(relay.close)
        mirror = self.mirror(self.key, port=relay.port)
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)
        self.assertTrue(self.wait_until(self.connected_now, 30), "the gauge never connected")
        self.assertTrue(set(self.connected_steps(self.watch(1.0))) <= {0, 1})

        # From now on the relay changes engine 2's speed in every update that carries it: the
        # first update of each new connection carries every value.
        relay.tamper.set()
        relay.drop()
        failed = self.wait_until(lambda: [l for l in mirror.lines() if "failed its tag" in l], 20)
        self.assertTrue(failed, mirror.lines())
        self.assertTrue(self.wait_until(lambda: relay.tampered >= 2, 20), "the mirror did not come back")
        self.assertTrue(self.wait_until(self.lamp_now, 10), "the gauge shows no lamp")
        tampered = self.watch(2.0, settle=0)
        self.assertTrue(any(f[2] for f in tampered), "the lamp did not stay")
        self.assertGreaterEqual(len([l for l in mirror.lines() if "failed its tag" in l]), 2)

        # The relay passes bytes on unchanged again: the link comes back by itself.
        relay.tamper.clear()
        self.assertTrue(self.wait_until(self.connected_now, 15), "the link did not come back")
        self.watch(1.0)
        # Only the simulator's values ever reached the gauge: engine 2 ahead by 10 rpm.
        steps = self.connected_steps(read_trace(self.trace))
        self.assertTrue(set(steps) <= {0, 1}, set(steps))
        self.close_and_wait(gauge)

    def test_a_mirror_started_during_a_flood_of_connections_serves_within_3_s(self):
        self.standin(2100, 2110, "standin")
        source = self.source()
        self.assertTrue(self.wait_until(lambda: any("listening" in l for l in source.lines()), 30))
        flood = Flood(int(self.port))
        self.addCleanup(flood.stop)
        # The flood takes its address's handshake slots, over and over, and fills the log's
        # lines of a second.
        self.assertTrue(self.wait_until(
            lambda: any("dropped for a newer connection" in l for l in source.lines()) and
            any("not logged" in l for l in source.lines()), 15), source.lines())
        flooding_since = time.monotonic()

        started = time.monotonic()
        mirror = self.mirror(self.key)
        self.assertTrue(self.wait_until(
            lambda: any("authenticated" in l for l in mirror.lines()), 30, 0.02), mirror.lines())
        print(f"the mirror proved itself {time.monotonic() - started:.2f} s after its start, "
              f"{flood.opened} connections into the flood")
        # It got in within its first three attempts, a second apart: within 3 s of trying.
        lines = mirror.lines()
        first = next(i for i, l in enumerate(lines) if "authenticated" in l)
        attempts = [l for l in lines[:first] if l.startswith("connected to source")]
        self.assertLessEqual(len(attempts), 3, lines[:first + 1])
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)
        self.assertTrue(self.wait_until(self.connected_now, 30), "the gauge never connected")
        self.assertTrue(any("serving the gauge" in l for l in mirror.lines()), mirror.lines())
        # The source's log stays bounded: lines about strangers are counted, not written. The
        # flood (20 a second, each newcomer refused or pushing an older one out: a line or two
        # each) goes on until the source has held lines back and said how many, however soon
        # the mirror got in.
        counted = self.when_logged(source, "not logged", 30)
        flood.stop()
        self.assertTrue(counted, source.lines()[-20:])
        self.assertGreater(flood.opened, 20 * 0.5 * (counted - flooding_since),
                           "the flood did not keep up its rate")
        strangers = [l for l in source.lines() if l.startswith("connection ") and "authenticated" not in l]
        seconds = time.monotonic() - flooding_since + 2
        self.assertLess(len(strangers), 12 * seconds, f"{len(strangers)} lines in {seconds:.0f} s")
        self.close_and_wait(gauge)

    def test_values_held_back_on_the_way_light_the_lamp_within_1_5_s_and_keep_it_lit(self):
        """A relay that passes the mirror's keepalives at once and holds the source's frames
        back, longer and longer up to 2 s, releasing them in order: the frames still verify and
        the source says its values are young, but on the mirror's clock they are as old as the
        time they spent on the way, and the gauge shows its lamp."""
        self.standin(2100, 2110, "standin")
        source = self.source()
        relay = DelayingRelay(int(self.port))
        self.addCleanup(relay.close)
        mirror = self.mirror(self.key, port=relay.port)
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)
        self.assertTrue(self.wait_until(self.connected_now, 30), "the gauge never connected")
        self.watch_unlit(1.0, source)

        # The trace's times are Wine's performance counter: the kernel's raw monotonic clock.
        held = time.clock_gettime(time.CLOCK_MONOTONIC_RAW)
        relay.hold()
        self.assertTrue(self.wait_until(self.lamp_now, 5, 0.02), "no lamp while values were held back")
        lit = min(f[0] for f in read_trace(self.trace) if f[2] and f[0] / 1e6 > held) / 1e6
        print(f"the lamp lit {lit - held:.2f} s after the relay began to hold values back")
        self.assertLess(lit - held, 1.5, "the lamp came too late")
        # With every frame 2 s late, the gauge is never served again while the relay holds.
        frames = self.watch(3.0, settle=1.5)
        self.assertTrue(frames)
        self.assertFalse([f for f in frames if f[3]], "the gauge was served values held back on the way")
        self.assertTrue(any(f[2] for f in frames))
        self.assertFalse(any("silent peer" in l for l in mirror.lines()), mirror.lines())
        self.close_and_wait(gauge)

    def test_after_a_storm_of_15000_connections_a_mirror_serves_within_4_s(self):
        self.standin(2100, 2110, "standin")
        source = self.source()
        self.assertTrue(self.wait_until(lambda: any("listening" in l for l in source.lines()), 30))
        storm = Storm(int(self.port), per_second=1000, seconds=15)
        self.addCleanup(storm.stop)
        self.assertTrue(storm.wait(60), "the storm did not end")
        print(f"the storm: {storm.opened} connections in {storm.elapsed:.1f} s, {storm.failed} not started")
        self.assertEqual(storm.failed, 0)
        self.assertLess(storm.elapsed, 17, "the storm did not keep up its rate")

        # Once it is over, a mirror that connects gets in as it did before the storm.
        mirror = self.mirror(self.key)
        ready = self.when_logged(mirror, "ready", 30)
        self.assertTrue(ready, mirror.lines())
        serving = self.when_logged(mirror, "serving the gauge", 30)
        print("the mirror served " + (f"{serving - ready:.2f} s" if serving else "not within 30 s") +
              " after it was ready")
        self.assertTrue(serving, mirror.lines() + source.lines()[-20:])
        self.assertLess(serving - ready, 4.0, mirror.lines())
        # The storm's strangers were counted in the log, not written one by one.
        counts = [l for l in source.lines() if "not logged" in l]
        self.assertTrue(counts, source.lines()[-20:])
        print(f"the source's last count: {counts[-1]}")

    def test_a_mirror_5_ms_away_gets_in_10_times_of_10_during_a_flood_of_1000_connections_a_second(self):
        # No simulator behind the source: what is tested is who gets in, and under Wine the
        # simulator link's exchanges (some 500 a second) go through the same single wineserver as
        # every accept, so on a loaded two-core machine the link would set how many connections
        # a second the source can take (500 to 850 were seen at a load of 10). The storm test
        # has the stand-in behind the source.
        source = self.source()
        self.assertTrue(self.wait_until(lambda: any("listening" in l for l in source.lines()), 30))
        relay = DelayRelay(int(self.port), 0.005)
        self.addCleanup(relay.close)
        flood = Storm(int(self.port), per_second=1000)
        self.addCleanup(flood.stop)
        mirror = self.mirror(self.key, port=relay.port)
        # Each time the source lets it in, the relay drops the connection and the mirror connects
        # anew a second later; a connection the source closes first ends by itself.
        for attempt in range(10):
            self.assertTrue(self.wait_until(
                lambda: len([o for o in self.connection_outcomes(mirror.lines()) if o is not None]) > attempt, 30),
                mirror.lines()[-10:])
            if self.connection_outcomes(mirror.lines())[attempt]:
                relay.drop()
        flood.stop()
        outcomes = self.connection_outcomes(mirror.lines())[:10]
        print(f"the mirror got in {outcomes.count(True)} times of 10, {flood.opened} connections into the "
              f"flood in {flood.elapsed:.1f} s")
        self.assertGreater(flood.opened, 800 * flood.elapsed, "the flood did not keep up its rate")
        self.assertEqual(outcomes, [True] * 10, mirror.lines())
        self.assertTrue(any("not logged" in l for l in source.lines()), source.lines()[-20:])

    def test_a_mirror_waits_its_handshake_time_for_a_source_that_has_not_accepted_it_yet(self):
        # A source too busy to accept: the connection is made (the kernel's queue takes it) but
        # nothing comes. The mirror gives it its 3 s for the handshake before it tries again,
        # rather than its second of silence allowed once connected.
        busy = socket.create_server(("127.0.0.1", 0), backlog=8)
        self.addCleanup(busy.close)
        mirror = self.mirror(self.key, port=busy.getsockname()[1])
        connected = self.when_logged(mirror, "connected to source", 30)
        self.assertTrue(connected, mirror.lines())
        closed = self.when_logged(mirror, "connection to source", 10)
        self.assertTrue(closed, mirror.lines())
        print(f"the mirror gave the queued connection {closed - connected:.2f} s")
        self.assertTrue(any(l.endswith("closed: handshake timed out") for l in mirror.lines()), mirror.lines())
        self.assertGreater(closed - connected, 2.5)

    def test_a_hung_simulator_lights_the_lamp_within_1_5_s_and_it_goes_out_by_itself(self):
        go = os.path.join(self.workdir, "hang")
        # Once `go` exists, the simulator holds two exchanges for 2.5 s each: the source's
        # exchange hangs for about 4 s in all (two 2 s timeouts and a retry that is served).
        standin = self.standin(2100, 2110, "standin", "--faults-after-file", go, "--faults-for", "2",
                               "--hold", "2500")
        source = self.source()
        mirror = self.mirror(self.key)
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)
        self.assertTrue(self.wait_until(self.connected_now, 30), "the gauge never connected")
        self.watch_unlit(1.0, source)

        open(go, "w").close()
        held = self.wait_until(lambda: any(l.startswith("hold ") for l in standin.lines()), 10, 0.01)
        self.assertTrue(held, "the stand-in never held an exchange")
        # The trace's times are Wine's performance counter: the kernel's raw monotonic clock.
        hung = time.clock_gettime(time.CLOCK_MONOTONIC_RAW)
        self.assertTrue(self.wait_until(self.lamp_now, 5, 0.02), "no lamp with the simulator hung")
        lit = min(f[0] for f in read_trace(self.trace) if f[2] and f[0] / 1e6 > hung - 0.5) / 1e6
        print(f"the lamp lit {lit - hung:.2f} s after the simulator hung")
        self.assertLess(lit - hung, 2.0, "the lamp came too late")
        self.assertTrue(any("source's simulator link down" in l for l in mirror.lines()), mirror.lines())
        self.assertTrue(self.wait_until(lambda: self.stalls(source), 5), source.lines())

        # The simulator answers again: the lamp goes out by itself and stays out.
        self.assertTrue(self.wait_until(
            lambda: sum(1 for l in standin.lines() if l.startswith("hold ")) >= 2 and
            self.connected_now(), 20), "the link did not come back")
        self.assertTrue(self.wait_until(
            lambda: any("simulator link answers again" in l for l in source.lines()), 10), source.lines())
        frames = self.watch_unlit(1.5, source)
        self.assertTrue(set(self.connected_steps(frames)) <= {0, 1})
        self.close_and_wait(gauge)


class KeyFileTest(ScratchDirTest):
    """keygen's file is for its owner alone, and only what keygen writes is a key: either role
    started with another file is refused at once (exit code 2, as for any bad key file), told
    why and, but for a file an editor saved again, told to run keygen and copy its file; nothing
    of the file is shown, and no log is begun."""

    def test_a_token_file_a_typed_key_and_a_resaved_key_file_are_refused(self):
        key = os.path.join(self.workdir, "mirror.key")
        code, said = keygen(key)
        self.assertEqual(code, 0, said)
        # For its owner alone: Wine keeps the file's access list as its mode, nothing for others.
        self.assertEqual(os.stat(key).st_mode & 0o007, 0)
        with open(key, "rb") as f:
            hex_key = f.read().strip()
        files = {
            # What the web gauge keeps beside the key: 16 bytes as hex.
            "mirror.key.web-token": (os.urandom(16).hex().encode() + b"\r\n", "is a web gauge's token file",
                                     True),
            "typed.key": (b"correct horse\r\n", "64 lower-case hex digits that `mirror.exe keygen` writes",
                          True),
            "resaved.key": (b"\xef\xbb\xbf" + hex_key + b"\r\n", "begins with a UTF-8 byte-order mark",
                            False),
        }
        for name, (content, why, hint) in files.items():
            path = os.path.join(self.workdir, name)
            with open(path, "wb") as f:
                f.write(content)
            for role in (["source"], ["mirror", "--source", "127.0.0.1"]):
                with self.subTest(file=name, role=role[0]):
                    log = os.path.join(self.workdir, f"{name}-{role[0]}.log")
                    code, said = run_mirror_exe(*role, "--key", path, "--log", log)
                    self.assertEqual(code, 2, said)
                    self.assertIn(path, said)
                    self.assertIn(why, said)
                    self.assertEqual(KEYGEN_HINT in said, hint, said)
                    self.assertNotIn(content.strip()[-32:].decode("latin-1"), said)
                    self.assertFalse(os.path.exists(log), "a log was begun")


if __name__ == "__main__":
    import unittest
    unittest.main()
