#!/usr/bin/env python3
"""Headless Chromium driven over its DevTools pipe: opens each URL given and evaluates the
JavaScript expression that follows it in that page, printing each result as one JSON line.

Usage: cdp_eval.py PROFILE_DIR URL EXPR [URL EXPR ...]
"""
import fcntl
import json
import os
import subprocess
import sys
import time

LOAD_LIMIT_S = 60


def main():
    profile, pairs = sys.argv[1], sys.argv[2:]
    to_chrome_r, to_chrome_w = os.pipe()
    from_chrome_r, from_chrome_w = os.pipe()
    # The DevTools pipe is descriptors 3 (commands in) and 4 (answers out) of the browser; the
    # ends are first moved above both, so that neither dup2 overwrites the other's source.
    high_r = fcntl.fcntl(to_chrome_r, fcntl.F_DUPFD, 10)
    high_w = fcntl.fcntl(from_chrome_w, fcntl.F_DUPFD, 10)

    def child_fds():
        os.dup2(high_r, 3)
        os.dup2(high_w, 4)
    proc = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe",
         "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=child_fds, pass_fds=(3, 4))
    for fd in (to_chrome_r, from_chrome_w, high_r, high_w):
        os.close(fd)
    reader = os.fdopen(from_chrome_r, "rb")
    pending = b""
    next_id = [0]

    def call(method, params=None, session=None):
        next_id[0] += 1
        msg = {"id": next_id[0], "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(to_chrome_w, json.dumps(msg).encode() + b"\0")
        nonlocal pending
        while True:
            while b"\0" not in pending:
                chunk = reader.read1(65536)
                if not chunk:
                    raise RuntimeError("browser closed its pipe")
                pending += chunk
            raw, pending = pending.split(b"\0", 1)
            ans = json.loads(raw)
            if ans.get("id") == next_id[0]:
                if "error" in ans:
                    raise RuntimeError(json.dumps(ans["error"]))
                return ans["result"]

    try:
        for url, expr in zip(pairs[0::2], pairs[1::2]):
            target = call("Target.createTarget", {"url": url})["targetId"]
            session = call("Target.attachToTarget",
                           {"targetId": target, "flatten": True})["sessionId"]
            # The page counts as loaded when its own document says so.
            until = time.monotonic() + LOAD_LIMIT_S
            while True:
                state = call("Runtime.evaluate", {
                    "expression": "location.href + ' ' + document.readyState",
                    "returnByValue": True}, session)["result"].get("value", "")
                if state.endswith(" complete") and not state.startswith("about:blank"):
                    break
                if time.monotonic() > until:
                    raise RuntimeError("page did not load: " + state)
                time.sleep(0.05)
            res = call("Runtime.evaluate", {"expression": expr, "awaitPromise": True,
                                            "returnByValue": True}, session)
            if "exceptionDetails" in res:
                print(json.dumps({"error": res["exceptionDetails"].get("text", "")}))
            else:
                print(json.dumps({"value": res["result"].get("value")}))
            sys.stdout.flush()
            call("Target.closeTarget", {"targetId": target})
    finally:
        try:
            call("Browser.close")
        except Exception:
            pass
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
