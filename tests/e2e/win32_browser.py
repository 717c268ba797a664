"""The browser of the 32-bit stage's web gauge test, on the host beside the test bed's guest
(scripts/test-win32.sh starts it): headless Chromium opens the page that the 32-bit mirror.exe's
source serves in the guest, over the port qemu forwards from the host's loopback.

The guest's test (test_win32.py) writes request.json ({"path": "/TOKEN/"}) into the folder
given; this opens http://127.0.0.1:PORT/TOKEN/, checks that the page draws the dial, has the
link, shows no lamp and turns clockwise (engine 2 faster), and writes answer.json ({"ok": ...,
"seen": ...}); its screenshots go to the artifacts folder. It ends when the file named by
--until exists (the stage's end), or after --limit seconds.

    python3 tests/e2e/win32_browser.py --dir D --port P --artifacts A --until F --limit S
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser, png_pixels  # noqa: E402
from harness import blade_angle, lamp_lit, wait_until  # noqa: E402


def quarter_turn(a, b):
    return (b - a + 45) % 90 - 45


def look(url, artifacts):
    """What the page at url shows: (ok, what was seen)."""
    browser = Browser()
    try:
        page = browser.page(110, 110)
        page.open(url)
        if not wait_until(lambda: page.evaluate("typeof vekGauge === 'object' && "
                                                "vekGauge.frames > 2"), 60):
            return False, f"the page never drew: {page.problems()}"
        if not wait_until(lambda: page.evaluate("vekGauge.linkUp"), 60):
            return False, "the page never had the link"
        # Twenty frames in a row without the lamp: the data flows.
        def unlit():
            frames, lamps = page.evaluate("[vekGauge.frames, vekGauge.lampFrames]")
            time.sleep(1.0)
            frames_after, lamps_after = page.evaluate("[vekGauge.frames, vekGauge.lampFrames]")
            return frames_after - frames >= 20 and lamps_after == lamps
        if not wait_until(unlit, 60, interval=0):
            return False, "the lamp kept showing in the page"
        shots = []
        for i in range(10):
            pixels = png_pixels(page.screenshot(
                os.path.join(artifacts, "web-gauge.png") if i == 0 else None))
            shots.append(pixels)
            time.sleep(0.08)
        if any(lamp_lit(p) for p in shots):
            return False, "a screenshot of the page showed the lamp"
        angles = [blade_angle(p) for p in shots]
        steps = [quarter_turn(a, b) for a, b in zip(angles, angles[1:])]
        if sum(steps) <= 5 or any(s < -2 for s in steps):
            return False, f"the page's cross does not turn clockwise: {angles}"
        problems = page.problems()
        if problems:
            return False, f"the page reported problems: {problems}"
        return True, f"drew, linked, no lamp, clockwise by {sum(steps):.1f} degrees over {angles}"
    finally:
        browser.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--until", required=True)
    parser.add_argument("--limit", type=int, default=1800)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    request = os.path.join(args.dir, "request.json")
    deadline = time.monotonic() + args.limit
    while time.monotonic() < deadline and not os.path.exists(args.until):
        if not os.path.exists(request):
            time.sleep(0.5)
            continue
        with open(request) as f:
            path = json.load(f)["path"]
        os.remove(request)
        url = f"http://127.0.0.1:{args.port}{path}"
        try:
            ok, seen = look(url, args.artifacts)
        except Exception as error:  # whatever went wrong goes back to the guest's test
            ok, seen = False, f"{type(error).__name__}: {error}"
        print(f"win32-browser: {url.rsplit('/', 2)[0]}/...: {'ok' if ok else 'FAILED'}: {seen}",
              flush=True)
        answer = os.path.join(args.dir, "answer.json")
        with open(answer + ".new", "w") as f:
            json.dump({"ok": ok, "seen": seen}, f)
        os.rename(answer + ".new", answer)


if __name__ == "__main__":
    main()
