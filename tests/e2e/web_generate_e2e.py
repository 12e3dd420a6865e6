"""End-to-end tests of the model choice, the parameters and the price, in the real program,
driven by WebKitWebDriver against the fake remote service (web_fake_remote.py), whose model's
contract carries a request schema and a price.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_generate_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of web_e2e.py; only the tests
written here run.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
from webdriver import wait_until  # noqa: E402
from web_e2e import EDITOR  # noqa: E402
from web_fake_remote import MODEL_ID, MODEL_NAME  # noqa: E402

STATES = "return document.querySelector('.editor').pelmSlots.states();"
SLOT_PANEL = "//section[contains(@class,'slot-panel')]"


class GenerateTest(web_e2e.WebTest):
    # ---- helpers ---------------------------------------------------------------------------

    def log_in_on_the_page(self):
        """Logs in through Settings (as a person does), so that the pages load the catalog."""
        if self.ok("pelm.session.get")["configured"]:
            return
        self.show("settings")
        self.type_into('input[name="base-url"]', self.remote.base_url)
        self.type_into('input[name="token"]', "sk-e2e-generate-4321")
        self.click(".settings-view form.stack button.primary")
        self.session.wait_for_text(".session-hint")
        self.show("canvas")

    def show(self, view):
        self.click(f'button.tab[data-view="{view}"]')
        wait_until(lambda: self.js("return document.body.dataset.view;") == view, what=view)

    def option_text(self, select, value):
        return self.js("const option = document.querySelector("
                       f"'select[name=\"{select}\"] option[value=\"' + arguments[0] + '\"]');"
                       "return option && option.textContent;", value)

    def set_value(self, css, value):
        self.js("const input = document.querySelector(arguments[0]); input.value = arguments[1];"
                "input.dispatchEvent(new Event('input', {bubbles: true}));"
                "input.dispatchEvent(new Event('change', {bubbles: true}));", css, value)

    def state_of(self, node_id):
        return (self.js(STATES) or {}).get(node_id)

    def wait_state(self, node_id, state):
        try:
            return wait_until(lambda: (lambda s: s if s and s["state"] == state else None)(
                self.state_of(node_id)), what=f"node {node_id} {state}", timeout=40)
        except AssertionError:
            self.shoot(f"generate-{state}-missing")
            raise AssertionError(f"node {node_id} is {self.state_of(node_id)!r}, not {state}; "
                                 f"the remote saw {self.remote.requests[-3:]!r}")

    def select(self, node_id):
        self.js(EDITOR + "view.select({kind: 'node', id: arguments[0]});", node_id)
        wait_until(lambda: self.js("const panel = document.querySelector('.slot-panel');"
                                   "return !!panel && panel.dataset.nodeId === arguments[0];", node_id),
                   what="the slot panel")

    # ---- tests -----------------------------------------------------------------------------

    def test_a_choose_for_me_slot_runs_by_auto_generation_with_its_parameters(self):
        self.log_in_on_the_page()
        # The pickers show the catalog's models by name.
        wait_until(lambda: self.option_text("model", MODEL_ID) == MODEL_NAME, what="the catalog")
        project_id = self.create_project("Chosen for me")
        note = self.add_note()
        self.select(note["id"])
        self.click_button("Add generation slot", SLOT_PANEL)
        wait_until(lambda: self.option_text("slot-model", MODEL_ID) == MODEL_NAME,
                   what="the slot's model picker")
        self.assertEqual(self.js("return document.querySelector('select[name=\"slot-model\"]').value;"), "")
        # "Choose for me": the host says which model runs, and its parameters and price show
        # (those the ui schema names first, then the others by name).
        note_line = wait_until(lambda: self.visible_text(".slot-panel .model-note"),
                               what="the host's choice")
        self.assertEqual(note_line, f"Chosen for you: {MODEL_NAME}")
        self.assertIn("Price: 0.04 USD per image", wait_until(
            lambda: self.visible_text(".slot-panel .model-price"), what="the price"))
        self.js("document.querySelector('.slot-panel details.parameters-box').open = true;")
        self.assertEqual(self.js("return Array.from(document.querySelectorAll("
                                 "'.slot-panel .parameters .field')).map((row) => row.dataset.parameter);"),
                         ["steps", "aspect_ratio", "style", "tiled"])
        self.set_value('.slot-panel input[name="parameter-steps"]', "12")
        self.set_value('.slot-panel select[name="parameter-aspect_ratio"]', '"16:9"')
        self.type_into('textarea[name="slot-prompt"]', "a yellow star")
        self.shoot("generate-slot-parameters")
        self.click_button("Commit", SLOT_PANEL)
        self.wait_state(note["id"], "ready")
        slot = next(s for s in self.ok("workbench.slots.list", {"projectId": project_id})
                    if s["instanceKey"] == note["id"])
        self.assertEqual((slot["input"]["model"], slot["input"]["parameters"]),
                         ("", {"steps": 12, "aspect_ratio": "16:9"}))

        self.save_canvas()
        before = len(self.remote.generate_bodies())
        self.click_button("Turn on", "//*[contains(@class,'slot-auto')]")
        try:
            self.wait_state(note["id"], "result")
        finally:
            self.ok("plugins.disable", {"packageId": "pelm.auto-generation"})
        bodies = self.remote.generate_bodies()[before:]
        self.assertEqual([(b["model"], b["prompt"], b["steps"], b["aspect_ratio"]) for b in bodies],
                         [(MODEL_ID, "a yellow star", 12, "16:9")])
        runs = self.wait_runs_ended(project_id, 1)
        self.assertEqual([r["status"] for r in runs], ["succeeded"])
        self.shoot("generate-slot-result")

    def test_the_generate_panel_checks_its_parameters_and_belongs_to_the_project(self):
        self.log_in_on_the_page()
        self.create_project("Asked with parameters")
        wait_until(lambda: self.visible_text(".generation-panel .model-price"), what="the price")
        self.assertIn("0.04 USD per image", self.visible_text(".generation-panel .model-price"))
        self.js("document.querySelector('.generation-panel details.parameters-box').open = true;")
        self.set_value('.generation-panel input[name="parameter-steps"]', "99")
        self.type_into('textarea[name="prompt"]', "a purple moon")
        before = len(self.remote.generate_bodies())
        self.click(".generation-panel form button.primary")
        line = wait_until(lambda: self.visible_text(".generation-panel p.error-line"),
                          what="the refusal")
        self.assertIn("Steps must be a whole number from 1 to 50.", line)
        self.assertIn("Steps must be a whole number from 1 to 50.",
                      self.visible_text(".generation-panel .field.invalid"))
        self.assertEqual(len(self.remote.generate_bodies()), before)
        self.shoot("generate-panel-refused")

        self.set_value('.generation-panel input[name="parameter-steps"]', "7")
        self.click(".generation-panel form button.primary")
        wait_until(lambda: self.js("return document.querySelector('.generation-panel')"
                                   ".dataset.result;") == "placed", what="the result")
        self.assertEqual([(b["model"], b["steps"]) for b in self.remote.generate_bodies()[before:]],
                         [(MODEL_ID, 7)])
        # Another project shows its own prompt and none of this one's state.
        self.create_project("Another")
        wait_until(lambda: self.js("return document.querySelector('textarea[name=\"prompt\"]').value;")
                   == "", what="the prompt of the other project")
        self.assertEqual(self.js("return document.querySelector('.generation-state').textContent;"), "")
        self.assertIsNone(self.js("return document.querySelector('.generation-panel').dataset.result || null;"))
        self.shoot("generate-panel-other-project")

    def visible_text(self, css):
        return self.js("const found = document.querySelector(arguments[0]);"
                       "return found && found.offsetParent !== null ? found.innerText.trim() : null;", css)


load_tests = web_e2e.own_tests(GenerateTest)

if __name__ == "__main__":
    web_e2e.main()
