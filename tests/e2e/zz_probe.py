import os, sys, time, unittest, subprocess
sys.path.insert(0, os.getcwd())
from test_web import *

class Probe(WebStrangerTest):
    def test_probe(self):
        source, base = self.started_source()
        rate, secs, silent, hold = [float(x) for x in os.environ["PROBE"].split(",")]
        storm = Storm(self.web_port, rate, secs, silent=bool(silent), hold_after=hold)
        self.addCleanup(storm.kill)
        t0 = time.monotonic()
        n = 0
        while time.monotonic() - t0 < secs + hold + 1:
            status, _, _, took = get(self.web_port, base, timeout=8)
            print(f"t={time.monotonic()-t0:5.1f} page {status} {took:.2f}", flush=True)
            n += 1
            if n % 4 == 1:
                print(subprocess.run("top -b -n1 -w 200 | head -15 | tail -9", shell=True, capture_output=True, text=True).stdout, flush=True)
            time.sleep(0.5)
        print(storm.reports, flush=True)

if __name__ == "__main__":
    unittest.main(argv=["x", "Probe.test_probe"])
