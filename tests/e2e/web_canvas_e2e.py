"""End-to-end tests of how the canvas reads, in the real program, driven by WebKitWebDriver: a
board of notes, media, a slot and edges, with an edge under the pointer and one selected,
media added from the asset browser, the zoom shown and reset, and the side panels at the
smallest window. Screenshots of the board at 1,080 x 680 and at 1,440 x 920 are kept.

Run by run_headless.sh (Xvfb and a private D-Bus session):
  web_canvas_e2e.py --binary <pelm-desktop> --artifacts <folder for screenshots and logs>

The program, its scratch folders and the helpers are those of web_e2e.py; only the tests
written here run.
"""

import base64
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_e2e  # noqa: E402
from webdriver import wait_until  # noqa: E402
from web_e2e import COMMAND, EDITOR, PIXEL_AT  # noqa: E402
from web_slots_e2e import STATES  # noqa: E402
from web_fake_remote import png  # noqa: E402

# The boxes of the scene's nodes as the viewport shows them, by id.
SCREEN_BOXES = EDITOR + """
const rect = view.canvas.getBoundingClientRect();
const out = {};
for (const entry of view.visibleNodes()) {
  const box = entry.box;
  out[entry.node.id] = [rect.left + view.camera.x + box.x * view.camera.zoom,
                        rect.top + view.camera.y + box.y * view.camera.zoom,
                        box.width * view.camera.zoom, box.height * view.camera.zoom];
}
return out;
"""


def overlap(a, b):
    return (a["position"]["x"] < b["position"]["x"] + b["size"]["width"]
            and b["position"]["x"] < a["position"]["x"] + a["size"]["width"]
            and a["position"]["y"] < b["position"]["y"] + b["size"]["height"]
            and b["position"]["y"] < a["position"]["y"] + a["size"]["height"])


class CanvasTest(web_e2e.WebTest):
    def command(self, command):
        self.assertIs(self.session.async_script(COMMAND, command), True, command)

    def note(self, node_id, x, y, title, text, width=220, height=120, kind="note"):
        self.command({"type": "node.create", "node": {
            "id": node_id, "type": kind, "title": title, "position": {"x": x, "y": y},
            "size": {"width": width, "height": height}, "zIndex": 0, "data": {"text": text}}})

    def edge(self, edge_id, source, target):
        self.command({"type": "edge.create", "edge": {
            "id": edge_id, "from": {"nodeId": source, "portId": None},
            "to": {"nodeId": target, "portId": None}}})

    def move_pointer(self, x, y):
        self.pointer_actions({"type": "pointerMove", "x": int(x), "y": int(y), "duration": 0})

    def pointer_actions(self, *actions):
        self.session.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": list(actions)}]})

    def set_window(self, width, height):
        self.session.call("POST", "/window/rect", {"width": width, "height": height})
        wait_until(lambda: self.js("return [window.innerWidth, window.innerHeight];")
                   == [width, height], what=f"a window of {width} x {height}")

    def panels(self):
        return self.js("const out = {}; document.querySelectorAll('.side-panel')"
                       ".forEach((panel) => { if (panel.offsetParent) out[panel.dataset.panel] ="
                       " panel.dataset.open; }); return out;")

    def stage_width(self):
        return self.js("return document.querySelector('.canvas-view .stage')"
                       ".getBoundingClientRect().width;")

    def clear_toasts(self):
        self.js("document.querySelectorAll('.toast').forEach((item) => item.remove());")

    def test_media_added_from_the_asset_browser_go_to_free_spots_near_the_centre(self):
        self.create_project("Placed")
        picture = self.ok("assets.import", {
            "name": "placed.png", "mime": "image/png",
            "base64": base64.b64encode(png(160, 120, (240, 160, 60))).decode()})
        self.click('button.tab[data-view="assets"]')
        card = f"//article[contains(@class,'asset-card') and @data-asset-id='{picture['id']}']"
        wait_until(lambda: self.js("return !!document.evaluate(arguments[0], document, null,"
                                   " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;",
                                   card), what="the asset card")
        for count in range(1, 5):
            if count > 1:
                self.click('button.tab[data-view="assets"]')
            self.click_button("Add to canvas", card)
            self.wait_for_nodes(count)
        nodes = self.scene()["nodes"]
        for i, a in enumerate(nodes):
            for b in nodes[i + 1:]:
                self.assertFalse(overlap(a, b), f"{a['position']} and {b['position']} overlap")
        # The first one sits at the centre of the view, the others around it.
        centre = self.js(EDITOR + "return view.centre();")
        first = nodes[0]
        self.assertAlmostEqual(first["position"]["x"] + first["size"]["width"] / 2, centre["x"], delta=1)
        self.assertAlmostEqual(first["position"]["y"] + first["size"]["height"] / 2, centre["y"], delta=1)

    def test_a_board_reads_at_every_zoom_and_at_the_smallest_window(self):
        self.create_project("Board")
        self.note("brief", 0, 0, "Brief", "A poster for the spring fair: bright colours, a big sun "
                  "and the date in bold letters across the top.", width=200)
        self.note("style", 0, 180, "Style notes", "Flat shapes, paper texture, no gradients.",
                  width=200)
        self.note("between", 270, 10, "Between", "A note the edge crosses.", width=80, height=100)
        self.note("poster", 420, -10, "Poster", "", height=140, kind="prompt")
        self.note("caption", 430, 260, "Caption", "Spring fair, 21 March", width=200)
        self.edge("e-brief", "brief", "poster")
        self.edge("e-style", "style", "poster")
        self.edge("e-caption", "caption", "poster")
        self.wait_for_nodes(5)
        # The edge from Brief to Poster runs straight across the note between them, above it,
        # and its arrowhead lies just outside the target's border, not under it (looked at
        # before a picture of the asset scheme makes the canvas's pixels unreadable).
        self.set_camera(40, 120, 1)
        self.assertNotEqual(self.js(PIXEL_AT, 310, 60), "#ffffff",
                            "the edge is hidden under the note it crosses")
        self.assertNotIn(self.js(PIXEL_AT, 416, 60), ("#ffffff", "#f6f7fb"), "no arrowhead")

        picture = self.ok("assets.import", {
            "name": "sun.png", "mime": "image/png",
            "base64": base64.b64encode(png(160, 112, (250, 190, 70))).decode()})
        self.command({"type": "node.create", "node": {
            "id": "sun", "type": "image", "title": "sun.png", "position": {"x": 720, "y": 4},
            "size": {"width": 160, "height": 112}, "zIndex": 0,
            "data": {"assetId": picture["id"], "mime": "image/png", "name": "sun.png"}}})
        self.edge("e-poster", "poster", "sun")
        self.wait_for_nodes(6)
        # A slot on the poster (a draft, shown with its state), once the slot board follows
        # this project (it drops the drafts of the project before).
        wait_until(lambda: self.js(EDITOR + "return document.querySelector('.editor').pelmSlots"
                                   ".projectId === view.scene.projectId;"), what="the slot board")
        self.js(EDITOR + "view.select({kind: 'node', id: 'poster'});")
        self.click_button("Add generation slot", "//section[contains(@class,'slot-panel')]")
        wait_until(lambda: (self.js(STATES) or {}).get("poster"), what="the slot's state")
        wait_until(lambda: self.js(EDITOR + "return !!view.options.media(view.scene.nodes[5]);"),
                   what="the picture")

        # Hovering the edge from Caption and selecting the one to the picture.
        self.set_camera(30, 50, 0.92)
        boxes = self.js(SCREEN_BOXES)
        caption, poster = boxes["caption"], boxes["poster"]
        self.move_pointer(caption[0] + caption[2] / 2, (caption[1] + poster[1] + poster[3]) / 2)
        wait_until(lambda: self.js(EDITOR + "return view.hover && view.hover.id;") == "e-caption",
                   what="the edge under the pointer")
        self.js(EDITOR + "view.select({kind: 'edge', id: 'e-poster'});")
        self.clear_toasts()
        self.shoot("board-1440")

        # A node under the pointer shows its connect handle; drawing an edge from it shows the
        # node it would connect to and where it would attach.
        caption, sun = boxes["caption"], boxes["sun"]
        self.move_pointer(caption[0] + caption[2] / 2, caption[1] + caption[3] / 2)
        wait_until(lambda: self.js(EDITOR + "return view.hover && view.hover.id;") == "caption",
                   what="the node under the pointer")
        handle = (caption[0] + caption[2], caption[1] + caption[3] / 2)
        self.move_pointer(*handle)
        wait_until(lambda: self.js(EDITOR + "return view.hover && view.hover.kind;") == "handle",
                   what="the connect handle under the pointer")
        self.pointer_actions({"type": "pointerDown", "button": 0},
                             {"type": "pointerMove", "x": int(handle[0] + 40), "y": int(handle[1]),
                              "duration": 20},
                             {"type": "pointerMove", "x": int(sun[0] + sun[2] / 2),
                              "y": int(sun[1] + sun[3] / 2), "duration": 20})
        wait_until(lambda: self.js(EDITOR + "return view.gesture && view.gesture.targetId;") == "sun",
                   what="the edge's target")
        self.shoot("board-connecting")
        self.pointer_actions({"type": "pointerUp", "button": 0})
        self.session.call("DELETE", "/actions")
        edges = wait_until(lambda: (lambda s: s if len(s["edges"]) == 5 else None)(self.scene()),
                           what="the new edge")["edges"]
        self.assertEqual((edges[-1]["from"]["nodeId"], edges[-1]["to"]["nodeId"]), ("caption", "sun"))

        # The zoom is shown and a click on it goes back to 100%.
        zoom_shown = "return document.querySelector('.zoom-level').textContent;"
        self.click('.zoom-controls button[title="Zoom out"]')
        wait_until(lambda: self.js(zoom_shown) == "74%", what=f"74% shown, not {self.js(zoom_shown)}")
        self.click(".zoom-level")
        self.assertEqual(self.js(EDITOR + "return view.camera.zoom;"), 1)
        wait_until(lambda: self.js(zoom_shown) == "100%", what="100% shown")

        # Titles stay readable when zoomed out: labels at the two lower levels of detail.
        for zoom, name in ((0.6, "board-60"), (0.3, "board-30"), (0.12, "board-12")):
            self.set_camera(60, 160, zoom)
            self.shoot(name)

        # The smallest window: the generation panel gives way, the canvas keeps its room.
        wide = self.stage_width()
        self.set_window(1080, 680)
        try:
            wait_until(lambda: self.panels() == {"generation": "false", "inspector": "true"},
                       what=f"the generation panel collapsed, not {self.panels()}")
            narrow = self.stage_width()
            print(f"canvas width: {wide:.0f} px at 1,440 x 920, {narrow:.0f} px at 1,080 x 680",
                  file=sys.stderr)
            self.assertGreaterEqual(narrow, 700)
            self.js(EDITOR + "view.fitScene();")
            self.wait_planned()
            self.shoot("board-1080")
            # Opened by hand, it stays open; closed again, the canvas has its room back.
            self.click('.side-panel[data-panel="generation"] .panel-rail')
            wait_until(lambda: self.panels()["generation"] == "true", what="the panel opened")
            self.click('.side-panel[data-panel="generation"] .panel-hide')
            wait_until(lambda: self.panels()["generation"] == "false", what="the panel closed")
        finally:
            self.js("const panel = document.querySelector('.side-panel[data-panel=\"generation\"]')"
                    ".pelmPanel; panel.forget(); return true;")
            self.set_window(1440, 920)
        wait_until(lambda: self.panels() == {"generation": "true", "inspector": "true"},
                   what="both panels open again")
        self.assertAlmostEqual(self.stage_width(), wide, delta=2)


load_tests = web_e2e.own_tests(CanvasTest)

if __name__ == "__main__":
    web_e2e.main()
