"""The page side of the desktop benchmark, run under tests/e2e/run_headless.sh.

Starts pelm-desktop through WebKitWebDriver on scratch folders and prints one JSON line:
  {"cold_start_ms": [...], "baseline_cold_start_ms": [...], "batch_call_ms": [...]}
cold_start_ms: per start (--cold-runs, each on fresh folders), from the program's start
(stamp_start.sh) to the page's first desktop_invoke answer (the page's clock at the answer),
WebDriver's attaching included.
baseline_cold_start_ms: with --baseline <minimal program>, as many starts of that program
(bench/desktop/minimal) to its page's first answered script message, measured the same way and
interleaved with the program's (program first in one pair, the minimal program in the next).
batch_call_ms: the mean time of one debug.status call from the page, per batch of calls
(the page's clock is too coarse to time one call), in the last start.
With --trace, the start-up trace (PELM_STARTUP_TRACE) of each start, the program's and the minimal
program's, goes to standard error as milliseconds since the start stamp, with the page's own
navigation steps.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import webdriver  # noqa: E402

FIRST_ANSWER = (
    "const done = arguments[arguments.length - 1];"
    "if (!window.pelm) { done(null); return; }"
    "window.pelm.invoke('desktop_invoke', {request: {command: 'debug.status'}})"
    ".then(() => done(Date.now()), () => done(null));")

BATCHES = (
    "const done = arguments[arguments.length - 1];"
    "const [batches, size] = [arguments[0], arguments[1]];"
    "(async () => {"
    "  const means = [];"
    "  for (let b = 0; b < batches; ++b) {"
    "    const start = performance.now();"
    "    for (let i = 0; i < size; ++i) {"
    "      await window.pelm.invoke('desktop_invoke', {request: {command: 'debug.status'}});"
    "    }"
    "    means.push((performance.now() - start) / size);"
    "  }"
    "  return means;"
    "})().then(done, (error) => done(String(error)));")


# The page's own clock of its load, read after the first answer: the navigation's steps as
# real-time milliseconds (the page's time origin plus their offsets). WebKit keeps no resource
# timings for the app's own URI scheme.
PAGE_TIMING = (
    "const origin = performance.timeOrigin;"
    "const at = (offset) => offset > 0 ? origin + offset : null;"
    "const marks = [[origin, 'page navigation starts']];"
    "const [nav] = performance.getEntriesByType('navigation');"
    "if (nav) {"
    "  for (const step of ['fetchStart', 'responseStart', 'responseEnd', 'domInteractive',"
    "                      'domContentLoadedEventEnd', 'loadEventEnd']) {"
    "    marks.push([at(nav[step]), 'page ' + step]);"
    "  }"
    "}"
    "return marks.filter((mark) => mark[0] !== null);")


def print_trace(name, trace_file, started_ms, cold_ms, extra_marks):
    """The trace's marks, the page's and the bench's own (real-time milliseconds and a step), as
    milliseconds since the start stamp in time order, on standard error."""
    print(f"-- {name} start: first answer at {cold_ms:.0f} ms", file=sys.stderr)
    marks = [(at, "bench/page", step) for at, step in extra_marks]
    if os.path.exists(trace_file):
        with open(trace_file) as lines:
            for line in lines:
                parts = line.rstrip("\n").split(" ", 3)
                if len(parts) == 4 and parts[0] == "pelm-startup":
                    marks.append((int(parts[1]) / 1e3, parts[2], parts[3]))
    for at, thread, step in sorted(marks):
        print(f"{at - started_ms:8.1f} ms  {thread:<16} {step}", file=sys.stderr)


QUIT = ("window.pelm.invoke('desktop_invoke', {request: {command: 'app.quit'}});"
        "return true;")

# The program's page and the minimal program's: their first call, and how each is asked to end.
PROGRAM = {"name": "program", "first_answer": FIRST_ANSWER, "quit": QUIT}
MINIMAL = {
    "name": "minimal",
    "first_answer": ("const done = arguments[arguments.length - 1];"
                     "if (!window.minimal) { done(null); return; }"
                     "window.minimal.ask('first').then(() => done(Date.now()), () => done(null));"),
    "quit": "window.minimal.ask('quit'); return true;",
}


def wait_for_exit(pid_file):
    """Waits for the started program to end (app.quit asked it to); stops it after 15 s."""
    with open(pid_file) as recorded:
        pid = int(recorded.read().strip())
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGTERM)


def cold_start(binary, page, batches, batch_size, trace):
    """One start of the program on fresh folders (`page`: PROGRAM or MINIMAL): the cold start in
    milliseconds, and the batch means when batches is not zero."""
    scratch = tempfile.mkdtemp(prefix="pelm-bench-desktop-")
    home = os.path.join(scratch, "home")
    start_file = os.path.join(scratch, "start")
    pid_file = os.path.join(scratch, "pid")
    trace_file = os.path.join(scratch, "trace")
    # A runtime folder of its own: the single-instance guard of a start still ending must not
    # take this one's arguments.
    runtime_folder = os.path.join(scratch, "runtime")
    os.mkdir(runtime_folder, 0o700)
    os.environ.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "PELM_DATA_DIR": os.path.join(scratch, "data"),
        "PELM_BENCH_PROGRAM": binary,
        "PELM_BENCH_START_FILE": start_file,
        "PELM_BENCH_PID_FILE": pid_file,
        "XDG_RUNTIME_DIR": runtime_folder,
    })
    if trace:
        os.environ.update({"PELM_STARTUP_TRACE": "1", "PELM_BENCH_TRACE_FILE": trace_file})
    driver = webdriver.Driver()
    extra_marks = []
    try:
        session = driver.session(os.path.join(HERE, "stamp_start.sh"), ["--pelm-automation"])
        extra_marks.append((time.time() * 1e3, "bench has its WebDriver session"))
        answered = None
        deadline = time.monotonic() + 60
        while answered is None and time.monotonic() < deadline:
            answered = session.async_script(page["first_answer"])
        if answered is None:
            raise RuntimeError("the page never answered")
        extra_marks.append((answered, "bench's call answered"))
        if trace:
            extra_marks += session.script(PAGE_TIMING)
        with open(start_file) as stamp:
            started_ms = int(stamp.read().strip()) / 1e6
        means = []
        if batches:
            means = session.async_script(BATCHES, batches, batch_size)
            if not isinstance(means, list):
                raise RuntimeError(f"the page's calls failed: {means}")
        try:
            session.script(page["quit"])
        except webdriver.WebDriverError:
            pass  # the program may end before WebDriver has the script's answer
        wait_for_exit(pid_file)
        session.close()
    finally:
        driver.close()
    if trace:
        print_trace(page["name"], trace_file, started_ms, answered - started_ms, extra_marks)
    shutil.rmtree(scratch, ignore_errors=True)
    return answered - started_ms, means


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--batches", type=int, default=25)
    parser.add_argument("--batch-size", type=int, default=20)
    parser.add_argument("--cold-runs", type=int, default=1)
    parser.add_argument("--trace", action="store_true")
    parser.add_argument("--baseline", help="the minimal program, started in turn with the program")
    options = parser.parse_args()

    colds = []
    baseline_colds = []
    means = []
    for run in range(options.cold_runs):
        last = run == options.cold_runs - 1
        if options.baseline and run % 2:
            baseline_colds.append(cold_start(options.baseline, MINIMAL, 0, 0, options.trace)[0])
        cold, these = cold_start(options.binary, PROGRAM, options.batches if last else 0,
                                 options.batch_size, options.trace)
        colds.append(cold)
        means = these or means
        if options.baseline and run % 2 == 0:
            baseline_colds.append(cold_start(options.baseline, MINIMAL, 0, 0, options.trace)[0])
    print(json.dumps({"cold_start_ms": colds, "baseline_cold_start_ms": baseline_colds,
                      "batch_call_ms": means}))


if __name__ == "__main__":
    main()
