"""End-to-end tests of pelm-desktop's starts and ends, driven by WebKitWebDriver.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  desktop_start_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

- The host's own words follow the locale: the titles of the canvas and prompt-follower windows,
  read from the X server, in Chinese under zh_CN.UTF-8 and in English under C.
- A start right after a quit (0 to 300 ms after the program took the quit, 20 times, the page
  taking a second to agree) opens a window: the program that is ending takes no start, and the
  new one waits for it and runs itself.
"""

import ctypes
import ctypes.util
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import webdriver  # noqa: E402
from webdriver import wait_until  # noqa: E402

OPTIONS = None

INVOKE = (
    "const done = arguments[arguments.length - 1];"
    "window.pelm.invoke('desktop_invoke', {request: {command: arguments[0],"
    " payload: arguments[1]}})"
    ".then((ok) => done({ok}), (error) => done({error}));")

# The workbench shown: once it is drawn, its own close guard is set (the tests replace it).
MAIN_PAGE = ("return location.origin === 'pelm-app://localhost'"
             " && document.readyState === 'complete' && !!window.pelm"
             " && document.visibilityState === 'visible' && !!document.querySelector('.app');")


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def shown_window_titles():
    """The titles (_NET_WM_NAME, UTF-8) of the top-level windows shown on the X display."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                         ctypes.POINTER(_XWindowAttributes)]
    x11.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
        ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("no X display")
    try:
        name_atom = x11.XInternAtom(display, b"_NET_WM_NAME", 0)
        utf8_atom = x11.XInternAtom(display, b"UTF8_STRING", 0)
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not x11.XQueryTree(display, x11.XDefaultRootWindow(display), ctypes.byref(root),
                              ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            return []
        titles = []
        for i in range(count.value):
            window = children[i]
            attributes = _XWindowAttributes()
            if not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
                continue
            if attributes.map_state != 2:  # IsViewable
                continue
            kind, size_format = ctypes.c_ulong(), ctypes.c_int()
            items, left = ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.c_void_p()
            if x11.XGetWindowProperty(display, window, name_atom, 0, 1024, 0, utf8_atom,
                                      ctypes.byref(kind), ctypes.byref(size_format),
                                      ctypes.byref(items), ctypes.byref(left),
                                      ctypes.byref(data)) != 0 or not data.value:
                continue
            titles.append(ctypes.string_at(data.value, items.value).decode("utf-8"))
            x11.XFree(data)
        if children:
            x11.XFree(children)
        return titles
    finally:
        x11.XCloseDisplay(display)


class DesktopStartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OPTIONS.artifacts, exist_ok=True)
        cls.scratch = tempfile.mkdtemp(prefix="pelm-desktop-start-e2e-")
        home = os.path.join(cls.scratch, "home")
        cls.env_before = dict(os.environ)
        os.environ.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "PELM_DATA_DIR": os.path.join(cls.scratch, "data"),
        })
        for name in ("PELM_DEBUG_CONSOLE", "PELM_CONSOLE", "PELM_LOG_CONSOLE",
                     "PELM_CONTROL_API_ENABLED", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            os.environ.pop(name, None)
        cls.drivers = 0

    @classmethod
    def tearDownClass(cls):
        os.environ.clear()
        os.environ.update(cls.env_before)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def driver(self):
        """A WebKitWebDriver of its own, started now (its program starts with its session)."""
        type(self).drivers += 1
        log = os.path.join(OPTIONS.artifacts, f"driver-{self.drivers}.log")
        driver = webdriver.Driver(log_path=log)
        self.addCleanup(driver.close)
        return driver

    def open_session(self, driver):
        session = driver.session(OPTIONS.binary, ["--pelm-automation"])
        wait_until(lambda: session.script(MAIN_PAGE), timeout=60, what="the main window's page")
        return session

    def invoke(self, session, command, payload=None):
        return session.async_script(INVOKE, command, payload)

    def quit(self, session, marker, hold_ms):
        """Asks the program to quit from its page, and answers once the program has taken the
        ask: the page, asked whether it lets the program end, records the project `marker` as
        recent (the host writes the recent list at once, while the page still runs), then takes
        `hold_ms` to agree, as a page finishing its work would. The program is ending meanwhile."""
        session.async_script(
            "const done = arguments[arguments.length - 1];"
            "const [marker, hold] = arguments;"
            "window.pelm.guardClose(() => {"
            " window.pelm.invoke('desktop_invoke', {request: {command: 'recentProjects.record',"
            "  payload: {projectId: marker, title: marker, mode: 'workbench'}}}).catch(() => {});"
            " const end = Date.now() + hold; while (Date.now() < end) {} return true; });"
            "window.pelm.invoke('desktop_invoke', {request: {command: 'app.quit'}})"
            ".catch(() => {});"
            "done(null);", marker, hold_ms)
        recent = os.path.join(os.environ["XDG_DATA_HOME"], "com.pelm.workbench", "desktop-shell",
                              "recent-projects.json")

        def recorded():
            try:
                with open(recent, encoding="utf-8") as file:
                    return marker in file.read()
            except OSError:
                return False

        wait_until(recorded, what="the quit taken by the program")

    def test_window_titles_follow_the_locale(self):
        cases = [
            ("zh_CN.UTF-8", "Pelm 项目画布", "提示词跟随"),
            ("C", "Pelm Canvas", "Prompt follower"),
        ]
        for lang, canvas_title, follower_title in cases:
            with self.subTest(lang=lang):
                os.environ["LANG"] = lang
                driver = self.driver()
                session = self.open_session(driver)
                known = session.windows()
                project = {"id": "titles", "title": "Titles", "nodes": []}
                self.assertEqual(self.invoke(session, "canvasWindow.open", {"project": project}),
                                 {"ok": {"opened": True}})
                self.assertEqual(self.invoke(session, "promptFollowerWindow.open"),
                                 {"ok": {"opened": True}})
                wait_until(lambda: len(session.windows()) == len(known) + 2,
                           what="the two windows")
                titles = wait_until(
                    lambda: (lambda shown: shown if canvas_title in shown
                             and follower_title in shown else None)(shown_window_titles()),
                    what=f"the titles {canvas_title!r} and {follower_title!r}")
                self.assertIn("PelmAI Canvas Workbench", titles)
                session.close()

    def test_a_start_right_after_a_quit_opens_a_window(self):
        os.environ["LANG"] = "C"
        driver = self.driver()
        session = self.open_session(driver)
        # 0 to 300 ms after the program took the quit, spread over the runs.
        delays = [(i * 7 % 20) * 300 / 19 / 1000 for i in range(20)]
        for run, delay in enumerate(delays):
            next_driver = self.driver()  # started before the quit: its program starts at once
            # The new program reaches the single-instance guard a few hundred milliseconds after
            # its start: while the one before is still ending.
            self.quit(session, f"quit-{run}", hold_ms=1000)
            time.sleep(delay)
            started = time.monotonic()
            try:
                session = self.open_session(next_driver)
            except (AssertionError, OSError, webdriver.WebDriverError) as error:
                raise AssertionError(f"run {run}, {delay * 1000:.0f} ms after the quit:"
                                     f" no window ({error})") from None
            print(f"run {run}: {delay * 1000:.0f} ms after the quit, a window after"
                  f" {time.monotonic() - started:.2f} s", file=sys.stderr)
            # The program before has let the instance go, so it has ended or nearly.
            driver.close()
            driver = next_driver
        session.screenshot(os.path.join(OPTIONS.artifacts, "after-the-last-start.png"))
        session.close()


def main():
    global OPTIONS
    OPTIONS, argv = webdriver.test_options()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
