"""The gauge against a faulty server: refusals, a server that never answers, foreign type words,
version words late or wrong, a server killed in the middle of an exchange, and a server under
the fallback class; and how the gauge ends while an exchange is stuck.

In every case the traced gauge keeps drawing (no long gap between presents), recovers by itself
once the server is sound (frames without the lamp), and takes nothing from an exchange it should
drop: faulty exchanges serve other speeds (--fault-speed1/2), which would show in the angle steps
of the trace, and the stand-in's log shows only the reads the client queued.

Times: the trace's microseconds are Wine's QueryPerformanceCounter, which Wine takes from the
host's CLOCK_MONOTONIC_RAW, so marks taken here with the same clock compare with them."""
import os
import re
import time

from harness import (TRACED, ScratchDirTest, Standin, probe, read_trace, turn)

# Between two presents, whatever the server does. A gauge whose drawing waited for the link
# would stop for at least one timed-out attempt (2 s) and up to 18.9 s; the bound leaves room
# for a busy machine, where a cycle of about 20 ms can now and then take far longer.
MAX_GAP_US = 1_500_000
RECOVERY_US = 3_500_000   # from a sound server to frames without the lamp (about two seconds)
WARM_UP_FRAMES = 10
NORMAL = ("--speed1", 2100, "--speed2", 2110)                   # one degree a cycle
FAULT_SPEEDS = ("--fault-speed1", 2000, "--fault-speed2", 2400)  # 40 a cycle, if ever taken

POLL_READS = [("read", 0x2400, 8), ("read", 0x2500, 8)]
HANDSHAKE_READS = [("read", 0x3304, 4), ("read", 0x3308, 4)]
CLIENT_VERSION_WRITE = ("write", 0x330A, 2)

RECORD = re.compile(r"(read|write) (\d+)\.(\d+) offset=0x([0-9A-F]+) size=(\d+)(?: dest=0x([0-9A-F]+))?")


def now_us():
    return int(time.clock_gettime(time.CLOCK_MONOTONIC_RAW) * 1_000_000)


def exchanges_in(lines):
    """The stand-in's log as {exchange: {"block": name, "records": [...], "answer": value}}."""
    exchanges = {}
    for line in lines:
        parts = line.split()
        if line.startswith("exchange "):
            exchanges.setdefault(int(parts[1]), {"records": []})["block"] = parts[2][len("block="):]
        elif line.startswith("answer "):
            exchanges.setdefault(int(parts[1]), {"records": []})["answer"] = int(parts[2])
        else:
            m = RECORD.match(line)
            if m:
                exchanges.setdefault(int(m.group(2)), {"records": []})["records"].append(
                    (m.group(1), int(m.group(4), 16), int(m.group(5)), m.group(6)))
    return exchanges


class TracedGaugeCase(ScratchDirTest):
    """The traced gauge, its frames, and the stand-ins of one test."""

    # ---- the gauge and its trace

    def start_traced(self):
        self.trace = os.path.join(self.workdir, "frames.trace")
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)
        self.assertEqual(gauge.window().get("found"), "1", "the gauge window never appeared")
        return gauge

    def frames(self, since_us=0):
        return [f for f in read_trace(self.trace) if f[0] >= since_us]

    def wait_lamp_off(self, since_us, timeout=15):
        """The time of the first frame after since_us drawn while connected, without the lamp;
        then a little more trace to look at."""
        def first():
            for t, _, lamp, connected in self.frames(since_us):
                if connected and not lamp:
                    return t
            return None
        found = self.wait_until(first, timeout, interval=0.05)
        self.assertIsNotNone(found, "the gauge never showed a frame without the lamp")
        return found

    def wait_lamp_on(self, since_us, timeout=30):
        def first():
            for t, _, lamp, _ in self.frames(since_us):
                if lamp:
                    return t
            return None
        found = self.wait_until(first, timeout, interval=0.05)
        self.assertIsNotNone(found, "the lamp never showed")
        return found

    def settle(self, frames=20, timeout=60):
        """Waits until the gauge has drawn `frames` more frames, however long a busy machine
        makes that take."""
        since = now_us()
        self.assertTrue(self.wait_until(lambda: len(self.frames(since)) >= frames, timeout, interval=0.05),
                        f"fewer than {frames} frames drawn in {timeout} s")

    def close_gauge(self, gauge):
        gauge.close()
        self.assertEqual(gauge.wait(timeout=30), 0)

    # ---- checks every case makes

    def assert_kept_drawing(self, since_us=0, frames_wanted=20):
        """No gap between two presents beyond a few cycles. The gauge's first frames are left
        out: Wine's Direct3D takes its time over the first presents of a new device. The gauge
        must still run: the check waits until it has drawn `frames_wanted` frames since then,
        so a machine busy with other work makes it wait longer, never fail."""
        deadline = time.monotonic() + 60
        while True:
            trace = read_trace(self.trace)
            frames = []
            if len(trace) > WARM_UP_FRAMES:
                frames = self.frames(max(since_us, trace[WARM_UP_FRAMES][0]))
            if len(frames) >= frames_wanted or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertGreaterEqual(len(frames), frames_wanted, "the gauge stopped drawing")
        gaps = [(b[0] - a[0], a[0]) for a, b in zip(frames, frames[1:])]
        worst, at = max(gaps)
        self.assertLess(worst, MAX_GAP_US, f"no frame for {worst / 1000:.0f} ms at {at}")

    def assert_steps(self, allowed, since_us=0, until_us=None):
        """Every angle step between two frames is one of `allowed` (0 is always allowed: the
        cycle's extra frame shows the angle the previous cycle left). Returns the steps seen."""
        frames = [f for f in self.frames(since_us) if until_us is None or f[0] <= until_us]
        steps = {turn(a[1], b[1]) for a, b in zip(frames, frames[1:])}
        self.assertTrue(steps <= set(allowed) | {0}, f"angle steps {sorted(steps)}, allowed {allowed}")
        return steps

    def assert_only_queued_reads(self, standin):
        """Every exchange the stand-in saw carried the handshake's or the PollWorker's records,
        and the reads of each kind went to the same two destinations throughout."""
        destinations = {}
        exchanges = exchanges_in(standin.lines())
        self.assertTrue(exchanges, "the stand-in saw no exchange")
        for number, exchange in exchanges.items():
            records = exchange["records"]
            if not records:
                continue  # a block that could not be opened has none
            shape = [r[:3] for r in records]
            if shape == POLL_READS:
                kind = "poll"
            elif shape in (HANDSHAKE_READS, HANDSHAKE_READS + [CLIENT_VERSION_WRITE]):
                kind = "handshake"
            else:
                self.fail(f"exchange {number} carried {shape}")
            destinations.setdefault(kind, set()).add(tuple(r[3] for r in records[:2]))
        for kind, seen in destinations.items():
            self.assertEqual(len(seen), 1, f"{kind} reads went to {seen}")
        return exchanges

    def wait_for_line(self, standin, prefix, timeout=30):
        """Waits until the stand-in's log has a line starting with prefix; returns the time it
        was seen."""
        found = self.wait_until(lambda: any(l.startswith(prefix) for l in standin.lines()),
                                timeout, interval=0.02)
        self.assertTrue(found, f"the stand-in never logged {prefix!r}")
        return now_us()

    def standin(self, *args, name="standin"):
        server = Standin(self.workdir, *args, name=name)
        self.addCleanup(server.kill)
        return server


class FaultyServerTest(TracedGaugeCase):

    def test_refused_exchanges_bring_the_link_down_until_the_server_answers_again(self):
        # Once the gauge draws with the link up, three exchanges are refused, each with the fault
        # speeds in the block: the poll's, then the two reopening attempts a second apart. The
        # faults wait for the gauge's first connected frame: on a busy machine Direct3D can take
        # longer to show the first frame than a fixed number of polls lasts.
        go = os.path.join(self.workdir, "refuse")
        server = self.standin(*NORMAL, *FAULT_SPEEDS, "--faults-after-file", go, "--faults-for", 3,
                              "--answer", 0)
        gauge = self.start_traced()
        connected = self.wait_lamp_off(0)
        open(go, "w").close()
        self.wait_for_line(server, "faults from ")
        first = next(int(l.split()[2]) for l in server.lines() if l.startswith("faults from "))
        self.wait_for_line(server, f"answer {first} 0")
        sound = self.wait_for_line(server, f"answer {first + 2} 0")
        self.wait_lamp_on(connected)
        back = self.wait_lamp_off(sound)
        self.assertLess(back - sound, RECOVERY_US)
        self.settle()

        self.assert_kept_drawing(connected)
        self.assertGreater(len(self.assert_steps([1], connected)), 1)
        exchanges = self.assert_only_queued_reads(server)
        # The reopening attempts were refused in their first handshake pass: one exchange each.
        self.assertEqual([exchanges[n]["records"][0][1] for n in range(first, first + 4)],
                         [0x2400, 0x3304, 0x3304, 0x3304])
        self.close_gauge(gauge)

    def test_foreign_type_words_stop_the_delivery_without_dropping_the_link(self):
        # While the second record's type word comes back as 7, the first read is delivered
        # (2000 against the last 2110: 11 degrees a cycle) and the second is not (2400 would make
        # it 30 or 40).
        server = self.standin(*NORMAL, *FAULT_SPEEDS, "--faults-after", 100, "--faults-for", 800,
                              "--corrupt", "2:7")
        gauge = self.start_traced()
        connected = self.wait_lamp_off(0)
        self.wait_for_line(server, "corrupt 101.2")
        self.wait_for_line(server, "answer 901 1")
        self.settle()
        self.assertEqual(self.assert_steps([1, 11], connected), {0, 1, 11})
        self.assertFalse(any(f[2] for f in self.frames(connected)), "a foreign type word lit the lamp")
        self.assert_only_queued_reads(server)
        server.kill()
        down = self.wait_lamp_on(now_us())

        # Now the first record's type word is foreign: nothing of the exchange is delivered,
        # though the second record is intact, so the dial keeps the speeds it had.
        server = self.standin(*NORMAL, *FAULT_SPEEDS, "--faults-after", 100, "--corrupt",
                              "1:0xDEADBEEF", name="standin2")
        back = self.wait_lamp_off(down)
        self.wait_for_line(server, "answer 400 1")
        self.assert_steps([1], back)
        self.assertFalse(any(f[2] for f in self.frames(back)))
        self.assert_only_queued_reads(server)
        self.assert_kept_drawing(connected)
        self.close_gauge(gauge)

    def test_version_words_filled_late_or_wrong(self):
        # Filled from the fourth exchange on: the handshake takes four passes, the client's 2002
        # goes out in the first only, and the link comes up.
        server = self.standin(*NORMAL, "--versions-after", 3)
        gauge = self.start_traced()
        connected = self.wait_lamp_off(0)
        self.wait_for_line(server, "answer 5 ")
        exchanges = self.assert_only_queued_reads(server)
        self.assertEqual([len(exchanges[n]["records"]) for n in (1, 2, 3, 4, 5)], [3, 2, 2, 2, 2])
        self.assertEqual(exchanges[5]["records"][0][1], 0x2400)
        self.assertEqual(len({exchanges[n]["block"] for n in (1, 2, 3, 4, 5)}), 1)
        server.kill()

        # Wrong words: a server version one below the least accepted, then a simulator word
        # whose tag differs by one bit. Each open is refused after one exchange, each with a new
        # block name, and the lamp stays on.
        down = self.wait_lamp_on(now_us())
        for name, args in (("old", ("--server-version", "0x19980004")),
                           ("tag", ("--sim-version", "0xFADF0000"))):
            server = self.standin(*NORMAL, *args, name=name)
            self.wait_for_line(server, "answer 3 ")
            exchanges = self.assert_only_queued_reads(server)
            self.assertTrue(all(len(e["records"]) == 3 for e in exchanges.values()))
            self.assertEqual(len({e["block"] for e in exchanges.values()}), len(exchanges))
            self.assertFalse(any(f[3] for f in self.frames(down)), name)
            server.kill()

        # A sound server: back within about two seconds.
        server = self.standin(*NORMAL, name="sound")
        sound = now_us()
        back = self.wait_lamp_off(sound)
        self.assertLess(back - sound, RECOVERY_US)
        self.settle()
        self.assert_steps([1], back)
        self.assert_kept_drawing(connected)
        self.close_gauge(gauge)

    def test_a_server_killed_in_the_middle_of_an_exchange_and_started_again(self):
        server = self.standin(*NORMAL, *FAULT_SPEEDS, "--faults-after", 200, "--hold", "forever")
        gauge = self.start_traced()
        connected = self.wait_lamp_off(0)
        self.wait_for_line(server, "hold 201 forever")
        first_block = exchanges_in(server.lines())[201]["block"]
        server.kill()
        self.wait_lamp_on(connected)

        # Started again, engine 1 now the faster: the link is back within about two seconds
        # and the blades turn the other way. The killed link's atom is gone, the new one's not.
        server = self.standin("--speed1", 2110, "--speed2", 2100, name="again")
        sound = now_us()
        back = self.wait_lamp_off(sound)
        self.assertLess(back - sound, RECOVERY_US)
        self.settle()
        # The first frames of the new link still turn by the last speeds of the old one.
        self.assert_steps([1, -1], connected)
        self.assert_steps([-1], back + 300_000)
        self.assert_only_queued_reads(server)
        self.assertEqual(probe("atom", first_block)["atom_exists"], "0")
        current = exchanges_in(server.lines())[1]["block"]
        self.assertEqual(probe("atom", current)["atom_exists"], "1")
        self.assert_kept_drawing(connected)
        self.close_gauge(gauge)

    def test_a_server_under_the_fallback_class(self):
        server = self.standin("--class", "FS98MAIN", "--speed1", 2110, "--speed2", 2100)
        gauge = self.start_traced()
        connected = self.wait_lamp_off(0)
        self.wait_for_line(server, "answer 200 1")
        self.assert_steps([-1], connected)
        self.assertFalse(any(f[2] for f in self.frames(connected)))
        self.assert_only_queued_reads(server)
        self.assert_kept_drawing(connected)
        self.close_gauge(gauge)

    def test_a_server_that_never_answers(self):
        # The one long stall: nine attempts of 2 s each go unanswered (each served with the
        # fault speeds and held), so the PollWorker holds linkLock for about 19 s. The gauge
        # draws on with the lamp off (the link is not known to be down yet), takes nothing of
        # the held exchanges, brings the link down after the ninth and reopens it by itself.
        # The reopening is timed from the stand-in's log (a new block): the ConnectionWorker
        # waits on linkLock through the stall and reopens about 0.1 s after the ninth attempt
        # gives up, so the link is down for a few cycles only, and a gauge on a machine busy
        # with other work may take its snapshots before and after that; the lamp's own
        # timing is shown by the refusals above.
        server = self.standin(*NORMAL, *FAULT_SPEEDS, "--faults-after", 200, "--faults-for", 9,
                              "--hold", "forever")
        gauge = self.start_traced()
        connected = self.wait_lamp_off(0)
        stalled = self.wait_for_line(server, "hold 201 forever")
        ninth = self.wait_for_line(server, "hold 209 forever", timeout=40)
        reopened = self.wait_for_line(server, "answer 210 1", timeout=10)
        self.assertGreater(reopened - stalled, 15_000_000, "the stall ended early")
        self.assertLess(reopened - stalled, 25_000_000)
        # The link is up again: the PollWorker polls and the gauge draws connected frames.
        self.wait_for_line(server, "answer 215 1", timeout=10)
        back = self.wait_lamp_off(reopened)
        self.assertLess(back - reopened, RECOVERY_US)

        # The ninth attempt waits 2 s before it gives up: until then the link is up.
        self.assertFalse(any(f[2] for f in self.frames(connected) if f[0] < ninth),
                         "the lamp showed while the link was up")
        self.assert_steps([1], connected)
        exchanges = self.assert_only_queued_reads(server)
        self.assertEqual([exchanges[n]["block"] for n in range(201, 210)], [exchanges[201]["block"]] * 9)
        self.assertNotEqual(exchanges[210]["block"], exchanges[201]["block"])
        self.assert_kept_drawing(connected)
        self.close_gauge(gauge)


class ShutdownTest(TracedGaugeCase):
    """Closing the gauge closes the link: the request block's atom goes with it."""

    def current_block(self, server):
        exchanges = exchanges_in(server.lines())
        return exchanges[max(exchanges)]["block"] if exchanges else None

    def test_the_request_block_atom_is_gone_after_a_normal_exit(self):
        server = self.standin(*NORMAL)
        gauge = self.start_traced()
        self.assertTrue(self.wait_until(lambda: server.exchanges() > 50, 30))
        block = self.current_block(server)
        self.assertEqual(probe("atom", block)["atom_exists"], "1")
        gauge.close()
        self.assertEqual(gauge.wait(timeout=30), 0)
        self.assertTrue(os.path.exists(os.path.join(self.workdir, "Tarnivo.ini")))
        # The server is still up and the prefix's wineserver kept alive: only the gauge's
        # shutdown can have deleted the atom.
        self.assertEqual(probe("atom", block)["atom_exists"], "0")

    def test_a_gauge_closed_while_an_exchange_is_stuck_exits_promptly(self):
        server = self.standin(*NORMAL, "--faults-after", 100, "--hold", "forever")
        gauge = self.start_traced()
        self.wait_for_line(server, "hold 101 forever")
        block = self.current_block(server)
        time.sleep(1.0)  # well inside the first of the nine 2-second attempts
        gauge.close()
        self.assertEqual(gauge.wait(timeout=30), 0)
        exited = now_us()
        last_frame = read_trace(self.trace)[-1][0]
        # The close takes effect at the end of its cycle; then the settings are written, the
        # display is released and the stuck worker is waited for a quarter of a second at most.
        # A gauge that waited for the worker would wait out its nine held attempts, some 18 s
        # more; the bound leaves room for a busy machine, where the exit alone can take seconds.
        self.assertLess(exited - last_frame, 6_000_000)
        self.assertTrue(os.path.exists(os.path.join(self.workdir, "Tarnivo.ini")))
        self.assertEqual(probe("atom", block)["atom_exists"], "0")


if __name__ == "__main__":
    import unittest
    unittest.main()
