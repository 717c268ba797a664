"""The gauge as a user sees it: its window, its dial with the lamp flickering while no server
runs, closing it, the same dial whether Wine's Direct3D command-stream thread runs or not, and
the error box when Direct3D 9 is missing."""
import os
import shutil
import subprocess
import time

from harness import (GAUGE_TITLE, VEK, WINE, Screen, ScratchDirTest, artifacts_dir, lamp_lit, probe,
                     thread_names)

WS_CAPTION_SYSMENU = 0x00C80000
WS_THICKFRAME = 0x00040000
WS_MINIMIZEBOX = 0x00020000
WS_MAXIMIZEBOX = 0x00010000
WS_EX_TOPMOST = 0x00000008
WS_EX_WINDOWEDGE = 0x00000100  # added by the system to every window with a caption

# "Impossible d'ouvrir un écran dans la fenêtre!" in Windows-1252.
ERROR_TEXT = "Impossible d'ouvrir un \xe9cran dans la fen\xeatre!".encode("cp1252")


# The gauge's own path as Wine sees it (drive Z: is the Unix root).
VEK_WINDOWS_PATH = "Z:" + VEK.replace("/", "\\")


def near_white(px):
    return min(px) > 200


class GaugeWindowTest(ScratchDirTest):

    def test_window_dial_lamp_and_close(self):
        gauge = self.start_gauge()
        info = gauge.window()
        self.assertEqual(info.get("found"), "1", "the gauge window never appeared")
        # The window shows at once; it becomes topmost once its display surface is open.
        info = self.wait_until(
            lambda: (lambda i: i if int(i.get("exstyle", "0"), 16) & WS_EX_TOPMOST else None)(
                gauge.window()), 20) or gauge.window()
        style = int(info["style"], 16)
        exstyle = int(info["exstyle"], 16)
        # Title bar and close box only: no sizing border, no minimise or maximise box.
        self.assertEqual(style & (WS_CAPTION_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX
                                  | WS_MAXIMIZEBOX), WS_CAPTION_SYSMENU, hex(style))
        self.assertTrue(exstyle & WS_EX_TOPMOST, hex(exstyle))
        self.assertEqual(exstyle & ~(WS_EX_TOPMOST | WS_EX_WINDOWEDGE), 0, hex(exstyle))
        self.assertEqual((info["client_width"], info["client_height"]), ("110", "110"))
        self.assertEqual((info["outer_left"], info["outer_top"]), ("0", "0"))
        self.assertEqual(info["visible"], "1")
        self.assertEqual(probe("icon", VEK_WINDOWS_PATH)["icon_sizes"], "3")
        self.assertEqual(info.get("child_class", "").lower(), "static")
        self.assertEqual((info["child_width"], info["child_height"]), ("110", "110"))

        # No server runs: over a second or so the lamp shows in some frames and not in others,
        # and the blades stand at 0: a white blade straight above the centre, none diagonally.
        screen = Screen(info)
        out = artifacts_dir("gauge")
        # Until its first frame the client area is black; a busy machine may take its time.
        self.assertTrue(self.wait_until(lambda: near_white(screen.grab()[30][54]), 30),
                        "the gauge drew no frame")
        # Screenshots are not in step with the frames: 24 of them, and more until both kinds
        # have shown.
        lit, dark, i = 0, 0, 0
        deadline = time.monotonic() + 60
        while (i < 24 or not (lit and dark)) and time.monotonic() < deadline:
            pixels = screen.grab(save_as=os.path.join(out, f"screen-{i:02d}.png") if i < 4 else None)
            i += 1
            if lamp_lit(pixels):
                lit += 1
                if lit == 1:
                    Screen.save_client(pixels, os.path.join(out, "dial-lamp.png"))
            else:
                dark += 1
                if dark == 1:
                    Screen.save_client(pixels, os.path.join(out, "dial-dark.png"))
                self.assertTrue(near_white(pixels[30][54]) and near_white(pixels[30][55]),
                                f"top blade missing: {pixels[30][54]}")
                self.assertTrue(near_white(pixels[54][80]), f"right blade: {pixels[54][80]}")
                self.assertFalse(near_white(pixels[75][75]), f"diagonal: {pixels[75][75]}")
            time.sleep(0.037)
        self.assertGreater(lit, 0, "the lamp never showed while no server runs")
        self.assertGreater(dark, 0, "the lamp never went out between frames")

        self.assertEqual(gauge.close()["found"], "1")
        self.assertEqual(gauge.wait(timeout=30), 0)

    def test_the_light_direct3d_setting_draws_the_same_dial_as_wines_default(self):
        # Two copies of the gauge under names of their own, whatever setting the prefix gives
        # vek.exe: one given the light setting by the user guide's line, one left to Wine's
        # default (its command-stream thread on).
        light = shutil.copy(VEK, os.path.join(self.workdir, "vek-light.exe"))
        default = shutil.copy(VEK, os.path.join(self.workdir, "vek-wine-default.exe"))
        subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\AppDefaults\vek-light.exe\Direct3D",
                        "/v", "csmt", "/t", "REG_DWORD", "/d", "0", "/f"], check=True, timeout=120,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = artifacts_dir("light")
        dials = {}
        for name, program, command_stream in (("light", light, False), ("wine-default", default, True)):
            gauge = self.start_gauge(program=program)
            info = gauge.window()
            self.assertEqual(info.get("found"), "1", f"{name}: the gauge window never appeared")
            screen = Screen(info)
            # No server runs: a frame with the lamp and one without, blades at rest.
            frames = {}
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                pixels = screen.grab()
                # Until its first frame the client area is black: a frame counts once the top
                # blade (at rest, no server) shows.
                if near_white(pixels[30][54]):
                    frames.setdefault(lamp_lit(pixels), pixels)
                if len(frames) == 2:
                    break
            for lit, pixels in frames.items():
                Screen.save_client(pixels, os.path.join(out, f"{name}-{'lamp' if lit else 'dark'}.png"))
            self.assertEqual(len(frames), 2, f"{name}: the lamp did not flicker")
            # Drawing, the gauge has its device, and with it the command-stream thread if any.
            threads = thread_names(gauge.process.pid)
            self.assertEqual("wined3d_cs" in threads, command_stream, f"{name}: {sorted(threads)}")
            dials[name] = frames
            closed = gauge.close()
            self.assertEqual(closed.get("found"), "1", f"{name}: {closed}")
            self.assertEqual(gauge.wait(timeout=30), 0)
        for lit in (False, True):
            a, b = dials["light"][lit], dials["wine-default"][lit]
            differ = [(row, col) for row in range(110) for col in range(110)
                      if max(abs(x - y) for x, y in zip(a[row][col], b[row][col])) > 4]
            self.assertEqual(differ[:10], [], f"{len(differ)} pixels differ by more than 4 levels "
                                              f"{'with' if lit else 'without'} the lamp")

    def test_error_box_when_direct3d_is_missing(self):
        # Wine's d3d9 disabled for this run: the display surface cannot be opened.
        gauge = self.start_gauge(env={"WINEDLLOVERRIDES": "d3d9="})
        box = probe("box", "Erreur", GAUGE_TITLE, 30000)
        self.assertEqual(box.get("found"), "1", "no error box appeared")
        self.assertEqual(bytes.fromhex(box["text_hex"]), ERROR_TEXT)
        self.assertEqual(box["buttons"], "[OK]")
        # Modal to the gauge: owned by it, or the gauge disabled while the box shows.
        self.assertTrue(box["owned_by_gauge"] == "1" or box["gauge_enabled"] == "0", box)
        self.assertEqual(gauge.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(os.path.join(self.workdir, "Tarnivo.ini")))


if __name__ == "__main__":
    import unittest
    unittest.main()
