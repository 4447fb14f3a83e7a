// The service's own files at names the operator gave: what another user can put at such a name
// (a file of theirs, a FIFO they read, a hard link, a symbolic link, a folder) is never opened
// for writing, never cut and never written, and the reason names what is there.
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libpal/os/posix/os_own_file.h"

namespace {

constexpr uid_t OTHER_USER = 65534; // nobody

// What is at the name before the open; victim is a file of the service's user that must stay
// as it is.
struct at_name {
    const char *what;
    void (*plant)(const std::string &at, const std::string &victim, int *reader);
    const char *why; // "" when the open takes the file
};

const std::vector<at_name> &at_name_cases() {
    static const std::vector<at_name> cases = {
        {"nothing", [](const std::string &, const std::string &, int *) {}, ""},
        {"a file of the service's user",
         [](const std::string &at, const std::string &, int *) {
             test_util::write_all(at, "own\n");
             ASSERT_EQ(chmod(at.c_str(), 0600), 0);
         },
         ""},
        {"another user's file",
         [](const std::string &at, const std::string &, int *) {
             test_util::write_all(at, "nobody's own\n");
             ASSERT_EQ(chown(at.c_str(), OTHER_USER, OTHER_USER), 0);
             ASSERT_EQ(chmod(at.c_str(), 0666), 0);
         },
         "owned by user 65534, not by this service's user 0"},
        {"a FIFO another user reads",
         [](const std::string &at, const std::string &, int *reader) {
             ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
             ASSERT_EQ(chown(at.c_str(), OTHER_USER, OTHER_USER), 0);
             *reader = open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(*reader, 0);
         },
         "a FIFO, not a regular file"},
        {"a FIFO nobody reads",
         [](const std::string &at, const std::string &, int *) {
             ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
         },
         "a FIFO, not a regular file"},
        {"a hard link to a file of the service's user",
         [](const std::string &at, const std::string &victim, int *) {
             ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
         },
         "2 links to it"},
        {"a symbolic link to a file of the service's user",
         [](const std::string &at, const std::string &victim, int *) {
             ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
         },
         "a symbolic link, not a regular file"},
        {"a folder",
         [](const std::string &at, const std::string &, int *) {
             ASSERT_EQ(mkdir(at.c_str(), 0777), 0);
         },
         "a folder, not a regular file"},
        {"a socket",
         [](const std::string &at, const std::string &, int *reader) {
             *reader = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             snprintf(a.sun_path, sizeof a.sun_path, "%s", at.c_str());
             ASSERT_EQ(bind(*reader, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
             ASSERT_EQ(listen(*reader, 1), 0);
         },
         "a socket, not a regular file"},
    };
    return cases;
}

TEST(OsOwnFile, TakesOnlyTheServicesOwnFile) {
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root, so that files can be another user's";
    const int opens[] = {O_WRONLY | O_CREAT | O_APPEND, O_RDWR | O_CREAT | O_TRUNC, O_RDWR};
    for (const at_name &c : at_name_cases()) {
        for (int flags : opens) {
            SCOPED_TRACE(std::string(c.what) + ", flags " + std::to_string(flags));
            test_util::temp_dir dir;
            ::umask(022);
            const std::string at = dir.file("k.log"), victim = dir.file("victim");
            test_util::write_all(victim, "root's own\n");
            int reader = -1;
            c.plant(at, victim, &reader);
            struct stat before {};
            const bool was = lstat(at.c_str(), &before) == 0;
            const std::string content =
                was && S_ISREG(before.st_mode) ? test_util::read_all(at) : "";
            char why[OS_OWN_FILE_WHY_SIZE] = "x";
            const int fd = os_own_file_open(at.c_str(), flags, why, sizeof why);
            const bool takes = *c.why == '\0' && (was || (flags & O_CREAT));
            if (takes) {
                ASSERT_GE(fd, 0) << why;
                EXPECT_STREQ(why, "");
                EXPECT_EQ(write(fd, "x", 1), 1);
                struct stat st {};
                ASSERT_EQ(fstat(fd, &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, 0u);
                if (!was) {
                    EXPECT_EQ(st.st_mode & 0777, 0600u); // made new, the umask aside
                }
                // "own\n" cut, appended to, or its first byte written over.
                EXPECT_EQ(st.st_size, (flags & O_TRUNC) || !was ? 1 : (flags & O_APPEND) ? 5 : 4);
                EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
                close(fd);
            } else {
                EXPECT_EQ(fd, -1);
                if (*c.why) {
                    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
                }
                struct stat after {};
                ASSERT_EQ(lstat(at.c_str(), &after) == 0, was);
                if (was) {
                    EXPECT_EQ(after.st_ino, before.st_ino);
                    EXPECT_EQ(after.st_uid, before.st_uid);
                    if (S_ISREG(before.st_mode)) {
                        EXPECT_EQ(test_util::read_all(at), content); // not cut, not written
                    }
                }
            }
            EXPECT_EQ(test_util::read_all(victim), "root's own\n");
            if (reader >= 0) {
                char buf[16];
                EXPECT_LE(read(reader, buf, sizeof buf), 0); // nothing reached the reader
                close(reader);
            }
        }
    }
}

// A missing name with no leave to create stays missing, with the system's reason.
TEST(OsOwnFile, MissingWithoutCreateIsTheSystemsError) {
    test_util::temp_dir dir;
    char why[OS_OWN_FILE_WHY_SIZE];
    EXPECT_EQ(os_own_file_open(dir.file("none").c_str(), O_RDWR, why, sizeof why), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(why, strerror(ENOENT));
    EXPECT_NE(access(dir.file("none").c_str(), F_OK), 0);
    EXPECT_EQ(os_own_file_open(nullptr, O_RDWR, nullptr, 0), -1);
}

} // namespace
