// Files a client names, or that a file a client named names, hold nothing in the ktbd program:
// a FIFO another user made at such a name (a project, a VMDK descriptor's extent, the second
// segment of a split raw image) is refused naming it, at once, and SIGTERM still stops the
// program; a huge sparse project is refused within the handshake's deadline in bounded memory;
// a time limit in an export name beyond its range is refused naming the key, with no
// sanitizer report.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/test_util.h"

namespace {

using namespace test_util;

// Generous limits that tell "answered" and "ended" from "held for ever".
constexpr int CF_ANSWER_LIMIT_S = 30;
constexpr int CF_STOP_LIMIT_MS = 30000;
// README's handshake deadline, and what a client waits past it at most: the server answers or
// closes by the deadline, whatever its open waits on.
constexpr int CF_HANDSHAKE_S = 10;
constexpr int CF_HANDSHAKE_ANSWER_LIMIT_S = CF_HANDSHAKE_S + 10;
// README's "a second or two" for a stop, with room for a loaded machine; the stop's own bound
// (30 s) and its status 252 are what a thread held for ever gives.
constexpr int CF_QUICK_STOP_LIMIT_MS = 10000;
// Generous: a thread left behind never ends.
constexpr auto CF_THREADS_LIMIT = std::chrono::seconds(30);
// The name of a connection's thread.
constexpr char CF_CONN_THREAD[] = "clisrv";
// What the program holds without the file, with room to spare: far below a 64 GiB project.
constexpr long CF_MEMORY_BOUND_KIB = 256 * 1024;

// ktbd serving read-only exports on a free port, with a folder another user can write; hooks,
// when given, are the program's test hooks.
struct cf_program {
    temp_dir dir{"ktbd_client_files"};
    int port = free_port();
    std::unique_ptr<ktbd_child> k;
    explicit cf_program(const char *hooks = nullptr) {
        chmod(dir.path().c_str(), 01777);
        if (hooks) setenv("KT_TEST_HOOKS", hooks, 1);
        k = std::make_unique<ktbd_child>(
            std::vector<std::string>{"-q", "-l", "info", "-s",
                                     "nbd_server_port=" + std::to_string(port), "-s",
                                     "http_server_port=0", "-s", "debug_server_port=0"},
            dir.file("stderr.log"));
        unsetenv("KT_TEST_HOOKS");
    }
    std::string log() const { return read_all(dir.file("stderr.log")); }
    // Waits until no connection's thread is left, or at least n are there (false at the limit).
    bool conn_threads_gone() const {
        return conn_threads_until([](int now) { return now == 0; });
    }
    bool conn_threads_reach(int n) const {
        return conn_threads_until([n](int now) { return now >= n; });
    }
    template <class F> bool conn_threads_until(F done) const {
        const auto end = std::chrono::steady_clock::now() + CF_THREADS_LIMIT;
        while (!done(process_threads_named(k->pid, CF_CONN_THREAD))) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

using cf_answer = nbd_answer;

cf_answer cf_ask(int port, const std::string &name, int limit_s = CF_ANSWER_LIMIT_S) {
    return nbd_ask(port, name, limit_s);
}

void cf_as_nobody_mkfifo(const std::string &path) {
    int st = 0;
    run(as_nobody("mkfifo " + shq(path)), &st);
    ASSERT_EQ(st, 0) << path;
}

// A FIFO another user made, at a name an open reads: what the client names, and the FIFO.
struct cf_fifo_case {
    const char *what;
    // Makes the files in dir; gives the export name and the FIFO's path.
    void (*plant)(const std::string &dir, std::string *name, std::string *fifo);
};

const std::vector<cf_fifo_case> &cf_fifo_cases() {
    static const std::vector<cf_fifo_case> cases = {
        {"a project",
         [](const std::string &dir, std::string *name, std::string *fifo) {
             *name = *fifo = dir + "/x.kti";
             cf_as_nobody_mkfifo(*fifo);
         }},
        {"the extent a VMDK descriptor names",
         [](const std::string &dir, std::string *name, std::string *fifo) {
             *name = dir + "/d.vmdk";
             *fifo = dir + "/d-flat.vmdk";
             int st = 0;
             run("qemu-img create -q -f vmdk -o subformat=monolithicFlat " + shq(*name) + " 1M",
                 &st);
             ASSERT_EQ(st, 0);
             ASSERT_EQ(unlink(fifo->c_str()), 0);
             cf_as_nobody_mkfifo(*fifo);
         }},
        {"the second segment of a split raw image",
         [](const std::string &dir, std::string *name, std::string *fifo) {
             *name = dir + "/s.raw.000";
             *fifo = dir + "/s.raw.001";
             write_all(*name, std::string(1 << 20, 's'));
             cf_as_nobody_mkfifo(*fifo);
         }},
    };
    return cases;
}

TEST(KtbdClientFiles, FifoAnOpenReadsIsRefusedNamingIt) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    for (const cf_fifo_case &c : cf_fifo_cases()) {
        SCOPED_TRACE(c.what);
        cf_program p;
        std::string name, fifo;
        c.plant(p.dir.path(), &name, &fifo);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
        const cf_answer a = cf_ask(p.port, name);
        EXPECT_FALSE(a.timed_out) << "the open still waits on the FIFO";
        EXPECT_NE(a.text.find(fifo + " is a FIFO"), std::string::npos) << a.text;
        EXPECT_EQ(stop_in_time(*p.k, CF_STOP_LIMIT_MS), 0) << "SIGTERM did not end the program";
        struct stat st {};
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

// A project of 64 GiB (sparse, another user's) is refused at once, naming the bound, and the
// program never holds more than a little memory for it.
TEST(KtbdClientFiles, HugeProjectIsRefusedInBoundedMemory) {
    if (THREAD_SANITIZER) GTEST_SKIP() << "the sanitizer's shadow memory says nothing here";
    cf_program p;
    const std::string project = p.dir.file("big.kti");
    int st = 0;
    run(as_nobody("truncate -s 64G " + shq(project)), &st);
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
    const auto t0 = std::chrono::steady_clock::now();
    const cf_answer a = cf_ask(p.port, project);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const long peak = process_peak_rss_kib(p.k->pid);
    RecordProperty("answered_ms", std::to_string(ms));
    RecordProperty("peak_rss_kib", std::to_string(peak));
    EXPECT_FALSE(a.timed_out);
    EXPECT_NE(a.text.find(project + " is larger than 2097152 bytes"), std::string::npos) << a.text;
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, CF_MEMORY_BOUND_KIB);
    EXPECT_EQ(stop_in_time(*p.k, CF_STOP_LIMIT_MS), 0);
}

// A time limit that does not fit its range (milliseconds beyond 32 bits, negative, past 64
// bits, not a number) is refused naming the key and the range, on a file as on a URL; the
// program goes on serving, and the sanitizer build reports nothing.
TEST(KtbdClientFiles, TimeLimitOutOfRangeIsRefusedNamingTheKey) {
    cf_program p;
    const std::string img = p.dir.file("disk.img");
    write_all(img, std::string(65536, 'k'));
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
    const struct {
        std::string base, query, key;
    } cases[] = {
        {img, "read_timeout=3000000", "read_timeout=3000000"},
        {img, "write_timeout=2147484", "write_timeout=2147484"},
        {img, "connect_timeout=-1", "connect_timeout=-1"},
        {img, "read_timeout=99999999999999999999", "read_timeout=99999999999999999999"},
        {img, "read_timeout=12s", "read_timeout=12s"},
        {"http://127.0.0.1:9/disk.img", "read_timeout=3000000", "read_timeout=3000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base + "?" + c.query);
        const cf_answer a = cf_ask(p.port, c.base + "?" + c.query);
        EXPECT_FALSE(a.timed_out);
        EXPECT_NE(a.text.find(c.key + " refused"), std::string::npos) << a.text;
        EXPECT_NE(a.text.find("0..2147483"), std::string::npos) << a.text;
    }
    // The largest limit of the range is taken.
    EXPECT_EQ(cf_ask(p.port, img + "?read_timeout=2147483").text, "65536");
    EXPECT_EQ(stop_in_time(*p.k, CF_STOP_LIMIT_MS), 0);
    const std::string log = p.log();
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

} // namespace

namespace {

// Runs script with sh in dir as another user (the files are that user's).
void cf_as_nobody_in(const std::string &dir, const std::string &script) {
    int st = 0;
    const std::string out =
        run(as_nobody("sh -c " + shq("cd " + shq(dir) + " && " + script)) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << script << ": " << out;
}

// A flat VMDK of 1 MiB whose extent line qemu-img wrote, then made to read line, and a FIFO at
// fifo: what the library would open.
std::string cf_vmdk_line(const std::string &name, const std::string &line,
                         const std::string &fifo) {
    return "qemu-img create -q -f vmdk -o subformat=monolithicFlat " + name + " 1M && rm " +
           name.substr(0, name.size() - 5) + "-flat.vmdk && " + python() + " -c " +
           shq("import sys,re\n"
               "p=sys.argv[1]; t=open(p).read()\n"
               "open(p,'w').write(re.sub(r'RW 2048 FLAT .*', lambda m: sys.argv[2], t))\n") +
           " " + name + " " + shq(line) + " && mkfifo " + shq(fifo);
}

// A hosted sparse VMDK of 1 MiB whose embedded descriptor is 3 MiB long and names, beside the
// sparse extent itself, a FIFO as a flat extent.
std::string cf_vmdk_big_descriptor() {
    return "mkfifo big-flat && " + python() + " -c " +
           shq("import struct\n"
               "cap, grain, ngte, dsec = 2048, 128, 512, 6144\n"
               "d_at = 1; gd_at = d_at + dsec; gt_at = gd_at + 1; rgd_at = gt_at + 4\n"
               "rgt_at = rgd_at + 1; over = (rgt_at + 4 + grain - 1) // grain * grain\n"
               "h = struct.pack('<4sIIQQQQIQQQB4cH', b'KDMV', 1, 3, cap, grain, d_at, dsec,\n"
               "    ngte, rgd_at, gd_at, over, 0, b'\\n', b' ', b'\\r', b'\\n', 0)\n"
               "t = (b'# Disk DescriptorFile\\nversion=1\\nCID=12345678\\nparentCID=ffffffff\\n'\n"
               "     b'createType=\"monolithicSparse\"\\nRW 2048 SPARSE \"big.vmdk\"\\n'\n"
               "     b'RW 2048 FLAT \"big-flat\" 0\\n')\n"
               "size = dsec * 512\n"
               "t += (b'#' + b'-' * 62 + b'\\n') * ((size - len(t)) // 64)\n"
               "t += b'\\n' * (size - len(t))\n"
               "img = bytearray(over * 512)\n"
               "img[0:len(h)] = h\n"
               "img[d_at * 512:d_at * 512 + size] = t\n"
               "img[gd_at * 512:gd_at * 512 + 4] = struct.pack('<I', gt_at)\n"
               "img[rgd_at * 512:rgd_at * 512 + 4] = struct.pack('<I', rgt_at)\n"
               "open('big.vmdk', 'wb').write(img)\n");
}

// A name whose open the judge lets through today would hold the connection's thread in a
// system call: what another user leaves, the name a client gives, and what the refusal says
// (with the file it names).
struct cf_held_case {
    const char *what;
    std::string plant; // sh script, run in the folder as another user
    const char *name;
    const char *names; // the file the refusal names
    const char *said;
};

const std::vector<cf_held_case> &cf_held_cases() {
    static const char *const NOT_ONE_NAME = " has an extent line that is not read as one name: ";
    static const char *const OF_PROC = " is a file of proc, which stores no bytes of its own";
    static const char *const OF_FIFO = " is a FIFO, not a regular file or block device";
    static const std::vector<cf_held_case> cases = {
        {"an extent in single quotes",
         cf_vmdk_line("sq.vmdk", "RW 2048 FLAT 'sq-flat.vmdk' 0", "sq-flat.vmdk"), "sq.vmdk",
         "sq.vmdk", NOT_ONE_NAME},
        {"an extent quoted twice", cf_vmdk_line("dq.vmdk", "RW 2048 FLAT \"a\" \"b\" 0", "a\" \"b"),
         "dq.vmdk", "dq.vmdk", NOT_ONE_NAME},
        // The library skips every white space before an extent line's access word.
        {"an extent line after a form feed",
         cf_vmdk_line("ff.vmdk", "\fRW 2048 FLAT \"ff-flat\" 0", "ff-flat"), "ff.vmdk", "ff-flat",
         OF_FIFO},
        {"an extent line after a vertical tab",
         cf_vmdk_line("vt.vmdk", "\vRW 2048 FLAT \"vt-flat\" 0", "vt-flat"), "vt.vmdk", "vt-flat",
         OF_FIFO},
        {"a 3 MiB embedded descriptor", cf_vmdk_big_descriptor(), "big.vmdk", "big.vmdk",
         " has a descriptor larger than 2097152 bytes"},
        {"a split raw image's information file as a FIFO",
         "head -c 1048576 /dev/zero > s.000 && mkfifo s.raw.info", "s.000", "s.raw.info", OF_FIFO},
        {"a split raw image's information file as a link to /dev/zero",
         "head -c 1048576 /dev/zero > z.000 && ln -s /dev/zero z.raw.info", "z.000", "z.raw.info",
         " is a character device, not a regular file or block device"},
        {"the kernel's log as a project", "ln -s /proc/kmsg k.kti", "k.kti", "k.kti", OF_PROC},
        {"the kernel's log as a compressed image", "ln -s /proc/kmsg k.ktz", "k.ktz", "k.ktz",
         OF_PROC},
        {"the kernel's log as a VDI image", "ln -s /proc/kmsg k.vdi", "k.vdi", "k.vdi", OF_PROC},
        {"the kernel's log as a VMDK", "ln -s /proc/kmsg k.vmdk", "k.vmdk", "k.vmdk", OF_PROC},
    };
    return cases;
}

// Each name is answered (refused, naming the file) within the handshake's deadline while the
// program still serves others; no connection's thread stays behind, and SIGTERM then ends the
// program at once with status 0.
TEST(KtbdClientFiles, NamesThatWouldHoldAnOpenAreRefusedNamingTheFile) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    cf_program p;
    const std::string img = p.dir.file("disk.img");
    write_all(img, std::string(65536, 'k'));
    for (const cf_held_case &c : cf_held_cases()) {
        cf_as_nobody_in(p.dir.path(), c.plant);
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
    for (const cf_held_case &c : cf_held_cases()) {
        SCOPED_TRACE(c.what);
        const cf_answer a = cf_ask(p.port, p.dir.file(c.name), CF_HANDSHAKE_ANSWER_LIMIT_S);
        EXPECT_FALSE(a.timed_out) << "the open still waits";
        EXPECT_NE(a.text.find(p.dir.file(c.names)), std::string::npos) << a.text;
        EXPECT_NE(a.text.find(c.said), std::string::npos) << a.text;
        EXPECT_EQ(cf_ask(p.port, img).text, "65536");
    }
    EXPECT_TRUE(p.conn_threads_gone())
        << process_threads_named(p.k->pid, CF_CONN_THREAD) << " connection threads left";
    EXPECT_EQ(stop_in_time(*p.k, CF_QUICK_STOP_LIMIT_MS), 0) << p.log();
}

// A VMDK whose extent, quoted in single quotes, is a FIFO: with the judge of the names a library
// opens itself turned off, libvmdk opens the FIFO and waits in open(2), where no judge sees it.
constexpr char CF_HELD_HOOKS[] = "library_names_unjudged";
std::string cf_plant_held(const cf_program &p) {
    cf_as_nobody_in(p.dir.path(),
                    cf_vmdk_line("f.vmdk", "RW 2048 FLAT 'f-flat.vmdk' 0", "f-flat.vmdk"));
    return p.dir.file("f.vmdk");
}

// An open held in a system call the judge does not see ends at the handshake's deadline, the
// client being answered or closed, while others are served; and a stop with such opens in
// flight ends at once with status 0.
TEST(KtbdClientFiles, OpenHeldInASystemCallEndsAtTheDeadlineAndTheStop) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    cf_program p(CF_HELD_HOOKS);
    const std::string img = p.dir.file("disk.img");
    write_all(img, std::string(65536, 'k'));
    const std::string held = cf_plant_held(p);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();

    auto asked = std::async(std::launch::async,
                            [&] { return cf_ask(p.port, held, CF_HANDSHAKE_ANSWER_LIMIT_S); });
    EXPECT_EQ(cf_ask(p.port, img).text, "65536");
    EXPECT_FALSE(asked.get().timed_out) << "the handshake was neither answered nor closed";
    EXPECT_TRUE(p.conn_threads_gone());

    constexpr int HELD = 4;
    std::vector<std::future<cf_answer>> waiting;
    for (int i = 0; i < HELD; i++)
        waiting.push_back(std::async(std::launch::async, [&] { return cf_ask(p.port, held); }));
    EXPECT_TRUE(p.conn_threads_reach(HELD));
    EXPECT_EQ(stop_in_time(*p.k, CF_QUICK_STOP_LIMIT_MS), 0) << p.log();
    for (auto &w : waiting)
        EXPECT_FALSE(w.get().timed_out);
}

// Many clients whose opens are held so, and who hang up, leave no thread behind: with a
// handshake limit of minutes, only their end can have ended the opens.
TEST(KtbdClientFiles, OpenHeldInASystemCallEndsAtItsClientsEnd) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    cf_program p((std::string(CF_HELD_HOOKS) + ",long_handshake").c_str());
    const std::string held = cf_plant_held(p);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
    constexpr int CLIENTS = 8;
    const std::string pids = p.dir.file("clients.pid");
    std::string many;
    for (int i = 0; i < CLIENTS; i++)
        many += "nbdinfo --size " + shq(nbd_uri(p.port, held)) + " >/dev/null 2>&1 & echo $! >> " +
                shq(pids) + "; ";
    auto clients = std::async(std::launch::async, [&] { return run(many + "wait"); });
    // Every open is held before the clients hang up.
    EXPECT_TRUE(p.conn_threads_reach(CLIENTS));
    run("kill -KILL $(cat " + shq(pids) + ")");
    clients.get();
    EXPECT_TRUE(p.conn_threads_gone())
        << process_threads_named(p.k->pid, CF_CONN_THREAD) << " connection threads left";
    EXPECT_EQ(stop_in_time(*p.k, CF_QUICK_STOP_LIMIT_MS), 0) << p.log();
}

} // namespace
