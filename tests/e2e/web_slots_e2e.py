"""End-to-end tests of generation slots on the canvas, in the real program, driven by
WebKitWebDriver against the fake remote service (web_fake_remote.py).

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_slots_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of web_e2e.py; only the tests
written here run.
"""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
import webdriver  # noqa: E402
from webdriver import wait_until  # noqa: E402
from web_e2e import COMMAND, EDITOR  # noqa: E402
from web_fake_remote import MODEL_ID, MODEL_NAME  # noqa: E402

# The slot board of the main canvas: every node's slot state, by node id.
STATES = "return document.querySelector('.editor').pelmSlots.states();"
PANEL = "//section[contains(@class,'slot-panel')]"
AUTO_LINE = "//div[contains(@class,'slot-auto')]"
AUTO = "pelm.auto-generation"


class SlotsTest(web_e2e.WebTest):
    # ---- helpers ---------------------------------------------------------------------------

    def reload_catalog(self):
        """The Generate panel's catalog fetched again, until it offers the fake's model."""
        self.click('.generation-panel button[title="Reload the catalog"]')
        wait_until(lambda: self.js("return !!document.querySelector("
                                   f"'select[name=\"model\"] option[value=\"{MODEL_ID}\"]');"),
                   what="the catalog")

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

    def make_slot(self, prompt, state="ready", commit="Commit"):
        """A note on the canvas with a slot of the fake model committed with the button `commit`;
        answers the node once its slot is in `state`."""
        note = self.add_note()
        self.select(note["id"])
        self.click_button("Add generation slot", "//section[contains(@class,'slot-panel')]")
        self.wait_state(note["id"], "draft")
        wait_until(lambda: self.js(f"return !!document.querySelector('select[name=\"slot-model\"]"
                                   f" option[value=\"{MODEL_ID}\"]');"), what="the catalog")
        self.js(f"const select = document.querySelector('select[name=\"slot-model\"]');"
                f"select.value = '{MODEL_ID}'; select.dispatchEvent(new Event('change'));")
        self.type_into('textarea[name="slot-prompt"]', prompt)
        self.click_button(commit, PANEL)
        self.wait_state(note["id"], state)
        return note

    def wait_run_now_idle(self):
        """Until the panel's Run now is done with its request (its history written)."""
        wait_until(lambda: self.js(
            "const found = document.evaluate(\"//section[contains(@class,'slot-panel')]"
            "//button[normalize-space(.)='Run now']\", document, null,"
            " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
            "return !!found && !found.disabled;"), what="Run now to be free")

    def turn_on(self, run_again=True):
        """Turns auto-generation on in the slot panel, answering its question (slots already run
        by Run now, in this or an earlier test) with `run_again`."""
        self.click_button("Turn on", AUTO_LINE)
        wait_until(lambda: self.js("return !!document.querySelector('.modal') ||"
                                   " document.querySelector('.slot-auto').dataset.enabled === 'true';"),
                   what="auto-generation on or its question")
        if self.js("return !!document.querySelector('.modal');"):
            choice = "on" if run_again else "off"
            self.click(f'.modal button[data-choice="{choice}"]')

    def delete_project(self, project_id):
        """Deletes the project once the canvas has saved it: its slots are no one's to run in the
        tests that turn auto-generation on later."""
        self.wait_saved()
        revision = self.ok("projects.get", {"projectId": project_id})["revision"]
        self.ok("projects.delete", {"projectId": project_id, "expectedRevision": revision})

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
        self.turn_on()
        try:
            self.wait_state(note["id"], "result")
            placed = wait_until(lambda: (lambda n: n if n["data"].get("assetId") else None)(
                self.node(note["id"])), what="the result on the node")
            self.assertEqual(placed["type"], "image")
            self.assertEqual(placed["data"]["generation"]["slotId"], slot["id"])
            self.assertEqual(placed["data"]["generation"]["prompt"], "a blue square")
            self.assertEqual(placed["title"], "a blue square")
            # The run's end is written after the result the node shows.
            runs = self.wait_runs_ended(project_id, 1)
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
        # A run that waits shows it and can be cancelled; what it answers is dropped.
        self.remote.hold()
        try:
            self.click_button("Run now", PANEL)
            self.wait_state(note["id"], "running")
            wait_until(lambda: len(self.remote.generations("a red circle")) == 2, what="the second request")
            self.shoot("canvas-slot-running")
            self.click_button("Cancel", PANEL)
            self.wait_state(note["id"], "result")
        finally:
            self.remote.release()
        # The page notes the cancelled request at once, and drops the answer when it comes.
        inputs = wait_until(lambda: self.ended_inputs(project_id, note["id"], 2),
                            what="the cancelled request in the history")
        self.assertEqual(self.node(note["id"])["data"]["generation"], first["data"]["generation"])
        self.assertEqual(sorted(("cancelled" in i["input"], i["input"]["prompt"]) for i in inputs),
                         [(False, "a red circle"), (True, "a red circle")])
        self.js("document.querySelector('.slot-history-box summary').click();")
        history = self.session.wait_for_text_containing(".slot-history", "cancelled")
        self.assertIn(MODEL_NAME, history)
        self.assertIn("a red circle", history)

    def test_a_result_lands_in_the_project_that_asked_for_it(self):
        self.log_in()
        first = self.create_project("Asked here")
        self.reload_catalog()
        self.remote.hold()
        try:
            self.type_into('textarea[name="prompt"]', "a green triangle")
            self.click(".generation-panel form button.primary")
            placeholder = self.wait_for_nodes(1)["nodes"][0]
            self.wait_state(placeholder["id"], "running")
            self.create_project("Opened meanwhile")
        finally:
            self.remote.release()
        self.session.wait_for_text_containing("#toasts", "stored in “Asked here”")
        self.assertEqual(self.scene()["nodes"], [])
        stored = self.ok("projects.get", {"projectId": first})["document"]["canvasScene"]["nodes"]
        self.assertEqual([n["id"] for n in stored], [placeholder["id"]])
        self.assertEqual(stored[0]["type"], "image")
        self.assertEqual(stored[0]["data"]["generation"]["prompt"], "a green triangle")
        self.assertIsNone(stored[0]["data"]["generation"]["slotId"])
        self.assertNotIn("pending", stored[0]["data"])

    def test_one_paid_run_per_slot_revision_whichever_road_comes_first(self):
        self.log_in()
        project_id = self.create_project("Paid once")
        # Run now first: turning auto-generation on names the slot and asks before paying again.
        ran = self.make_slot("a yellow star")
        self.click_button("Run now", PANEL)
        self.wait_state(ran["id"], "result")
        self.wait_run_now_idle()
        self.save_canvas()
        self.assertEqual(len(self.remote.generations("a yellow star")), 1)
        try:
            self.click_button("Turn on", AUTO_LINE)
            asked = self.dialog_text()
            self.assertIn("“a yellow star” (Paid once)", asked)
            self.assertIn("paid again", asked)
            self.shoot("auto-on-asks")
            self.choose("Leave auto-generation off")
            self.assertFalse(self.ok("plugins.auto-generation.status")["enabled"])
            self.assertEqual(len(self.remote.generations("a yellow star")), 1)
            # Asked and confirmed: the one run the person chose (one more Run now, sent by the
            # host), whose result the node then shows, and the node's history lists both runs.
            # Auto-generation itself pays nothing more: the Run now's result counts as paid.
            run_now = self.node(ran["id"])["data"]["generation"]["requestId"]
            self.turn_on(run_again=True)
            wait_until(lambda: len(self.remote.generations("a yellow star")) == 2, what="the run asked for")
            try:
                wait_until(lambda: self.node(ran["id"])["data"]["generation"]["requestId"] != run_now,
                           what="the re-run's result on the node", timeout=15)
            except AssertionError:
                raise AssertionError(f"the node still shows the Run now's result ({run_now})")
            inputs = wait_until(lambda: self.ended_inputs(project_id, ran["id"], 2),
                                what="both runs in the history")
            self.assertEqual(sorted(i["input"]["road"] for i in inputs), ["run", "run"])
            self.assertIsNone(self.slot_of(project_id, ran["id"]).get("currentResult"))
            time.sleep(1.5)  # three ticks of the scheduler
            self.assertEqual(len(self.remote.generations("a yellow star")), 2)
            self.select(ran["id"])
            self.js("document.querySelector('.slot-history-box summary').click();")
            wait_until(lambda: self.js("return document.querySelectorAll('.slot-history li').length;") == 2,
                       what="both runs listed in History")
            self.js("document.querySelectorAll('.toast').forEach((item) => item.remove());"
                    "document.querySelector('.slot-history-box').scrollIntoView();")
            self.shoot("auto-rerun-shown")

            # Auto-generation on first: Run now on a saved slot leaves it to auto-generation.
            self.remote.hold()
            try:
                left = self.make_slot("a grey moon", state="running", commit="Run now")
                wait_until(lambda: self.remote.generations("a grey moon"), what="auto-generation's request")
                self.assertIn("Auto-generation runs this slot", self.session.wait_for_text_containing(
                    ".slot-auto-turn", "Auto-generation runs this slot"))
                wait_until(lambda: self.js(
                    "return document.evaluate(arguments[0], document, null,"
                    " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.disabled;",
                    PANEL + "//button[normalize-space(.)='Run now']"), what="Run now left to auto-generation")
                # The road the button takes, called anyway, starts nothing either.
                self.session.async_script(
                    "const done = arguments[arguments.length - 1];"
                    "document.querySelector('.editor').pelmSlots.runNow(arguments[0])"
                    ".then(() => done(true), (error) => done(String(error)));", left["id"])
                self.shoot("auto-runs-the-slot")
            finally:
                self.remote.release()
            self.wait_state(left["id"], "result")
            self.assertEqual(len(self.remote.generations("a grey moon")), 1)
            # The scheduler's one run: the yellow star's second run was the person's Run now.
            self.assertEqual([r["status"] for r in self.wait_runs_ended(project_id, 1)], ["succeeded"])
        finally:
            self.ok("plugins.disable", {"packageId": AUTO})

    def asked_or_turned_on(self):
        """The text of the question turning auto-generation on asks, or "turned on unasked"."""
        return wait_until(lambda: self.js(
            "const modal = document.querySelector('.modal'); return modal && modal.innerText;")
            or ("turned on unasked" if self.ok("plugins.auto-generation.status")["enabled"] else None),
            what="the question or auto-generation on")

    def kill_program(self):
        """Ends the program this test's driver started as a crash or a power cut would (SIGKILL),
        then lets its session go. Only that process, by its id: the driver's child running the
        binary."""
        binary = os.path.realpath(web_e2e.OPTIONS.binary)
        driver = type(self).driver.process.pid
        started = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                if parent == driver and os.path.realpath(f"/proc/{pid}/exe") == binary:
                    started.append(int(pid))
            except (OSError, ValueError, IndexError):
                pass
        self.assertEqual(len(started), 1, "the program's process")
        os.kill(started[0], signal.SIGKILL)
        type(self).session.close()

    def run_now_then_kill(self, node_id, prompt, meanwhile=None):
        """Run now of the node's slot, the program killed once its request (`prompt`) is sent and
        before its answer comes; `meanwhile`, when given, is called just before the kill."""
        before = len(self.remote.generations(prompt))
        self.remote.hold()
        try:
            self.select(node_id)
            self.click_button("Run now", PANEL)
            wait_until(lambda: len(self.remote.generations(prompt)) > before, what="the Run now's request")
            self.wait_state(node_id, "running")
            if meanwhile:
                meanwhile()
            self.kill_program()
        finally:
            self.remote.release()

    def ended_inputs(self, project_id, node_id, count):
        """Once the node holds `count` generation inputs that record how a request ended, and
        each Run now traced among them has its end, those inputs; None until then (for
        wait_until: the host writes a request's end when its answer or its cancel comes)."""
        inputs = self.ok("generationInputs.list", {"projectId": project_id, "nodeId": node_id})
        ended = [i for i in inputs if not i["input"].get("sent")]
        traced = {i["input"]["requestId"] for i in inputs if i["input"].get("sent")}
        if len(ended) != count or not traced <= {i["input"].get("requestId") for i in ended}:
            return None
        return ended

    def start_and_open(self, project_id, nodes):
        """Starts the program again, logs in and opens the project, until it shows its nodes."""
        type(self).start()
        self.log_in()
        self.click_when_there(f'.project-card[data-project-id="{project_id}"] button.primary')
        self.wait_for_nodes(nodes)

    def test_a_run_now_cut_off_by_the_programs_end_reads_interrupted_and_is_not_paid_again(self):
        self.log_in()
        project_id = self.create_project("Cut off")
        note = self.make_slot("a paper moon")
        self.save_canvas()
        self.run_now_then_kill(note["id"], "a paper moon")
        self.start_and_open(project_id, 1)
        # The node says what became of its paid request, with Retry and Remove.
        self.wait_state(note["id"], "interrupted")
        self.select(note["id"])
        said = self.session.wait_for_text_containing(".slot-panel .slot-request", "Retry")
        self.assertIn("This Run now was interrupted", said)
        self.assertIn("Dismiss", said)
        # Its history lists the cut-off run.
        self.js("document.querySelector('.slot-history-box').open = true;")
        history = self.session.wait_for_text_containing(".slot-history", "interrupted")
        self.assertIn("a paper moon", history)
        self.shoot("run-now-cut-off")
        # Turning auto-generation on names it as paid; the default answer sends nothing. A
        # double-click asks once, and the answer the question offers keeps the focus.
        self.double_click(".slot-auto button.link")
        asked = self.asked_or_turned_on()
        self.assertEqual(self.js("return document.querySelectorAll('.modal').length;"), 1)
        self.assertIn("This slot’s Run now of its saved settings was sent and paid for, but the program ended"
                      " before its result came: “Note” (Cut off).", asked)
        self.shoot("auto-on-asks-after-a-cut-off-run-now")
        self.keys("\ue007")  # Enter: the answer the question has the focus on
        wait_until(lambda: not self.js("return !!document.querySelector('.modal');"), what="the question to go")
        self.assertFalse(self.ok("plugins.auto-generation.status")["enabled"])
        self.assertEqual(len(self.remote.generations("a paper moon")), 1)
        # Retry sends it again, once, and its result lands on the node.
        self.click_button("Retry", PANEL)
        self.wait_state(note["id"], "result")
        self.assertEqual(len(self.remote.generations("a paper moon")), 2)
        self.assertEqual(self.ok("workbench.runs.list", {"projectId": project_id}), [])
        self.delete_project(project_id)

    def test_a_run_now_still_running_counts_as_paid_when_auto_generation_is_turned_on(self):
        self.log_in()
        project_id = self.create_project("Paid while running")
        here = self.make_slot("a violet kite")
        there = self.make_slot("a silver bell")
        self.save_canvas()
        main = self.main_window()
        canvas = None
        self.remote.hold()
        try:
            # This window's Run now: the slot panel's Turn on names it.
            self.select(here["id"])
            self.click_button("Run now", PANEL)
            wait_until(lambda: self.remote.generations("a violet kite"), what="the Run now's request")
            self.wait_state(here["id"], "running")
            self.click_button("Turn on", AUTO_LINE)
            asked = self.asked_or_turned_on()
            self.assertIn("This slot is running a Run now of its saved settings, already paid for:"
                          " “Note” (Paid while running).", asked)
            # Nothing to run again while it runs: the question offers no paid re-run.
            self.assertIn("there is nothing to run again", asked)
            self.assertNotIn("paid again", asked)
            self.shoot("auto-on-asks-while-run-now-runs")
            self.choose("Leave auto-generation off")
            # Another window's Run now: the Packages page of this one names it too.
            canvas = self.open_canvas_window(main)
            self.wait_for_nodes(2)
            self.wait_state(there["id"], "ready")
            self.select(there["id"])
            self.click_button("Run now", PANEL)
            wait_until(lambda: self.remote.generations("a silver bell"), what="the other window's request")
            self.session.switch_to(main)
            self.click('button.tab[data-view="packages"]')
            wait_until(lambda: self.js("return document.body.dataset.view;") == "packages", what="Packages")
            self.click_when_there('.package-card[data-package-id="pelm.auto-generation"] button')
            asked = self.asked_or_turned_on()
            self.assertEqual(asked.count("“Note” (Paid while running"), 2)
            self.assertRegex(asked, "slots are running a Run now|still running")
            self.shoot("packages-asks-while-run-now-runs")
            self.choose("Leave auto-generation off")
            self.assertFalse(self.ok("plugins.auto-generation.status")["enabled"])
            # The other window stops waiting (its answer is dropped) and closes with nothing unsaved.
            self.session.switch_to(canvas)
            self.click_button("Cancel", PANEL)
            self.wait_state(there["id"], "cancelled")
            self.close_window_soon("canvasWindow.close")
            canvas = None
        finally:
            self.remote.release()
            self.close_canvas_window(canvas, main)
            self.ok("plugins.disable", {"packageId": AUTO})
            self.click('button.tab[data-view="canvas"]')
        self.wait_state(here["id"], "result")
        # One paid request each: auto-generation sent none.
        self.assertEqual((len(self.remote.generations("a violet kite")), len(self.remote.generations("a silver bell"))),
                         (1, 1))
        self.assertEqual(self.ok("workbench.runs.list", {"projectId": project_id}), [])
        self.delete_project(project_id)

    def double_click(self, css):
        """Two presses of the left button on the element, as a double-click makes them."""
        element = self.session.find(css)
        press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.session.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": 0, "y": 0, "duration": 0,
                         "origin": {webdriver.ELEMENT_KEY: element}}] + press + press}]})
        self.session.call("DELETE", "/actions")

    def restart_scheduler(self):
        """Turns auto-generation off and on until its scheduler starts again: it starts again
        only when one of its rounds saw it off, and a busy machine may put off a round."""
        def started_again():
            starts = self.scheduler_starts()
            self.ok("plugins.disable", {"packageId": AUTO})
            time.sleep(0.6)  # a round of the scheduler, when the machine is not busy
            self.ok("plugins.enable", {"packageId": AUTO})
            try:
                return wait_until(lambda: self.scheduler_starts() > starts, timeout=3,
                                  what="the scheduler's start")
            except AssertionError:
                return False  # no round saw it off: once more
        wait_until(started_again, timeout=40, what="the scheduler's start with the session")

    def scheduler_starts(self):
        """How often auto-generation's log says its scheduler started."""
        return sum("scheduler.enabled" in line for line in self.ok("plugins.logs", {"packageId": AUTO}))

    def run_now_disabled(self):
        return self.js("const found = document.evaluate(arguments[0], document, null,"
                       " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                       "return !!found && found.disabled;", PANEL + "//button[normalize-space(.)='Run now']")

    def run_now_anyway(self, node_id):
        """The road the Run now button takes, called as it is: its error, or None."""
        return self.session.async_script(
            "const done = arguments[arguments.length - 1];"
            "document.querySelector('.editor').pelmSlots.runNow(arguments[0])"
            ".then(() => done(null), (error) => done(String(error)));", node_id)

    def test_a_run_now_in_flight_in_one_window_is_paid_once_whichever_window_asks_again(self):
        self.log_in()
        project_id = self.create_project("Two windows")
        kettle = self.make_slot("a copper kettle")
        owl = self.make_slot("a glass owl")
        crane = self.make_slot("a paper crane")
        self.save_canvas()
        main = self.main_window()
        canvas = self.open_canvas_window(main)
        self.wait_for_nodes(3)
        try:
            for sender, other, node, prompt, name in ((main, canvas, kettle, "a copper kettle", "canvas"),
                                                      (canvas, main, owl, "a glass owl", "main")):
                self.session.switch_to(sender)
                self.remote.hold()
                try:
                    self.select(node["id"])
                    self.click_button("Run now", PANEL)
                    wait_until(lambda: self.remote.generations(prompt), what="the Run now's request")
                    # The other window reads the slot running, its Run now disabled with a word why.
                    self.session.switch_to(other)
                    self.wait_state(node["id"], "running")
                    self.select(node["id"])
                    wait_until(self.run_now_disabled, what="Run now disabled in the other window")
                    self.assertIn("running in another window", self.session.wait_for_text_containing(
                        ".slot-auto-turn", "running in another window"))
                    self.shoot(f"run-now-running-elsewhere-{name}")
                    # Asked anyway, it sends nothing.
                    self.assertIn("already running", self.run_now_anyway(node["id"]) or "")
                    self.assertEqual(len(self.remote.generations(prompt)), 1)
                finally:
                    self.remote.release()
                self.session.switch_to(sender)
                self.wait_state(node["id"], "result")
                self.wait_saved()
                self.session.switch_to(other)
                self.wait_state(node["id"], "result")
                self.assertEqual(len(self.remote.generations(prompt)), 1)
            # A window closed while its Run now runs: the host goes on with it. The other window
            # reads it running, then puts its result on the node, and its history says it was
            # done; it was paid once.
            self.session.switch_to(canvas)
            self.remote.hold()
            try:
                self.select(crane["id"])
                self.click_button("Run now", PANEL)
                wait_until(lambda: self.remote.generations("a paper crane"), what="the Run now's request")
                # Closed as the window's close button closes it: nothing of it is held back.
                self.assertIs(self.js("return window.__pelmMayClose('close');"), True)
                self.close_window_soon("canvasWindow.close")
                wait_until(lambda: canvas not in self.session.windows(), what="the canvas window to close")
                canvas = None
                self.session.switch_to(main)
                self.wait_state(crane["id"], "running")
                self.select(crane["id"])
                self.shoot("run-now-window-closed-running")
            finally:
                self.remote.release()
            self.wait_state(crane["id"], "result")
            wait_until(lambda: (self.node(crane["id"])["data"].get("generation") or {}).get("prompt")
                       == "a paper crane", what="the result on the node in the main window")
            self.js("document.querySelector('.slot-history-box').open = true;")
            history = self.session.wait_for_text_containing(".slot-history", "a paper crane")
            self.assertNotIn("interrupted", history)
            self.shoot("run-now-window-closed")
            self.assertEqual(len(self.remote.generations("a paper crane")), 1)
        finally:
            self.close_canvas_window(canvas, main)
        self.delete_project(project_id)

    def test_a_run_now_cut_off_while_auto_generation_is_paused_is_not_sent_again_at_start(self):
        self.log_in()
        project_id = self.create_project("Paused, cut off")
        source = self.add_note()
        self.assertIs(self.session.async_script(COMMAND, {
            "type": "node.update", "nodeId": source["id"], "changes": {"data": {"text": "on a shelf"}}}), True)
        note = self.make_slot("a tin soldier")
        self.assertIs(self.session.async_script(
            EDITOR + "const done = arguments[arguments.length - 1];"
            "view.options.connect(arguments[0], arguments[1]).then(() => done(true), (e) => done(String(e)));",
            source["id"], note["id"]), True)
        self.select(note["id"])
        self.click_button("Commit", PANEL)
        wait_until(lambda: "on a shelf" in self.slot_of(project_id, note["id"])["input"]["prompt"], what="the commit")
        self.save_canvas()
        try:
            # Auto-generation fails three times on the slot and pauses.
            self.remote.fail = True
            try:
                self.ok("plugins.enable", {"packageId": AUTO})
                wait_until(lambda: self.js("return document.querySelector('.slot-auto').dataset.paused;") == "true",
                           what="the pause", timeout=40)
            finally:
                self.remote.fail = False
            paid = len(self.remote.generations("a tin soldier"))
            starts = self.scheduler_starts()
            # Run now while it is paused; the program is killed before the answer comes.
            self.run_now_then_kill(note["id"], "a tin soldier")
            self.assertEqual(len(self.remote.generations("a tin soldier")), paid + 1)
            self.start_and_open(project_id, 2)
            # Auto-generation starts again with the program, and leaves the cut-off slot alone. It
            # starts before the test logs in again (the tests' password store goes with the
            # program), so it is started once more with the session there: its failures and pause
            # forgotten, it would pay for every due slot.
            self.wait_state(note["id"], "interrupted")
            wait_until(lambda: self.scheduler_starts() > starts, what="the scheduler's start")
            self.restart_scheduler()
            time.sleep(2)  # a few of the scheduler's rounds
            self.assertEqual(len(self.remote.generations("a tin soldier")), paid + 1)
            self.assertEqual(self.state_of(note["id"])["state"], "interrupted")
            self.select(note["id"])
            said = self.session.wait_for_text_containing(".slot-panel .slot-request", "Retry")
            self.assertIn("Dismiss keeps the node as it is", said)
            self.assertIn("Auto-generation is on but does not run this slot again, dismissed or not: only Retry"
                          " or a new commit of the slot sends it (paid).", said)
            self.shoot("run-now-cut-off-while-paused")
            # Dismissed with auto-generation off: the interruption goes, the person's node, its
            # text and its edge stay, and nothing is sent.
            self.ok("plugins.disable", {"packageId": AUTO})
            wait_until(lambda: self.js("return document.querySelector('.slot-auto').dataset.enabled;") == "false",
                       what="auto-generation off")
            before = self.scene()
            self.click_button("Dismiss", PANEL)
            # The node reads what the host says: the scheduler started afresh (its tries with it),
            # and the dismissal holds the revision; its failures are in the node's history.
            self.wait_state(note["id"], "ready")
            after = self.scene()
            self.assertEqual([n["id"] for n in after["nodes"]], [n["id"] for n in before["nodes"]])
            self.assertEqual(after["edges"], before["edges"])
            self.assertEqual(self.node(source["id"])["data"]["text"], "on a shelf")
            self.shoot("run-now-dismissed")
            history = self.ok("generationInputs.list", {"projectId": project_id, "nodeId": note["id"]})
            self.assertEqual([i["input"].get("dismissed") for i in history if not i["input"].get("sent")], [True])
            self.assertEqual(len(self.remote.generations("a tin soldier")), paid + 1)
        finally:
            self.remote.fail = False
            self.ok("plugins.disable", {"packageId": AUTO})
        self.delete_project(project_id)

    def test_a_slot_that_keeps_failing_pauses_auto_generation_which_says_so_until_resumed(self):
        self.log_in()
        self.create_project("Pause")
        note = self.make_slot("a broken vase")
        self.save_canvas()
        self.remote.fail = True
        try:
            self.ok("plugins.enable", {"packageId": AUTO})
            failed = wait_until(lambda: (lambda s: s if s and s.get("attempts") == 3 else None)(
                self.state_of(note["id"])), what="three failed attempts", timeout=40)
            self.assertEqual(failed["state"], "failed")
            pause = self.session.wait_for_text_containing(".slot-auto", "paused")
            self.assertIn("the slot of “Note” in “Pause” failed 3 times", pause)
            self.assertIn("refused the request", pause)
            self.assertIn("Failed 3 times", self.session.wait_for_text_containing(".slot-error", "Failed"))
            self.shoot("auto-paused")
            self.click('button.tab[data-view="packages"]')
            self.assertIn("failed 3 times",
                          self.session.wait_for_text_containing(".packages-view .auto-pause", "paused"))
            self.shoot("packages-auto-paused")
            self.click('button.tab[data-view="canvas"]')
            self.select(note["id"])
            self.remote.fail = False
            self.click_button("Resume", AUTO_LINE)
            self.wait_state(note["id"], "result")
            wait_until(lambda: self.js("return document.querySelector('.slot-auto').dataset.paused;") == "false",
                       what="the pause gone")
        finally:
            self.remote.fail = False
            self.ok("plugins.disable", {"packageId": AUTO})

    def test_connected_notes_and_prompts_give_a_slot_its_prompt(self):
        self.log_in()
        project_id = self.create_project("Text feeds")
        subject = self.add_note()
        self.click('.editor button[data-add="prompt"]')
        style = self.wait_for_nodes(2)["nodes"][-1]
        for node, text in ((subject, "a lighthouse"), (style, "in watercolour")):
            self.assertIs(self.session.async_script(COMMAND, {
                "type": "node.update", "nodeId": node["id"], "changes": {"data": {"text": text}}}), True)
        note = self.make_slot("at dusk")
        for source in (subject, style):
            self.assertIs(self.session.async_script(
                EDITOR + "const done = arguments[arguments.length - 1];"
                "view.options.connect(arguments[0], arguments[1]).then(() => done(true), (e) => done(String(e)));",
                source["id"], note["id"]), True)
        self.select(subject["id"])
        self.select(note["id"])
        panel = self.session.wait_for_text_containing(".slot-panel", "Commit uses them")
        self.assertEqual(self.js("return document.querySelector('textarea[name=\"slot-prompt\"]').value;"), "at dusk")
        self.assertNotIn("no media yet", panel)
        # Before the commit a Run now sends the prompt committed, which has no connected text.
        self.assertTrue(self.js("return document.querySelector('.slot-prompt-sent').hidden;"))
        self.shoot("slot-text-inputs")
        self.click_button("Commit", PANEL)
        wait_until(lambda: self.slot_of(project_id, note["id"])["revision"] == 1, what="the commit")
        slot = self.slot_of(project_id, note["id"])
        self.assertEqual((slot["readinessStatus"], slot["input"]["prompt"], slot["prompt"]["text"]),
                         ("ready", "at dusk\n\na lighthouse\n\nin watercolour", "at dusk"))
        self.wait_state(note["id"], "ready")
        sent = self.session.wait_for_text_containing(".slot-prompt-sent", "Prompt sent")
        self.assertIn("a lighthouse", sent)
        self.click_button("Run now", PANEL)
        self.wait_state(note["id"], "result")
        self.assertIn("at dusk\\n\\na lighthouse\\n\\nin watercolour", self.remote.generations()[-1])

    def test_a_failed_or_interrupted_generation_offers_retry_and_remove(self):
        self.log_in()
        project_id = self.create_project("Half done")
        self.reload_catalog()

        def generate(prompt):
            count = len(self.scene()["nodes"])
            self.type_into('textarea[name="prompt"]', prompt)
            self.click(".generation-panel form button.primary")
            return self.wait_for_nodes(count + 1)["nodes"][-1]

        def stored(node_id):
            nodes = self.ok("projects.get", {"projectId": project_id})["document"]["canvasScene"]["nodes"]
            return next((n for n in nodes if n["id"] == node_id), None)

        # A failed request: its node says so, is saved as failed, and offers Retry and Remove.
        self.remote.fail = True
        try:
            failed = generate("a cracked bell")
            self.wait_state(failed["id"], "failed")
            self.wait_saved()
        finally:
            self.remote.fail = False
        kept = wait_until(lambda: (lambda n: n if n and "pending" not in n["data"] else None)(
            stored(failed["id"])), what="the failed node saved")
        self.assertEqual(kept["data"]["request"]["prompt"], "a cracked bell")
        self.select(failed["id"])
        self.assertIn("This request failed",
                      self.session.wait_for_text_containing(".slot-request", "Retry"))
        self.shoot("generation-failed")
        self.click_button("Remove", PANEL)
        self.wait_for_nodes(0)
        self.save_canvas()

        # A request the program did not live to see answered: interrupted, and Retry sends it again.
        self.remote.hold()
        try:
            waiting = generate("a silent clock")
            self.wait_state(waiting["id"], "running")
            self.wait_saved()
            wait_until(lambda: ((stored(waiting["id"]) or {}).get("data") or {}).get("pending"),
                       what="the waiting node saved as pending")
            type(self).session.close()
        finally:
            self.remote.release()
        self.start_and_open(project_id, 1)
        self.wait_state(waiting["id"], "interrupted")
        self.select(waiting["id"])
        self.assertIn("interrupted", self.session.wait_for_text_containing(".slot-request", "Retry"))
        self.shoot("generation-interrupted")
        self.click_button("Retry", PANEL)
        placed = wait_until(lambda: (lambda n: n if n["data"].get("assetId") else None)(
            self.node(waiting["id"])), what="the retried result on the node")
        self.assertEqual(placed["data"]["generation"]["prompt"], "a silent clock")
        self.assertNotIn("pending", placed["data"])
        self.wait_saved()
        wait_until(lambda: (lambda n: n and n["data"].get("assetId") and "pending" not in n["data"])(
            stored(waiting["id"])), what="the retried result saved")


load_tests = web_e2e.own_tests(SlotsTest)

if __name__ == "__main__":
    web_e2e.main()
