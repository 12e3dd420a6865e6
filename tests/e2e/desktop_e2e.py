"""End-to-end tests of pelm-desktop, driven by WebKitWebDriver.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  desktop_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program runs on scratch folders (data, home, XDG folders) made for the run, with the
control API switched on at a free loopback port. WebKitWebDriver starts it through
record_exit.sh, which keeps its exit code.
"""

import json
import os
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import webdriver  # noqa: E402
from webdriver import wait_until  # noqa: E402

OPTIONS = None

INVOKE = (
    "const done = arguments[arguments.length - 1];"
    "window.pelm.invoke(arguments[0], arguments[1])"
    ".then((ok) => done({ok}), (error) => done({error}));")



class DesktopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OPTIONS.artifacts, exist_ok=True)
        cls.scratch = tempfile.mkdtemp(prefix="pelm-desktop-e2e-")
        home = os.path.join(cls.scratch, "home")
        cls.data_dir = os.path.join(cls.scratch, "data")
        cls.exit_file = os.path.join(cls.scratch, "exit-code")
        cls.port = webdriver._free_port()
        cls.token = secrets.token_hex(24)
        cls.env_before = dict(os.environ)
        # As when run from an AppImage: links must start the AppImage, not the mounted binary.
        cls.appimage = os.path.join(cls.scratch, "Pelm.AppImage")
        cls.xdg_data = os.path.join(home, ".local", "share")
        os.environ.update({
            "APPIMAGE": cls.appimage,
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "PELM_DATA_DIR": cls.data_dir,
            "PELM_CONTROL_API_ENABLED": "1",
            "PELM_CONTROL_API_BIND": f"127.0.0.1:{cls.port}",
            "PELM_CONTROL_API_TOKEN": cls.token,
            "PELM_E2E_PROGRAM": OPTIONS.binary,
            "PELM_E2E_EXIT_FILE": cls.exit_file,
        })
        for name in ("PELM_DEBUG_CONSOLE", "PELM_CONSOLE", "PELM_LOG_CONSOLE"):
            os.environ.pop(name, None)
        # The program's own folder as an earlier version left it, open to everyone.
        cls.own_folder = os.path.join(cls.xdg_data, "com.pelm.workbench")
        earlier = os.path.join(cls.own_folder, "webview", "earlier")
        os.makedirs(earlier, mode=0o755)
        with open(os.path.join(earlier, "left.txt"), "w", encoding="utf-8") as file:
            file.write("left open")
        for folder, mode in ((cls.own_folder, 0o755), (os.path.dirname(earlier), 0o755),
                             (earlier, 0o755), (os.path.join(earlier, "left.txt"), 0o644)):
            os.chmod(folder, mode)
        started = time.monotonic()
        cls.driver = webdriver.Driver(log_path=os.path.join(OPTIONS.artifacts, "driver.log"))
        try:
            cls.session = cls.driver.session(os.path.join(HERE, "record_exit.sh"),
                                             ["--pelm-automation"])
            wait_until(lambda: cls.session.script(
                "return location.origin === 'pelm-app://localhost'"
                " && document.readyState === 'complete' && !!window.pelm;"),
                what="the main page")
        except Exception:
            cls.driver.close()
            raise
        print(f"main window ready after {time.monotonic() - started:.2f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.driver.close()
        os.environ.clear()
        os.environ.update(cls.env_before)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def call(self, name, args):
        return self.session.async_script(INVOKE, name, args)

    def invoke(self, command, payload=None):
        """desktop_invoke from the page: {"ok": value} or {"error": text}."""
        return self.call("desktop_invoke", {"request": {"command": command, "payload": payload}})

    def test_start_up_shows_the_main_window_with_the_embedded_page(self):
        page = self.session.script(
            "return [document.title, location.origin, document.visibilityState];")
        self.assertEqual(page, ["PelmAI Canvas Workbench", "pelm-app://localhost", "visible"])
        png = self.session.screenshot(os.path.join(OPTIONS.artifacts, "main.png"))
        self.assertTrue(png.startswith(b"\x89PNG"))
        # The workspace lies in the data folder given, the recent projects beside the
        # application's own data.
        self.assertTrue(os.path.isfile(os.path.join(self.data_dir, "workspace.sqlite3")))

    def test_the_desktop_entry_starts_the_appimage_and_shows_the_icon(self):
        entry = os.path.join(self.xdg_data, "applications", "com.pelm.workbench.desktop")
        wait_until(lambda: os.path.isfile(entry), what="the desktop entry")
        with open(entry, encoding="utf-8") as file:
            lines = file.read().splitlines()
        execs = [line for line in lines if line.startswith("Exec=")]
        self.assertGreaterEqual(len(execs), 3)  # the entry and its two tasks
        for line in execs:
            self.assertTrue(line == "Exec=" + self.appimage
                            or line.startswith("Exec=" + self.appimage + " "), line)
        icons = [line[len("Icon="):] for line in lines if line.startswith("Icon=")]
        self.assertEqual(len(icons), 1, lines)
        with open(icons[0], "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")

    def test_the_programs_own_folder_is_the_users_alone(self):
        # What the pages keep is written by the web engine under the folder.
        self.session.script("localStorage.setItem('pelm-e2e', 'x'.repeat(4096));")
        wait_until(lambda: any("localstorage" in root.lower()
                               for root, _, _ in os.walk(self.own_folder)),
                   what="the web engine's storage", timeout=30)
        open_to_others = []
        for root, folders, files in os.walk(self.own_folder):
            for name in [""] + folders + files:
                path = os.path.join(root, name)
                info = os.lstat(path)
                if not stat.S_ISLNK(info.st_mode) and info.st_mode & 0o077:
                    open_to_others.append((os.path.relpath(path, self.own_folder),
                                           oct(info.st_mode & 0o777)))
        self.assertEqual(open_to_others, [])

    def test_desktop_invoke_answers_and_rejects(self):
        status = self.invoke("debug.status")
        self.assertIn("ok", status)
        self.assertIsInstance(status["ok"], dict)
        projects = self.invoke("projects.list")
        self.assertIsInstance(projects.get("ok"), list)
        self.assertEqual(self.invoke("no.such.command"),
                         {"error": "ipc_command_not_allowed:no.such.command"})
        # The array form of the request, its payload left out.
        self.assertEqual(self.call("desktop_invoke", {"request": ["projects.list"]}), projects)
        # A desktop command answered by the host itself, and one of its failures.
        self.assertEqual(self.invoke("canvasWindow.open", {}),
                         {"error": "project_canvas_project_required"})

    def test_calls_that_are_not_desktop_invoke_requests_are_refused(self):
        cases = [
            ("Desktop_invoke", {"request": {"command": "projects.list"}},
             "invoke_command_unhandled:Desktop_invoke"),
            ("desktop_invoke ", {"request": {"command": "projects.list"}},
             "invoke_command_unhandled:desktop_invoke "),
        ]
        for name, args, error in cases:
            with self.subTest(name=name):
                self.assertEqual(self.call(name, args), {"error": error})
        for args in [{"request": {"payload": 1}}, {"request": {"command": 7}}, {}, None,
                     {"request": ["projects.list", None, 3]}]:
            with self.subTest(args=args):
                answer = self.call("desktop_invoke", args)
                self.assertIn("error", answer)
                self.assertNotEqual(answer["error"], "invoke_dropped")

    def test_a_second_start_hands_over_its_launch_action_and_ends_with_0(self):
        self.session.script(
            "window.__actions = [];"
            "window.pelm.listen('pelm://app-action-available',"
            " (event) => window.__actions.push(event));")
        # Without a display: the second start hands over before it would start GTK.
        headless = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        second = subprocess.run([OPTIONS.binary, "--pelm-open-canvas=p1"],
                                capture_output=True, timeout=60, env=headless)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        wait_until(lambda: self.session.script("return window.__actions.length;") == 1,
                   what="the app-action event")
        # The event carries no payload: the workbench drains the queue and runs the action,
        # which reports that there is no project "p1" here.
        self.assertEqual(self.session.script("return window.__actions[0];"),
                         {"event": "pelm://app-action-available", "payload": None})
        wait_until(lambda: self.session.script(
            "return [...document.querySelectorAll('.toast.error')]"
            ".some((t) => t.textContent.includes('project_not_found:p1'));"),
            what="the page's report of the handed-over action")
        self.assertEqual(self.invoke("appActions.drain"), {"ok": []})

    def test_a_second_start_that_cannot_hand_over_its_flags_still_ends_with_0(self):
        self.session.script(
            "window.__dropped = [];"
            "window.pelm.listen('pelm://app-action-available',"
            " (event) => window.__dropped.push(event));")
        headless = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        # Arguments beyond the hand-over's bound, and a flag that is not UTF-8: neither is an
        # action, and both starts end with 0.
        too_large = subprocess.run(
            [OPTIONS.binary] + ["--pelm-open-canvas=" + "x" * 100000] * 3,
            capture_output=True, timeout=60, env=headless)
        self.assertEqual(too_large.returncode, 0, too_large.stderr.decode(errors="replace"))
        self.assertIn(b"single_instance_arguments_dropped", too_large.stderr)
        not_text = subprocess.run([OPTIONS.binary.encode(), b"--pelm-open-canvas=\xff\xfe"],
                                  capture_output=True, timeout=60, env=headless)
        self.assertEqual(not_text.returncode, 0, not_text.stderr.decode(errors="replace"))
        # A start that does hand over an action comes last: the program takes the starts in
        # turn, so once its event is here, any event of the two before it would be too.
        after = subprocess.run([OPTIONS.binary, "--pelm-open-canvas=after-both"],
                               capture_output=True, timeout=60, env=headless)
        self.assertEqual(after.returncode, 0, after.stderr.decode(errors="replace"))
        wait_until(lambda: self.session.script("return window.__dropped.length;"),
                   what="the last start's event")
        self.assertEqual(self.session.script("return window.__dropped.length;"), 1)
        # Still queued, if the page has not drained it yet: the last start's action alone.
        queued = self.invoke("appActions.drain")["ok"]
        self.assertLessEqual(len(queued), 1, queued)
        for action in queued:
            self.assertEqual(action["payload"], {"projectId": "after-both"})

    def in_window(self, handle, work):
        main = self.session.call("GET", "/window")
        self.session.switch_to(handle)
        try:
            wait_until(lambda: self.session.script(
                "return location.origin === 'pelm-app://localhost'"
                " && document.readyState === 'complete' && !!window.pelm;"),
                what="the window's page")
            return work()
        finally:
            self.session.switch_to(main)

    def new_window(self, known):
        return wait_until(lambda: [h for h in self.session.windows() if h not in known],
                          what="a new window")[0]

    def test_a_canvas_window_opens_and_its_save_reaches_the_main_window(self):
        session = self.session
        session.script(
            "window.__updates = [];"
            "window.pelm.listen('pelm://project-canvas-update',"
            " (event) => window.__updates.push(event.payload));")
        known = session.windows()
        project = {"id": "canvas_1", "title": "Canvas one", "nodes": []}
        self.assertEqual(self.invoke("canvasWindow.open", {"project": project}),
                         {"ok": {"opened": True}})
        canvas = self.new_window(known)
        saved = dict(project, nodes=[{"id": "n1"}])

        def in_canvas():
            page = session.script("return location.search;")
            self.assertEqual(page, "?pelmWindow=project-canvas&projectId=canvas_1")
            self.assertEqual(self.invoke("canvasWindow.context.get"),
                             {"ok": {"projectId": "canvas_1", "project": project}})
            session.screenshot(os.path.join(OPTIONS.artifacts, "project-canvas.png"))
            return self.invoke("canvasWindow.project.save", {"project": saved})

        self.assertEqual(self.in_window(canvas, in_canvas), {"ok": None})
        updates = wait_until(lambda: session.script("return window.__updates;"),
                             what="the canvas update in the main window")
        self.assertEqual(updates, [{"projectId": "canvas_1", "project": saved}])
        # The main window's own context is none; the prompt follower opens beside.
        self.assertEqual(self.invoke("canvasWindow.context.get"), {"ok": None})
        known = session.windows()
        self.assertEqual(self.invoke("promptFollowerWindow.open"), {"ok": {"opened": True}})
        follower = self.new_window(known)
        self.in_window(follower, lambda: session.screenshot(
            os.path.join(OPTIONS.artifacts, "prompt-follower.png")))

    def test_y_closing_the_main_window_keeps_the_program_running(self):
        # Without a tray host (none runs here) the window is minimised instead of hidden.
        self.assertEqual(self.invoke("window.close"), {"ok": None})
        self.assertIn("ok", self.invoke("projects.list"))
        self.assertFalse(os.path.exists(self.exit_file))

    def test_z_app_quit_ends_the_program_with_0(self):
        # Runs last (by name): the program ends here.
        try:
            self.session.async_script(
                "const done = arguments[arguments.length - 1];"
                "window.pelm.invoke('desktop_invoke', {request: {command: 'app.quit'}});"
                "setTimeout(() => done(null), 10);")
        except (OSError, webdriver.WebDriverError):
            pass  # the program may be gone before the script's answer
        def exit_code():
            if not os.path.exists(self.exit_file):
                return None
            with open(self.exit_file) as recorded:
                return recorded.read().strip()

        code = wait_until(exit_code, timeout=20, what="the program's exit")
        self.assertEqual(code, "0")

    def test_the_control_api_answers_while_the_window_runs(self):
        base = f"http://127.0.0.1:{self.port}"
        with urllib.request.urlopen(base + "/v1/health", timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        request = urllib.request.Request(
            base + "/v1/control/command", method="POST",
            data=json.dumps({"command": "projects.list"}).encode(),
            headers={"Authorization": f"Bearer {self.token}",
                     "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        unauthorised = urllib.request.Request(
            base + "/v1/control/command", method="POST",
            data=json.dumps({"command": "projects.list"}).encode(),
            headers={"Content-Type": "application/json"})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(unauthorised, timeout=10)
        self.assertEqual(refused.exception.code, 401)


def main():
    global OPTIONS
    OPTIONS, argv = webdriver.test_options()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
