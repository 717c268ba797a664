"""Crowds of strangers against mirror.exe's source, from many loopback addresses at once (all of
127/8 is loopback, and Wine sees each real peer address): silent connections held a second each,
connections reset as soon as they are made, and wrong proofs. Meanwhile a mirror must get in
whenever it connects anew, an established mirror's gauge must stay served, and the tablet's page
and stream must answer. The crowd runs in a process of its own (storm.py), so that its work never
holds up the test's relays and clients.

The stand-in and the source run in the simulator PC's prefix, the established mirror and its gauge
in the test's own, and the mirror that connects anew (5 ms away through the test's delaying relay)
in a third: each mirror is a simulator server to its own prefix.

The suite runs each crowd for the few tries its acceptance needs to be seen failing; with
VEK_ACCEPTANCE=1 every test runs as long as its acceptance says (ten tries, 30 s of wrong proofs).
"""
import os
import re
import struct
import threading
import time

from harness import BUILD, TRACED, SimulatorPc, read_trace
from storm import StormProcess
from test_mirror import DelayRelay, MirrorCase, free_port
from test_web import first_event, get

ACCEPTANCE = os.environ.get("VEK_ACCEPTANCE") == "1"
# What a stranger without the key sends at once: a mirror's hello of this protocol, and a proof
# that can't check out.
WRONG_PROOF = (struct.pack("<BI", 1, 39) + b"VKMR" + struct.pack("<HB", 3, 2) + bytes(range(32)) +
               struct.pack("<BI", 2, 32) + bytes(32))


class CrowdTest(MirrorCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other_pc = SimulatorPc(os.path.join(BUILD, "wine-prefix-mirror2"))

    @classmethod
    def tearDownClass(cls):
        cls.other_pc.stop()
        super().tearDownClass()

    def listening_source(self, *args):
        source = self.source("source", *args)
        self.assertTrue(self.wait_until(lambda: any("listening" in l for l in source.lines()), 30),
                        source.lines())
        return source

    def crowd(self, first, rate, seconds, **options):
        crowd = StormProcess(first, int(self.port), rate, seconds, **options)
        self.addCleanup(crowd.kill)
        return crowd

    def gets_in(self, mirror, since, tries, timeout=40):
        """Waits for the mirror's first connection from the `since`-th on that the source lets in:
        (how many connections it took, seconds until it was seen in), or (None, seconds) when it
        was not in within `tries` connections."""
        started = time.monotonic()

        def decided():
            outcomes = self.connection_outcomes(mirror.lines())[since:]
            if True in outcomes:
                return outcomes.index(True) + 1
            return len([o for o in outcomes if o is False]) >= tries and -1
        taken = self.wait_until(decided, timeout, 0.02)
        took = round(time.monotonic() - started, 2)
        return (taken if taken and taken > 0 else None), took

    def established_gauge(self):
        """A mirror from 127.0.0.1 in the test's prefix, in before any crowd, and its gauge."""
        self.mirror(self.key)
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)
        self.assertTrue(self.wait_until(self.connected_now, 30), "the gauge never connected")
        return gauge

    def assert_gauge_unlit_since(self, mark, stalls, source):
        """No frame of the established gauge since `mark` showed the lamp, unless the source's
        simulator link stalled meanwhile (a machine too busy to let the simulator answer)."""
        frames = [f for f in read_trace(self.trace) if f[0] > mark]
        self.assertTrue(frames)
        lit = [f for f in frames if f[2]]
        if lit:
            self.assertGreater(self.stalls(source), stalls, f"the established gauge showed its lamp "
                               f"{len(lit)} frames of {len(frames)}")
            print("a lamp passed: the source's simulator link stalled meanwhile")
        self.assertTrue(self.connected_now(), "the established gauge is not served")

    def a_mirror_gets_in_through_a_crowd(self, rate, addresses, runs):
        """Silent connections from `addresses` addresses at `rate` a second, each held 1 s, begun
        2 s before a mirror 5 ms away connects; the relay then drops the mirror's connection after
        each time it got in, `runs` times in all. Each time, it is in within its first four tries
        (it tries once a second)."""
        self.standin(2100, 2110, "standin")
        source = self.listening_source()
        gauge = self.established_gauge()
        mark, stalls = read_trace(self.trace)[-1][0], self.stalls(source)
        relay = DelayRelay(int(self.port), 0.005)
        self.addCleanup(relay.close)
        crowd = self.crowd("127.0.0.2", rate, 300, addresses=addresses, silent=True, hold=1.0)
        time.sleep(2)
        mirror = self.mirror(self.key, port=relay.port, name="reconnecting", env=self.other_pc.env)
        self.assertTrue(self.when_logged(mirror, "ready", 60), mirror.lines())
        results = []
        since = 0  # the mirror's connections before this run's
        for run in range(runs):
            results.append(self.gets_in(mirror, since, 4))
            if results[-1][0] is None:
                break
            since = len(self.connection_outcomes(mirror.lines()))
            relay.drop()
        ended = crowd.stop()
        print(f"{addresses} addresses at {rate} a second: the mirror in after (tries, seconds) "
              f"{results}; the crowd: {ended}")
        self.assertGreater(ended["opened"], 0.8 * rate * ended["elapsed"], "the crowd did not keep its rate")
        self.assertEqual([r for r in results if r[0] is None], [], mirror.lines()[-12:] + source.lines()[-12:])
        self.assertEqual(len(results), runs)
        self.assert_gauge_unlit_since(mark, stalls, source)
        self.close_and_wait(gauge)

    def test_a_mirror_gets_in_through_1000_silent_connections_a_second_from_40_addresses(self):
        self.a_mirror_gets_in_through_a_crowd(1000, 40, 10 if ACCEPTANCE else 3)

    def test_a_mirror_gets_in_through_3000_silent_connections_a_second_from_240_addresses(self):
        self.a_mirror_gets_in_through_a_crowd(3000, 240, 3 if ACCEPTANCE else 2)

    def test_resets_on_both_ports_leave_the_tablet_and_a_mirror_served(self):
        """A stranger on 127.0.0.2 resets 1,000 connections a second for 10 s, each as soon as
        it is made, on both ports at once (with VEK_ACCEPTANCE=1 first on the mirrors' port
        alone, then on the web port alone): the tablet's page and stream each answer within 1 s,
        six times during the burst and three right after it, and a mirror that starts during the
        burst gets in within its first four tries."""
        web_port = free_port()
        self.standin(2100, 2110, "standin")
        source = self.listening_source("--web", "--web-port", str(web_port))
        base = self.tablet_base(source, web_port)
        bursts = ((int(self.port),), (web_port,), (int(self.port), web_port)) if ACCEPTANCE else \
            ((int(self.port), web_port),)
        for burst, ports in enumerate(bursts):
            with self.subTest(ports=["mirrors'" if port == int(self.port) else "web" for port in ports]):
                self.resets(source, base, web_port, ports, f"mirror{burst}")

    def resets(self, source, base, web_port, ports, name):
        storms = [StormProcess("127.0.0.2", port, 1000, 10, reset=True) for port in ports]
        for storm in storms:
            self.addCleanup(storm.kill)
        started = time.monotonic()
        answers = []

        def tablet(when):
            time.sleep(max(0.0, started + when - time.monotonic()))
            status, _, _, took = get(web_port, base, timeout=5)
            answers.append((round(when, 1), "page", status, round(took, 2)))
            status, _, _, took = get(web_port, base + "stream", done=first_event, timeout=5)
            answers.append((round(when, 1), "stream", status, round(took, 2)))
        tablet(1.0)
        mirror_started = time.monotonic()
        mirror = self.mirror(self.key, name=name)
        mirror_in = []  # when its log first said it was in
        watch = threading.Thread(target=lambda: mirror_in.append(self.when_logged(mirror, "authenticated", 40)))
        watch.start()
        for when in (2.5, 4.0, 5.5, 7.0, 8.5):
            tablet(when)
        during = all(storm.reports.get("over") is None for storm in storms)
        ended = [storm.report("ended", 30) for storm in storms]
        after = time.monotonic() - started
        for when in (after, after + 1.0, after + 2.0):
            tablet(when)
        taken, _ = self.gets_in(mirror, 0, 4)
        watch.join()
        took = round(mirror_in[0] - mirror_started, 2) if mirror_in[0] else None
        print(f"resets on {len(ports)} port(s): tablet {answers}; the mirror in after {taken} tries, {took} s "
              f"from its start; "
              f"the storms: {ended}")
        self.assertEqual([a for a in answers if a[2] != 200 or a[3] > 1.0], [], f"not answered within 1 s: {answers}")
        self.assertTrue(during, "the tablet's first six tries outlasted the burst")
        for storm in ended:
            self.assertGreater(storm["reset"], 0.8 * 1000 * storm["elapsed"], "the burst did not keep its rate")
        self.assertIsNotNone(taken, mirror.lines() + source.lines()[-12:])

    def tablet_base(self, source, web_port):
        """The token's folder of the address the source shows on its console, once the page
        answers there."""
        found = self.wait_until(lambda: re.search(r"Web gauge: http://[^/]+/(\w+)/", source.console()), 30)
        self.assertTrue(found, source.console())
        base = f"/{found.group(1)}/"
        self.assertEqual(get(web_port, base)[0], 200)
        return base

    def test_wrong_proofs_from_3000_addresses_add_ten_lines_a_second_and_one_count_line(self):
        """3,000 addresses in turn, 1,000 wrong proofs a second: the source's log takes at most
        ten lines a second about them and one line a second with the count of the rest, and
        that count names the wrong proofs."""
        seconds = 30 if ACCEPTANCE else 8
        source = self.listening_source()
        before = len(source.lines())
        crowd = self.crowd("127.0.0.2", 1000, seconds, addresses=3000, send=WRONG_PROOF)
        over = crowd.report("over", seconds + 30)
        time.sleep(2)  # the last second's count is written once that second is over
        ended = crowd.stop()
        lines = source.lines()[before:]
        counts = [l for l in lines if "not logged" in l]
        wrong = [l for l in lines if "wrong key" in l]
        proofs = [int(m.group(1)) for m in (re.search(r"(\d+) wrong proofs since the start", l) for l in counts) if m]
        print(f"{len(lines)} lines in {seconds} s ({len(wrong)} on wrong proofs, {len(counts)} count lines); "
              f"the last count: {counts[-1] if counts else None}; the crowd: {over}, {ended}")
        self.assertGreater(ended["connected"], 0.8 * 1000 * seconds, "the crowd did not keep its rate")
        self.assertTrue(wrong, lines[:20])
        self.assertLessEqual(len(lines) - len(counts), 10 * (seconds + 3), lines[-20:])
        self.assertLessEqual(len(counts), seconds + 3, counts)
        self.assertTrue(proofs and proofs[-1] > 1000, counts[-3:])

    def test_a_stranger_on_the_mirrors_address_does_not_keep_it_out(self):
        """A program without the key on the mirror's own address (127.0.0.1) sends wrong proofs 20
        times a second. The mirror, which was in before, is dropped and gets in again, and the
        source's log names the case once."""
        source = self.listening_source()
        relay = DelayRelay(int(self.port), 0.005)
        self.addCleanup(relay.close)
        mirror = self.mirror(self.key, port=relay.port)
        self.assertIsNotNone(self.gets_in(mirror, 0, 10)[0], mirror.lines())
        self.crowd("127.0.0.1", 20, 300, send=WRONG_PROOF)
        self.assertTrue(self.wait_until(lambda: any("wrong key" in l for l in source.lines()), 20),
                        source.lines()[-10:])
        time.sleep(3)  # the address's wait has doubled a few times
        since = len(self.connection_outcomes(mirror.lines()))
        relay.drop()
        taken, took = self.gets_in(mirror, since, 15, timeout=60)
        named = [l for l in source.lines() if "wrong proofs from the mirror's address 127.0.0.1" in l]
        print(f"the mirror in again after {taken} tries, {took} s; {named}")
        self.assertIsNotNone(taken, mirror.lines()[-20:] + source.lines()[-20:])
        self.assertEqual(len(named), 1, named)


if __name__ == "__main__":
    import unittest
    unittest.main()
