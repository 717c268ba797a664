"""The gauge always ends with exit code 0: started with the stand-in serving and closed as soon
as its window shows, many times over. Under Wine a gauge that exited with its Direct3D device
alive was now and then killed in its exit (137) or crashed (139)."""
import io
import os
import shutil
import tempfile
import unittest

import exit_stress
from harness import VEK

STARTS = 25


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


if __name__ == "__main__":
    unittest.main()
