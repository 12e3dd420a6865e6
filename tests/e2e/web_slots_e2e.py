"""End-to-end tests of generation slots on the canvas, in the real program, driven by
WebKitWebDriver against the fake remote service (web_fake_remote.py).

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_slots_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of web_e2e.py; only the tests
written here run.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
from webdriver import wait_until  # noqa: E402
from web_e2e import EDITOR  # noqa: E402
from web_fake_remote import MODEL_ID, MODEL_NAME  # noqa: E402

# The slot board of the main canvas: every node's slot state, by node id.
STATES = "return document.querySelector('.editor').pelmSlots.states();"


class SlotsTest(web_e2e.WebTest):
    # ---- helpers ---------------------------------------------------------------------------

    def log_in(self):
        self.ok("pelm.session.login", {"baseUrl": self.remote.base_url, "credential": "sk-e2e-slots-1234"})

    def state_of(self, node_id):
        return (self.js(STATES) or {}).get(node_id)

    def wait_state(self, node_id, state):
        try:
            return wait_until(lambda: (lambda s: s if s and s["state"] == state else None)(
                self.state_of(node_id)), what=f"node {node_id} {state}", timeout=30)
        except AssertionError:
            self.shoot(f"slot-{state}-missing")
            raise AssertionError(f"node {node_id} is {self.state_of(node_id)!r}, not {state}; "
                                 f"the remote saw {self.remote.requests[-3:]!r}")

    def node(self, node_id):
        return next((n for n in self.scene()["nodes"] if n["id"] == node_id), None)

    def select(self, node_id):
        self.js(EDITOR + "view.select({kind: 'node', id: arguments[0]});", node_id)
        wait_until(lambda: self.js("const panel = document.querySelector('.slot-panel');"
                                   "return !!panel && panel.dataset.nodeId === arguments[0];", node_id),
                   what="the slot panel")

    def make_slot(self, prompt):
        """A note on a new canvas with a committed slot of the fake model; answers the node."""
        note = self.add_note()
        self.select(note["id"])
        self.click_button("Add generation slot", "//section[contains(@class,'slot-panel')]")
        self.wait_state(note["id"], "draft")
        wait_until(lambda: self.js(f"return !!document.querySelector('select[name=\"slot-model\"]"
                                   f" option[value=\"{MODEL_ID}\"]');"), what="the catalog")
        self.js(f"const select = document.querySelector('select[name=\"slot-model\"]');"
                f"select.value = '{MODEL_ID}'; select.dispatchEvent(new Event('change'));")
        self.type_into('textarea[name="slot-prompt"]', prompt)
        self.click_button("Commit", "//section[contains(@class,'slot-panel')]")
        self.wait_state(note["id"], "ready")
        return note

    def wait_run_now_idle(self):
        """Until the panel's Run now is done with its request (its history written)."""
        wait_until(lambda: self.js(
            "const found = document.evaluate(\"//section[contains(@class,'slot-panel')]"
            "//button[normalize-space(.)='Run now']\", document, null,"
            " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
            "return !!found && !found.disabled;"), what="Run now to be free")

    def slot_of(self, project_id, node_id):
        slots = self.ok("workbench.slots.list", {"projectId": project_id})
        return next(s for s in slots if s["instanceKey"] == node_id)

    # ---- tests -----------------------------------------------------------------------------

    def test_slot_runs_by_auto_generation_and_its_result_stays_after_a_restart(self):
        self.log_in()
        project_id = self.create_project("Slots")
        note = self.make_slot("a blue square")
        slot = self.slot_of(project_id, note["id"])
        self.assertEqual((slot["capability"], slot["readinessStatus"], slot["editStatus"]),
                         ("image", "ready", "committed"))
        self.assertEqual(slot["objectBinding"]["nodeId"], note["id"])
        self.assertEqual((slot["input"]["model"], slot["input"]["prompt"]), (MODEL_ID, "a blue square"))
        self.click(".editor .toolbar button.primary")
        self.wait_saved()
        self.assertIn("Auto-generation off",
                      self.session.wait_for_text_containing(".slot-auto", "Auto-generation"))
        self.click_button("Turn on", "//p[contains(@class,'slot-auto')]")
        try:
            self.wait_state(note["id"], "result")
            placed = wait_until(lambda: (lambda n: n if n["data"].get("assetId") else None)(
                self.node(note["id"])), what="the result on the node")
            self.assertEqual(placed["type"], "image")
            self.assertEqual(placed["data"]["generation"]["slotId"], slot["id"])
            self.assertEqual(placed["data"]["generation"]["prompt"], "a blue square")
            self.assertEqual(placed["title"], "a blue square")
            runs = self.ok("workbench.runs.list", {"projectId": project_id})
            self.assertEqual([r["status"] for r in runs], ["succeeded"])
            self.assertEqual([e["eventType"] for e in runs[0]["events"]],
                             ["queued", "running", "succeeded"])
            wait_until(lambda: self.js(EDITOR + "return !!view.options.media(arguments[0]);",
                                       placed), what="the picture")
            self.select(note["id"])
            self.js("document.querySelectorAll('.toast').forEach((item) => item.remove());")
            self.shoot("canvas-slot")
        finally:
            self.ok("plugins.disable", {"packageId": "pelm.auto-generation"})
        # A result that reaches a canvas with nothing unsaved is saved with it.
        self.wait_saved()
        stored = self.ok("projects.get", {"projectId": project_id})["document"]["canvasScene"]
        self.assertEqual(stored["nodes"][0]["data"]["assetId"], placed["data"]["assetId"])

        type(self).session.close()
        type(self).start()
        self.click(f'.project-card[data-project-id="{project_id}"] button.primary')
        self.wait_for_nodes(1)
        self.assertEqual(self.node(note["id"])["data"]["generation"]["slotId"], slot["id"])
        self.wait_state(note["id"], "result")

    def test_run_now_puts_the_result_on_the_node_and_a_cancelled_run_is_dropped(self):
        self.log_in()
        project_id = self.create_project("Run now")
        note = self.make_slot("a red circle")
        self.click_button("Run now", "//section[contains(@class,'slot-panel')]")
        self.wait_state(note["id"], "result")
        self.wait_run_now_idle()
        first = self.node(note["id"])
        self.assertEqual(first["data"]["generation"]["model"], MODEL_ID)
        # A slow run shows its placeholder and can be cancelled; what it answers is dropped.
        self.remote.delay = 2.5
        try:
            self.click_button("Run now", "//section[contains(@class,'slot-panel')]")
            self.wait_state(note["id"], "running")
            self.shoot("canvas-slot-running")
            self.click_button("Cancel", "//section[contains(@class,'slot-panel')]")
            self.wait_state(note["id"], "result")
            time.sleep(3)
        finally:
            self.remote.delay = 0.0
        self.assertEqual(self.node(note["id"])["data"]["generation"], first["data"]["generation"])
        inputs = self.ok("generationInputs.list", {"projectId": project_id, "nodeId": note["id"]})
        self.assertEqual(sorted(("cancelled" in i["input"], i["input"]["prompt"]) for i in inputs),
                         [(False, "a red circle"), (True, "a red circle")])
        self.js("document.querySelector('.slot-history-box summary').click();")
        history = self.session.wait_for_text_containing(".slot-history", "cancelled")
        self.assertIn(MODEL_NAME, history)
        self.assertIn("a red circle", history)

    def test_a_result_lands_in_the_project_that_asked_for_it(self):
        self.log_in()
        first = self.create_project("Asked here")
        self.click('.generation-panel button[title="Reload the catalog"]')
        wait_until(lambda: self.js("return !!document.querySelector("
                                   f"'select[name=\"model\"] option[value=\"{MODEL_ID}\"]');"),
                   what="the catalog")
        self.remote.delay = 2.0
        try:
            self.type_into('textarea[name="prompt"]', "a green triangle")
            self.click(".generation-panel form button.primary")
            placeholder = self.wait_for_nodes(1)["nodes"][0]
            self.wait_state(placeholder["id"], "running")
            self.create_project("Opened meanwhile")
            self.session.wait_for_text_containing("#toasts", "stored in “Asked here”")
        finally:
            self.remote.delay = 0.0
        self.assertEqual(self.scene()["nodes"], [])
        stored = self.ok("projects.get", {"projectId": first})["document"]["canvasScene"]["nodes"]
        self.assertEqual([n["id"] for n in stored], [placeholder["id"]])
        self.assertEqual(stored[0]["type"], "image")
        self.assertEqual(stored[0]["data"]["generation"]["prompt"], "a green triangle")
        self.assertIsNone(stored[0]["data"]["generation"]["slotId"])
        self.assertNotIn("pending", stored[0]["data"])


load_tests = web_e2e.own_tests(SlotsTest)

if __name__ == "__main__":
    web_e2e.main()
