"""The gauge always ends with exit code 0: started with the stand-in serving and closed as soon
as its window shows, many times over. Under Wine a gauge that exited with its Direct3D device
alive was now and then killed in its exit (137) or crashed (139)."""
import io
import unittest

import exit_stress

STARTS = 25


class ExitCodeTest(unittest.TestCase):

    def test_every_start_ends_with_exit_code_0(self):
        report = io.StringIO()
        outcomes, bad = exit_stress.run(STARTS, report=report)
        self.assertEqual(bad, [], f"{dict(outcomes)}\n{report.getvalue()}")
        self.assertEqual(outcomes[0], STARTS)


if __name__ == "__main__":
    unittest.main()
