"""A stranger's connection storm against a server, for the web gauge's tests: runs as a process
of its own, so that its work never holds up the test's own client. It opens connections from
its address at a steady rate for a time, sends each one byte once connected (or nothing:
silent), and holds each until the server closes it or the storm's holding time is over.

    python3 storm.py ADDRESS HOST PORT RATE SECONDS [--silent] [--hold-after S]

It prints one JSON line when it has opened its last connection ({"storm": "over", ...}) and one
when it ends ({"storm": "ended", ...}) with its counts: connections opened, connected, closed by
the server, and failed to open.
"""
import argparse
import errno
import json
import resource
import selectors
import socket
import sys
import time

# Linux: take the local address now and the port at connect, so that ports are shared across
# destinations and a long storm does not run out of them.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def report(event, counts):
    print(json.dumps({"storm": event, **counts}), flush=True)


def run(address, host, port, rate, seconds, silent, hold_after):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    selector = selectors.DefaultSelector()
    counts = {"opened": 0, "connected": 0, "closed_by_server": 0, "failed": 0}
    sockets = set()

    def close(s):
        selector.unregister(s)
        sockets.discard(s)
        s.close()

    start = time.monotonic()
    over = False
    while True:
        elapsed = time.monotonic() - start
        if elapsed < seconds:
            due = min(int(rate * elapsed) + 1 - counts["opened"] - counts["failed"], 200)
            for _ in range(max(0, due)):
                if len(sockets) >= hard - 100:
                    counts["failed"] += 1
                    continue
                s = socket.socket()
                s.setblocking(False)
                s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                s.bind((address, 0))
                error = s.connect_ex((host, port))
                if error not in (0, errno.EINPROGRESS):
                    counts["failed"] += 1
                    s.close()
                    continue
                counts["opened"] += 1
                sockets.add(s)
                selector.register(s, selectors.EVENT_WRITE, "connecting")
        elif not over:
            over = True
            report("over", counts)
        elif elapsed >= seconds + hold_after:
            break
        for key, events in selector.select(timeout=0.002):
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    counts["closed_by_server"] += 1
                    close(s)
                    continue
                counts["connected"] += 1
                if not silent:
                    try:
                        s.send(b"G")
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
    for s in list(sockets):
        close(s)
    report("ended", counts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("rate", type=float)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--hold-after", type=float, default=0.0)
    args = parser.parse_args()
    run(args.address, args.host, args.port, args.rate, args.seconds, args.silent, args.hold_after)
    return 0


if __name__ == "__main__":
    sys.exit(main())
