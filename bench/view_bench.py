#!/usr/bin/env python3
"""The web view of `serve` at 20,000 files, in headless Chromium.

Makes a vault of 20,000 small files (or reuses one made before), starts
`kestrin-cli serve` on it, opens the address it prints in headless Chromium
driven over its DevTools pipe, and measures:

  first rows   from the end of the "/api/vault" answer to the first file rows
               on screen (the frame after they are in the page);
  keystroke    main-thread time of one character typed into the filter,
               everything it sets off included (the delayed list too);
  refresh      main-thread time of one press of "Refresh", from the answer to
               the page settled again.

Main-thread time is the renderer's TaskDuration of the DevTools Performance
domain, before and after. Run by hand:

  bench/view_bench.py build/cli/kestrin-cli [--files 20000] [--shot docs/x.png]

Never run by CI. Everything it makes is under one temporary folder, removed
at the end (--keep keeps it, and a later --reuse takes the vault again).
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"


class Browser:
    """Headless Chromium, its DevTools protocol on descriptors 3 and 4."""

    def __init__(self, profile):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()

        def child_fds():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)

        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
             "--hide-scrollbars", "--mute-audio", "--user-data-dir=" + profile,
             "--remote-debugging-pipe", "about:blank"],
            preexec_fn=child_fds, close_fds=False, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(to_r)
        os.close(from_w)
        self.buf = b""
        self.next_id = 0
        self.session = None
        self.network = []  # the Network events, for the time an answer ended
        self.attached = []  # sessions of workers, to be let go

    def call(self, method, params=None, page=True, timeout=120, session=None):
        result = self._call(method, params, page, timeout, session)
        # A worker the page started waits until its requests are watched too.
        while self.attached:
            worker = self.attached.pop()
            self._call("Network.enable", None, False, timeout, worker)
            self._call("Runtime.runIfWaitingForDebugger", None, False, timeout, worker)
        return result

    def _call(self, method, params, page, timeout, session):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        elif page and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        end = time.monotonic() + timeout
        while True:
            while b"\0" not in self.buf:
                if time.monotonic() > end:
                    raise TimeoutError(method)
                chunk = os.read(self.from_r, 1 << 20)
                if not chunk:
                    raise EOFError("the browser went away")
                self.buf += chunk
            raw, self.buf = self.buf.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("method", "").startswith("Network."):
                self.network.append(reply)
            if reply.get("method") == "Target.attachedToTarget":
                self.attached.append(reply["params"]["sessionId"])
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})

    def attach(self):
        for info in self.call("Target.getTargets", page=False)["targetInfos"]:
            if info["type"] == "page":
                self.session = self.call("Target.attachToTarget",
                                         {"targetId": info["targetId"], "flatten": True},
                                         page=False)["sessionId"]
                return
        raise RuntimeError("no page")

    def eval(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": True})
        if "exceptionDetails" in r:
            raise RuntimeError(expression + ": " + json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")

    def wait_for(self, condition, timeout=120, step=0.05):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.eval(condition):
                return
            time.sleep(step)
        raise TimeoutError(condition)

    def answer_end(self, part):
        """When the first request for `part` ended, in ms of the wall clock,
        and its size in bytes."""
        self.eval("0")  # takes in the events sent so far
        sent = next(e["params"] for e in self.network if e["method"] == "Network.requestWillBeSent"
                    and part in e["params"]["request"]["url"])
        done = next(e["params"] for e in self.network if e["method"] == "Network.loadingFinished"
                    and e["params"]["requestId"] == sent["requestId"])
        return ((sent["wallTime"] + done["timestamp"] - sent["timestamp"]) * 1000,
                done["encodedDataLength"])

    def task_seconds(self):
        for m in self.call("Performance.getMetrics")["metrics"]:
            if m["name"] == "TaskDuration":
                return m["value"]
        raise RuntimeError("no TaskDuration")

    def close(self):
        try:
            self.call("Browser.close", page=False, timeout=10)
            self.proc.wait(10)
        except Exception:
            pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def make_vault(cli, root, files, env):
    tree = os.path.join(root, "tree")
    for i in range(files):
        folder = os.path.join(tree, "folder%03d" % (i // 100))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "note %05d.txt" % i), "w") as f:
            f.write("note %d\n" % i * 3)
    vault = os.path.join(root, "vault")
    for args in (["create", vault], ["protect", vault, tree], ["scan", vault]):
        subprocess.run([cli, "--key-store", "none"] + args, env=env, check=True,
                       stdout=subprocess.DEVNULL)
    return vault


# Kept in the page from its start: when the first file rows arrived and the
# frame after them, and every long task.
WATCH = """
window.__rows = null; window.__painted = null; window.__long = [];
new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); })
  .observe({ type: 'longtask', buffered: true });
new MutationObserver((m, o) => {
  if (window.__rows === null && document.querySelector('#files tr.file')) {
    window.__rows = performance.now();
    o.disconnect();
    requestAnimationFrame(() => setTimeout(() => { window.__painted = performance.now(); }, 0));
  }
}).observe(document, { childList: true, subtree: true });
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--shot", help="a PNG of the page at its first rows")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--reuse", help="a folder left by --keep")
    args = ap.parse_args()

    root = args.reuse or tempfile.mkdtemp(prefix="kestrin-view-bench-")
    env = dict(os.environ, KESTRIN_KEY_BACKUP=os.path.join(root, "keys"),
               HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
               XDG_RUNTIME_DIR=os.path.join(root, "run"),
               DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/kestrin-no-bus")
    for d in ("keys", "home", "data", "run"):
        os.makedirs(os.path.join(root, d), mode=0o700, exist_ok=True)
    serve = browser = None
    try:
        vault = os.path.join(root, "vault")
        if not args.reuse:
            t = time.monotonic()
            vault = make_vault(args.cli, root, args.files, env)
            print("vault of %d files made in %.0f s" % (args.files, time.monotonic() - t))
        serve = subprocess.Popen([args.cli, "--key-store", "none", "serve", vault, "--port", "0"],
                                 env=env, stdout=subprocess.PIPE, text=True,
                                 start_new_session=True)
        line = serve.stdout.readline()
        m = re.match(r"serving (http://127\.0\.0\.1:\d+/\S*) ", line)
        if not m:
            raise RuntimeError("serve said: " + line)
        url = m.group(1)

        browser = Browser(os.path.join(root, "profile"))
        browser.attach()
        for method in ("Page.enable", "Runtime.enable", "Performance.enable", "Network.enable"):
            browser.call(method)
        browser.call("Target.setAutoAttach",
                     {"autoAttach": True, "waitForDebuggerOnStart": True, "flatten": True})
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 1200, "height": 900, "deviceScaleFactor": 1, "mobile": False})
        browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
        browser.call("Page.navigate", {"url": url})
        browser.wait_for("window.__painted !== null && window.__painted !== undefined",
                         timeout=300)
        # Times on the wall clock: the page's own from its time origin, the
        # answer's from the Network events (the page or its worker fetched it).
        origin = browser.eval("performance.timeOrigin")
        answer, size = browser.answer_end("/api/vault")
        answer -= origin
        rows = browser.eval("window.__rows")
        painted = browser.eval("window.__painted")
        shown = browser.eval("document.querySelectorAll('#files tr.file').length")
        print("answer: %.1f MB, ended %.0f ms after the start of the page" % (size / 1e6, answer))
        print("first rows: in the page %.0f ms, on screen %.0f ms after the answer (%d rows in "
              "the table)" % (rows - answer, painted - answer, shown))
        if args.shot:
            shot = browser.call("Page.captureScreenshot", {"format": "png"})
            with open(args.shot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            print("screenshot: " + args.shot)

        # Keystrokes in the filter, each left to settle before the next.
        time.sleep(1)
        browser.eval("document.getElementById('filter').focus()")
        keys = []
        for ch in "note 1":
            before = browser.task_seconds()
            browser.eval("window.__long = []")
            browser.call("Input.insertText", {"text": ch})
            time.sleep(1.0)
            keys.append(((browser.task_seconds() - before) * 1000,
                         max(browser.eval("window.__long") or [0])))
        shown = browser.eval("document.querySelectorAll('#files tr.file').length")
        print("keystroke: main thread %s ms (median %.0f), longest task %.0f ms; %d rows shown"
              % (", ".join("%.0f" % k for k, _ in keys), statistics.median(k for k, _ in keys),
                 max(l for _, l in keys), shown))
        browser.eval("(() => { const f = document.getElementById('filter'); f.value = '';"
                     " f.dispatchEvent(new Event('input')); })()")
        time.sleep(1.5)

        # The same second of an idle page, for what the figures above include
        # that is not theirs.
        before = browser.task_seconds()
        time.sleep(1.0)
        print("idle: main thread %.0f ms in 1 s" % ((browser.task_seconds() - before) * 1000))

        def refresh():
            stamp = browser.eval("document.getElementById('updated').textContent")
            time.sleep(1.1)  # the stamp shows seconds
            before = browser.task_seconds()
            browser.eval("window.__long = []; document.getElementById('refresh').click()")
            browser.wait_for("document.getElementById('updated').textContent !== %s"
                             % json.dumps(stamp), step=0.25)
            time.sleep(1.0)
            return ((browser.task_seconds() - before) * 1000,
                    max(browser.eval("window.__long") or [0]))

        def report(what, figures):
            print("%s: main thread %s ms (median %.0f), longest task %.0f ms"
                  % (what, ", ".join("%.0f" % r for r, _ in figures),
                     statistics.median(r for r, _ in figures), max(l for _, l in figures)))

        # Refreshes, each from the press to the page settled: of a vault that
        # did not change, then each after ten files changed and were captured.
        report("refresh, nothing changed", [refresh() for _ in range(3)])
        changed = []
        for round_ in range(3):
            tree = os.path.join(root, "tree", "folder000")
            for name in sorted(os.listdir(tree))[:10]:
                with open(os.path.join(tree, name), "a") as f:
                    f.write("changed %d\n" % round_)
            subprocess.run([args.cli, "--key-store", "none", "scan", vault], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            changed.append(refresh())
        report("refresh, 10 files changed", changed)
    finally:
        if browser:
            browser.close()
        if serve:
            os.killpg(serve.pid, signal.SIGTERM)
            serve.wait()
        if args.keep or args.reuse:
            print("kept: " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
