// The ktbd program's log under peers that connect as often as they like, with names of
// kilobytes: NBD clients that open an export again and again, clients whose exports do not open
// from many addresses, and another user sending the web port what is no request, a request for
// nothing, or the start of requests it never finishes. At the
// default level the size-capped log file keeps its start line through each, its lines stay short
// and each kind of line a peer causes stays within a few per address, reason and interval.
#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "common/tls_peer.h"
#include "liblog/log2.h"
#include "liblog/log_burst.h"

using namespace test_util;

namespace {

// argv: port, connections, folder holding disk.img. Each connection names the export by a path
// of about 4 KB (the folder, then "./" again and again), reads a sector and disconnects.
const char *const LONG_NAME_CLIENT = "import nbd,os,sys\n"
                                     "port,n,d=sys.argv[1],int(sys.argv[2]),sys.argv[3]\n"
                                     "name=d+'/'+'./'*((4080-len(d))//2)+'disk.img'\n"
                                     "for _ in range(n):\n"
                                     "  h=nbd.NBD()\n"
                                     "  h.set_export_name(name)\n"
                                     "  h.connect_tcp('127.0.0.1',port)\n"
                                     "  h.pread(512,0)\n"
                                     "  h.shutdown()\n"
                                     "print(len(name)>4000)\n";

// The clients' reader of exactly k bytes from socket s (EOFError at an early end).
#define PEER_LOG_PY_RD                                                                             \
    "def rd(s,k):\n"                                                                               \
    "  b=b''\n"                                                                                    \
    "  while len(b)<k:\n"                                                                          \
    "    c=s.recv(k-len(b))\n"                                                                     \
    "    if not c: raise EOFError\n"                                                               \
    "    b+=c\n"                                                                                   \
    "  return b\n"

// argv: port, opens, addresses, name length, name start, opens per connection. Each connection,
// from 127.0.0.2 and on in turn, asks NBD_OPT_INFO for a missing export of that length again and
// again and reads the refusals.
const char *const FAILED_OPEN_CLIENT =
    "import socket,struct,sys\n"
    "port,n,addrs,size=(int(a) for a in sys.argv[1:5])\n"
    "start,per=sys.argv[5],int(sys.argv[6])\n" PEER_LOG_PY_RD
    "name=(start+'x'*size)[:size].encode()\n"
    "body=struct.pack('>I',len(name))+name+struct.pack('>H',0)\n"
    "opt=struct.pack('>QII',0x49484156454F5054,6,len(body))+body\n"
    "refused=0\n"
    "for i in range(n//per):\n"
    "  s=socket.socket()\n"
    "  s.bind(('127.0.0.%d'%(2+i%addrs),0))\n"
    "  s.connect(('127.0.0.1',port))\n"
    "  rd(s,18)\n"
    "  s.sendall(struct.pack('>I',3))\n"
    "  for _ in range(per):\n"
    "    s.sendall(opt)\n"
    "    h=rd(s,20)\n"
    "    rd(s,struct.unpack('>I',h[16:20])[0])\n"
    "    refused+=struct.unpack('>I',h[12:16])[0]==0x80000006\n"
    "  s.close()\n"
    "print(refused)\n";

// argv: port, connections, what to send (Python escapes). Each connection sends it and reads
// the answer.
const char *const WEB_CLIENT = "import codecs,socket,sys\n"
                               "port,n=int(sys.argv[1]),int(sys.argv[2])\n"
                               "data=codecs.escape_decode(sys.argv[3])[0]\n"
                               "for _ in range(n):\n"
                               "  s=socket.create_connection(('127.0.0.1',port))\n"
                               "  s.sendall(data)\n"
                               "  while s.recv(4096): pass\n"
                               "  s.close()\n"
                               "print(n)\n";

// argv: port, connections. All of them at once send the start of a request line and wait until
// the server closes them.
const char *const UNFINISHED_CLIENT = "import socket,sys\n"
                                      "port,n=int(sys.argv[1]),int(sys.argv[2])\n"
                                      "socks=[socket.create_connection(('127.0.0.1',port))\n"
                                      "       for _ in range(n)]\n"
                                      "for s in socks: s.sendall(b'GET /')\n"
                                      "for s in socks:\n"
                                      "  try:\n"
                                      "    while s.recv(4096): pass\n"
                                      "  except OSError: pass\n"
                                      "  s.close()\n"
                                      "print(n)\n";

// argv: port, requests, what to send (Python escapes). Each connection sends it, ends its sending
// side and reads the answer; prints how many of the answers were 403.
const char *const FORBIDDEN_WEB_CLIENT = "import codecs,socket,sys\n"
                                         "port,n=int(sys.argv[1]),int(sys.argv[2])\n"
                                         "data=codecs.escape_decode(sys.argv[3])[0]\n"
                                         "refused=0\n"
                                         "for _ in range(n):\n"
                                         "  s=socket.create_connection(('127.0.0.1',port))\n"
                                         "  s.sendall(data)\n"
                                         "  s.shutdown(socket.SHUT_WR)\n"
                                         "  d=b''\n"
                                         "  while True:\n"
                                         "    c=s.recv(4096)\n"
                                         "    if not c: break\n"
                                         "    d+=c\n"
                                         "  s.close()\n"
                                         "  refused+=b' 403 ' in d.split(b'\\r\\n')[0]\n"
                                         "print(refused)\n";

// argv: port, reads. One connection opens a 1 GiB memory disk that only its first sector
// answers, and reads past it again and again; prints the reads that failed.
const char *const FAILED_READ_CLIENT = "import nbd,sys\n"
                                       "port,n=sys.argv[1],int(sys.argv[2])\n"
                                       "h=nbd.NBD()\n"
                                       "h.set_export_name('dev://kmem_disk?size=1G')\n"
                                       "h.connect_tcp('127.0.0.1',port)\n"
                                       "failed=0\n"
                                       "for i in range(n):\n"
                                       "  try: h.pread(4096,4096*(1+i%1000))\n"
                                       "  except nbd.Error: failed+=1\n"
                                       "h.shutdown()\n"
                                       "print(failed)\n";

// argv: port, connections, export. Each connection asks for 16 MiB with a small receive
// window, reads the start of the reply and resets the connection while the server still sends.
const char *const RESET_CLIENT =
    "import socket,struct,sys\n"
    "port,n,name=int(sys.argv[1]),int(sys.argv[2]),sys.argv[3].encode()\n" PEER_LOG_PY_RD
    "for i in range(n):\n"
    "  s=socket.socket()\n"
    "  s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4096)\n"
    "  s.connect(('127.0.0.1',port))\n"
    "  rd(s,18)\n"
    "  s.sendall(struct.pack('>I',3))\n"
    "  s.sendall(struct.pack('>QII',0x49484156454F5054,1,len(name))+name)\n"
    "  rd(s,10)\n"
    "  s.sendall(struct.pack('>IHHQQI',0x25609513,0,0,i,0,16<<20))\n"
    "  rd(s,4096)\n"
    "  s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0))\n"
    "  s.close()\n"
    "print(n)\n";

// argv: port, reads. Serves ranges of 16 MiB over HTTP with a 6,000-byte header in every answer,
// and reads through the NBD server from a URL of a 3,000-byte path that asks for the URL
// client's trace; prints the reads that returned their length.
const char *const TRACED_URL_CLIENT =
    "import http.server,threading,nbd,sys\n"
    "port,n=sys.argv[1],int(sys.argv[2])\n"
    "SIZE=1<<24\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "  protocol_version='HTTP/1.1'\n"
    "  disable_nagle_algorithm=True\n"
    "  def log_message(self,*a): pass\n"
    "  def head(self,code,length,rng=None):\n"
    "    self.send_response(code)\n"
    "    self.send_header('X-Pad','a'*6000)\n"
    "    self.send_header('Content-Length',str(length))\n"
    "    if rng: self.send_header('Content-Range',rng)\n"
    "    self.end_headers()\n"
    "  def do_HEAD(self): self.head(200,SIZE)\n"
    "  def do_GET(self):\n"
    "    a,b=(int(x) for x in self.headers['Range'][6:].split('-'))\n"
    "    self.head(206,b-a+1,'bytes %d-%d/%d'%(a,b,SIZE))\n"
    "    self.wfile.write(b'k'*(b-a+1))\n"
    "srv=http.server.ThreadingHTTPServer(('127.0.0.1',0),H)\n"
    "threading.Thread(target=srv.serve_forever,daemon=True).start()\n"
    "url='http://127.0.0.1:%d/%s?debug=1'%(srv.server_address[1],'p'*3000)\n"
    "h=nbd.NBD()\n"
    "h.set_export_name(url)\n"
    "h.connect_tcp('127.0.0.1',port)\n"
    "ok=0\n"
    "for i in range(n): ok+=len(h.pread(4096,i*65536))==4096\n"
    "h.shutdown()\n"
    "print(ok)\n";

// argv: port, connections. Each connection sends the debug shell a line of another protocol,
// which closes it unrun, and waits for the close.
const char *const OTHER_PROTOCOL_CLIENT = "import socket,sys\n"
                                          "port,n=int(sys.argv[1]),int(sys.argv[2])\n"
                                          "for _ in range(n):\n"
                                          "  s=socket.create_connection(('127.0.0.1',port))\n"
                                          "  s.sendall(b'GET / HTTP/1.1\\r\\n')\n"
                                          "  while s.recv(4096): pass\n"
                                          "  s.close()\n"
                                          "print(n)\n";

// argv: port, requests, what to send (Python escapes). As WEB_CLIENT, from 8 threads at once.
const char *const PARALLEL_WEB_CLIENT =
    "import codecs,socket,sys,threading\n"
    "port,n=int(sys.argv[1]),int(sys.argv[2])\n"
    "data=codecs.escape_decode(sys.argv[3])[0]\n"
    "def run(k):\n"
    "  for _ in range(k):\n"
    "    s=socket.create_connection(('127.0.0.1',port))\n"
    "    s.sendall(data)\n"
    "    while s.recv(4096): pass\n"
    "    s.close()\n"
    "ts=[threading.Thread(target=run,args=(n//8+(i<n%8),)) for i in range(8)]\n"
    "for t in ts: t.start()\n"
    "for t in ts: t.join()\n"
    "print(n)\n";

// The line the program logs once its servers listen, which must stay in the log file.
constexpr const char START_LINE[] = "servers: NBD on port";
// No line of a peer's making comes near this: names are cut to a few hundred bytes.
constexpr size_t PEER_LINE_MAX = 2048;

// Where a flood goes, and as whom.
enum class target { nbd, nbd_as_nobody, web_as_nobody, shell };

struct flood {
    const char *what;
    const char *client; // a Python script: its first argument is the port
    target to;
    // Its other arguments, each shell-quoted; "$DIR" stands for the test's folder, "$WEB" for the
    // web port.
    std::vector<std::string> args;
    std::string answer; // what the client prints
    // Lines the flood causes, and how many per interval at most: a few per address and reason,
    // LOG_BURST_REASONS of those at once and one more burst for all the rest.
    std::vector<std::pair<std::string, size_t>> lines;
    std::string ini = {}; // a configuration file for the program, when not empty
};

std::string replaced(std::string s, const std::string &what, const std::string &by) {
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + by.size()))
        s.replace(p, what.size(), by);
    return s;
}

// Runs ktbd with a size-capped log file, floods it as f says and checks the log: its start line
// is still there, no line is longer than PEER_LINE_MAX and each line of the flood's kind is
// within its bound per interval.
void run_flood(const flood &f) {
    SCOPED_TRACE(f.what);
    temp_dir d;
    const std::string log = d.file("ktbd.log");
    write_all(d.file("disk.img"), std::string(65536, 'k'));
    write_all(d.file("big.img"), "");
    ASSERT_EQ(truncate(d.file("big.img").c_str(), 32 << 20), 0);
    const int nbd = free_port(), web = free_port(), shell = f.to == target::shell ? free_port() : 0;
    std::vector<std::string> args = {"-q",
                                     "-o",
                                     log,
                                     "-s",
                                     "nbd_server_port=" + std::to_string(nbd),
                                     "-s",
                                     "http_server_port=" + std::to_string(web),
                                     "-s",
                                     "debug_server_port=" + std::to_string(shell)};
    if (!f.ini.empty()) {
        write_all(d.file("k.ini"), f.ini);
        args.insert(args.end(), {"-c", d.file("k.ini")});
    }
    ktbd_child k(args, d.file("stderr.log"));
    ASSERT_TRUE(k.wait_port(nbd)) << read_all(d.file("stderr.log"));
    ASSERT_TRUE(k.wait_port(web)) << read_all(d.file("stderr.log"));
    if (shell) ASSERT_TRUE(k.wait_port(shell)) << read_all(d.file("stderr.log"));
    const auto started = std::chrono::steady_clock::now();
    const int port = f.to == target::web_as_nobody ? web : f.to == target::shell ? shell : nbd;
    std::string cmd = python() + " -c " + shq(f.client) + " " + std::to_string(port);
    for (const std::string &a : f.args)
        cmd += " " + shq(replaced(replaced(a, "$DIR", d.path()), "$WEB", std::to_string(web)));
    const bool as_root = f.to == target::nbd || f.to == target::shell;
    EXPECT_EQ(run(as_root ? cmd : as_nobody(cmd)), f.answer);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    EXPECT_EQ(k.stop(), 0);
    const std::string all = read_all(log);
    EXPECT_NE(all.find(START_LINE), std::string::npos)
        << "the start line was pushed out: " << all.size() << " bytes";
    const size_t intervals = (size_t)elapsed / LOG_BURST_EVERY_MS + 1;
    for (const auto &[line, per_interval] : f.lines) {
        EXPECT_GE(count_of(all, line), 1u) << line;
        EXPECT_LE(count_of(all, line), per_interval * intervals)
            << line << ": " << elapsed << " ms";
    }
    std::istringstream in(all);
    size_t longest = 0;
    for (std::string l; std::getline(in, l);)
        longest = std::max(longest, l.size());
    EXPECT_LE(longest, PEER_LINE_MAX);
}

TEST(KtbdPeerLog, NoPeerPushesTheStartLineOutOfTheLog) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr size_t ALL = (LOG_BURST_REASONS + 1) * LOG_BURST_LINES;
    const std::vector<flood> floods = {
        {"300 connections naming a 4 KB export",
         LONG_NAME_CLIENT,
         target::nbd,
         {"300", "$DIR"},
         "True\n",
         {{"open [", LOG_BURST_LINES}, {"close [", LOG_BURST_LINES}, {"ip=[", LOG_BURST_LINES}}},
        {"3000 failed opens of 4000-byte names from 200 addresses",
         FAILED_OPEN_CLIENT,
         target::nbd,
         {"3000", "200", "4000", "/nonexistent/", "1"},
         "3000\n",
         {{"bd_open [", ALL}, {"ip=[", ALL}}},
        // Each open of a URL also has the block layer's lines (its connection, the driver).
        // Ten a connection: a connection's opens all end with its handshake's 10 s, and ten stay
        // far inside them however slow the machine is.
        {"3000 failed opens of 4000-byte URLs from one address",
         FAILED_OPEN_CLIENT,
         target::nbd,
         {"3000", "1", "4000", "ktp://127.0.0.1:1/", "10"},
         "3000\n",
         {{"bd_open [", LOG_BURST_LINES}, {"tcp_connect ktp://", LOG_BURST_LINES}}},
        {"3000 lines that are no HTTP request from another user",
         WEB_CLIENT,
         target::web_as_nobody,
         {"3000", "hello there\\r\\n\\r\\n"},
         "3000\n",
         {{"No valid request received", LOG_BURST_LINES}}},
        {"1000 requests for a path that names nothing from another user",
         WEB_CLIENT,
         target::web_as_nobody,
         {"1000", "GET nothing HTTP/1.1\\r\\nHost: 127.0.0.1:$WEB\\r\\n\\r\\n"},
         "1000\n",
         {{"Invalid request path", LOG_BURST_LINES}}},
        {"300 requests left unfinished at once by another user",
         UNFINISHED_CLIENT,
         target::web_as_nobody,
         {"300"},
         "300\n",
         {{"request not complete in time", LOG_BURST_LINES}, {"gate full", LOG_BURST_LINES}}},
    };
    for (const flood &f : floods)
        run_flood(f);
}

// Every line an NBD connection, a web request or a debug shell connection writes is its peer's,
// wherever in the service it is written: at the default level each peer address has its share
// of lines every interval, however the peer makes them.
TEST(KtbdPeerLines, EveryLineOfAPeerIsWithinItsAddressShare) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    const std::vector<flood> floods = {
        {"one client's 30000 failed reads",
         FAILED_READ_CLIENT,
         target::nbd_as_nobody,
         {"30000"},
         "30000\n",
         {{"bd_pread [", LOG2_PEER_LINES}}},
        {"1000 resets during large replies from one address",
         RESET_CLIENT,
         target::nbd_as_nobody,
         {"1000", "$DIR/big.img"},
         "1000\n",
         {{"sock_write", LOG2_PEER_LINES}}},
        // Every read of the URL is traced: its request with the long path, the answer's headers.
        {"200 traced reads of a URL with a 3000-byte path and a 6000-byte header",
         TRACED_URL_CLIENT,
         target::nbd_as_nobody,
         {"200"},
         "200\n",
         {{"> GET /ppp", LOG2_PEER_LINES}, {"< X-Pad: aaa", LOG2_PEER_LINES}}},
        {"17000 requests without credentials for a page with a login from another user",
         PARALLEL_WEB_CLIENT,
         target::web_as_nobody,
         {"17000", "GET / HTTP/1.1\\r\\nHost: 127.0.0.1:$WEB\\r\\n\\r\\n"},
         "17000\n",
         {{"forcing authentication", LOG2_PEER_LINES}},
         "[debug]\nhttp_server_user = op\nhttp_server_pwd = right\n"},
        // The operator's own connections (only the operator is served there): one rule for all.
        {"300 lines of another protocol on the debug shell port",
         OTHER_PROTOCOL_CLIENT,
         target::shell,
         {"300"},
         "300\n",
         {{"closed: line not run", LOG2_PEER_LINES}}},
    };
    for (const flood &f : floods)
        run_flood(f);
}

// The counts in a log's lines of the given text, " (N more <what> since the last line)", added.
size_t counted_in(const std::string &log, const std::string &what) {
    const std::regex count(R"(\((\d+) more )" + what + R"( since the last line\))");
    size_t n = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), count);
         it != std::sregex_iterator(); ++it)
        n += std::stoul((*it)[1].str());
    return n;
}

// At a level that leaves out the debug lines that counts once rode on (info: the lowest at which
// the start line, that the wait for the ports sees, is written), every count still reaches a line
// of a level written: the web page's refusals of another user (warnings), and the lines of a peer
// past its share, once their interval has passed. The counts are checked whatever the pace of the
// machine: every refusal and every line of the reads has its line or is counted in one, the next
// interval is waited for from the moment the last of them was made, and the exact split (9 lines,
// one of them with the other 12) is asked for when the 20 refusals came within one interval.
TEST(KtbdPeerLines, CountsAreReportedAtTheLevelTheyWereCountedAt) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr int REFUSED = 20;
    constexpr size_t READS = 150;
    for (const char *level : {"info", "warn"}) {
        SCOPED_TRACE(level);
        temp_dir d;
        const std::string log = d.file("ktbd.log");
        const int nbd = free_port(), web = free_port();
        ktbd_child k({"-q", "-l", level, "-o", log, "-s", "nbd_server_port=" + std::to_string(nbd),
                      "-s", "http_server_port=" + std::to_string(web), "-s", "debug_server_port=0"},
                     d.file("stderr.log"));
        // At warn the service writes nothing at its start to wake a wait on its files.
        ASSERT_TRUE(wait_listening(nbd)) << read_all(d.file("stderr.log"));
        ASSERT_TRUE(wait_listening(web)) << read_all(d.file("stderr.log"));
        const std::string config =
            "GET /config HTTP/1.1\\r\\nHost: 127.0.0.1:" + std::to_string(web) + "\\r\\n\\r\\n";
        // One process of another user makes them all, so that they come within one interval
        // unless the machine is very slow.
        auto refused = [&](int n) {
            EXPECT_EQ(
                run(as_nobody(python() + " -c " + shq(FORBIDDEN_WEB_CLIENT) + " " +
                              std::to_string(web) + " " + std::to_string(n) + " " + shq(config))),
                std::to_string(n) + "\n");
        };
        auto failed_reads = [&](size_t n) {
            EXPECT_EQ(run(python() + " -c " + shq(FAILED_READ_CLIENT) + " " + std::to_string(nbd) +
                          " " + std::to_string(n)),
                      std::to_string(n) + "\n");
        };
        using clock = std::chrono::steady_clock;
        const auto started = clock::now();
        refused(REFUSED);
        const auto refusals_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count();
        // Past the address's share: the reads' lines beyond it are counted.
        failed_reads(READS);
        const auto made_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count();
        // The next interval, for the refusals' reason and the address alike: each interval began
        // with a line written before now.
        std::this_thread::sleep_for(std::chrono::milliseconds(LOG_BURST_EVERY_MS + 100));
        // A line below the level (what is no request) takes no count with it.
        tcp_exchange_as(as_nobody(""), web, "hello there\r\n\r\n");
        refused(1);
        failed_reads(1);
        EXPECT_EQ(k.stop(), 0);
        const std::string all = read_all(log);
        EXPECT_EQ(count_of(all, "No valid request received"), 0u);
        const size_t refusal_lines = count_of(all, "[/config] from 127.0.0.1 refused");
        EXPECT_EQ(refusal_lines + counted_in(all, "refused"), (size_t)REFUSED + 1) << all;
        if ((uint64_t)refusals_ms < LOG_BURST_EVERY_MS) {
            EXPECT_EQ(refusal_lines, LOG_BURST_LINES + 1) << all;
            EXPECT_EQ(count_of(all, "(12 more refused since the last line)"), 1u) << all;
        } else {
            EXPECT_LE(refusal_lines,
                      LOG_BURST_LINES * ((uint64_t)refusals_ms / LOG_BURST_EVERY_MS + 1) + 1)
                << refusals_ms << " ms\n"
                << all;
        }
        // The address's first interval began with the first refusal: when the reads came within
        // it, the lines past its share were counted.
        if ((uint64_t)made_ms < LOG_BURST_EVERY_MS) EXPECT_GE(counted_in(all, "lines"), 1u) << all;
        // Each failed read and each close of the two connections that the level writes has its
        // line or is counted in a line that reports the rest.
        const size_t closes = std::string(level) == "info" ? 2 : 0;
        EXPECT_EQ(count_of(all, "bd_pread [") + count_of(all, "close [dev://") +
                      counted_in(all, "lines"),
                  READS + 1 + closes)
            << all;
    }
}

} // namespace

#undef PEER_LOG_PY_RD
