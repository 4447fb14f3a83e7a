// The logger's sinks against real peers: syslog lines on UDP and TCP sockets, binary packets
// on a UDP socket, the size-capped text file, pcap log files read by tcpdump, the event file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "liblog/log_event.h"
#include "liblog/log_rec.h"
#include "liblog/logfile.h"
#include "liblog/lognet.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A socket bound to 127.0.0.1 on a free port.
struct peer {
    int fd = -1;
    uint16_t port = 0;
    explicit peer(int type) {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        if (type == SOCK_STREAM) listen(fd, 4);
    }
    ~peer() {
        if (fd >= 0) close(fd);
    }
    // One datagram or stream read, waiting at most a generous limit.
    std::string recv_from(int s, int timeout_ms = 10000) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
};

// The process logger's display and sink switches, restored afterwards.
struct logger_state {
    uint32_t flags;
    logger_state() {
        log2_info info;
        log2_get_info(nullptr, &info);
        flags = info.flags;
        log2_set_level(nullptr, 7);
    }
    ~logger_state() {
        log2_ioctl(nullptr, LOG2_CTL_SYSLOG_ON, (const void *)(uintptr_t)0, 0);
        log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)flags, 0);
    }
};

// "<PRI>Mmm dd hh:mm:ss host tag[pid]: msg" with its NUL.
const std::regex
    rfc3164(R"(<(\d+)>([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d) (\S+) (\S+)\[(\d+)\]: ([^]*))");

} // namespace

TEST(LogSyslog, PriorityNames) {
    struct {
        const char *text;
        int value;
    } cases[] = {{"user.crit", 10},  {"user.error", 11}, {"user.warn", 12},   {"user.notice", 13},
                 {"user.info", 14},  {"user.debug", 15}, {"local7.err", 187}, {"kern.emerg", 0},
                 {"AUTH.Alert", 33}, {"info", 14},       {"8.3", 11},         {"bogus.err", -1},
                 {"user.bogus", -1}};
    CaptureStderr();
    for (auto &c : cases)
        EXPECT_EQ(syslog_prio(c.text), c.value) << c.text;
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("unknown facility name: bogus"), std::string::npos);
    EXPECT_NE(err.find("unknown priority name: bogus"), std::string::npos);
}

TEST(LogSyslog, UdpLinesAreRfc3164) {
    logger_state st;
    peer udp(SOCK_DGRAM);
    std::string url = "udp://127.0.0.1:" + std::to_string(udp.port);
    ASSERT_EQ(log2_ioctl(nullptr, LOG2_CTL_SYSLOG_OPEN, url.c_str(), 0), 0);
    log2_ioctl(nullptr, LOG2_CTL_SYSLOG_ON, (const void *)(uintptr_t)1, 0);
    struct {
        uint32_t display;
        int level;
        int pri;
    } cases[] = {{0x02 | 0x04, 4, 12}, {0x40 | 0x04, 6, 14}, {0x04, 3, 11}};
    for (auto &c : cases) {
        log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)c.display, 0);
        log2_print(nullptr, (uint32_t)c.level, "sinktag", __FILE__, __LINE__, "fn", "hello %d\n",
                   c.level);
        std::string got = udp.recv_from(udp.fd);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), '\0');
        std::smatch m;
        std::string body = got.substr(0, got.size() - 1);
        ASSERT_TRUE(std::regex_match(body, m, rfc3164)) << body;
        EXPECT_EQ(std::stoi(m[1]), c.pri);
        EXPECT_EQ(m[4].str(), "sinktag");
        EXPECT_EQ(std::stoi(m[5]), (int)getpid());
        // The time prefix of the line is skipped: the message starts with the function.
        EXPECT_EQ(m[6].str(), "fn(): hello " + std::to_string(c.level) + "\n") << body;
    }
}

// The message part of a syslog line is cut at 800 bytes between whole escapes and characters.
TEST(LogSyslog, LongMessagesCutBetweenWholeUnits) {
    constexpr size_t MSG_MAX = 800;
    logger_state st;
    peer udp(SOCK_DGRAM);
    std::string url = "udp://127.0.0.1:" + std::to_string(udp.port);
    ASSERT_EQ(log2_ioctl(nullptr, LOG2_CTL_SYSLOG_OPEN, url.c_str(), 0), 0);
    log2_ioctl(nullptr, LOG2_CTL_SYSLOG_ON, (const void *)(uintptr_t)1, 0);
    log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)0x04, 0);
    const int console = log2_set_console(nullptr, 0);
    const std::string prefix = "fn(): ";
    struct row {
        std::string raw, shown;
    } rows[] = {{"\x1b", "\\x1b"}, {"\t", "\\t"}, {"\xe4\xb8\xad", "\xe4\xb8\xad"}};
    for (const row &r : rows) {
        for (size_t lead = MSG_MAX - prefix.size() - 4; lead <= MSG_MAX - prefix.size(); lead++) {
            std::string msg(lead, 'a');
            std::vector<std::string> units;
            for (char c : prefix + msg)
                units.emplace_back(1, c);
            for (int i = 0; i < 3; i++) {
                msg += r.raw;
                units.push_back(r.shown);
            }
            log2_print(nullptr, 4, "sinktag", __FILE__, __LINE__, "fn", "%s\n", msg.c_str());
            std::string got = udp.recv_from(udp.fd);
            ASSERT_FALSE(got.empty());
            std::smatch m;
            std::string body = got.substr(0, got.size() - 1);
            ASSERT_TRUE(std::regex_match(body, m, rfc3164)) << body;
            EXPECT_EQ(m[6].str(), test_util::whole_units(units, MSG_MAX))
                << r.shown << " after " << lead;
        }
    }
    log2_set_console(nullptr, console);
}

TEST(LogSyslog, TcpFramesEndWithNul) {
    logger_state st;
    peer tcp(SOCK_STREAM);
    std::string url = "tcp://127.0.0.1:" + std::to_string(tcp.port);
    ASSERT_EQ(log2_ioctl(nullptr, LOG2_CTL_SYSLOG_OPEN, url.c_str(), 0), 0);
    log2_ioctl(nullptr, LOG2_CTL_SYSLOG_ON, (const void *)(uintptr_t)1, 0);
    log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)0, 0);
    log2_print(nullptr, 5, "t1", __FILE__, __LINE__, nullptr, "first\n");
    log2_print(nullptr, 7, "t2", __FILE__, __LINE__, nullptr, "second\n");
    pollfd p{tcp.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    int conn = accept(tcp.fd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    std::string all;
    while (std::count(all.begin(), all.end(), '\0') < 2) {
        std::string part = tcp.recv_from(conn);
        if (part.empty()) break;
        all += part;
    }
    close(conn);
    size_t nul = all.find('\0');
    ASSERT_NE(nul, std::string::npos);
    std::smatch m;
    std::string first = all.substr(0, nul), second = all.substr(nul + 1);
    second.pop_back();
    ASSERT_TRUE(std::regex_match(first, m, rfc3164)) << first;
    EXPECT_EQ(m[1].str(), "13");
    EXPECT_EQ(m[6].str(), "first\n");
    ASSERT_TRUE(std::regex_match(second, m, rfc3164)) << second;
    EXPECT_EQ(m[1].str(), "15");
}

TEST(LogSyslog, UnreachableCollectorBacksOff) {
    uint16_t port;
    {
        peer gone(SOCK_STREAM); // a port nothing listens on once it is closed
        port = gone.port;
    }
    log_net n;
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(log_net_open(&n, url.c_str()), 0);
    CaptureStderr();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(log_net_write(&n, 4, "t", "line\n", 5), -1);
    std::string err = GetCapturedStderr();
    auto count = [&](const std::string &needle) {
        size_t k = 0;
        for (size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1))
            k++;
        return k;
    };
    size_t attempts = count("failed to connect to"),
           failures = count("syslog_write " + url + " err");
    EXPECT_EQ(attempts, 1u) << err; // later messages wait for the back-off to pass
    EXPECT_EQ(failures, 3u) << err;
    log_net_close(&n);
}

TEST(LogSyslog, TcpWithoutPortUsesTheRegisteredPort) {
    CaptureStderr();
    int fd = syslog_open("127.0.0.1", "", LOG_NET_TCP);
    std::string err = GetCapturedStderr();
    if (fd >= 0) close(fd);
    // "syslog-conn" is unknown here: the name resolves through the registered port all the same.
    EXPECT_EQ(err.find("failed to resolve"), std::string::npos) << err;
}

TEST(LogBsvUdp, PacketsReachTheCollector) {
    logger_state st;
    peer udp(SOCK_DGRAM);
    for (std::string scheme : {"udp", "udps"}) {
        std::string url = scheme + "://127.0.0.1:" + std::to_string(udp.port);
        ASSERT_EQ(log2_ioctl(nullptr, LOG2_CTL_BSV_UDP_OPEN, url.c_str(), 0), 0);
        // Logged at once: the first waits for the socket, so it is never lost.
        log2_print(nullptr, 0x806, "app", __FILE__, __LINE__, "fn", "to the collector %s\n",
                   scheme.c_str());
        std::string got = udp.recv_from(udp.fd);
        ASSERT_FALSE(got.empty()) << scheme;
        std::vector<uint8_t> pkt(got.begin(), got.end());
        EXPECT_EQ(pkt[3], scheme == "udps" ? 6 : 2);
        ASSERT_EQ(bsv_parse_net_type(pkt.data(), pkt.size()), 5);
        bsv_net_info info;
        ASSERT_EQ(bsv_parse_net_fields(pkt.data(), pkt.size(), nullptr, &info), 0);
        bsv_log_fields f;
        ASSERT_EQ(bsv_parse_log_rec(info.data, info.data_len, &f), 0);
        EXPECT_EQ(std::string(f.msg), "to the collector " + scheme + "\n");
        EXPECT_EQ(f.level, 6);
        // Without 0x400 or 0x800 nothing is sent.
        log2_print(nullptr, 6, "app", __FILE__, __LINE__, "fn", "text only\n");
        log2_print(nullptr, 0x406, "app", __FILE__, __LINE__, "fn", "both\n");
        got = udp.recv_from(udp.fd);
        pkt.assign(got.begin(), got.end());
        ASSERT_EQ(bsv_parse_net_type(pkt.data(), pkt.size()), 5);
        ASSERT_EQ(bsv_parse_net_fields(pkt.data(), pkt.size(), nullptr, &info), 0);
        ASSERT_EQ(bsv_parse_log_rec(info.data, info.data_len, &f), 0);
        EXPECT_STREQ(f.msg, "both\n");
    }
    bsv_net_set_cipher(false);
    // Closing joins the sink's opener thread, which the logging thread joins only when a packet
    // comes after the opener has finished.
    log_bsv_udp_close(&log2_get_ctx()->bsv);
}

TEST(LogFile, CappedFileKeepsNewestLines) {
    test_util::temp_dir dir;
    log_file f;
    ASSERT_EQ(log_file_open(&f, dir.file("cap.log").c_str()), 0);
    log_file_set_size(&f, 4096);
    for (int i = 0; i < 200; i++) {
        std::string line = "line " + std::to_string(i) + " " + std::string(i % 37, 'x') + "\n";
        ASSERT_EQ(log_file_write(&f, 6, "t", line.c_str(), -1), 0);
    }
    std::string all = test_util::read_all(dir.file("cap.log"));
    EXPECT_LE(all.size(), 4096u);
    EXPECT_GT(all.size(), 0u);
    EXPECT_NE(all.find(" INFO  "), std::string::npos);
    EXPECT_EQ(all.find(" INFO  "), 26u); // starts at a line start
    EXPECT_NE(all.find("line 199 "), std::string::npos);
    EXPECT_EQ(all.find("line 0 "), std::string::npos);

    // A removed log file comes back with the next line.
    unlink(dir.file("cap.log").c_str());
    ASSERT_EQ(log_file_write(&f, 4, "t", "after removal\n", -1), 0);
    all = test_util::read_all(dir.file("cap.log"));
    EXPECT_NE(all.find(" WARN  "), std::string::npos);
    EXPECT_NE(all.find("t after removal\n"), std::string::npos);
    log_file_exit(&f);
    EXPECT_TRUE(access(dir.file("cap.log.tmp").c_str(), F_OK) != 0);
}

// What another user may have put at the name the trim once wrote through (the log's name with
// ".tmp"), in a folder that every user can write: the trim keeps the log within its cap and
// writes nothing through it.
struct planted {
    const char *what;
    void (*plant)(const std::string &at, const std::string &victim);
};
const std::vector<planted> &planted_cases() {
    static const std::vector<planted> cases = {
        {"a link to a file of the service's user",
         [](const std::string &at, const std::string &victim) {
             ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
         }},
        {"a folder",
         [](const std::string &at, const std::string &) { ASSERT_EQ(mkdir(at.c_str(), 0777), 0); }},
    };
    return cases;
}

// A folder that every user can write (sticky), holding a file of the service's user (victim) and
// what p plants at the name a trim of the log named log once wrote through (log + ".tmp").
struct planted_folder {
    test_util::temp_dir dir;
    std::string victim = dir.file("victim");
    planted_folder(const planted &p, const std::string &log) {
        EXPECT_EQ(chmod(dir.path().c_str(), 01777), 0);
        test_util::write_all(victim, "root's own\n");
        EXPECT_EQ(chmod(victim.c_str(), 0600), 0);
        p.plant(dir.file(log + ".tmp"), victim);
    }
};

TEST(LogFile, TrimWritesThroughNoOtherName) {
    for (const planted &p : planted_cases()) {
        SCOPED_TRACE(p.what);
        planted_folder pf(p, "cap.log");
        const test_util::temp_dir &dir = pf.dir;
        const std::string &victim = pf.victim;
        log_file f;
        ASSERT_EQ(log_file_open(&f, dir.file("cap.log").c_str()), 0);
        log_file_set_size(&f, 4096);
        for (int i = 0; i < 400; i++) {
            std::string line = "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
            ASSERT_EQ(log_file_write(&f, 6, "t", line.c_str(), -1), 0);
        }
        log_file_exit(&f);
        EXPECT_EQ(test_util::read_all(victim), "root's own\n");
        const std::string all = test_util::read_all(dir.file("cap.log"));
        EXPECT_LE(all.size(), 4096u);
        EXPECT_NE(all.find("line 399 "), std::string::npos);
        EXPECT_EQ(all.find(" INFO  "), 26u); // starts at a line start
    }
}

// The same for a pcap log of records.
TEST(LogFile, PcapTrimWritesThroughNoOtherName) {
    for (const planted &p : planted_cases()) {
        SCOPED_TRACE(p.what);
        planted_folder pf(p, "cap.pcap");
        const test_util::temp_dir &dir = pf.dir;
        const std::string &victim = pf.victim;
        log_file f;
        ASSERT_EQ(log_file_open(&f, dir.file("cap.pcap").c_str()), 0);
        log_file_set_size(&f, 4096);
        for (int i = 0; i < 300; i++)
            log2_print(nullptr, 6, "pal", __FILE__, __LINE__, __func__, "record %d\n", i);
        log_file_exit(&f);
        EXPECT_EQ(test_util::read_all(victim), "root's own\n");
        EXPECT_LE(test_util::read_all(dir.file("cap.pcap")).size(), 4096u);
        const std::string out =
            test_util::run("tcpdump -r " + dir.file("cap.pcap") + " -n -tt -X 2>&1");
        EXPECT_NE(out.find("UNSUPPORTED"), std::string::npos) << out;
    }
}

// A new log file is readable by the service's user only, and a link at the log's own name is
// not followed: the file it names stays as it was.
TEST(LogFile, NewFileIsPrivateAndALinkAtItsNameIsNotFollowed) {
    test_util::temp_dir dir;
    ::umask(022);
    log_file f;
    ASSERT_EQ(log_file_open(&f, dir.file("new.log").c_str()), 0);
    ASSERT_EQ(log_file_write(&f, 6, "t", "first\n", -1), 0);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    log_file_exit(&f);
    // Appending to it again keeps it so.
    log_file_set_mode(&f, "a");
    ASSERT_EQ(log_file_open(&f, dir.file("new.log").c_str()), 0);
    ASSERT_EQ(log_file_write(&f, 6, "t", "second\n", -1), 0);
    log_file_exit(&f);
    const std::string all = test_util::read_all(dir.file("new.log"));
    EXPECT_NE(all.find("t first\n"), std::string::npos);
    EXPECT_NE(all.find("t second\n"), std::string::npos);

    const std::string victim = dir.file("victim");
    test_util::write_all(victim, "root's own\n");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.log").c_str()), 0);
    log_file g;
    for (const char *mode : {"w", "a"}) {
        log_file_set_mode(&g, mode);
        EXPECT_EQ(log_file_open(&g, dir.file("link.log").c_str()), -1) << mode;
        log_file_write(&g, 6, "t", "through the link\n", -1);
        log_file_exit(&g);
    }
    EXPECT_EQ(test_util::read_all(victim), "root's own\n");
}

// A line longer than the longest the log file holds is cut on a whole unit, with a mark giving
// its length (the line's head included in that longest).
TEST(LogFile, LongLinesAreCutWithAMark) {
    test_util::temp_dir dir;
    log_file f;
    ASSERT_EQ(log_file_open(&f, dir.file("long.log").c_str()), 0);
    const std::string text = std::string(3000, 'a') + "\xc3\xa9" + std::string(3000, 'b') + "\n";
    ASSERT_EQ(log_file_write(&f, 6, "t", text.c_str(), -1), 0);
    log_file_exit(&f);
    const std::string all = test_util::read_all(dir.file("long.log"));
    EXPECT_LE(all.size(), LOG2_LINE_MAX);
    EXPECT_NE(all.find("aaaa... (6003 bytes)\n"), std::string::npos) << all.substr(all.size() - 40);
    char out[3018 + 1];
    // Room for 3001 bytes before the mark: the two-byte character after the 3000th is left out.
    const size_t n = log2_line_cut(text.data(), text.size(), 3018, out);
    EXPECT_EQ(n, 3017u);
    EXPECT_EQ(std::string(out, n).substr(2995), "aaaaa... (6003 bytes)\n");
}

TEST(LogFile, KeepOnlyNewestFiles) {
    test_util::temp_dir dir;
    for (int i = 0; i < 7; i++)
        test_util::write_all(dir.file("app_2026010" + std::to_string(i) + ".log"), "old\n");
    test_util::write_all(dir.file("other.txt"), "keep\n");
    setenv("KT_TEST_START", "20260109", 1);
    log_file f;
    log_file_set_dir(&f, dir.path().c_str());
    ASSERT_EQ(log_file_open(&f, "app_${KT_TEST_START}.log"), 0);
    EXPECT_EQ(std::string(log_file_name(&f)), dir.file("app_20260109.log"));
    log_file_set_max_num(&f, 5);
    std::string ls = test_util::run("ls " + dir.path() + " | tr '\\n' ' '");
    EXPECT_EQ(ls, "app_20260103.log app_20260104.log app_20260105.log app_20260106.log "
                  "app_20260109.log other.txt ");
    log_file_exit(&f);
}

TEST(LogFile, PcapLogHoldsRecordsOnly) {
    test_util::temp_dir dir;
    log_file f;
    ASSERT_EQ(log_file_open(&f, dir.file("log.pcap").c_str()), 0);
    EXPECT_EQ(f.type, LOG_FILE_PCAP);
    for (int i = 0; i < 4; i++)
        log2_print(nullptr, 6, "pal", __FILE__, __LINE__, __func__, "record %d\n", i);
    EXPECT_EQ(log_file_write(&f, 6, "t", "text\n", -1), 0); // no text lines in a pcap log
    log_file_exit(&f);
    std::string out = test_util::run("tcpdump -r " + dir.file("log.pcap") + " -n -tt -X 2>&1");
    size_t packets = 0;
    for (size_t at = 0; (at = out.find("UNSUPPORTED", at)) != std::string::npos; at++)
        packets++;
    EXPECT_EQ(packets, 4u) << out;
    EXPECT_NE(out.find("link-type 147"), std::string::npos);
}

// The record and pcap libraries reach the logger through its registry; this program links
// them. A program without them logs text only and refuses the binary sinks.
TEST(LogRecords, RegisteredByTheLinkedLibrariesElseTextOnly) {
    ASSERT_NE(log_rec(), nullptr);
    ASSERT_NE(log_pcap(), nullptr);
    struct unregistered {
        const log_rec_ops *rec = log_rec();
        const log_pcap_ops *pcap = log_pcap();
        unregistered() {
            log_rec_register(nullptr);
            log_pcap_register(nullptr);
        }
        ~unregistered() {
            log_rec_register(rec);
            log_pcap_register(pcap);
        }
    };
    logger_state st;
    test_util::temp_dir dir;
    peer udp(SOCK_DGRAM);
    {
        unregistered none;
        log_file f;
        EXPECT_EQ(log_file_open(&f, dir.file("log.pcap").c_str()), -1);
        EXPECT_NE(access(dir.file("log.pcap").c_str(), F_OK), 0);
        std::string url = "udp://127.0.0.1:" + std::to_string(udp.port);
        EXPECT_EQ(log2_ioctl(nullptr, LOG2_CTL_BSV_UDP_OPEN, url.c_str(), 0), -1);
        test_util::log_capture cap;
        log2_print(nullptr, 0x806, "app", __FILE__, __LINE__, "fn", "text only\n");
        EXPECT_TRUE(cap.any_contains("text only"));
        ASSERT_EQ(log_file_open(&f, dir.file("text.log").c_str()), 0);
        EXPECT_EQ(log_file_write(&f, 6, "t", "a text line\n", -1), 0);
        log_file_exit(&f);
        EXPECT_NE(test_util::read_all(dir.file("text.log")).find("t a text line\n"),
                  std::string::npos);
    }
    log_file f;
    ASSERT_EQ(log_file_open(&f, dir.file("log.pcap").c_str()), 0);
    log_file_exit(&f);
    EXPECT_EQ(access(dir.file("log.pcap").c_str(), F_OK), 0);
}

// The login event file is held to the log's rules: a new file is readable by the service's user
// only, and a link at its name is not followed, so the file it names stays as it was.
TEST(LogEvent, NewFileIsPrivateAndALinkAtItsNameIsNotFollowed) {
    test_util::temp_dir dir;
    ::umask(022);
    log_event_file_conf conf{0, 0};
    log_event_file *f = log_event_file_open(dir.file("ev.log").c_str(), &conf);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(log_event_file_printf(f, "event\n"), 0);
    EXPECT_EQ(log_event_file_close(f), 0);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("ev.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string victim = dir.file("victim");
    test_util::write_all(victim, "root's own\n");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.log").c_str()), 0);
    log_event_file *g = log_event_file_open(dir.file("link.log").c_str(), &conf);
    if (g) {
        log_event_file_printf(g, "through the link\n");
        log_event_file_close(g);
    }
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(test_util::read_all(victim), "root's own\n");
}

TEST(LogEvent, TimePrefixAndLimit) {
    test_util::temp_dir dir;
    log_event_file_conf conf{2000, LOG_EVENT_TIME};
    log_event_file *f = log_event_file_open(dir.file("ev.log").c_str(), &conf);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(log_event_file_printf(f, "event %d\n", i), 0);
    EXPECT_EQ(log_event_file_result(f), 0);
    EXPECT_EQ(log_event_file_close(f), 0);
    std::string all = test_util::read_all(dir.file("ev.log"));
    EXPECT_LT(all.size(), 2000u);
    EXPECT_TRUE(
        std::regex_search(all, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d event \d+\n)")))
        << all.substr(0, 80);
    EXPECT_NE(all.find("event 99\n"), std::string::npos);
    EXPECT_EQ(log_event_file_close(nullptr), -1);
    EXPECT_EQ(log_event_file_open((dir.path() + "/no/such").c_str(), &conf), nullptr);
}

namespace {

constexpr uid_t OTHER_USER = 65534; // nobody

// What another user may put at the name of a log the service writes: a file of theirs, a FIFO
// they read, or a hard link to a file of the service's user (made by root here, as another user
// can where fs.protected_hardlinks is 0). Nothing of the service may reach it.
struct foreign_case {
    const char *what;
    const char *why; // part of the reason said
    void (*plant)(const std::string &at, const std::string &victim, int *reader);
};
const std::vector<foreign_case> &foreign_cases() {
    static const std::vector<foreign_case> cases = {
        {"another user's file", "owned by user 65534",
         [](const std::string &at, const std::string &, int *) {
             test_util::write_all(at, "nobody's own\n");
             ASSERT_EQ(chown(at.c_str(), OTHER_USER, OTHER_USER), 0);
             ASSERT_EQ(chmod(at.c_str(), 0666), 0);
         }},
        {"a FIFO another user reads", "a FIFO, not a regular file",
         [](const std::string &at, const std::string &, int *reader) {
             ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
             ASSERT_EQ(chown(at.c_str(), OTHER_USER, OTHER_USER), 0);
             *reader = open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(*reader, 0);
         }},
        {"a hard link to a file of the service's user", "2 links to it",
         [](const std::string &at, const std::string &victim, int *) {
             ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
         }},
    };
    return cases;
}

// A folder with a file of the service's user (victim) and what c plants at name.
struct foreign_name {
    test_util::temp_dir dir;
    std::string at, victim = dir.file("victim");
    int reader = -1;
    std::string content;
    foreign_name(const std::string &name) : at(dir.file(name)) {
        test_util::write_all(victim, "root's own\n");
        EXPECT_EQ(chmod(victim.c_str(), 0600), 0);
    }
    void plant(const foreign_case &c) {
        c.plant(at, victim, &reader);
        struct stat st {};
        if (lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) content = test_util::read_all(at);
    }
    ~foreign_name() {
        if (reader >= 0) close(reader);
    }
    // Nothing of the service reached what was planted or the file it links to.
    void check_untouched() {
        EXPECT_EQ(test_util::read_all(victim), "root's own\n");
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(test_util::read_all(at), content);
        }
        if (reader >= 0) {
            char buf[64];
            EXPECT_LE(read(reader, buf, sizeof buf), 0);
        }
    }
};

// A log the service writes at a name: the text log, the pcap log (both through the process's
// logger, whose console is standard error) and the login event file.
struct named_log {
    const char *what;
    const char *name;
    const char *says; // the start of the reason on the console
    void (*start)(const std::string &path, log_event_file **ev);
    void (*write)(int i, log_event_file *ev);
    void (*stop)(log_event_file *ev);
};
constexpr int64_t SMALL_CAP = 4096;
void logger_file_start(const std::string &path, log_event_file **) {
    log2_ioctl(nullptr, LOG2_CTL_FILE_SIZE, (const void *)(uintptr_t)SMALL_CAP, 0);
    log2_ioctl(nullptr, LOG2_CTL_FILE_OPEN, path.c_str(), 0);
    log2_ioctl(nullptr, LOG2_CTL_FILE_ON, (const void *)(uintptr_t)1, 0);
}
void logger_file_write(int i, log_event_file *) {
    log2_print(nullptr, 6, "t", __FILE__, __LINE__, __func__, "line %d %s\n", i,
               std::string(40, 'x').c_str());
}
void logger_file_stop(log_event_file *) {
    log2_ioctl(nullptr, LOG2_CTL_FILE_ON, (const void *)(uintptr_t)0, 0);
    log2_ioctl(nullptr, LOG2_CTL_FILE_SIZE, (const void *)(uintptr_t)LOG_FILE_CAP_DEF, 0);
    log_file_exit(log2_get_ctx());
}
const std::vector<named_log> &named_logs() {
    static const std::vector<named_log> logs = {
        {"the text log", "k.log", "log file ", logger_file_start, logger_file_write,
         logger_file_stop},
        {"the pcap log", "k.pcap", "log file ", logger_file_start, logger_file_write,
         logger_file_stop},
        {"the event file", "ev.log", "event file ",
         [](const std::string &path, log_event_file **ev) {
             log_event_file_conf conf{2000, 0};
             *ev = log_event_file_open(path.c_str(), &conf);
         },
         [](int i, log_event_file *ev) {
             log_event_file_printf(ev, "event %d %s\n", i, std::string(40, 'x').c_str());
         },
         [](log_event_file *ev) { log_event_file_close(ev); }},
    };
    return logs;
}

} // namespace

// Another user's file, a FIFO or a hard link at the name of a log, there before the start or put
// there after the log was moved away mid-run: no line of the service reaches it, and the console
// says why, naming the path.
TEST(LogFile, WhatIsNotTheServicesOwnNeverGetsTheLog) {
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root, so that files can be another user's";
    logger_state st;
    for (const named_log &l : named_logs()) {
        for (const foreign_case &c : foreign_cases()) {
            for (bool mid_run : {false, true}) {
                SCOPED_TRACE(std::string(l.what) + ", " + c.what +
                             (mid_run ? ", after a move mid-run" : ", before the start"));
                foreign_name n(l.name);
                log_event_file *ev = nullptr;
                CaptureStderr();
                if (!mid_run) n.plant(c);
                l.start(n.at, &ev);
                if (mid_run) {
                    for (int i = 0; i < 5; i++)
                        l.write(i, ev);
                    ASSERT_EQ(rename(n.at.c_str(), (n.at + ".old").c_str()), 0);
                    n.plant(c);
                }
                // Past the cap, so that the log is cut and opened again by its name.
                for (int i = 0; i < 300; i++)
                    l.write(i, ev);
                l.stop(ev);
                const std::string err = GetCapturedStderr();
                n.check_untouched();
                const std::string said = std::string(l.says) + n.at + " is not written: ";
                const size_t at = err.find(said);
                EXPECT_NE(at, std::string::npos) << err.substr(0, 2000);
                if (at != std::string::npos) {
                    EXPECT_NE(err.find(c.why, at), std::string::npos) << err.substr(at, 200);
                }
            }
        }
    }
}
