"""The gauge comes back where it was: Tarnivo.ini in the working directory, read at start-up
and rewritten at a normal exit, never on the error path, never over a read-only file."""
import os
import stat
import time

from harness import GAUGE_TITLE, SettingsFileCase, probe

DEFAULT_FILE = b"[system]\r\nlight = 1\r\nPosWindowX = 0\r\nPosWindowY = 0\r\n"


class SettingsFileTest(SettingsFileCase):

    def run_and_close(self, before_close=None):
        gauge = self.start_gauge()
        info = gauge.window()
        self.assertEqual(info.get("found"), "1", "the gauge window never appeared")
        if before_close:
            before_close(info)
        time.sleep(0.3)
        gauge.close()
        self.assertEqual(gauge.wait(timeout=30), 0)
        return info

    def test_no_file_opens_at_origin_and_leaves_the_default_file(self):
        info = self.run_and_close()
        self.assertEqual((info["outer_left"], info["outer_top"]), ("0", "0"))
        self.assertEqual(self.read(), DEFAULT_FILE)
        self.assertEqual(len(DEFAULT_FILE), 53)

    def test_stored_position_is_used_and_a_move_is_written_back(self):
        self.write(b"; hand-edited\n[SYSTEM]\nLIGHT=200\nPosWindowX = -300\nPosWindowY = 85\n"
                   b"[other]\nkey = value\n")
        info = self.run_and_close()
        self.assertEqual((info["outer_left"], info["outer_top"]), ("-300", "85"))
        # Never moved: the position read is written back; light reduced to a byte.
        self.assertEqual(self.read(), b"[system]\r\nlight = -56\r\nPosWindowX = -300\r\n"
                                      b"PosWindowY = 85\r\n")

        def move(_info):
            self.assertEqual(probe("move", GAUGE_TITLE, 240, 130)["found"], "1")
            moved = self.wait_until(
                lambda: probe("window", GAUGE_TITLE, 1000).get("outer_left") == "240", 10)
            self.assertTrue(moved)

        self.run_and_close(before_close=move)
        self.assertEqual(self.read(), b"[system]\r\nlight = -56\r\nPosWindowX = 240\r\n"
                                      b"PosWindowY = 130\r\n")

    def test_read_only_file_is_read_and_left_unchanged(self):
        content = b"[system]\r\nlight = 3\r\nPosWindowX = 40\r\nPosWindowY = 50\r\n; mine\r\n"
        self.write(content)
        os.chmod(self.path(), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
        try:
            info = self.run_and_close()
            self.assertEqual((info["outer_left"], info["outer_top"]), ("40", "50"))
            self.assertEqual(self.read(), content)
            self.assertEqual(os.listdir(self.workdir), ["Tarnivo.ini"])
        finally:
            os.chmod(self.path(), stat.S_IRUSR | stat.S_IWUSR)

    def test_error_path_leaves_the_file_untouched(self):
        content = b"[system]\nPosWindowX = 7\n"
        self.write(content)
        gauge = self.start_gauge(env={"WINEDLLOVERRIDES": "d3d9="})
        box = probe("box", "Erreur", GAUGE_TITLE, 30000)
        self.assertEqual(box.get("found"), "1")
        self.assertEqual(gauge.wait(timeout=30), 0)
        self.assertEqual(self.read(), content)
        self.assertEqual(os.listdir(self.workdir), ["Tarnivo.ini"])


if __name__ == "__main__":
    import unittest
    unittest.main()
