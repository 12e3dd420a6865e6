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
import time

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


# A frame drawn now on a canvas of the view's size (as PIXEL_AT draws it): `drawn` holds the
# texts it writes, in drawing order ({text, x, y, width, align}, viewport units).
DRAWN_FRAME = EDITOR + """
const probe = document.createElement('canvas');
probe.width = view.canvas.width;
probe.height = view.canvas.height;
const context = probe.getContext('2d');
const drawn = [];
const fillText = context.fillText.bind(context);
context.fillText = (text, x, y, ...rest) => {
  drawn.push({text: String(text), x, y, width: context.measureText(String(text)).width,
              align: context.textAlign});
  fillText(text, x, y, ...rest);
};
const own = view.context;
view.context = context;
try {
  view.draw();
} finally {
  view.context = own;
}
"""

# The texts a frame drawn now writes on the canvas, in drawing order.
DRAWN_TEXTS = DRAWN_FRAME + "return drawn.map((item) => item.text);"


# The text the generation panel's model list shows, how wide it is drawn in the list's font and
# the room the list has for it, and the line under the list.
MODEL_BOX = """
const select = document.querySelector('.generation-panel select[name="model"]');
const style = getComputedStyle(select);
const context = document.createElement('canvas').getContext('2d');
context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
const text = select.options[select.selectedIndex].text;
return {state: select.dataset.state, text, width: context.measureText(text).width,
        room: select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
        note: document.querySelector('.generation-panel .model-note').innerText.trim()};
"""

# Holds the host's answers to the editor's edits until released: release(false) lets the held
# edits through, release(true) has the host refuse them.
HOLD_EDITS = """
const kept = document.querySelector('.editor').pelmEditor.kept;
const host = kept.host;
const held = [];
window.heldEdits = {
  held,
  release(refuse) {
    for (const go of held.splice(0)) go(refuse);
  },
  stop() {
    kept.host = host;
  },
};
kept.host = {...host, apply: (payload) => new Promise((resolve, reject) => {
  held.push((refuse) => (refuse ? reject('scene_refused_by_the_test') : resolve(host.apply(payload))));
})};
return true;
"""

# The colours of a square of 7 x 7 pixels around a world point, in a frame drawn now (as
# PIXEL_AT draws it).
PIXELS_AROUND = PIXEL_AT.replace(
    "const [r, g, b] = probe.getContext('2d').getImageData(x, y, 1, 1).data;\n"
    "return '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');",
    "return Array.from(probe.getContext('2d').getImageData(x - 3, y - 3, 7, 7).data);")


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
        # The view keeps the centre it had; when its room is taken, it follows the new node.
        for count in range(1, 5):
            if count > 1:
                self.click('button.tab[data-view="assets"]')
            self.click_button("Add to canvas", card)
            added = self.wait_for_nodes(count)["nodes"][-1]
            self.click('button.tab[data-view="canvas"]')
            self.assertTrue(self.on_screen(added["id"]), f"{added['position']} is not in view")
            if count == 1:
                centre = self.js(EDITOR + "return view.centre();")
        nodes = self.scene()["nodes"]
        for i, a in enumerate(nodes):
            for b in nodes[i + 1:]:
                self.assertFalse(overlap(a, b), f"{a['position']} and {b['position']} overlap")
        # The first one sits at the centre of the view, the others around it.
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
        # A generation the program did not live to see answered (saved waiting, no request of
        # this run answers for it): its node says it was interrupted, at every zoom.
        self.command({"type": "node.create", "node": {
            "id": "clock", "type": "image", "title": "Generating: a silent clock",
            "position": {"x": 560, "y": 420}, "size": {"width": 200, "height": 120}, "zIndex": 0,
            "data": {"text": "a silent clock", "pending": True,
                     "request": {"model": "", "kind": "image", "prompt": "a silent clock"}}}})
        self.wait_for_nodes(7)
        wait_until(lambda: ((self.js(STATES) or {}).get("clock") or {}).get("state") == "interrupted",
                   what="the interrupted request")
        # Beside it a larger node with a plain title: zoomed out, their labels would cover each
        # other, and the clock's, which says its request stopped, is the one drawn.
        self.note("bell", 780, 400, "a cracked bell", "", width=280, height=200, kind="image")
        self.wait_for_nodes(8)
        # Two more interrupted side by side with the clock, whose names differ from the clock's
        # and from each other only at their end: at every zoom each of the three still says it
        # stopped and which it is.
        for node_id, x in (("dawn", 100), ("dusk", 330)):
            self.command({"type": "node.create", "node": {
                "id": node_id, "type": "image", "title": f"Generating: a silent clock at {node_id}",
                "position": {"x": x, "y": 420}, "size": {"width": 200, "height": 120}, "zIndex": 0,
                "data": {"text": f"a silent clock at {node_id}", "pending": True,
                         "request": {"model": "", "kind": "image",
                                     "prompt": f"a silent clock at {node_id}"}}}})
        self.wait_for_nodes(10)
        wait_until(lambda: all(((self.js(STATES) or {}).get(node_id) or {}).get("state") == "interrupted"
                               for node_id in self.STOPPED), what="the three interrupted requests")

        # Hovering the edge from Caption and selecting the one to the picture.
        self.set_camera(30, 50, 0.92)
        boxes = self.js(SCREEN_BOXES)
        caption, poster = boxes["caption"], boxes["poster"]
        self.move_pointer(caption[0] + caption[2] / 2, (caption[1] + poster[1] + poster[3]) / 2)
        wait_until(lambda: self.js(EDITOR + "return view.hover && view.hover.id;") == "e-caption",
                   what="the edge under the pointer")
        self.js(EDITOR + "view.select({kind: 'edge', id: 'e-poster'});")
        self.clear_toasts()
        # Not logged in, the generation panel's model list says so in a text it holds whole (the
        # list's arrow takes about 20 px of its room), and the line under it says what to do.
        box = wait_until(lambda: (lambda b: b if b["state"] == "signed-out" else None)(
            self.js(MODEL_BOX)), what="the model list of no session")
        print(f"model list: {box}", file=sys.stderr)
        self.assertLessEqual(box["width"] + 20, box["room"], box)
        self.assertEqual(box["note"], "Log in under Settings to load the models.")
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

        # Titles stay readable when zoomed out: labels at the two lower levels of detail. The
        # interrupted request's node says so in its title and, where no state is drawn, in its
        # label.
        self.set_camera(-400, -300, 1)
        self.assert_interrupted_shown(1)
        for zoom, name in ((0.6, "board-60"), (0.4, "board-40"), (0.3, "board-30"), (0.15, "board-15"),
                           (0.12, "board-12"), (0.05, "board-5")):
            self.set_camera(60, 160, zoom)
            self.assert_interrupted_shown(zoom)
            self.assert_stopped_told_apart(zoom)
            self.shoot(name)
        # Up close the three stopped requests show their badges, and no title runs under one.
        for zoom in (0.75, 1):
            self.set_camera(-40 * zoom, 40 - 400 * zoom, zoom)
            self.assert_stopped_told_apart(zoom)
            self.shoot(f"board-stopped-{round(zoom * 100)}")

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
            self.assert_interrupted_shown("the fit")
            self.assert_stopped_told_apart("the fit")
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

    # The nodes of the board whose requests were interrupted, by the end of the name that tells
    # each from the others.
    STOPPED = {"clock": "clock", "dawn": "dawn", "dusk": "dusk"}

    # The texts a frame drawn now writes on the canvas (DRAWN_FRAME), the boxes of the nodes in
    # view and the zoom.
    DRAWN_PLACES = DRAWN_FRAME + """
const {x: cx, y: cy, zoom} = view.camera;
const boxes = {};
for (const {node, box} of view.visibleNodes()) {
  boxes[node.id] = [cx + box.x * zoom, cy + box.y * zoom, box.width * zoom, box.height * zoom];
}
return {drawn, boxes, zoom, width: view.width};
"""

    def assert_stopped_told_apart(self, zoom):
        """Each interrupted node says that it stopped and which it is: in a label on it (always
        when zoomed out) or in its band beside its state badge; no title runs under a badge."""
        frame = self.js(self.DRAWN_PLACES)
        drawn, camera_zoom = frame["drawn"], frame["zoom"]
        band = round(min(22, max(11, 13 * camera_zoom)) * 2)
        told = {}
        for node_id, end in self.STOPPED.items():
            x, y, w, h = frame["boxes"][node_id]
            # A label lies across its node, on it or at most three rows off it, and inside the
            # view, read whole.
            labels = [t["text"] for t in drawn
                      if t["align"] == "center" and t["text"].startswith("Interrupted: ")
                      and t["text"].endswith(end) and abs(t["y"] - (y + h / 2)) <= h / 2 + 45
                      and t["x"] - t["width"] / 2 <= x + w and t["x"] + t["width"] / 2 >= x
                      and t["x"] - t["width"] / 2 >= 0 and t["x"] + t["width"] / 2 <= frame["width"]]
            badges = [t for t in drawn if t["text"] == "interrupted"
                      and x < t["x"] < x + w and y < t["y"] < y + band]
            titles = [t for t in drawn if t["align"] != "center" and x < t["x"] < x + w / 2
                      and y < t["y"] < y + band and t is not (badges or [None])[0]]
            for badge in badges:
                for title in titles:
                    self.assertLessEqual(title["x"] + title["width"], badge["x"] - 7,
                                         f"at {zoom}: {title['text']!r} runs under {node_id}'s badge")
            # Nor does a label cover a badge (its text 7 in from its left, in the middle of its
            # 16 units).
            for badge in badges:
                left, top = badge["x"] - 7, badge["y"] - 8.5
                for t in drawn:
                    if t["align"] == "center" and t["text"].startswith("Interrupted: "):
                        self.assertFalse(
                            t["x"] - t["width"] / 2 < left + badge["width"] + 14
                            and left < t["x"] + t["width"] / 2 and t["y"] - 7 < top + 16 and top < t["y"] + 7,
                            f"at {zoom}: {t['text']!r} covers {node_id}'s badge")
            if camera_zoom >= 0.45 and badges:
                labels += [t["text"] for t in titles if t["text"].endswith(end)]
            self.assertTrue(labels, f"at {zoom}: nothing tells {node_id} ({[t['text'] for t in drawn]})")
            told[node_id] = labels[0]
        print(f"at {zoom}: {told}", file=sys.stderr)
        self.assertEqual(len(set(told.values())), len(self.STOPPED), f"at {zoom}: {told}")

    def assert_interrupted_shown(self, zoom):
        texts = self.js(DRAWN_TEXTS)
        self.assertTrue(any(text.startswith("Interrupted: ") for text in texts),
                        f"at {zoom}: {texts}")
        self.assertFalse([text for text in texts if text.startswith("Generating")], f"at {zoom}")

    # ---- placement, handles, selection and what one project leaves to the next -------------

    def canvas_rect(self):
        return self.js(EDITOR + "const r = view.canvas.getBoundingClientRect();"
                       " return [r.left, r.top, r.width, r.height];")

    def on_screen(self, node_id):
        """Whether the node is drawn wholly inside the canvas."""
        left, top, width, height = self.canvas_rect()
        box = wait_until(lambda: self.js(SCREEN_BOXES).get(node_id), what=f"{node_id} drawn")
        return (box[0] >= left and box[1] >= top and box[0] + box[2] <= left + width
                and box[1] + box[3] <= top + height)

    def node(self, node_id):
        return next((n for n in self.scene()["nodes"] if n["id"] == node_id), None)

    def left_drag(self, start, end, *keys):
        """A left-button drag in viewport coordinates with `keys` held."""
        actions = {"actions": [
            {"type": "key", "id": "keyboard",
             "actions": [{"type": "keyDown", "value": key} for key in keys]
             # Let go after the button.
             + [{"type": "pause", "duration": 0}] * (5 - len(keys))
             + [{"type": "keyUp", "value": key} for key in keys]},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
             "actions": [
                 {"type": "pointerMove", "x": int(start[0]), "y": int(start[1]), "duration": 0},
                 {"type": "pointerDown", "button": 0},
                 {"type": "pointerMove", "x": int((start[0] + end[0]) / 2),
                  "y": int((start[1] + end[1]) / 2), "duration": 50},
                 {"type": "pointerMove", "x": int(end[0]), "y": int(end[1]), "duration": 50},
                 {"type": "pointerUp", "button": 0}]}]}
        try:
            self.session.call("POST", "/actions", actions)
        finally:
            self.session.call("DELETE", "/actions")

    def test_new_nodes_appear_where_the_view_is(self):
        # A small board, looked at far from where its nodes are: a new note lands in the view.
        self.create_project("In view")
        self.note("home", 0, 0, "Home", "")
        self.wait_for_nodes(1)
        self.set_camera(-14000, -3000, 1)
        added = self.add_note()
        self.assertTrue(self.on_screen(added["id"]), f"{added['position']} is not in view")
        # A board of 5,000 notes with no free spot in the view: the view follows the new note.
        project_id = self.board_project(5000)
        self.open_stored_project(project_id, 5000)
        self.wait_planned()
        self.set_camera(-7000, -4000, 1)
        camera = self.js(EDITOR + "return view.camera;")
        added = self.add_note()
        self.assertTrue(self.on_screen(added["id"]), f"{added['position']} is not in view")
        self.assertNotEqual(self.js(EDITOR + "return view.camera;"), camera, "the view stayed")
        placed = self.node(added["id"])
        crowded = [n["id"] for n in self.scene()["nodes"] if n["id"] != added["id"] and overlap(n, placed)]
        self.assertEqual(crowded, [])
        self.assertLess(abs(placed["position"]["x"] - 7000) + abs(placed["position"]["y"] - 4000), 12000)
        self.wait_planned()
        self.shoot("placed-on-a-full-board")
        # The whole board: labels over all of it, at the smallest and a large window.
        try:
            for width, height in ((1080, 680), (1920, 1080)):
                self.set_window(width, height)
                self.js(EDITOR + "view.fitScene();")
                self.wait_planned()
                self.shoot(f"overview-{width}")
        finally:
            self.set_window(1440, 920)

    def test_a_drag_moves_at_low_zoom_and_the_corner_resizes_up_close(self):
        self.create_project("Handles")
        self.note("n", 0, 0, "Handles", "")
        self.wait_for_nodes(1)
        for zoom in (0.05, 0.07, 0.2):
            self.set_camera(300, 200, zoom)
            before = self.node("n")
            box = self.js(SCREEN_BOXES)["n"]
            self.js(EDITOR + "view.select({kind: 'node', id: 'n'});")
            centre = (box[0] + box[2] / 2, box[1] + box[3] / 2)
            self.left_drag(centre, (centre[0] + 30, centre[1] + 20))
            moved = wait_until(lambda: (lambda n: n if n["position"] != before["position"] else None)(
                self.node("n")), what=f"the move at {zoom}")
            self.assertEqual(moved["size"], before["size"], f"resized at {zoom}")
        moved = self.node("n")["position"]
        self.set_camera(100 - moved["x"], 100 - moved["y"], 1)
        self.js(EDITOR + "view.select({kind: 'node', id: 'n'});")
        box = self.js(SCREEN_BOXES)["n"]
        corner = (box[0] + box[2] - 1, box[1] + box[3] - 1)
        self.left_drag(corner, (corner[0] + 60, corner[1] + 40))
        resized = wait_until(lambda: (lambda n: n if n["size"]["width"] != 220 else None)(
            self.node("n")), what="the resize")
        self.assertAlmostEqual(resized["size"]["width"], 280, delta=3)
        self.assertAlmostEqual(resized["size"]["height"], 160, delta=3)
        self.shoot("resize-handle")

    def test_a_box_selection_is_copied_pasted_moved_and_deleted_each_as_one_undo(self):
        self.create_project("Selection")
        self.note("a", 0, 0, "A", "first")
        self.note("b", 300, 0, "B", "second")
        self.note("c", 0, 300, "C", "third")
        self.edge("ab", "a", "b")
        self.edge("bc", "b", "c")
        self.wait_for_nodes(3)
        self.set_camera(100, 100, 1)
        left, top, _, _ = self.canvas_rect()
        selected = EDITOR + "return [...view.selected].sort();"
        # A box drawn from empty canvas around A and B.
        self.left_drag((left + 60, top + 60), (left + 100 + 560, top + 100 + 160))
        wait_until(lambda: self.js(selected) == ["a", "b"], what=f"A and B selected, not {self.js(selected)}")
        self.shoot("box-selected")
        # Ctrl+click adds C, and takes it out again.
        c = self.js(SCREEN_BOXES)["c"]
        ctrl, shift = "\uE009", "\uE008"
        for expected in (["a", "b", "c"], ["a", "b"]):
            self.left_drag((c[0] + 50, c[1] + 50), (c[0] + 50, c[1] + 50), ctrl)
            wait_until(lambda: self.js(selected) == expected, what=f"{expected} selected")
        # Copied and pasted at the pointer: new ids, the edge between them, the same texts.
        self.keys(ctrl, "c")
        self.move_pointer(left + 500, top + 400)
        middle = wait_until(lambda: self.js(EDITOR + "return view.pointerAt && view.pointerOrCentre();"),
                            what="the pointer over the canvas")
        self.keys(ctrl, "v")
        scene = self.wait_for_nodes(5)
        pasted = [n for n in scene["nodes"] if n["id"] not in ("a", "b", "c")]
        self.assertEqual(sorted(n["data"]["text"] for n in pasted), ["first", "second"])
        new_edges = [e for e in scene["edges"] if e["id"] not in ("ab", "bc")]
        self.assertEqual([(e["from"]["nodeId"], e["to"]["nodeId"]) for e in new_edges],
                         [(pasted[0]["id"], pasted[1]["id"])])
        wait_until(lambda: self.js(selected) == sorted(n["id"] for n in pasted), what="the paste selected")
        self.assertAlmostEqual((pasted[0]["position"]["x"] + pasted[1]["position"]["x"] + 220) / 2,
                               middle["x"], delta=2)
        self.shoot("pasted")
        # One undo takes the whole paste back.
        self.keys(ctrl, "z")
        self.wait_for_nodes(3)
        self.assertEqual(len(self.scene()["edges"]), 2)
        # Ctrl+A, a drag of one moves all, one undo; Delete removes all, one undo.
        self.js(EDITOR + "view.canvas.focus();")
        self.keys(ctrl, "a")
        wait_until(lambda: self.js(selected) == ["a", "b", "c"], what="all selected")
        a = self.js(SCREEN_BOXES)["a"]
        self.left_drag((a[0] + 100, a[1] + 60), (a[0] + 140, a[1] + 90))
        wait_until(lambda: self.node("c")["position"] == {"x": 40, "y": 330}, what="all moved")
        self.assertEqual(self.node("a")["position"], {"x": 40, "y": 30})
        self.keys(ctrl, "z")
        wait_until(lambda: [self.node(i)["position"] for i in "abc"]
                   == [{"x": 0, "y": 0}, {"x": 300, "y": 0}, {"x": 0, "y": 300}], what="one undo")
        self.keys(ctrl, "a")
        self.keys("\uE017")  # Delete
        self.wait_for_nodes(0)
        self.keys(ctrl, "z")
        self.wait_for_nodes(3)
        self.assertEqual(len(self.scene()["edges"]), 2)
        # Ctrl+D duplicates the selection; arrows nudge it, Shift further; Esc lets go.
        self.js(EDITOR + "view.selectNodes(['c']);")
        self.keys(ctrl, "d")
        scene = self.wait_for_nodes(4)
        copy = scene["nodes"][-1]
        self.assertEqual(copy["position"], {"x": 40, "y": 340})
        self.keys("\uE014")  # right
        self.keys(shift, "\uE015")  # down
        wait_until(lambda: self.node(copy["id"])["position"] == {"x": 41, "y": 350}, what="the nudges")
        self.keys("\uE00C")  # Escape
        self.assertEqual(self.js(selected), [])

    def test_the_canvas_keys_work_wherever_the_focus_is_in_the_canvas_view(self):
        self.create_project("Keys")
        self.note("k1", 0, 0, "One", "first")
        self.note("k2", 300, 0, "Two", "second")
        self.wait_for_nodes(2)
        ctrl = "\uE009"
        selected = EDITOR + "return [...view.selected].sort();"
        dirty = "return document.querySelector('.editor').dataset.dirty;"
        focus = "document.querySelector(arguments[0]).focus(); return document.activeElement.tagName;"
        # Ctrl+S from a button of the panel beside the canvas saves.
        self.assertEqual(self.js(focus, '.generation-panel button[title="Reload the catalog"]'), "BUTTON")
        self.keys(ctrl, "s")
        self.wait_saved()
        # After a click on Save (which lets the focus go), Ctrl+A selects every node at once.
        self.add_note()
        self.click(".editor .toolbar button.primary")
        self.wait_saved()
        self.keys(ctrl, "a")
        ids = sorted(n["id"] for n in self.scene()["nodes"])
        wait_until(lambda: self.js(selected) == ids, what=f"all selected, not {self.js(selected)}")
        self.shoot("keys-all-selected-after-save")
        # In a text field Ctrl+A is the field's own, and Ctrl+S still saves.
        self.add_note()
        self.js(EDITOR + "view.select({kind: 'node', id: 'k1'});")
        for field in ('.editor input[name="title"]', '.generation-panel textarea[name="prompt"]'):
            self.js("const field = document.querySelector(arguments[0]); field.focus();"
                    " field.value = 'words to select'; field.setSelectionRange(5, 5);", field)
            self.keys(ctrl, "a")
            self.assertEqual(self.js("const field = document.activeElement;"
                                     " return [field.selectionStart, field.selectionEnd];"), [0, 15])
            self.assertEqual(self.js(selected), ["k1"], field)
        self.keys(ctrl, "s")
        self.wait_saved()
        # With another view shown Ctrl+S is not the canvas's; back on the canvas (the focus on
        # its tab) it is.
        self.add_note()
        self.click('button.tab[data-view="projects"]')
        self.keys(ctrl, "s")
        time.sleep(0.5)
        self.assertEqual(self.js(dirty), "true")
        self.click('button.tab[data-view="canvas"]')
        self.keys(ctrl, "s")
        self.wait_saved()

    def test_a_note_is_written_on_the_canvas_and_the_middle_button_pans(self):
        self.create_project("Write")
        self.note("n", 0, 0, "Note", "old")
        self.wait_for_nodes(1)
        self.set_camera(100, 100, 1)
        box = self.js(SCREEN_BOXES)["n"]
        self.session.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": int(box[0] + 100), "y": int(box[1] + 60), "duration": 0},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        self.session.call("DELETE", "/actions")
        wait_until(lambda: self.js("return document.activeElement.name;") == "canvas-text",
                   what="the text field on the note")
        self.session.call("POST", f"/element/{self.session.find('textarea.canvas-text')}/value",
                          {"text": "written in place"})
        self.shoot("note-written-in-place")
        self.keys("\uE009", "\uE007")  # Ctrl+Enter
        wait_until(lambda: self.node("n")["data"]["text"] == "written in place", what="the text")
        # The middle button pans.
        left, top, width, height = self.canvas_rect()
        camera = self.js(EDITOR + "return view.camera;")
        self.session.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": int(left + width - 100), "y": int(top + height - 100), "duration": 0},
                        {"type": "pointerDown", "button": 1},
                        {"type": "pointerMove", "x": int(left + width - 160), "y": int(top + height - 130), "duration": 50},
                        {"type": "pointerUp", "button": 1}]}]})
        self.session.call("DELETE", "/actions")
        moved = wait_until(lambda: (lambda c: c if c != camera else None)(self.js(EDITOR + "return view.camera;")),
                           what="the pan")
        self.assertEqual((moved["x"] - camera["x"], moved["y"] - camera["y"]), (-60, -30))
        self.assertEqual(self.js(EDITOR + "return [!!view.gesture, view.canvas.hasPointerCapture(1)];"),
                         [False, False], "the pan is over")
        # A pan is no left drag: the note stays selected.
        self.assertEqual(self.js(EDITOR + "return [...view.selected];"), ["n"])


    def test_an_edit_is_drawn_before_the_host_answers_it(self):
        """What an edit adds or removes (a note, an edge, a deletion) is drawn while the host has
        not answered it yet, is drawn the same once it has, and goes when the host refuses it."""
        self.create_project("Ahead")
        self.note("a", 0, 0, "A", "")
        self.wait_for_nodes(1)
        self.set_camera(100, 100, 1)
        spot, middle = (400, 60), (255, 60)  # a free spot right of "a"; between the two
        blank = {where: self.js(PIXELS_AROUND, *where) for where in (spot, middle)}

        def ahead(act, where, shown, answered, *args):
            """Acts while the host's answer is held: the pixels around `where` differ from the
            blank ones when `shown`; then the answer comes (`answered` tells it came) or, when
            `answered` is None, the host refuses the edit. Answers the pixels drawn ahead."""
            self.js(EDITOR + act, *args)
            wait_until(lambda: self.js("return window.heldEdits.held.length;") == 1,
                       what="the edit held")
            drawn = self.js(PIXELS_AROUND, *where)
            self.assertEqual(drawn != blank[where], shown, act)
            self.js("window.heldEdits.release(arguments[0]);", answered is None)
            if answered is None:
                wait_until(lambda: self.js(EDITOR + "return view.expecting.length;") == 0,
                           what="the refusal")
            else:
                wait_until(answered, what=f"the host's answer to {act}")
                self.wait_planned()
            return drawn

        self.assertTrue(self.js(HOLD_EDITS))
        try:
            added = ahead("view.options.createAt({x: 400, y: 60});", spot, True,
                          lambda: len(self.scene()["nodes"]) == 2)
            note = self.scene()["nodes"][-1]["id"]
            self.assertEqual(self.js(PIXELS_AROUND, *spot), added)
            # A refused edge is drawn no more; a confirmed one stays as drawn.
            connect = "view.options.connect('a', arguments[0]);"
            ahead(connect, middle, True, None, note)
            self.assertEqual(self.js(PIXELS_AROUND, *middle), blank[middle])
            self.assertEqual(self.scene()["edges"], [])
            edge = ahead(connect, middle, True, lambda: len(self.scene()["edges"]) == 1, note)
            self.assertEqual(self.js(PIXELS_AROUND, *middle), edge)
            self.shoot("edit-confirmed")
            # The note goes at once, and its edge with it.
            self.js(EDITOR + "view.select({kind: 'node', id: arguments[0]});", note)
            ahead("view.deleteSelection();", spot, False, lambda: len(self.scene()["nodes"]) == 1)
            self.assertEqual(self.js(PIXELS_AROUND, *middle), blank[middle])
            self.assertEqual(self.js(PIXELS_AROUND, *spot), blank[spot])
        finally:
            self.js("window.heldEdits.release(false); window.heldEdits.stop();")

    def toast_texts(self):
        """The toasts shown, each as its text and, when it came more than once, " ×n"."""
        return self.js("return Array.from(document.querySelectorAll('#toasts .toast')).map((item) =>"
                       " [item.querySelector('.toast-text'), item.querySelector('.toast-count')]"
                       ".filter(Boolean).map((part) => part.textContent).join(' '));")

    def editor_state(self, name):
        return self.js("return document.querySelector('.editor').dataset[arguments[0]];", name)

    def test_a_save_in_one_window_reaches_the_other_window_of_the_project(self):
        project_id, _note, main, canvas = self.in_two_windows("Saved elsewhere")
        try:
            # The main window saves while the canvas window has nothing unsaved: the canvas window
            # shows the stored scene, and saves on from it without a conflict.
            self.session.switch_to(main)
            from_main = self.add_note()
            self.save_canvas()
            revision = self.editor_state("revision")
            self.session.switch_to(canvas)
            scene = wait_until(lambda: (lambda s: s if from_main["id"] in [n["id"] for n in s["nodes"]]
                                        else None)(self.scene()), what="the main window's node")
            self.assertEqual(len(scene["nodes"]), 2)
            self.assertIn("Updated from another window", self.toast_texts())
            self.assertEqual((self.editor_state("revision"), self.editor_state("dirty")), (revision, "false"))
            self.wait_planned()
            self.shoot("canvas-window-took-a-save")
            from_canvas = self.add_note()
            self.save_canvas()
            self.assertEqual(self.editor_state("conflict"), "false")
            # The main window, with nothing unsaved, takes the canvas window's save.
            self.session.switch_to(main)
            wait_until(lambda: from_canvas["id"] in [n["id"] for n in self.scene()["nodes"]],
                       what="the canvas window's node in the main window")
            self.assertIn("Updated from the canvas window", self.toast_texts())
            # The main window saves while the canvas window has an unsaved edit: the canvas window
            # keeps it and says at once (once) that the project was saved elsewhere.
            self.session.switch_to(canvas)
            unsaved = self.add_note()
            self.session.switch_to(main)
            self.add_note()
            self.save_canvas()
            self.session.switch_to(canvas)
            told = "Another window saved this project; your unsaved changes here are kept"
            wait_until(lambda: told in self.toast_texts(), what="the canvas window told")
            self.assertIn(unsaved["id"], [n["id"] for n in self.scene()["nodes"]])
            self.assertEqual((self.editor_state("dirty"), self.editor_state("conflict")), ("true", "false"))
            self.shoot("canvas-window-told-of-a-save")
            time.sleep(3.5)
            self.assertIn(told, self.toast_texts(), "told once")
            # Its save then shows the conflict; loading the stored project leaves nothing unsaved.
            self.click(".editor .toolbar button.primary")
            wait_until(lambda: self.editor_state("conflict") == "true", what="the conflict")
            self.click_button("Discard mine, load stored", "//div[contains(@class,'conflict')]")
            self.wait_for_nodes(4)
            self.wait_saved()
            stored = self.ok("projects.get", {"projectId": project_id})
            self.assertEqual(self.editor_state("revision"), str(stored["revision"]))
            self.close_window_soon("canvasWindow.close")
            canvas = None
        finally:
            self.close_canvas_window(canvas, main)

    # ---- what a window says of its save, with the project in two windows ------------------

    def says_saved(self):
        """Whether the window's status says its scene is saved."""
        return self.js("return document.querySelector('.editor .toolbar .status').textContent;"
                       ).endswith("· saved")

    def look_at_store(self):
        """Has a canvas window look at the stored revision of its project now, as it does when it
        gets the focus (the main window hears of saves from the host)."""
        self.js("window.dispatchEvent(new Event('focus')); return true;")

    def stored_and_shown(self, what):
        """The stored project of the window's scene (read through the host) and that scene; when
        the window says "saved", the store holds exactly the scene it shows at the revision it
        shows."""
        shown = self.scene()
        stored = self.ok("projects.get", {"projectId": shown["projectId"]})
        if self.says_saved():
            scene = stored["document"]["canvasScene"]
            self.assertEqual(str(stored["revision"]), self.editor_state("revision"), what)
            self.assertEqual({n["id"]: n for n in scene["nodes"]}, {n["id"]: n for n in shown["nodes"]}, what)
            self.assertEqual({e["id"]: e for e in scene["edges"]}, {e["id"]: e for e in shown["edges"]}, what)
        return stored, shown

    def holds_stored(self, project_id):
        """Waits until the window shows the stored project, with nothing unsaved."""
        def holds():
            if self.js("return document.querySelector('.canvas-window') !== null;"):
                self.look_at_store()
            stored = self.ok("projects.get", {"projectId": project_id})
            return (self.editor_state("revision") == str(stored["revision"])
                    and self.editor_state("dirty") == "false" and self.says_saved())
        wait_until(holds, what="the stored project shown")

    def in_two_windows(self, name):
        """A new project with one saved note, open in the main window and in a canvas window:
        answers (project id, note, main window, canvas window), the canvas window current."""
        project_id = self.create_project(name)
        note = self.add_note()
        self.save_canvas()
        main = self.main_window()
        canvas = self.open_canvas_window(main)
        self.wait_for_nodes(1)
        return project_id, note, main, canvas

    def test_each_conflict_choice_writes_what_it_says_in_either_window(self):
        project_id, note, main, canvas = self.in_two_windows("Conflict choices")
        choices = ("Replace stored with mine", "Discard mine, load stored", "Save mine as a copy")
        try:
            for where in ("canvas", "main"):
                if canvas is None:
                    self.session.switch_to(main)
                    canvas = self.open_canvas_window(main)
                mine, theirs = (canvas, main) if where == "canvas" else (main, canvas)
                for choice in choices:
                    what = f"{choice} in the {where} window"
                    for window in (mine, theirs):
                        self.session.switch_to(window)
                        self.holds_stored(project_id)
                    # Mine: the note's text, not saved. Theirs: a note of its own, saved.
                    self.session.switch_to(mine)
                    self.command({"type": "node.update", "nodeId": note["id"],
                                  "changes": {"data": {"text": what}}})
                    self.session.switch_to(theirs)
                    added = self.add_note()
                    self.save_canvas()
                    # Mine: its save shows the conflict; the choice writes what it says.
                    self.session.switch_to(mine)
                    self.click(".editor .toolbar button.primary")
                    wait_until(lambda: self.editor_state("conflict") == "true", what=f"the conflict ({what})")
                    self.click_button(choice, "//div[contains(@class,'conflict')]")
                    wait_until(lambda: self.editor_state("conflict") == "false"
                               and self.editor_state("dirty") == "false", what=what)
                    self.shoot(f"conflict-choice-{where}-{choice.split()[0].lower()}")
                    stored, shown = self.stored_and_shown(what)
                    self.assertTrue(self.says_saved(), what)
                    texts = {n["id"]: n["data"].get("text") for n in stored["document"]["canvasScene"]["nodes"]}
                    if choice == "Replace stored with mine":
                        self.assertEqual(texts.get(note["id"]), what)
                        self.assertNotIn(added["id"], texts, what)
                    elif choice == "Discard mine, load stored":
                        self.assertIn(added["id"], texts, what)
                        self.assertNotEqual(texts.get(note["id"]), what)
                    else:
                        # The copy holds mine; the project keeps theirs.
                        self.assertNotEqual(shown["projectId"], project_id, what)
                        self.assertEqual(texts.get(note["id"]), what)
                        original = self.ok("projects.get", {"projectId": project_id})
                        nodes = {n["id"]: n for n in original["document"]["canvasScene"]["nodes"]}
                        self.assertIn(added["id"], nodes, what)
                        self.assertNotEqual(nodes[note["id"]]["data"].get("text"), what)
                    # Its next save goes through, and still says only what the store holds.
                    self.command({"type": "node.move", "nodeIds": [note["id"]], "delta": {"x": 10, "y": 0}})
                    self.save_canvas()
                    self.assertEqual(self.editor_state("conflict"), "false", what)
                    self.stored_and_shown(f"the save after {what}")
                    self.assertTrue(self.says_saved(), what)
                # The canvas window shows the copy now: the next round opens the project anew.
                if where == "canvas":
                    self.session.switch_to(canvas)
                    self.close_window_soon("canvasWindow.close")
                    canvas = None
                    wait_until(lambda: self.session.windows() == [main], what="the canvas window closed")
        finally:
            self.close_canvas_window(canvas, main)

    def test_two_results_landing_at_once_on_a_clean_canvas_are_saved_without_a_conflict(self):
        # Two results landing on a clean canvas: each is applied and, the canvas having been clean
        # when it landed, saved with it (as generation-results.js deliverResult does). The second
        # lands together with the first, or while the first one's save is under way (it then
        # finds the canvas unsaved and asks for no save of its own).
        for when in ("together", "during the first save"):
            self.create_project(f"Two results {when}")
            first = self.add_note()
            second = self.add_note()
            self.save_canvas()
            landed = self.session.async_script("""
const done = arguments[arguments.length - 1];
const [first, second, when] = arguments;
const editor = document.querySelector('.editor').pelmEditor;
const land = async (nodeId, title) => {
  const clean = !editor.dirty;
  await editor.apply({type: 'node.update', nodeId, changes: {title}});
  if (clean) await editor.save();
};
const kept = editor.kept;
const host = kept.host;
let later = Promise.resolve();
if (when !== 'together') {
  kept.host = {...host, save: (payload) => {
    kept.host = host;
    later = land(second, 'Result two');
    return host.save(payload);
  }};
}
const both = when === 'together'
  ? Promise.all([land(first, 'Result one'), land(second, 'Result two')])
  : land(first, 'Result one').then(() => later);
both.then(() => done(true), (error) => done(String(error)));""", first["id"], second["id"], when)
            self.assertIs(landed, True, when)
            self.wait_saved()
            self.shoot(f"two-results-saved-{when.split()[0]}")
            self.assertEqual(self.editor_state("conflict"), "false", when)
            stored, _ = self.stored_and_shown(f"two results {when}")
            self.assertTrue(self.says_saved(), when)
            self.assertEqual(sorted(n["title"] for n in stored["document"]["canvasScene"]["nodes"]),
                             ["Result one", "Result two"], when)

    def test_edits_undone_to_the_save_point_take_a_save_made_elsewhere(self):
        project_id, _note, main, canvas = self.in_two_windows("Undone to the save point")
        try:
            # In either window: edits, a save in the other window, the edits undone.
            for mine, theirs, where in ((canvas, main, "canvas"), (main, canvas, "main")):
                self.session.switch_to(mine)
                self.holds_stored(project_id)
                self.add_note()
                self.session.switch_to(theirs)
                self.holds_stored(project_id)
                added = self.add_note()
                self.save_canvas()
                self.session.switch_to(mine)
                told = "saved this project; your unsaved changes here are kept"

                def was_told():
                    self.look_at_store()
                    return any(told in text for text in self.toast_texts())
                wait_until(was_told, what=f"the {where} window told")
                self.clear_toasts()
                self.keys("\uE009", "z")
                wait_until(lambda: added["id"] in [n["id"] for n in self.scene()["nodes"]],
                           what=f"the stored scene in the {where} window")
                self.wait_saved()
                self.shoot(f"undone-to-the-save-point-{where}")
                self.stored_and_shown(f"undone in the {where} window")
                self.assertTrue(self.says_saved())
            self.session.switch_to(canvas)
            self.close_window_soon("canvasWindow.close")
            canvas = None
        finally:
            self.close_canvas_window(canvas, main)

    # ---- a rename and a deletion move what the store holds for every window ---------------

    # A project's card in Projects as the view draws it when shown (with the project's stored
    # revision, which its Delete names): what a person does on it is done in one script.
    ON_CARD = """
const card = document.querySelector(`.project-card[data-project-id="${arguments[0]}"]`);
if (!card || card.pelmDrawnBefore) return false;
const button = (label) => Array.from(card.querySelectorAll('button')).find((item) => item.textContent === label);
"""

    def show_projects(self):
        """Shows Projects; the cards drawn before are marked, so that ON_CARD waits for the new."""
        self.js("document.querySelectorAll('.project-card').forEach((card) => { card.pelmDrawnBefore = true; });")
        self.click('button.tab[data-view="projects"]')

    def rename_on_card(self, project_id, name):
        """Renames the project on its card in Projects (the main window's): Rename, the new name,
        Save."""
        self.show_projects()
        wait_until(lambda: self.js(self.ON_CARD + """
button('Rename').click();
card.querySelector('input[name="rename"]').value = arguments[1];
button('Save').click();
return true;""", project_id, name), what="the rename on the card")
        wait_until(lambda: self.ok("projects.get", {"projectId": project_id})["name"] == name,
                   what="the project renamed")

    def delete_on_card(self, project_id):
        """Deletes the project on its card in Projects (the main window's): Delete, then "Delete
        for good?"."""
        self.show_projects()
        wait_until(lambda: self.js(self.ON_CARD + """
button('Delete').click();
button('Delete for good?').click();
return true;""", project_id), what="the deletion on the card")
        wait_until(lambda: project_id not in [p["id"] for p in self.ok("projects.listSummaries")],
                   what="the project deleted")

    def status(self):
        return self.js("return document.querySelector('.editor .toolbar .status').textContent;")

    def test_a_rename_between_two_windows_saves_meets_the_conflict_question(self):
        project_id, note, main, canvas = self.in_two_windows("Renamed between saves")
        mine = "written in the main window"
        try:
            # The main window has an unsaved edit; the canvas window saves one of its own.
            self.session.switch_to(main)
            self.command({"type": "node.update", "nodeId": note["id"], "changes": {"data": {"text": mine}}})
            self.session.switch_to(canvas)
            theirs = self.add_note()
            self.save_canvas()
            # The main window renames the project on its card, then saves its canvas: the rename
            # moved the stored revision, so the save asks how to go on and overwrites nothing.
            self.session.switch_to(main)
            self.rename_on_card(project_id, "Renamed board")
            self.click('button.tab[data-view="canvas"]')
            wait_until(lambda: any("This project was renamed; your unsaved changes here are kept" in text
                                   for text in self.toast_texts()), what="the rename told of")
            self.assertEqual(self.js("return document.querySelector('.canvas-view h2').textContent;"),
                             "Renamed board")
            self.clear_toasts()
            self.click(".editor .toolbar button.primary")
            wait_until(lambda: self.editor_state("conflict") == "true", what="the conflict question")
            self.assertFalse(self.says_saved())
            self.assertNotIn("Saved", self.toast_texts())
            self.shoot("rename-between-saves-asks")
            # Nothing is lost: the store keeps the canvas window's note under the new name, and the
            # main window still shows its own edit.
            stored = self.ok("projects.get", {"projectId": project_id})
            self.assertEqual(stored["name"], "Renamed board")
            nodes = {n["id"]: n for n in stored["document"]["canvasScene"]["nodes"]}
            self.assertIn(theirs["id"], nodes)
            self.assertNotEqual(nodes[note["id"]]["data"].get("text"), mine)
            shown = {n["id"]: n for n in self.scene()["nodes"]}
            self.assertEqual(shown[note["id"]]["data"]["text"], mine)
            # Replacing the stored project writes the main window's scene under the new name.
            self.click_button("Replace stored with mine", "//div[contains(@class,'conflict')]")
            wait_until(lambda: self.editor_state("conflict") == "false"
                       and self.editor_state("dirty") == "false", what="the stored project replaced")
            stored, _ = self.stored_and_shown("replaced after the rename")
            self.assertTrue(self.says_saved())
            self.assertEqual(stored["name"], "Renamed board")
            texts = {n["id"]: n["data"].get("text") for n in stored["document"]["canvasScene"]["nodes"]}
            self.assertEqual(texts[note["id"]], mine)
            # The canvas window learns of the rename and the replace, and shows what is stored.
            self.session.switch_to(canvas)
            self.holds_stored(project_id)
            self.stored_and_shown("the canvas window after the rename")
            self.assertEqual(self.js("return document.querySelector('.window-title').textContent;"),
                             "Renamed board")
            self.shoot("rename-between-saves-canvas-window")
            self.close_window_soon("canvasWindow.close")
            canvas = None
        finally:
            self.close_canvas_window(canvas, main)

    def test_a_canvas_window_of_a_deleted_project_says_so_and_brings_nothing_back(self):
        # With an unsaved edit, kept as a new project; with nothing unsaved, left.
        for choice in ("Save as a new project", "Leave it"):
            name = f"Deleted under a window ({choice})"
            project_id, note, main, canvas = self.in_two_windows(name)
            try:
                expected = [note["id"]]
                if choice == "Save as a new project":
                    expected.append(self.add_note()["id"])
                self.session.switch_to(main)
                self.delete_on_card(project_id)
                # The canvas window notices (as when it gets the focus), says so and no longer
                # says saved; its scene stays.
                self.session.switch_to(canvas)

                def told():
                    self.look_at_store()
                    return self.editor_state("conflict") == "deleted"
                wait_until(told, what=f"the deletion told ({choice})")
                banner = " ".join(self.js("return document.querySelector('.editor .conflict').innerText;").split())
                self.assertIn("This project was deleted elsewhere. Its scene is still shown here but is no"
                              " longer stored: save it as a new project to keep it, or leave it.", banner)
                self.assertEqual(self.editor_state("saved"), "false")
                self.assertTrue(self.status().endswith(
                    "unsaved changes" if len(expected) > 1 else "deleted elsewhere"), self.status())
                self.shoot(f"canvas-window-deleted-{choice.split()[0].lower()}")
                # Its save brings nothing back and says nothing saved.
                self.clear_toasts()
                self.click(".editor .toolbar button.primary")
                wait_until(lambda: not self.js("return document.querySelector('.editor .toolbar"
                                               " button.primary').disabled;"), what="the save's end")
                self.assertEqual(self.editor_state("conflict"), "deleted")
                self.assertFalse(self.says_saved())
                self.assertNotIn("Saved", self.toast_texts())
                self.assertIsNone(self.ok("projects.get", {"projectId": project_id}))
                projects = [p["id"] for p in self.ok("projects.listSummaries")]
                self.assertNotIn(project_id, projects)
                self.assertEqual([n["id"] for n in self.scene()["nodes"]], expected)
                self.click_button(choice, "//div[contains(@class,'conflict')]")
                if choice == "Leave it":
                    wait_until(lambda: self.session.windows() == [main], what="the canvas window closed")
                    canvas = None
                    self.session.switch_to(main)
                    self.assertEqual([p["id"] for p in self.ok("projects.listSummaries")], projects)
                    continue
                # Kept as a new project, under a new id; the deleted one stays deleted.
                wait_until(lambda: self.editor_state("conflict") == "false", what="the new project")
                self.wait_saved()
                again = self.scene()["projectId"]
                self.assertNotEqual(again, project_id)
                stored, _ = self.stored_and_shown("kept as a new project")
                self.assertTrue(self.says_saved())
                self.assertEqual(self.ok("projects.get", {"projectId": again})["name"], name)
                self.assertEqual([n["id"] for n in stored["document"]["canvasScene"]["nodes"]], expected)
                self.assertIsNone(self.ok("projects.get", {"projectId": project_id}))
                self.shoot("canvas-window-deleted-kept-as-new")
                self.close_window_soon("canvasWindow.close")
                canvas = None
            finally:
                self.close_canvas_window(canvas, main)

    def test_nothing_of_one_project_stays_with_the_next(self):
        first = self.create_project("Leaks one")
        # An error shown about one project goes when another opens.
        self.js(EDITOR + "document.querySelector('.editor').pelmEditor"
                ".apply({type: 'node.update', nodeId: 'missing', changes: {title: 'x'}}).catch(() => {});")
        line = ".editor > .error-line"
        wait_until(lambda: self.js("return !document.querySelector(arguments[0]).hidden;", line),
                   what="the error line")
        second = self.create_project("Leaks two")
        self.assertTrue(self.js("return document.querySelector(arguments[0]).hidden;", line))
        # Deleting the project open closes its canvas and says so.
        self.add_note()
        self.click('button.tab[data-view="projects"]')
        card = f'.project-card[data-project-id="{second}"] button.danger'
        self.click_when_there(card)
        self.click_when_there(card)
        wait_until(lambda: self.js(EDITOR + "return view.scene;") is None, what="the canvas closed")
        toasts = self.js("return Array.from(document.querySelectorAll('.toast')).map((t) => t.textContent);")
        self.assertTrue(any("was deleted" in text for text in toasts), toasts)
        self.assertNotIn(second, [p["id"] for p in self.ok("projects.listSummaries")])
        self.assertEqual(self.js("return document.querySelector('.canvas-view h2').textContent;"),
                         "No project open")
        # Unsaved edits of the main window are its own, not a crash's: a canvas window of the
        # same project does not offer them back.
        main = self.main_window()
        self.open_stored_project(first, 0)
        self.add_note()
        key = f"pelm.canvas.draft.v1.{first}"
        wait_until(lambda: (self.ok("workspace.getState", {"key": key}) or {}).get("value"),
                   what="the draft of the main window")
        self.ok("canvasWindow.open", {"project": self.js(
            "return document.querySelector('.editor').pelmEditor.document();")})
        canvas = wait_until(lambda: next((h for h in self.session.windows() if h != main), None),
                            what="the canvas window")
        self.session.switch_to(canvas)
        wait_until(lambda: self.js("const canvas = document.querySelector('.scene-canvas');"
                                   " return !!canvas && !!canvas.pelmView.scene;"),
                   what="the canvas window's scene")
        self.wait_planned()
        time.sleep(0.5)
        self.assertEqual(self.js("return document.querySelector('.editor').dataset.draft;"), "")
        self.shoot("canvas-window-no-offer")
        # The window's keys: Ctrl+A after a click on Save, Ctrl+S from its title bar's button.
        self.add_note()
        self.add_note()
        self.js(EDITOR + "view.select(null);")
        self.click(".editor .toolbar button.primary")
        self.wait_saved()
        self.keys("\uE009", "a")
        ids = sorted(n["id"] for n in self.scene()["nodes"])
        wait_until(lambda: self.js(EDITOR + "return [...view.selected].sort();") == ids,
                   what="every node of the window selected")
        self.shoot("canvas-window-all-selected-after-save")
        self.add_note()
        self.js("Array.from(document.querySelectorAll('.titlebar button'))"
                ".find((button) => button.textContent === 'Show workbench').focus();")
        self.keys("\uE009", "s")
        self.wait_saved()
        self.close_window_soon("canvasWindow.close")
        self.session.switch_to(main)
        # Recent lists the project once, as it was opened last.
        self.click('button.tab[data-view="projects"]')
        recent = wait_until(lambda: self.js(
            "return Array.from(document.querySelectorAll('.recent-list li')).map((li) => li.textContent);"),
            what="the recent list")
        # The host keeps one entry per way of opening; the page shows the project once.
        self.assertIn(first, self.ok("canvasWindow.recent"))
        self.assertEqual(len([item for item in recent if item.lower().startswith("leaks one")]), 1, recent)


load_tests = web_e2e.own_tests(CanvasTest)

if __name__ == "__main__":
    web_e2e.main()
