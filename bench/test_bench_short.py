"""The bench command still works: its short mode runs every figure and writes a well-formed
results file. Nothing here judges speed; the figures' goals belong to the full run."""
import json
import math
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FIGURES = {
    "link.rate", "link.exchange.median", "link.exchange.p99",
    "cycle.link_up", "cycle.link_down", "cycle.bare_link_up", "cycle.bare_link_down",
    "reaction.median", "reaction.max", "reaction.mirrored_median", "reaction.mirrored_max",
    "mirror.cpu_source", "mirror.cpu_mirror",
    "web.latency_median", "web.latency_max", "web.cpu_source_1", "web.cpu_source_8",
    "frame.cpu", "frame.same_picture", "frame.lamp", "frame.wall", "frame.draw",
    "startup.first_frame", "startup.textured_floor", "startup.in_process",
    "startup.process_start",
    "footprint.cpu_link_up", "footprint.cpu_link_down", "footprint.cpu_link_up_wine_default",
    "footprint.cpu_link_down_wine_default", "footprint.cpu_textured", "footprint.peak_working_set",
    "footprint.peak_working_set_textured", "footprint.textures",
}


class BenchShortTest(unittest.TestCase):

    def test_short_run_writes_every_figure(self):
        with tempfile.TemporaryDirectory(prefix="vek-bench-") as scratch:
            results = os.path.join(scratch, "results.json")
            run = subprocess.run(["bash", os.path.join(ROOT, "scripts", "bench.sh"), "--short",
                                  "--no-build", "--results", results],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=540)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(results) as f:
                data = json.load(f)
        self.assertEqual(data["mode"], "short")
        figures = data["figures"]
        self.assertEqual({f["name"] for f in figures}, FIGURES)
        self.assertEqual(len(figures), len(FIGURES), "a figure is listed twice")
        for figure in figures:
            with self.subTest(figure=figure["name"]):
                self.assertTrue({"name", "value", "unit", "floor", "ratio", "goal"} <= set(figure))
                for key in ("value", "floor", "ratio"):
                    self.assertIsInstance(figure[key], (int, float))
                    self.assertTrue(math.isfinite(figure[key]), key)
                self.assertGreater(figure["value"], 0)
                self.assertGreater(figure["floor"], 0)
                self.assertAlmostEqual(figure["ratio"], figure["value"] / figure["floor"],
                                       delta=0.01 * figure["ratio"] + 0.002)
                self.assertTrue(figure["unit"])
                self.assertRegex(figure["goal"],
                                 r"^(none|ratio (<=|>=) [0-9.]+(, value <= [0-9.]+)?)$")
                if figure["goal"] == "none":
                    self.assertIsNone(figure["met"])
                else:
                    self.assertIsInstance(figure["met"], bool)
        # The textures' bytes are arithmetic, not a timing: exactly the five sprites' texels.
        textures = next(f for f in figures if f["name"] == "footprint.textures")
        self.assertEqual(textures["value"], 104400)
        # The mirrored path's stages were all seen (the traced mirror's path trace works).
        self.assertEqual(set(data["mirrored_path_ms"]), {"poll", "send", "network", "serve", "draw"})
        # The table printed is the file's figures.
        for figure in figures:
            self.assertIn(figure["name"], run.stdout)


if __name__ == "__main__":
    unittest.main()
