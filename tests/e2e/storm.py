"""A stranger's connection storm against a server, for the end-to-end tests: runs as a process of
its own, so that its work never holds up the test's own clients and relays. It opens connections
at a steady rate for a time, from one address or from a crowd of consecutive loopback addresses
taken in turn, and once each is connected it sends its bytes (one byte, the bytes given, or
nothing: silent) or resets it at once (SO_LINGER 0). It holds each until the server closes it,
its holding time is over, or the storm's end.

    python3 storm.py ADDRESS HOST PORT RATE SECONDS [--addresses N] [--hold S]
                     [--silent | --send HEX | --reset] [--hold-after S]

It prints one JSON line when it has opened its last connection ({"storm": "over", ...}) and one
when it ends ({"storm": "ended", ...}) with its counts: connections opened, connected, closed by
the server, reset by the storm, failed to open, and the seconds it opened connections for.
SIGTERM ends it early, with its "ended" report.
"""
import argparse
import collections
import errno
import ipaddress
import json
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

# Linux: take the local address now and the port at connect, so that ports are shared across
# destinations and a long storm does not run out of them.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def report(event, counts):
    print(json.dumps({"storm": event, **counts}), flush=True)


def crowd(first, count):
    """`count` consecutive IPv4 addresses from `first`, as text."""
    start = int(ipaddress.IPv4Address(first))
    return [str(ipaddress.IPv4Address(start + i)) for i in range(count)]


def run(addresses, host, port, rate, seconds, payload, reset, hold, hold_after):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    selector = selectors.DefaultSelector()
    counts = {"opened": 0, "connected": 0, "closed_by_server": 0, "reset": 0, "failed": 0}
    sockets = {}  # socket: when it was opened
    opened_order = collections.deque()  # with a holding time: (when, socket), oldest first

    def close(s):
        selector.unregister(s)
        del sockets[s]
        s.close()

    # SIGTERM (StormProcess.stop) ends the storm early, with its report.
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    start = time.monotonic()
    over = False
    while not stopped:
        now = time.monotonic()
        elapsed = now - start
        if elapsed < seconds:
            due = min(int(rate * elapsed) + 1 - counts["opened"] - counts["failed"], 200)
            for _ in range(max(0, due)):
                if len(sockets) >= hard - 100:
                    counts["failed"] += 1
                    continue
                s = socket.socket()
                s.setblocking(False)
                s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                s.bind((addresses[(counts["opened"] + counts["failed"]) % len(addresses)], 0))
                error = s.connect_ex((host, port))
                if error not in (0, errno.EINPROGRESS):
                    counts["failed"] += 1
                    s.close()
                    continue
                counts["opened"] += 1
                sockets[s] = now
                if hold is not None:
                    opened_order.append((now, s))
                selector.register(s, selectors.EVENT_WRITE, "connecting")
        elif not over:
            over = True
            report("over", counts)
        elif elapsed >= seconds + hold_after:
            break
        while hold is not None and opened_order and now - opened_order[0][0] >= hold:
            when, s = opened_order.popleft()
            if sockets.get(s) == when:  # not closed meanwhile
                close(s)
        for key, events in selector.select(timeout=0.002):
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    counts["closed_by_server"] += 1
                    close(s)
                    continue
                counts["connected"] += 1
                if reset:
                    # A reset, not a close: the server's side of the connection fails at once.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    counts["reset"] += 1
                    close(s)
                    continue
                if payload:
                    try:
                        s.send(payload)
                    except OSError:
                        counts["closed_by_server"] += 1
                        close(s)
                        continue
                selector.modify(s, selectors.EVENT_READ, "waiting")
            else:
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    counts["closed_by_server"] += 1
                    close(s)
    counts["still_open"] = len(sockets)
    counts["elapsed"] = round(min(time.monotonic() - start, seconds), 3)
    for s in list(sockets):
        close(s)
    report("ended", counts)


class StormProcess:
    """storm.py in a process of its own, for a test: its reports kept as they come."""

    def __init__(self, address, port, rate, seconds, addresses=1, silent=False, send=None, reset=False,
                 hold=None, hold_after=0.0):
        options = ["--addresses", str(addresses), "--hold-after", str(hold_after)]
        if hold is not None:
            options += ["--hold", str(hold)]
        if silent:
            options.append("--silent")
        if send is not None:
            options += ["--send", send.hex()]
        if reset:
            options.append("--reset")
        self.process = subprocess.Popen(
            [sys.executable, __file__, address, "127.0.0.1", str(port), str(rate), str(seconds), *options],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.reports = {}
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            try:
                found = json.loads(line)
            except ValueError:
                continue
            self.reports[found.get("storm")] = found

    def report(self, event, timeout):
        """The counts of a report ("over", "ended"), waiting for it."""
        deadline = time.monotonic() + timeout
        while event not in self.reports and time.monotonic() < deadline:
            time.sleep(0.05)
        if event not in self.reports:
            raise AssertionError(f"the storm did not report {event!r} in {timeout} s")
        return self.reports[event]

    def stop(self, timeout=30):
        """Ends the storm now: the counts of its "ended" report."""
        if self.process.poll() is None:
            self.process.terminate()
        return self.report("ended", timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)
        self.reader.join(timeout=10)
        self.process.stdout.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address", help="the first of the storm's addresses")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("rate", type=float)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--addresses", type=int, default=1, help="consecutive addresses, taken in turn")
    parser.add_argument("--hold", type=float, help="close each connection this long after opening it")
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--silent", action="store_true")
    what.add_argument("--send", help="bytes (hex) to send once connected, instead of one")
    what.add_argument("--reset", action="store_true", help="reset each connection once connected")
    parser.add_argument("--hold-after", type=float, default=0.0)
    args = parser.parse_args()
    payload = b"" if args.silent or args.reset else bytes.fromhex(args.send) if args.send else b"G"
    run(crowd(args.address, args.addresses), args.host, args.port, args.rate, args.seconds, payload,
        args.reset, args.hold, args.hold_after)
    return 0


if __name__ == "__main__":
    sys.exit(main())
