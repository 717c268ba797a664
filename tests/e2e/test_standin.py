"""The simulator stand-in as a pilot trying the gauge meets it, and its output: started with no
options (a double-click) it flies the demo flight, outages included, and says so in a few console
lines; an output nobody takes (a pipe nobody reads, a console paused by a selection) never holds
its server up, so the gauge's link stays up."""
import fcntl
import os
import subprocess
import termios
import time
import struct

from harness import (STANDIN, TRACED, WINE, ScratchDirTest, Standin, probe, read_trace, turn)

WINDOW = "Simulator stand-in (UIPCMAIN)"


def bytes_waiting(pipe):
    """How many bytes a pipe holds unread."""
    return struct.unpack("i", fcntl.ioctl(pipe, termios.FIONREAD, b"\0\0\0\0"))[0]


class StandinEndToEndTest(ScratchDirTest):

    def start_traced(self):
        self.trace = os.path.join(self.workdir, "frames.trace")
        return self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)

    def close_standin(self, process):
        probe("close", WINDOW)
        try:
            return process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=30)
            return None

    def test_with_no_options_it_flies_the_demo_flight_with_its_outages_in_a_few_lines(self):
        out = os.path.join(self.workdir, "standin.out")
        with open(out, "wb") as console, open(out + ".wine", "wb") as wine_log:
            standin = subprocess.Popen([WINE, STANDIN], stdin=subprocess.DEVNULL, stdout=console,
                                       stderr=wine_log)
        self.addCleanup(lambda: standin.poll() is None and standin.kill())

        def console_lines():
            with open(out, encoding="latin-1") as f:
                return f.read().splitlines()

        self.assertTrue(self.wait_until(console_lines, 60), "the stand-in said nothing")
        self.assertEqual(probe("window", WINDOW, 5000).get("visible"), "1", "its window does not show")
        gauge = self.start_traced()
        self.assertEqual(gauge.window().get("found"), "1")
        self.assertTrue(self.wait_until(lambda: any(f[3] for f in read_trace(self.trace)), 30),
                        "the link never came up")
        # The demo's first outage comes 20 s after the stand-in's start: the lamp flickers, the
        # link comes back by itself.
        lamp = self.wait_until(lambda: [f for f in read_trace(self.trace) if f[2]], 60)
        self.assertTrue(lamp, "no outage lit the lamp")
        back = self.wait_until(
            lambda: [f for f in read_trace(self.trace) if f[0] > lamp[0][0] and f[3]], 30)
        self.assertTrue(back, "the link did not come back after the outage")
        self.wait_until(lambda: len([f for f in read_trace(self.trace) if f[0] > back[0][0]]) > 50, 30)

        frames = read_trace(self.trace)
        before = [f for f in frames if f[0] < lamp[0][0] and f[3]]
        during = [f for f in frames if lamp[0][0] <= f[0] < back[0][0]]
        after = [f for f in frames if f[0] >= back[0][0]]
        self.assertGreater(len(before), 50)
        # The cross turns by the demo's differences, not still as with 0 and 0 rpm.
        self.assertGreater(sum(abs(turn(a[1], b[1])) for a, b in zip(before, before[1:])), 10)
        lamps = [f[2] for f in during]
        self.assertTrue(any(lamps) and not all(lamps), "the lamp does not flicker in the outage")
        self.assertFalse(any(f[2] for f in after[1:]), "the lamp stayed after the outage")

        gauge.close()
        self.assertEqual(gauge.wait(timeout=30), 0)
        self.assertEqual(self.close_standin(standin), 0)
        lines = console_lines()
        # One line to say what it serves, one for each outage: nothing for each exchange.
        self.assertIn("demo flight", lines[0])
        self.assertIn("away 4 s after every 20 s up", lines[0])
        self.assertGreaterEqual(len(lines), 2, lines)
        self.assertLessEqual(len(lines), 4, lines)
        for line in lines[1:]:
            self.assertTrue(line.startswith("standin: away for 4 s"), line)

    def test_a_pipe_nobody_reads_holds_up_no_exchange(self):
        # The report lines go to the pipe (four an exchange) and to the log: the pipe is full
        # within a second, the log shows whether the exchanges go on.
        unread, write_end = os.pipe()
        self.addCleanup(os.close, unread)
        try:
            standin = Standin(self.workdir, "--report", "--speed1", 2100, "--speed2", 2110,
                              stdout=write_end)
        finally:
            os.close(write_end)
        self.addCleanup(standin.kill)
        gauge = self.start_traced()
        self.assertEqual(gauge.window().get("found"), "1")
        self.assertTrue(self.wait_until(lambda: any(f[3] for f in read_trace(self.trace)), 30),
                        "the link never came up")

        # Full, or within a few lines of it (a Linux pipe holds 64 KiB).
        full = self.wait_until(lambda: bytes_waiting(unread) >= 64 * 1024 - 512, 60)
        self.assertTrue(full, f"the pipe holds only {bytes_waiting(unread)} bytes")
        mark = standin.exchanges()
        marked_frame = read_trace(self.trace)[-1][0]
        # Exchanges go on, thousands of them: their report lines are many times what the pipe
        # could still take.
        self.assertTrue(self.wait_until(lambda: standin.exchanges() >= mark + 3000, 120),
                        f"the exchanges stopped at {standin.exchanges()} with the pipe full ({mark} then)")
        frames = [f for f in read_trace(self.trace) if f[0] > marked_frame]
        self.assertGreater(len(frames), 50)
        self.assertTrue(all(f[3] and not f[2] for f in frames), "the link went down meanwhile")
        # Engine 2 faster by 10: the cross goes on turning clockwise.
        steps = [turn(a[1], b[1]) for a, b in zip(frames, frames[1:])]
        self.assertTrue(set(steps) <= {0, 1}, set(steps))
        self.assertGreater(sum(steps), 10)

        gauge.close()
        self.assertEqual(gauge.wait(timeout=30), 0)
        # A pipe that takes nothing does not keep it from ending either.
        self.assertEqual(self.close_standin(standin.process), 0)
        self.assertEqual(standin.lines()[-1], "exit closed")


if __name__ == "__main__":
    import unittest
    unittest.main()
