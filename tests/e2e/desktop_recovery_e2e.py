"""End-to-end tests of windows that outlive their web page, in the real program: the web
content process of the main window and of a canvas window killed by its id (the page loaded
again and saying so, its draft of this run offered back, a Run now in flight placed once; ends
in a row stopping the reloading, and the program still quitting; a web engine that keeps dying
left off, its window moved and closed by a title bar of its own), the painting the program chose
for the web engine, and a quit with a paid request in flight.

A web process's end under automation ends the WebDriver session (WebKit's rule), so what a
window does afterwards is read from the program's output (the host's line of the end, the pages'
console, written there under automation) and from the control API; a page that lives on is told
to quit through a workspace key the control API sets.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  desktop_recovery_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of web_e2e.py, web_slots_e2e.py and
web_paid_e2e.py; only the tests written here run.
"""

import json
import os
import secrets
import shutil
import signal
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
import webdriver  # noqa: E402
from webdriver import MinimizeWatch, screen_shot, visible_windows, wait_until, xdotool  # noqa: E402
from web_e2e import EDITOR  # noqa: E402
from web_paid_e2e import PaidTest  # noqa: E402
from web_slots_e2e import PANEL  # noqa: E402

CPU_PAINTING = b"WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"
# Run in a page that lives on: quits the program once the file named by the argument is there
# (read through the asset scheme; the WebDriver session is gone by then).
QUIT_WHEN_TOLD = """
const url = `asset://localhost/${encodeURIComponent(arguments[0])}`;
const timer = setInterval(() => fetch(url).then((answer) => {
  if (!answer.ok) return;
  clearInterval(timer);
  window.pelm.invoke('desktop_invoke', {request: {command: 'app.quit'}});
}, () => {}), 200);
return true;
"""


def children(parent):
    """The live processes whose parent is `parent`: {pid: command name}."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                name, rest = stat.read().split("(", 1)[1].rsplit(")", 1)
            fields = rest.split()
            if int(fields[1]) == parent and fields[0] != "Z":
                found[int(pid)] = name
        except (OSError, ValueError, IndexError):
            pass
    return found


def threads(pid):
    """How many threads the process `pid` runs (0 once it is gone). A web process that is killed
    before it has said who it is to the program (at its very start, on a busy machine) ends the
    whole program inside WebKit; one that runs several threads is past that."""
    try:
        with open(f"/proc/{pid}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
    except (OSError, StopIteration, ValueError):
        return 0


class RecoveryTest(PaidTest):
    @classmethod
    def setUpClass(cls):
        cls.port = webdriver._free_port()
        cls.token = secrets.token_hex(24)
        cls.control_env = {"PELM_CONTROL_API_ENABLED": "1",
                           "PELM_CONTROL_API_BIND": f"127.0.0.1:{cls.port}",
                           "PELM_CONTROL_API_TOKEN": cls.token}
        before = dict(os.environ)
        os.environ.update(cls.control_env)
        try:
            super().setUpClass()
        finally:
            cls.env_before = before  # restored by the tear-down

    # ---- helpers ---------------------------------------------------------------------------

    def control(self, command, payload=None):
        """The control API's answer to a command (it lives on when a page's end ends the
        WebDriver session)."""
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/v1/control/command", method="POST",
            data=json.dumps({"command": command, "payload": payload}).encode(),
            headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as error:
            raise AssertionError(f"{command}: {error.code} {error.read().decode(errors='replace')}") from None

    def program(self):
        binary = os.path.realpath(web_e2e.OPTIONS.binary)
        found = [pid for pid in children(type(self).driver.process.pid)
                 if os.path.realpath(f"/proc/{pid}/exe") == binary]
        self.assertEqual(len(found), 1, "the program's process")
        return found[0]

    def web_processes(self):
        return {pid for pid, name in children(self.program()).items() if name.startswith("WebKitWebProc")}

    def opened_with_process(self, open_window):
        """The handle `open_window()` answers and the web content process its window started."""
        before = self.web_processes()
        handle = open_window()
        started = wait_until(lambda: self.web_processes() - before, what="the window's web process")
        self.assertEqual(len(started), 1, f"one new web process: {started}")
        return handle, started.pop()

    def output(self):
        """What the program and the driver have written so far."""
        log = type(self).driver.log
        log.flush()
        with open(type(self).driver.log_path, "rb") as read:
            return read.read().decode(errors="replace")

    def end_page(self, pid, *said):
        """Kills the web content process `pid`; answers the seconds until the program's output
        has every line of `said` written after the kill."""
        since = len(self.output())
        os.kill(pid, signal.SIGKILL)
        ended = time.monotonic()
        wait_until(lambda: all(line in self.output()[since:] for line in said),
                   what=f"{said} after the end", timeout=20)
        return time.monotonic() - ended

    def new_web_process(self, before):
        return wait_until(lambda: next(iter(self.web_processes() - before), None),
                          what="the page's new web process")

    def typed_note(self, project_id, title):
        """A new note titled `title`, typed in the inspector, once its draft is stored."""
        note = self.add_note()
        self.js(EDITOR + "view.select({kind: 'node', id: arguments[0]});", note["id"])
        field = '.inspector input[name="title"]'
        wait_until(lambda: self.js("const input = document.querySelector(arguments[0]);"
                                   "return !!input && input.value === 'Note';", field), what="the inspector")
        self.js("const input = document.querySelector(arguments[0]); input.focus(); input.select();", field)
        self.session.call("POST", f"/element/{self.session.find(field)}/value", {"text": title})
        key = f"pelm.canvas.draft.v1.{project_id}"
        wait_until(lambda: (lambda state: state and state["value"] and any(
            n.get("title") == title for n in state["value"]["scene"]["nodes"]))(
            self.answer("workspace.getState", {"key": key})), what="the typed note's draft")
        return note

    def run_now_in_flight(self, slot, prompt):
        self.remote.hold()
        self.addCleanup(self.remote.release)
        self.select(slot["id"])
        self.click_button("Run now", PANEL)
        wait_until(lambda: self.paid(prompt), what="the Run now's request")
        self.wait_state(slot["id"], "running")

    def placed_once(self, project_id, node_id, prompt):
        """Once the remote answers: the result on the node in the store, paid for once."""
        self.remote.release()

        def placed():
            stored = self.control("projects.get", {"projectId": project_id})
            nodes = ((stored or {}).get("document") or {}).get("canvasScene", {}).get("nodes", [])
            node = next((n for n in nodes if n["id"] == node_id), None)
            return node if node and node["data"].get("assetId") else None
        wait_until(placed, what="the result placed on the node", timeout=30)
        self.assertEqual(self.paid(prompt), 1)

    def quit_file(self):
        path = os.path.join(type(self).scratch, f"quit-{self._testMethodName}")
        return path

    def quit_and_start_again(self, program):
        """Tells the page that lives on to quit (QUIT_WHEN_TOLD), waits for the program's end,
        and starts it again for the tests after."""
        with open(self.quit_file(), "w") as told:
            told.write("quit")
        wait_until(lambda: program not in children(type(self).driver.process.pid),
                   what="the program's end", timeout=20)
        type(self).session.close()
        # A helper process of the ended program may hold its control API's port a while: the
        # program starts again on another, from a driver that has it in its environment.
        cls = type(self)
        cls.driver.close()
        cls.port = webdriver._free_port()
        os.environ["PELM_CONTROL_API_BIND"] = f"127.0.0.1:{cls.port}"
        cls.driver = webdriver.Driver(log_path=cls.driver.log_path)
        cls.start()

    def main_window_shape(self, program):
        """Where the main window (1440 wide) is on the X display, or None when it is not shown."""
        return next((shape for shape in visible_windows(program) if shape["WIDTH"] == 1440), None)

    def shoot_main_window(self, program, name):
        """A picture of the X display with the main window in front, once it has had a moment to
        draw (nothing says when a page of the host's has): what WebDriver cannot show."""
        if not shutil.which("xdotool") or not shutil.which("import"):
            print(f"xdotool or import is not installed (scripts/setup installs them): no {name}.png",
                  file=sys.stderr)
            return
        shape = wait_until(lambda: self.main_window_shape(program), what="the main window on the screen")
        xdotool("windowraise", str(shape["WINDOW"]))
        time.sleep(1.5)
        screen_shot(os.path.join(web_e2e.OPTIONS.artifacts, f"{name}.png"))

    def stopped_page_answers(self, label, main_pages):
        """On the host's page of a window whose reloading stopped (the canvas window, 1540 wide;
        `main_pages` the main window's web processes): Try again loads the page again, an end soon
        after stops it again, and Close window closes the window as its × does. Pressed with
        xdotool (scripts/setup installs it)."""
        if not shutil.which("xdotool"):
            print("xdotool is not installed (scripts/setup installs it): the stopped page's "
                  "buttons are not pressed", file=sys.stderr)
            return

        def canvas_window():
            return next((shape for shape in visible_windows(self.program()) if shape["WIDTH"] == 1540), None)
        shape = wait_until(canvas_window, what="the canvas window on the screen")

        def canvas_page():
            return next(iter(self.web_processes() - main_pages), None)

        def press(dx):
            # The stopped page's process, then a moment for it to draw (nothing says it has).
            wait_until(canvas_page, what="the stopped page's process")
            time.sleep(1)
            x, y = shape["X"] + shape["WIDTH"] // 2 + dx, shape["Y"] + shape["HEIGHT"] // 2 + 40
            xdotool("mousemove", str(x), str(y), "click", "1")
        retried = self.output().count("pelm-page-recovered project-canvas")
        press(-70)  # Try again
        wait_until(lambda: self.output().count("pelm-page-recovered project-canvas") > retried,
                   what="the page tried again")
        self.end_page(wait_until(canvas_page, what="the page's process"),
                      f"web_page_ended:{label}:crashed:reloading_stopped")
        press(58)  # Close window
        wait_until(lambda: canvas_window() is None, what="the canvas window to close")

    # ---- tests -----------------------------------------------------------------------------

    def test_a_the_main_window_comes_back_then_stops_and_the_program_still_quits(self):
        self.log_in()
        main = self.main_window()
        pages = self.web_processes()
        self.assertEqual(len(pages), 1, f"the main window's web process alone: {pages}")
        main_page = pages.pop()
        project_id = self.new_project("Main ends")
        slot = self.make_slot("a lighthouse at dusk")
        self.save_canvas()
        canvas, _ = self.opened_with_process(lambda: self.open_canvas_window(main))
        self.js(QUIT_WHEN_TOLD, self.quit_file())
        self.session.switch_to(main)
        self.run_now_in_flight(slot, "a lighthouse at dusk")
        self.typed_note(project_id, "Typed before the end")
        program, before = self.program(), self.web_processes()
        took = self.end_page(main_page, "web_page_ended:main:crashed:loaded_again",
                             "pelm-page-recovered workbench", f"pelm-draft-offered {project_id} 2")
        print(f"the main window's page answered {took:.1f} s after its process ended", file=sys.stderr)
        self.assertLess(took, 10)
        self.placed_once(project_id, slot["id"], "a lighthouse at dusk")
        # Ended again a short time after it came back: the reloading stops and says so.
        self.end_page(self.new_web_process(before), "web_page_ended:main:crashed:reloading_stopped")
        self.shoot_main_window(program, "main-stopped-page")
        self.quit_and_start_again(program)

    def test_b_a_canvas_window_comes_back_then_ends_in_a_row_stop_it_and_the_program_quits(self):
        self.log_in()
        main = self.main_window()
        project_id = self.new_project("Canvas ends")
        slot = self.make_slot("a paper boat")
        self.save_canvas()
        self.js(QUIT_WHEN_TOLD, self.quit_file())
        main_pages = self.web_processes()
        canvas, page = self.opened_with_process(lambda: self.open_canvas_window(main))
        label = "project-canvas-" + "".join(c if c.isascii() and c.isalnum() else "-" for c in project_id)
        self.wait_for_nodes(1)
        self.wait_state(slot["id"], "ready")
        self.run_now_in_flight(slot, "a paper boat")
        self.typed_note(project_id, "Typed before the end")
        program, before = self.program(), self.web_processes()
        took = self.end_page(page, f"web_page_ended:{label}:crashed:loaded_again",
                             "pelm-page-recovered project-canvas", f"pelm-draft-offered {project_id} 2")
        print(f"the canvas window's page answered {took:.1f} s after its process ended", file=sys.stderr)
        self.assertLess(took, 10)
        self.placed_once(project_id, slot["id"], "a paper boat")
        # Ended again a short time after it came back: the reloading stops and says so.
        self.end_page(self.new_web_process(before), f"web_page_ended:{label}:crashed:reloading_stopped")
        self.stopped_page_answers(label, main_pages)
        self.quit_and_start_again(program)

    def test_c_the_engine_paints_on_the_processor_where_gl_is_software(self):
        # Xvfb's GL is Mesa's software rasteriser; the tests set no painting variable.
        self.assertNotIn("WEBKIT_SKIA_ENABLE_CPU_RENDERING", os.environ)
        pages = self.web_processes()
        self.assertTrue(pages)
        for pid in pages:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                self.assertTrue(CPU_PAINTING in environ.read().split(b"\0"), f"web process {pid}")

    def test_d_a_page_loaded_again_says_so_and_offers_its_draft_of_this_run(self):
        # What a page loaded again shows (the host adds the mark to its address), looked at.
        project_id = self.new_project("Loaded again")
        self.typed_note(project_id, "Kept in the draft")
        try:
            self.js("window.__beforeReload = true;"
                    "location.replace(`index.html?pelmProject=${encodeURIComponent(arguments[0])}"
                    "&pelmRecovered=1`);", project_id)
        except webdriver.WebDriverError as error:
            if not webdriver.unloaded(error):
                raise
        wait_until(lambda: self.js("const editor = document.querySelector('.editor');"
                                   "return !window.__beforeReload && !!editor && editor.dataset.draft === 'offered';"),
                   what="the draft offered in the page loaded again")
        self.assertEqual(self.js("return document.querySelector('.page-recovered').innerText.trim();")
                         .replace("×", "").strip(), "This page stopped and was loaded again.")
        self.assertNotIn("pelmRecovered", self.js("return location.href;"))
        self.shoot("page-loaded-again")
        self.click_button("Discard them", "//div[contains(@class,'draft-offer')]")

    def test_e_a_quit_with_a_run_now_in_flight_asks_to_wait_or_quit(self):
        self.log_in()
        project_id = self.new_project("Quit asks")
        slot = self.make_slot("a kite over hills")
        self.save_canvas()
        self.run_now_in_flight(slot, "a kite over hills")
        self.assertIsNone(self.ok("app.quit"))
        self.assertIn("1 paid request is running", self.dialog_text())
        self.shoot("quit-with-a-request-running")
        self.choose("Wait")
        self.wait_state(slot["id"], "running")
        program = self.program()
        self.assertIsNone(self.ok("app.quit"))
        self.assertIn("1 paid request is running", self.dialog_text())
        self.choose("Quit now", window_stays=False)
        wait_until(lambda: program not in children(type(self).driver.process.pid),
                   what="the program's end", timeout=20)
        type(self).session.close()
        self.remote.release()
        type(self).start()
        self.log_in()
        self.click_when_there(f'.project-card[data-project-id="{project_id}"] button.primary')
        self.wait_for_nodes(1)
        self.wait_state(slot["id"], "interrupted")
        self.select(slot["id"])
        wait_until(lambda: (self.request_panel() or {}).get("state") == "interrupted",
                   what="the request cut off in the panel")
        self.shoot("quit-request-cut-off")
        self.assertEqual(self.paid("a kite over hills"), 1)

    def test_f_an_engine_that_keeps_dying_is_left_off_and_the_window_closes_by_its_own_x(self):
        # Each new web process of the main window killed a second after it starts, for 40 s: the
        # page comes back once, the host's stopped page once, then the host's words are drawn
        # without the engine until a person tries again. The main window has no system frame: it
        # has a title bar of its own then, which moves it, and whose × closes it as the system's
        # would.
        for tool in ("xdotool", "import"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed (scripts/setup installs it)")
        main = self.main_window()
        self.new_project("Engine dies")
        _, canvas_page = self.opened_with_process(lambda: self.open_canvas_window(main))
        self.js(QUIT_WHEN_TOLD, self.quit_file())
        program = self.program()

        def main_pages():
            return {pid for pid, name in children(program).items()
                    if name.startswith("WebKitWebProc") and pid != canvas_page}

        def main_window():
            return self.main_window_shape(program)
        # In front of the canvas window, which covers it.
        xdotool("windowraise", str(wait_until(main_window, what="the main window on the screen")["WINDOW"]))
        first = main_pages()
        self.assertEqual(len(first), 1, f"the main window's web process alone: {first}")
        artifacts = web_e2e.OPTIONS.artifacts
        started = {first.pop(): time.monotonic() - 1}  # web process -> when it was first seen
        killed = {}  # web process -> seconds from when it was first seen to its end
        until = time.monotonic() + 40
        while time.monotonic() < until and program in children(type(self).driver.process.pid):
            now = time.monotonic()
            for pid in main_pages() - started.keys():
                started[pid] = now
            for pid, since in started.items():
                if pid in killed or now - since < 1 or threads(pid) < 5:
                    continue
                if len(killed) in (1, 2):  # the page loaded again, the host's stopped page
                    screen_shot(os.path.join(artifacts, f"engine-dies-{len(killed)}.png"))
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                killed[pid] = now - since
            time.sleep(0.05)
        print(f"web processes of the main window started in 40 s of ends: {len(started) - 1}, each "
              f"ended {', '.join(f'{age:.2f}' for age in list(killed.values())[1:])} s after it started",
              file=sys.stderr)
        self.assertLessEqual(len(started) - 1, 3, "the engine started again and again")
        self.assertIn(program, children(type(self).driver.process.pid), "the program runs on")
        self.assertIn("web_page_ended:main:crashed:engine_left_off", self.output())
        self.assertIn(canvas_page, self.web_processes(), "the canvas window's page lives on")
        shape = wait_until(main_window, what="the main window on the screen")
        screen_shot(os.path.join(artifacts, "engine-left-off.png"))
        # Moved by its title bar: pressed in the middle of it and dragged.
        x, y = shape["X"] + shape["WIDTH"] // 2, shape["Y"] + 20
        xdotool("mousemove", str(x), str(y), "mousedown", "1")
        for step in range(1, 6):
            xdotool("mousemove", str(x - 12 * step), str(y + 8 * step))
            time.sleep(0.05)
        xdotool("mouseup", "1")
        moved = wait_until(lambda: (lambda now: now if now and (now["X"], now["Y"]) == (shape["X"] - 60, shape["Y"] + 40)
                                    else None)(main_window()), what="the window moved by its title bar", timeout=5)
        screen_shot(os.path.join(artifacts, "engine-left-off-moved.png"))
        # No page until a person asks: its Try again loads the page; ended soon after, the page
        # gives way to the stopped page, then to the host's words again.
        since = len(self.output())
        centre_x, centre_y = moved["X"] + moved["WIDTH"] // 2, moved["Y"] + moved["HEIGHT"] // 2
        xdotool("mousemove", str(centre_x - 68), str(centre_y + 65), "click", "1")
        wait_until(lambda: "pelm-page-recovered workbench" in self.output()[since:], what="the page tried again")
        for said in ("reloading_stopped", "engine_left_off"):
            page = wait_until(lambda: next(iter(main_pages()), None), what="the main window's web process")
            time.sleep(1)
            wait_until(lambda: threads(page) >= 5, what="the web process under way")
            self.end_page(page, f"web_page_ended:main:crashed:{said}")
        wait_until(lambda: not main_pages(), what="the main window without a web process")
        # Its × (the title bar's last button): the main window goes as a close of it does, to the
        # tray, or minimised where no tray runs (as here: with no window manager either, only its
        # asking shows); the program runs on.
        watch = MinimizeWatch()
        self.addCleanup(watch.close)
        xdotool("mousemove", str(moved["X"] + moved["WIDTH"] - 24), str(moved["Y"] + 20), "click", "1")
        wait_until(lambda: watch.asked(moved["WINDOW"]) or main_window() is None,
                   what="the main window closed by its ×")
        self.assertIn(program, children(type(self).driver.process.pid))
        self.assertIn(canvas_page, self.web_processes())
        self.assertEqual(len(self.web_processes()), 1, "no web process started for the closed window")
        self.quit_and_start_again(program)


load_tests = web_e2e.own_tests(RecoveryTest)

if __name__ == "__main__":
    web_e2e.main()
