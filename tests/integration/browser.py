"""Open a local page in headless Chromium with the network off, and look at it.

Chromium is driven over its DevTools pipe (``--remote-debugging-pipe``: JSON
messages ending in a NUL byte on file descriptors 3 and 4), so nothing
listens on a port. The browser runs in a network namespace of its own when
``unshare`` may make one (it has no interface but a loopback that is down),
and is told to resolve no host and to use a proxy that does not exist in any
case. Every request the page makes and every console or security message is
recorded.

    python tests/integration/browser.py PAGE.html SHOT.png [WIDTH]
"""

import base64
import fcntl
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM_NAMES = ("chromium", "chromium-browser")
NO_NETWORK_FLAGS = (
    "--host-resolver-rules=MAP * ~NOTFOUND",
    "--proxy-server=127.0.0.1:9",
    "--proxy-bypass-list=<-loopback>",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--hide-scrollbars",
    "--no-first-run",
    "--no-default-browser-check",
    "--metrics-recording-only",
)
TIMEOUT = 60.0


def find_chromium():
    for name in CHROMIUM_NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


def _can_unshare():
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    done = subprocess.run([unshare, "--net", "true"], capture_output=True)
    return unshare if done.returncode == 0 else None


class Page:
    """What the browser saw of one page."""

    def __init__(self, requests, messages, svgs, screenshot, isolated):
        self.requests = requests        # URLs the page asked for, its own included
        self.messages = messages        # console and security messages
        self.svgs = svgs                # [{"width", "height", "title", "desc"}] as laid out
        self.screenshot = screenshot    # PNG bytes of the whole page
        self.isolated = isolated        # whether it ran in a network namespace


def _moved_above(fd, lowest):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, lowest + 1)
    os.close(fd)
    return moved


class _Browser:
    def __init__(self, chromium, profile):
        cmd_read, self._cmd_write = os.pipe()
        self._reply_read, reply_write = os.pipe()
        # Above 4, so that placing them at 3 and 4 never closes one of them.
        cmd_read, reply_write = (_moved_above(fd, 4) for fd in (cmd_read, reply_write))
        args = [chromium, "--headless", "--no-sandbox", "--disable-gpu",
                "--disable-dev-shm-usage", "--remote-debugging-pipe",
                f"--user-data-dir={profile}", *NO_NETWORK_FLAGS, "about:blank"]
        self.isolated = False
        unshare = _can_unshare()
        if unshare is not None:
            args = [unshare, "--net", *args]
            self.isolated = True
        # The pipe ends must be descriptors 3 (commands) and 4 (replies).
        shell = f'exec 3<&{cmd_read} 4>&{reply_write} {cmd_read}<&- {reply_write}>&-; exec "$@"'
        self._proc = subprocess.Popen(
            ["bash", "-c", shell, "bash", *args], pass_fds=(cmd_read, reply_write),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(cmd_read)
        os.close(reply_write)
        self._next_id = 0
        self._buffer = b""
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._reply_read], [], [], left)[0]:
                raise TimeoutError("the browser did not answer in time")
            chunk = os.read(self._reply_read, 1 << 16)
            if not chunk:
                raise RuntimeError("the browser closed its DevTools pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method, params=None, session=None):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        os.write(self._cmd_write, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + TIMEOUT
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for(self, method, deadline):
        while True:
            for event in self.events:
                if event.get("method") == method:
                    return event
            self.events.append(self._read_message(deadline))

    def close(self):
        try:
            self.send("Browser.close")
        except (OSError, RuntimeError, TimeoutError):
            pass
        try:
            self._proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        os.close(self._cmd_write)
        os.close(self._reply_read)


_MEASURE_SVGS = """JSON.stringify(Array.from(document.querySelectorAll("svg")).map(s => {
  const box = s.getBoundingClientRect();
  const text = name => (s.querySelector(name) || {}).textContent || "";
  return {width: box.width, height: box.height, title: text("title"), desc: text("desc")};
}))"""


def open_page(path, width=1200, chromium=None):
    """Load the file at ``path`` and return a Page: its requests, messages,
    laid-out SVGs and a screenshot of the whole page ``width`` pixels wide."""
    chromium = chromium or find_chromium()
    if chromium is None:
        raise FileNotFoundError("chromium is not installed")
    url = pathlib.Path(path).resolve().as_uri()
    with tempfile.TemporaryDirectory(prefix="tarnwick-chromium-") as profile:
        browser = _Browser(chromium, profile)
        try:
            target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = browser.send("Target.attachToTarget",
                                   {"targetId": target, "flatten": True})["sessionId"]
            for domain in ("Network", "Page", "Log", "Runtime"):
                browser.send(f"{domain}.enable", session=session)
            browser.send("Emulation.setDeviceMetricsOverride",
                         {"width": width, "height": 900, "deviceScaleFactor": 1,
                          "mobile": False}, session=session)
            browser.send("Page.navigate", {"url": url}, session=session)
            browser.wait_for("Page.loadEventFired", time.monotonic() + TIMEOUT)
            svgs = json.loads(browser.send(
                "Runtime.evaluate", {"expression": _MEASURE_SVGS, "returnByValue": True},
                session=session)["result"]["value"])
            size = browser.send("Page.getLayoutMetrics", session=session)["cssContentSize"]
            browser.send("Emulation.setDeviceMetricsOverride",
                         {"width": width, "height": int(size["height"]) + 1,
                          "deviceScaleFactor": 1, "mobile": False}, session=session)
            shot = browser.send("Page.captureScreenshot", {"format": "png"}, session=session)
            # Late messages (a blocked request reported after the load) still count.
            browser.send("Runtime.evaluate", {"expression": "1"}, session=session)
        finally:
            browser.close()
    requests = [e["params"]["request"]["url"] for e in browser.events
                if e.get("method") == "Network.requestWillBeSent"]
    messages = [e["params"]["entry"]["text"] for e in browser.events
                if e.get("method") == "Log.entryAdded"]
    messages += [" ".join(str(a.get("value", "")) for a in e["params"].get("args", []))
                 for e in browser.events if e.get("method") == "Runtime.consoleAPICalled"]
    return Page(requests, messages, svgs, base64.b64decode(shot["data"]), browser.isolated)


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit("usage: browser.py PAGE.html SHOT.png [WIDTH]")
    page = open_page(argv[0], width=int(argv[2]) if len(argv) == 3 else 1200)
    outside = [url for url in page.requests if not url.startswith(("file:", "data:"))]
    if outside or page.messages:
        sys.exit(f"the page asked for {outside} and said {page.messages}")
    pathlib.Path(argv[1]).write_bytes(page.screenshot)
    print(f"{argv[1]}: {len(page.screenshot)} bytes, {len(page.svgs)} charts")


if __name__ == "__main__":
    main(sys.argv[1:])
