#!/usr/bin/env python3
"""Vek's benchmarks: what the link and the drawing cost, each figure beside a floor measured in
the same run, since absolute times on a shared machine drift from run to run.

Runs under Wine on a virtual display (scripts/bench.sh sets them up): the Windows programs
vek_bench.exe and bench_floor.exe measure from the inside, the traced gauge (vek_traced.exe)
reports its frames, and the simulator stand-in serves the link. Prints one table and writes the
same figures as JSON.

    bench.py --build BUILD_DIR --results FILE [--short]
"""
import argparse
import json
import math
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Seconds and counts of each figure; the short mode only proves that everything still runs.
# Frames come in hundreds even there: under Wine a thread's CPU clock ticks every 10 ms. The CPU
# figures measure a second or more in it too: /proc counts a process's CPU in 10 ms ticks, and
# an idle program's few percent would round to none over less. `settle`: seconds a program runs
# before its cycles are counted.
FULL = dict(link_seconds=3, link_rounds=3, sleep_seconds=3, sleep_rounds=2, cycle_seconds=10,
            react_changes=100, frames=1000, paced=200, frame_rounds=4, launch_runs=5,
            footprint_seconds=6, footprint_settle=2, footprint_rounds=3, mirror_changes=100,
            web_changes=100, web_cpu_seconds=10, settle=2.0)
SHORT = dict(link_seconds=0.5, link_rounds=1, sleep_seconds=0.5, sleep_rounds=1, cycle_seconds=1.5,
             react_changes=6, frames=400, paced=20, frame_rounds=1, launch_runs=1,
             footprint_seconds=1, footprint_settle=0.5, footprint_rounds=1, mirror_changes=6,
             web_changes=6, web_cpu_seconds=1.5, settle=0.5)

# The steps in the order they run: the name --only takes, what the run prints, the method.
STEPS = (("link", "link", "link"), ("sleep", "sleep floors", "sleep_floor"),
         ("gauge", "gauge cycles and reaction", "gauge_run"),
         ("mirror", "reaction through the mirror", "mirrored"), ("web", "web gauge", "web"),
         ("frame", "frame", "frame"), ("startup", "start-up", "startup"),
         ("footprint", "footprint", "footprint"))
STEP_NAMES = [key for key, _, _ in STEPS]

FLOOR_TITLE = "Vek floor"
# The programs of the figures that draw with Direct3D: they run with the Direct3D setting the
# run command gives the gauge ("light", Wine's command-stream thread off), or with Wine's
# default where VEK_WINE_DIRECT3D=default says so. The footprint measures them both ways.
DRAWING = ("vek.exe", "vek_traced.exe", "bench_floor.exe")


def read_events(path):
    """The path trace of mirror_traced.exe: {name: [microseconds...]}, "change" by its end."""
    events = {}
    try:
        with open(path, encoding="latin-1") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    events.setdefault(parts[0], []).append(int(parts[-1]))
    except FileNotFoundError:
        pass
    return events


def mirrored_path(change_lines, reactions, source, mirror):
    """Median milliseconds of each stage of the mirrored path, over the changes whose every
    stage was seen in order: from the writing exchange to the end of the source's poll that read
    the new value (poll), to the update's send (send), to the mirror storing it (network), to the
    gauge's next exchange served from it (serve), to the frame that shows it (draw)."""
    stages = {name: [] for name in ("poll", "send", "network", "serve", "draw")}
    changes = [int(line.split()[1]) for line in change_lines
               if len(line.split()) == 4 and line.split()[0] == "change"]

    def first_after(times, t):
        return next((x for x in times if x >= t), None)

    for before, reaction in zip(changes, reactions):
        shown = before + reaction * 1000.0
        points = [before]
        for times in (source.get("change", []), source.get("sent", []), mirror.get("stored", []),
                      mirror.get("served", [])):
            point = first_after(times, points[-1])
            if point is None or point > shown:
                break
            points.append(point)
        else:
            points.append(shown)
            for name, a, b in zip(stages, points, points[1:]):
                stages[name].append((b - a) / 1000.0)
    return {name: round(median(values), 2) for name, values in stages.items() if values}


class BenchError(RuntimeError):
    pass


def winpath(path):
    """The path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_values(path):
    values = {}
    lines = []
    try:
        with open(path, encoding="latin-1") as f:
            for line in f.read().splitlines():
                if "=" in line:
                    key, value = line.split("=", 1)
                    values[key] = value
                elif line:
                    lines.append(line)
    except FileNotFoundError:
        pass
    return values, lines


def number(values, key):
    try:
        return float(values[key])
    except (KeyError, ValueError):
        raise BenchError(f"missing figure {key}: {values.get('error', 'no error reported')}")


def settled_window(frames, seconds, settle):
    """The trace frames of `seconds` that follow the first `settle` seconds of `frames` (the
    first frames still build the drawing pipeline)."""
    if not frames:
        return []
    start = frames[0][0] + settle * 1e6
    return [f for f in frames if start <= f[0] < start + seconds * 1e6]


def median(values):
    return statistics.median(values) if values else float("nan")


def set_direct3d(setting, programs):
    """Sets ("light") or removes ("default") the programs' per-program Direct3D setting in the
    prefix, as the scripts' vek_wine_direct3d does."""
    run = subprocess.run(["bash", "-c", '. "$0" && vek_wine_direct3d "$@"',
                          os.path.join(ROOT, "scripts", "wine-env.sh"), setting, *programs],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, timeout=180)
    if run.returncode != 0:
        raise BenchError(f"could not set the Direct3D setting: {run.stderr.strip()}")


def thread_names(pid):
    """The names of a Wine process's threads now (Wine names its own: wined3d_cs, llvmpipe-N)."""
    names = set()
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    names.add(f.read().strip())
            except OSError:
                pass
    except OSError:
        pass
    return names


class Bench:
    def __init__(self, harness, build, work, params):
        self.h = harness  # tests/e2e/harness.py: the stand-in, the probe, the frame trace
        self.build = build
        self.work = work
        self.p = params
        self.wine = os.environ["WINE"]
        self.vek_bench = os.path.join(build, "bench", "vek_bench.exe")
        self.floor = os.path.join(build, "bench", "bench_floor.exe")
        self.gauge_dir = os.path.join(work, "gauge")
        os.makedirs(self.gauge_dir, exist_ok=True)
        self.figures = []
        self.mirror_path = {}
        self.startup_steps = {}
        self.floor_startup_steps = {}
        self.measured = {}
        # The Direct3D setting of the drawing programs outside the footprint, which measures
        # both: the prefix's own, as scripts/wine-env.sh gave it.
        self.setting = os.environ.get("VEK_WINE_DIRECT3D", "light")
        if self.setting not in ("light", "default"):
            raise BenchError(f"VEK_WINE_DIRECT3D={self.setting}: neither light nor default")

    # --- running things --------------------------------------------------------------------

    def run_helper(self, mode, *args, timeout=600, env=None):
        out = os.path.join(self.work, f"{mode}.txt")
        if os.path.exists(out):
            os.remove(out)
        # What it and Wine print, kept: a helper that ends before it writes its figures says
        # why there alone.
        console = os.path.join(self.work, f"{mode}.console")
        with open(console, "wb") as said:
            code = subprocess.run([self.wine, self.vek_bench, mode, "--out", winpath(out),
                                   *[str(a) for a in args]], stdin=subprocess.DEVNULL,
                                  stdout=said, stderr=said, env=env, timeout=timeout).returncode
        values, lines = read_values(out)
        if code != 0:
            with open(console, "rb") as said:
                tail = said.read()[-2000:].decode("latin-1").strip()
            raise BenchError(f"vek_bench {mode} failed ({code}): {values.get('error', '?')}"
                             + (f"; it said: {tail}" if tail else ""))
        return values, lines

    def standin(self, *args, name="standin", env=None):
        return self.h.Standin(self.work, "--speed1", 2000, "--speed2", 2000, *args, name=name,
                              env=env)

    def start_program(self, program, *args, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.Popen([self.wine, program, *args], cwd=self.gauge_dir, env=full_env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def close_program(self, process, title):
        if process.poll() is None:
            self.h.probe("close", title)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=20)

    @staticmethod
    def wait_until(predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        raise BenchError(f"timed out waiting for {what}")

    def add(self, name, value, unit, floor, goal, note, most=None):
        """goal: (">=", k) or ("<=", k) on value/floor, or None for a figure shown for
        understanding only; most: a bound on the value itself as well, met only with both."""
        if not (math.isfinite(value) and math.isfinite(floor) and floor > 0):
            raise BenchError(f"{name}: no usable measurement (value {value}, floor {floor})")
        ratio = value / floor
        met = None
        text = "none"
        if goal is not None:
            met = ratio >= goal[1] if goal[0] == ">=" else ratio <= goal[1]
            text = f"ratio {goal[0]} {goal[1]}"
            if most is not None:
                met = met and value <= most
                text += f", value <= {most}"
        self.figures.append(dict(name=name, value=round(value, 3), unit=unit,
                                 floor=round(floor, 3), ratio=round(ratio, 3), goal=text,
                                 met=met, note=note))

    # --- the figures -----------------------------------------------------------------------

    def link(self):
        standin = self.standin()
        try:
            v, _ = self.run_helper("link", "--seconds", self.p["link_seconds"],
                                   "--rounds", self.p["link_rounds"])
        finally:
            standin.kill()
        self.measured["floor_poll_rate"] = number(v, "floor_rate")
        self.add("link.rate", number(v, "worker_rate"), "exchanges/s", number(v, "floor_rate"),
                 (">=", 0.95), "PollWorker against the stand-in; floor: bare two-read exchange "
                 "(raw Win32) with the same 1 ms sleep")
        self.add("link.exchange.median", number(v, "mirror_median_us"), "us",
                 number(v, "floor_median_us"), None,
                 "two queueRead + process, in a loop mirroring the PollWorker")
        self.add("link.exchange.p99", number(v, "mirror_p99_us"), "us",
                 number(v, "floor_p99_us"), None, "99th percentile of the same")

    def sleep_floor(self):
        v, _ = self.run_helper("sleep", "--seconds", self.p["sleep_seconds"],
                               "--rounds", self.p["sleep_rounds"])
        self.measured["one_sleep_rate"] = number(v, "one_sleep_rate")
        self.measured["two_sleep_rate"] = number(v, "two_sleep_rate")

    def bare_cycles(self, link_up):
        """Cycles a second of the floor program running the gauge's cycle with bare frames
        (clearScreen and present only): how far the presents alone fall short of the sleeps."""
        trace = os.path.join(self.work, "bare-up.trace" if link_up else "bare-down.trace")
        args = ["--cycle", "--link"] if link_up else ["--cycle"]
        program = self.start_program(self.floor, *args, env={"VEK_FRAME_TRACE": winpath(trace)})
        try:
            self.wait_until(lambda: len(self.h.read_trace(trace)) > 2, 30, "the floor's frames")
            time.sleep(self.p["cycle_seconds"] + self.p["settle"] + 0.5)
        finally:
            self.close_program(program, FLOOR_TITLE)
        window = settled_window(self.h.read_trace(trace), self.p["cycle_seconds"], self.p["settle"])
        if len(window) < 4:
            raise BenchError("too few frames from the floor program")
        return (len(window) / 2) / ((window[-1][0] - window[0][0]) / 1e6)

    def gauge_run(self):
        """One traced gauge: cycles with the link up, speed changes for the reaction time,
        then the stand-in goes away and cycles with the link down. The floor program's bare
        cycles run before and after, in the same link states."""
        trace = os.path.join(self.work, "gauge.trace")
        seconds = self.p["cycle_seconds"]
        standin = self.standin()
        try:
            bare_up = self.bare_cycles(link_up=True)
        except BaseException:
            standin.kill()
            raise
        gauge = self.start_program(self.h.TRACED, env={"VEK_FRAME_TRACE": winpath(trace)})
        try:
            self.wait_until(lambda: any(f[3] for f in self.h.read_trace(trace)), 30,
                            "the traced gauge's link")
            time.sleep(seconds + self.p["settle"] + 0.5)
            t0, c0 = time.monotonic(), cpu_seconds(standin.process.pid)
            _, changes = self.run_helper("react", "--changes", self.p["react_changes"])
            self.measured["standin_cpu"] = core_percent(c0, cpu_seconds(standin.process.pid),
                                                        t0, time.monotonic())
            standin.kill()
            self.wait_until(lambda: any(f[2] for f in self.h.read_trace(trace)[-4:]), 30,
                            "the lamp after the stand-in went away")
            time.sleep(seconds + self.p["settle"] + 0.5)
        finally:
            self.close_program(gauge, self.h.GAUGE_TITLE)
            standin.kill()
        bare_down = self.bare_cycles(link_up=False)
        frames = self.h.read_trace(trace)
        self.cycle_figures(frames, seconds, bare_up, bare_down)
        self.reaction_figures(frames, changes)

    def cycle_figures(self, frames, seconds, bare_up, bare_down):
        window = settled_window([f for f in frames if f[3]], seconds, self.p["settle"])
        if len(window) < 4:
            raise BenchError("too few frames with the link up")
        # Two frames a cycle with the link up.
        up_rate = (len(window) / 2) / ((window[-1][0] - window[0][0]) / 1e6)
        window = settled_window([f for f in frames if f[2]], seconds, self.p["settle"])
        if len(window) < 2:
            raise BenchError("too few frames with the link down")
        # One lamp frame a cycle with the link down.
        down_rate = (len(window) - 1) / ((window[-1][0] - window[0][0]) / 1e6)
        self.measured["cycle_up_rate"] = up_rate
        self.add("cycle.link_up", up_rate, "cycles/s", self.measured["one_sleep_rate"],
                 (">=", 0.9), "vek_traced with the stand-in; floor: a sleepMs(10) loop")
        self.add("cycle.link_down", down_rate, "cycles/s", self.measured["two_sleep_rate"],
                 (">=", 0.9), "vek_traced without a server; floor: a 2 x sleepMs(10) loop")
        self.add("cycle.bare_link_up", bare_up, "cycles/s", self.measured["one_sleep_rate"],
                 None, "bench_floor.exe --cycle --link: the same cycle with bare frames "
                 "(clear + present) and the bare exchange loop")
        self.add("cycle.bare_link_down", bare_down, "cycles/s", self.measured["two_sleep_rate"],
                 None, "bench_floor.exe --cycle: the link-down cycle with bare frames")

    def reaction_figures(self, frames, change_lines):
        reactions, late = self.reactions(frames, change_lines)
        floor = 1000.0 / self.measured["floor_poll_rate"] + 1000.0 / self.measured["one_sleep_rate"]
        self.measured["reactions"] = reactions
        self.add("reaction.median", median(reactions), "ms", floor, ("<=", 1.0),
                 f"{len(reactions)} changes of speed 2 written to the stand-in{late}; floor: one "
                 "poll period plus one cycle (the link and sleep floors)")
        self.add("reaction.max", max(reactions), "ms", floor, None, "the slowest of the same")

    def reactions(self, frames, change_lines):
        """Milliseconds from each speed change's writing exchange to the first frame whose
        angle moved by its step, and a note on the changes overtaken by the next one."""
        changes = []
        for line in change_lines:
            parts = line.split()
            if len(parts) == 4 and parts[0] == "change":
                changes.append((int(parts[1]), int(parts[2]), int(parts[3])))
        if not changes:
            raise BenchError("no speed changes were written")
        reactions = []
        overtaken = 0
        for i, (before, _, step) in enumerate(changes):
            until = changes[i + 1][0] if i + 1 < len(changes) else float("inf")
            found = None
            for prev, cur in zip(frames, frames[1:]):
                if cur[0] <= before or not cur[3]:
                    continue
                if cur[0] >= until:
                    break
                # The closing frame of the cycle whose update took the new speed turns the
                # blades by the new step (seen modulo a whole turn: the angle wraps above 360).
                if (cur[1] - prev[1] - step) % 360 == 0:
                    found = cur[0] - before
                    break
            if found is None:
                # The next change came first: the reaction took at least that long. Counted
                # so, rather than dropped, so that a stall still shows in the figures.
                if until == float("inf"):
                    raise BenchError("the last speed change never reached a frame")
                overtaken += 1
                found = until - before
            reactions.append(found / 1000.0)
        if overtaken > len(changes) // 4:
            raise BenchError(f"{overtaken} of {len(changes)} speed changes never reached a frame")
        return reactions, (f"; {overtaken} overtaken by the next change" if overtaken else "")

    def mirrored(self):
        """The gauge on a second PC, over loopback: the stand-in and mirror.exe's source in a
        second Wine prefix (its own wineserver and display, "the simulator's PC"), mirror.exe's
        mirror and the traced gauge in the bench's prefix. The same speed changes as the local
        reaction, written to the stand-in there, each to the gauge's first frame that shows it.
        Both prefixes' QueryPerformanceCounter read the same monotonic clock of the kernel, so
        the writer's and the trace's times compare directly. Meanwhile the CPU of the source
        and of the mirror."""
        simpc = self.h.SimulatorPc(os.environ.get("WINEPREFIX", self.work) + "-simpc")
        key = os.path.join(self.work, "mirror.key")
        with open(key, "w") as f:
            f.write(os.urandom(32).hex() + "\n")  # as `mirror.exe keygen` writes it
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = str(s.getsockname()[1])
        trace = os.path.join(self.work, "mirrored.trace")
        path_traces = {role: os.path.join(self.work, f"mirror-{role}.path") for role in ("source", "mirror")}
        started = []

        def mirror_exe(role, *args, env=None):
            log = os.path.join(self.work, f"mirror-{role}.log")
            env = dict(env or os.environ, VEK_MIRROR_TRACE=winpath(path_traces[role]))
            process = subprocess.Popen([self.wine, self.h.exe("mirror/mirror_traced.exe"), role,
                                        "--key", key, "--port", port, "--log", log, *args],
                                       env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started.append(process)
            return process

        try:
            standin = self.standin(name="simpc-standin", env=simpc.env)
            started.append(standin.process)
            source = mirror_exe("source", env=simpc.env)
            mirror = mirror_exe("mirror", "--source", "127.0.0.1", "--hidden")
            gauge = self.start_program(self.h.TRACED, env={"VEK_FRAME_TRACE": winpath(trace)})
            try:
                self.wait_until(lambda: any(f[3] for f in self.h.read_trace(trace)), 60,
                                "the traced gauge's link through the mirror")
                time.sleep(self.p["settle"])
                pids = (source.pid, mirror.pid, standin.process.pid)
                t0, c0 = time.monotonic(), [cpu_seconds(pid) for pid in pids]
                _, changes = self.run_helper("react", "--changes", self.p["mirror_changes"],
                                             env=simpc.env)
                t1, c1 = time.monotonic(), [cpu_seconds(pid) for pid in pids]
            finally:
                self.close_program(gauge, self.h.GAUGE_TITLE)
        finally:
            for process in started:
                if process.poll() is None:
                    process.kill()
                    process.wait(timeout=30)
            simpc.stop()
        source_cpu, mirror_cpu, server_cpu = (core_percent(a, b, t0, t1) for a, b in zip(c0, c1))
        reactions, late = self.reactions(self.h.read_trace(trace), changes)
        local = self.measured["reactions"]
        self.add("reaction.mirrored_median", median(reactions), "ms", median(local) + 2.0,
                 ("<=", 1.0), f"{len(reactions)} changes written to the stand-in on the source's "
                 f"side{late}, to the frame of the gauge on the mirror; floor: reaction.median "
                 "of this run plus 2 ms")
        self.add("reaction.mirrored_max", max(reactions), "ms", max(local), None,
                 "the slowest of the same; floor: reaction.max")
        self.add("mirror.cpu_source", source_cpu, "% of a core", server_cpu, None,
                 "mirror.exe source over the mirrored reaction run; floor: the stand-in serving "
                 "it in the same time")
        self.add("mirror.cpu_mirror", mirror_cpu, "% of a core", self.measured["standin_cpu"],
                 None, "mirror.exe mirror serving the gauge over the same time; floor: the "
                 "stand-in serving the local gauge over the local reaction run")
        self.mirror_path = mirrored_path(changes, reactions, read_events(path_traces["source"]),
                                         read_events(path_traces["mirror"]))

    def web(self):
        """The web gauge: mirror.exe's source with --web, the stand-in behind it (both in the
        bench's prefix), headless Chromium on this machine. The same speed changes as the
        reaction, written to the stand-in, each to the arrival of its event in the page (its
        EventSource handler's performance.now(), put on the host's CLOCK_MONOTONIC_RAW, which
        Wine's QueryPerformanceCounter reads, by the evaluation with the shortest round trip).
        Then the source's CPU while the stand-in's demo flight changes the speeds all the time,
        with no browser, one, and eight connected."""
        import browser as web_browser
        key = os.path.join(self.work, "web.key")
        with open(key, "w") as f:
            f.write(os.urandom(32).hex() + "\n")  # as `mirror.exe keygen` writes it
        ports = []
        for _ in range(2):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                ports.append(str(s.getsockname()[1]))
        console = os.path.join(self.work, "web-source.out")
        started = []
        chromium = None

        def source():
            with open(console, "wb") as out:
                process = subprocess.Popen(
                    [self.wine, self.h.exe("mirror/mirror.exe"), "source", "--key", key,
                     "--port", ports[0], "--web-port", ports[1], "--log",
                     os.path.join(self.work, "web-source.log")],
                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            started.append(process)

            def url():
                with open(console, "rb") as f:
                    text = f.read().decode("latin-1")
                return text.split("Web gauge: ", 1)[1].split()[0] if "Web gauge: " in text \
                    else None
            return process, self.wait_until(url, 60, "the web gauge's address")

        def page(url):
            tab = chromium.page(own_context=True)  # as many browsers
            tab.open(url)
            self.wait_until(lambda: tab.evaluate("typeof vekGauge === 'object' && "
                                                 "vekGauge.linkUp"), 60, "the page's link")
            return tab

        def cpu_over(pid, seconds):
            t0, c0 = time.monotonic(), cpu_seconds(pid)
            time.sleep(seconds)
            return core_percent(c0, cpu_seconds(pid), t0, time.monotonic())

        try:
            standin = self.standin(name="web-standin")
            started.append(standin.process)
            process, url = source()
            chromium = web_browser.Browser()
            tab = page(url)
            offset = page_clock_offset(tab)
            _, changes = self.run_helper("react", "--changes", self.p["web_changes"])
            drift = page_clock_offset(tab) - offset
            arrivals = tab.evaluate("vekGauge.arrivals")

            standin.kill()
            standin = self.standin("--profile", "demo", name="web-demo")
            started.append(standin.process)
            seconds = self.p["web_cpu_seconds"]
            tab.close()
            time.sleep(1.0)
            idle_cpu = cpu_over(process.pid, seconds)
            tabs = [page(url)]
            one_cpu = cpu_over(process.pid, seconds)
            tabs += [page(url) for _ in range(7)]

            def streams():
                with open(os.path.join(self.work, "web-source.log"), encoding="latin-1") as f:
                    log = f.read()
                return log.count(" connected (") - log.count(" left (") - log.count(" dropped:")
            # A page opens its stream anew after 1.5 s without an event, which a busy machine
            # can cause: wait until all eight are connected at once.
            self.wait_until(lambda: streams() >= 8, 30, "eight browsers connected at once")
            eight_cpu = cpu_over(process.pid, seconds)
        finally:
            if chromium:
                chromium.close()
            for p in started:
                if p.poll() is None:
                    p.kill()
                    p.wait(timeout=30)

        latencies = []
        for line in changes:
            parts = line.split()
            if len(parts) != 4 or parts[0] != "change":
                continue
            before_ms, speed2 = int(parts[1]) / 1000.0, 2000.0 + 10 * int(parts[3])
            seen = [a[0] + offset * 1000.0 for a in arrivals
                    if a[0] + offset * 1000.0 >= before_ms and a[2] == speed2]
            if not seen:
                raise BenchError(f"no event in the page for the change at {parts[1]}")
            latencies.append(min(seen) - before_ms)
        if not latencies:
            raise BenchError("no speed changes were written")
        note = (f"{len(latencies)} changes of speed 2 written to the stand-in, to the event's "
                f"arrival in the page (clocks matched within {drift * 1000:+.2f} ms over the run)")
        self.add("web.latency_median", median(latencies), "ms", 5.0, ("<=", 1.0),
                 note + "; floor: the goal, 5 ms")
        self.add("web.latency_max", max(latencies), "ms", 5.0, None,
                 "the slowest of the same; floor: the median's goal")
        self.add("web.cpu_source_1", one_cpu, "% of a core", idle_cpu, None,
                 "mirror.exe source --web serving one page while the demo flight changes the "
                 "speeds; floor: the same source with no browser")
        self.add("web.cpu_source_8", eight_cpu, "% of a core", idle_cpu, None,
                 "the same with eight pages connected")

    def synchronous_direct3d(self):
        """Wine's Direct3D normally hands each frame to a command thread that spins while it
        waits, and Mesa's software rasteriser to threads of its own; a frame's CPU time would be
        mostly their waiting. For vek_bench.exe alone (a per-program setting of this prefix),
        the command thread is off; LP_NUM_THREADS=0 keeps the rasteriser on the calling thread.
        Then the calling thread's CPU time is the frame's whole cost. The gauge is untouched."""
        set_direct3d("light", ["vek_bench.exe"])
        return {"LP_NUM_THREADS": "0"}

    def frame(self):
        env = self.synchronous_direct3d()
        out = os.path.join(self.work, "frame.txt")
        if os.path.exists(out):
            os.remove(out)
        full_env = dict(os.environ, **env)
        process = subprocess.Popen([self.wine, self.vek_bench, "frame", "--out", winpath(out),
                                    "--frames", str(self.p["frames"]), "--paced",
                                    str(self.p["paced"]), "--rounds", str(self.p["frame_rounds"])],
                                   env=full_env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        threads = set()
        while process.poll() is None:
            threads |= thread_names(process.pid)
            time.sleep(0.2)
        v, _ = read_values(out)
        if process.returncode != 0:
            raise BenchError(f"vek_bench frame failed: {v.get('error', '?')}")
        if any(name.startswith(("wined3d_cs", "llvmpipe")) for name in threads):
            raise BenchError("Direct3D did not render on the calling thread: " + ", ".join(threads))

        self.measured["texture_bytes"] = number(v, "texture_bytes")
        self.add("frame.cpu", number(v, "dial_tight_thread_cpu_us"), "us",
                 number(v, "floor_tight_thread_cpu_us"), ("<=", 1.5),
                 "CPU time of one drawDialFrame, Direct3D rendering on the calling thread; "
                 "floor: clearScreen + presentFrame on the same device")
        self.add("frame.same_picture", number(v, "dial_tight_thread_cpu_us"), "us",
                 number(v, "bare_tight_thread_cpu_us"), None,
                 "the same, held against the dial's picture drawn with bare Direct3D calls on "
                 "the same device (state set once, only the needed changes per frame)")
        self.add("frame.lamp", number(v, "lamp_tight_thread_cpu_us"), "us",
                 number(v, "floor_tight_thread_cpu_us"), None,
                 "as frame.cpu, the frame with the lamp and its glow")
        self.add("frame.wall", number(v, "dial_paced_frame_us"), "us",
                 number(v, "floor_paced_frame_us"), None,
                 "median wall time of one drawDialFrame with the gauge's 10 ms sleep between")
        self.add("frame.draw", number(v, "dial_paced_draw_us"), "us",
                 number(v, "floor_paced_draw_us"), None,
                 "median wall time of its drawing alone (composeDialFrame; the rasteriser "
                 "shades at the present); floor: clearScreen")
        self.startup_steps = {k[len("startup_"):-len("_us")]: float(x) / 1000.0
                              for k, x in v.items() if k.startswith("startup_")}

    def startup(self):
        runs = {"gauge": [], "floor": [], "textured": []}
        programs = {"gauge": (self.h.TRACED, ""), "floor": (self.floor, ""),
                    "textured": (self.floor, "--quad")}

        steps = {"floor": {}, "textured": {}}

        def launch(which):
            program, args = programs[which]
            extra = ["--args", args] if args else []
            _, lines = self.run_helper("launch", "--program", winpath(program), *extra,
                                       "--trace", winpath(os.path.join(self.work, "launch.trace")),
                                       "--cwd", winpath(self.gauge_dir))
            for line in lines[1:]:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "step" and which in steps:
                    steps[which].setdefault(parts[1], []).append(int(parts[2]) / 1000.0)
            parts = lines[0].split()
            run = [int(x) / 1000.0 for x in parts[1:4]]
            if which in steps:
                steps[which].setdefault("first_frame", []).append(run[1])
            return run

        # A first start of each, not counted: it pays for the files coming into the cache.
        for which in runs:
            launch(which)
        for _ in range(self.p["launch_runs"]):
            for which in runs:
                runs[which].append(launch(which))

        def med(which, i):
            return median([r[i] for r in runs[which]])

        self.add("startup.first_frame", med("gauge", 2), "ms", med("floor", 2), ("<=", 1.5),
                 "CreateProcess to the first presented frame; floor: bench_floor.exe, a window "
                 "and one cleared frame")
        self.add("startup.textured_floor", med("gauge", 2), "ms", med("textured", 2), None,
                 "the same, held against bench_floor.exe --quad: its first frame draws one "
                 "textured, blended quad, so it pays for building a drawing pipeline too")
        self.add("startup.in_process", med("gauge", 1), "ms", med("floor", 1), None,
                 "the trace's start line to the first frame")
        self.add("startup.process_start", med("gauge", 0), "ms", med("floor", 0), None,
                 "CreateProcess to the start line")
        # Each stage's own time, from the times since the start line at which they ended.
        self.floor_startup_steps = {}
        for which, stages in steps.items():
            ends = sorted((median(v), k) for k, v in stages.items())
            self.floor_startup_steps[which] = {
                k: end - (ends[i - 1][0] if i else 0.0) for i, (end, k) in enumerate(ends)}

    def footprint(self):
        seconds = self.p["footprint_seconds"]
        ticks = os.sysconf("SC_CLK_TCK")

        def cpu_ticks(pid):
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime, stime

        def peak_bytes(pid):
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) * 1024
            return 0

        def measure(program, args, title, setting):
            process = self.start_program(program, *args)
            try:
                info = self.h.probe("window", title, 30000)
                if info.get("found") != "1":
                    raise BenchError(f"no window {title}")
                time.sleep(self.p["footprint_settle"])
                t0, c0, m0 = time.monotonic(), cpu_ticks(process.pid), machine_ticks()
                time.sleep(seconds)
                t1, c1, m1 = time.monotonic(), cpu_ticks(process.pid), machine_ticks()
                peak = peak_bytes(process.pid)
                threads = thread_names(process.pid)
            finally:
                self.close_program(process, title)
            # The figures compare the two settings only if each took effect.
            if ("wined3d_cs" in threads) != (setting == "default"):
                raise BenchError(f"{os.path.basename(program)} {' '.join(args)} ran with the "
                                 f"Direct3D setting {setting}, yet its threads were: "
                                 + ", ".join(sorted(threads)))
            # How busy the rest of the machine kept its processors meanwhile, in cores.
            others.append(((m1[0] - m0[0]) - (m1[1] - m0[1]) - (c1 - c0)) / ticks / (t1 - t0))
            return 100.0 * (c1 - c0) / ticks / (t1 - t0), peak

        vek = os.path.join(self.build, "app", "vek.exe")
        programs = {"down": (vek, [], self.h.GAUGE_TITLE),
                    "floor_down": (self.floor, ["--cycle"], FLOOR_TITLE),
                    "textured": (self.floor, ["--cycle", "--quad"], FLOOR_TITLE),
                    "up": (vek, [], self.h.GAUGE_TITLE),
                    "floor_up": (self.floor, ["--cycle", "--link"], FLOOR_TITLE)}
        runs = {}  # (program, setting): [(cpu, peak), ...]
        others = []

        def take_turns(pair, extra_light=()):
            """Each gauge beside its floor in the same setting, one right after the other. The
            settings' order and the gauge's place beside its floor change from round to round,
            so drift of the shared machine falls on all alike."""
            for turn in range(self.p["footprint_rounds"]):
                flip = turn % 2 == 1
                for setting in (("default", "light") if flip else ("light", "default")):
                    set_direct3d(setting, DRAWING)
                    for name in (pair[::-1] if flip else pair) + (
                            extra_light if setting == "light" else ()):
                        program, args, title = programs[name]
                        runs.setdefault((name, setting), []).append(
                            measure(program, args, title, setting))

        try:
            take_turns(("down", "floor_down"), extra_light=("textured",))
            standin = self.standin()
            try:
                take_turns(("up", "floor_up"))
            finally:
                standin.kill()
        finally:
            set_direct3d(self.setting, DRAWING)

        def cpu(name, setting="light"):
            return median([r[0] for r in runs[(name, setting)]])

        def peak(*names):
            return max(r[1] for name in names for r in runs[(name, "light")]) / 2**20

        light = "the run command's Direct3D setting (csmt = 0)"
        rounds = self.p["footprint_rounds"]
        over = (f"over {seconds:g} s" + (f", median of {rounds}" if rounds > 1 else "") +
                f" (all other processes meanwhile, the stand-in, Wine server and X included: "
                f"{100 * median(others):.0f}% of a core, median)")
        self.add("footprint.cpu_link_up", cpu("up"), "% of a core", cpu("floor_up"),
                 ("<=", 1.1), f"vek.exe {over} with the stand-in, {light}; floor: "
                 "bench_floor.exe --cycle --link (bare frames, same sleeps, bare exchange loop), "
                 "the same setting", most=20)
        self.add("footprint.cpu_link_down", cpu("down"), "% of a core", cpu("floor_down"),
                 ("<=", 1.1), f"vek.exe {over} without a server, {light}; floor: "
                 "bench_floor.exe --cycle, the same setting", most=20)
        self.add("footprint.cpu_link_up_wine_default", cpu("up", "default"), "% of a core",
                 cpu("floor_up", "default"), None, "as footprint.cpu_link_up, gauge and floor "
                 "with Wine's default Direct3D settings")
        self.add("footprint.cpu_link_down_wine_default", cpu("down", "default"), "% of a core",
                 cpu("floor_down", "default"), None, "as footprint.cpu_link_down, gauge and "
                 "floor with Wine's default Direct3D settings")
        self.add("footprint.cpu_textured", cpu("down"), "% of a core", cpu("textured"), None,
                 "as footprint.cpu_link_down, held against bench_floor.exe --cycle --quad, "
                 "which draws one textured, blended quad a frame")
        self.add("footprint.peak_working_set", peak("up", "down"), "MiB",
                 peak("floor_up", "floor_down"), None,
                 "peak resident set of the Wine process (PeakWorkingSetSize under Wine), "
                 f"{light}")
        self.add("footprint.peak_working_set_textured", peak("up", "down"), "MiB",
                 peak("textured"), None,
                 "the same, held against bench_floor.exe --cycle --quad, which draws one "
                 "textured, blended quad a frame")
        self.add("footprint.textures", self.measured["texture_bytes"], "bytes", 104400.0,
                 ("<=", 1.0), "read back from the five textures; floor: 3 x 90 x 90 x 4 + "
                 "2 x 30 x 30 x 4")


def page_clock_offset(tab, samples=30):
    """Seconds to add to the page's performance.now() (in seconds) for CLOCK_MONOTONIC_RAW:
    from the evaluation with the shortest round trip, taken as symmetric."""
    best = None
    for _ in range(samples):
        t0 = time.clock_gettime(time.CLOCK_MONOTONIC_RAW)
        now = tab.evaluate("performance.now()") / 1000.0
        t1 = time.clock_gettime(time.CLOCK_MONOTONIC_RAW)
        if best is None or t1 - t0 < best[0]:
            best = (t1 - t0, (t0 + t1) / 2 - now)
    return best[1]


def cpu_seconds(pid):
    """CPU time of a process's threads so far (a Wine process is a Linux one), to the
    nanosecond: the scheduler's run time of each thread. The clock ticks of /proc/PID/stat
    count in hundredths of a second, so a process using a little of a core over a short look,
    on a busy machine, could show none at all. A thread that ends takes its time with it: the
    figures are differences over looks in which the programs' threads stay."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def core_percent(cpu0, cpu1, t0, t1):
    return 100.0 * (cpu1 - cpu0) / max(1e-6, t1 - t0)


def machine_ticks():
    """All processors' clock ticks so far, and those of them idle (/proc/stat)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:9]]  # guest time counts as user too
    return sum(fields), fields[3] + fields[4]  # idle, iowait


def busy_percent(seconds=1.0):
    """How busy the machine's processors are, all programs together, over a short look."""
    total0, idle0 = machine_ticks()
    time.sleep(seconds)
    total1, idle1 = machine_ticks()
    return 100.0 * (1 - (idle1 - idle0) / max(1, total1 - total0))


def print_table(figures):
    header = ("figure", "value", "unit", "floor", "ratio", "goal", "")
    rows = [header]
    for f in figures:
        mark = "" if f["met"] is None else ("ok" if f["met"] else "MISSED")
        rows.append((f["name"], f"{f['value']:.4g}", f["unit"], f"{f['floor']:.4g}",
                     f"{f['ratio']:.3g}", f["goal"], mark))
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for r in rows:
        print("  ".join(c.ljust(w) if i in (0, 2, 5, 6) else c.rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))).rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--only", help="comma-separated steps to run (" + ", ".join(STEP_NAMES) + "); "
                        "gauge needs link and sleep, mirror needs all three")
    parser.add_argument("--check", action="store_true",
                        help="read the options, say nothing and end (scripts/bench.sh --check)")
    args = parser.parse_args()
    if args.only:
        unknown = [step for step in args.only.split(",") if step not in STEP_NAMES]
        if unknown:
            parser.error(f"unknown step {unknown[0]} in --only (the steps: {', '.join(STEP_NAMES)})")
    if args.check:
        return 0

    build = os.path.abspath(args.build)
    os.environ["VEK_BUILD"] = build  # read by the harness as it loads
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import harness
    # Wine's desktop process closes a second after the prefix's last program leaves and starts
    # again with the next one; a program started while it comes or goes can fail to start
    # (CreateProcess error 1359 seen, and a helper that ended at once). One idle program of the
    # run's own keeps it up throughout, as the end-to-end tests do.
    harness.keep_desktop_up(os.environ)
    # Apart for the short mode, so the test suite's run never disturbs a full one.
    work = os.path.join(build, "bench-work-short" if args.short else "bench-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    params = SHORT if args.short else FULL
    try:
        bench = Bench(harness, build, work, params)
        set_direct3d(bench.setting, DRAWING)
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    # Other programs on the machine slow every figure; the floors, measured alongside, take
    # much of it out of the ratios, but not all: say how busy the machine was.
    background = busy_percent()
    print(f"bench: the machine's processors were {background:.0f}% busy before the run "
          f"({os.cpu_count()} of them); Direct3D setting of the drawing programs: "
          f"{bench.setting}", flush=True)
    started = time.time()
    steps = [(key, label, getattr(bench, method)) for key, label, method in STEPS]
    if args.only:
        chosen = args.only.split(",")
        steps = [step for step in steps if step[0] in chosen]
    for _, name, step in steps:
        print(f"bench: {name} ...", flush=True)
        try:
            step()
        except (BenchError, RuntimeError, OSError, subprocess.TimeoutExpired) as error:
            print(f"bench: {name} failed: {error}", file=sys.stderr)
            return 1

    print()
    print_table(bench.figures)
    print()
    print("start-up stages, ms each (the gauge's from the frame bench, with Direct3D on the "
          "calling thread):")
    stages = [("gauge", bench.startup_steps), ("floor", bench.floor_startup_steps.get("floor", {})),
              ("textured floor", bench.floor_startup_steps.get("textured", {}))]
    for label, steps in stages:
        print(f"  {label}: " + ", ".join(f"{k} {v:.0f}" for k, v in steps.items()))
    if bench.mirror_path:
        print("mirrored path, median ms each: " +
              ", ".join(f"{k} {v:.2f}" for k, v in bench.mirror_path.items()))
    result = dict(mode="short" if args.short else "full",
                  date=time.strftime("%Y-%m-%d %H:%M:%S"),
                  seconds=round(time.time() - started, 1),
                  busy_before_percent=round(background, 1),
                  direct3d=bench.setting,
                  figures=bench.figures,
                  startup_stages_ms=dict(gauge=bench.startup_steps,
                                         **bench.floor_startup_steps),
                  mirrored_path_ms=bench.mirror_path)
    os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
    with open(args.results, "w") as f:
        json.dump(result, f, indent=2)
        f.write("\n")
    print(f"\nbench: {len(bench.figures)} figures written to {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
