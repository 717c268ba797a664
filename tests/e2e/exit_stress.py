"""Starts the gauge under Wine with the stand-in serving and closes it as soon as its window
shows, again and again, and counts how each start ended. A gauge promises exit code 0 whatever
happens; under Wine a process that exits with its Direct3D device alive can deadlock in its exit
and be killed by Wine (137) or crash (139).

    python3 exit_stress.py [COUNT] [PROGRAM]     (with VEK_BUILD, WINE, WINEPREFIX, DISPLAY set)

Prints one line per start that did not end with 0, then the counts."""
import collections
import os
import shutil
import sys
import tempfile
import time

from harness import VEK, Gauge, Standin, exit_code, keep_desktop_up, keep_gauge_files, remove_workdir


def start_and_close(workdir, program, index):
    """One start: the window awaited, a close as a user's, the exit awaited. Returns the gauge
    and the exit code, or a word for a start that went wrong before it."""
    gauge = Gauge(workdir, program=program, name=f"start{index}")
    try:
        if gauge.window().get("found") != "1":
            return gauge, "no-window"
        gauge.close()
        closed = time.monotonic()
        code = exit_code(gauge.wait(timeout=60))
        gauge.exit_seconds = time.monotonic() - closed
        return gauge, code
    except Exception as error:  # a hung exit: the timeout
        return gauge, f"error:{type(error).__name__}"
    finally:
        gauge.kill()


def run(count, program=VEK, report=sys.stdout):
    """Returns a Counter of the outcomes and the list of (start, outcome) that were not 0."""
    keep_desktop_up(os.environ)
    serverdir = tempfile.mkdtemp(prefix="vek-exits-")
    server = Standin(serverdir, "--speed1", 2100, "--speed2", 2110)
    outcomes = collections.Counter()
    bad = []
    exit_times = []
    try:
        for index in range(1, count + 1):
            workdir = tempfile.mkdtemp(prefix="vek-exit-")
            gauge, outcome = start_and_close(workdir, program, index)
            outcomes[outcome] += 1
            if hasattr(gauge, "exit_seconds"):
                exit_times.append(gauge.exit_seconds)
            if outcome != 0:
                bad.append((index, outcome))
                kept = os.path.join(serverdir, f"start{index}")
                os.makedirs(kept)
                keep_gauge_files(gauge, kept)
                print(f"start {index}: {outcome} (its folder kept in {kept})", file=report,
                      flush=True)
            remove_workdir(workdir)
    finally:
        server.kill()
    if not bad:
        shutil.rmtree(serverdir, ignore_errors=True)
    if exit_times:
        exit_times.sort()
        print(f"close to exit: median {exit_times[len(exit_times) // 2]:.2f} s, "
              f"longest {exit_times[-1]:.2f} s", file=report, flush=True)
    return outcomes, bad


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    program = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else VEK
    outcomes, bad = run(count, program)
    print(f"{count} starts of {program}: {outcomes.get(0, 0)} exited with 0", flush=True)
    for outcome, times in sorted(outcomes.items(), key=lambda kv: str(kv[0])):
        if outcome != 0:
            print(f"  {outcome}: {times} (starts {', '.join(str(i) for i, o in bad if o == outcome)})")
    return 0 if not bad else 1


if __name__ == "__main__":
    sys.exit(main())
