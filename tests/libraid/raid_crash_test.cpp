// md raid5 and raid6 sets served by the program, stopped while a client writes and flushes:
// killed at a random moment, or stopped by SIGTERM. After a restart every byte written before
// the last acknowledged flush reads back right, from the whole set and from the set with each
// member missing in turn; mdadm --examine shows the set "active" while it was written and
// "clean" after a clean stop, and only a set that was not stopped cleanly is resynchronised.
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/md_examine.h"
#include "libraid/raid_mem_ops.h"

namespace raid_crash_cases {

using test_util::run;
using test_util::shq;

// write URI SEED: random writes, a flush after every FLUSH_EVERY, the count of writes printed
// after each acknowledged flush; runs until the server goes away.
// check SEED FLUSHED URI...: for each export, "ok", "bad <sectors> <first>", or "refused" when
// it cannot be opened. Sectors written after the last acknowledged flush may hold either
// version and are not compared.
constexpr const char *kClient = R"PY(
import nbd, random, sys
SECTOR = 512
FLUSH_EVERY = 6
def writes(seed, size):
    rng = random.Random(seed)
    while True:
        n = rng.choice((1, 8, 8, 64, 256)) * SECTOR
        off = rng.randrange(0, (size - n) // SECTOR + 1) * SECTOR
        yield off, rng.randbytes(n)
def connect(uri):
    h = nbd.NBD()
    h.connect_uri(uri)
    return h
if sys.argv[1] == "write":
    h = connect(sys.argv[2])
    for i, (off, data) in enumerate(writes(int(sys.argv[3]), h.get_size()), 1):
        h.pwrite(data, off)
        if i % FLUSH_EVERY == 0:
            h.flush()
            print(i, flush=True)
else:
    seed, flushed = int(sys.argv[2]), int(sys.argv[3])
    model = unsure = None
    for uri in sys.argv[4:]:
        try:
            h = connect(uri)
        except nbd.Error:
            print("refused", flush=True)
            continue
        size = h.get_size()
        if model is None:
            model, unsure = bytearray(size), bytearray(size // SECTOR)
            g = writes(seed, size)
            for i in range(1, flushed + FLUSH_EVERY + 1):
                off, data = next(g)
                if i <= flushed:
                    model[off:off + len(data)] = data
                else:
                    unsure[off // SECTOR:(off + len(data)) // SECTOR] = b"\1" * (len(data) // SECTOR)
        got = bytearray()
        while len(got) < size:
            got += h.pread(min(1 << 20, size - len(got)), len(got))
        h.shutdown()
        want = bytearray(model)
        for s in range(size // SECTOR):
            if unsure[s]:
                want[s * SECTOR:(s + 1) * SECTOR] = got[s * SECTOR:(s + 1) * SECTOR]
        if got == want:
            print("ok", flush=True)
            continue
        bad = [s for s in range(size // SECTOR)
               if got[s * SECTOR:(s + 1) * SECTOR] != want[s * SECTOR:(s + 1) * SECTOR]]
        print("bad %d %d" % (len(bad), bad[0]), flush=True)
)PY";

constexpr uint64_t kMemberBytes = 2u << 20; // 1 MiB of data after md's 1 MiB of metadata

struct md_set {
    const char *level;
    int ndisks;
    std::string name;
    std::vector<std::string> members;
};

// Lines of a child's standard output, read as they come.
class child_lines {
  public:
    explicit child_lines(const std::string &cmd) : f_(popen(cmd.c_str(), "r")) {}
    ~child_lines() { finish(); }
    child_lines(const child_lines &) = delete;
    child_lines &operator=(const child_lines &) = delete;
    // The next line, false at the end of the output.
    bool next(std::string *line) {
        char buf[256];
        if (!f_ || !fgets(buf, sizeof buf, f_)) return false;
        *line = test_util::rtrim(buf);
        return true;
    }
    void finish() {
        if (f_) pclose(f_);
        f_ = nullptr;
    }

  private:
    FILE *f_;
};

struct crash_case {
    int sig; // how the first service ends
    int seed;
};

class RaidCrash : public ::testing::TestWithParam<crash_case> {
  protected:
    test_util::temp_dir dir_{"ktbd_raid_crash"};
    std::string script_ = dir_.file("client.py");
    int port_ = test_util::free_port();

    void SetUp() override {
        bd_init();
        test_util::write_all(script_, kClient);
    }

    md_set make_set(const char *level, int n, const std::string &name) {
        md_set s{level, n, name, {}};
        for (int i = 0; i < n; i++) {
            std::string p = dir_.file(name + "_m" + std::to_string(i) + ".img");
            test_util::write_all(p, "");
            EXPECT_EQ(truncate(p.c_str(), kMemberBytes), 0);
            s.members.push_back(p);
        }
        raid_test::cfg_holder h;
        EXPECT_EQ(raid_init_option(level, &h.cfg), 0);
        h.cfg.chunk = 4096; // small chunks: many stripes in a small set
        h.members(s.members);
        EXPECT_EQ(mdadm_create(&h.cfg), 0) << h.error();
        project(name, -1);
        for (int i = 0; i < n; i++)
            project(name, i);
        return s;
    }

    // The set's project; missing >= 0 leaves that member out. md maps members by the roles in
    // their superblocks, so the placeholder goes last: a project's first member sets the
    // geometry the others are checked against.
    void project(const std::string &name, int missing) {
        std::string text = "[base]\ntype=raid_mdadm\n[raid_dlist]\n";
        int slot = 0;
        for (int i = 0; i < 8; i++) {
            std::string m = dir_.file(name + "_m" + std::to_string(i) + ".img");
            if (access(m.c_str(), F_OK) != 0) break;
            if (i != missing) text += std::to_string(slot++) + "=" + m + "\n";
        }
        if (missing >= 0) text += std::to_string(slot) + "=" RAID_SLOT_MISSING "\n";
        test_util::write_all(project_path(name, missing), text);
    }

    std::string project_path(const std::string &name, int missing) const {
        return dir_.file(name + (missing < 0 ? "" : "_deg" + std::to_string(missing)) + ".kti");
    }

    // The export of a project: its path (the temporary paths need no escapes in a URI).
    std::string uri(const std::string &name, int missing) {
        return "nbd://127.0.0.1:" + std::to_string(port_) + "/" + project_path(name, missing);
    }

    std::unique_ptr<test_util::ktbd_child> start(const std::string &log) {
        return test_util::start_nbd_writable(port_, dir_.file(log));
    }

    // Every member's superblock, read by mdadm, says state and has a right checksum.
    void expect_state(const md_set &s, const std::string &state, const char *when) {
        int states = 0, correct = 0;
        std::string out = examine_all(s, state, &states, &correct);
        EXPECT_EQ(states, s.ndisks) << s.name << " " << when << "\n" << out;
        EXPECT_EQ(correct, s.ndisks) << s.name << " " << when << "\n" << out;
    }

    // mdadm --examine of every member: how many say state, how many have a right checksum.
    std::string examine_all(const md_set &s, const std::string &state, int *states, int *correct) {
        std::string cmd = "mdadm --examine";
        for (const std::string &m : s.members)
            cmd += " " + shq(m);
        std::string out = run(cmd + " 2>&1");
        std::istringstream in(out);
        *states = *correct = 0;
        for (std::string line; std::getline(in, line);) {
            const size_t colon = line.find(" : ");
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon), value = line.substr(colon + 3);
            key.erase(0, key.find_first_not_of(' '));
            if (key == "State" && value == state) (*states)++;
            if (key == "Checksum" && value.find(" - correct") != std::string::npos) (*correct)++;
        }
        return out;
    }
};

TEST_P(RaidCrash, FlushedDataSurvivesALostMember) {
    if (!raid_test::have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    const crash_case c = GetParam();
    std::vector<md_set> sets = {make_set("raid5_ls", 4, "r5"), make_set("raid6_ls", 5, "r6")};
    for (const md_set &s : sets)
        expect_state(s, "clean", "after creation");

    // The first service: a writer per set, stopped after a number of flushes that depends on
    // the seed; the writers go on writing until the service is gone.
    std::vector<int> flushed(sets.size(), 0);
    {
        auto k = start("ktbd1.log");
        std::vector<std::unique_ptr<child_lines>> writers;
        for (size_t i = 0; i < sets.size(); i++)
            writers.push_back(std::make_unique<child_lines>(
                test_util::python() + " " + shq(script_) + " write " + shq(uri(sets[i].name, -1)) +
                " " + std::to_string(c.seed * 10 + static_cast<int>(i)) + " 2>>" +
                shq(dir_.file("writers.err"))));
        const int stop_after = 2 + c.seed % 4;
        for (size_t i = 0; i < sets.size(); i++) {
            std::string line;
            for (int f = 0; f < stop_after; f++) {
                ASSERT_TRUE(writers[i]->next(&line))
                    << test_util::read_all(dir_.file("writers.err"))
                    << test_util::read_all(dir_.file("ktbd1.log"));
                flushed[i] = std::stoi(line);
                // Written and not yet stopped: md would trust no parity now.
                if (f == 0) expect_state(sets[i], "active", "while written");
            }
        }
        k->stop(c.sig);
        for (size_t i = 0; i < sets.size(); i++) {
            std::string line;
            while (writers[i]->next(&line))
                flushed[i] = std::stoi(line);
            writers[i]->finish();
        }
    }
    const bool crashed = c.sig == SIGKILL;
    for (const md_set &s : sets)
        expect_state(s, crashed ? "active" : "clean", "after the stop");

    // The second service: a set that was not stopped cleanly is refused degraded until it was
    // opened whole and resynchronised; then every member may go. The resync runs in the
    // background while the set is open and resumes at the next open where a close stopped it:
    // the whole set is read again until its members say clean.
    auto k = start("ktbd2.log");
    for (size_t i = 0; i < sets.size(); i++) {
        const md_set &s = sets[i];
        const std::string check = test_util::python() + " " + shq(script_) + " check " +
                                  std::to_string(c.seed * 10 + static_cast<int>(i)) + " " +
                                  std::to_string(flushed[i]);
        std::istringstream out(
            run(check + " " + shq(uri(s.name, 0)) + " " + shq(uri(s.name, -1)) + " 2>&1"));
        std::string line;
        std::getline(out, line);
        EXPECT_EQ(line, crashed ? "refused" : "ok") << s.name << " degraded before the resync";
        std::getline(out, line);
        EXPECT_EQ(line, "ok") << s.name << " whole";
        constexpr int kWholeReads = 100; // generous: one read of the whole set resyncs it
        for (int n = 0; n < kWholeReads; n++) {
            int states = 0, correct = 0;
            examine_all(s, "clean", &states, &correct);
            if (states == s.ndisks) break;
            EXPECT_EQ(test_util::rtrim(run(check + " " + shq(uri(s.name, -1)) + " 2>&1")), "ok");
        }
        std::string cmd = check;
        for (int m = 0; m < s.ndisks; m++)
            cmd += " " + shq(uri(s.name, m));
        out = std::istringstream(run(cmd + " 2>&1"));
        for (int m = 0; m < s.ndisks; m++) {
            line.clear();
            std::getline(out, line);
            EXPECT_EQ(line, "ok") << s.name << " without member " << m << " (seed " << c.seed
                                  << ", flushed " << flushed[i] << ")";
        }
        expect_state(s, "clean", "after the reads");
    }
    k->stop(SIGTERM);
    std::string log = test_util::read_all(dir_.file("ktbd2.log"));
    for (const md_set &s : sets) {
        (void)s;
        EXPECT_EQ(log.find("resync") != std::string::npos, crashed) << log;
    }
    if (crashed) {
        EXPECT_NE(log.find("not stopped cleanly"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, RaidCrash,
                         ::testing::Values(crash_case{SIGKILL, 1}, crash_case{SIGKILL, 2},
                                           crash_case{SIGTERM, 3}),
                         [](const auto &i) {
                             return std::string(i.param.sig == SIGKILL ? "Kill" : "Term") +
                                    std::to_string(i.param.seed);
                         });

} // namespace raid_crash_cases
