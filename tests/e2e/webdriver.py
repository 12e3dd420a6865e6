"""A small W3C WebDriver client (standard library only) for the end-to-end tests.

It starts WebKitWebDriver on a free loopback port, opens a session on a program built on the
GTK platform (started by the driver with the automation switch) and offers the few commands
the tests use: find, click, text, scripts, screenshots.
"""

import argparse
import base64
import ctypes
import ctypes.util
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def unloaded(error):
    """Whether a command failed because the page it ran in was leaving (the window navigated, or
    its first document made way for the page it loads): the same command may run again on the
    document that comes next."""
    return isinstance(error, WebDriverError) and "before the unload event" in str(error)


def wait_until(check, timeout=15.0, what="condition"):
    """Polls `check` until it answers something true, and answers that; fails after `timeout`.
    A check whose script the page's unload cut short counts as not yet: it runs again on the
    document that follows."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = check()
        except WebDriverError as error:
            if not unloaded(error):
                raise
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def test_options():
    """The options every end-to-end test program takes (--binary, --artifacts), and the rest of
    the command line for unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", required=True)
    options, rest = parser.parse_known_args()
    return options, [sys.argv[0], *rest]


class Driver:
    """One WebKitWebDriver process; close() ends it."""

    def __init__(self, driver="WebKitWebDriver", log_path=None):
        self.port = _free_port()
        self.log_path = log_path
        self.log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self.process = subprocess.Popen(
            [driver, f"--port={self.port}", "--host=127.0.0.1"],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 20
        while True:
            try:
                self.request("GET", "/status")
                return
            except (OSError, WebDriverError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.close()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.05)

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("Content-Type", "application/json; charset=utf-8")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.loads(answer.read() or b"null").get("value")
        except urllib.error.HTTPError as error:
            text = error.read().decode(errors="replace")
            if "page crash or hang" in text:
                # WebKit ends an automated page whose web process died or stopped answering;
                # what the program and the driver printed last is the only trace of why.
                text += self.log_tail()
            raise WebDriverError(f"{method} {path}: {error.code} {text}") from None

    def log_tail(self, lines=40):
        if not self.log_path:
            return ""
        self.log.flush()
        with open(self.log_path, "rb") as log:
            tail = log.read().decode(errors="replace").splitlines()[-lines:]
        return "\n-- the last lines of the driver's log:\n" + "\n".join(tail)

    def session(self, binary, args=(), timeout=60):
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
        }}}
        value = self.request("POST", "/session", capabilities, timeout=timeout)
        return Session(self, value["sessionId"])

    def browsers(self):
        """The processes this driver started (the program of a session, or the script that
        starts it) that have not ended yet: one whose main thread has ended is still there
        while any other thread of it runs."""
        def fields(path):
            with open(path) as stat:
                return stat.read().rsplit(")", 1)[1].split()

        live = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if int(fields(f"/proc/{entry}/stat")[1]) != self.process.pid:
                    continue
                states = [fields(f"/proc/{entry}/task/{task}/stat")[0]
                          for task in os.listdir(f"/proc/{entry}/task")]
            except (OSError, ValueError, IndexError):
                continue
            if any(state not in ("Z", "X") for state in states):
                live.append(int(entry))
        return live

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.log is not subprocess.DEVNULL:
            self.log.close()


class Session:
    def __init__(self, driver, session_id):
        self.driver = driver
        self.prefix = f"/session/{session_id}"

    def call(self, method, path, body=None, timeout=30):
        return self.driver.request(method, self.prefix + path, body, timeout)

    def find(self, css):
        value = self.call("POST", "/element", {"using": "css selector", "value": css})
        return value[ELEMENT_KEY]

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def text(self, element):
        return self.call("GET", f"/element/{element}/text")

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.call("POST", "/execute/async", {"script": source, "args": list(args)})

    def settled_script(self, source, *args, timeout=15.0):
        """The answer of a script that may run more than once (a read, or a step that the next
        document may take again), from a document that stays: while an unload cuts it short,
        it runs again on the document that follows."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.script(source, *args)
            except WebDriverError as error:
                if not unloaded(error) or time.monotonic() > deadline:
                    raise
            time.sleep(0.05)

    def go_to(self, url, timeout=15.0):
        """Sends the window to `url` from its page (as a script of the page does) and waits until
        the new document is there and loaded, so that nothing runs on the page while it leaves.
        The document left behind is marked: the same address loaded again is told from it."""
        self.settled_script("window.__pelmLeaving = true; location.href = arguments[0];", url)
        wait_until(lambda: self.script(
            "return !window.__pelmLeaving && location.href === arguments[0]"
            " && document.readyState === 'complete';", url), timeout, f"the document at {url}")

    def wait_for_text_containing(self, css, needle="", timeout=10.0):
        """The text of the first element matching css once it exists and contains needle (a
        non-empty text when needle is empty); the last text seen when the time is up."""
        deadline = time.monotonic() + timeout
        text = ""
        while True:
            try:
                text = self.text(self.find(css))
            except WebDriverError:
                text = ""  # not there yet: the page may still be loading
            if (needle in text if needle else text) or time.monotonic() > deadline:
                return text
            time.sleep(0.05)

    def wait_for_text(self, css, timeout=10.0):
        """The text of the first element matching css once it exists and is not empty."""
        return self.wait_for_text_containing(css, "", timeout)

    def windows(self):
        return self.call("GET", "/window/handles")

    def switch_to(self, handle):
        self.call("POST", "/window", {"handle": handle})

    def screenshot(self, path):
        """Saves a PNG of the current window once the page has painted its latest changes."""
        self.async_script("const done = arguments[0];"
                          " requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        png = base64.b64decode(self.call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(png)
        return png

    def close(self, timeout=30.0):
        """Ends the session, and waits (up to `timeout`) until its program has ended too: the
        driver answers before the program is gone, and a program started next (the same one,
        which lets one instance run) would hand itself over to the one still ending."""
        try:
            self.call("DELETE", "", timeout=15)
        except (OSError, WebDriverError):
            pass
        deadline = time.monotonic() + timeout
        while self.driver.browsers() and time.monotonic() < deadline:
            time.sleep(0.05)


# ---- the X display: what the program draws itself (WebDriver sees pages only) ------------------

def xdotool(*args):
    """xdotool's answer, in words (scripts/setup installs it)."""
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def visible_windows(pid):
    """The windows of the program `pid` shown on the X display: dicts of X, Y, WIDTH, HEIGHT
    (and WINDOW, SCREEN) in pixels."""
    shapes = []
    for window in xdotool("search", "--onlyvisible", "--pid", str(pid), "--name", "."):
        shape = dict(item.split("=", 1) for item in xdotool("getwindowgeometry", "--shell", window))
        if shape:
            shapes.append({key: int(value) for key, value in shape.items()})
    return shapes


def screen_shot(path):
    """Saves a PNG of the whole X display (ImageMagick's import, which scripts/setup installs)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["import", "-window", "root", path], check=True, capture_output=True)


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("message", _XClientMessage), ("pad", ctypes.c_long * 24)]


class MinimizeWatch:
    """Hears the windows that ask the X display to minimise them (ICCCM's WM_CHANGE_STATE to
    IconicState, sent to the root window for its window manager): where no window manager runs,
    as under Xvfb, the asking is all there is to see. Through libX11 (GTK's own dependency)."""

    _CLIENT_MESSAGE = 33
    _SUBSTRUCTURE_NOTIFY = 1 << 19
    _ICONIC_STATE = 3

    def __init__(self):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._x11 = x11
        self._display = x11.XOpenDisplay(None)
        if not self._display:
            raise OSError("no X display")
        self._change_state = x11.XInternAtom(self._display, b"WM_CHANGE_STATE", 0)
        x11.XSelectInput(self._display, x11.XDefaultRootWindow(self._display), self._SUBSTRUCTURE_NOTIFY)
        x11.XFlush(self._display)
        self.minimized = set()

    def asked(self, window):
        """Whether the X window `window` asked to be minimised since the watch began."""
        event = _XEvent()
        while self._x11.XPending(self._display) > 0:
            self._x11.XNextEvent(self._display, ctypes.byref(event))
            message = event.message
            if (message.type == self._CLIENT_MESSAGE and message.message_type == self._change_state
                    and message.data[0] == self._ICONIC_STATE):
                self.minimized.add(message.window)
        return window in self.minimized

    def close(self):
        self._x11.XCloseDisplay(self._display)
