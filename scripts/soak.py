"""The soak run behind scripts/soak.sh, which brings up the Wine prefix and the display first.

The traced gauge runs against a stand-in whose window goes away and comes back on a schedule;
soakwatch.exe samples the gauge's handle count and memory from outside every few seconds. At the
end the gauge is closed like a user would, and the figures are printed and checked."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

SPEED1, SPEED2 = 2100, 2110  # one degree a cycle, clockwise

# Growth allowed after warm-up: the highest sample of the last third against the highest of the
# first third (highest, because the figures swing with the link's state: an open link holds a
# mapping handle, a block and a PollWorker). A leak of a handle per link lost and made again
# grows by dozens over a run; memory under Wine settles within a minute or two at about 190 MiB,
# most of it Mesa's software renderer.
WARM_UP_SECONDS = 90
HANDLE_GROWTH = 3
WORKING_SET_GROWTH = 2 << 20
PRIVATE_GROWTH = 2 << 20
# The frame-gap bound here only catches a main thread held up by a link worker (an exchange
# with a vanished server takes about a second); the end-to-end tests check drawing closely.
MAX_FRAME_GAP_US = 1_000_000
SLOW_FRAME_US = 250_000
WARM_UP_FRAMES = 10


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--outage-every", type=float, default=4.0)
    parser.add_argument("--outage-for", type=float, default=2.0)
    parser.add_argument("--sample-every", type=float, default=5.0)
    args = parser.parse_args()
    wine = os.environ["WINE"]
    # The gauge's window title, as the build makes it (the end-to-end tests' harness reads it).
    os.environ["VEK_BUILD"] = args.build
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
    from harness import GAUGE_TITLE as TITLE
    exe = lambda relative: os.path.join(args.build, relative)  # noqa: E731
    traced, standin, watch = exe("app/vek_traced.exe"), exe("tools/standin/standin.exe"), \
        exe("tools/soakwatch/soakwatch.exe")

    out = args.out
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    paths = {name: os.path.join(out, name) for name in
             ("standin.log", "standin.ready", "frames.trace", "samples.txt", "atoms.txt")}
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    print(f"soak: {args.seconds:.0f} s, the server away for {args.outage_for:g} s after every "
          f"{args.outage_every:g} s up; logs in {out}", flush=True)
    server = subprocess.Popen(
        [wine, standin, "--hidden", "--log", paths["standin.log"], "--ready-file",
         paths["standin.ready"], "--speed1", str(SPEED1), "--speed2", str(SPEED2),
         "--outage-every", str(args.outage_every), "--outage-for", str(args.outage_for)], **quiet)
    gauge = watcher = None
    failures = []
    try:
        wait_for(lambda: os.path.exists(paths["standin.ready"]), 60, "the stand-in to start")
        gauge = subprocess.Popen([wine, traced], cwd=out,
                                 env=dict(os.environ, VEK_FRAME_TRACE=paths["frames.trace"]), **quiet)
        watcher = subprocess.Popen([wine, watch, "sample", TITLE,
                                    str(int(args.sample_every * 1000)), paths["samples.txt"]], **quiet)
        wait_for(lambda: read_samples(paths["samples.txt"])[1], 60, "the first sample")

        started = time.monotonic()
        next_report = started + 60
        while time.monotonic() - started < args.seconds:
            if gauge.poll() is not None:
                failures.append(f"the gauge ended by itself after {time.monotonic() - started:.0f} s "
                                f"with code {gauge.returncode}")
                break
            if time.monotonic() >= next_report:
                _, samples, _ = read_samples(paths["samples.txt"])
                last = samples[-1]
                print(f"soak: {time.monotonic() - started:4.0f} s  handles {last[1]}  working set "
                      f"{last[2] / 2**20:.1f} MiB  private {last[3] / 2**20:.1f} MiB", flush=True)
                next_report += 60
            time.sleep(1)
        ran = time.monotonic() - started

        # Atoms while the gauge still runs: only the latest block may still be named.
        blocks = block_names(paths["standin.log"])
        running_atoms = check_atoms(wine, watch, blocks, paths["atoms.txt"])
        leaked = [name for name in blocks[:-1] if running_atoms.get(name)]

        exit_code = None
        if gauge.poll() is None:
            subprocess.run([wine, watch, "close", TITLE], timeout=60, **quiet)
            try:
                exit_code = gauge.wait(timeout=60)
            except subprocess.TimeoutExpired:
                failures.append("the gauge did not end within 60 s of the close request")
        watcher.wait(timeout=60)
        after_exit = check_atoms(wine, watch, blocks, paths["atoms.txt"])
        left_after_exit = [name for name in blocks if after_exit.get(name)]

        pid, samples, watched_exit = read_samples(paths["samples.txt"])
        frames = read_trace(paths["frames.trace"])
        log = read_lines(paths["standin.log"])
    finally:
        for process in (gauge, watcher, server):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait(timeout=30)

    # ---- figures
    outages = sum(1 for line in log if line == "outage begin")
    exchanges = sum(1 for line in log if line.startswith("exchange "))
    links_up = sum(1 for a, b in zip(frames, frames[1:]) if b[3] and not a[3])
    print()
    print(f"soak figures ({ran:.0f} s, gauge pid {pid})")
    print(f"  server outages {outages}, exchanges served {exchanges}, request blocks {len(blocks)}")
    print(f"  links made (seen in the frames) {links_up}")

    warm_up = min(WARM_UP_SECONDS, args.seconds / 3)
    warm_from = samples[0][0] + warm_up * 1e6 if samples else 0
    settled = [s for s in samples if s[0] >= warm_from]
    print(f"  samples {len(samples)}, after a warm-up of {warm_up:.0f} s {len(settled)}")
    for index, name, unit, allowed in ((1, "handles", 1, HANDLE_GROWTH),
                                       (2, "working set", 2**20, WORKING_SET_GROWTH),
                                       (3, "private bytes", 2**20, PRIVATE_GROWTH)):
        if len(settled) < 6:
            failures.append("too few samples after warm-up to judge growth")
            break
        values = [s[index] for s in settled]
        third = len(values) // 3
        growth = max(values[-third:]) - max(values[:third])
        fmt = (lambda v: f"{v}") if unit == 1 else (lambda v: f"{v / unit:.2f} MiB")
        print(f"  {name}: start {fmt(values[0])}, end {fmt(values[-1])}, min {fmt(min(values))}, "
              f"max {fmt(max(values))}, growth {fmt(growth)} (allowed {fmt(allowed)})")
        if growth > allowed:
            failures.append(f"{name} grew by {fmt(growth)}")

    if len(frames) > WARM_UP_FRAMES + 1:
        drawn = frames[WARM_UP_FRAMES:]
        gaps = [b[0] - a[0] for a, b in zip(drawn, drawn[1:])]
        worst = max(gaps)
        slow = sum(1 for gap in gaps if gap >= SLOW_FRAME_US)
        steps = {(b[1] - a[1] + 180) % 360 - 180 for a, b in zip(frames, frames[1:])}
        lamp_frames = sum(1 for f in frames if f[2])
        print(f"  frames {len(frames)} ({lamp_frames} with the lamp), longest gap "
              f"{worst / 1000:.0f} ms, gaps of {SLOW_FRAME_US // 1000} ms or more {slow}, "
              f"angle steps {sorted(steps)}")
        if worst >= MAX_FRAME_GAP_US:
            failures.append(f"no frame for {worst / 1000:.0f} ms")
        if not steps <= {0, 1}:
            failures.append(f"angle steps {sorted(steps)}: not from the served speeds")
    else:
        failures.append("the gauge drew (almost) no frames")
    if links_up < 2 or outages < 1:
        failures.append("the link was not lost and made again")

    print(f"  atoms of closed links still there while running: {len(leaked)}"
          f"{' ' + ', '.join(leaked[:5]) if leaked else ''}")
    print(f"  the open link's atom while running: "
          f"{'present' if blocks and running_atoms.get(blocks[-1]) else 'none (between links)'}")
    print(f"  atoms left after exit: {len(left_after_exit)}")
    print(f"  exit code {exit_code} (watcher saw {watched_exit})")
    if leaked:
        failures.append(f"{len(leaked)} atoms of closed links were left")
    if left_after_exit:
        failures.append(f"{len(left_after_exit)} atoms were left after exit")
    if exit_code != 0:
        failures.append(f"exit code {exit_code}")

    print()
    if failures:
        for failure in failures:
            print(f"soak: FAILED: {failure}")
        return 1
    print("soak: passed")
    return 0


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"soak: timed out waiting for {what}")
        time.sleep(0.1)


def read_lines(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def read_samples(path):
    """(pid, [(micros, handles, working set, private)], exit code or None)"""
    pid, samples, code = None, [], None
    for line in read_lines(path):
        parts = line.split()
        if parts[:1] == ["pid"] and len(parts) == 2:
            pid = int(parts[1])
        elif parts[:1] == ["sample"] and len(parts) == 5:
            samples.append(tuple(int(p) for p in parts[1:]))
        elif parts[:1] == ["exit"] and len(parts) == 2:
            code = int(parts[1])
    return pid, samples, code


def read_trace(path):
    """(micros, angle, lamp, connected) per frame."""
    frames = []
    for line in read_lines(path):
        parts = line.split()
        if len(parts) == 5 and parts[0] == "frame":
            frames.append((int(parts[1]), int(parts[2]), parts[3] == "1", parts[4] == "1"))
    return frames


def block_names(log_path):
    """The request block names the stand-in saw, each once, in order."""
    names = []
    for line in read_lines(log_path):
        m = re.match(r"exchange \d+ block=(\S+)$", line)
        if m and m.group(1) != "?" and (not names or names[-1] != m.group(1)):
            names.append(m.group(1))
    return names


def check_atoms(wine, watch, names, list_path):
    with open(list_path, "w") as f:
        f.write("".join(name + "\n" for name in names))
    # Output through a file: Wine's helper processes may inherit a pipe and keep it open.
    report_path = list_path + ".out"
    with open(report_path, "w") as report:
        subprocess.run([wine, watch, "atoms", list_path], stdout=report, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, timeout=120)
    found = {}
    for line in read_lines(report_path):
        parts = line.split()
        if len(parts) == 3 and parts[0] == "atom":
            found[parts[1]] = parts[2] == "1"
    missing = [name for name in names if name not in found]
    if missing:
        raise SystemExit(f"soak: soakwatch did not report the atoms {missing[:3]}...")
    return found


if __name__ == "__main__":
    sys.exit(main())
