"""The page side of the desktop benchmark, run under tests/e2e/run_headless.sh.

Starts pelm-desktop through WebKitWebDriver on scratch folders and prints one JSON line:
  {"cold_start_ms": ..., "batch_call_ms": [...]}
cold_start_ms: from the program's start (stamp_start.sh) to the page's first desktop_invoke
answer (the page's clock at the answer), WebDriver's attaching included.
batch_call_ms: the mean time of one debug.status call from the page, per batch of calls
(the page's clock is too coarse to time one call).
"""

import argparse
import json
import os
import shutil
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--batches", type=int, default=25)
    parser.add_argument("--batch-size", type=int, default=20)
    options = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="pelm-bench-desktop-")
    home = os.path.join(scratch, "home")
    start_file = os.path.join(scratch, "start")
    os.environ.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "PELM_DATA_DIR": os.path.join(scratch, "data"),
        "PELM_BENCH_PROGRAM": options.binary,
        "PELM_BENCH_START_FILE": start_file,
    })
    driver = webdriver.Driver()
    try:
        session = driver.session(os.path.join(HERE, "stamp_start.sh"), ["--pelm-automation"])
        answered = None
        deadline = time.monotonic() + 60
        while answered is None and time.monotonic() < deadline:
            answered = session.async_script(FIRST_ANSWER)
        with open(start_file) as stamp:
            started_ms = int(stamp.read().strip()) / 1e6
        means = session.async_script(BATCHES, options.batches, options.batch_size)
        if not isinstance(means, list):
            raise RuntimeError(f"the page's calls failed: {means}")
        print(json.dumps({"cold_start_ms": answered - started_ms, "batch_call_ms": means}))
        session.close()
    finally:
        driver.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
