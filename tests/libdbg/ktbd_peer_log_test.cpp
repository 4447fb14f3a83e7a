// The ktbd program's log under peers that connect as often as they like, with names of
// kilobytes: NBD clients that open an export again and again, clients whose exports do not open
// from many addresses, and another user sending the web port what is no request, a request for
// nothing, or the start of requests it never finishes. At the
// default level the size-capped log file keeps its start line through each, its lines stay short
// and each kind of line a peer causes stays within a few per address, reason and interval.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/test_util.h"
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

// argv: port, opens, addresses, name length, name start, opens per connection. Each connection,
// from 127.0.0.2 and on in turn, asks NBD_OPT_INFO for a missing export of that length again and
// again and reads the refusals.
const char *const FAILED_OPEN_CLIENT =
    "import socket,struct,sys\n"
    "port,n,addrs,size=(int(a) for a in sys.argv[1:5])\n"
    "start,per=sys.argv[5],int(sys.argv[6])\n"
    "def rd(s,k):\n"
    "  b=b''\n"
    "  while len(b)<k:\n"
    "    c=s.recv(k-len(b))\n"
    "    if not c: raise EOFError\n"
    "    b+=c\n"
    "  return b\n"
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

// The line the program logs once its servers listen, which must stay in the log file.
constexpr const char START_LINE[] = "servers: NBD on port";
// No line of a peer's making comes near this: names are cut to a few hundred bytes.
constexpr size_t PEER_LINE_MAX = 2048;

// Where a flood goes, and as whom.
enum class target { nbd, web_as_nobody };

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
};

std::string replaced(std::string s, const std::string &what, const std::string &by) {
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + by.size()))
        s.replace(p, what.size(), by);
    return s;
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
        {"3000 failed opens of 4000-byte URLs on one connection",
         FAILED_OPEN_CLIENT,
         target::nbd,
         {"3000", "1", "4000", "ktp://127.0.0.1:1/", "3000"},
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
    for (const flood &f : floods) {
        SCOPED_TRACE(f.what);
        temp_dir d;
        const std::string log = d.file("ktbd.log");
        write_all(d.file("disk.img"), std::string(65536, 'k'));
        const int nbd = free_port(), web = free_port();
        ktbd_child k({"-q", "-o", log, "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                      "http_server_port=" + std::to_string(web), "-s", "debug_server_port=0"},
                     d.file("stderr.log"));
        ASSERT_TRUE(k.wait_port(nbd)) << read_all(d.file("stderr.log"));
        ASSERT_TRUE(k.wait_port(web)) << read_all(d.file("stderr.log"));
        const auto started = std::chrono::steady_clock::now();
        std::string cmd = python() + " -c " + shq(f.client) + " " +
                          std::to_string(f.to == target::nbd ? nbd : web);
        for (const std::string &a : f.args)
            cmd += " " + shq(replaced(replaced(a, "$DIR", d.path()), "$WEB", std::to_string(web)));
        EXPECT_EQ(run(f.to == target::nbd ? cmd : as_nobody(cmd)), f.answer);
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
}

} // namespace
