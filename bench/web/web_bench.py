"""The page side of pelm_bench_web: the canvas in the program's webview, driven under Xvfb through
WebDriver with the page's own input (clicks on the window's buttons, pointer events on the
canvas) and timed by the page's animation frames.

    sh tests/e2e/run_headless.sh python3 bench/web/web_bench.py --binary <pelm-desktop> \\
        --minimal-page bench/web/minimal --board-out <file>

A board of --nodes nodes (a grid of 100 columns, an edge between neighbours of a row) is
stored as a project, written to --board-out for the in-process baselines, and opened --runs
times. Each run: the opening (click on Open to the first frame drawn from a plan of it), a pan of
120 frames (a pointer drag, one move per frame), rounds of edits with plain redraws between
them, ten edits and a save, then the same pan on the minimal page in the same webview. With
--large-nodes, a second board is opened --large-opens times (3) and edited --large-rounds
rounds. Prints one JSON line of raw figures in milliseconds (see the end of main()).

An edit is timed from its input to the first frame whose pixels show it: a probe of a few
pixels where the edit shows is read after every frame. A move shows at once as a preview, so it
counts once a plan has come in after it too (the view's plan counter). A plain redraw is a
pan of two pixels, timed the same way.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import webdriver  # noqa: E402
from webdriver import wait_until  # noqa: E402

COLUMNS = 100
NODE_W, NODE_H = 220, 120
STEP_X, STEP_Y = 300, 200
LIMIT_MS = 600_000

INVOKE = (
    "const done = arguments[arguments.length - 1];"
    "window.pelm.invoke('desktop_invoke', {request: {command: arguments[0], payload: arguments[1]}})"
    ".then((ok) => done({ok}), (error) => done({error: String(error)}));")

# Plays input on the page: clicks on buttons (by selector or label) and mouse and pointer events
# on the canvas at points in its own coordinates.
DISPATCH = """
const canvas = document.querySelector('.scene-canvas');
const dispatch = (event) => {
  if (event.kind === 'click') {
    const button = event.selector ? document.querySelector(event.selector)
      : Array.from(document.querySelectorAll('.editor .toolbar button'))
          .find((item) => item.textContent.trim() === event.label);
    button.click();
    return;
  }
  const rect = canvas.getBoundingClientRect();
  const at = {bubbles: true, cancelable: true, clientX: rect.left + event.x,
              clientY: rect.top + event.y};
  if (event.kind === 'dblclick') {
    canvas.dispatchEvent(new MouseEvent('dblclick', {...at, button: 0, detail: 2}));
    return;
  }
  canvas.dispatchEvent(new PointerEvent(event.kind, {...at, pointerId: 1, pointerType: 'mouse',
    isPrimary: true, button: event.kind === 'pointermove' ? -1 : (event.button || 0),
    buttons: event.kind === 'pointerup' ? 0 : (event.button === 1 ? 4 : 1)}));
};
"""

ACT = DISPATCH + "for (const event of arguments[0]) dispatch(event); return true;"

# Plays the input and answers the time to the end of the first frame whose probe pixels differ
# from those before the input (and, with needPlan, after a plan came in); null past the limit.
# A check runs after each frame has been drawn: a task posted from the frame's callback.
MEASURE = DISPATCH + """
const done = arguments[arguments.length - 1];
const [events, probe, needPlan, limit] = arguments;
const context = canvas.getContext('2d');
const ratio = window.devicePixelRatio || 1;
const read = () => context.getImageData(Math.round(probe[0] * ratio), Math.round(probe[1] * ratio),
  Math.round(probe[2] * ratio), Math.round(probe[3] * ratio)).data;
const before = read();
const differs = () => read().some((value, i) => value !== before[i]);
const plans = () => canvas.pelmView.stats.plans;
const plansBefore = plans();
const started = performance.now();
for (const event of events) dispatch(event);
const check = () => {
  const now = performance.now();
  if (differs() && (!needPlan || plans() > plansBefore)) done(now - started);
  else if (now - started > limit) done(null);
  else requestAnimationFrame(() => setTimeout(check, 0));
};
requestAnimationFrame(() => setTimeout(check, 0));
"""

# Waits until three frames in a row show the same pixels (what an edit set off has settled).
SETTLE = """
const done = arguments[arguments.length - 1];
const canvas = document.querySelector('.scene-canvas');
const context = canvas.getContext('2d');
let last = null;
let same = 0;
const started = performance.now();
const check = () => {
  const now = context.getImageData(0, 0, canvas.width, canvas.height).data;
  same = last && now.every((value, i) => value === last[i]) ? same + 1 : 0;
  last = now;
  if (same >= 3 || performance.now() - started > arguments[0]) done(same >= 3);
  else requestAnimationFrame(() => setTimeout(check, 0));
};
requestAnimationFrame(() => setTimeout(check, 0));
"""

# Clicks Open on the project's card and answers the time to the first frame drawn from a plan of
# it, with the camera and viewport of that frame.
OPEN = """
const done = arguments[arguments.length - 1];
const canvas = document.querySelector('.scene-canvas');
const started = performance.now();
document.querySelector(`.project-card[data-project-id="${arguments[0]}"] button.primary`).click();
const wait = () => {
  const view = canvas.pelmView;
  if (view.stats.firstFrameAt > started) {
    const rect = canvas.getBoundingClientRect();
    done({ms: view.stats.firstFrameAt - started, camera: {...view.camera},
          viewport: {width: rect.width, height: rect.height,
                     devicePixelRatio: window.devicePixelRatio || 1}});
  } else if (performance.now() - started > arguments[1]) {
    done(null);
  } else {
    requestAnimationFrame(wait);
  }
};
wait();
"""

# Puts the camera at zoom 1 with the world's origin at the given point of the canvas; answers
# the canvas's size.
PLACE = """
const canvas = document.querySelector('.scene-canvas');
canvas.pelmView.setCamera({x: arguments[0], y: arguments[1], zoom: 1});
const rect = canvas.getBoundingClientRect();
return [rect.width, rect.height];
"""

# A pointer drag of `frames` moves, one per animation frame, from the canvas point given by the
# step given; answers the intervals between frames and the view's drawing times meanwhile.
PAN = DISPATCH + """
const done = arguments[arguments.length - 1];
const [frames, start, step] = arguments;
const stats = canvas.pelmView.stats;
stats.frames.length = 0;
const intervals = [];
let last = 0;
let moved = 0;
const point = () => ({x: start[0] + step[0] * moved, y: start[1] + step[1] * moved});
// The middle button pans (a left drag on empty canvas selects).
dispatch({kind: 'pointerdown', x: start[0], y: start[1], button: 1});
const tick = (now) => {
  if (last) intervals.push(now - last);
  last = now;
  if (moved === frames) {
    dispatch({kind: 'pointerup', ...point(), button: 1});
    done({intervals, draws: stats.frames.slice()});
    return;
  }
  moved += 1;
  dispatch({kind: 'pointermove', ...point(), button: 1});
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""

# Clicks Save and answers the time to the toast that says the save (the project and its scene
# history) is done; an error toast answers its text.
SAVE = """
const done = arguments[arguments.length - 1];
const toasts = document.getElementById('toasts');
const started = performance.now();
const watch = new MutationObserver(() => {
  for (const item of toasts.querySelectorAll('.toast')) {
    if (item.classList.contains('error')) {
      watch.disconnect();
      done(item.textContent);
      return;
    }
    if (item.textContent.startsWith('Saved')) {
      watch.disconnect();
      done(performance.now() - started);
      return;
    }
  }
});
for (const item of toasts.querySelectorAll('.toast')) item.remove();
watch.observe(toasts, {childList: true, subtree: true});
document.querySelector('.editor .toolbar button.primary').click();
"""


def board(count, project_id):
    """The benchmark's scene: `count` nodes on a grid of 100 columns, an edge between each node
    and its left neighbour."""
    nodes, edges = [], []
    for i in range(count):
        nodes.append({"id": f"n{i}", "type": "note" if i % 3 else "prompt", "title": f"Node {i}",
                      "position": {"x": (i % COLUMNS) * STEP_X, "y": (i // COLUMNS) * STEP_Y},
                      "size": {"width": NODE_W, "height": NODE_H}, "zIndex": 0,
                      "data": {"text": f"text of node {i}"}})
        if i % COLUMNS:
            edges.append({"id": f"e{i}", "from": {"nodeId": f"n{i - 1}", "portId": None},
                          "to": {"nodeId": f"n{i}", "portId": None}})
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    return {"version": "1", "id": f"scene-bench-{count}", "projectId": project_id,
            "title": "Bench", "revision": 1, "createdAt": now, "updatedAt": now,
            "camera": {"x": 0, "y": 0, "zoom": 1}, "nodes": nodes, "edges": edges,
            "metadata": None}


# Where the edits happen, in world units: the camera puts the world's origin (the first node's
# corner) at ORIGIN of the canvas, so that the free space left of and above the board is seen.
ORIGIN = (600, 400)
ADD_AT = (-300, -250)  # a free place: a new note's centre
MOVE_TO = (-300, -20)  # another free place
FIRST_CENTRE = (NODE_W / 2, NODE_H / 2)  # the first node of the board
PAN_FROM = (-500, -350)  # a free place to drag the view from
PROBE = 6
PAN_FRAMES = 120


def screen(point):
    return (ORIGIN[0] + point[0], ORIGIN[1] + point[1])


def probe(point):
    x, y = screen(point)
    return [x - PROBE / 2, y - PROBE / 2, PROBE, PROBE]


class Page:
    def __init__(self, session):
        self.session = session

    def js(self, source, *args):
        return self.session.script(source, *args)

    def run_async(self, source, *args):
        return self.session.call("POST", "/execute/async", {"script": source, "args": list(args)},
                                 timeout=LIMIT_MS / 1000 + 60)

    def invoke(self, command, payload):
        answer = self.run_async(INVOKE, command, payload)
        if "error" in answer:
            raise RuntimeError(f"{command}: {answer['error']}")
        return answer["ok"]

    def wait_ready(self):
        wait_until(lambda: self.js("const r = document.getElementById('root');"
                                   "return !!r && r.dataset.ready === 'true';"),
                   timeout=60, what="the workbench")

    def tab(self, name):
        self.js(f"document.querySelector('button.tab[data-view=\"{name}\"]').click();")

    def store(self, scene):
        created = self.invoke("projects.create", {"name": f"Bench {len(scene['nodes'])}",
                                                  "document": {"title": "Bench"}})
        scene["projectId"] = created["id"]
        self.invoke("projects.saveDocument", {
            "projectId": created["id"], "expectedRevision": created["revision"],
            "document": {"id": created["id"], "title": "Bench", "canvasScene": scene}})
        return created["id"]

    def open(self, project_id):
        self.tab("projects")
        card = f'.project-card[data-project-id="{project_id}"] button.primary'
        wait_until(lambda: self.js("return !!document.querySelector(arguments[0]);", card),
                   timeout=60, what="the project's card")
        opened = self.run_async(OPEN, project_id, LIMIT_MS)
        if opened is None:
            raise RuntimeError("the project's first frame never came")
        self.settle()
        width, height = self.js(PLACE, *ORIGIN)
        if width < ORIGIN[0] + 200 or height < ORIGIN[1] + 100:
            raise RuntimeError(f"the canvas is too small for the bench: {width} x {height}")
        self.settle()
        return opened

    def settle(self):
        self.run_async(SETTLE, LIMIT_MS)

    def act(self, *events):
        self.js(ACT, list(events))
        self.settle()

    def measure(self, events, where, need_plan=False):
        took = self.run_async(MEASURE, list(events), where, need_plan, LIMIT_MS)
        if took is None:
            raise RuntimeError(f"no frame showed {events[0]}")
        self.settle()
        print(f"  {events[-1]['kind']}: {took:.0f} ms", file=sys.stderr)
        return took

    # ---- the edits ----

    def add(self):
        x, y = screen(ADD_AT)
        return self.measure([{"kind": "dblclick", "x": x, "y": y}], probe(ADD_AT))

    def move(self):
        (x0, y0), (x1, y1) = screen(ADD_AT), screen(MOVE_TO)
        return self.measure([
            {"kind": "pointerdown", "x": x0, "y": y0},
            {"kind": "pointermove", "x": (x0 + x1) / 2, "y": (y0 + y1) / 2},
            {"kind": "pointermove", "x": x1, "y": y1},
            {"kind": "pointerup", "x": x1, "y": y1}], probe(MOVE_TO), need_plan=True)

    def connect(self):
        (x0, y0), (x1, y1) = screen(MOVE_TO), screen(FIRST_CENTRE)
        middle = ((MOVE_TO[0] + FIRST_CENTRE[0]) / 2, (MOVE_TO[1] + FIRST_CENTRE[1]) / 2)
        self.act({"kind": "click", "label": "Connect"})
        took = self.measure([
            {"kind": "pointerdown", "x": x0, "y": y0},
            {"kind": "pointermove", "x": x1, "y": y1},
            {"kind": "pointerup", "x": x1, "y": y1}], probe(middle))
        self.act({"kind": "click", "label": "Connect"})
        return took

    def delete(self, where):
        x, y = screen(where)
        self.act({"kind": "pointerdown", "x": x, "y": y}, {"kind": "pointerup", "x": x, "y": y})
        return self.measure([{"kind": "click", "label": "Delete"}], probe(where))

    def redraw(self, direction):
        x, y = screen(PAN_FROM)
        return self.measure([
            {"kind": "pointerdown", "x": x, "y": y, "button": 1},
            {"kind": "pointermove", "x": x + 2 * direction, "y": y, "button": 1},
            {"kind": "pointerup", "x": x + 2 * direction, "y": y, "button": 1}], probe((0, 0)))

    def round(self, edits, redraws):
        """Adds a note, moves it, connects it to the first node and deletes it (the board is as
        before), with a plain redraw after each edit."""
        for step, edit in enumerate((self.add, self.move, self.connect,
                                     lambda: self.delete(MOVE_TO))):
            edits[edit.__name__ if step < 3 else "delete"].append(edit())
            redraws.append(self.redraw(1 if step % 2 == 0 else -1))

    def edit_then_save(self, edits):
        """Ten edits (two rounds, a note added and deleted), then the save."""
        for _ in range(2):
            edits["add"].append(self.add())
            edits["move"].append(self.move())
            edits["connect"].append(self.connect())
            edits["delete"].append(self.delete(MOVE_TO))
        edits["add"].append(self.add())
        edits["delete"].append(self.delete(ADD_AT))
        saved = self.run_async(SAVE)
        if not isinstance(saved, (int, float)):
            raise RuntimeError(f"the save failed: {saved}")
        self.settle()
        return saved

    def pan(self):
        return self.run_async(PAN, PAN_FRAMES, list(screen(PAN_FROM)), [-7, -3])

    def minimal_pan(self, page, rects, app_url):
        """The same pan on the minimal page, written into the same webview in place of the
        workbench, which is loaded again after. The page's script runs as WebDriver's: the page
        keeps the workbench's script policy."""
        self.session.call("POST", "/url", {"url": "about:blank"})
        self.js("document.open(); document.write(arguments[0]); document.close(); return true;",
                page["index.html"])
        self.js(page["pan.js"])
        panned = self.run_async("const done = arguments[arguments.length - 1];"
                                "window.minimalPan(...arguments).then(done);",
                                rects, list(ORIGIN), [-7, -3], PAN_FRAMES)
        self.session.call("POST", "/url", {"url": app_url})
        self.wait_ready()
        return panned


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--minimal-page", required=True)
    parser.add_argument("--board-out", required=True)
    parser.add_argument("--nodes", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large-nodes", type=int, default=0)
    parser.add_argument("--large-rounds", type=int, default=1)
    parser.add_argument("--large-opens", type=int, default=3)
    parser.add_argument("--open-only", action="store_true",
                        help="time only the openings (no pans, edits or saves)")
    options = parser.parse_args()
    minimal_page = {}
    for name in ("index.html", "pan.js"):
        with open(os.path.join(options.minimal_page, name)) as source:
            minimal_page[name] = source.read()
    scratch = tempfile.mkdtemp(prefix="pelm-web-bench-")
    os.environ.update({"HOME": scratch, "PELM_DATA_DIR": os.path.join(scratch, "data"),
                       "XDG_DATA_HOME": os.path.join(scratch, "share"),
                       "XDG_CONFIG_HOME": os.path.join(scratch, "config")})
    driver = webdriver.Driver()
    try:
        session = driver.session(options.binary, ["--pelm-automation"])
        session.call("POST", "/timeouts", {"script": LIMIT_MS + 30_000})
        page = Page(session)
        page.wait_ready()
        app_url = session.call("GET", "/url")
        scene = board(options.nodes, "")
        project = page.store(scene)
        with open(options.board_out, "w") as out:
            json.dump(scene, out)
        rects = [[n["position"]["x"], n["position"]["y"], n["size"]["width"],
                  n["size"]["height"], n["type"]] for n in scene["nodes"]]
        del scene
        runs = []
        first_frame = None
        for _ in range(options.runs):
            opened = page.open(project)
            first_frame = first_frame or opened
            run = {"open_ms": opened["ms"], "edit_ms": {k: [] for k in
                                                        ("add", "move", "connect", "delete")},
                   "redraw_ms": []}
            if options.open_only:
                runs.append(run)
                print(f"run {len(runs)}: open {run['open_ms']:.0f} ms", file=sys.stderr)
                continue
            panned = page.pan()
            run["pan_intervals_ms"], run["draw_ms"] = panned["intervals"], panned["draws"]
            page.js(PLACE, *ORIGIN)
            page.settle()
            for _ in range(options.rounds):
                page.round(run["edit_ms"], run["redraw_ms"])
            run["save_ms"] = page.edit_then_save(run["edit_ms"])
            run["minimal_pan_intervals_ms"] = page.minimal_pan(minimal_page, rects, app_url)
            runs.append(run)
            print(f"run {len(runs)}: open {run['open_ms']:.0f} ms, save {run['save_ms']:.0f} ms",
                  file=sys.stderr)
        large = None
        if options.large_nodes:
            # The first board's figures stand even when the large board cannot be measured.
            try:
                project = page.store(board(options.large_nodes, ""))
                opens = [page.open(project)["ms"] for _ in range(options.large_opens)]
                large = {"nodes": options.large_nodes, "open_ms": opens,
                         "edit_ms": {k: [] for k in ("add", "move", "connect", "delete")},
                         "redraw_ms": []}
                for _ in range(0 if options.open_only else options.large_rounds):
                    page.round(large["edit_ms"], large["redraw_ms"])
            except (RuntimeError, webdriver.WebDriverError) as error:
                large = {"nodes": options.large_nodes, "error": str(error)}
        session.close()
        print(json.dumps({"nodes": options.nodes, "first_frame": first_frame, "runs": runs,
                          "large": large}))
    finally:
        driver.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
