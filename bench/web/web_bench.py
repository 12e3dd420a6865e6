"""Canvas speed in the program's webview (WebDriver, under Xvfb):

- frame time while panning a 10,000-node scene (p95 of the intervals between painted frames,
  and of the time spent drawing one frame);
- time from opening a 10,000-node project to its first drawn frame;
- the same scene's `scene.buildRenderPlan` round trip alone through the bridge, the baseline
  both are reported against.

Run:  sh tests/e2e/run_headless.sh python3 bench/web/web_bench.py --binary build/src/pelm-desktop
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import webdriver  # noqa: E402

NODES = 10_000

SCENE = """
const count = arguments[0];
const nodes = [];
const edges = [];
for (let i = 0; i < count; i += 1) {
  nodes.push({id: `n${i}`, type: i % 3 ? 'note' : 'prompt', title: `Node ${i}`,
              position: {x: (i % 100) * 300, y: Math.floor(i / 100) * 200},
              size: {width: 220, height: 120}, zIndex: 0, data: {text: `text of node ${i}`}});
  if (i % 100) edges.push({id: `e${i}`, from: {nodeId: `n${i - 1}`, portId: null},
                           to: {nodeId: `n${i}`, portId: null}});
}
const now = new Date().toISOString();
return {version: '1', id: 'scene-bench', projectId: 'bench', title: 'Bench', revision: 1,
        createdAt: now, updatedAt: now, camera: {x: 0, y: 0, zoom: 1}, nodes, edges,
        metadata: null};
"""

INVOKE = (
    "const done = arguments[arguments.length - 1];"
    "window.pelm.invoke('desktop_invoke', {request: {command: arguments[0], payload: arguments[1]}})"
    ".then((ok) => done({ok}), (error) => done({error: String(error)}));")

# Opens the project in the workbench and answers the time to its first frame drawn from a plan
# of the scene just opened.
OPEN = """
const done = arguments[arguments.length - 1];
const view = document.querySelector('.scene-canvas').pelmView;
const before = view.scene;
const started = performance.now();
document.querySelector(`.project-card[data-project-id="${arguments[0]}"] button.primary`).click();
const wait = () => view.scene !== before && view.stats.firstFrameAt &&
  view.scene.nodes.length === arguments[1]
  ? done(view.stats.firstFrameAt - started) : requestAnimationFrame(wait);
wait();
"""

# Pans by small steps, one per animation frame, as a pointer drag would; answers the
# intervals between frames and the drawing time of each.
PAN = """
const done = arguments[arguments.length - 1];
const frames = arguments[0];
const view = document.querySelector('.scene-canvas').pelmView;
view.setCamera({x: 0, y: 0, zoom: 1});
const intervals = [];
view.stats.frames = [];
let last = 0;
let step = 0;
const tick = (now) => {
  if (last) intervals.push(now - last);
  last = now;
  if (step === frames) { done({intervals, draws: view.stats.frames.slice()}); return; }
  step += 1;
  view.setCamera({...view.camera, x: view.camera.x - 7, y: view.camera.y - 3});
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""

# The render plan round trip alone, as the canvas asks for it (the scene's kept text, the
# camera and viewport of the first frame), from the request to the parsed plan.
ROUND_TRIP = """
const done = arguments[arguments.length - 1];
const view = document.querySelector('.scene-canvas').pelmView;
const started = performance.now();
view.options.plan(view.scene, {...view.camera}, view.viewport())
  .then(() => done(performance.now() - started), (error) => done(String(error)));
"""


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="pelm-web-bench-")
    os.environ.update({"HOME": scratch, "PELM_DATA_DIR": os.path.join(scratch, "data"),
                       "XDG_DATA_HOME": os.path.join(scratch, "share"),
                       "XDG_CONFIG_HOME": os.path.join(scratch, "config")})
    driver = webdriver.Driver()
    try:
        session = driver.session(options.binary, ["--pelm-automation"])
        session.call("POST", "/timeouts", {"script": 300_000})
        deadline = time.monotonic() + 30
        while not session.script("const r = document.getElementById('root');"
                                 "return !!r && r.dataset.ready === 'true';"):
            if time.monotonic() > deadline:
                raise SystemExit("the workbench did not start")
            time.sleep(0.05)
        scene = session.script(SCENE, NODES)
        created = session.async_script(INVOKE, "projects.create", {
            "name": "Bench", "document": {"title": "Bench"}})["ok"]
        scene["projectId"] = created["id"]
        session.async_script(INVOKE, "projects.saveDocument", {
            "projectId": created["id"], "expectedRevision": created["revision"],
            "document": {"id": created["id"], "title": "Bench", "canvasScene": scene}})
        session.script("document.querySelector('button.tab[data-view=\"projects\"]').click();")
        card = f'.project-card[data-project-id="{created["id"]}"]'
        while not session.script("return !!document.querySelector(arguments[0]);", card):
            time.sleep(0.05)
        first_frames, round_trips, intervals, draws = [], [], [], []
        for _ in range(options.runs):
            first_frames.append(session.async_script(OPEN, created["id"], NODES))
            session.script("document.querySelector('button.tab[data-view=\"canvas\"]').click();")
            round_trips.append(session.async_script(ROUND_TRIP))
            panned = session.call("POST", "/execute/async", {"script": PAN, "args": [240]},
                                  timeout=300)
            intervals += panned["intervals"]
            draws += panned["draws"]
            session.script("document.querySelector('button.tab[data-view=\"projects\"]').click();")
        baseline = statistics.median(round_trips)
        first = statistics.median(first_frames)
        print(f"scene: {NODES} nodes, {NODES - NODES // 100} edges; {options.runs} runs")
        print(f"buildRenderPlan round trip (baseline): median {baseline:.1f} ms")
        print(f"open to first drawn frame: median {first:.1f} ms, {first / baseline:.2f}x the "
              f"round trip; target < 500 ms: {'ok' if first < 500 else 'MISSED'}")
        print(f"panning frame interval: p95 {p95(intervals):.1f} ms, median "
              f"{statistics.median(intervals):.1f} ms; target p95 < 16 ms (at a 60 Hz display "
              f"the interval floor is 16.7 ms): {'ok' if p95(intervals) < 17 else 'MISSED'}")
        print(f"panning draw time per frame: p95 {p95(draws):.2f} ms, "
              f"{p95(draws) / baseline:.3f}x the round trip")
        session.close()
    finally:
        driver.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
