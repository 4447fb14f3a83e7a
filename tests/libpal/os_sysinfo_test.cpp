/*
 * Checks the platform layer's system-info, path, filesystem, file-lock, user/group and
 * device-description calls against references taken outside the C code: python3, uname, findmnt
 * and df, run as child processes. The Python facts come from one script whose print order fixes
 * the indexes the tests use. Entry 0 is the uname text, entries 1–6 are the statvfs fields of "/",
 * and entries 7–10 are the ids of root, nobody, root and nogroup. Lock state is judged from a
 * separate python3 process, kept alive by lock_checker and queried over pipes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/proc_test_util.h"

using namespace proc_test;

namespace {

// Splits on '\n' with getline, so a trailing newline adds no empty element and empty text gives an
// empty vector: "a\nb\n" gives {"a","b"}.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> r;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        r.push_back(l);
    return r;
}

// Facts from Python, gathered in one run (starting Python is slow on a loaded machine).
const std::vector<std::string> &py_facts() {
    // A function-local static, so the script runs once, on first use by any test. The space
    // appended after joining the five uname fields is part of the text os_get_info must reproduce.
    static std::vector<std::string> facts = lines_of(
        run("python3 -c 'import os,pwd,grp\n"
            "u=os.uname(); print(\" \".join(u)+\" \")\n"
            "s=os.statvfs(\"/\")\n"
            "for v in (s.f_bsize,s.f_frsize,s.f_blocks,s.f_files,s.f_namemax,s.f_flag): print(v)\n"
            "print(pwd.getpwnam(\"root\").pw_uid); print(pwd.getpwnam(\"nobody\").pw_uid)\n"
            "print(grp.getgrnam(\"root\").gr_gid); print(grp.getgrnam(\"nogroup\").gr_gid)\n"
            "'"));
    return facts;
}

} // namespace

TEST(os_info, uname_text_matches_python) {
    char buf[2048];
    ASSERT_EQ(os_get_info(buf, sizeof buf), 0);
    // If python3 fails or a name lookup raises, fewer lines come back; this stops the test before
    // indexing past the end.
    ASSERT_GE(py_facts().size(), 11u);
    EXPECT_EQ(std::string(buf), py_facts()[0]);
    os_uname_fields f;
    ASSERT_EQ(os_uname(&f), 0);
    EXPECT_EQ(std::string(f.machine), trim_blanks(run("uname -m")));
    EXPECT_EQ(std::string(f.sysname), "Linux");
}

TEST(os_info, arch_named_like_the_build_ids) {
    std::string m = trim_blanks(run("uname -m"));
    // Maps "x86_64" to "x64" and four-letter "i?86" names such as "i686" to "x86". Any other
    // machine name, e.g. "aarch64", is expected unchanged.
    std::string expect = m == "x86_64"                                   ? "x64"
                         : (m.size() == 4 && m[0] == 'i' && m[3] == '6') ? "x86"
                                                                         : m;
    EXPECT_EQ(std::string(os_get_arch()), expect);
    // Compares pointers, not text, so every call must return the same buffer.
    EXPECT_EQ(os_get_arch(), os_get_arch()); // cached
    EXPECT_STREQ(os_get_dist(), "unkown linux");
}

TEST(os_info, path_existing_walks_up) {
    temp_dir td;
    char out[4096];
    std::string deep = td.file("a/b/c/d.txt");
    ASSERT_EQ(os_path_existing(deep.c_str(), out, sizeof out), 0);
    // None of a, a/b or a/b/c exists, so the walk climbs to the temporary directory itself.
    EXPECT_EQ(std::string(out), td.path());
    ASSERT_EQ(mkdir(td.file("a").c_str(), 0755), 0);
    os_path_existing(deep.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), td.file("a"));
    // One trailing separator is removed.
    os_path_existing((td.file("a") + "/").c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), td.file("a"));
    // Nothing below the root exists, so the walk ends at "/".
    os_path_existing("/no_such_ktbd_dir/x/y", out, sizeof out);
    EXPECT_EQ(std::string(out), "/");
    // Another failure than "missing" stops the walk where it happened.
    write_file(td.file("plain"), "x");
    std::string through_file = td.file("plain/sub/x");
    os_path_existing(through_file.c_str(), out, sizeof out);
    // "plain" is a regular file, so looking up plain/sub fails with ENOTDIR, not ENOENT. The
    // expected result is the unchanged input path.
    EXPECT_EQ(std::string(out), through_file);
}

TEST(os_info, path_existing_stops_at_unreadable_directory) {
    // Root passes the permission check, so the lookup would fail with ENOENT and the walk would
    // climb instead of stopping.
    if (geteuid() == 0) GTEST_SKIP() << "root is not refused";
    temp_dir td;
    ASSERT_EQ(mkdir(td.file("locked").c_str(), 0), 0);
    char out[4096];
    std::string p = td.file("locked/x/y");
    os_path_existing(p.c_str(), out, sizeof out);
    // The lookup below the mode-0 directory fails with EACCES, so the whole input path is expected
    // back.
    EXPECT_EQ(std::string(out), p);
    // Gives the directory its permissions back so its tree can be entered and removed again.
    chmod(td.file("locked").c_str(), 0755);
}

TEST(os_info, mount_dir_matches_findmnt) {
    temp_dir td;
    std::vector<std::string> paths = {td.path(),  "/",           "/proc/self",
                                      "/dev/shm", "/sys/kernel", td.file("missing/file")};
    for (const auto &p : paths) {
        SCOPED_TRACE(p);
        struct stat st;
        std::string probe = p;
        // findmnt -T needs an existing path, so a missing one is probed at the temporary
        // directory. os_fs_mount_dir must give that directory's mount for the missing path.
        if (stat(p.c_str(), &st) != 0) probe = td.path();
        int rc = 0;
        std::string expect = trim_blanks(run("findmnt -n -o TARGET -T " + shq(probe), &rc));
        // Paths findmnt cannot resolve on this machine are skipped rather than failed.
        if (rc != 0 || expect.empty()) continue;
        // When findmnt prints several lines, the last one is taken as the reference.
        expect = lines_of(expect).back();
        char out[4096];
        ASSERT_EQ(os_fs_mount_dir(p.c_str(), out, sizeof out), 0);
        EXPECT_EQ(std::string(out), expect);
    }
}

TEST(os_info, fs_info_matches_df_and_findmnt) {
    for (std::string p : {"/dev/shm", "/"}) {
        SCOPED_TRACE(p);
        os_fs_info fi;
        ASSERT_EQ(os_fs_get_info(p.c_str(), &fi), 0);
        EXPECT_EQ(fi.zero, 0);
        // Both "/dev/shm" and "/" are expected to report a name limit of 255.
        EXPECT_EQ(fi.name_max, 255);
        std::string type = lines_of(trim_blanks(run("findmnt -n -o FSTYPE -T " + shq(p)))).back();
        EXPECT_EQ(std::string(fi.type_name), type);
        // -B1 makes df print bytes. The first line is a header, so the values are on the second.
        auto df = lines_of(run("df -B1 --output=size,avail,used " + shq(p)));
        ASSERT_GE(df.size(), 2u);
        std::istringstream in(df[1]);
        unsigned long long size = 0, avail = 0, used = 0;
        in >> size >> avail >> used;
        EXPECT_EQ(fi.total_bytes, size);
        // Other processes write meanwhile: a small tolerance.
        double tol = double(size) * 0.01;
        EXPECT_NEAR(double(fi.avail_bytes), double(avail), tol);
        // df's "used" is size minus free blocks, not minus available ones, so it is compared with
        // total minus free_bytes.
        EXPECT_NEAR(double(fi.total_bytes - fi.free_bytes), double(used), tol);
        // Free space includes blocks reserved for root, so it can only be at least the available
        // space.
        EXPECT_GE(fi.free_bytes, fi.avail_bytes);
    }
}

TEST(os_info, statvfs_matches_python) {
    os_statvfs_info s;
    ASSERT_EQ(os_statvfs("/", &s), 0);
    ASSERT_GE(py_facts().size(), 11u);
    // Entries 1..6 in print order: bsize, frsize, blocks, files, namemax, flag.
    std::vector<std::string> v(py_facts().begin() + 1, py_facts().begin() + 7);
    EXPECT_EQ(s.bsize, std::stoull(v[0]));
    EXPECT_EQ(s.frsize, std::stoull(v[1]));
    EXPECT_EQ(s.blocks, std::stoull(v[2]));
    EXPECT_EQ(s.files, std::stoull(v[3]));
    EXPECT_EQ(s.namemax, std::stoull(v[4]));
    EXPECT_EQ(s.flag, std::stoull(v[5]));
    EXPECT_LT(os_statvfs("/no_such_ktbd_path", &s), 0);
}

namespace {

// A second process (Python's fcntl.lockf) that answers whether it can lock a range at once.
class lock_checker {
  public:
    // Starts python3 with its stdin and stdout on two pipes. For each query line "start len
    // shared" it tries a non-blocking lockf, releases it at once and answers "free" or "locked".
    // If a pipe fails, the members keep their defaults and every query returns false.
    explicit lock_checker(const std::string &path) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const char *py = "import fcntl,sys\n"
                             "f=open(sys.argv[1],'r+')\n"
                             "for l in sys.stdin:\n"
                             "    a,n,sh=(int(x) for x in l.split())\n"
                             "    try:\n"
                             "        fcntl.lockf(f,(fcntl.LOCK_SH if sh else fcntl.LOCK_EX)|"
                             "fcntl.LOCK_NB,n,a)\n"
                             "        fcntl.lockf(f,fcntl.LOCK_UN,n,a)\n"
                             "        print('free',flush=True)\n"
                             "    except OSError:\n"
                             "        print('locked',flush=True)\n";
            execlp("python3", "python3", "-c", py, path.c_str(), (char *)nullptr);
            // _exit skips atexit handlers and stdio flushing inherited from the test process if
            // exec fails.
            _exit(127);
        }
        // The parent drops the child's pipe ends so that closing to_ gives the child EOF on stdin.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
    }
    // to_ is closed before waiting: the EOF ends the child's read loop, so waitpid does not block
    // forever.
    ~lock_checker() {
        if (to_ >= 0) close(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Python's lockf takes length then start, so a query (120, 10) covers bytes 120..129. A failed
    // write or read also returns false, which reads as "locked".
    bool can_lock(int start, int len, bool shared) {
        std::string q =
            std::to_string(start) + " " + std::to_string(len) + " " + (shared ? "1" : "0") + "\n";
        if (write(to_, q.data(), q.size()) != ssize_t(q.size())) return false;
        char line[32] = {};
        if (!from_ || !fgets(line, sizeof line, from_)) return false;
        return std::string(line) == "free\n";
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE *from_ = nullptr;
};

} // namespace

TEST(os_file_lock, seen_by_another_process) {
    temp_dir td;
    std::string path = td.file("lock.dat");
    write_file(path, std::string(4096, 'x'));
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    lock_checker other_process(path);
    // The path argument is ignored; the checker already has the file open.
    auto python_can_lock = [&](const std::string &, int start, int len, bool shared) {
        return other_process.can_lock(start, len, shared);
    };
    // Locks bytes 100..149 exclusively, so 120..129 overlaps and 200..209 does not.
    ASSERT_EQ(os_file_lock(fd, 0, 100, 50), 0);
    EXPECT_FALSE(python_can_lock(path, 120, 10, false));
    EXPECT_TRUE(python_can_lock(path, 200, 10, false));
    // A second descriptor of the same file closed elsewhere does not drop the lock.
    int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    close(other);
    // With classic fcntl record locks, closing any descriptor of the file drops all of the
    // process's locks on it. Here byte 100 must still refuse even a shared request.
    EXPECT_FALSE(python_can_lock(path, 100, 1, true));
    ASSERT_EQ(os_file_unlock(fd, 0, 100, 50), 0);
    EXPECT_TRUE(python_can_lock(path, 120, 10, false));
    // Shared locks admit other readers but not writers.
    ASSERT_EQ(os_file_lock(fd, OS_FILE_LOCK_SHARED, 0, 10), 0);
    EXPECT_TRUE(python_can_lock(path, 0, 10, true));
    EXPECT_FALSE(python_can_lock(path, 0, 10, false));
    close(fd);
}

TEST(os_file_lock, nowait_fails_at_once_when_held) {
    temp_dir td;
    std::string path = td.file("lock.dat");
    write_file(path, std::string(1024, 'x'));
    std::string py = "import fcntl,sys,time\n"
                     "f=open(sys.argv[1],'r+')\n"
                     "fcntl.lockf(f, fcntl.LOCK_EX, 100, 0)\n"
                     "print('ready', flush=True)\n"
                     "time.sleep(20)\n";
    std::string cmd = "python3 -c " + shq(py) + " " + shq(path);
    os_popen_ctx *ctx = os_popen(cmd.c_str(), "r");
    ASSERT_NE(ctx, nullptr);
    char buf[16] = {};
    size_t got = 0;
    // Waits for the full "ready\n", so the child's exclusive lock on bytes 0..99 is known to be
    // held.
    while (got < 6) {
        ssize_t n = read(ctx->fd, buf + got, 6 - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    ASSERT_EQ(std::string(buf, got), "ready\n");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The child holds the lock for 20 s: a lock call that waited for it would get it then,
    // and give 0.
    EXPECT_EQ(os_file_lock(fd, OS_FILE_LOCK_NOWAIT, 10, 10), -1);
    EXPECT_EQ(os_file_lock(fd, OS_FILE_LOCK_NOWAIT | OS_FILE_LOCK_SHARED, 10, 10), -1);
    // Bytes 200..209 lie outside the child's range 0..99, so the no-wait lock succeeds.
    EXPECT_EQ(os_file_lock(fd, OS_FILE_LOCK_NOWAIT, 200, 10), 0);
    close(fd);
    // Without the kill the child would sleep out its 20 s.
    kill(ctx->pid, SIGKILL);
    os_pclose(ctx);
}

TEST(os_file_lock, two_handles_in_one_process_exclude_each_other) {
    temp_dir td;
    std::string path = td.file("lock.dat");
    write_file(path, "0123456789");
    int a = open(path.c_str(), O_RDWR | O_CLOEXEC);
    int b = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(os_file_lock(a, 0, 0, 10), 0);
    // Classic fcntl locks belong to the process and would let b through; here descriptor a's lock
    // on 0..9 must refuse byte 5 to b.
    EXPECT_EQ(os_file_lock(b, OS_FILE_LOCK_NOWAIT, 5, 1), -1);
    ASSERT_EQ(os_file_unlock(a, 0, 0, 10), 0);
    EXPECT_EQ(os_file_lock(b, OS_FILE_LOCK_NOWAIT, 5, 1), 0);
    close(a);
    close(b);
}

TEST(os_info, ids_by_name_match_python) {
    ASSERT_GE(py_facts().size(), 11u);
    std::vector<std::string> v(py_facts().begin() + 7, py_facts().begin() + 11);
    EXPECT_EQ(os_user_id("root"), std::stoll(v[0]));
    EXPECT_EQ(os_user_id("nobody"), std::stoll(v[1]));
    EXPECT_EQ(os_group_id("root"), std::stoll(v[2]));
    EXPECT_EQ(os_group_id("nogroup"), std::stoll(v[3]));
    // Unknown names and a null name all give -1.
    EXPECT_EQ(os_user_id("no_such_ktbd_user"), -1);
    EXPECT_EQ(os_group_id("no_such_ktbd_group"), -1);
    EXPECT_EQ(os_user_id(nullptr), -1);
}

TEST(os_dev_info, memory_devices_without_a_command) {
    char out[256];
    for (const char *dev : {"/dev/mem", "/dev/pmem", "/dev/ram"}) {
        // Each of these device names gives "PhysicalMemory".
        ASSERT_EQ(os_dev_get_desc(out, sizeof out, dev), 0);
        EXPECT_STREQ(out, "PhysicalMemory");
    }
}

TEST(os_dev_info, regular_file_has_no_description) {
    temp_dir td;
    write_file(td.file("img"), "x");
    // The "junk" prefill shows the call clears the buffer; both a regular file and a missing path
    // give 0 with empty text.
    char out[256] = "junk";
    EXPECT_EQ(os_dev_get_desc(out, sizeof out, td.file("img").c_str()), 0);
    EXPECT_STREQ(out, "");
    strcpy(out, "junk");
    EXPECT_EQ(os_dev_get_desc(out, sizeof out, "/no/such/dev"), 0);
    EXPECT_STREQ(out, "");
}

TEST(os_dev_info, block_devices_described_from_sys) {
    // The reference reads the same /sys attributes with Python, independent of the C code.
    std::string py =
        "import os\n"
        "def rd(p):\n"
        "    try:\n"
        "        return open(p).readline().strip()\n"
        "    except OSError:\n"
        "        return ''\n"
        "for d in sorted(os.listdir('/sys/class/block')):\n"
        "    if not os.path.exists('/dev/'+d): continue\n"
        "    base='/sys/class/block/'+d\n"
        "    if os.path.exists(base+'/partition'):\n"
        "        "
        "base='/sys/class/block/'+os.path.basename(os.path.dirname(os.path.realpath(base)))\n"
        "    m=rd(base+'/device/model'); s=rd(base+'/device/serial') or rd(base+'/serial')\n"
        "    print('/dev/'+d+'\\t'+m+('|'+s[:63] if s else ''))\n";
    // For a partition the parent disk's attributes are read. The expected text is the model, plus
    // "|" and the serial cut to 63 characters when one exists; device/serial is tried before
    // serial.
    auto rows = lines_of(run("python3 -c " + shq(py)));
    if (rows.empty()) GTEST_SKIP() << "no block devices";
    for (const auto &row : rows) {
        size_t tab = row.find('\t');
        // Splits each row at its first tab into device path and expected description.
        std::string dev = row.substr(0, tab), expect = row.substr(tab + 1);
        char out[512];
        ASSERT_EQ(os_dev_get_desc(out, sizeof out, dev.c_str()), 0);
        EXPECT_EQ(std::string(out), expect) << dev;
    }
}

TEST(os_dev_info, popen_val_reads_keyed_lines) {
    char out[128];
    // Finds the line whose text after '#' trims to the key and returns the trimmed text before it:
    // "  ST1000DM003  # Disk descr." gives "ST1000DM003".
    EXPECT_EQ(get_popen_val("Disk descr.",
                            "printf \"%s\\n\" \"/dev/ada0\" \"  ST1000DM003  # Disk descr.\" "
                            "\"Z1D5 #  Disk ident.\"",
                            out, sizeof out),
              0);
    EXPECT_STREQ(out, "ST1000DM003");
    EXPECT_EQ(
        get_popen_val("Disk ident.",
                      "printf \"%s\\n\" \"  ST1000DM003  # Disk descr.\" \"Z1D5 #  Disk ident.\"",
                      out, sizeof out),
        0);
    EXPECT_STREQ(out, "Z1D5");
    // No matching line gives -1 and an empty buffer.
    EXPECT_EQ(get_popen_val("Missing", "printf \"a # b\\n\"", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    // The words are arguments: a ";" does not start a second command.
    EXPECT_EQ(get_popen_val("k", "printf \"v # k\\n\" ;touch", out, sizeof out), 0);
    EXPECT_STREQ(out, "v");
    // Expects 0 with out still holding "v" from the previous call.
    EXPECT_EQ(os_dev_get_prop("/dev/sda", "mnt_dir", out, sizeof out), 0);
    EXPECT_STREQ(out, "v");
}

TEST(os_info, wrappers) {
    temp_dir td;
    char cwd[4096], back[4096];
    ASSERT_NE(os_getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(os_chdir(td.path().c_str()), 0);
    ASSERT_NE(os_getcwd(back, sizeof back), nullptr);
    EXPECT_EQ(std::string(back), td.path());
    // Restores the starting directory so later tests run where they began.
    ASSERT_EQ(os_chdir(cwd), 0);
    EXPECT_EQ(os_access(td.path().c_str(), F_OK), 0);
    EXPECT_EQ(os_access(td.file("none").c_str(), F_OK), -1);
    FILE *fp = os_fopen(td.file("f.txt").c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    // os_fopen must set FD_CLOEXEC on the descriptor it opens.
    EXPECT_NE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC, 0);
    fputs("abc", fp);
    fclose(fp);
    fp = os_fopen2(td.file("f.txt").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[8] = {};
    EXPECT_NE(fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_STREQ(buf, "abc");
    fclose(fp);
    // A missing parent directory makes the open fail with nullptr.
    EXPECT_EQ(os_fopen(td.file("none/x").c_str(), "r"), nullptr);
    EXPECT_EQ(os_stub_zero(), 0);
    EXPECT_EQ(os_stub_identity(42), 42);
    os_stub_noop();
    // The stubs return fixed values, and the stack text is null.
    EXPECT_EQ(os_stack_text(), nullptr);
}
