"""End-to-end tests of the GTK platform through the probe program, driven by WebKitWebDriver.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  probe_e2e.py --binary <pelm_e2e_probe> --artifacts <folder for screenshots and logs>
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402

OPTIONS = None


def _serve_other_origin_page(handler):
    body = b"<!doctype html><title>Elsewhere</title><p>A page of another origin.</p>"
    handler.send_response(200)
    handler.send_header("Content-Type", "text/html; charset=utf-8")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class ProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OPTIONS.artifacts, exist_ok=True)
        started = time.monotonic()
        cls.driver = webdriver.Driver(log_path=os.path.join(OPTIONS.artifacts, "driver.log"))
        try:
            cls.session = cls.driver.session(OPTIONS.binary, ["--pelm-automation"])
            cls.session.wait_for_text("#title")
        except Exception:
            cls.driver.close()
            raise
        print(f"session ready after {time.monotonic() - started:.2f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.driver.close()

    def invoke(self, command, payload=None):
        """Calls the host from the page; answers {"ok": value} or {"error": text}."""
        return self.session.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.pelm.invoke('desktop_invoke', {request: {command: arguments[0],"
            " payload: arguments[1]}})"
            ".then((ok) => done({ok}), (error) => done({error}));",
            command, payload)

    def test_click_calls_the_host_and_shows_its_answer(self):
        session = self.session
        session.click(session.find("#echo"))
        answer = session.wait_for_text("#answer")
        self.assertEqual(json.loads(answer), {"echo": {"text": "héllo"}, "window": "main"})
        png = session.screenshot(os.path.join(OPTIONS.artifacts, "main-after-echo.png"))
        self.assertTrue(png.startswith(b"\x89PNG"))

    def test_a_failure_rejects_the_promise_with_its_text(self):
        session = self.session
        session.click(session.find("#fail"))
        self.assertEqual(session.wait_for_text("#error"), "echo_failed")
        self.assertEqual(self.invoke("fail"), {"error": "echo_failed"})

    def test_answers_keep_their_json_values(self):
        cases = [None, 0, -1.5, "", "a\"b\\c\u2028", [1, [2]], {"b": 1, "a": {"x": None}}]
        for payload in cases:
            with self.subTest(payload=payload):
                answer = self.invoke("echo", payload)
                self.assertEqual(answer, {"ok": {"echo": payload, "window": "main"}})

    def test_module_scripts_run_and_inline_scripts_are_refused(self):
        flags = self.session.script(
            "return [document.documentElement.dataset.module || null,"
            " document.documentElement.dataset.inline || null, location.origin];")
        self.assertEqual(flags, ["ran", None, "pelm-app://localhost"])

    def test_events_reach_the_windows_that_may_hear_them(self):
        session = self.session
        self.assertEqual(self.invoke("open", "project-canvas-p1"), {"ok": {"opened": True}})
        self.assertEqual(self.invoke("open", "prompt-follower"), {"ok": {"opened": True}})
        main = session.call("GET", "/window")
        listens = {}
        try:
            for handle in session.windows():
                session.switch_to(handle)
                session.wait_for_text("#title")
                listens[session.script("return location.search;")] = session.script(
                    "try { window.pelm.listen('probe://event', () => {}); return 'listening'; }"
                    " catch (error) { return error; }")
        finally:
            session.switch_to(main)
        self.assertEqual(listens, {"": "listening", "?window=project-canvas-p1": "listening",
                                   "?window=prompt-follower": "event_listen_not_allowed"})
        self.assertEqual(self.invoke("emit", {"n": 1}), {"ok": None})
        expected = 'probe://event {"n":1}'
        self.assertIn(expected, self.session.wait_for_text_containing("#events", expected))

    def test_pages_of_another_origin_get_no_bridge_and_no_answer(self):
        session = self.session
        # What a document sees of the bridge: window.pelm, and an answer to a message sent
        # straight on the channel (the host checks the sender's origin and key too).
        seen = (
            "const done = arguments[arguments.length - 1];"
            "const handlers = window.webkit && window.webkit.messageHandlers;"
            "const channel = handlers && handlers.pelm;"
            "const bridge = typeof window.pelm;"
            "if (!channel) { done({bridge, origin: location.origin}); return; }"
            "channel.postMessage({name: 'desktop_invoke',"
            " args: JSON.stringify({request: {command: 'echo', payload: 1}})})"
            ".then((text) => done({bridge, origin: location.origin, answer: JSON.parse(text)}),"
            " (error) => done({bridge, origin: location.origin, error: String(error)}));")
        handler = type("Page", (http.server.BaseHTTPRequestHandler,), {
            "do_GET": _serve_other_origin_page, "log_message": lambda *args: None})
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        serving = threading.Thread(target=server.serve_forever, daemon=True)
        serving.start()
        other = f"http://127.0.0.1:{server.server_address[1]}"
        try:
            for url, origin in (("about:blank", "null"), (other + "/page.html", other)):
                with self.subTest(url=url):
                    session.go_to(url)
                    self.assertEqual(session.async_script(seen), {
                        "bridge": "undefined", "origin": origin,
                        "answer": {"error": "invoke_origin_not_allowed"}})
        finally:
            session.go_to("pelm-app://localhost/index.html")
            session.wait_for_text("#title")
            server.shutdown()
            server.server_close()
        self.assertEqual(self.invoke("echo", 1), {"ok": {"echo": 1, "window": "main"}})

    def test_a_frame_gets_no_answer_whatever_its_origin(self):
        # The channel is there in every frame; only the top frame's bridge is answered.
        answer = self.session.async_script(
            "const done = arguments[arguments.length - 1];"
            "const frame = document.createElement('iframe');"
            "document.body.appendChild(frame);"
            "const handlers = frame.contentWindow.webkit"
            " && frame.contentWindow.webkit.messageHandlers;"
            "const channel = handlers && handlers.pelm;"
            "if (!channel) { frame.remove(); done({missing: true}); return; }"
            "channel.postMessage({name: 'desktop_invoke',"
            " args: JSON.stringify({request: {command: 'echo', payload: 1}})})"
            ".then((text) => done({answer: JSON.parse(text)}),"
            " (error) => done({error: String(error)}))"
            ".finally(() => frame.remove());")
        self.assertEqual(answer, {"answer": {"error": "invoke_origin_not_allowed"}})
        self.assertEqual(self.invoke("echo", 1), {"ok": {"echo": 1, "window": "main"}})

    def test_navigation_elsewhere_and_new_windows_are_refused(self):
        session = self.session
        opened = session.script("return window.open('https://example.invalid/') === null;")
        self.assertTrue(opened)
        session.script("location.href = 'https://example.invalid/';")
        time.sleep(0.3)
        self.assertEqual(session.script("return location.href;"), "pelm-app://localhost/index.html")

    def test_a_second_start_hands_its_arguments_over_and_ends(self):
        second = subprocess.run([OPTIONS.binary, "--pelm-open-canvas=p1", "zwei wörter"],
                                capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        expected = ("probe://second-start "
                    + json.dumps([OPTIONS.binary, "--pelm-open-canvas=p1", "zwei wörter"],
                                 ensure_ascii=False, separators=(",", ":")))
        self.assertIn(expected, self.session.wait_for_text_containing("#events", expected))

    def test_closing_the_main_window_without_a_tray_host_keeps_it_reachable(self):
        self.assertEqual(self.invoke("state"), {"ok": {"visible": True, "trayHost": False}})
        self.assertEqual(self.invoke("close"), {"ok": None})
        # Minimised rather than hidden: the window is still there and still answers.
        self.assertEqual(self.invoke("state"), {"ok": {"visible": True, "trayHost": False}})

    def test_windows_carry_the_application_identifier_as_their_class(self):
        if shutil.which("xwininfo") is None:
            self.skipTest("xwininfo (x11-utils) is not installed")
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                              timeout=10, check=True).stdout
        self.assertIn('"Probe": ("com.pelm.e2e-probe" "com.pelm.e2e-probe")', tree)

    def test_asset_scheme_serves_files_and_byte_ranges(self):
        folder = tempfile.mkdtemp(prefix="pelm-e2e-asset-")
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "clip.mp4")
        with open(path, "wb") as out:
            out.write(b"0123456789")
        fifo = os.path.join(folder, "pipe.mp4")
        os.mkfifo(fifo)  # nobody writes to it: opening it must not wait for a writer
        fetch = (
            "const done = arguments[arguments.length - 1];"
            "fetch('asset://localhost/' + encodeURIComponent(arguments[0]),"
            "      arguments[1] ? {headers: {Range: arguments[1]}} : {})"
            ".then(async (r) => done([r.status, await r.text(),"
            " r.headers.get('Content-Range'), r.headers.get('Content-Type'),"
            " r.headers.get('Content-Length'), r.headers.get('Accept-Ranges')]),"
            " (e) => done(['failed', String(e)]));")
        # The answers a media player relies on: status, type, length, the range served.
        for asked, range_header, expected in [
            (path, None, [200, "0123456789", None, "video/mp4", "10", "bytes"]),
            (path, "bytes=0-", [206, "0123456789", "bytes 0-9/10", "video/mp4", "10", "bytes"]),
            (path, "bytes=2-5", [206, "2345", "bytes 2-5/10", "video/mp4", "4", "bytes"]),
        ]:
            with self.subTest(path=asked, range=range_header):
                self.assertEqual(self.session.async_script(fetch, asked, range_header), expected)
        cases = [
            (path, "bytes=7-", [206, "789", "bytes 7-9/10", "video/mp4"]),
            (path, "bytes=-3", [206, "789", "bytes 7-9/10", "video/mp4"]),
            (path, "bytes=10-", [416, "", "bytes */10", "text/plain; charset=utf-8"]),
            (folder + "/../" + os.path.basename(folder) + "/clip.mp4", None,
             [403, "asset_protocol_path_rejected", None, "text/plain; charset=utf-8"]),
            ("clip.mp4", None, [403, "asset_protocol_path_rejected", None,
                                "text/plain; charset=utf-8"]),
            (folder, None, [403, "asset_not_regular_file", None, "text/plain; charset=utf-8"]),
            (fifo, None, [403, "asset_not_regular_file", None, "text/plain; charset=utf-8"]),
            (path + ".missing", None, [404, "asset_file_not_found", None,
                                       "text/plain; charset=utf-8"]),
        ]
        for asked, range_header, expected in cases:
            with self.subTest(path=asked, range=range_header):
                self.assertEqual(self.session.async_script(fetch, asked, range_header)[:4],
                                 expected)


def main():
    global OPTIONS
    OPTIONS, argv = webdriver.test_options()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
