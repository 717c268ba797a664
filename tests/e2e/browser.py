"""Headless Chromium for the web gauge's tests and the bench, driven over the DevTools protocol
through a pipe (--remote-debugging-pipe: JSON messages ended by a NUL byte, the browser reading
on its descriptor 3 and writing on 4), so nothing but the standard library is needed."""
import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

CHROMIUM = os.environ.get("VEK_CHROMIUM", "/usr/bin/chromium")
# Flags known to work here as root, with no network but loopback.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-extensions", "--remote-debugging-pipe"]


class BrowserError(RuntimeError):
    pass


def high_descriptor(fd):
    """The same file on a descriptor of 10 or above (closed on exec); `fd` itself is closed."""
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return moved


class Browser:
    """One Chromium process with a profile of its own; pages are its tabs."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="vek-chromium-")
        # Numbered from 10 up, so that moving them to 3 and 4 in the child never meets itself.
        to_browser_read, self._to_browser, self._from_browser, from_browser_write = (
            high_descriptor(fd) for fd in (*os.pipe(), *os.pipe()))

        def descriptors():
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)

        self.process = subprocess.Popen(
            [CHROMIUM, *FLAGS, f"--user-data-dir={self.profile}", "about:blank"],
            preexec_fn=descriptors, close_fds=False, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._lock = threading.Lock()
        self._next_id = 0
        self._answers = {}
        self._events = []
        self._arrived = threading.Condition(self._lock)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.call("Target.setDiscoverTargets", discover=False)

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    self._answers[None] = "closed"
                    self._arrived.notify_all()
                return
            buffer += chunk
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                message = json.loads(raw)
                with self._lock:
                    if "id" in message:
                        self._answers[message["id"]] = message
                    else:
                        self._events.append(message)
                    self._arrived.notify_all()

    def call(self, method, session=None, timeout=30, **params):
        with self._lock:
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._lock:
            while ident not in self._answers:
                left = deadline - time.monotonic()
                if left <= 0 or None in self._answers:
                    raise BrowserError(f"no answer to {method}")
                self._arrived.wait(left)
            answer = self._answers.pop(ident)
        if "error" in answer:
            raise BrowserError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    def events(self, session, method):
        with self._lock:
            return [e["params"] for e in self._events
                    if e.get("sessionId") == session and e.get("method") == method]

    def page(self, width=110, height=110, own_context=False):
        """A new tab. With own_context, in a browser context of its own (its own cookies and
        connections, as another browser would have): a browser keeps at most six connections to
        one server, and each page of the web gauge holds one for its stream."""
        return Page(self, width, height, own_context)

    def close(self):
        if self.process.poll() is None:
            try:
                self.call("Browser.close", timeout=10)
                self.process.wait(timeout=10)
            except (BrowserError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait(timeout=10)
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """One tab, its viewport width x height CSS pixels at one device pixel each."""

    def __init__(self, browser, width, height, own_context=False):
        self.browser = browser
        context = {}
        if own_context:
            context["browserContextId"] = browser.call("Target.createBrowserContext")[
                "browserContextId"]
        self.target = browser.call("Target.createTarget", url="about:blank", **context)["targetId"]
        self.session = browser.call("Target.attachToTarget", targetId=self.target,
                                    flatten=True)["sessionId"]
        self.call("Runtime.enable")
        self.call("Page.enable")
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=False)

    def call(self, method, **params):
        return self.browser.call(method, session=self.session, **params)

    def open(self, url):
        self.call("Page.navigate", url=url)

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (promises awaited)."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def problems(self):
        """Exceptions thrown in the page and errors it logged (a refused resource, say)."""
        found = [e["exceptionDetails"].get("text", "") + " " +
                 str(e["exceptionDetails"].get("exception", {}).get("description", ""))
                 for e in self.browser.events(self.session, "Runtime.exceptionThrown")]
        found += [" ".join(str(a.get("value", a.get("description", ""))) for a in e["args"])
                  for e in self.browser.events(self.session, "Runtime.consoleAPICalled")
                  if e["type"] in ("error", "assert")]
        return found

    def screenshot(self, path=None):
        """The viewport as PNG bytes; saved to `path` too if given."""
        data = base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])
        if path:
            with open(path, "wb") as f:
                f.write(data)
        return data

    def close(self):
        self.browser.call("Target.closeTarget", targetId=self.target)


def png_pixels(data, size=110):
    """The top-left size x size pixels of a PNG as rows of (r, g, b)."""
    raw = subprocess.run(["convert", "png:-", "-crop", f"{size}x{size}+0+0", "+repage",
                          "-depth", "8", "rgb:-"], input=data, capture_output=True, check=True,
                         timeout=30).stdout
    return [[tuple(raw[(row * size + col) * 3:(row * size + col) * 3 + 3])
             for col in range(size)] for row in range(size)]
