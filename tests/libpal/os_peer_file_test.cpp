// The judge of the files a client names: a regular file or a block device is opened (and reads
// as any file does); a FIFO, a directory, a socket or a character device, directly or through a
// symbolic link, is refused at once naming the path and what it is. The file layer judges its
// opens by name only inside a client's scope, so the service's own files open as before. A
// file read whole is bounded by its size and by what arrives.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_peer_file.h"

namespace {

using namespace test_util;

// One kind of thing at a client's name: how to make it, and what the judge says.
struct pf_kind {
    const char *what;
    bool passes;
    int eno;          // errno of a refusal
    const char *said; // what a refusal names ("a FIFO", ...)
    // Makes the thing at path (or names an existing one in *path); false when it cannot be made
    // here (the case is then skipped).
    bool (*make)(std::string *path);
};

int pf_socket_fd = -1; // the bound socket's descriptor, kept for the test's lifetime

const std::vector<pf_kind> &pf_kinds() {
    static const std::vector<pf_kind> kinds = {
        {"a regular file", true, 0, "",
         [](std::string *p) {
             write_all(*p, "regular bytes");
             return true;
         }},
        {"a FIFO", false, EOPNOTSUPP, "a FIFO",
         [](std::string *p) { return mkfifo(p->c_str(), 0666) == 0; }},
        {"a directory", false, EISDIR, "a directory",
         [](std::string *p) { return mkdir(p->c_str(), 0755) == 0; }},
        {"a socket", false, EOPNOTSUPP, "a socket",
         [](std::string *p) {
             pf_socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             if (p->size() >= sizeof a.sun_path) return false;
             memcpy(a.sun_path, p->c_str(), p->size() + 1);
             return bind(pf_socket_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
         }},
        {"a character device", false, EOPNOTSUPP, "a character device",
         [](std::string *p) {
             *p = "/dev/null";
             return true;
         }},
    };
    return kinds;
}

// The judge's verdict on path through os_peer_file_open: the descriptor is checked to read as
// a blocking file.
void pf_expect_verdict(const std::string &path, const pf_kind &k) {
    char why[OS_PEER_FILE_WHY_SIZE] = "x";
    errno = 0;
    int fd = os_peer_file_open(path.c_str(), O_RDONLY, 0, why, sizeof why);
    const int eno = errno;
    if (k.passes) {
        ASSERT_GE(fd, 0) << why;
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "a judged file reads blocking";
        EXPECT_STREQ(os_peer_file_refusal(), "");
        close(fd);
        return;
    }
    EXPECT_LT(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_EQ(eno, k.eno);
    const std::string expect = path + " is " + k.said + ", not a regular file or block device";
    EXPECT_EQ(std::string(why), expect);
    EXPECT_EQ(std::string(os_peer_file_refusal()), expect);
    EXPECT_EQ(std::string(os_file_open_error_text(eno)), expect);
}

TEST(OsPeerFile, EachKindDirectlyAndThroughASymlink) {
    temp_dir d;
    for (const pf_kind &k : pf_kinds()) {
        SCOPED_TRACE(k.what);
        std::string path = d.file(std::string("thing_") + std::to_string(&k - &pf_kinds()[0]));
        ASSERT_TRUE(k.make(&path));
        pf_expect_verdict(path, k);
        const std::string link = d.file(std::string("link_") + std::to_string(&k - &pf_kinds()[0]));
        ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
        pf_expect_verdict(link, k);
    }
    if (pf_socket_fd >= 0) close(pf_socket_fd);
}

// A regular file of a file system that stores no bytes of its own (what a read gives is made
// as it is read: a log that waits for its next line, a counter) is refused naming it, directly
// and through a link another user may leave; a file system missing here is skipped.
TEST(OsPeerFile, FileOfAPseudoFileSystemIsRefused) {
    temp_dir d;
    const struct {
        const char *path, *fs;
    } cases[] = {
        {"/proc/self/stat", "proc"},
        {"/sys/kernel/uevent_seqnum", "sysfs"},
        {"/sys/fs/cgroup/cgroup.controllers", "cgroup2"},
    };
    int tried = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        if (access(c.path, R_OK) != 0) continue;
        tried++;
        const std::string link = d.file(std::string("link_") + c.fs);
        ASSERT_EQ(symlink(c.path, link.c_str()), 0);
        for (const std::string &name : {std::string(c.path), link}) {
            char why[OS_PEER_FILE_WHY_SIZE] = "";
            errno = 0;
            const int fd = os_peer_file_open(name.c_str(), O_RDONLY, 0, why, sizeof why);
            const int eno = errno;
            EXPECT_LT(fd, 0);
            if (fd >= 0) close(fd);
            EXPECT_EQ(eno, EOPNOTSUPP);
            EXPECT_EQ(std::string(why),
                      name + " is a file of " + c.fs + ", which stores no bytes of its own");
            EXPECT_EQ(std::string(os_file_open_error_text(eno)), why);
        }
    }
    EXPECT_GT(tried, 0) << "/proc is there on every Linux host";
}

// A block device (a loop device over a small image) passes; skipped where none can be made.
TEST(OsPeerFile, BlockDevicePasses) {
    temp_dir d;
    const std::string img = d.file("disk.img");
    write_all(img, std::string(1 << 20, 'b'));
    loop_device loop(img, 512);
    if (loop.dev().empty()) GTEST_SKIP() << "no loop device here";
    const pf_kind k{"a block device", true, 0, "", nullptr};
    pf_expect_verdict(loop.dev(), k);
    const std::string link = d.file("dev.link");
    ASSERT_EQ(symlink(loop.dev().c_str(), link.c_str()), 0);
    pf_expect_verdict(link, k);
}

// The file layer judges its opens by name inside a client's scope only: a FIFO opens (without
// blocking) for the service's own uses and is refused, naming it, for a client; a missing
// name keeps its own error.
TEST(OsPeerFile, FileLayerJudgesInsideAClientsScopeOnly) {
    temp_dir d;
    const std::string fifo = d.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    for (const std::string &name : {fifo, std::string("/dev/zero")}) {
        os_file *own = os_file_open(name.c_str(), OS_O_RO);
        ASSERT_NE(own, nullptr) << name;
        os_file_close(own);
    }
    {
        os_peer_files_scope client;
        EXPECT_TRUE(os_peer_files_active());
        verr_info e{};
        EXPECT_EQ(os_file_open2s(fifo.c_str(), OS_O_RO, &e), nullptr);
        EXPECT_EQ(e.code, VERR_NOT_SUPPORTED);
        EXPECT_NE(std::string(e.msg).find(fifo + " is a FIFO"), std::string::npos) << e.msg;
        EXPECT_EQ(os_file_open_raw(fifo.c_str(), 0, 0), nullptr);
        EXPECT_EQ(errno, EOPNOTSUPP);
        e = verr_info{};
        EXPECT_EQ(os_file_open2s(d.file("missing").c_str(), OS_O_RO, &e), nullptr);
        EXPECT_EQ(std::string(e.msg), os_errno_msg(ENOENT));
        // A device name is the system's character device to a client, not the service's own
        // stream.
        for (const char *dev : {"/dev/zero", "/dev/stdin", "/dev/null"}) {
            e = verr_info{};
            EXPECT_EQ(os_file_open2s(dev, OS_O_RO, &e), nullptr) << dev;
            EXPECT_NE(std::string(e.msg).find(std::string(dev) + " is a character device"),
                      std::string::npos)
                << e.msg;
        }
        // A new regular file is made and passes.
        os_file *made = os_file_open(d.file("new").c_str(), OS_O_RW | OS_O_CREAT);
        ASSERT_NE(made, nullptr);
        os_file_close(made);
    }
    EXPECT_FALSE(os_peer_files_active());
}

// Whole-file reads: the size on the descriptor is checked before a byte is read, and what
// arrives is checked while reading (a pipe says no size).
TEST(OsPeerFile, WholeFileReadIsBounded) {
    temp_dir d;
    constexpr uint64_t max = 4096;
    const std::string at_bound = d.file("at"), over = d.file("over");
    write_all(at_bound, std::string(max, 'a'));
    write_all(over, "");
    ASSERT_EQ(truncate(over.c_str(), int64_t(64) << 30), 0);
    std::string out;
    EXPECT_EQ(os_file_read_whole(at_bound.c_str(), max, out), 0);
    EXPECT_EQ(out.size(), max);
    EXPECT_EQ(os_file_read_whole(over.c_str(), max, out), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(std::string(os_peer_file_refusal()),
              over + " is larger than 4096 bytes, the most read of such a file");

    // A FIFO fed max + 1 bytes (the service's own read of one: no scope) is cut at the bound.
    const std::string fifo = d.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    std::thread writer([&] {
        sigset_t pipe_sig;
        sigemptyset(&pipe_sig);
        sigaddset(&pipe_sig, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string data(max + 1, 'f');
        (void)!write(fd, data.data(), data.size());
        close(fd);
    });
    EXPECT_EQ(os_file_read_whole(fifo.c_str(), max, out), -1);
    EXPECT_EQ(errno, EFBIG);
    writer.join();
    {
        os_peer_files_scope client;
        EXPECT_EQ(os_file_read_whole(fifo.c_str(), max, out), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_EQ(os_file_read_whole(at_bound.c_str(), max, out), 0);
    }
}

} // namespace
