"""End-to-end tests of paid requests in the real program: whatever asks for a generation (a
slot's Run now or Retry, auto-generation's scheduler, the Generate panel, two windows at once, a
double-click), the fake remote service (web_fake_remote.py) is paid once for what was asked; a
request goes on when the window that asked for it reloads or closes, and one the person
cancelled or the program's end cut off is not sent again unasked.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_paid_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of web_e2e.py and web_slots_e2e.py;
only the tests written here run.
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
import webdriver  # noqa: E402
from webdriver import wait_until  # noqa: E402
from web_slots_e2e import AUTO, AUTO_LINE, PANEL, SlotsTest  # noqa: E402

RUN_NOW = PANEL + "//button[normalize-space(.)='Run now']"
GENERATE = ".generation-panel form button.primary"
PACKAGE_CARD = f"//article[contains(@class,'package-card') and @data-package-id='{AUTO}']"

# Presses the slot panel's Run now at `at` (milliseconds since the epoch, the clock every window
# of the program shares); window.__pressed says when it was pressed and whether it was enabled.
PRESS_AT = """
const [path, at] = arguments;
window.__pressed = null;
setTimeout(() => {
  const button = document.evaluate(path, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE,
                                   null).singleNodeValue;
  window.__pressed = {at: Date.now(), enabled: !!button && !button.disabled};
  if (button) button.click();
}, Math.max(0, at - Date.now()));
return Date.now();
"""


class PaidTest(SlotsTest):
    # ---- helpers ---------------------------------------------------------------------------

    def answer(self, command, payload=None):
        """The command's answer, or None when it failed: for conditions that are polled."""
        return self.invoke(command, payload).get("ok")

    def auto_enabled(self):
        status = self.answer("plugins.auto-generation.status")
        return bool(status and status["enabled"])

    def committed(self, project_id, node_id, prompt):
        """The revision of the node's slot once it is committed with `prompt`, else None."""
        slots = self.answer("workbench.slots.list", {"projectId": project_id}) or []
        return next((s["revision"] for s in slots
                     if s["instanceKey"] == node_id and s["input"].get("prompt") == prompt), None)

    def new_project(self, name):
        """Creates a project and opens it; whatever becomes of the test, it is deleted after it,
        so that no slot of it is due when a later test turns auto-generation on."""
        project_id = self.create_project(name)
        self.addCleanup(self.drop_project, project_id)
        return project_id

    def drop_project(self, project_id):
        """Deletes the project when it is still there; a test that deleted it leaves nothing."""
        try:
            stored = self.answer("projects.get", {"projectId": project_id})
            if stored:
                self.invoke("projects.delete", {"projectId": project_id, "expectedRevision": stored["revision"]})
        except webdriver.WebDriverError:
            pass  # the program is gone: the next test starts no scheduler on its slots

    def paid(self, prompt):
        """How many generate requests the remote got for exactly this prompt."""
        return len(self.remote.generations(json.dumps(prompt)))

    def configure(self, **values):
        """Sets auto-generation's settings `values`, the others as they are; answers the settings
        it had, for restore_settings."""
        before = self.ok("plugins.auto-generation.status")["configuration"]
        self.ok("plugins.auto-generation.configure", {"values": dict(before, **values)})
        return before

    def restore_settings(self, before):
        self.ok("plugins.auto-generation.configure", {"values": before})

    def slots_waiting(self, prompts):
        """Commits a slot for each prompt on the open canvas and saves it; answers the nodes, by
        prompt."""
        nodes = {prompt: self.make_slot(prompt) for prompt in prompts}
        self.save_canvas()
        return nodes

    def one_in_flight(self, nodes):
        """With the remote held, auto-generation on (one slot run at a time): until one slot's
        request is out and the others wait for a turn; answers the prompt sent."""
        wait_until(lambda: sum(map(self.paid, nodes)) >= 1, what="auto-generation's first request")
        sent = [prompt for prompt in nodes if self.paid(prompt)]
        self.assertEqual(len(sent), 1, f"one slot run at a time, the remote got {sent}")
        for prompt, node in nodes.items():
            self.wait_state(node["id"], "running" if prompt == sent[0] else "queued")
        return sent[0]

    def wait_result_of(self, node_id, prompt, timeout=15):
        """Until the node shows the result of a request for `prompt`; answers the node."""
        def shown():
            node = self.node(node_id)
            made = node and node["data"].get("generation")
            return node if made and made.get("prompt") == prompt and node["data"].get("assetId") else None
        return wait_until(shown, what=f"the result of {prompt!r} on the node", timeout=timeout)

    def run_now_button(self):
        return self.js("return document.evaluate(arguments[0], document, null,"
                       " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;", RUN_NOW)

    def double_click_run_now(self, gap_ms):
        """A double-click on the slot panel's Run now, its second press `gap_ms` after the first.
        It starts after a pause longer than the double-click time, so that no click before it
        counts into it."""
        # Scrolled to, and pressed where it is once the scroll has been drawn (presses go where
        # the window last drew things).
        x, y = self.session.async_script(
            "const button = arguments[0]; const done = arguments[arguments.length - 1];"
            "button.scrollIntoView({block: 'center', behavior: 'instant'});"
            "requestAnimationFrame(() => requestAnimationFrame(() => {"
            "  const box = button.getBoundingClientRect();"
            "  done([Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)]);"
            "}));", self.run_now_button())
        press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.session.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": x, "y": y, "duration": 0},
                        {"type": "pause", "duration": 600}]
            + press + [{"type": "pause", "duration": gap_ms}] + press}]})
        self.session.call("DELETE", "/actions")

    def close_as_its_button_does(self, canvas, main):
        """Closes the canvas window as its close button does: the host asks the page, and closes
        the window when the page lets it go (a page that holds it closes it itself)."""
        self.session.switch_to(canvas)
        if self.js("return window.__pelmMayClose('close');"):
            self.close_window_soon("canvasWindow.close")
        wait_until(lambda: canvas not in self.session.windows(), what="the canvas window to close")
        self.session.switch_to(main)

    def slot_revision_shown(self, node_id):
        """The revision of the node's slot this window knows, or None."""
        return self.js("const slot = document.querySelector('.editor').pelmSlots.slotOf(arguments[0]);"
                       "return slot ? slot.revision : null;", node_id)

    def panel_buttons(self):
        return self.js("return Array.from(document.querySelectorAll('.slot-panel button'))"
                       ".filter((b) => !b.hidden).map((b) => b.textContent.trim());")

    def history_naming(self, text):
        """The texts of the slot history's entries when one of them holds `text`, else None."""
        entries = self.js("return Array.from(document.querySelectorAll('.slot-history li'))"
                          ".map((item) => item.textContent);")
        return entries if any(text in entry for entry in entries) else None

    def no_toasts(self):
        self.js("document.querySelectorAll('.toast').forEach((item) => item.remove());")

    def paid_at_most(self, prompt, count, since=None):
        """True while the remote got at most `count` requests for the prompt; fails at once with
        what it got when it got more (`since`: (what, its monotonic time), said with how long
        after it). For the conditions of waits that must see nothing sent."""
        paid = self.paid(prompt)
        if paid > count:
            self.shoot(f"paid-again-{prompt.replace(' ', '-')}")
            when = f", {time.monotonic() - since[1]:.1f} s after {since[0]}" if since else ""
            raise AssertionError(f"{paid} requests for {prompt!r}, not {count}{when}")
        return True

    def paid_no_more_until(self, prompt, count, deadline, since=None):
        """Until the monotonic `deadline`: the remote gets no more than `count` requests for the
        prompt (fails as soon as it does), and has exactly `count` then."""
        while time.monotonic() < deadline:
            self.paid_at_most(prompt, count, since)
            time.sleep(0.1)
        self.assertEqual(self.paid(prompt), count)

    def reload_and_open(self, project_id, nodes):
        """Reloads the current window's page, waits for the new one, and opens the project there
        (the reloaded main window opens on its projects) until it shows `nodes` nodes."""
        try:
            self.js("window.__beforeReload = true; location.reload();")
        except webdriver.WebDriverError as error:
            if not webdriver.unloaded(error):
                raise
        wait_until(lambda: self.js("const root = document.getElementById('root');"
                                   "return !window.__beforeReload && !!root && root.dataset.ready === 'true';"),
                   what="the reloaded page")
        shown = self.js("const canvas = document.querySelector('.scene-canvas');"
                        "const view = canvas && canvas.pelmView;"
                        "return !!view && !!view.scene && view.scene.projectId;")
        if shown != project_id:
            self.click('button.tab[data-view="projects"]')
            self.click_when_there(f'.project-card[data-project-id="{project_id}"] button.primary')
        return self.wait_for_nodes(nodes)

    def request_panel(self):
        """The state of the selected node's request as its panel says it ({state, text, buttons}),
        or None while the panel shows none."""
        return self.js("const box = document.querySelector('.slot-panel .slot-request');"
                       "return box && {state: box.dataset.state, text: box.innerText,"
                       " buttons: Array.from(box.querySelectorAll('button')).filter((b) => !b.hidden)"
                       ".map((b) => b.textContent.trim())};")

    def seen_over(self, read, seconds):
        """What `read` answers, read again and again for `seconds` (longer than a poll of the
        page), each different answer once in the order first seen."""
        seen = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = read()
            if value not in seen:
                seen.append(value)
            time.sleep(0.1)
        return seen

    def placeholder_read(self, node_id):
        """What a window reads of a Generate request's node over more than one of its polls:
        each (node state, its panel's request state, that panel's buttons) seen."""
        self.select(node_id)
        wait_until(self.request_panel, what="the request in the node's panel")

        def read():
            request = self.request_panel() or {"state": None, "buttons": []}
            return ((self.state_of(node_id) or {}).get("state"), request["state"], tuple(request["buttons"]))
        return self.seen_over(read, 2)

    def wait_generated(self, node_id, prompt, timeout=20):
        """Until the node shows the result of the Generate request for `prompt`."""
        def shown():
            node = self.node(node_id)
            made = node and node["data"].get("generation")
            return node if made and made.get("prompt") == prompt and node["data"].get("assetId") else None
        return wait_until(shown, what=f"the result of {prompt!r} on its node", timeout=timeout)

    def double_click_generate(self, gap_ms):
        """A double-click on the Generate panel's Generate button, its second press `gap_ms` after
        the first (after a pause longer than the double-click time, as double_click_run_now)."""
        x, y = self.session.async_script(
            "const button = document.querySelector(arguments[0]); const done = arguments[arguments.length - 1];"
            "button.scrollIntoView({block: 'center', behavior: 'instant'});"
            "requestAnimationFrame(() => requestAnimationFrame(() => {"
            "  const box = button.getBoundingClientRect();"
            "  done([Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)]);"
            "}));", GENERATE)
        press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.session.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": x, "y": y, "duration": 0},
                        {"type": "pause", "duration": 600}]
            + press + [{"type": "pause", "duration": gap_ms}] + press}]})
        self.session.call("DELETE", "/actions")

    # ---- tests -----------------------------------------------------------------------------

    def test_a_retry_with_auto_generation_on_is_paid_once_and_the_scheduler_does_not_pay_again(self):
        self.log_in()
        project_id = self.new_project("Retry, auto on")
        prompt = "a ship in a bottle"
        note = self.make_slot(prompt)
        self.save_canvas()
        try:
            # Auto-generation is turned on while the Run now runs; the program is then killed.
            self.run_now_then_kill(note["id"], prompt,
                                   meanwhile=lambda: self.ok("plugins.enable", {"packageId": AUTO}))
            self.start_and_open(project_id, 1)
            self.assertTrue(self.ok("plugins.auto-generation.status")["enabled"])
            self.wait_state(note["id"], "interrupted")
            self.select(note["id"])
            self.session.wait_for_text_containing(".slot-panel .slot-request", "Retry")
            self.click_button("Retry", PANEL)
            self.wait_state(note["id"], "result")
            self.wait_run_now_idle()
            self.assertEqual(self.paid(prompt), 2, "the cut-off Run now and its Retry")
            time.sleep(3)  # six of the scheduler's rounds
            self.assertEqual(self.paid(prompt), 2, "auto-generation paid again for the slot revision")
            self.assertEqual(self.ok("workbench.runs.list", {"projectId": project_id}), [])
            self.assertEqual(self.state_of(note["id"])["state"], "result")
            self.no_toasts()
            self.shoot("retry-with-auto-generation-on")
        finally:
            self.ok("plugins.disable", {"packageId": AUTO})
        self.delete_project(project_id)

    def test_turning_auto_generation_off_sends_none_of_the_slots_waiting_for_a_turn(self):
        self.log_in()
        before = self.configure(maxConcurrent=1)
        try:
            for where in ("slot panel", "packages page"):
                with self.subTest(turned_off_from=where):
                    self.turn_off_with_slots_waiting(where)
        finally:
            self.remote.release()
            self.ok("plugins.disable", {"packageId": AUTO})
            self.restore_settings(before)

    def turn_off_with_slots_waiting(self, where):
        project_id = self.new_project(f"Waiting, off from the {where}")
        colours = ("red", "orange", "yellow", "green", "blue", "violet")
        nodes = self.slots_waiting([f"a {colour} lantern ({where})" for colour in colours])
        self.remote.hold()
        try:
            self.ok("plugins.enable", {"packageId": AUTO})
            sent = self.one_in_flight(nodes)
            waiting = [prompt for prompt in nodes if prompt != sent]
            self.select(nodes[waiting[0]]["id"])
            self.no_toasts()
            self.shoot(f"slots-waiting-for-a-turn-{where.split()[0]}")
            if where == "slot panel":
                self.click_button("Turn off", AUTO_LINE)
            else:
                self.click('button.tab[data-view="packages"]')
                self.click_button("Disable", PACKAGE_CARD)
            wait_until(lambda: not self.auto_enabled(), what="auto-generation off")
        finally:
            self.remote.release()
        self.click('button.tab[data-view="canvas"]')
        # The slot run that was out ends with its result; the others never go out.
        self.wait_state(nodes[sent]["id"], "result")
        time.sleep(2)  # the waiting tasks have had their turns
        self.assertEqual({prompt: self.paid(prompt) for prompt in nodes},
                         {prompt: int(prompt == sent) for prompt in nodes})
        for prompt in waiting:
            self.wait_state(nodes[prompt]["id"], "ready")
        self.select(nodes[waiting[0]]["id"])
        self.assertNotIn("waiting for a turn", self.session.wait_for_text(".slot-panel .slot-status"))
        self.no_toasts()
        self.shoot(f"slots-waiting-turned-off-{where.split()[0]}")
        # A Run now of a slot that was waiting is paid once.
        self.click_button("Run now", PANEL)
        self.wait_state(nodes[waiting[0]]["id"], "result")
        self.wait_run_now_idle()
        self.assertEqual({prompt: self.paid(prompt) for prompt in nodes},
                         {prompt: int(prompt in (sent, waiting[0])) for prompt in nodes})
        self.delete_project(project_id)

    def test_a_pause_sends_none_of_the_slots_waiting_for_a_turn(self):
        self.log_in()
        before = self.configure(maxConcurrent=1, maxRetries=0, pauseOnFailure=True)
        project_id = self.new_project("Waiting, paused")
        nodes = self.slots_waiting([f"a {shape} vase" for shape in
                                    ("round", "square", "tall", "squat", "fluted", "cracked")])
        self.remote.hold()
        try:
            self.ok("plugins.enable", {"packageId": AUTO})
            failing = self.one_in_flight(nodes)
            # The slot run that is out fails: with no retries, auto-generation pauses.
            self.remote.fail = True
            self.remote.release()
            wait_until(lambda: self.js("const line = document.querySelector('.slot-auto');"
                                       "return !!line && line.dataset.paused === 'true';"),
                       what="the pause", timeout=20)
            time.sleep(2)  # the waiting tasks have had their turns
            self.assertEqual({prompt: self.paid(prompt) for prompt in nodes},
                             {prompt: int(prompt == failing) for prompt in nodes})
            self.select(nodes[failing]["id"])
            self.session.wait_for_text_containing(".slot-auto", "paused")
            self.no_toasts()
            self.shoot("slots-waiting-paused")
        finally:
            self.remote.fail = False
            self.remote.release()
            self.ok("plugins.disable", {"packageId": AUTO})
            self.restore_settings(before)
        self.delete_project(project_id)

    def test_run_now_pressed_in_two_windows_at_once_is_paid_once(self):
        self.log_in()
        project_id = self.new_project("Pressed in two windows")
        note = self.make_slot("a twin lamp, try 0")
        self.save_canvas()
        main = self.main_window()
        canvas = self.open_canvas_window(main)
        self.wait_for_nodes(1)
        self.wait_state(note["id"], "ready")
        at_one_moment = 0
        try:
            for attempt in range(1, 6):
                prompt = f"a twin lamp, try {attempt}"
                # A fresh slot revision, committed in the main window and known to both.
                self.session.switch_to(main)
                self.select(note["id"])
                self.type_into('textarea[name="slot-prompt"]', prompt)
                self.click_button("Commit", PANEL)
                revision = wait_until(lambda: self.committed(project_id, note["id"], prompt),
                                      what="the commit")
                for window in (main, canvas):
                    self.session.switch_to(window)
                    wait_until(lambda: self.slot_revision_shown(note["id"]) == revision,
                               what="the new revision")
                    self.select(note["id"])
                    self.wait_run_now_idle()
                # Both presses at one moment, set up in each window beforehand.
                at = self.js("return Date.now();") + 1500
                set_up = []
                for window in (main, canvas):
                    self.session.switch_to(window)
                    set_up.append(self.js(PRESS_AT, RUN_NOW, at))
                pressed = {}
                for window in (main, canvas):
                    self.session.switch_to(window)
                    pressed[window] = wait_until(lambda: self.js("return window.__pressed;"), what="the press")
                self.assertEqual([p["enabled"] for p in pressed.values()], [True, True])
                apart = abs(pressed[main]["at"] - pressed[canvas]["at"])
                # Each pair pays once however far apart a busy machine lets the presses land;
                # at least one pair must land at one moment for the test to have shown it.
                if apart < 50:
                    at_one_moment += 1
                else:
                    print(f"try {attempt}: the presses were not at one moment: set up at {set_up},"
                          f" for {at}, pressed {[p['at'] for p in pressed.values()]}", file=sys.stderr)
                for window in (main, canvas):
                    self.session.switch_to(window)
                    self.wait_result_of(note["id"], prompt)
                    self.wait_run_now_idle()
                print(f"try {attempt}: presses {apart} ms apart", file=sys.stderr)
                self.assertEqual(self.paid(prompt), 1, f"try {attempt}")
                if attempt == 1:
                    for window, name in ((main, "main"), (canvas, "canvas")):
                        self.session.switch_to(window)
                        self.shoot(f"run-now-pressed-in-two-windows-{name}")
        finally:
            self.close_canvas_window(canvas, main)
        self.assertGreater(at_one_moment, 0, "no pair of presses landed at one moment (within 50 ms)")
        self.delete_project(project_id)

    def test_a_double_click_on_run_now_of_an_uncommitted_edit_is_paid_once(self):
        self.log_in()
        project_id = self.new_project("Double-click")
        note = self.make_slot("a brass key, try 0")
        self.save_canvas()
        self.select(note["id"])
        # The second press from at once to well inside the double-click time (400 ms apart is two
        # clicks): the later ones come after the fake's answer to the first. On a busy machine the
        # presses can reach the window further apart than sent, and two presses that arrive more
        # than the double-click time apart are two clicks, two asks.
        for attempt, gap in enumerate(range(0, 300, 30), 1):
            prompt = f"a brass key, try {attempt}"
            self.type_into('textarea[name="slot-prompt"]', prompt)
            self.wait_state(note["id"], "draft")
            self.double_click_run_now(gap)
            self.wait_result_of(note["id"], prompt)
            self.wait_run_now_idle()
            self.assertEqual(self.slot_of(project_id, note["id"])["input"]["prompt"], prompt)
            self.assertEqual(self.paid(prompt), 1, f"try {attempt}, presses {gap} ms apart")
        self.no_toasts()
        self.shoot("run-now-double-clicked")
        self.delete_project(project_id)

    def test_a_reloaded_window_shows_another_windows_run_now_running_then_its_result(self):
        self.log_in()
        project_id = self.new_project("Reloaded")
        prompt = "a night train"
        note = self.make_slot(prompt)
        self.save_canvas()
        main = self.main_window()
        canvas = self.open_canvas_window(main)
        self.wait_for_nodes(1)
        self.wait_state(note["id"], "ready")
        try:
            self.remote.hold()
            try:
                self.select(note["id"])
                self.click_button("Run now", PANEL)
                wait_until(lambda: self.paid(prompt), what="the Run now's request")
                self.session.switch_to(main)
                self.reload_and_open(project_id, 1)
                self.wait_state(note["id"], "running")
                self.select(note["id"])
                # Read over more than one of the page's polls: running throughout, never a Retry.
                seen = []
                for _ in range(8):
                    seen.append(((self.state_of(note["id"]) or {}).get("state"), tuple(self.panel_buttons())))
                    time.sleep(0.25)
                self.no_toasts()
                self.shoot("reloaded-window-run-now-running")
                self.assertEqual({state for state, _ in seen}, {"running"})
                self.assertFalse([buttons for _, buttons in seen if "Retry" in buttons])
                self.assertTrue(self.js("return arguments[0].disabled;", self.run_now_button()))
            finally:
                self.remote.release()
            self.wait_result_of(note["id"], prompt)
            self.wait_state(note["id"], "result")
            self.assertEqual(self.paid(prompt), 1)
        finally:
            self.close_canvas_window(canvas, main)
        self.delete_project(project_id)

    def test_a_run_now_whose_window_closed_lands_on_its_node_in_the_other_window(self):
        self.log_in()
        project_id = self.new_project("Closed meanwhile")
        prompt = "a folded map"
        note = self.make_slot(prompt)
        self.save_canvas()
        main = self.main_window()
        canvas = self.open_canvas_window(main)
        self.wait_for_nodes(1)
        self.wait_state(note["id"], "ready")
        try:
            self.remote.hold()
            try:
                self.select(note["id"])
                self.click_button("Run now", PANEL)
                wait_until(lambda: self.paid(prompt), what="the Run now's request")
                self.close_as_its_button_does(canvas, main)
                canvas = None
                self.wait_state(note["id"], "running")
            finally:
                self.remote.release()
            placed = self.wait_result_of(note["id"], prompt, timeout=20)
        finally:
            self.close_canvas_window(canvas, main)
        self.wait_state(note["id"], "result")
        self.assertEqual(self.paid(prompt), 1)
        # Its history lists it with its result, paid once.
        asset = self.ok("assets.get", {"assetId": placed["data"]["assetId"]})
        self.select(note["id"])
        self.js("document.querySelector('.slot-history-box').open = true;")
        # The entries read in one look, once they name the result (the panel draws its history
        # again on each poll).
        entries = wait_until(lambda: self.history_naming(asset["name"]), what="the history")
        self.assertEqual(len(entries), 1, entries)
        self.assertIn(prompt, entries[0])
        self.assertNotIn("interrupted", entries[0])
        self.no_toasts()
        self.js("document.querySelector('.slot-history-box').scrollIntoView();")
        self.shoot("run-now-window-closed-result-landed")
        self.delete_project(project_id)

    def test_a_run_now_cancelled_with_auto_generation_on_is_not_sent_again(self):
        self.log_in()
        project_id = self.new_project("Cancelled, auto on")
        prompt = "a paper boat"
        note = self.make_slot(prompt)
        self.save_canvas()
        self.remote.hold()
        try:
            self.select(note["id"])
            self.click_button("Run now", PANEL)
            wait_until(lambda: self.paid(prompt), what="the Run now's request")
            self.wait_state(note["id"], "running")
            # Auto-generation is turned on while the Run now runs, then the person cancels it.
            self.ok("plugins.enable", {"packageId": AUTO})
            wait_until(lambda: self.js("const line = document.querySelector('.slot-auto');"
                                       "return !!line && line.dataset.enabled === 'true';"),
                       what="auto-generation on in the panel")
            self.no_toasts()
            self.shoot("cancel-with-auto-on-running")
            self.click_button("Cancel", PANEL)
            cancelled = ("the cancel", time.monotonic())
            wait_until(lambda: self.paid_at_most(prompt, 1, cancelled)
                       and self.js("return document.evaluate(arguments[0], document, null,"
                                   " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.hidden;",
                                   PANEL + "//button[normalize-space(.)='Cancel']"),
                       what="the cancel")
        finally:
            self.remote.release()
        try:
            # The cancelled request was paid for: the scheduler sends the slot revision no more.
            self.paid_no_more_until(prompt, 1, cancelled[1] + 20, cancelled)
            self.assertNotEqual(self.state_of(note["id"])["state"], "running")
            # The panel says why auto-generation leaves the slot alone.
            held = wait_until(lambda: self.js(
                "const line = document.querySelector('.slot-auto-turn');"
                "if (!line || line.hidden) return null;"
                "line.scrollIntoView({block: 'center'}); return line.textContent;"),
                what="the panel's line on the held slot")
            self.assertIn("its latest request was cancelled", held)
            self.no_toasts()
            self.shoot("cancel-with-auto-on-cancelled")
        finally:
            self.ok("plugins.disable", {"packageId": AUTO})
        self.delete_project(project_id)

    def test_a_scheduler_request_cut_off_by_the_programs_end_is_not_sent_again_at_start(self):
        self.log_in()
        project_id = self.new_project("Scheduler cut off")
        prompt = "a clockwork bird"
        note = self.make_slot(prompt)
        self.save_canvas()
        try:
            self.remote.hold()
            try:
                self.ok("plugins.enable", {"packageId": AUTO})
                wait_until(lambda: self.paid(prompt), what="auto-generation's request")
                self.wait_state(note["id"], "running")
                self.select(note["id"])
                self.no_toasts()
                self.shoot("scheduler-request-in-flight")
                starts = self.scheduler_starts()
                self.kill_program()
            finally:
                self.remote.release()
            restarted = time.monotonic()
            type(self).start()
            self.log_in()
            self.assertTrue(self.ok("plugins.auto-generation.status")["enabled"])
            # The tests' password store goes with the program: its scheduler started without the
            # session. It starts again with it, as in a program whose login is stored.
            wait_until(lambda: self.scheduler_starts() > starts, what="the scheduler's start")
            self.restart_scheduler()
            since = ("the scheduler's start with the session", time.monotonic())
            print(f"the scheduler started with the session {since[1] - restarted:.1f} s after the restart",
                  file=sys.stderr)
            self.click_when_there(f'.project-card[data-project-id="{project_id}"] button.primary')
            self.wait_for_nodes(1)
            # Nothing is sent again: the node says its request was cut off, with Retry and Dismiss.
            wait_until(lambda: self.paid_at_most(prompt, 1, since)
                       and (self.state_of(note["id"]) or {}).get("state") == "interrupted",
                       what="the node interrupted", timeout=25)
            self.select(note["id"])

            def offered():
                request = self.paid_at_most(prompt, 1, since) and self.request_panel()
                return request if request and request["state"] == "interrupted" and "Retry" in request["buttons"] else None
            said = wait_until(offered, what="the interruption in the panel")
            self.assertIn("Dismiss", said["buttons"])
            self.no_toasts()
            self.shoot("scheduler-request-cut-off")
            self.paid_no_more_until(prompt, 1, restarted + 25, since)
            # Retry sends it once, and its result lands on the node.
            self.click_button("Retry", PANEL)
            self.wait_result_of(note["id"], prompt, timeout=20)
            self.wait_state(note["id"], "result")
            self.paid_no_more_until(prompt, 2, time.monotonic() + 3, ("the Retry's result", time.monotonic()))
            self.no_toasts()
            self.shoot("scheduler-request-retried")
        finally:
            self.ok("plugins.disable", {"packageId": AUTO})
        self.delete_project(project_id)

    def test_a_generate_request_in_flight_reads_running_in_every_window_then_its_result(self):
        self.log_in()
        project_id = self.new_project("Generate in flight")
        self.reload_catalog()
        prompt = "a lantern on a pier"
        main = self.main_window()
        canvas = None
        try:
            self.remote.hold()
            try:
                self.type_into('textarea[name="prompt"]', prompt)
                self.click(GENERATE)
                node = self.wait_for_nodes(1)["nodes"][0]
                wait_until(lambda: self.paid(prompt), what="the Generate request")
                self.wait_state(node["id"], "running")
                self.wait_saved()
                # A canvas window of the project, then the main window once its page loaded again:
                # the request runs (no Retry to pay for it again), over more than one poll.
                canvas = self.open_canvas_window(main)
                self.wait_for_nodes(1)
                for window, name in ((canvas, "canvas-window"), (main, "main-reloaded")):
                    self.session.switch_to(window)
                    if window == main:
                        self.reload_and_open(project_id, 1)
                    seen = self.placeholder_read(node["id"])
                    self.no_toasts()
                    self.shoot(f"generate-in-flight-{name}")
                    self.assertEqual({(state, request) for state, request, _ in seen}, {("running", "running")},
                                     f"the {name} read {seen}")
                    self.assertFalse([buttons for _, _, buttons in seen if "Retry" in buttons], seen)
                self.assertEqual(self.paid(prompt), 1)
            finally:
                self.remote.release()
            for window, name in ((main, "main"), (canvas, "canvas-window")):
                self.session.switch_to(window)
                self.wait_generated(node["id"], prompt)
                self.no_toasts()
                self.shoot(f"generate-result-{name}")
            self.assertEqual(self.paid(prompt), 1)
        finally:
            self.close_canvas_window(canvas, main)
        self.delete_project(project_id)

    def test_a_double_click_on_generate_with_an_instant_answer_is_paid_once(self):
        self.log_in()
        project_id = self.new_project("Generate double-clicked")
        self.reload_catalog()
        # The second press from at once to well inside the double-click time (400 ms): on a busy
        # machine the presses can reach the window further apart than sent, and two presses that
        # arrive more than the double-click time apart are two clicks, two asks.
        prompts = {}
        for attempt, gap in enumerate(range(0, 300, 30), 1):
            prompt = prompts[gap] = f"a glass marble, try {attempt}"
            nodes = len(self.scene()["nodes"])
            self.type_into('textarea[name="prompt"]', prompt)
            # The panel says "placed" again only for this try's result.
            self.js("delete document.querySelector('.generation-panel').dataset.result;")
            self.double_click_generate(gap)
            # Once Generate is free with its result placed, whatever the presses sent has ended.
            wait_until(lambda: self.js("const button = document.querySelector(arguments[0]);"
                                       "const panel = document.querySelector('.generation-panel');"
                                       "return !button.disabled && panel.dataset.result === 'placed';", GENERATE),
                       what="the result, and Generate free")
            made = [n for n in self.scene()["nodes"]
                    if (n["data"].get("generation") or n["data"].get("request") or {}).get("prompt") == prompt]
            self.assertEqual((self.paid(prompt), len(made), len(self.scene()["nodes"])), (1, 1, nodes + 1),
                             f"try {attempt}, presses {gap} ms apart: requests, nodes of the prompt, all nodes")
            self.wait_generated(made[0]["id"], prompt)
        # Nothing came late either.
        self.assertEqual({gap: self.paid(prompt) for gap, prompt in prompts.items()}, dict.fromkeys(prompts, 1))
        self.no_toasts()
        self.shoot("generate-double-clicked")
        self.delete_project(project_id)


load_tests = web_e2e.own_tests(PaidTest)

if __name__ == "__main__":
    web_e2e.main()
