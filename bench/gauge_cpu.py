"""The CPU the shipped gauge takes with the data flowing, for understanding only (no goal): the
stand-in serves engine 2 faster by 10, the gauge runs in a scratch folder, and after it has
settled its process's CPU time over a span is printed as a share of one processor.

Run with the Wine prefix and the display up (WINE and DISPLAY set), e.g. the 64-bit release's
gauge on the host, or the 32-bit one in the 32-bit test bed's guest (scripts/vm32.sh):

    bash scripts/with-wine.sh build/win64 python3 bench/gauge_cpu.py build/win64-ship
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SETTLE_SECONDS = 8
SPAN_SECONDS = 20


def cpu_seconds(pid):
    """The process's user and system time so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        print(__doc__)
        return 2
    build = sys.argv[1]
    wine = os.environ["WINE"]
    folder = tempfile.mkdtemp(prefix="vek-gauge-cpu-")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    standin = subprocess.Popen([wine, os.path.join(build, "tools/standin/standin.exe"), "--hidden",
                                "--speed1", "2100", "--speed2", "2110"], **quiet)
    gauge = subprocess.Popen([wine, os.path.abspath(os.path.join(build, "app/vek.exe"))],
                             cwd=folder, **quiet)
    try:
        time.sleep(SETTLE_SECONDS)
        before, began = cpu_seconds(gauge.pid), time.monotonic()
        time.sleep(SPAN_SECONDS)
        used, span = cpu_seconds(gauge.pid) - before, time.monotonic() - began
        print(f"gauge_cpu: {build}: {100 * used / span:.0f}% of a processor with the data flowing "
              f"({used:.1f} s of CPU in {span:.1f} s)")
    finally:
        for process in (gauge, standin):
            process.kill()
            process.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
