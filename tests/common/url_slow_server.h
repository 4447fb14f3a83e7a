// A URL server that makes the service wait, in Python, for the tests that start the program and
// its peers in one script: the text goes before the script's own part, which calls
// serve_url(mode, reached, ended, gate) for the server's port on 127.0.0.1.
#pragma once

namespace test_util {

// serve_url serves an object of URL_SIZE bytes, every one b"k", over HTTP with byte ranges. A
// size probe (HEAD, and the first byte alone) is answered at once; every other ranged read makes
// the file reached and sets at_server, then by mode:
//   "held"    nothing is answered: the request waits until the service gives it up;
//   "trickle" one byte every 300 ms;
//   "gated"   once gate (a threading.Event) is set, the range in 8 pieces 300 ms apart;
// and the file ended is made once the request has ended, answered or given up. A held or
// trickled request's handler then waits for ever, so that its connection stays.
constexpr const char URL_SLOW_SERVER_PY[] = R"PY(
import http.server, select, threading, time
URL_SIZE = 1 << 20
at_server = threading.Event()
def serve_url(mode, reached, ended, gate=None):
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def log_message(self, *a): pass
        def head(self, code, length, rng=None):
            self.send_response(code)
            self.send_header("Content-Length", str(length))
            if rng: self.send_header("Content-Range", rng)
            self.end_headers()
        def do_HEAD(self): self.head(200, URL_SIZE)
        def do_GET(self):
            a, b = (int(x) for x in self.headers["Range"][6:].split("-"))
            if a == 0 and b == 0:
                self.head(206, 1, "bytes 0-0/%d" % URL_SIZE)
                self.wfile.write(b"k")
                return
            open(reached, "w").close()
            at_server.set()
            try:
                if mode == "held":
                    # Nothing is answered; the wait ends only when the service closes.
                    select.select([self.connection], [], [])
                    self.connection.recv(1)
                elif mode == "trickle":
                    self.head(206, b - a + 1, "bytes %d-%d/%d" % (a, b, URL_SIZE))
                    for _ in range(b - a + 1):
                        self.wfile.write(b"k")
                        self.wfile.flush()
                        time.sleep(0.3)
                else:
                    gate.wait()
                    n = b - a + 1
                    self.head(206, n, "bytes %d-%d/%d" % (a, b, URL_SIZE))
                    for i in range(8):
                        if i: time.sleep(0.3)
                        self.wfile.write(b"k" * (n * (i + 1) // 8 - n * i // 8))
                        self.wfile.flush()
                    open(ended, "w").close()
                    return
            except OSError:
                pass
            open(ended, "w").close()
            threading.Event().wait()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]
)PY";

} // namespace test_util
