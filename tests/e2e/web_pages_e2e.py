"""End-to-end tests of the settings pages and the messages, in the real program, driven by
WebKitWebDriver.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_pages_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of web_e2e.py (one program start for
every test here); only the tests written here run.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
from webdriver import wait_until  # noqa: E402

# The values of the report that a raw JSON box took without a word.
BAD_SETTINGS = {"maxConcurrent": -5, "maxRetries": "many", "capabilities": "image", "bogus": True}
DEFAULTS = {"maxConcurrent": 3, "maxRetries": 2,
            "capabilities": ["text", "multimodal", "image", "video", "tts", "music"],
            "requireCommitted": True, "pauseOnFailure": True}

VISIBLE_TEXT = ("const found = document.querySelector(arguments[0]);"
                "return found && !found.hidden ? found.innerText : null;")


class PagesTest(web_e2e.WebTest):
    def show(self, view):
        self.click(f'button.tab[data-view="{view}"]')
        wait_until(lambda: self.js("return document.body.dataset.view;") == view, what=view)

    def visible_text(self, css):
        return self.js(VISIBLE_TEXT, css)

    def set_field(self, css, value):
        self.js("const input = document.querySelector(arguments[0]); input.value = arguments[1];",
                css, value)

    def toasts(self):
        return self.js("return Array.from(document.querySelectorAll('#toasts .toast'))"
                       ".map((item) => ({kind: item.classList.contains('error') ? 'error' : 'info',"
                       " text: item.querySelector('.toast-text').textContent,"
                       " count: (item.querySelector('.toast-count') || {}).textContent || '',"
                       " details: (item.querySelector('.toast-details') || {}).textContent || ''}));")

    def clear_toasts(self):
        self.js("document.querySelectorAll('#toasts .toast-close').forEach((close) => close.click());")

    # ---- tests -----------------------------------------------------------------------------

    def test_a0_with_no_project_open_a_note_offers_to_create_one(self):
        self.show("canvas")
        self.assertIsNone(self.js(web_e2e.EDITOR + "return view.scene && view.scene.projectId;"))
        self.click('.editor button[data-add="note"]')
        self.assertIn("No project is open", self.dialog_text())
        self.choose("Create project")
        wait_until(lambda: (self.scene() or {}).get("nodes"), what="the note in a new project")
        project_id = self.scene()["projectId"]
        self.assertEqual(self.ok("projects.get", {"projectId": project_id})["name"], "Untitled project")

    def test_saving_a_project_deleted_elsewhere_offers_to_save_it_as_a_new_one(self):
        deleted = self.create_project("Deleted meanwhile")
        note = self.add_note()
        # Saved elsewhere first: the save is refused, and the banner says so in words.
        stored = self.ok("projects.get", {"projectId": deleted})
        stored = self.ok("projects.saveDocument", {
            "projectId": deleted, "expectedRevision": stored["revision"], "document": stored["document"]})
        self.click(".editor .toolbar button.primary")
        wait_until(lambda: self.js("return document.querySelector('.editor').dataset.conflict;")
                   == "true", what="the conflict")
        banner = " ".join(self.visible_text(".editor .conflict").split())
        self.assertIn("This project was changed elsewhere since it was opened. Your changes are still"
                      " here and nothing was overwritten.", banner)
        self.assertNotIn("conflict", banner)
        self.assertNotRegex(banner, r"\b[a-z]+_[a-z_]+\b")
        self.shoot("canvas-conflict-in-words")
        self.ok("projects.delete", {"projectId": deleted, "expectedRevision": stored["revision"]})
        self.click(".editor .toolbar button.primary")
        wait_until(lambda: self.js("return document.querySelector('.editor').dataset.conflict;")
                   == "deleted", what="the deleted project's offer")
        self.assertIn("This project was deleted elsewhere.", self.visible_text(".editor .conflict"))
        self.click_button("Save as a new project", "//div[contains(@class,'conflict')]")
        self.wait_saved()
        again = self.scene()["projectId"]
        self.assertNotEqual(again, deleted)
        record = self.ok("projects.get", {"projectId": again})
        self.assertEqual(record["name"], "Deleted meanwhile")
        self.assertEqual([n["id"] for n in record["document"]["canvasScene"]["nodes"]], [note["id"]])

    def test_auto_generation_settings_refuse_what_the_scheduler_would_not_take(self):
        # The command stores whatever values it is given; only the page checks them.
        answer = self.ok("plugins.auto-generation.configure", {"values": BAD_SETTINGS})
        self.assertEqual(answer["values"], BAD_SETTINGS)
        view = self.ok("autoGenerationView.get")
        self.assertEqual((view["status"]["configuration"], view["inForce"]), (BAD_SETTINGS, DEFAULTS))
        self.ok("plugins.auto-generation.configure", {"values": DEFAULTS})

        # The page's form refuses them too, with a message, before anything is sent.
        self.show("packages")
        wait_until(lambda: self.js("return !!document.querySelector("
                                   "'.auto-generation input[name=\"maxConcurrent\"]');"),
                   what="the settings form")
        self.assertEqual(self.js("return Array.from(document.querySelectorAll("
                                 "'.auto-generation input[name=\"capabilities\"]'))"
                                 ".map((box) => [box.value, box.checked]);"),
                         [[c, True] for c in DEFAULTS["capabilities"]])
        self.assertEqual(self.js("return document.querySelector('[data-in-force=\"maxConcurrent\"]')"
                                 ".textContent;"), "3")
        # The built-in package is shown in the pages' own words; its stored manifest is as it was.
        card = self.visible_text('.package-card[data-package-id="pelm.auto-generation"]')
        self.assertTrue(card.startswith("Auto-generation"), card)
        self.assertIn("Generates committed slots in the background as soon as their inputs are ready.", card)
        section = self.visible_text(".auto-generation")
        self.assertTrue(section.startswith("Auto-generation"), section)
        for text in (card, section):
            self.assertNotRegex(text, "[\u3000-\u9fff]")
        stored = next(p for p in self.ok("plugins.list") if p["id"] == "pelm.auto-generation")
        self.assertEqual((stored["manifest"]["name"], stored["manifest"]["description"]),
                         ("自动生成", "按已提交槽位和依赖就绪事件调度后台生成。"))
        self.set_field('.auto-generation input[name="maxConcurrent"]', "-5")
        self.set_field('.auto-generation input[name="maxRetries"]', "many")
        self.click_button("Save settings", "//div[contains(@class,'auto-generation')]")
        try:
            line = wait_until(lambda: self.visible_text(".auto-generation p.error-line"),
                              what="the refusal")
        except AssertionError:
            self.shoot("settings-auto-generation-no-refusal")
            raise AssertionError("no refusal; the section shows "
                                 f"{self.visible_text('.auto-generation')!r}")
        self.assertIn("Nothing was saved: Slots run at once must be a whole number from 1 to 32.",
                      line)
        self.assertEqual(self.js("return Array.from(document.querySelectorAll("
                                 "'.auto-generation .field.invalid')).map((row) => row.dataset.setting);"),
                         ["maxConcurrent", "maxRetries"])
        self.assertEqual(self.ok("plugins.auto-generation.status")["configuration"], DEFAULTS)
        self.shoot("settings-auto-generation-refused")

        # Values it takes are saved and shown as in force.
        self.set_field('.auto-generation input[name="maxConcurrent"]', "4")
        self.set_field('.auto-generation input[name="maxRetries"]', "1")
        self.js("document.querySelector('.auto-generation input[name=\"capabilities\"][value=\"music\"]')"
                ".checked = false;")
        self.click_button("Save settings", "//div[contains(@class,'auto-generation')]")
        wait_until(lambda: self.js("const cell = document.querySelector('[data-in-force=\"maxConcurrent\"]');"
                                   "return cell && cell.textContent;") == "4", what="the saved settings")
        saved = dict(DEFAULTS, maxConcurrent=4, maxRetries=1, capabilities=DEFAULTS["capabilities"][:-1])
        self.assertEqual(self.ok("plugins.auto-generation.status")["configuration"], saved)
        self.assertIsNone(self.visible_text(".auto-generation p.error-line"))
        self.ok("plugins.auto-generation.configure", {"values": DEFAULTS})

    def test_an_error_is_a_sentence_with_its_code_and_goes_when_the_action_next_succeeds(self):
        self.show("settings")
        wait_until(lambda: self.js("return !!document.querySelector('.storage-summary p');"),
                   what="the storage summary")
        self.clear_toasts()
        root = self.ok("storage.getSummary")["storageRoot"]
        # A folder inside one that would be copied: the host refuses it with a code.
        self.type_into('input[name="storage-root"]', os.path.join(root, "assets", "nested"))
        for _ in range(2):
            self.click_button("Use this folder")
            wait_until(lambda: self.visible_text(".storage-summary ~ form ~ p.error-line"),
                       what="the storage error")
        line = self.visible_text(".storage-summary ~ form ~ p.error-line")
        self.assertIn("The new folder lies inside a folder that would be copied", line)
        self.assertIn("storage_root_inside_source", line)  # the code, in its details line
        # The same failure twice is one toast, counted.
        toasts = wait_until(lambda: (lambda t: t if t and t[0]["count"] == "×2" else None)(
            self.toasts()), what="one counted toast")
        self.assertEqual(len(toasts), 1)
        self.assertEqual(toasts[0]["kind"], "error")
        self.assertTrue(toasts[0]["text"].startswith("Storage folder: The new folder lies inside"))
        self.assertEqual(toasts[0]["details"], "storage_root_inside_source")
        self.shoot("error-toast")

        # A relative folder is refused by the page before it is sent.
        self.type_into('input[name="storage-root"]', "relative/folder")
        self.click_button("Use this folder")
        wait_until(lambda: "starting with “/”" in (self.visible_text(
            ".storage-summary ~ form ~ p.error-line") or ""), what="the relative refusal")
        self.assertEqual(self.ok("storage.getSummary")["storageRoot"], root)

        # The next success of the same action takes the error line and its toast away, and the
        # usage before and after the move is shown.
        target = os.path.join(self.scratch, "moved-storage")
        self.type_into('input[name="storage-root"]', target)
        self.click_button("Use this folder")
        wait_until(lambda: self.visible_text("dl.storage-change"), what="the usage before and after")
        wait_until(lambda: self.visible_text(".storage-summary ~ form ~ p.error-line") is None,
                   what="the error line gone")
        wait_until(lambda: not [t for t in self.toasts() if t["kind"] == "error"],
                   what="the error toast gone")
        change = self.visible_text("dl.storage-change")
        self.assertIn(root, change)
        self.assertIn(target, change)
        self.assertEqual(self.js("return document.querySelector('input[name=\"migrate\"]')"
                                 ".parentElement.textContent;"), "Copy existing files")
        self.shoot("settings-storage")
        self.ok("storage.setConfiguration", {"storageRoot": root, "migrateExisting": False})

    def test_the_update_check_of_this_build_says_updates_are_not_configured(self):
        self.show("settings")
        self.clear_toasts()
        self.click_button("Check for updates")
        state = wait_until(lambda: self.visible_text(".update-state [data-status='error']"),
                           what="the update state")
        self.assertEqual(state, "Updates are not configured in this build")
        self.assertEqual([t for t in self.toasts() if t["kind"] == "error"], [])

    def test_a_login_the_password_store_refused_lasts_until_the_program_quits(self):
        self.show("settings")
        self.type_into('input[name="base-url"]', self.remote.base_url)
        self.type_into('input[name="token"]', "sk-e2e-pages-5678")
        # What the login button says while the login runs.
        self.js("const button = document.querySelector('.settings-view form.stack button.primary');"
                "window.__said = []; new MutationObserver(() => window.__said.push(button.textContent))"
                ".observe(button, {childList: true, characterData: true, subtree: true});")
        self.click(".settings-view form.stack button.primary")
        self.session.wait_for_text(".session-hint")
        said = wait_until(lambda: (lambda said: said if len(said) >= 2 else None)(
            self.js("return window.__said;")), what="the login button's words")
        self.assertEqual(said[:2], ["Logging in…", "Log in"])
        storage = self.ok("sessionView.get")["credentialStorage"]
        shown = self.visible_text(".session-until-quit")
        if storage == "memory":
            shown = wait_until(lambda: self.visible_text(".session-until-quit"),
                               what="the login's lifetime")
            self.assertIn("this login lasts until the program quits", shown)
        else:
            self.assertEqual(storage, "system")
            self.assertIsNone(shown)
        # The catalog follows the session without ↻, the models by their names.
        wait_until(lambda: self.js("const option = document.querySelector("
                                   f"'select[name=\"model\"] option[value=\"{web_e2e.MODEL_ID}\"]');"
                                   "return option && option.textContent;") == "Fake image",
                   what="the catalog after the login")
        self.shoot("settings-session")
        self.click_button("Log out")
        wait_until(lambda: self.js("return document.querySelector('select[name=\"model\"]')"
                                   ".options.length;") == 1, what="no catalog after the logout")
        wait_until(lambda: self.visible_text(".session-until-quit") is None,
                   what="the login's lifetime gone")

    # Runs first (the tests run in name order): no project has been opened yet.
    def test_a00_the_empty_recent_list_is_a_sentence(self):
        self.show("settings")
        self.show("projects")
        wait_until(lambda: self.visible_text(".recent-empty"), what="the empty recent list")
        self.assertIsNone(self.visible_text("ol.recent-list"))


load_tests = web_e2e.own_tests(PagesTest)


if __name__ == "__main__":
    web_e2e.main()
