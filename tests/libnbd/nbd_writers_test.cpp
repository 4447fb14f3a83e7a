// Several NBD connections writing one disk-like export at once (Python's libnbd, one process
// per connection, many requests in flight): each connection owns its bytes of the device,
// pieces of shared sectors or whole sectors of shared RAID stripes, and rewrites them
// thousands of times. Every acknowledged byte must stay: read back through a new connection,
// the mirrors of a RAID1 set equal, the parity of a RAID5 set whole and its degraded reads
// right.
#include <memory>
#include <string>
#include <vector>

#include "common/bd_writers.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libnbd/nbd_test_util.h"
#include "libraid/libraid.h"
#include "libraid/md_examine.h"
#include "libraid/md_files.h"

using namespace test_util;
using namespace nbd_test;

namespace {

// argv: uris ("|"-separated: connection k uses the k-th, in turn), mode, nconn, writes per
// connection, sector, span, chunk, expected image file.
// "piece": the first `span` sectors are cut into pieces of sector / (16 x nconn) bytes that the
// connections own in turn; "chunk": connection k owns the k-th chunk of every stripe and writes
// whole 512-byte sectors of it; "range": the first `span` sectors are cut into ranges of 100 to
// 900 bytes at unaligned places (the same cut for every connection), which the connections own
// in turn, so that most ranges share their first and last sectors with another connection's.
// Every connection walks the device in the same order, piece by piece, so that they meet in the
// same sector or stripe all the time, and writes each piece once per pass. Prints
// "bad=<pieces read back wrong> of <pieces>"; a connection that fails (refused at its open)
// ends the script with its error instead.
const char kWritersPy[] = R"PY(
import multiprocessing as mp, nbd, random, sys
uris, mode, nconn, count, sector, span, chunk, expect_path = sys.argv[1:9]
uris = uris.split('|')
nconn, count, sector, span, chunk = map(int, (nconn, count, sector, span, chunk))
cut = random.Random(7)
ranges = []
at = 0
while mode == 'range':
    n = cut.randrange(100, 901)
    if at + n > span * sector:
        break
    ranges.append((at, n))
    at += n

def writer(k, q, start):
    try:
        q.put(write_pieces(k, start))
    except Exception as e:
        start.abort()  # the other writers stop waiting for this one
        q.put('connection %d: %s' % (k, e))

def write_pieces(k, start):
    h = nbd.NBD()
    h.connect_uri(uris[k % len(uris)])
    size = h.get_size()
    start.wait()
    rnd = random.Random(k + 1)
    last = {}
    width = chunk * nconn
    mine = ranges[k::nconn]
    for i in range(count):
        if mode == 'piece':
            n = sector // (16 * nconn)
            off = i // 16 % span * sector + (i % 16 * nconn + k) * n
        elif mode == 'range':
            off, n = mine[i % len(mine)]
        else:
            n = 512
            per = chunk // 512
            off = i // per % (size // width) * width + k * chunk + i % per * 512
        data = bytes([rnd.randrange(256)]) * n
        h.aio_pwrite(data, off)
        last[off] = data
        while h.aio_in_flight() >= 16:
            h.poll(-1)
    while h.aio_in_flight() > 0:
        h.poll(-1)
    h.shutdown()
    return last

q = mp.Queue()
start = mp.Barrier(nconn)
procs = [mp.Process(target=writer, args=(k, q, start)) for k in range(nconn)]
for p in procs:
    p.start()
last = {}
errors = []
for _ in procs:
    got = q.get()
    if isinstance(got, str):
        errors.append(got)
    else:
        last.update(got)
for p in procs:
    p.join()
if errors:
    sys.exit('\n'.join(errors))
h = nbd.NBD()
h.connect_uri(uris[0])
image = bytearray(h.pread(h.get_size(), 0))
bad = 0
for off, data in last.items():
    if bytes(image[off:off + len(data)]) != data:
        bad += 1
    image[off:off + len(data)] = data
open(expect_path, 'wb').write(image)
print('bad=%d of %d' % (bad, len(last)))
)PY";

// argv: uris ("|"-separated: connection k uses the k-th, in turn), at, len0, len1, stride,
// pairs, passes. At each of `pairs` places (at, at + stride, ...) connection 0 writes len0
// bytes (a patch of the place's first sector) and connection 1 len1 bytes (that sector whole,
// and more). Each pass, both walk the places in the same order, 16 requests in flight (so that
// they meet in the same sector all the time), and wait while a third connection reads the
// places back: the bytes only connection 1 wrote must hold its data, the head both wrote
// either connection's. Prints "bad=<places read back wrong> of <places written>".
const char kCoverPy[] = R"PY(
import multiprocessing as mp, nbd, random, sys
uris = sys.argv[1].split('|')
at, len0, len1, stride, pairs, passes = map(int, sys.argv[2:8])
lens = (len0, len1)

def writer(k, q, step):
    h = nbd.NBD()
    h.connect_uri(uris[k % len(uris)])
    rnd = random.Random(k + 1)
    step.wait()
    for _ in range(passes):
        mine = {}
        for j in range(pairs):
            data = bytes([rnd.randrange(128) * 2 + k]) * lens[k]
            h.aio_pwrite(data, at + j * stride)
            mine[j] = data
            while h.aio_in_flight() >= 16:
                h.poll(-1)
        while h.aio_in_flight() > 0:
            h.poll(-1)
        q.put((k, mine))
        step.wait()
    h.shutdown()

q = mp.Queue()
step = mp.Barrier(3)
procs = [mp.Process(target=writer, args=(k, q, step)) for k in range(2)]
for p in procs:
    p.start()
h = nbd.NBD()
h.connect_uri(uris[0])
step.wait()
bad = 0
for _ in range(passes):
    got = dict(q.get() for _ in procs)
    image = h.pread((pairs - 1) * stride + max(lens), at)
    for j in range(pairs):
        part, whole = got[0][j], got[1][j]
        o = j * stride
        head = image[o:o + len(part)]
        if (image[o + len(part):o + len(whole)] != whole[len(part):] or
                head not in (part, whole[:len(part)])):
            bad += 1
    step.wait()
for p in procs:
    p.join()
print('bad=%d of %d' % (bad, pairs * passes))
)PY";

// Where and how kCoverPy's two writers meet.
struct cover_case {
    uint64_t at;
    uint32_t len0, len1, stride;
    int pairs, passes;
};

// The usual meeting: 401/512 of a sector against the sector whole and 365/512 of the next, in
// pairs of sectors from the start.
cover_case sector_pairs(uint32_t sector, int pairs, int passes) {
    return {0, sector * 401 / 512, sector + sector * 365 / 512, 2 * sector, pairs, passes};
}

// Runs kCoverPy against one export; its "bad=..." line.
std::string run_cover(const std::string &uris, const cover_case &c) {
    temp_dir d("ktbd_nbdw");
    write_all(d.file("c.py"), kCoverPy);
    int st = -1;
    std::string args;
    for (uint64_t v : {c.at, uint64_t{c.len0}, uint64_t{c.len1}, uint64_t{c.stride},
                       static_cast<uint64_t>(c.pairs), static_cast<uint64_t>(c.passes)})
        args += " " + std::to_string(v);
    std::string out =
        rtrim(run(python() + " " + d.file("c.py") + " " + shq(uris) + args + " 2>&1", &st));
    EXPECT_EQ(st, 0) << out;
    return out;
}

struct writers_case {
    const char *what;
    const char *mode;
    int nconn;
    int writes;
    uint32_t sector; // of the device as the block layer patches it
    uint32_t span;   // sectors written ("piece")
};

// Connection k writes through devs[k % devs.size()]; the image is read back through devs[0].
std::string run_writers(const server &srv, const std::vector<std::string> &devs,
                        const writers_case &c, uint32_t chunk, const std::string &expect) {
    temp_dir d("ktbd_nbdw");
    write_all(d.file("w.py"), kWritersPy);
    std::string uris;
    for (const std::string &dev : devs)
        uris += (uris.empty() ? "" : "|") + srv.uri(dev);
    int st = -1;
    std::string out = rtrim(run(python() + " " + d.file("w.py") + " " + shq(uris) + " " + c.mode +
                                    " " + std::to_string(c.nconn) + " " + std::to_string(c.writes) +
                                    " " + std::to_string(c.sector) + " " + std::to_string(c.span) +
                                    " " + std::to_string(chunk) + " " + shq(expect) + " 2>&1",
                                &st));
    EXPECT_EQ(st, 0) << out;
    return out;
}

std::string bad_of(const std::string &out) {
    return out.substr(0, out.find(' '));
}

// Loop devices: a sector's pieces written by different connections all stay.
TEST(NbdWriters, PiecesOfOneSectorOnALoopDevice) {
    const writers_case cases[] = {
        {"512-byte sectors", "piece", 2, 2048, 512, 128},
        {"4096-byte sectors, four writers", "piece", 4, 1024, 4096, 64},
    };
    for (const writers_case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir d("ktbd_nbdw");
        const std::string img = d.file("disk.img");
        write_all(img, std::string(1 << 20, '\0'));
        loop_device loop(img, c.sector);
        if (loop.dev().empty()) GTEST_SKIP() << "no loop device (needs root and losetup)";
        server srv(false);
        ASSERT_TRUE(srv.ok());
        std::string out = run_writers(srv, {loop.dev()}, c, 0, d.file("expect"));
        EXPECT_EQ(bad_of(out), "bad=0") << out;
    }
}

// One connection patches the head of a sector while another writes the sector whole (and the
// head of the next), on a loop device of 512-byte sectors through a name that patches 4096-byte
// ones: the whole write never lands between the patch's read and its write-back.
TEST(NbdWriters, AWholeSectorAndAPatchOfItOnALoopDeviceKeepBothWriters) {
    temp_dir d("ktbd_nbdw");
    const std::string img = d.file("disk.img");
    write_all(img, std::string(1 << 20, '\0'));
    loop_device loop(img, 512);
    if (loop.dev().empty()) GTEST_SKIP() << "no loop device (needs root and losetup)";
    server srv(false);
    ASSERT_TRUE(srv.ok());
    // The query is part of the export's name: escaped, not the URI's own.
    std::string out =
        run_cover(srv.uri(loop.dev() + "%3Fsector_size=4096"), sector_pairs(4096, 8, 256));
    EXPECT_EQ(bad_of(out), "bad=0") << out;
}

// A loop device of 1 MiB + 1 KiB served through a name that writes 4096-byte sectors, whose
// last sector is then 1 KiB short: one connection writes that short sector whole through it
// while another patches the first 512-byte sector of it through the device's own name. The
// whole write never lands between the patch's read and its write-back.
TEST(NbdWriters, TheShortLastSectorWrittenWholeAndAPatchOfItKeepBothWriters) {
    temp_dir d("ktbd_nbdw");
    const std::string img = d.file("disk.img");
    const uint32_t tail = 1024;
    write_all(img, std::string((1 << 20) + tail, '\0'));
    loop_device loop(img, 512);
    if (loop.dev().empty()) GTEST_SKIP() << "no loop device (needs root and losetup)";
    server srv(false);
    ASSERT_TRUE(srv.ok());
    const std::string uris =
        srv.uri(loop.dev()) + "|" + srv.uri(loop.dev() + "%3Fsector_size=4096");
    std::string out = run_cover(uris, {1 << 20, 401, tail, tail, 1, 600});
    EXPECT_EQ(bad_of(out), "bad=0") << out;
}

// RAID sets served from projects over plain files: no privileges needed.
struct raid_setup {
    temp_dir d{"ktbd_nbdw"};
    std::vector<std::string> members;
    std::string project(const char *level, int n, uint32_t chunk, int missing = -1) {
        std::string text = "[base]\ntype=raid_raw\n[raid_conf]\ntype=" + std::string(level) +
                           "\nchunk=" + std::to_string(chunk / 1024) + "K\n[raid_dlist]\n";
        for (int i = 0; i < n; i++)
            text +=
                std::to_string(i) + "=" + (i == missing ? RAID_SLOT_MISSING : members[i]) + "\n";
        std::string p = d.file(std::string(level) + std::to_string(missing + 1) + ".kti");
        write_all(p, text);
        return p;
    }
    void make(int n, size_t bytes) {
        for (int i = 0; i < n; i++) {
            members.push_back(d.file("m" + std::to_string(i) + ".img"));
            write_all(members.back(), std::string(bytes, '\0'));
        }
    }
};

// Connections writing unaligned ranges that share sectors and stripes through two projects
// that list one md set's members in different orders (the set is the same: roles come from its
// superblocks): every acknowledged byte stays, the parity holds and a read without any one
// member equals the whole set.
TEST(NbdWriters, RangesOfOneMdSetThroughProjectsOfTwoMemberOrders) {
    const uint32_t chunk = 16384;
    const int n = 3;
    raid_test::md_files md;
    ASSERT_TRUE(md.make("raid5_ls", n, chunk, 4 * chunk));
    const std::vector<std::string> projects = {md.project("p0", {0, 1, 2}),
                                               md.project("p1", {2, 0, 1})};
    const std::string expect_path = md.d.file("expect");
    {
        server srv(false);
        ASSERT_TRUE(srv.ok());
        const writers_case w{"md raid5", "range", 2, 1024, 512, 8};
        std::string out = run_writers(srv, projects, w, chunk, expect_path);
        EXPECT_EQ(bad_of(out), "bad=0") << out;
    }
    EXPECT_EQ(raid_test::bad_parity_stripes(md.data(), chunk), 0);
    const std::string expect = read_all(expect_path);
    for (int missing = 0; missing < n; missing++) {
        std::vector<int> order;
        for (int i = 0; i < n; i++)
            if (i != missing) order.push_back(i);
        order.push_back(n);
        EXPECT_TRUE(read_dev(md.project("d" + std::to_string(missing), order)) == expect)
            << "degraded read without member " << missing;
    }
}

// The same on loop devices (root and losetup needed) with the set found dirty: the first
// connection starts the set's resync, and the connections of both member orders are served
// beside it (the resync and every connection of the set open the same block devices); the resync
// runs to the end and the last close marks the set clean.
TEST(NbdWriters, RangesOfADirtyMdSetOnLoopDevicesThroughTwoMemberOrders) {
    const uint32_t chunk = 16384;
    const int n = 3;
    raid_test::md_files md;
    ASSERT_TRUE(md.make("raid5_ls", n, chunk, 4 * chunk));
    ASSERT_TRUE(md.mark_active());
    std::vector<std::unique_ptr<loop_device>> loops;
    for (const std::string &m : md.members) {
        loops.push_back(std::make_unique<loop_device>(m, 512));
        if (loops.back()->dev().empty()) GTEST_SKIP() << "no loop device (needs root and losetup)";
    }
    // Projects listing the loop devices in `order`; an index past them is a missing member.
    auto project = [&](const std::string &name, const std::vector<int> &order) {
        std::string text = "[base]\ntype=raid_mdadm\n[raid_dlist]\n";
        for (size_t i = 0; i < order.size(); i++)
            text += std::to_string(i) + "=" +
                    (order[i] < n ? loops[static_cast<size_t>(order[i])]->dev()
                                  : std::string(RAID_SLOT_MISSING)) +
                    "\n";
        const std::string p = md.d.file(name + ".kti");
        write_all(p, text);
        return p;
    };
    const std::vector<std::string> projects = {project("p0", {0, 1, 2}), project("p1", {2, 0, 1})};
    const std::string expect_path = md.d.file("expect");
    log_capture logs;
    {
        server srv(false);
        ASSERT_TRUE(srv.ok());
        // Holds the set open until its resync ended, so that the last close finds it in line.
        raw_client holder(srv.port());
        ASSERT_TRUE(holder.handshake());
        ASSERT_TRUE(holder.go(projects[0]));
        const writers_case w{"dirty md raid5 on loop devices", "range", 2, 1024, 512, 8};
        std::string out = run_writers(srv, projects, w, chunk, expect_path);
        EXPECT_EQ(bad_of(out), "bad=0") << out;
        EXPECT_TRUE(logs.wait_contains("raid5 resync done")) << "the resync did not end";
    }
    for (const auto &l : loops)
        EXPECT_EQ(raid_test::examine(l->dev())["State"], "clean") << l->dev();
    std::vector<std::string> data;
    for (const auto &l : loops)
        data.push_back(read_all(l->dev()).substr(raid_test::md_files::kDataOffset));
    EXPECT_EQ(raid_test::bad_parity_stripes(data, chunk), 0);
    const std::string expect = read_all(expect_path);
    for (int missing = 0; missing < n; missing++) {
        std::vector<int> order;
        for (int i = 0; i < n; i++)
            if (i != missing) order.push_back(i);
        order.push_back(n);
        EXPECT_TRUE(read_dev(project("d" + std::to_string(missing), order)) == expect)
            << "degraded read without member " << missing;
    }
}

// A sector's patch beside its whole write, as on the loop device above, on an md raid1 set
// (whose mirrors must agree afterwards).
TEST(NbdWriters, AWholeSectorAndAPatchOfItOnAnMdRaid1SetKeepBothWriters) {
    raid_test::md_files md;
    ASSERT_TRUE(md.make("raid1", 2, 65536, 1 << 20));
    const std::string set = md.project("set", {0, 1});
    {
        server srv(false);
        ASSERT_TRUE(srv.ok());
        std::string out = run_cover(srv.uri(set), sector_pairs(512, 8, 256));
        EXPECT_EQ(bad_of(out), "bad=0") << out;
    }
    const std::vector<std::string> m = md.data();
    EXPECT_TRUE(m[0] == m[1]) << "the mirrors differ";
}

TEST(NbdWriters, PiecesOfOneSectorOnARaid1SetKeepBothMirrorsEqual) {
    raid_setup r;
    r.make(2, 1 << 20);
    std::string set = r.project("raid1", 2, 65536);
    server srv(false);
    ASSERT_TRUE(srv.ok());
    const writers_case c{"raid1", "piece", 2, 2048, 512, 128};
    std::string out = run_writers(srv, {set}, c, 0, r.d.file("expect"));
    EXPECT_EQ(bad_of(out), "bad=0") << out;
    EXPECT_TRUE(read_all(r.members[0]) == read_all(r.members[1])) << "the mirrors differ";
}

TEST(NbdWriters, WholeSectorsOfSharedRaid5StripesKeepParity) {
    raid_setup r;
    const uint32_t chunk = 16384;
    const int n = 3;
    r.make(n, 8 * chunk); // 8 stripes: the connections meet in them often
    std::string set = r.project("raid5_ls", n, chunk);
    server srv(false);
    ASSERT_TRUE(srv.ok());
    const writers_case c{"raid5", "chunk", n - 1, 2048, 512, 0};
    const std::string expect_path = r.d.file("expect");
    std::string out = run_writers(srv, {set}, c, chunk, expect_path);
    EXPECT_EQ(bad_of(out), "bad=0") << out;
    // Parity: the members XOR to zero in every stripe.
    std::vector<std::string> m;
    for (const auto &p : r.members)
        m.push_back(read_all(p));
    EXPECT_EQ(raid_test::bad_parity_stripes(m, chunk), 0);
    // Reads with each member left out rebuild it from the parity.
    const std::string expect = read_all(expect_path);
    ASSERT_EQ(expect.size(), m[0].size() * (n - 1));
    for (int missing = 0; missing < n; missing++)
        EXPECT_TRUE(read_dev(r.project("raid5_ls", n, chunk, missing)) == expect)
            << "degraded read without member " << missing;
}

} // namespace
