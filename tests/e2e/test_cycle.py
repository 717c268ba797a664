"""The gauge's drawing cycle seen through the traced build: which frame of a cycle carries the
lamp, how the last cycle ends after a close request, and the dial while a window drag holds the
gauge's main thread.

Each cycle draws two frames: an extra one, with the lamp while the link is down, and the cycle's
own frame at the new angle, never with the lamp. The trace marks each cycle's start with the link
state the cycle took ("cycle"), so every frame's place in its cycle is known, and marks the
moment the settings are about to be written ("save"). All times are microseconds of Wine's
QueryPerformanceCounter, the host's CLOCK_MONOTONIC_RAW."""
import os
import time

from test_faults import NORMAL, TracedGaugeCase, now_us, turn
from harness import GAUGE_TITLE, probe

CYCLE_SLEEP_US = 10_000
# The sleep is asked of the system with a 1 ms timer; the trace's clock reads whole microseconds
# on both sides of it.
SLEEP_SLACK_US = 1_000
HOLD_MS = 1500


def read_cycles(path):
    """The traced run as ([{"at", "connected", "frames": [(us, angle, lamp, connected)]}],
    save_us or None). Frames before the first cycle (there are none) would be dropped."""
    cycles, save = [], None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[:1] == ["cycle"] and len(parts) == 3:
                cycles.append({"at": int(parts[1]), "connected": parts[2] == "1", "frames": []})
            elif parts[:1] == ["frame"] and len(parts) == 5 and cycles:
                cycles[-1]["frames"].append((int(parts[1]), int(parts[2]), parts[3] == "1",
                                             parts[4] == "1"))
            elif parts[:1] == ["save"] and len(parts) == 2:
                save = int(parts[1])
    return cycles, save


class DrawingCycleTest(TracedGaugeCase):

    def cycles_since(self, since_us):
        return [c for c in read_cycles(self.trace)[0] if c["at"] >= since_us]

    def wait_cycles(self, since_us, count, timeout=60):
        self.assertTrue(self.wait_until(lambda: len(self.cycles_since(since_us)) >= count,
                                        timeout, interval=0.05),
                        f"fewer than {count} cycles drawn")

    def close_and_read(self, gauge):
        asked = now_us()
        self.close_gauge(gauge)
        self.assertTrue(os.path.exists(os.path.join(self.workdir, "Tarnivo.ini")))
        cycles, save = read_cycles(self.trace)
        self.assertIsNotNone(save, "the settings were never about to be written")
        return asked, cycles, save

    def test_a_close_while_the_link_is_down_ends_with_a_whole_cycle_then_a_sleep(self):
        # No server: every cycle is drawn with the link down, so it presents the lamp, then
        # handles one window event, then presents its own frame and sleeps. A close request ends
        # the loop only after all of that.
        gauge = self.start_traced()
        self.wait_cycles(0, 30)
        asked, cycles, save = self.close_and_read(gauge)

        last = cycles[-1]
        self.assertFalse(last["connected"])
        self.assertEqual([f[2] for f in last["frames"]], [True, False],
                         "the last cycle did not draw its lamp frame and then its closing frame")
        closing = last["frames"][-1][0]
        self.assertGreater(closing, asked, "the closing frame came before the close request")
        self.assertGreaterEqual(save - closing, CYCLE_SLEEP_US - SLEEP_SLACK_US,
                                "the settings were written without the cycle's last sleep")

    def test_the_lamp_shows_in_the_extra_frame_of_each_cycle_while_the_link_is_down(self):
        # Down, up, down again, then closed while down: a whole cycle structure to look at.
        gauge = self.start_traced()
        self.wait_cycles(0, 30)
        server = self.standin(*NORMAL)
        up = self.wait_lamp_off(0)
        self.wait_cycles(up, 30)
        server.kill()
        down = self.wait_lamp_on(now_us())
        self.wait_cycles(down, 30)
        _, cycles, _ = self.close_and_read(gauge)

        kinds = {c["connected"] for c in cycles}
        self.assertEqual(kinds, {False, True}, "the run never had both link states")
        self.assertFalse(cycles[-1]["connected"])
        for number, cycle in enumerate(cycles):
            lamps = [f[2] for f in cycle["frames"]]
            # Exactly: the extra frame has the lamp if and only if the cycle found the link
            # down; the cycle's own frame (the closing frame, in the last) never has it.
            self.assertEqual(lamps, [not cycle["connected"], False],
                             f"cycle {number} of {len(cycles)}, connected={cycle['connected']}")

    def test_the_dial_stands_still_while_a_window_drag_holds_the_gauge(self):
        # One degree a cycle. The system's move loop holds the gauge's main thread inside its
        # message handling: no frame is drawn meanwhile, and when the loop ends the dial takes
        # the one step of the cycle it was in, not a catch-up for the time held.
        self.standin(*NORMAL)
        gauge = self.start_traced()
        connected = self.wait_lamp_off(0)
        self.wait_cycles(connected, 30)
        held = probe("hold-move", GAUGE_TITLE, HOLD_MS)
        self.assertEqual((held.get("entered"), held.get("held_throughout"), held.get("left")),
                         ("1", "1", "1"), f"the move loop was not held: {held}")
        entered, released = int(held["entered_us"]), int(held["released_us"])
        self.wait_cycles(released, 30)
        _, cycles, _ = self.close_and_read(gauge)

        frames = [f for c in cycles for f in c["frames"] if f[0] >= connected]
        self.assertFalse([f for f in frames if entered < f[0] < released],
                         "frames were drawn inside the move loop")
        before = max(i for i, f in enumerate(frames) if f[0] <= entered)
        a, b = frames[before], frames[before + 1]
        self.assertGreaterEqual(b[0] - a[0], released - entered)
        # The loop ends within a moment of Return; a busy machine may add a second or so.
        self.assertLess(b[0] - a[0], released - entered + 1_500_000)
        self.assertEqual(turn(a[1], b[1]), 1, "the step across the hold")
        self.assert_steps([1], connected)


if __name__ == "__main__":
    import unittest
    unittest.main()
