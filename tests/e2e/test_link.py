"""The gauge with a simulator: live speeds turn the blades, the lamp tells the link.

The traced build of the gauge writes one line per presented frame (angle, lamp), so the angle
rule is checked exactly; screenshots check what a pilot sees."""
import os
import time

from harness import (TRACED, Screen, ScratchDirTest, Standin, artifacts_dir, turn,
                     blade_angle, lamp_lit, read_trace)


def blade_turn(a, b):
    """The same for blade angles read from screenshots, which repeat every 90 degrees."""
    return (b - a + 45) % 90 - 45


class LinkEndToEndTest(ScratchDirTest):

    def start_traced(self):
        self.trace = os.path.join(self.workdir, "frames.trace")
        return self.start_gauge(env={"VEK_FRAME_TRACE": self.trace}, program=TRACED)

    def frames_since(self, start_us):
        return [f for f in read_trace(self.trace) if f[0] >= start_us]

    def grabs_over(self, screen, mark, shots=6, frames=40, save_first=None):
        """Screenshots one after another: `shots` at least, and more until the gauge has drawn
        `frames` frames since `mark`, however fast the machine lets either go."""
        grabs = []
        deadline = time.monotonic() + 60
        while True:
            grabs.append(screen.grab(save_as=save_first if not grabs else None))
            if len(grabs) >= shots and len(self.frames_since(mark)) >= frames or time.monotonic() > deadline:
                return grabs

    def wait_frames_since(self, mark, frames=40):
        self.assertTrue(self.wait_until(lambda: len(self.frames_since(mark)) >= frames, 60),
                        f"fewer than {frames} frames drawn")
        return self.frames_since(mark)

    def test_blades_follow_the_speeds_and_the_lamp_follows_the_link(self):
        out = artifacts_dir("link")
        standin = Standin(self.workdir, "--speed1", 2100, "--speed2", 2110)
        self.addCleanup(standin.kill)
        gauge = self.start_traced()
        info = gauge.window()
        self.assertEqual(info.get("found"), "1")
        screen = Screen(info)

        # Connected within a few seconds of start-up: frames without the lamp only.
        up = self.wait_until(lambda: any(f[3] for f in read_trace(self.trace)), 15)
        self.assertTrue(up, "the link never came up")
        time.sleep(0.5)
        mark = read_trace(self.trace)[-1][0]
        shots = []
        for pixels in self.grabs_over(screen, mark, save_first=os.path.join(out, "clockwise-0.png")):
            self.assertFalse(lamp_lit(pixels), "the lamp showed while connected")
            shots.append(blade_angle(pixels))
        frames = self.wait_frames_since(mark)
        self.assertFalse(any(f[2] for f in frames), "a frame had the lamp while connected")
        # Engine 2 faster by 10: one degree a cycle, clockwise (angle growing).
        steps = [turn(a[1], b[1]) for a, b in zip(frames, frames[1:])]
        self.assertTrue(set(steps) <= {0, 1}, set(steps))
        self.assertGreater(sum(steps), 10)
        seen = [blade_turn(a, b) for a, b in zip(shots, shots[1:])]
        self.assertGreater(sum(seen), 0, f"screenshots do not turn clockwise: {shots}")

        # The stand-in goes away: the lamp flickers, the blades go on at the last difference.
        standin.kill()
        down = self.wait_until(lambda: any(f[2] for f in read_trace(self.trace)[-10:]), 15)
        self.assertTrue(down, "the lamp never showed after the server went away")
        time.sleep(0.5)
        mark = read_trace(self.trace)[-1][0]
        # The lamp shows in about every other frame: screenshots until one catches it.
        lit = self.wait_until(lambda: (lambda p: p if lamp_lit(p) else None)(screen.grab()), 30, interval=0.01)
        self.assertTrue(lit, "no screenshot with the lamp")
        Screen.save_client(lit, os.path.join(out, "server-gone-lamp.png"))
        frames = self.wait_frames_since(mark)
        lamps = [f[2] for f in frames]
        self.assertTrue(any(lamps) and not all(lamps), "the lamp does not flicker")
        steps = [turn(a[1], b[1]) for a, b in zip(frames, frames[1:])]
        self.assertTrue(set(steps) <= {0, 1}, set(steps))
        self.assertGreater(sum(steps), 5, "the blades stopped when the link went down")

        # It comes back, now with engine 1 faster by 10: lamp gone within about two seconds,
        # the blades turning anticlockwise.
        standin = Standin(self.workdir, "--speed1", 2110, "--speed2", 2100, name="standin2")
        self.addCleanup(standin.kill)
        back_at = time.monotonic()  # the stand-in serves from here on
        again = self.wait_until(lambda: read_trace(self.trace)[-1][3], 10, interval=0.05)
        self.assertTrue(again, "the link did not come back")
        self.assertLess(time.monotonic() - back_at, 4.0)
        time.sleep(0.5)
        mark = read_trace(self.trace)[-1][0]
        shots = []
        for pixels in self.grabs_over(screen, mark, save_first=os.path.join(out, "anticlockwise-0.png")):
            self.assertFalse(lamp_lit(pixels))
            shots.append(blade_angle(pixels))
        frames = self.wait_frames_since(mark)
        steps = [turn(a[1], b[1]) for a, b in zip(frames, frames[1:])]
        self.assertTrue(set(steps) <= {0, -1}, set(steps))
        self.assertLess(sum(steps), -10)
        seen = [blade_turn(a, b) for a, b in zip(shots, shots[1:])]
        self.assertLess(sum(seen), 0, f"screenshots do not turn anticlockwise: {shots}")

        gauge.close()
        self.assertEqual(gauge.wait(timeout=30), 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
