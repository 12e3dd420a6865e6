"""End-to-end tests of how a paid request ends, in the real program, counted at the fake remote
service (web_fake_remote.py): a cancel or Turn off between a request's attempts sends nothing
more; a scheduler request cancelled on the slot panel reads cancelled in words, is in the node's
history and frees its turn at once; a request cut off before it left reads "not sent"; a
conflict choice never takes a placed result off its node; a running Generate request is
cancelled from the prompt follower, or by deleting its node, and its result never comes back.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_request_ends_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of web_paid_e2e.py; only the tests
written here run.
"""

import json
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
from webdriver import wait_until  # noqa: E402
from web_e2e import EDITOR  # noqa: E402
from web_paid_e2e import GENERATE, PRESS_AT, PaidTest  # noqa: E402
from web_slots_e2e import AUTO, AUTO_LINE, PANEL  # noqa: E402

CANCEL = PANEL + "//button[normalize-space(.)='Cancel']"
RETRY = PANEL + "//div[contains(@class,'slot-request')]//button[normalize-space(.)='Retry']"
# Raw codes a node or its panel must never show for a request that was cancelled or stopped.
CODES = ("paid_request_", "auto_generation_off", "auto_generation_paused")


class RequestEndsTest(PaidTest):
    # ---- helpers ---------------------------------------------------------------------------

    def panel_text(self):
        return self.js("const panel = document.querySelector('.slot-panel');"
                       "return panel ? panel.innerText : '';")

    def cancel_hidden(self):
        return self.js("const found = document.evaluate(arguments[0], document, null,"
                       " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                       "return !found || found.hidden;", CANCEL)

    def open_history(self):
        self.js("const box = document.querySelector('.slot-history-box');"
                "box.open = false; box.open = true; box.scrollIntoView({block: 'center'});")

    def history_entries(self):
        return self.js("return Array.from(document.querySelectorAll('.slot-history li'))"
                       ".map((item) => item.textContent);")

    def history_when(self, test):
        """The history's entries once `test(entries)` holds (the history is read again)."""
        def read():
            self.open_history()
            time.sleep(0.3)
            entries = self.history_entries()
            return entries if entries and test(entries) else None
        return wait_until(read, what="the history", timeout=15)

    def assert_no_code(self, text):
        for code in CODES:
            self.assertNotIn(code, text)

    def forget_contracts(self):
        """The models' contracts kept on disk go: the next request fetches its model's again."""
        for root, folders, _ in os.walk(type(self).scratch):
            for folder in folders:
                if folder == "contracts":
                    shutil.rmtree(os.path.join(root, folder), ignore_errors=True)

    # ---- tests -----------------------------------------------------------------------------

    def test_a_run_now_cancelled_in_flight_is_not_sent_again_when_the_service_answers_503(self):
        self.log_in()
        project_id = self.new_project("Cancelled, then 503")
        prompt = "a kite in the rain"
        note = self.make_slot(prompt)
        self.save_canvas()
        self.remote.hold()
        try:
            self.select(note["id"])
            self.click_button("Run now", PANEL)
            wait_until(lambda: self.paid(prompt), what="the Run now's request")
            self.wait_state(note["id"], "running")
            self.click_button("Cancel", PANEL)
            wait_until(self.cancel_hidden, what="the cancel")
            # The first attempt is answered 503, which the client's rule would send again.
            self.remote.fail_status = 503
        finally:
            self.remote.release()
        answered = ("the 503", time.monotonic())
        try:
            self.paid_no_more_until(prompt, 1, answered[1] + 3, answered)
            self.wait_state(note["id"], "cancelled")
            self.assertIn("Cancelled after it was sent", wait_until(
                lambda: (lambda text: text if "Cancelled after it was sent" in text else None)(self.panel_text()),
                what="the panel's words"))
            self.assert_no_code(self.panel_text())
            self.no_toasts()
            self.shoot("run-now-cancelled-then-503")
        finally:
            self.remote.fail_status = None
        self.delete_project(project_id)

    def test_a_scheduler_request_turned_off_between_its_attempts_is_sent_once(self):
        self.log_in()
        project_id = self.new_project("Turned off between attempts")
        prompt = "a lighthouse at dusk"
        note = self.make_slot(prompt)
        self.save_canvas()
        try:
            self.remote.hold()
            try:
                self.ok("plugins.enable", {"packageId": AUTO})
                wait_until(lambda: self.paid(prompt), what="auto-generation's request")
                self.wait_state(note["id"], "running")
                self.select(note["id"])
                self.click_button("Turn off", AUTO_LINE)
                wait_until(lambda: not self.auto_enabled(), what="auto-generation off")
                self.remote.fail_status = 503
            finally:
                self.remote.release()
            answered = ("the 503", time.monotonic())
            self.paid_no_more_until(prompt, 1, answered[1] + 4, answered)
            state = wait_until(lambda: (lambda s: s if s and s["state"] != "running" else None)(
                self.state_of(note["id"])), what="the request's end")
            self.assert_no_code(str(state))
            self.assert_no_code(self.panel_text())
            self.no_toasts()
            self.shoot("scheduler-turned-off-between-attempts")
        finally:
            self.remote.fail_status = None
            self.ok("plugins.disable", {"packageId": AUTO})
        self.delete_project(project_id)

    def test_a_scheduler_request_cancelled_on_the_slot_panel_reads_cancelled_and_frees_its_turn(self):
        self.log_in()
        before = self.configure(maxConcurrent=1)
        project_id = self.new_project("Scheduler cancelled")
        nodes = self.slots_waiting(["a moth at a window", "a kettle on a stove"])
        self.remote.hold()
        try:
            self.ok("plugins.enable", {"packageId": AUTO})
            sent = self.one_in_flight(nodes)
            other = next(prompt for prompt in nodes if prompt != sent)
            node_id = nodes[sent]["id"]
            self.select(node_id)
            self.click_button("Cancel", PANEL)
            cancelled = ("the cancel", time.monotonic())
            # With one request at a time, the slot waiting for its turn goes out while the
            # cancelled request's answer is still held at the service.
            wait_until(lambda: self.paid(other), what="the waiting slot's request, sent after the cancel",
                       timeout=10)
            self.assertEqual(self.paid(sent), 1)
            self.wait_state(node_id, "cancelled")
            said = wait_until(lambda: (lambda text: text if "Cancelled after it was sent" in text else None)(
                self.panel_text()), what="the panel's words")
            self.assertNotIn("Failed", said)
            self.assert_no_code(said)
            entries = self.history_when(lambda found: any("cancelled" in entry for entry in found))
            self.assertEqual(len(entries), 1, entries)
            self.assertIn("cancelled after it was sent (paid)", entries[0])
            self.no_toasts()
            self.shoot("scheduler-request-cancelled")
        finally:
            self.remote.release()
        try:
            # The held answer comes and is dropped: the node still reads cancelled, never failed.
            self.wait_state(nodes[other]["id"], "result")
            self.paid_no_more_until(sent, 1, time.monotonic() + 2, cancelled)
            self.assertEqual(self.state_of(node_id)["state"], "cancelled")
            self.select(node_id)
            self.assertNotIn("Failed", self.panel_text())
            self.assert_no_code(self.panel_text())
        finally:
            self.ok("plugins.disable", {"packageId": AUTO})
            self.restore_settings(before)
        self.delete_project(project_id)

    def test_a_request_cut_off_before_it_left_reads_not_sent_and_unpaid(self):
        self.log_in()
        project_id = self.new_project("Cut off before it left")
        prompt = "a key under a mat"
        note = self.make_slot(prompt)
        self.save_canvas()
        self.forget_contracts()
        fetched = self.remote.contract_requests()
        self.remote.hold_contracts()
        try:
            self.select(note["id"])
            self.click_button("Run now", PANEL)
            wait_until(lambda: self.remote.contract_requests() > fetched, what="the contract's fetch")
            self.kill_program()
        finally:
            self.remote.release_contracts()
        self.start_and_open(project_id, 1)
        self.wait_state(note["id"], "unsent")
        self.select(note["id"])
        said = wait_until(lambda: (lambda text: text if "not sent" in text else None)(self.panel_text()),
                          what="the panel's words")
        self.assertNotIn("paid for", said)
        entries = self.history_when(lambda found: any("not sent" in entry for entry in found))
        self.assertEqual(len(entries), 1, entries)
        self.assertNotIn("(paid)", entries[0])
        self.assertEqual(self.paid(prompt), 0)
        self.no_toasts()
        self.shoot("request-cut-off-before-it-left")
        self.delete_project(project_id)

    def test_a_result_stays_on_its_node_after_two_windows_retry_and_replace_stored_with_mine(self):
        self.log_in()
        project_id = self.new_project("Two retries")
        self.reload_catalog()
        prompt = "a bell in the fog"
        self.remote.fail = True
        try:
            self.type_into('textarea[name="prompt"]', prompt)
            self.click(GENERATE)
            node = self.wait_for_nodes(1)["nodes"][0]
            self.wait_state(node["id"], "failed")
            self.wait_saved()
        finally:
            self.remote.fail = False
        main = self.main_window()
        canvas = self.open_canvas_window(main)
        try:
            self.wait_for_nodes(1)
            for window in (main, canvas):
                self.session.switch_to(window)
                self.select(node["id"])
                wait_until(lambda: (self.request_panel() or {}).get("state") == "failed", what="the failure")
            # Retry pressed in both windows at one moment; the service holds the answer.
            self.remote.hold()
            try:
                at = self.js("return Date.now();") + 1500
                for window in (main, canvas):
                    self.session.switch_to(window)
                    self.js(PRESS_AT, RETRY, at)
                for window in (main, canvas):
                    self.session.switch_to(window)
                    wait_until(lambda: self.js("return window.__pressed;"), what="the press")
                wait_until(lambda: self.paid(prompt) == 2, what="the Retry's request")
                # Whichever window's Retry was refused has nothing unsaved.
                for window in (main, canvas):
                    self.session.switch_to(window)
                    self.wait_state(node["id"], "running")
                    self.wait_saved()
                # The canvas window has an edit of its own when the result lands.
                self.session.switch_to(canvas)
                self.add_note()
            finally:
                self.remote.release()
            self.session.switch_to(main)
            self.wait_generated(node["id"], prompt)
            self.wait_saved()
            self.session.switch_to(canvas)
            self.wait_generated(node["id"], prompt)
            self.select(node["id"])
            self.js(EDITOR + "view.fitScene();")
            self.click(".editor .toolbar button.primary")
            wait_until(lambda: self.js("return document.querySelector('.editor').dataset.conflict;") == "true",
                       what="the conflict")
            self.shoot("two-retries-conflict")
            self.click_button("Replace stored with mine", "//div[contains(@class,'conflict')]")
            self.wait_saved()
            stored = self.ok("projects.get", {"projectId": project_id})["document"]["canvasScene"]["nodes"]
            kept = next(n for n in stored if n["id"] == node["id"])
            self.assertTrue(kept["data"].get("assetId"), kept)
            self.assertEqual(kept["data"]["generation"]["prompt"], prompt)
            self.assertEqual(len(stored), 2)
            self.assertEqual(self.paid(prompt), 2, "the failed request and one Retry")
            self.no_toasts()
            self.shoot("two-retries-replaced-result-kept")
        finally:
            self.close_canvas_window(canvas, main)
        self.delete_project(project_id)

    def test_a_running_generate_request_is_cancelled_from_the_follower_or_by_deleting_its_node(self):
        self.log_in()
        self.new_project("Deleted while running")
        self.reload_catalog()
        main = self.main_window()
        self.remote.hold()
        try:
            # The follower window shows the request running, with Cancel, which the host answers.
            self.type_into('textarea[name="prompt"]', "a fox in the snow")
            self.click(GENERATE)
            node = self.wait_for_nodes(1)["nodes"][0]
            wait_until(lambda: self.paid("a fox in the snow"), what="the Generate request")
            self.click_button("Follow in window")
            follower = wait_until(lambda: next(
                (h for h in self.session.windows() if h != main and self.follower(h)), None),
                what="the follower window")
            self.session.switch_to(follower)
            self.click_button("Cancel", "//main")
            said = wait_until(lambda: self.js("const line = document.querySelector('.follower-cancel');"
                                              "return line && line.textContent;"), what="the cancel's answer")
            self.assertEqual(said, "Cancelled after it was sent: it was paid for.")
            self.shoot("follower-cancelled")
            self.close_window_soon("window.close")
            self.session.switch_to(main)
            self.wait_state(node["id"], "cancelled")
            self.assertFalse(self.node(node["id"])["title"].startswith("Generating: "))
            # Deleting a node whose request runs asks first; cancelled, its result never comes back.
            self.type_into('textarea[name="prompt"]', "a hare in the snow")
            self.click(GENERATE)
            node = wait_until(lambda: next((n for n in self.scene()["nodes"]
                                            if n["data"].get("request", {}).get("prompt") == "a hare in the snow"), None),
                              what="the placeholder")
            wait_until(lambda: self.paid("a hare in the snow"), what="the Generate request")
            self.select(node["id"])
            self.js(EDITOR + "view.deleteSelection();")
            asked = self.dialog_text()
            self.assertIn("waits for a generation that is running", asked)
            self.shoot("delete-running-placeholder-asks")
            self.choose("Cancel the request and delete")
            wait_until(lambda: not any(n["id"] == node["id"] for n in self.scene()["nodes"]), what="the node deleted")
        finally:
            self.remote.release()
        time.sleep(2)  # the held answers come, and are dropped
        self.assertEqual([n for n in self.scene()["nodes"] if "hare" in json.dumps(n)], [])
        self.assertEqual(self.paid("a hare in the snow"), 1)
        self.no_toasts()
        self.shoot("delete-running-placeholder-cancelled")


load_tests = web_e2e.own_tests(RequestEndsTest)

if __name__ == "__main__":
    web_e2e.main()
