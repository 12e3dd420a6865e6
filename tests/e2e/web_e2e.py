"""End-to-end tests of the web UI in the real program, driven by WebKitWebDriver.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program runs on scratch folders made for the run and talks to a fake remote service
(web_fake_remote.py). One program start serves every test but the restart, which starts it
again on the same folders. Screenshots of every view are kept in the artefacts folder.
"""

import base64
import json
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
from web_fake_remote import FakeRemote, MODEL_ID, PNG  # noqa: E402

OPTIONS = None

INVOKE = (
    "const done = arguments[arguments.length - 1];"
    "window.pelm.invoke('desktop_invoke', {request: {command: arguments[0], payload: arguments[1]}})"
    ".then((ok) => done({ok}), (error) => done({error: String(error)}));")

# The canvas editor of the current window, its scene and its nodes' places in the viewport.
EDITOR = "const view = document.querySelector('.scene-canvas').pelmView;"
NODE_CENTRE = EDITOR + """
const rect = view.canvas.getBoundingClientRect();
const entry = view.visibleNodes().find((item) => item.node.id === arguments[0]);
if (!entry) return null;
const box = entry.box;
return [Math.round(rect.left + view.camera.x + (box.x + box.width / 2) * view.camera.zoom),
        Math.round(rect.top + view.camera.y + (box.y + box.height / 2) * view.camera.zoom)];
"""

# True once the plan on screen is of the scene shown and covers the view, and nothing is asked.
PLANNED = EDITOR + """
return !!view.planned && view.planned.scene === view.scene && !view.requesting &&
  !view.planIsStale();
"""

# What the page sent and received through the bridge so far (web/lib/bridge.js's counts);
# with a true argument the counts start again from nothing.
TRAFFIC = """
const done = arguments[arguments.length - 1];
const restart = arguments[0];
import('./lib/bridge.js').then(({traffic}) => {
  const counted = JSON.parse(JSON.stringify(traffic.commands));
  if (restart) traffic.commands = {};
  done(counted);
}, (error) => done(String(error)));
"""

# Carries out a scene command as a gesture would.
COMMAND = EDITOR + """
const done = arguments[arguments.length - 1];
view.options.command(arguments[0]).then(() => done(true), (error) => done(String(error)));
"""

# The colour of the pixel under a world point, as "#rrggbb", of a frame drawn now on a canvas of
# the view's size (the view's own may be tainted by a picture of another origin, and a window
# another one covers may get no animation frames).
PIXEL_AT = EDITOR + """
const probe = document.createElement('canvas');
probe.width = view.canvas.width;
probe.height = view.canvas.height;
const own = view.context;
view.context = probe.getContext('2d');
try {
  view.draw();
} finally {
  view.context = own;
}
const ratio = window.devicePixelRatio || 1;
const x = Math.round((view.camera.x + arguments[0] * view.camera.zoom) * ratio);
const y = Math.round((view.camera.y + arguments[1] * view.camera.zoom) * ratio);
const [r, g, b] = probe.getContext('2d').getImageData(x, y, 1, 1).data;
return '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');
"""


class WebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OPTIONS.artifacts, exist_ok=True)
        cls.scratch = tempfile.mkdtemp(prefix="pelm-web-e2e-")
        home = os.path.join(cls.scratch, "home")
        cls.remote = FakeRemote()
        cls.env_before = dict(os.environ)
        os.environ.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "PELM_DATA_DIR": os.path.join(cls.scratch, "data"),
            "PELM_API_BASE_URL": cls.remote.base_url,
        })
        # The program chooses the engine's painting itself (on the processor where GL is software,
        # as under Xvfb): the tests leave it that choice.
        for name in ("PELM_DEBUG_CONSOLE", "PELM_CONSOLE", "PELM_LOG_CONSOLE", "PELM_BASE_URL",
                     "WEBKIT_SKIA_ENABLE_CPU_RENDERING"):
            os.environ.pop(name, None)
        cls.driver = webdriver.Driver(log_path=os.path.join(OPTIONS.artifacts, "driver.log"))
        try:
            cls.start()
        except Exception:
            cls.driver.close()
            raise

    @classmethod
    def start(cls):
        started = time.monotonic()
        cls.session = cls.driver.session(OPTIONS.binary, ["--pelm-automation"])
        # A start takes 2 to 4 s; on a busy two-core machine, right after the program before it
        # ended, more than 15 s has been seen.
        wait_until(lambda: cls.session.script(
            "const root = document.getElementById('root');"
            "return !!root && root.dataset.ready === 'true';"), what="the workbench", timeout=60)
        print(f"workbench ready after {time.monotonic() - started:.2f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.driver.close()
        cls.remote.close()
        os.environ.clear()
        os.environ.update(cls.env_before)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.main_window()

    def _callTestMethod(self, method):
        # unittest's call of the test body alone (not setUp or tearDown): a failure of the body is
        # reported while its windows still show what failed.
        try:
            method()
        except Exception:
            self.report_failure()
            raise

    def report_failure(self):
        """What each window showed when the test failed: a screenshot in the artifacts and, in the
        log, its editor's save state and the words of its banners, dialogs and toasts."""
        try:
            for index, handle in enumerate(self.session.windows()):
                self.session.switch_to(handle)
                self.shoot(f"failed-{self._testMethodName}-{index}")
                print(f"\n[{self._testMethodName}] window {index}:", self.js(
                    "const editor = document.querySelector('.editor');"
                    "const words = [...document.querySelectorAll("
                    "'.conflict:not([hidden]), .modal, .toasts > *, [role=alert]:not([hidden])')]"
                    ".map((item) => item.innerText.trim()).filter(Boolean);"
                    "return JSON.stringify({window: document.body.dataset.window,"
                    " dirty: editor && editor.dataset.dirty, conflict: editor && editor.dataset.conflict,"
                    " status: (document.querySelector('.editor .status') || {}).innerText, words});"),
                    file=sys.stderr)
        except Exception as error:  # the report is a help; the test's own failure is the news
            print(f"\n[{self._testMethodName}] no report of the windows: {error}", file=sys.stderr)

    # ---- helpers ---------------------------------------------------------------------------

    def invoke(self, command, payload=None):
        return self.session.async_script(INVOKE, command, payload)

    def ok(self, command, payload=None):
        answer = self.invoke(command, payload)
        self.assertIn("ok", answer, f"{command}: {answer}")
        return answer["ok"]

    def js(self, source, *args):
        return self.session.script(source, *args)

    def click(self, css):
        self.session.click(self.session.find(css))

    def type_into(self, css, text):
        element = self.session.find(css)
        self.session.call("POST", f"/element/{element}/clear", {})
        self.session.call("POST", f"/element/{element}/value", {"text": text})

    def click_button(self, label, within=""):
        """Clicks the button with this label (inside the element that `within`, an XPath, names),
        once it is there: a panel drawn anew after an answer may be a moment without it."""
        path = f"{within}//button[normalize-space(.)='{label}']"
        try:
            wait_until(lambda: self.js(
                "const found = document.evaluate(arguments[0], document, null,"
                " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                "if (found) found.click(); return !!found;", path), what=f"a button {label}", timeout=5)
        except AssertionError:
            self.fail(f"no button {label}")

    def close_window_soon(self, command, gone=True):
        """Asks the host to close the current window once this script has answered; with `gone`,
        until the window is closed (without it, the page may be asked first: the caller waits
        for what it expects)."""
        handle = self.session.call("GET", "/window")
        self.js("setTimeout(() => window.pelm.invoke('desktop_invoke',"
                " {request: {command: arguments[0]}}), 50); return true;", command)
        if gone:
            wait_until(lambda: handle not in self.session.windows(), what="the window to close")

    def shoot(self, name):
        self.session.screenshot(os.path.join(OPTIONS.artifacts, f"{name}.png"))

    def main_window(self):
        """Switches to the main window and answers its handle. A window that is closing or whose
        page is still loading is looked at again."""
        def found():
            for handle in self.session.windows():
                try:
                    self.session.switch_to(handle)
                    if self.js("return !!document.body && document.body.dataset.window;") == "workbench":
                        return handle
                except webdriver.WebDriverError:
                    continue  # closed meanwhile, or its document leaving
            return None
        return wait_until(found, what="the main window")

    def scene(self):
        return self.js(EDITOR + "return view.scene;")

    def wait_for_nodes(self, count):
        return wait_until(lambda: (lambda scene: scene if scene and len(scene["nodes"]) == count
                                   else None)(self.scene()), what=f"{count} nodes")

    def wait_saved(self):
        wait_until(lambda: self.js("return document.querySelector('.editor').dataset.dirty;")
                   == "false", what="the save")

    def create_project(self, name):
        """Creates a project and opens it; unsaved edits of the project open before are discarded."""
        before = self.js(EDITOR + "return view.scene && view.scene.projectId;")
        self.click('button.tab[data-view="projects"]')
        self.type_into('input[name="project-name"]', name)
        self.click(".projects-view form.inline-form button.primary")

        def opened():
            if self.js("return !!document.querySelector('.modal');"):
                self.choose("Discard changes")
            current = self.js(EDITOR + "return view.scene && view.scene.projectId;")
            return (self.js("return document.body.dataset.view;") == "canvas" and current
                    and current != before and current)
        return wait_until(opened, what="the canvas of the new project")

    def choose(self, label, window_stays=True):
        """Answers the dialog on screen with the button of this label."""
        wait_until(lambda: self.js("return !!document.querySelector('.modal');"), what="a dialog")
        self.click_button(label, "//div[contains(@class,'modal')]")
        if window_stays:
            wait_until(lambda: not self.js("return !!document.querySelector('.modal');"),
                       what="the dialog to go")

    def click_when_there(self, css):
        """Clicks the element once it is there; a list drawn anew between finding the element
        and clicking it (a stale element) is looked at again."""
        def clicked():
            if not self.js("return !!document.querySelector(arguments[0]);", css):
                return False
            try:
                self.click(css)
            except webdriver.WebDriverError as error:
                if "stale element" not in str(error):
                    raise
                return False
            return True
        wait_until(clicked, what=css)

    def dialog_text(self):
        return wait_until(lambda: self.js(
            "const modal = document.querySelector('.modal'); return modal && modal.innerText;"),
            what="a dialog")

    def keys(self, *keys):
        """Presses the keys together (modifiers first) and lets them go."""
        down = [{"type": "keyDown", "value": key} for key in keys]
        up = [{"type": "keyUp", "value": key} for key in reversed(keys)]
        self.session.call("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": down + up}]})
        self.session.call("DELETE", "/actions")

    def close_canvas_window(self, canvas, main):
        """Closes the canvas window `canvas` (when there is one) and goes back to `main`."""
        if canvas:
            self.session.switch_to(canvas)
            # What is left after a failure: the page may still ask about unsaved edits.
            self.close_window_soon("canvasWindow.close", gone=False)
            try:
                wait_until(lambda: canvas not in self.session.windows(), timeout=5,
                           what="the canvas window to close")
            except AssertionError:
                pass
        self.session.switch_to(main)

    def open_canvas_window(self, main):
        """Opens the project shown in a canvas window, by the canvas's own button (the project
        cards have buttons of that name too); answers its handle once its page is there."""
        self.click_button("Open in window", "//div[contains(@class,'canvas-view')]")
        canvas = wait_until(lambda: next((h for h in self.session.windows() if h != main), None),
                            what="the canvas window")
        self.session.switch_to(canvas)
        wait_until(lambda: self.js("const root = document.getElementById('root');"
                                   "return root && root.dataset.ready === 'true' &&"
                                   " !!document.querySelector('.scene-canvas');"),
                   what="the canvas window's page")
        return canvas

    def drop_picture(self, name):
        """Drops the test picture as a file named `name` on the middle of the canvas."""
        self.assertTrue(self.js(EDITOR + """
const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
const transfer = new DataTransfer();
transfer.items.add(new File([bytes], arguments[1], {type: 'image/png'}));
const rect = view.canvas.getBoundingClientRect();
view.canvas.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true,
  dataTransfer: transfer, clientX: rect.left + rect.width / 2, clientY: rect.top + rect.height / 2}));
return true;""", base64.b64encode(PNG).decode(), name))

    def save_canvas(self):
        self.click(".editor .toolbar button.primary")
        self.wait_saved()

    def add_note(self):
        count = len(self.scene()["nodes"])
        self.click('.editor button[data-add="note"]')
        return self.wait_for_nodes(count + 1)["nodes"][-1]

    def drag(self, start, end):
        """A left-button drag in viewport coordinates."""
        self.session.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [
                {"type": "pointerMove", "x": start[0], "y": start[1], "duration": 0},
                {"type": "pointerDown", "button": 0},
                {"type": "pointerMove", "x": (start[0] + end[0]) // 2,
                 "y": (start[1] + end[1]) // 2, "duration": 50},
                {"type": "pointerMove", "x": end[0], "y": end[1], "duration": 50},
                {"type": "pointerUp", "button": 0}]}]})
        self.session.call("DELETE", "/actions")

    def centre_of(self, node_id):
        return wait_until(lambda: self.js(NODE_CENTRE, node_id), what=f"node {node_id} drawn")

    def wait_runs_ended(self, project_id, count):
        """The project's auto-generation runs once `count` of them have ended (the scheduler writes
        a run's end after the result it puts in the slot)."""
        def ended():
            runs = self.ok("workbench.runs.list", {"projectId": project_id})
            done = [r for r in runs if r["status"] not in ("queued", "running")]
            return runs if len(done) >= count else None
        return wait_until(ended, what=f"{count} runs ended")

    def no_error_toasts(self):
        return self.js("return Array.from(document.querySelectorAll('.toast.error'))"
                       ".map((item) => item.textContent);")

    # ---- tests -----------------------------------------------------------------------------

    def test_a_scene_comes_back_after_a_restart_as_it_was_left(self):
        project_id = self.create_project("Restart")
        first, second, third = self.add_note(), self.add_note(), self.add_note()
        self.click_button("Fit")
        self.click_button("Connect")
        self.drag(self.centre_of(first["id"]), self.centre_of(second["id"]))
        self.click_button("Connect")
        scene = wait_until(lambda: (lambda s: s if len(s["edges"]) == 1 else None)(self.scene()),
                           what="the edge")
        edge = scene["edges"][0]
        self.assertEqual((edge["from"]["nodeId"], edge["to"]["nodeId"]), (first["id"], second["id"]))
        start = self.centre_of(third["id"])
        self.drag(start, (start[0] + 60, start[1] + 90))
        zoom = self.js(EDITOR + "return view.camera.zoom;")
        moved = wait_until(lambda: next((n for n in self.scene()["nodes"] if n["id"] == third["id"]
                                         and n["position"] != third["position"]), None),
                           what="the move")
        self.assertAlmostEqual(moved["position"]["x"] - third["position"]["x"], 60 / zoom, delta=2)
        self.assertAlmostEqual(moved["position"]["y"] - third["position"]["y"], 90 / zoom, delta=2)
        self.click(".editor .toolbar button.primary")
        self.wait_saved()
        left = self.scene()
        self.shoot("canvas")

        type(self).session.close()
        type(self).start()
        self.click(f'.project-card[data-project-id="{project_id}"] button.primary')
        back = self.wait_for_nodes(3)
        self.assertEqual(back["nodes"], left["nodes"])
        self.assertEqual(back["edges"], left["edges"])
        self.assertEqual(back["revision"], left["revision"])

    def test_a_conflict_with_a_canvas_window_is_shown_and_nothing_is_lost(self):
        project_id = self.create_project("Conflict")
        self.add_note()
        self.click(".editor .toolbar button.primary")
        self.wait_saved()
        main = self.main_window()
        canvas = self.open_canvas_window(main)
        # Main: one unsaved node more.
        self.session.switch_to(main)
        mine = self.add_note()
        # The canvas window: another node, saved.
        self.session.switch_to(canvas)
        self.wait_for_nodes(1)
        theirs = self.add_note()
        self.click(".editor .toolbar button.primary")
        self.wait_saved()
        self.shoot("canvas-window")
        # Main: saving now is refused and shown; the local node stays.
        self.session.switch_to(main)
        self.click(".editor .toolbar button.primary")
        wait_until(lambda: self.js("return document.querySelector('.editor').dataset.conflict;")
                   == "true", what="the conflict")
        self.shoot("canvas-conflict")
        self.assertIn(mine["id"], [n["id"] for n in self.scene()["nodes"]])
        stored = self.ok("projects.get", {"projectId": project_id})
        stored_ids = [n["id"] for n in stored["document"]["canvasScene"]["nodes"]]
        self.assertIn(theirs["id"], stored_ids)
        self.assertNotIn(mine["id"], stored_ids)
        # Keeping both: the local scene goes to a copy; the stored project keeps the other's.
        self.click_button("Save mine as a copy", "//div[contains(@class,'conflict')]")
        wait_until(lambda: self.js("return document.querySelector('.editor').dataset.conflict;")
                   == "false", what="the copy")
        copy_id = self.js(EDITOR + "return view.scene.projectId;")
        self.assertNotEqual(copy_id, project_id)
        copy = self.ok("projects.get", {"projectId": copy_id})
        self.assertIn(mine["id"], [n["id"] for n in copy["document"]["canvasScene"]["nodes"]])
        self.ok("projects.get", {"projectId": project_id})
        self.session.switch_to(canvas)
        self.close_window_soon("canvasWindow.close")
        self.session.switch_to(main)

    def test_dropped_files_become_assets_on_the_canvas(self):
        self.create_project("Drop")
        self.drop_picture("dropped.png")
        scene = self.wait_for_nodes(1)
        dropped = scene["nodes"][0]
        self.assertEqual(dropped["type"], "image")
        asset = self.ok("assets.get", {"assetId": dropped["data"]["assetId"]})
        self.assertEqual((asset["name"], asset["mime"], asset["size"]), ("dropped.png", "image/png", len(PNG)))
        self.assertEqual(asset["projectId"], scene["projectId"])
        # The picture is drawn from the asset scheme.
        wait_until(lambda: self.js(EDITOR + "const node = view.scene.nodes[0];"
                                   "return !!view.options.media(node);"), what="the picture")
        self.click('button.tab[data-view="assets"]')
        self.session.wait_for_text_containing(".asset-grid", "dropped.png")
        wait_until(lambda: self.js("const img = document.querySelector('.asset-card .thumb img');"
                                   "return !!img && img.complete && img.naturalWidth === 64;"),
                   what="the thumbnail")
        self.shoot("assets")

    def test_login_shows_the_hint_and_a_generation_lands_on_the_canvas(self):
        token = "sk-e2e-secret-token-7f3a"
        self.click('button.tab[data-view="settings"]')
        self.type_into('input[name="base-url"]', self.remote.base_url)
        self.type_into('input[name="token"]', token)
        self.click(".settings-view form.stack button.primary")
        hint = self.session.wait_for_text(".session-hint")
        self.assertIn("sk-", hint)
        self.assertIn("7f3a", hint)
        self.assertNotIn(token, hint)
        self.assertNotIn(token, self.js("return document.documentElement.outerHTML;"))
        self.assertEqual(self.js("return document.querySelector('input[name=\"token\"]').value;"), "")
        self.shoot("settings")

        self.create_project("Generate")
        self.click('.generation-panel button[title="Reload the catalog"]')
        wait_until(lambda: self.js("return !!document.querySelector("
                                   f"'select[name=\"model\"] option[value=\"{MODEL_ID}\"]');"),
                   what="the catalog")
        self.js("window.__reports = []; window.pelm.listen('pelm://generation-progress',"
                " ({payload}) => window.__reports.push(payload));")
        self.type_into('textarea[name="prompt"]', "a blue square")
        self.click(".generation-panel form button.primary")
        try:
            wait_until(lambda: self.js("return document.querySelector('.generation-panel')"
                                       ".dataset.result;") == "placed", what="the result")
        except AssertionError:
            self.shoot("generation-failed")
            panel = self.js("return document.querySelector('.generation-panel').innerText;")
            self.fail(f"no result placed; the panel shows {panel!r}; the remote saw "
                      f"{self.remote.requests!r}")
        # The reports come as events of their own, beside the answer that placed the result.
        reports = wait_until(lambda: (lambda r: r if len(r) >= 2 else None)(
            self.js("return window.__reports;")), what="the progress reports")
        self.assertEqual([r["state"] for r in reports], ["submitted", "completed"])
        self.assertEqual(len({r["requestId"] for r in reports}), 1)
        wait_until(lambda: self.js("return document.querySelector('.generation-state').textContent;")
                   == "completed", what="the state completed")
        node = self.wait_for_nodes(1)["nodes"][0]
        self.assertEqual(node["type"], "image")
        asset = self.ok("assets.get", {"assetId": node["data"]["assetId"]})
        self.assertEqual((asset["mime"], asset["size"]), ("image/png", len(PNG)))
        self.shoot("generation")
        # The follower window shows the request.
        main = self.main_window()
        self.click_button("Follow in window")
        follower = wait_until(lambda: next(
            (h for h in self.session.windows() if h != main and self.follower(h)), None),
            what="the follower window")
        self.session.switch_to(follower)
        self.assertEqual(self.session.wait_for_text("blockquote.prompt"), "a blue square")
        self.assertIn("completed", self.session.wait_for_text(".generation-state"))
        self.shoot("prompt-follower")
        self.close_window_soon("window.close")
        self.session.switch_to(main)

    def test_b_unsaved_edits_are_asked_about_and_a_killed_program_offers_them_back(self):
        other = self.ok("projects.create", {"name": "Elsewhere", "document": {"title": "Elsewhere"}})
        project_id = self.create_project("Draft")
        note = self.add_note()
        # Opening another project asks first; staying keeps the note.
        self.click('button.tab[data-view="projects"]')
        self.click_when_there(f'.project-card[data-project-id="{other["id"]}"] button.primary')
        self.assertIn("Draft", self.dialog_text())
        self.shoot("leave-prompt")
        self.choose("Cancel")
        self.assertEqual(self.js(EDITOR + "return view.scene.projectId;"), project_id)
        self.assertEqual([n["id"] for n in self.scene()["nodes"]], [note["id"]])
        self.assertNotIn("were left", self.js("return document.getElementById('toasts').innerText;"))
        # Quitting asks as well, and the program runs on when the user stays.
        self.assertIsNone(self.ok("app.quit"))
        self.dialog_text()
        self.choose("Cancel")
        self.assertEqual(self.js("return document.body.dataset.view;"), "canvas")
        # The edit is kept as a draft in the workspace a moment later; the program is killed.
        key = f"pelm.canvas.draft.v1.{project_id}"
        wait_until(lambda: (lambda state: state and state["value"]
                            and len(state["value"]["scene"]["nodes"]) == 1)(
            self.ok("workspace.getState", {"key": key})), what="the draft")
        type(self).session.close()
        type(self).start()
        self.click_when_there(f'.project-card[data-project-id="{project_id}"] button.primary')
        wait_until(lambda: self.js("return document.querySelector('.editor').dataset.draft;")
                   == "offered", what="the draft offered")
        self.assertEqual(self.scene()["nodes"], [])
        self.shoot("draft-offer")
        self.click_button("Restore them", "//div[contains(@class,'draft-offer')]")
        self.assertEqual([n["id"] for n in self.wait_for_nodes(1)["nodes"]], [note["id"]])
        self.assertEqual(self.js("return document.querySelector('.editor').dataset.dirty;"), "true")
        self.save_canvas()
        stored = self.ok("projects.get", {"projectId": project_id})
        self.assertEqual([n["id"] for n in stored["document"]["canvasScene"]["nodes"]], [note["id"]])
        wait_until(lambda: self.ok("workspace.getState", {"key": key})["value"] is None,
                   what="the draft cleared by the save")

    def test_closing_a_canvas_window_with_unsaved_edits_asks_and_saves_them(self):
        project_id = self.create_project("Window close")
        self.add_note()
        self.save_canvas()
        main = self.main_window()
        canvas = self.open_canvas_window(main)
        self.wait_for_nodes(1)
        mine = self.add_note()
        # The host's close (as the window manager's) goes to the page first.
        self.close_window_soon("canvasWindow.close", gone=False)
        self.assertIn("Window close", self.dialog_text())
        self.assertIn(canvas, self.session.windows())
        self.shoot("close-prompt")
        self.choose("Save", window_stays=False)
        wait_until(lambda: canvas not in self.session.windows(), what="the window to close")
        self.session.switch_to(main)
        stored = self.ok("projects.get", {"projectId": project_id})
        self.assertIn(mine["id"], [n["id"] for n in stored["document"]["canvasScene"]["nodes"]])

    def test_deleting_an_asset_names_the_canvases_that_show_it_and_they_draw_it_missing(self):
        self.create_project("Uses the picture")
        self.drop_picture("kept.png")
        node = self.wait_for_nodes(1)["nodes"][0]
        asset_id = node["data"]["assetId"]
        self.save_canvas()
        self.click('button.tab[data-view="assets"]')
        card = f'.asset-card[data-asset-id="{asset_id}"]'
        self.click_when_there(f"{card} button.danger")
        self.assertIn("“Uses the picture”", self.dialog_text())
        self.shoot("asset-delete-prompt")
        self.choose("Cancel")
        self.assertIsNotNone(self.ok("assets.get", {"assetId": asset_id}))
        self.click(f"{card} button.danger")
        self.dialog_text()
        self.choose("Delete")
        wait_until(lambda: self.ok("assets.get", {"assetId": asset_id}) is None, what="the delete")
        self.click('button.tab[data-view="canvas"]')
        wait_until(lambda: self.js(EDITOR + "return view.options.media(view.scene.nodes[0]);")
                   == "missing", what="the node drawn as missing")
        self.click_button("Fit")
        self.wait_planned()
        time.sleep(0.3)
        self.shoot("asset-missing")

    def test_undo_and_redo_walk_the_edits_and_the_inspector_applies_as_typed(self):
        self.create_project("Undo")
        first, second = self.add_note(), self.add_note()
        self.click_button("Fit")
        self.wait_planned()
        # Typed and never applied by hand: clicking another node keeps the title.
        self.drag(self.centre_of(first["id"]), self.centre_of(first["id"]))
        title = '.inspector input[name="title"]'
        wait_until(lambda: self.js("const input = document.querySelector(arguments[0]);"
                                   "return !!input && input.value === 'Note';", title),
                   what="the inspector")
        self.js("const input = document.querySelector(arguments[0]); input.focus(); input.select();",
                title)
        self.session.call("POST", f"/element/{self.session.find(title)}/value", {"text": "Renamed"})
        self.drag(self.centre_of(second["id"]), self.centre_of(second["id"]))
        node = lambda node_id: next(  # noqa: E731
            (n for n in self.scene()["nodes"] if n["id"] == node_id), None)
        wait_until(lambda: node(first["id"])["title"] == "Renamed", what="the typed title")
        start = self.centre_of(second["id"])
        self.drag(start, (start[0] + 80, start[1] + 40))
        moved = wait_until(lambda: (lambda n: n if n["position"] != second["position"] else None)(
            node(second["id"])), what="the move")
        self.keys("\uE017")  # Delete
        self.wait_for_nodes(2 - 1)
        ctrl, shift = "\uE009", "\uE008"
        steps = [
            ((ctrl, "z"), lambda: node(second["id"]) == moved),
            ((ctrl, "z"), lambda: node(second["id"])["position"] == second["position"]),
            ((ctrl, "z"), lambda: node(first["id"])["title"] == "Note"),
            ("Undo", lambda: node(second["id"]) is None),
            ((ctrl, shift, "z"), lambda: node(second["id"]) == second),
            ((ctrl, "y"), lambda: node(first["id"])["title"] == "Renamed"),
        ]
        for keys, reached in steps:
            if keys == "Undo":
                self.click('.editor button[data-history="undo"]')
            else:
                self.keys(*keys)
            wait_until(reached, what=f"the scene after {keys}")
        self.shoot("undo-redo")
        # Undoing every edit leads back to the scene as it was opened: nothing is unsaved.
        for _ in range(3):
            self.click('.editor button[data-history="undo"]')
        self.wait_for_nodes(0)
        self.assertEqual(self.js("return document.querySelector('.editor').dataset.dirty;"), "false")
        self.assertTrue(self.js("return document.querySelector('.editor button[data-history=\"undo\"]').disabled;"))

    def wait_planned(self):
        wait_until(lambda: self.js(PLANNED), what="a plan of the view")

    def set_camera(self, x, y, zoom):
        self.js(EDITOR + "view.setCamera({x: arguments[0], y: arguments[1], zoom: arguments[2]});",
                x, y, zoom)
        self.wait_planned()

    def test_overlapping_nodes_are_painted_in_their_drawing_order(self):
        # The lower node's yellow title band runs under the upper node's white body: the pixel
        # there shows whichever node lies above.
        cases = [(0, 1, "#ffffff"), (1, 0, "#f4d35e")]
        for lower_z, upper_z, colour in cases:
            with self.subTest(lower_z=lower_z, upper_z=upper_z):
                self.create_project(f"Overlap {lower_z}")
                for node_id, x, y, z, kind in (("lower", 0, 0, lower_z, "note"),
                                                ("upper", 100, -10, upper_z, "prompt")):
                    self.assertIs(self.session.async_script(COMMAND, {
                        "type": "node.create", "node": {
                            "id": node_id, "type": kind, "title": node_id,
                            "position": {"x": x, "y": y}, "size": {"width": 220, "height": 120},
                            "zIndex": z, "data": {"text": ""}}}), True)
                self.wait_for_nodes(2)
                self.set_camera(200, 200, 1)
                self.assertEqual(self.js(PIXEL_AT, 150, 20), colour)

    def test_panning_inside_the_planned_area_asks_the_host_for_nothing(self):
        self.create_project("Panning")
        for _ in range(3):
            self.add_note()
        self.set_camera(0, 0, 1)
        plans = self.js(EDITOR + "return view.stats.plans;")
        for step in range(1, 11):
            self.js(EDITOR + "view.setCamera({...view.camera, x: -15 * arguments[0]});", step)
        self.wait_planned()
        self.assertEqual(self.js(EDITOR + "return view.stats.plans;"), plans)
        # Another level of detail needs a plan of its own.
        self.set_camera(0, 0, 0.3)
        self.assertEqual(self.js(EDITOR + "return view.stats.plans;"), plans + 1)
        self.assertEqual(self.js(EDITOR + "return view.plan.nodes[0].lod;"), 1)

    def test_an_edit_on_a_large_board_sends_no_whole_document(self):
        """What crosses the bridge for one edit (the command and its answer, the plan of the
        view after it, the draft written a moment later) does not grow with the board, drawn
        whole at the zoom that fits it."""
        crossed = {}
        for count in (200, 5000):
            project_id = self.board_project(count)
            self.open_stored_project(project_id, count)
            self.wait_planned()
            self.assertEqual(len(self.js(EDITOR + "return view.plan.nodes;")), count)
            key = f"pelm.canvas.draft.v1.{project_id}"

            def drafted(edits):
                stored = (self.ok("workspace.getState", {"key": key}) or {}).get("value")
                return stored if stored and len(stored["pending"]) == edits else None
            # A first edit selects its node: the inspector takes its room beside the canvas,
            # whose next plan is of another viewport.
            self.add_note()
            self.wait_planned()
            wait_until(lambda: drafted(1), what="the first draft")
            self.session.async_script(TRAFFIC, True)
            self.add_note()
            self.wait_planned()
            draft = wait_until(lambda: drafted(2), what="the draft")
            crossed[count] = self.session.async_script(TRAFFIC, False)
            self.assertEqual(len(draft["scene"]["nodes"]), count + 2)
            self.shoot(f"canvas-board-{count}")
        print(f"bridge per edit: {crossed}", file=sys.stderr)

        def edit_road(counts):
            return sum(c["sent"] + c["received"] for name, c in counts.items()
                       if name.startswith("canvasScene."))
        # The 5,000-node document is about a million characters; no call (the edit's, or the
        # polls of the slots meanwhile) comes near it.
        self.assertLess(max(c["largest"] for c in crossed[5000].values()), 10_000)
        self.assertGreater(edit_road(crossed[200]), 0)
        self.assertLess(edit_road(crossed[5000]), 5_000)
        self.assertLess(edit_road(crossed[5000]), edit_road(crossed[200]) * 1.5)

    def test_a_save_and_an_opening_send_no_whole_document(self):
        """What the page sends to open a stored board and to save it after an edit does not
        grow with the board; the opening receives the document once."""
        opened, saved = {}, {}
        self.create_project("Saves")  # nothing unsaved is left to ask about
        small, large = 100, 2000
        for count in (small, large):
            project_id = self.board_project(count)
            document = len(json.dumps(self.ok("projects.get", {"projectId": project_id})))
            self.session.async_script(TRAFFIC, True)
            self.open_stored_project(project_id, count)
            self.wait_planned()
            opened[count] = self.session.async_script(TRAFFIC, True)
            received = sum(c["received"] for name, c in opened[count].items()
                           if not name.startswith("canvasScene.plan"))
            self.assertLess(received, document * 1.2, f"the opening of {count} nodes")
            # The first plan names the nodes by id: the page has their records already.
            planned = sum(c["received"] for name, c in opened[count].items()
                          if name.startswith("canvasScene.plan"))
            self.assertLess(planned, document * 0.2, f"the first plan of {count} nodes")
            self.assertNotIn("projects.get", opened[count])
            self.assertNotIn("canvasScene.open", opened[count])
            # The opening's answer brought the first view: no plan was asked for after it.
            self.assertNotIn("canvasScene.plan", opened[count])
            note = self.add_note()
            self.wait_planned()
            self.session.async_script(TRAFFIC, True)
            self.click(".editor .toolbar button.primary")
            self.wait_saved()
            saved[count] = self.session.async_script(TRAFFIC, False)
            stored = self.ok("projects.get", {"projectId": project_id})["document"]["canvasScene"]
            self.assertEqual(len(stored["nodes"]), count + 1)
            self.assertEqual(stored["nodes"][-1]["id"], note["id"])
            self.assertEqual(stored["revision"], self.scene()["revision"])
        print(f"bridge per opening: {opened}\nbridge per save: {saved}", file=sys.stderr)

        def total(counts, what):
            return sum(c[what] for c in counts.values())

        # The save's own calls: a plan or a draft that the timing puts inside the save's window
        # is not the save's.
        def save_road(counts):
            return sum(c["sent"] + c["received"] for name, c in counts.items()
                       if name in ("canvasScene.save", "canvasScene.hold"))
        for count in (small, large):
            self.assertLess(total(opened[count], "sent"), 2_000, f"opening {count}")
        # Nothing else that crossed meanwhile (the slots' polls, the draft let go) comes near the
        # 2,000-node document's 480,000 characters either.
        self.assertIn("canvasScene.save", saved[large])
        self.assertLess(max(c["largest"] for c in saved[large].values()), 10_000)
        self.assertLess(total(saved[large], "sent") + total(saved[large], "received"), 5_000)
        self.assertLess(save_road(saved[large]), save_road(saved[small]) * 1.5)

    def board_project(self, count):
        """A stored project whose scene has `count` nodes in rows of 50, each linked to the one
        before it."""
        created = self.ok("projects.create", {"name": f"Board {count}", "document": {}})
        scene = self.js("""
const [count, projectId] = arguments;
const nodes = [];
const edges = [];
for (let i = 0; i < count; i += 1) {
  nodes.push({id: `n${i}`, type: 'note', title: `Node ${i}`, zIndex: 0, data: {text: `text ${i}`},
              position: {x: (i % 50) * 300, y: Math.floor(i / 50) * 200},
              size: {width: 220, height: 120}});
  if (i % 50) edges.push({id: `e${i}`, from: {nodeId: `n${i - 1}`, portId: null},
                         to: {nodeId: `n${i}`, portId: null}});
}
const now = new Date().toISOString();
return {version: '1', id: `scene-${projectId}`, projectId, title: 'Board', revision: 1,
        createdAt: now, updatedAt: now, camera: {x: 0, y: 0, zoom: 1}, nodes, edges,
        metadata: null};""", count, created["id"])
        self.ok("projects.saveDocument", {
            "projectId": created["id"], "expectedRevision": created["revision"],
            "document": {"id": created["id"], "title": f"Board {count}", "canvasScene": scene}})
        return created["id"]

    def open_stored_project(self, project_id, count):
        """Opens a stored project from the projects view (unsaved edits before are discarded)."""
        self.click('button.tab[data-view="projects"]')
        self.click_when_there(f'.project-card[data-project-id="{project_id}"] button.primary')

        def opened():
            if self.js("return !!document.querySelector('.modal');"):
                self.choose("Discard changes")
            return self.js(EDITOR + "return !!view.scene && view.scene.projectId === arguments[0]"
                           " && view.scene.nodes.length === arguments[1];", project_id, count)
        wait_until(opened, what=f"the board of {count} nodes")

    def follower(self, handle):
        self.session.switch_to(handle)
        return self.js("return document.body.dataset.window;") == "prompt-follower"

    def test_every_view_of_the_workbench_opens_without_errors(self):
        self.main_window()
        self.js("document.querySelectorAll('.toast').forEach((item) => item.remove());")
        for view in ("projects", "packages", "agents", "assets", "settings", "canvas"):
            with self.subTest(view=view):
                self.click(f'button.tab[data-view="{view}"]')
                wait_until(lambda: self.js("return document.body.dataset.view;") == view,
                           what=view)
                time.sleep(0.3)
                self.shoot(f"view-{view}")
                self.assertEqual(self.no_error_toasts(), [])


def own_tests(test_class):
    """The `load_tests` of a file of tests built on WebTest: only the tests its class writes (the
    inherited ones are this file's to run)."""
    def load_tests(loader, tests, pattern):
        names = sorted(name for name in test_class.__dict__ if name.startswith("test_"))
        return unittest.TestSuite(test_class(name) for name in names)
    return load_tests


def main():
    """Runs the tests of the file run as the program (this one or one built on it)."""
    global OPTIONS
    OPTIONS, argv = webdriver.test_options()
    unittest.main(module="__main__", argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
