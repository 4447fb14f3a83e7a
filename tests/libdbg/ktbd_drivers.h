// Python drivers of the program's person-facing tests: the debug web page in headless Chromium
// over the DevTools protocol, and the console in a pseudo-terminal. Each prints what it saw as
// "key=<JSON value>" lines.
#pragma once

// What every driver starts with: its time limit, the "key=<JSON value>" printer and a bounded
// wait for a condition. drive() puts it in front of the driver's own text.
constexpr const char *DRIVER_COMMON = R"PY(
import json, sys, time
LIMIT = 60
def out(k, v): print(k + "=" + json.dumps(v), flush=True)
def until(f, what):
    end = time.time() + LIMIT
    while time.time() < end:
        v = f()
        if v: return v
        time.sleep(0.05)
    raise SystemExit("timed out: " + what)
)PY";

// Needs the until, out and LIMIT of DRIVER_COMMON's text in front of it. It waits until Chromium
// has written both lines of DevToolsActivePort, since the port on the first line may be read
// before the file is complete. call() skips the event messages that arrive on the socket until the
// answer with its own id. window.alert is replaced by a collector so an alert cannot block the
// page. command() counts the output nodes first and returns only the new ones, after at least two
// have appeared. A change counts as done when the row's last cell shows the check mark; otherwise
// it reports the alerts.
constexpr const char *PAGE_DRIVER = R"PY(
# page.py URL CHANGES_JSON COMMAND...: loads the page, runs each command in the console view,
# reads the settings view and changes the variables named in CHANGES_JSON.
import json, os, subprocess, sys, tempfile, time, shutil
import websocket

url = sys.argv[1]
prof = tempfile.mkdtemp(prefix="ktbd_chromium")
proc = subprocess.Popen(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
    "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--user-data-dir=" + prof,
    "--remote-debugging-port=0", "about:blank"],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    port_file = os.path.join(prof, "DevToolsActivePort")
    until(lambda: os.path.exists(port_file) and len(open(port_file).read().split("\n")) >= 2,
          "DevTools port")
    port = open(port_file).read().split("\n")[0]
    import urllib.request
    targets = until(lambda: [t for t in json.load(urllib.request.urlopen(
        "http://127.0.0.1:%s/json" % port)) if t.get("type") == "page"], "page target")
    ws = websocket.create_connection(targets[0]["webSocketDebuggerUrl"], timeout=LIMIT)
    seq = [0]
    def call(method, **params):
        seq[0] += 1
        ws.send(json.dumps({"id": seq[0], "method": method, "params": params}))
        while True:
            m = json.loads(ws.recv())
            if m.get("id") == seq[0]:
                if "error" in m: raise SystemExit(method + ": " + json.dumps(m["error"]))
                return m["result"]
    def js(expr):
        r = call("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r: raise SystemExit("script: " + json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")
    call("Page.enable")
    call("Page.navigate", url=url)
    until(lambda: js("document.readyState==='complete' && !!document.getElementById('cmd')"), "page load")
    js("window.alerts=[];window.alert=m=>window.alerts.push(String(m));1")
    out("prompt", js("document.getElementById('psa').textContent"))
    def command(line):
        n = js("document.getElementById('out').childNodes.length")
        js("(()=>{const c=document.getElementById('cmd');c.value=%s;"
           "c.dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));return 1})()" % json.dumps(line))
        until(lambda: js("document.getElementById('out').childNodes.length") >= n + 2, "reply to " + line)
        return js("Array.from(document.getElementById('out').childNodes).slice(%d).map(d=>d.textContent)" % n)
    for n, line in enumerate(sys.argv[3:]):
        out("cmd%d" % (n + 1), command(line))
    js("document.querySelector('nav button[data-v=settings]').click();1")
    until(lambda: js("document.querySelectorAll('#conf tbody tr').length > 0"), "settings rows")
    rows = js("""Array.from(document.querySelectorAll('#conf tbody tr')).map(tr=>{
        const i=tr.querySelector('select,input');
        return {name:i.name, value:i.value,
                options:i.tagName==='SELECT'?Array.from(i.options).map(o=>o.value):null,
                selected:i.tagName==='SELECT'&&i.selectedIndex>=0?i.options[i.selectedIndex].value:null};})""")
    out("settings", rows)
    # Changes each named variable to the given choice, as a person picks it in the list.
    changes = json.loads(sys.argv[2])
    for name, value in changes.items():
        js("""(()=>{const i=document.querySelector('#conf [name=%s]');i.value=%s;
            i.dispatchEvent(new Event('change'));return 1})()""" % (json.dumps(name), json.dumps(value)))
        got = until(lambda: js("""(()=>{const i=document.querySelector('#conf [name=%s]');
            const m=i.closest('tr').lastChild.textContent;
            return m==='\\u2714'?'ok':(window.alerts.length?'alert: '+window.alerts.join('|'):'')})()""" % json.dumps(name)),
            "change of " + name)
        out("change " + name, got)
    out("alerts", js("window.alerts"))
finally:
    proc.kill()
    proc.wait()
    shutil.rmtree(prof, ignore_errors=True)
)PY";

// The window size is set on the slave before the program starts, so its pager pauses after 24
// rows. The terminal's attributes are saved first so they can be compared once the program has
// ended. expect() consumes the buffered output up to and including the match, so each call
// searches only what came after the previous one. An OSError on reading ends the wait early. The
// help, history and search counts are the newlines before the pause text. Thirty echoes make the
// history longer than a page. In replies(), the slice keeps the last len(word)+1 bytes of the
// match, for example "\nhi" for "hi". Latin-1 decoding maps every byte.
constexpr const char *CONSOLE_DRIVER = R"PY(
# console.py BINARY NBD_PORT LOG MODE: runs the console in a pseudo-terminal of 24 rows; with MODE
# "paging" the editor's help (F1), the history (F2) and a search (Ctrl-R) are listed, with MODE
# "reply" two commands run and what reached the screen from each one's output up to the next
# prompt is printed; then SIGTERM (with MODE "ctrlc", Ctrl-C typed at the prompt instead), after
# which the status and whether the terminal's mode is as before are printed.
import fcntl, json, os, select, signal, struct, subprocess, sys, termios, time
binary, nbd_port, log_path, mode = sys.argv[1:5]
PAGE = b"*** Press <Space> or <Enter> to continue"
PROMPT = b"ktbd>"
master, slave = os.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
before = termios.tcgetattr(slave)
proc = subprocess.Popen([binary, "-q", "-s", "nbd_server_port=" + nbd_port, "-s",
                         "http_server_port=0", "-s", "debug_server_port=0"],
                        stdin=slave, stdout=slave, stderr=open(log_path, "wb"),
                        env=dict(os.environ, TERM="xterm"), start_new_session=True)
seen = b""
def expect(text, what):
    global seen
    end = time.time() + LIMIT
    while time.time() < end:
        i = seen.find(text)
        if i >= 0:
            got, seen = seen[:i + len(text)], seen[i + len(text):]
            return got
        if select.select([master], [], [], 0.2)[0]:
            try: seen += os.read(master, 65536)
            except OSError: break
    raise SystemExit("timed out waiting for %r (%s); screen tail: %r" % (text, what, seen[-400:]))
def listings():
    os.write(master, b"\x1bOP")  # F1
    out("help_lines_before_pause", expect(PAGE, "F1 help paged").count(b"\n"))
    os.write(master, b"q")
    expect(PROMPT, "prompt after help")
    for i in range(30):
        os.write(master, b"echo line%02d\r" % i)
        expect(b"\nline%02d" % i, "echo %d" % i)
    expect(PROMPT, "prompt after echoes")
    os.write(master, b"\x1bOQ")  # F2
    out("history_lines_before_pause", expect(PAGE, "F2 history paged").count(b"\n"))
    os.write(master, b" ")
    expect(b"line29", "history after a page")
    expect(PROMPT, "prompt after history")
    os.write(master, b"\x12")  # Ctrl-R
    expect(b"Input Patterns", "search prompt")
    os.write(master, b"echo\r")
    out("search_lines_before_pause", expect(PAGE, "search list paged").count(b"\n"))
    os.write(master, b"q")
    expect(b"Input history id: ", "id prompt")
    os.write(master, b"\r")
    expect(PROMPT, "prompt after search")
def replies():
    for n, word in enumerate([b"hi", b"bye"]):
        os.write(master, b"echo " + word + b"\r")
        # From the command's output to the next prompt.
        out("reply%d" % (n + 1), (expect(b"\n" + word, "reply to echo " + word.decode())[-len(word) - 1:] +
                                  expect(PROMPT, "prompt after echo " + word.decode())).decode("latin-1"))
try:
    expect(PROMPT, "first prompt")
    if mode == "paging":
        listings()
    elif mode == "reply":
        replies()
    if mode == "ctrlc":
        os.write(master, b"\x03")
    else:
        proc.send_signal(signal.SIGTERM)
    try:
        rc = proc.wait(LIMIT)
    except subprocess.TimeoutExpired:
        rc = "still running"
    out("status", rc)
    out("mode_restored", termios.tcgetattr(slave) == before)
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
)PY";

constexpr const char *DAEMON_DRIVER = R"PY(
# daemon.py BINARY NBD_PORT LOG [busy|hup|term_at=STEP] [conf=PATH] [hooks=WORDS]: starts the
# program (with the settings file PATH, and the test hooks WORDS) as a daemon with this
# process as the reaper of its orphans, so that the daemon, once detached, is this process's
# child; sends it SIGTERM (with "hup", SIGHUP just before, which is taken first) when its NBD port
# answers and prints its exit status. The starting process returns
# once the servers listen: whether the port answers at that moment and what it printed are
# printed too. With "busy" the port is held on other loopback addresses first, so that the
# NBD server cannot bind it while the instance check finds nobody on 127.0.0.1. With
# "term_at=STEP" the program sends itself SIGTERM at that step of its start (a test hook), and
# the status of every daemon left, once it ended by itself, is printed instead.
import ctypes, json, os, select, signal, socket, subprocess, sys, time
binary, nbd_port, log_path = sys.argv[1:4]
def given(name):
    return next((a[len(name) + 1:] for a in sys.argv[4:] if a.startswith(name + "=")), None)
busy = "busy" in sys.argv[4:]
hup = "hup" in sys.argv[4:]
term_at = given("term_at")
conf = given("conf")
env = dict(os.environ)
if given("hooks"):
    env["KT_TEST_HOOKS"] = given("hooks")
if term_at:
    env["KT_TEST_HOOKS"] = "sigterm_at=" + term_at
PR_SET_CHILD_SUBREAPER = 36
def answers():
    try:
        socket.create_connection(("127.0.0.1", int(nbd_port)), 1).close()
        return True
    except OSError:
        return False
def live_children():
    me = os.getpid()
    kids = open("/proc/%d/task/%d/children" % (me, me)).read().split()
    # The first child of the detach has ended and waits to be reaped; the daemon runs on.
    return [int(p) for p in kids if open("/proc/%s/stat" % p).read().rsplit(")", 1)[1].split()[0] != "Z"]
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    raise SystemExit("prctl: " + os.strerror(ctypes.get_errno()))
holders = []
if busy:
    for fam, addr in ((socket.AF_INET, "127.0.0.2"), (socket.AF_INET6, "::1")):
        try:
            s = socket.socket(fam)
            if fam == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((addr, int(nbd_port)))
            s.listen()
            holders.append(s)
        except OSError:
            pass  # no IPv6 here: the program cannot bind it either
r = subprocess.run([binary, "-d", "-q", "-o", log_path, "-s", "nbd_server_port=" + nbd_port,
                    "-s", "http_server_port=0", "-s", "debug_server_port=0"] +
                   (["-c", conf] if conf else []),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   timeout=LIMIT, env=env)
out("start", r.returncode)
out("answers_at_return", answers())
out("stderr", r.stderr.decode(errors="replace"))
if term_at:
    # Every daemon ends by itself: the stop that the signal asked for.
    statuses = []
    me = os.getpid()
    for p in [int(p) for p in open("/proc/%d/task/%d/children" % (me, me)).read().split()]:
        if select.select([os.pidfd_open(p)], [], [], LIMIT)[0]:
            statuses.append(os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]))
        else:
            statuses.append("still running")
            os.kill(p, signal.SIGKILL)
            os.waitpid(p, 0)
    out("daemon_statuses", statuses)
    out("port_closed", not answers())
    raise SystemExit(0)
if busy:
    # The daemon that failed ends by itself, with the status its starter reported.
    me = os.getpid()
    for p in [int(p) for p in open("/proc/%d/task/%d/children" % (me, me)).read().split()]:
        if select.select([os.pidfd_open(p)], [], [], LIMIT)[0]:
            out("daemon_status", os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]))
        else:
            out("daemon_status", "still running")
            os.kill(p, signal.SIGKILL)
            os.waitpid(p, 0)
    raise SystemExit(0)
until(answers, "NBD port")
daemons = live_children()
out("daemons", len(daemons))
pid = daemons[0]
try:
    done = os.pidfd_open(pid)
    if hup:
        os.kill(pid, signal.SIGHUP)
    os.kill(pid, signal.SIGTERM)
    if select.select([done], [], [], LIMIT)[0]:
        out("status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    else:
        out("status", "still running")
    out("port_closed", not answers())
finally:
    for p in live_children():
        os.kill(p, signal.SIGKILL)
        os.waitpid(p, 0)
)PY";
