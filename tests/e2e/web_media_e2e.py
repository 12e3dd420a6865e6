"""End-to-end tests of media from the asset scheme and of the local agents view, in the real
program, driven by WebKitWebDriver.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_media_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of web_e2e.py; only the tests
written here run, on one program start.
"""

import base64
import os
import shutil
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
from webdriver import wait_until  # noqa: E402
from web_e2e import EDITOR  # noqa: E402

# Plays the media element that `arguments[0]` names from its start, seeks to `arguments[1]`
# seconds once it plays, and answers what it saw: the time reached before the seek, the time
# after the seek once it has played on, and the element's error code (0 for none).
PLAY_AND_SEEK = """
const done = arguments[arguments.length - 1];
const media = document.querySelector(arguments[0]);
const target = arguments[1];
if (!media) { done({failed: 'no element'}); return; }
const seen = {};
const fail = () => done({failed: 'error', code: media.error ? media.error.code : -1, ...seen});
media.addEventListener('error', fail);
if (media.error) { fail(); return; }
media.muted = true;
const advanced = (after, then) => {
  const check = () => {
    if (media.currentTime > after) then(media.currentTime);
    else if (media.ended) done({failed: 'ended', ...seen});
    else setTimeout(check, 20);
  };
  check();
};
media.currentTime = 0;
media.play().then(() => advanced(0.2, (time) => {
  seen.beforeSeek = time;
  media.addEventListener('seeked', () => {
    seen.seekedAt = media.currentTime;
    advanced(target + 0.2, (later) => { seen.afterSeek = later; media.pause(); done(seen); });
  }, {once: true});
  media.currentTime = target;
}), (error) => done({failed: String(error), code: media.error ? media.error.code : 0}));
"""


def make_clip(folder, name, *arguments):
    """A short clip made by ffmpeg from its test sources; answers its path."""
    path = os.path.join(folder, name)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *arguments, path],
                   check=True, timeout=60)
    return path


class MediaTest(web_e2e.WebTest):
    @classmethod
    def setUpClass(cls):
        if shutil.which("ffmpeg") is None:
            raise unittest.SkipTest("ffmpeg is not installed")
        super().setUpClass()
        cls.clips = os.path.join(cls.scratch, "clips")
        os.makedirs(cls.clips)
        cls.video = make_clip(cls.clips, "clip.webm", "-f", "lavfi",
                              "-i", "testsrc=duration=3:size=160x120:rate=10",
                              "-c:v", "libvpx", "-b:v", "200k", "-deadline", "realtime")
        cls.audio = make_clip(cls.clips, "tone.mp3", "-f", "lavfi",
                              "-i", "sine=frequency=440:duration=3", "-b:a", "32k")

    # ---- helpers ---------------------------------------------------------------------------

    def import_asset(self, path, mime, project_id):
        with open(path, "rb") as source:
            data = base64.b64encode(source.read()).decode()
        return self.ok("assets.import", {"name": os.path.basename(path), "mime": mime,
                                         "base64": data, "projectId": project_id})

    def show_in_inspector(self, asset, element):
        """Puts the asset on the canvas from the asset browser, selects its node and answers the
        CSS of its player in the inspector."""
        self.click('button.tab[data-view="assets"]')
        card = f'.asset-card[data-asset-id="{asset["id"]}"]'
        self.click_when_there(card)
        count = len(self.scene()["nodes"])
        self.click_button("Add to canvas", f"//article[@data-asset-id='{asset['id']}']")
        node = self.wait_for_nodes(count + 1)["nodes"][-1]
        self.click('button.tab[data-view="canvas"]')
        self.js(EDITOR + "view.select({kind: 'node', id: arguments[0]});", node["id"])
        player = f".media-preview {element}"
        wait_until(lambda: self.js("return !!document.querySelector(arguments[0]);", player),
                   what=f"the {element} in the inspector")
        return player

    def play_and_seek(self, player, target):
        seen = self.session.async_script(PLAY_AND_SEEK, player, target)
        self.assertNotIn("failed", seen, f"{player}: {seen}")
        self.assertGreater(seen["beforeSeek"], 0.2)
        self.assertGreaterEqual(seen["seekedAt"], target - 0.15)
        self.assertGreater(seen["afterSeek"], target + 0.2)
        return seen

    # ---- tests -----------------------------------------------------------------------------

    def test_video_and_audio_from_the_asset_scheme_play_and_seek(self):
        project_id = self.create_project("Media")
        video = self.import_asset(self.video, "video/webm", project_id)
        audio = self.import_asset(self.audio, "audio/mpeg", project_id)

        # The asset browser shows a frame of the video as its thumbnail.
        self.click('button.tab[data-view="assets"]')
        thumb = f'.asset-card[data-asset-id="{video["id"]}"] .thumb img'
        size = wait_until(lambda: self.js(
            "const frame = document.querySelector(arguments[0]);"
            "return frame && frame.complete && frame.naturalWidth > 0 &&"
            " [frame.naturalWidth, frame.naturalHeight];", thumb), what="the video thumbnail's frame")
        self.assertEqual(size, [160, 120])
        self.shoot("assets-video")

        player = self.show_in_inspector(video, "video")
        self.play_and_seek(player, 1.5)
        self.shoot("canvas-video")
        player = self.show_in_inspector(audio, "audio")
        self.play_and_seek(player, 1.5)

    def test_the_asset_browser_previews_pictures_and_plays_video_and_audio(self):
        project_id = self.create_project("Previews")
        video = self.import_asset(self.video, "video/webm", project_id)
        audio = self.import_asset(self.audio, "audio/mpeg", project_id)
        self.click('button.tab[data-view="assets"]')
        for asset, element in ((video, "video"), (audio, "audio")):
            self.click_when_there(f'.asset-card[data-asset-id="{asset["id"]}"] .thumb.previewable')
            player = f'.asset-preview[data-asset-id="{asset["id"]}"] {element}'
            wait_until(lambda: self.js("return !!document.querySelector(arguments[0]);", player),
                       what=f"the {element} previewed in the asset browser")
            self.play_and_seek(player, 1.5)
            self.shoot(f"assets-preview-{element}")
            self.keys("\uE00C")  # Escape
            wait_until(lambda: not self.js("return !!document.querySelector('.asset-preview');"),
                       what="the preview closed")
        # A sound is a tile of its own, not a grey word.
        self.assertTrue(self.js("return !!document.querySelector(arguments[0]);",
                                f'.asset-card[data-asset-id="{audio["id"]}"] .audio-tile'))

    def test_agents_say_which_can_run_and_refresh_finds_one_installed_meanwhile(self):
        fakes = {"gemini": "#!/bin/sh\nprintf 'pong: %s' \"$2\"\n",
                 "qwen": "#!/bin/sh\necho 'quota exhausted' >&2\nexit 3\n"}
        for name in fakes:
            if shutil.which(name):
                self.skipTest(f"{name} is installed on this machine")
        self.click('button.tab[data-view="agents"]')
        card = '.agent-card[data-agent-id="{}"]'
        self.click_when_there(card.format("pelm"))
        self.assertEqual(self.js("return document.querySelector(arguments[0]).dataset.runnable;",
                                 card.format("pelm")), "false")
        self.assertIn("Built into Pelm", self.session.text(self.session.find(card.format("pelm"))))
        for name in fakes:
            self.assertEqual(self.js("return document.querySelector(arguments[0]).dataset.runnable;",
                                     card.format(name)), "false")

        # Installed while the program runs: Refresh finds them.
        folder = os.path.join(os.environ["HOME"], ".local", "bin")
        os.makedirs(folder, exist_ok=True)
        for name, script in fakes.items():
            path = os.path.join(folder, name)
            with open(path, "w") as out:
                out.write(script)
            os.chmod(path, stat.S_IRWXU)
        self.click_button("Refresh", "//div[contains(@class,'agents-view')]")
        wait_until(lambda: all(self.js(
            "const found = document.querySelector(arguments[0]);"
            "return !!found && found.dataset.runnable === 'true';", card.format(name))
            for name in fakes), what="the new agents")
        wait_until(lambda: self.js("return Array.from(document.querySelectorAll("
                                   "'select[name=\"agent\"] option')).map((o) => o.value);")
                   == ["gemini", "qwen"], what="the agents that can run offered")

        def run(agent_id):
            self.js("const select = document.querySelector('select[name=\"agent\"]');"
                    "select.value = arguments[0];", agent_id)
            self.type_into('textarea[name="agent-prompt"]', "ping")
            self.click(".agents-view form button.primary")
            wait_until(lambda: not self.js(
                "return document.querySelector('.agents-view form button.primary').disabled;"),
                what="the run to end")

        run("gemini")
        answer = self.session.wait_for_text_containing("pre.answer", "pong:")
        self.assertIn("ping", answer)

        # A failed run leaves no empty answer box: a sentence, with the code in the details.
        run("qwen")
        error = wait_until(lambda: self.js(
            "const line = document.querySelectorAll('.agents-view .error-line')[1];"
            "return !line.hidden && line.innerText;"), what="the run's error")
        self.assertIn("exit code 3", error)
        self.assertIn("agent_cli_failed:3:quota exhausted", self.js(
            "return document.querySelector('.agents-view .error-line .details').textContent;"))
        self.assertTrue(self.js("return document.querySelector('pre.answer').hidden;"))
        self.shoot("agents")


load_tests = web_e2e.own_tests(MediaTest)

if __name__ == "__main__":
    web_e2e.main()
