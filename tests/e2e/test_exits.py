"""The gauge always ends with exit code 0: started with the stand-in serving and closed as soon
as its window shows, many times over. Under Wine a gauge that exited with its Direct3D device
alive was now and then killed in its exit (137) or crashed (139); and one whose libraries' exit
handlers took longer than Wine waits for a process it counts as gone was killed (SIGKILL)."""
import io
import os
import shutil
import subprocess
import tempfile
import unittest

import exit_stress
from harness import VEK, Gauge, remove_workdir

STARTS = 25
ADDR_NO_RANDOMIZE = 0x0040000  # the personality flag of a process whose layout is fixed


class ExitCodeTest(unittest.TestCase):

    def test_every_start_ends_with_exit_code_0(self):
        # Under a name of its own the gauge draws with Wine's default Direct3D setting (the
        # test prefix gives vek.exe the light one): the command-stream thread whose death at
        # exit caused the bad exits runs, as in a user's own prefix.
        folder = tempfile.mkdtemp(prefix="vek-exits-program-")
        self.addCleanup(shutil.rmtree, folder, True)
        program = shutil.copy(VEK, os.path.join(folder, "vek-wine-default.exe"))
        report = io.StringIO()
        outcomes, bad = exit_stress.run(STARTS, program=program, report=report)
        self.assertEqual(bad, [], f"{dict(outcomes)}\n{report.getvalue()}")
        self.assertEqual(outcomes[0], STARTS)

    def test_the_gauge_starts_with_a_fixed_address_layout(self):
        # Debian's 64-bit Wine, without its preloader, left one start in some thousands ending
        # with 1 before the gauge ran (its C heap, placed at random, over the address of the
        # shared user data): the loader the tests use turns the address randomization off.
        folder = tempfile.mkdtemp(prefix="vek-exits-layout-")
        self.addCleanup(remove_workdir, folder)
        gauge = Gauge(folder)
        self.addCleanup(gauge.kill)
        self.assertEqual(gauge.window().get("found"), "1", "the gauge window never appeared")
        with open(f"/proc/{gauge.process.pid}/personality") as f:
            personality = int(f.read(), 16)
        self.assertTrue(personality & ADDR_NO_RANDOMIZE, f"personality {personality:#x}")
        self.assertEqual(gauge.close().get("found"), "1")
        self.assertEqual(gauge.wait(timeout=60), 0)

    def test_slow_exit_handlers_of_the_libraries_do_not_get_the_gauge_killed(self):
        # A Unix library preloaded into the gauge's Wine process whose exit handler takes a
        # second: Wine kills a process that is still there half a second after it counted it
        # gone, so a gauge that let those handlers run would end with SIGKILL.
        folder = tempfile.mkdtemp(prefix="vek-exits-slow-")
        self.addCleanup(remove_workdir, folder)
        library = os.path.join(folder, "slow_exit.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library,
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_exit.c")],
                       check=True, timeout=120)
        gauge = Gauge(folder, env={"LD_PRELOAD": library})
        self.addCleanup(gauge.kill)
        self.assertEqual(gauge.window().get("found"), "1", "the gauge window never appeared")
        self.assertEqual(gauge.close().get("found"), "1")
        self.assertEqual(gauge.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main()
