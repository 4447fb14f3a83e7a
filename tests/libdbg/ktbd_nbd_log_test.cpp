// The ktbd program's log under a client that sends nothing but what the NBD server refuses:
// unknown commands, invalid flags and exports that do not open, as fast as it can. The log holds
// a few lines per reason and interval, and an earlier line (another user's refused debug shell
// attempt) is still in the size-capped log file afterwards.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "liblog/log_burst.h"

using namespace test_util;

namespace {

// Opens the export named by argv[3] for nothing on as many connections as it takes (each one
// asking again and again, as NBD_OPT_INFO allows, for an export that does not exist), then one
// connection sends unknown commands and reads with an invalid flag, in batches whose replies it
// reads before the next. Prints the counts it was answered.
const char *const REFUSED_CLIENT =
    "import socket,struct,sys\n"
    "port,export,unknown,badflag,opens=int(sys.argv[1]),sys.argv[2],int(sys.argv[3]),"
    "int(sys.argv[4]),int(sys.argv[5])\n"
    "OPTS=0x49484156454F5054\n"
    "def rd(s,n):\n"
    "  b=b''\n"
    "  while len(b)<n:\n"
    "    c=s.recv(n-len(b))\n"
    "    if not c: raise EOFError\n"
    "    b+=c\n"
    "  return b\n"
    "def reply(s):\n"
    "  h=rd(s,20)\n"
    "  rd(s,struct.unpack('>I',h[16:20])[0])\n"
    "  return struct.unpack('>I',h[12:16])[0]\n"
    "def hello():\n"
    "  s=socket.create_connection(('127.0.0.1',port))\n"
    "  rd(s,18)\n"
    "  s.sendall(struct.pack('>I',3))\n"
    "  return s\n"
    "def info(name,opt):\n"
    "  n=name.encode()\n"
    "  body=struct.pack('>I',len(n))+n+struct.pack('>H',0)\n"
    "  return struct.pack('>QII',OPTS,opt,len(body))+body\n"
    "done=0\n"
    "while done<opens:\n"
    "  s=hello()\n"
    "  try:\n"
    "    while done<opens:\n"
    "      k=min(200,opens-done)\n"
    "      s.sendall(info(export+'.missing',6)*k)\n"
    "      for _ in range(k): reply(s)\n"
    "      done+=k\n"
    "  except (EOFError,OSError):\n"
    "    pass\n"
    "  s.close()\n"
    "s=hello()\n"
    "s.sendall(info(export,7))\n"
    "while reply(s)!=1: pass\n"
    "def req(t,f,h): return struct.pack('>IHHQQI',0x25609513,f,t,h,0,0)\n"
    "for t,f,n in ((99,0,unknown),(0,0x8000,badflag)):\n"
    "  sent=0\n"
    "  while sent<n:\n"
    "    k=min(1000,n-sent)\n"
    "    s.sendall(b''.join(req(t,f,sent+i) for i in range(k)))\n"
    "    for _ in range(k):\n"
    "      if struct.unpack('>I',rd(s,16)[4:8])[0]==0: sys.exit('a refused request succeeded')\n"
    "    sent+=k\n"
    "s.sendall(req(2,0,0))\n"
    "s.close()\n"
    "print(done,unknown,badflag)\n";

// Tens of thousands of refusals on one connection (more than the log file's cap in lines of
// their own) leave a burst of lines per reason and interval, at the default level (debug).
TEST(KtbdNbdLog, RefusalsOfAClientLeaveABoundedLog) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr int UNKNOWN = 30000, BAD_FLAG = 5000, OPENS = 3000;
    temp_dir d;
    const std::string log = d.file("ktbd.log"), export_file = d.file("disk.img");
    write_all(export_file, std::string(65536, 'k'));
    const int nbd = free_port(), shell = free_port();
    ktbd_child k({"-q", "-o", log, "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=0", "-s", "debug_server_port=" + std::to_string(shell)},
                 d.file("stderr.log"));
    ASSERT_TRUE(k.wait_port(shell)) << read_all(d.file("stderr.log"));
    ASSERT_TRUE(k.wait_port(nbd)) << read_all(d.file("stderr.log"));
    // Another user's attempt at the debug shell: refused, and said so in the log.
    EXPECT_NE(tcp_exchange_as(as_nobody(""), shell, "id\n").find("serves only the user"),
              std::string::npos);
    const std::string refusal = "refused: uid 65534 is not the service's user";
    // Standard error has every line at once (the log file is written in blocks).
    const std::string err = d.file("stderr.log");
    ASSERT_TRUE(wait_file_written(
        err, [&] { return read_all(err).find(refusal) != std::string::npos; }, k.pid))
        << read_all(err);
    const auto started = std::chrono::steady_clock::now();
    const std::string answered =
        run(python() + " -c " + shq(REFUSED_CLIENT) + " " + std::to_string(nbd) + " " +
            shq(export_file) + " " + std::to_string(UNKNOWN) + " " + std::to_string(BAD_FLAG) +
            " " + std::to_string(OPENS));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    EXPECT_EQ(answered, std::to_string(OPENS) + " " + std::to_string(UNKNOWN) + " " +
                            std::to_string(BAD_FLAG) + "\n");
    EXPECT_EQ(k.stop(), 0);
    // The log file keeps its newest part only.
    const std::string all = read_all(err);
    const size_t bound = LOG_BURST_LINES * (elapsed / LOG_BURST_EVERY_MS + 1);
    for (const char *line : {"received unknown command 99 of type, ignoring",
                             "received invalid flag 32768", "bd_open [" /* the failed opens */}) {
        EXPECT_GE(count_of(all, line), 1u) << line;
        EXPECT_LE(count_of(all, line), bound) << line << ": " << elapsed << " ms";
    }
    EXPECT_NE(read_all(log).find(refusal), std::string::npos);
}

} // namespace
