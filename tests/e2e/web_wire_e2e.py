"""End-to-end tests of what goes on the wire for a paid request, in the real program, counted at
the fake remote service's generate route (web_fake_remote.py): a send the service takes and
leaves unanswered on a kept connection goes out once; with the service unreachable nothing reads
sent or paid; auto-generation sends a revision whose send went unanswered once, says it holds it,
and still holds it after a restart; a scheduler request cut off by the program's end still reads
paid in its node's history after Dismiss; a Run now answered "busy" once says why it went twice.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_wire_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of web_request_ends_e2e.py; only the
tests written here run.
"""

import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
from webdriver import wait_until  # noqa: E402
from web_paid_e2e import RUN_NOW  # noqa: E402
from web_request_ends_e2e import RequestEndsTest  # noqa: E402
from web_slots_e2e import AUTO, PANEL  # noqa: E402

# Words that tell of a send or a payment, which a request that never reached the service must
# not have ("nothing was sent or paid" is what it says instead).
SENT_OR_PAID = re.compile(r"sent (once|twice|\d+ times)|(?<!nothing )was sent|\(paid\)|each paid|paid for"
                          r"|charged|Failed (once|twice|\d+ times)")


class WireTest(RequestEndsTest):
    # ---- helpers ---------------------------------------------------------------------------

    def panel_saying(self, *words):
        """The slot panel's text once it holds each of `words`."""
        try:
            return wait_until(lambda: (lambda text: text if all(word in text for word in words) else None)(
                self.panel_text()), what=f"the panel saying {words!r}")
        except AssertionError:
            raise AssertionError(f"the panel does not say {words!r}: {self.panel_text()!r}") from None

    def slot_in_new_project(self, name, prompt):
        """Logs in, creates and opens the project `name` with one slot committed with `prompt`,
        saved; answers the project's id and the slot's node."""
        self.log_in()
        project_id = self.new_project(name)
        note = self.make_slot(prompt)
        self.save_canvas()
        return project_id, note

    def show_turn_line(self):
        """Scrolls the panel to the line that says why auto-generation leaves the slot alone."""
        self.js("const line = document.querySelector('.slot-auto-turn');"
                "if (line) line.scrollIntoView({block: 'center'});")

    def show_history(self):
        """Scrolls the panel to the end of the node's history, for a screenshot."""
        self.js("const list = document.querySelector('.slot-history');"
                "if (list) list.scrollIntoView({block: 'end'});")

    def run_now_enabled(self):
        return self.js("const found = document.evaluate(arguments[0], document, null,"
                       " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                       "return !!found && !found.hidden && !found.disabled;", RUN_NOW)

    def sentences(self, text):
        """The panel's text `text` without its details lines (the client's own text, kept there)."""
        for line in self.js("return Array.from(document.querySelectorAll('.slot-panel .error-details'))"
                            ".map((item) => item.textContent);"):
            text = text.replace(line, "")
        return text

    # ---- tests -----------------------------------------------------------------------------

    def test_a_paid_send_taken_and_left_unanswered_on_a_kept_connection_goes_out_once(self):
        prompt = "a rowing boat on a dark lake"
        _, note = self.slot_in_new_project("Unanswered on a kept connection", prompt)
        # The Run now fetches its model's contract first; the service keeps that connection open
        # and takes the paid send on it, then closes it without answering.
        self.forget_contracts()
        fetched = self.remote.contract_requests()
        self.remote.keep_alive = True
        self.remote.unanswered = True
        try:
            self.select(note["id"])
            self.click_button("Run now", PANEL)
            wait_until(lambda: self.paid(prompt), what="the Run now's request")
            sent = ("the first send", time.monotonic())
            self.assertGreater(self.remote.contract_requests(), fetched, "the contract fetched on the kept connection")
            self.paid_no_more_until(prompt, 1, sent[1] + 5, sent)
            self.wait_state(note["id"], "failed")
        finally:
            self.remote.keep_alive = False
            self.remote.unanswered = False
        said = self.panel_saying("never came")
        # The slot panel offers Run now, not Retry, and says so.
        self.assertNotIn("Retry", said)
        self.assertTrue(self.run_now_enabled())
        entries = self.history_when(lambda found: any("no answer" in entry for entry in found))
        self.assertEqual(len(entries), 1, entries)
        self.assertNotRegex(entries[0], r"sent (twice|\d+ times)")
        self.assert_no_code(self.sentences(said) + entries[0])
        self.assertEqual(self.paid(prompt), 1)
        self.no_toasts()
        self.show_history()
        self.shoot("unanswered-on-a-kept-connection")

    def test_b_with_the_service_unreachable_nothing_reads_sent_or_paid(self):
        prompt = "a bridge lost in fog"
        _, note = self.slot_in_new_project("Unreachable", prompt)
        self.assertGreater(self.remote.contract_requests(), 0, "the model's contract is kept before the send")
        self.remote.refuse()
        try:
            self.select(note["id"])
            self.click_button("Run now", PANEL)
            self.wait_state(note["id"], "failed")
            said = self.panel_saying("could not be reached", "nothing was sent or paid")
            entries = self.history_when(lambda found: any("could not be reached" in entry for entry in found))
            self.no_toasts()
            self.show_history()
            self.shoot("unreachable-panel-and-history")
        finally:
            self.remote.listen_again()
        self.assertEqual(len(entries), 1, entries)
        self.assertNotRegex(said, SENT_OR_PAID)
        self.assertNotRegex(entries[0], SENT_OR_PAID)
        self.assertIn("nothing was sent or paid", entries[0])
        # The client's own text is a details line at most, never the sentence.
        sentence = self.sentences(said)
        for raw in ("Failed to connect", "transport error", "http_transfer_failed"):
            self.assertNotIn(raw, sentence)
            self.assertNotIn(raw, entries[0])
        self.assertTrue(self.run_now_enabled())
        self.assertEqual(self.paid(prompt), 0)

    def test_c_auto_generation_sends_an_unanswered_revision_once_and_holds_it_after_a_restart(self):
        prompt = "a clock tower in the snow"
        project_id, note = self.slot_in_new_project("Unanswered, auto-generation", prompt)
        # Every send is taken and never answered. The scheduler tries a failed slot again on its
        # next round (half a second), up to its retries: a few seconds show any resend.
        self.remote.unanswered = True
        try:
            self.ok("plugins.enable", {"packageId": AUTO})
            wait_until(lambda: self.paid(prompt), what="auto-generation's request")
            sent = ("the first send", time.monotonic())
            self.paid_no_more_until(prompt, 1, sent[1] + 8, sent)
            self.select(note["id"])
            said = self.panel_saying("no answer came", "not sent again by itself", "Run now sends it again")
            self.assertNotIn("tries again", said)
            self.assertTrue(self.run_now_enabled())
            self.assert_no_code(self.sentences(said))
            self.no_toasts()
            self.show_turn_line()
            self.shoot("auto-generation-unanswered-held")
            self.kill_program()
            self.start_and_open(project_id, 1)
            restarted = ("the restart", time.monotonic())
            self.assertTrue(self.ok("plugins.auto-generation.status")["enabled"])
            self.paid_no_more_until(prompt, 1, restarted[1] + 6, restarted)
            self.select(note["id"])
            said = self.panel_saying("never came", "no answer came", "not sent again by itself", "Run now sends it again")
            self.assertNotIn("Failed: failed", said)
            self.assertTrue(self.run_now_enabled())
            self.no_toasts()
            self.show_turn_line()
            self.shoot("auto-generation-unanswered-held-after-restart")
        finally:
            self.remote.unanswered = False
            self.ok("plugins.disable", {"packageId": AUTO})

    def test_d_dismissing_an_interrupted_paid_request_keeps_it_paid_in_history(self):
        prompt = "a lamp in a high window"
        project_id, note = self.slot_in_new_project("Interrupted, dismissed", prompt)
        try:
            self.remote.hold()
            try:
                self.ok("plugins.enable", {"packageId": AUTO})
                wait_until(lambda: self.paid(prompt), what="auto-generation's request")
                self.wait_state(note["id"], "running")
                self.kill_program()
            finally:
                self.remote.release()
            self.start_and_open(project_id, 1)
            self.wait_state(note["id"], "interrupted")
            self.select(note["id"])
            before = self.history_when(lambda found: any("interrupted" in entry for entry in found))
            self.assertIn("(paid)", before[0])
            self.shoot("interrupted-before-dismiss")
            self.click_button("Dismiss", PANEL)
            wait_until(lambda: (self.state_of(note["id"]) or {}).get("state") != "interrupted",
                       what="the interruption dismissed")
            time.sleep(1)  # the host has the dismissal; the history is read again below
            after = self.history_when(lambda found: True)
            self.assertEqual(len(after), 1, after)
            self.assertIn("(paid)", after[0])
            self.assertNotIn("no result", after[0])
            self.assertEqual(self.paid(prompt), 1)
            self.no_toasts()
            self.shoot("interrupted-after-dismiss")
        finally:
            self.ok("plugins.disable", {"packageId": AUTO})


    def test_e_a_run_now_answered_busy_once_reads_sent_twice_and_why(self):
        prompt = "a heron in the reeds"
        _, note = self.slot_in_new_project("Busy once", prompt)
        self.remote.busy_next = 1
        try:
            self.select(note["id"])
            self.click_button("Run now", PANEL)
            self.wait_state(note["id"], "result")
        finally:
            self.remote.busy_next = 0
        self.assertEqual(self.paid(prompt), 2)
        entries = self.history_when(lambda found: any("sent twice" in entry for entry in found))
        self.assertEqual(len(entries), 1, entries)
        self.assertIn("sent twice, the first answered “busy”", entries[0])
        self.assertNotIn("each paid", entries[0])
        self.no_toasts()
        self.show_history()
        self.shoot("busy-once-sent-twice")

load_tests = web_e2e.own_tests(WireTest)

if __name__ == "__main__":
    web_e2e.main()
