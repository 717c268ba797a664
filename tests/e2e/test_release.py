"""The release: every executable, of the right machine type, needing nothing but system DLLs,
carrying their version resource; the 64-bit one starts under Wine and shows its window."""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from harness import GAUGE_TITLE, WINE, probe

SOURCE = os.environ.get("VEK_SOURCE", "")

SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "winmm.dll", "msvcrt.dll", "advapi32.dll",
    "shell32.dll", "ole32.dll", "ws2_32.dll", "bcrypt.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
}


def objdump(triple, *args):
    return subprocess.run([f"{triple}-objdump", *args], capture_output=True, text=True,
                          check=True, timeout=60).stdout


def version_of(path):
    """The FILEVERSION of the fixed version info, and the FileVersion string."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None, None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    fixed = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    key = "FileVersion".encode("utf-16-le")
    k = data.find(key)
    text = None
    if k >= 0:
        tail = data[k + len(key):k + len(key) + 64]
        match = re.search(rb"((?:[0-9.]\x00)+)", tail)
        text = match.group(1).decode("utf-16-le") if match else None
    return fixed, text


class ReleaseTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dist = tempfile.mkdtemp(prefix="vek-dist-")
        subprocess.run(["bash", os.path.join(SOURCE, "scripts/release.sh")], check=True,
                       env=dict(os.environ, VEK_DIST=cls.dist), stdout=subprocess.DEVNULL,
                       timeout=900)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dist, ignore_errors=True)

    def test_executables_are_self_contained_and_versioned(self):
        for arch, triple, fmt in (("win32", "i686-w64-mingw32", "pei-i386"),
                                  ("win64", "x86_64-w64-mingw32", "pei-x86-64")):
            for name in ("vek.exe", "standin.exe", "mirror.exe"):
                path = os.path.join(self.dist, f"vek-{arch}", name)
                self.assertTrue(os.path.isfile(path), path)
                self.assertIn(f"file format {fmt}", objdump(triple, "-f", path))
                dlls = {m.lower() for m in re.findall(r"DLL Name: (\S+)",
                                                      objdump(triple, "-p", path))}
                self.assertTrue(dlls, path)
                self.assertLessEqual(dlls, SYSTEM_DLLS, f"{path} imports {dlls - SYSTEM_DLLS}")
            fixed, text = version_of(os.path.join(self.dist, f"vek-{arch}", "vek.exe"))
            self.assertEqual(fixed, (1, 0, 0, 0))
            self.assertEqual(text, "1.00")
        self.assertTrue(os.path.isfile(os.path.join(self.dist, "USER-GUIDE.md")))

    def test_64_bit_gauge_starts_and_shows_its_window(self):
        workdir = tempfile.mkdtemp(prefix="vek-release-")
        gauge = subprocess.Popen([WINE, os.path.join(self.dist, "vek-win64", "vek.exe")],
                                 cwd=workdir, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            info = probe("window", GAUGE_TITLE, 30000)
            self.assertEqual(info.get("found"), "1")
            # The window exists a moment before it is shown.
            for _ in range(100):
                if info.get("visible") == "1":
                    break
                time.sleep(0.1)
                info = probe("window", GAUGE_TITLE, 5000)
            self.assertEqual(info["visible"], "1")
            probe("close", GAUGE_TITLE)
            self.assertEqual(gauge.wait(timeout=30), 0)
        finally:
            if gauge.poll() is None:
                gauge.kill()
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
