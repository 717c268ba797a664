"""What users do to the gauge on a real desktop: close it right after a long drag, minimise it
from the taskbar, hide its settings file, run two in one folder, or keep it in a folder that
refuses new files. Each ends with the gauge's exit and its settings file checked."""
import os
import shutil
import subprocess
import time

from harness import GAUGE_TITLE, SettingsFileCase, probe


def settings_text(light, x, y):
    return f"[system]\r\nlight = {light}\r\nPosWindowX = {x}\r\nPosWindowY = {y}\r\n".encode()


class DesktopTest(SettingsFileCase):

    def start_and_wait_for_window(self):
        gauge = self.start_gauge()
        self.assertEqual(gauge.window().get("found"), "1", "the gauge window never appeared")
        return gauge

    def move_to(self, x, y):
        self.assertEqual(probe("move", GAUGE_TITLE, x, y)["found"], "1")
        self.assertTrue(self.wait_until(
            lambda: probe("window", GAUGE_TITLE, 1000).get("outer_left") == str(x), 10))

    def close_and_wait(self, gauge):
        time.sleep(0.3)  # a few cycles, so the last move has been handled
        self.assertEqual(probe("close", GAUGE_TITLE)["found"], "1")
        self.assertEqual(gauge.wait(timeout=30), 0)

    def test_a_close_right_after_a_long_drag_ends_the_gauge_at_once(self):
        gauge = self.start_and_wait_for_window()
        time.sleep(0.3)
        # 300 moves raised in one go, as a drag raises them, and a close right behind them.
        self.assertEqual(probe("drag", GAUGE_TITLE, 300, 200, 300, "close")["found"], "1")
        closed_at = time.monotonic()
        self.assertEqual(gauge.wait(timeout=30), 0)
        # One cycle per move took about 6 s; one cycle for the lot takes a few tens of ms, and
        # the exit (settings, display released, link closed) some more on a busy machine.
        self.assertLess(time.monotonic() - closed_at, 3.0)
        self.assertEqual(self.read(), settings_text(1, 300, 200))

    def test_minimised_then_closed_keeps_the_last_place_on_screen(self):
        gauge = self.start_and_wait_for_window()
        self.move_to(240, 130)
        self.assertEqual(probe("minimise", GAUGE_TITLE)["found"], "1")
        self.assertTrue(self.wait_until(
            lambda: probe("window", GAUGE_TITLE, 1000).get("iconic") == "1", 10))
        self.close_and_wait(gauge)
        self.assertEqual(self.read(), settings_text(1, 240, 130))

    def test_a_hidden_settings_file_stays_hidden_and_is_rewritten(self):
        self.write(settings_text(3, 40, 50))
        self.assertEqual(probe("attributes", self.path_for_wine(), "hide").get("attributes"),
                         "0x22")
        gauge = self.start_and_wait_for_window()
        self.move_to(70, 80)
        self.close_and_wait(gauge)
        self.assertEqual(self.read(), settings_text(3, 70, 80))
        self.assertEqual(probe("attributes", self.path_for_wine()).get("attributes"), "0x22")
        self.assertEqual(os.listdir(self.workdir), ["Tarnivo.ini"])

    def test_two_gauges_in_one_folder_closed_together(self):
        for run in range(3):
            self.write(settings_text(5, 60 + run, 70))
            first = self.start_gauge()
            second = self.start_gauge()
            self.assertTrue(self.wait_until(
                lambda: probe("count", GAUGE_TITLE).get("count") == "2", 60), f"run {run}")
            time.sleep(0.3)
            self.assertEqual(probe("close-all", GAUGE_TITLE).get("count"), "2")
            self.assertEqual((first.wait(timeout=30), second.wait(timeout=30)), (0, 0),
                             f"run {run}")
            # Both write the same text: whatever order they finish in, the file is that text
            # whole, and neither left a file of its own beside it.
            self.assertEqual(self.read(), settings_text(5, 60 + run, 70), f"run {run}")
            self.assertEqual(os.listdir(self.workdir), ["Tarnivo.ini"], f"run {run}")
            self.gauges.clear()

    def test_a_folder_that_refuses_new_files_gets_the_file_written_in_place(self):
        self.write(settings_text(2, 10, 20))
        # An immutable folder refuses new names, while the file in it stays writable: a
        # locked-down install folder. Needs root and a file system that keeps the flag.
        locked = subprocess.run(["chattr", "+i", self.workdir], capture_output=True)
        if locked.returncode != 0:
            self.skipTest("cannot lock the folder: " + locked.stderr.decode(errors="replace"))
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)  # runs second
        self.addCleanup(subprocess.run, ["chattr", "-i", self.workdir], check=True)
        with self.assertRaises(OSError):
            open(os.path.join(self.workdir, "probe"), "wb").close()
        gauge = self.start_and_wait_for_window()
        self.move_to(90, 110)
        self.close_and_wait(gauge)
        self.assertEqual(self.read(), settings_text(2, 90, 110))
        self.assertEqual(os.listdir(self.workdir), ["Tarnivo.ini"])

    def path_for_wine(self):
        # Wine maps the Unix root to drive Z:.
        return "Z:" + self.path().replace("/", "\\")


if __name__ == "__main__":
    import unittest
    unittest.main()
