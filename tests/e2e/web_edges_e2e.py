"""End-to-end tests of what a person typed or chose at the edges, in the real program: a slot's
node selected at once after the page starts shows its committed slot (never an offer to add one);
a blank prompt is refused at Commit; "Replace stored with mine" keeps the person's rename with the
result the other window placed; a page whose web content process is killed keeps the slot prompt,
the Generate prompt and the note typed a second before.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_edges_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of desktop_recovery_e2e.py (and the
files it builds on); only the tests written here run.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
import webdriver  # noqa: E402
from webdriver import wait_until  # noqa: E402
from web_e2e import EDITOR  # noqa: E402
from desktop_recovery_e2e import RecoveryTest  # noqa: E402
from web_slots_e2e import PANEL  # noqa: E402

SLOT_PROMPT = 'textarea[name="slot-prompt"]'
# The selected node's slot panel as it reads: {state, prompt (its field's value, null without
# one), text, adds (whether it offers to add a slot)}.
PANEL_READ = """
const panel = document.querySelector('.slot-panel');
if (!panel) return null;
const prompt = panel.querySelector('textarea[name="slot-prompt"]');
return {state: panel.dataset.state || '', prompt: prompt ? prompt.value : null, text: panel.innerText,
        adds: [...panel.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Add generation slot')};
"""


class EdgesTest(RecoveryTest):
    @classmethod
    def setUpClass(cls):
        # The program as the other page tests start it: nothing here asks it through its
        # control API.
        super(RecoveryTest, cls).setUpClass()

    # ---- helpers ---------------------------------------------------------------------------

    def panel(self):
        return self.js(PANEL_READ)

    def select_at_once(self, node_id):
        """Selects the node as soon as the canvas shows it; answers the panel as first drawn."""
        wait_until(lambda: any(n["id"] == node_id for n in (self.scene() or {"nodes": []})["nodes"]),
                   what="the node on the canvas", timeout=20)
        self.js(EDITOR + "view.select({kind: 'node', id: arguments[0]});", node_id)
        return wait_until(self.panel, what="the slot panel")

    def shows_slot(self, node_id, prompt, name):
        """The node's panel, drawn at once, never offers to add a slot, and shows the committed
        slot's prompt once the host's reading comes."""
        first = self.select_at_once(node_id)
        self.shoot(f"{name}-at-once")
        self.assertFalse(first["adds"], f"a committed slot offered as none: {first['text']!r}")
        try:
            wait_until(lambda: (self.panel() or {}).get("prompt") == prompt, what="the slot's prompt", timeout=8)
        finally:
            self.shoot(f"{name}-read")
        self.assertFalse(self.panel()["adds"])
        self.wait_state(node_id, "ready")

    def type_text(self, css, text, over=False):
        """Types `text` into the field as keys, after what it holds (over it with `over`). A field
        drawn anew meanwhile is found again."""
        def typed():
            self.js("const field = document.querySelector(arguments[0]);"
                    "field.scrollIntoView({block: 'center'});"
                    "if (arguments[1]) { field.focus(); field.select(); }", css, over)
            try:
                self.session.call("POST", f"/element/{self.session.find(css)}/value", {"text": text})
            except webdriver.WebDriverError as error:
                if "stale element" not in str(error):
                    raise
                return False
            return True
        wait_until(typed, what=f"{css} typed in")

    # ---- tests -----------------------------------------------------------------------------

    def test_a_a_node_selected_at_once_after_a_start_shows_its_slot_and_prompt(self):
        self.log_in()
        project_id = self.new_project("At once")
        prompt = "a copper kettle"
        slot = self.make_slot(prompt)
        self.save_canvas()
        # The page starts again and the project opens; the node is selected once it is drawn.
        self.reload_and_open(project_id, 1)
        self.shows_slot(slot["id"], prompt, "main-window-slot")
        # A canvas window opened on the project does the same.
        main = self.main_window()
        canvas = self.open_canvas_window(main)
        try:
            self.shows_slot(slot["id"], prompt, "canvas-window-slot")
            # A new slot drafted in one window is not committed over one the other window
            # committed meanwhile: the host refuses it, and the panel says so.
            self.session.switch_to(main)
            other = self.add_note()
            self.save_canvas()
            self.session.switch_to(canvas)
            self.wait_for_nodes(2)
            self.select(other["id"])
            self.click_button("Add generation slot", PANEL)
            self.type_text(SLOT_PROMPT, "drafted here")
            self.session.switch_to(main)
            self.select(other["id"])
            self.click_button("Add generation slot", PANEL)
            self.type_text(SLOT_PROMPT, "committed there")
            self.click_button("Commit", PANEL)
            self.wait_state(other["id"], "ready")
            self.session.switch_to(canvas)
            self.click_button("Commit", PANEL)
            said = wait_until(lambda: self.js(
                "const line = document.querySelector('.slot-panel .error-line:not([hidden])');"
                "return line && line.innerText;"), what="the refusal")
            self.assertIn("has a committed slot already", said)
            self.shoot("canvas-window-new-slot-refused")
            self.assertEqual(self.committed(project_id, other["id"], "committed there"), 0)
        finally:
            self.close_canvas_window(canvas, main)
        self.assertEqual(self.committed(project_id, slot["id"], prompt), 0)

    def test_b_a_blank_prompt_is_refused_at_commit_in_words(self):
        self.log_in()
        project_id = self.new_project("Blank prompt")
        note = self.add_note()
        self.select(note["id"])
        self.click_button("Add generation slot", PANEL)
        self.wait_state(note["id"], "draft")
        self.type_text(SLOT_PROMPT, "   ")
        self.click_button("Commit", PANEL)
        said = wait_until(lambda: self.js(
            "const line = document.querySelector('.slot-panel .error-line:not([hidden])');"
            "return line && {text: line.innerText, kind: line.dataset.kind};"), what="the refusal")
        self.shoot("blank-prompt-refused")
        self.assertIn("Write a prompt first", said["text"])
        self.assertNotIn("ipc_", said["text"])
        self.assertEqual(said["kind"], "notice")
        self.assertEqual(self.no_error_toasts(), [])
        # Nothing was committed: the node's slot is the draft still, and Run now refuses too.
        self.assertEqual(self.answer("workbench.slots.list", {"projectId": project_id}), [])
        self.click_button("Run now", PANEL)
        time.sleep(0.3)
        self.assertEqual(self.answer("workbench.slots.list", {"projectId": project_id}), [])
        self.assertEqual(self.state_of(note["id"])["state"], "draft")
        self.assertEqual(self.no_error_toasts(), [])

    def test_c_replace_stored_with_mine_keeps_a_rename_and_the_result(self):
        self.log_in()
        project_id = self.new_project("Rename kept")
        prompt = "a red lantern"
        slot = self.make_slot(prompt)
        self.save_canvas()
        main = self.main_window()
        canvas = self.open_canvas_window(main)
        try:
            # The canvas window renames the slot's node and leaves it unsaved.
            self.wait_for_nodes(1)
            self.select(slot["id"])
            self.type_text('.inspector input[name="title"]', "My lantern", over=True)
            wait_until(lambda: self.node(slot["id"])["title"] == "My lantern", what="the rename")
            # The main window's Run now puts its result on the node and saves it.
            self.session.switch_to(main)
            self.select(slot["id"])
            self.click_button("Run now", PANEL)
            self.wait_result_of(slot["id"], prompt)
            self.wait_saved()
            # The project is renamed meanwhile, as the Projects view does it.
            stored = self.ok("projects.get", {"projectId": project_id})
            stored = self.ok("projects.saveDocument", {
                "projectId": project_id, "expectedRevision": stored["revision"],
                "document": dict(stored["document"], title="Rename kept, renamed")})
            # The canvas window takes the result onto its own node (an edit of its own), keeping
            # the rename; its save finds the store moved on and asks.
            self.session.switch_to(canvas)
            mine = self.wait_result_of(slot["id"], prompt, timeout=20)
            self.assertEqual(mine["title"], "My lantern")
            # The canvas window, with edits unsaved, shows the project's new name.
            wait_until(lambda: self.js("return document.querySelector('.window-title').textContent;")
                       == "Rename kept, renamed", what="the new name in the canvas window")
            self.click(".editor .toolbar button.primary")
            wait_until(lambda: self.js("return document.querySelector('.editor').dataset.conflict;") == "true",
                       what="the conflict")
            self.shoot("rename-conflict")
            self.click_button("Replace stored with mine", "//div[contains(@class,'conflict')]")
            wait_until(lambda: self.ok("projects.get", {"projectId": project_id})["revision"] > stored["revision"],
                       what="the canvas window's save")
            self.wait_saved()
            self.shoot("rename-replaced")
        finally:
            # Whatever is left unsaved there (after a failure) goes: the window closes unasked.
            self.session.switch_to(canvas)
            self.session.async_script("const done = arguments[0];"
                                      " document.querySelector('.editor').pelmEditor.discard().then(done, done);")
            self.close_canvas_window(canvas, main)
        stored = self.ok("projects.get", {"projectId": project_id})
        self.assertEqual(stored["name"], "Rename kept, renamed")
        node = next(n for n in stored["document"]["canvasScene"]["nodes"] if n["id"] == slot["id"])
        self.assertEqual(node["title"], "My lantern")
        self.assertEqual(node["type"], "image")
        self.assertTrue(node["data"].get("assetId"))
        self.assertEqual(node["data"]["generation"]["prompt"], prompt)
        self.assertEqual(self.paid(prompt), 1)

    def test_z_a_page_crash_keeps_the_slot_prompt_the_generate_prompt_and_a_note_typed_just_before(self):
        # Last: the crash ends this WebDriver session; the program is started again after it.
        self.log_in()
        project_id = self.new_project("Crash keeps")
        slot = self.make_slot("a glass whale")
        self.save_canvas()
        # Typed and not committed: the slot's prompt and the Generate panel's prompt.
        self.type_text(SLOT_PROMPT, " at dawn")
        self.wait_state(slot["id"], "draft")
        self.type_text('textarea[name="prompt"]', "a tin robot waving")
        # A note added and typed in, a second before the end.
        note = self.add_note()
        self.select(note["id"])
        self.type_text('.inspector textarea[name="text"]', "typed a second before")
        self.shoot("crash-before")
        time.sleep(1.0)
        # The main window's web process (a window closed before may leave one ending a while).
        page = wait_until(lambda: (lambda pages: len(pages) == 1 and pages)(self.web_processes()),
                          what="the main window's web process alone")
        self.end_page(page.pop(), "pelm-page-recovered workbench")
        offered = f"pelm-draft-offered {project_id}"
        try:
            wait_until(lambda: offered in self.output(), what="the draft offered", timeout=10)
        finally:
            # The page that came back has no WebDriver session: the program is ended and started
            # again, and its next run offers the draft.
            self.kill_program()
            self.start_and_open(project_id, 1)
        wait_until(lambda: self.js("return document.querySelector('.editor').dataset.draft;") == "offered",
                   what="the draft offered after the start")
        offer = self.js("return document.querySelector('.draft-offer').innerText;")
        self.shoot("crash-draft-offered")
        self.assertIn("1 slot edited and not committed", offer)
        self.assertIn("the Generate panel’s prompt", offer)
        self.click_button("Restore them", "//div[contains(@class,'draft-offer')]")
        scene = self.wait_for_nodes(2)
        typed = next(n for n in scene["nodes"] if n["id"] == note["id"])
        self.assertEqual(typed["data"].get("text"), "typed a second before")
        self.assertEqual(self.js("return document.querySelector('textarea[name=\"prompt\"]').value;"),
                         "a tin robot waving")
        self.select(slot["id"])
        wait_until(lambda: (self.panel() or {}).get("prompt") == "a glass whale at dawn", what="the slot's prompt")
        self.assertEqual(self.state_of(slot["id"])["state"], "draft")
        self.shoot("crash-restored")
        # Committed as it was: the store has the revision after the one it had.
        self.click_button("Commit", PANEL)
        wait_until(lambda: self.committed(project_id, slot["id"], "a glass whale at dawn") == 1,
                   what="the restored prompt committed")


load_tests = web_e2e.own_tests(EdgesTest)

if __name__ == "__main__":
    web_e2e.main()
