"""The gauge on a second PC: two Wine prefixes, each with its own wineserver and virtual display,
sharing nothing but loopback TCP. The "simulator PC" runs the stand-in and mirror.exe's source;
the "gauge PC" (the test's own prefix and display) runs mirror.exe's mirror and the traced gauge.
"""
import os
import socket
import struct
import subprocess
import time

from harness import (BUILD, TRACED, WINE, LoggedProcess, ScratchDirTest, SimulatorPc, Standin, exe,
                     read_trace, turn)

MIRROR = exe("mirror/mirror.exe")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MirrorProcess(LoggedProcess):
    def __init__(self, workdir, name, args, env=None):
        self.log = os.path.join(workdir, name + ".log")
        if os.path.exists(self.log):
            os.remove(self.log)
        self.process = subprocess.Popen([WINE, MIRROR, *args, "--log", self.log], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)


class MirrorEndToEndTest(ScratchDirTest):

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
        with open(self.key, "w") as f:
            f.write("correct horse battery staple 42\n")
        self.trace = os.path.join(self.workdir, "frames.trace")

    def standin(self, speed1, speed2, name):
        standin = Standin(self.workdir, "--speed1", speed1, "--speed2", speed2, name=name,
                          env=self.simpc.env)
        self.addCleanup(standin.kill)
        return standin

    def source(self, name="source"):
        source = MirrorProcess(self.workdir, name, ["source", "--key", self.key, "--port", self.port],
                               env=self.simpc.env)
        self.addCleanup(source.kill)
        return source

    def mirror(self, key):
        mirror = MirrorProcess(self.workdir, "mirror", ["mirror", "--key", key, "--source", "127.0.0.1",
                                                        "--port", self.port, "--hidden"])
        self.addCleanup(mirror.kill)
        return mirror

    def frames_since(self, start_us):
        return [f for f in read_trace(self.trace) if f[0] >= start_us]

    def connected_now(self):
        frames = read_trace(self.trace)
        return bool(frames) and all(f[3] for f in frames[-3:])

    def watch(self, seconds, settle=0.5):
        """The frames of the next `seconds`, after `settle` seconds."""
        time.sleep(settle)
        mark = read_trace(self.trace)[-1][0]
        time.sleep(seconds)
        return self.frames_since(mark + 1)

    def close_and_wait(self, gauge):
        """Closed as a user closes it, so it ends its link itself: a killed gauge would leave
        its request block's global atom behind for a later process of the same id."""
        gauge.close()
        self.assertEqual(gauge.wait(timeout=30), 0)

    def test_the_gauge_follows_the_simulator_through_the_mirror(self):
        standin = self.standin(2100, 2110, "standin")
        source = self.source()
        self.mirror(self.key)
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)

        self.assertTrue(self.wait_until(self.connected_now, 30), "the gauge never connected")
        # Engine 2 faster by 10: one degree a cycle, clockwise.
        frames = self.watch(1.5)
        self.assertFalse(any(f[2] for f in frames), "the lamp showed while connected")
        steps = [turn(a[1], b[1]) for a, b in zip(frames, frames[1:])]
        self.assertTrue(set(steps) <= {0, 1}, set(steps))
        self.assertGreater(len(frames), 20)
        self.assertGreater(sum(steps), 10)

        # A peer sending an oversized frame and one that never speaks are dropped, one log line
        # each; the mirror's connection goes on.
        bad = socket.create_connection(("127.0.0.1", int(self.port)))
        silent = socket.create_connection(("127.0.0.1", int(self.port)))
        bad.sendall(struct.pack("<BI", 3, 0x7FFFFFFF))
        dropped = self.wait_until(lambda: [l for l in source.lines() if "closed:" in l], 15)
        self.assertTrue(any("malformed frame (bad-length)" in l for l in dropped), dropped)
        timed_out = self.wait_until(
            lambda: [l for l in source.lines() if "handshake timed out" in l], 15)
        self.assertEqual(len(timed_out), 1, source.lines())
        bad.close()
        silent.close()
        self.assertTrue(self.connected_now(), "the mirror's link fell with the bad peers")

        # The source stops: the lamp flickers within a few seconds, and goes out by itself once
        # the source is back.
        source.kill()
        stopped = time.monotonic()
        self.assertTrue(self.wait_until(lambda: any(f[2] for f in read_trace(self.trace)[-5:]), 10),
                        "the lamp never showed with the source gone")
        self.assertLess(time.monotonic() - stopped, 5)
        frames = self.watch(1.5, settle=0)
        lamps = [f[2] for f in frames]
        self.assertTrue(any(lamps) and not all(lamps), "the lamp does not flicker")
        source = self.source("source2")
        self.assertTrue(self.wait_until(self.connected_now, 15), "the link did not come back")
        self.assertFalse(any(f[2] for f in self.watch(1.0)))

        # The simulator goes away and comes back with engine 1 faster: anticlockwise.
        standin.kill()
        self.assertTrue(self.wait_until(lambda: any(f[2] for f in read_trace(self.trace)[-5:]), 10),
                        "the lamp never showed with the simulator gone")
        self.standin(2110, 2100, "standin2")
        self.assertTrue(self.wait_until(self.connected_now, 15), "the link did not come back")
        frames = self.watch(1.5)
        self.assertGreater(len(frames), 20)
        self.assertFalse(any(f[2] for f in frames))
        steps = [turn(a[1], b[1]) for a, b in zip(frames, frames[1:])]
        self.assertTrue(set(steps) <= {0, -1}, set(steps))
        self.assertLess(sum(steps), -10)
        self.close_and_wait(gauge)

    def test_a_mirror_with_the_wrong_key_is_refused(self):
        self.standin(2100, 2110, "standin")
        source = self.source()
        wrong = os.path.join(self.workdir, "wrong.key")
        with open(wrong, "w") as f:
            f.write("not the key the source holds\n")
        mirror = self.mirror(wrong)
        gauge = self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)

        refused = self.wait_until(lambda: [l for l in source.lines() if "wrong key" in l], 20)
        self.assertTrue(refused, source.lines())
        self.assertTrue(self.wait_until(lambda: len(read_trace(self.trace)) > 60, 30))
        frames = self.watch(3.0)
        self.assertFalse(any(f[3] for f in read_trace(self.trace)), "the gauge connected")
        self.assertTrue(any(f[2] for f in frames), "the gauge shows no lamp")
        self.assertFalse(any("authenticated" in l for l in source.lines() + mirror.lines()))
        self.assertTrue(any("closed" in l for l in mirror.lines()), mirror.lines())
        self.close_and_wait(gauge)


if __name__ == "__main__":
    import unittest
    unittest.main()
