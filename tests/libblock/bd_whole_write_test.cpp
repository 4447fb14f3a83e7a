// Whole-sector writes and patches of partial sectors by handles of one device, made to meet on
// purpose: a driver over memory stops a chosen call of a chosen handle at a gate until the test
// opens it, so that a patch is held between its read and its write-back (or a whole write in
// the middle of its device call) while another handle writes. A whole write must never land
// inside another handle's patch, nor a patch read bytes a whole write is still moving.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libblock/bd_dev.h"
#include "libblock/bd_lock.h"
#include "libblock/block.h"

namespace gate_disk {

// Not a multiple of 4096: a handle of 4096-byte sectors ("?sector_size=4096") ends in a short
// sector of kShortLast bytes.
constexpr uint32_t kShortLast = 1024;
constexpr size_t kDiskBytes = 64 * 1024 + kShortLast;
constexpr uint32_t kSector = 512;
constexpr char kPrefix[] = "gatedisk://";
// How long a test waits for a call that must not come (a whole write held behind a patch):
// long enough for one that is not held to arrive, on the busiest machine.
constexpr auto kHeldFor = std::chrono::milliseconds(300);

// A call a handle makes to the device.
struct call {
    std::string who;
    char op; // 'r' or 'w'
    int64_t off;
};

// A gate stops the first matching call before it moves a byte, until it is opened.
struct gate {
    call at;
    bool reached = false;
    bool open = false;
};

// The disk every handle of the driver shares, and the gates.
struct disk {
    std::mutex mx;
    std::condition_variable cv;
    std::vector<uint8_t> data;
    std::vector<gate> gates;
    std::vector<call> calls;

    void reset() {
        std::lock_guard<std::mutex> lk(mx);
        data.assign(kDiskBytes, 0);
        gates.clear();
        calls.clear();
    }
    void add_gate(const call &at) {
        std::lock_guard<std::mutex> lk(mx);
        gates.push_back({at});
    }
    // Waits until the gate at index i is reached (a generous limit: false when it never is).
    bool wait_reached(size_t i) {
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, std::chrono::seconds(60), [&] { return gates[i].reached; });
    }
    void open_all() {
        std::lock_guard<std::mutex> lk(mx);
        for (gate &g : gates)
            g.open = true;
        cv.notify_all();
    }
    // Whether who made a call op at off within `limit`.
    bool seen_within(const call &c, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, limit, [&] {
            for (const call &x : calls)
                if (x.who == c.who && x.op == c.op && x.off == c.off) return true;
            return false;
        });
    }
    // One device call: logged, held at its gate, then served.
    int32_t io(const std::string &who, char op, int64_t off, uint8_t *buf, uint32_t len) {
        std::unique_lock<std::mutex> lk(mx);
        calls.push_back({who, op, off});
        cv.notify_all();
        // By index: the test may add gates while a call waits at one.
        for (size_t i = 0; i < gates.size(); i++) {
            const gate &g = gates[i];
            if (g.reached || g.at.who != who || g.at.op != op || g.at.off != off) continue;
            gates[i].reached = true;
            cv.notify_all();
            cv.wait(lk, [&] { return gates[i].open; });
            break;
        }
        if (off < 0 || static_cast<uint64_t>(off) + len > data.size()) return -1;
        if (op == 'r')
            memcpy(buf, data.data() + off, len);
        else
            memcpy(data.data() + off, buf, len);
        return static_cast<int32_t>(len);
    }
    std::string bytes(size_t off, size_t len) {
        std::lock_guard<std::mutex> lk(mx);
        return std::string(reinterpret_cast<const char *>(data.data()) + off, len);
    }
};

disk &the_disk() {
    static disk d;
    return d;
}

// A handle: its name (the string's path) and kind ("?kind=2" opens a byte device).
struct handle {
    std::string who;
    uint32_t kind;
};

int probe(const char *str, uint32_t, void *) {
    return strncmp(str, kPrefix, sizeof kPrefix - 1) == 0 ? 0 : 1;
}

void *open(const char *str, bdrv_open_args *a) {
    std::string name = str + sizeof kPrefix - 1;
    auto *h = new handle{name.substr(0, name.find('?')),
                         name.find("kind=2") != std::string::npos ? BD_KIND_FILE : BD_KIND_DISK};
    a->dev->size = kDiskBytes;
    a->dev->kind = h->kind;
    if (a->dev->sector_size == 0) a->dev->sector_size = kSector;
    // Every handle opens the same device.
    a->dev->dev_id = bd_dev_id{BD_ID_FILE, 0, UINT64_MAX, 0x6761746564697368ull};
    return h;
}

int close(void *priv) {
    delete static_cast<handle *>(priv);
    return 0;
}

int32_t read(bd_dev *, void *priv, int64_t off, void *buf, uint32_t len) {
    return the_disk().io(static_cast<handle *>(priv)->who, 'r', off, static_cast<uint8_t *>(buf),
                         len);
}

int32_t write(bd_dev *, void *priv, int64_t off, const void *buf, uint32_t len) {
    return the_disk().io(static_cast<handle *>(priv)->who, 'w', off,
                         static_cast<uint8_t *>(const_cast<void *>(buf)), len);
}

int64_t size(bd_dev *, void *) {
    return kDiskBytes;
}

int ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t) {
    if (code == BD_IOCTL_DEV_INFO) {
        auto *i = static_cast<bd_dev_info *>(arg);
        i->kind = static_cast<handle *>(priv)->kind;
        i->size = kDiskBytes;
        i->sector_size = kSector;
        snprintf(i->text, sizeof i->text, "bd_type=gatedisk; info = memory disk with gates");
        return 0;
    }
    if (code == BD_IOCTL_SYNC) return 0;
    VERR_SET(&dev->errp, BD_ERR_NOT_SUPPORTED, "Not supported.");
    return -1;
}

bdrv *drv() {
    static bdrv d{
        .type = 101,
        .priv = nullptr,
        .name = "gatedisk",
        .exts = nullptr,
        .open_modes = 0,
        .bdrv_probe = probe,
        .bdrv_open = open,
        .bdrv_close = close,
        .bdrv_read = read,
        .bdrv_readz = nullptr,
        .bdrv_write = write,
        .bdrv_writez = nullptr,
        .bdrv_size = size,
        .bdrv_ioctl = ioctl,
    };
    return &d;
}

struct dev_closer {
    void operator()(bd_dev *d) const { bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

dev_ptr open_rw(const std::string &who) {
    verr_info err{};
    dev_ptr d(bd_open2((kPrefix + who).c_str(), OS_O_RW, &err));
    EXPECT_TRUE(d) << who << ": " << err.msg;
    return d;
}

// A write of len bytes of `fill` at off through dev, run on a thread of its own.
std::thread write_on(bd_dev *dev, uint8_t fill, uint64_t off, uint32_t len) {
    return std::thread([=] {
        std::vector<uint8_t> buf(len, fill);
        EXPECT_EQ(bd_pwrite(dev, buf.data(), len, static_cast<int64_t>(off)),
                  static_cast<int32_t>(len))
            << bd_get_last_error_str(dev);
    });
}

void start() {
    bd_init();
    bd_add_plugin_drv(drv());
    the_disk().reset();
}

} // namespace gate_disk

namespace {

namespace gdisk = gate_disk;

// Where two images first differ ("" when they are equal), for a readable failure.
std::string first_difference(const std::string &got, const std::string &want) {
    for (size_t i = 0; i < got.size() && i < want.size(); i++)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " is '" + got[i] + "', not '" + want[i] + "'";
    return got.size() == want.size() ? "" : "the lengths differ";
}

// A patch of part of a sector by one handle.
struct patch_by {
    const char *who;
    uint64_t off;
    uint32_t len;
};

struct held_case {
    const char *what;
    std::vector<patch_by> patches; // each held between its read and its write-back
    const char *whole_who;         // the handle of the whole write (its query too)
    uint64_t whole_off;
    uint32_t whole_len;
};

void PrintTo(const held_case &c, std::ostream *os) {
    *os << c.what;
}

class BdWholeWrite : public ::testing::TestWithParam<held_case> {};

// Patches held between their read and their write-back, then a whole write over their sectors
// by another handle: it waits for them, so that nothing of it is undone.
TEST_P(BdWholeWrite, WaitsForThePatchesOfItsSectors) {
    const held_case c = GetParam();
    gdisk::start();
    gdisk::disk &d = gdisk::the_disk();
    std::vector<gdisk::dev_ptr> patchers;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < c.patches.size(); i++) {
        const patch_by &p = c.patches[i];
        d.add_gate({p.who, 'w', static_cast<int64_t>(p.off / gdisk::kSector * gdisk::kSector)});
        patchers.push_back(gdisk::open_rw(p.who));
        ASSERT_TRUE(patchers.back());
        threads.push_back(gdisk::write_on(patchers.back().get(), 'p', p.off, p.len));
        ASSERT_TRUE(d.wait_reached(i)) << p.who << " never wrote its sector back";
    }
    gdisk::dev_ptr whole = gdisk::open_rw(c.whole_who);
    ASSERT_TRUE(whole);
    const std::string whole_name =
        std::string(c.whole_who).substr(0, std::string(c.whole_who).find('?'));
    threads.push_back(gdisk::write_on(whole.get(), 'w', c.whole_off, c.whole_len));
    // Held behind the patches: its device write must not come while they are.
    EXPECT_FALSE(
        d.seen_within({whole_name, 'w', static_cast<int64_t>(c.whole_off)}, gdisk::kHeldFor))
        << "the whole write went to the device inside a patch";
    d.open_all();
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(first_difference(d.bytes(c.whole_off, c.whole_len), std::string(c.whole_len, 'w')),
              "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BdWholeWrite,
    ::testing::Values(
        // The sector whole and the head of the next (in another lock unit), over a patch of
        // the sector's head.
        held_case{"one_patch", {{"a", 3584, 401}}, "b", 3584, 877},
        // Ten sectors over patches of their first and last sector by two other handles.
        held_case{
            "patches_at_both_ends", {{"a", 100, 200}, {"c", 9 * 512 + 10, 100}}, "b", 0, 5120},
        // A byte device's write (a file's own name beside a disk-like one).
        held_case{"byte_device", {{"a", 1000, 20}}, "f?kind=2", 600, 1000},
        // The short last sector of a handle of 4096-byte sectors written whole, over a patch of
        // its first 512-byte sector by a handle of 512-byte ones.
        held_case{"short_last_sector",
                  {{"a", gdisk::kDiskBytes - gdisk::kShortLast + 100, 50}},
                  "b?sector_size=4096",
                  gdisk::kDiskBytes - gdisk::kShortLast,
                  gdisk::kShortLast}),
    [](const auto &row) { return std::string(row.param.what); });

// A whole write held in the middle of its device call, then another handle's patch of one of
// its sectors: the patch reads only after the whole write is on the device.
TEST(BdWholeWriteInFlight, KeepsAPatchFromReadingItsSectors) {
    gdisk::start();
    gdisk::disk &d = gdisk::the_disk();
    d.add_gate({"b", 'w', 0});
    d.add_gate({"a", 'w', 512});
    gdisk::dev_ptr a = gdisk::open_rw("a"), b = gdisk::open_rw("b");
    ASSERT_TRUE(a && b);
    std::thread whole = gdisk::write_on(b.get(), 'w', 0, 2048);
    ASSERT_TRUE(d.wait_reached(0));
    std::thread patch = gdisk::write_on(a.get(), 'p', 512 + 100, 50);
    EXPECT_FALSE(d.seen_within({"a", 'r', 512}, gdisk::kHeldFor))
        << "the patch read a sector a whole write was still moving";
    d.open_all();
    whole.join();
    patch.join();
    std::string want(2048, 'w');
    want.replace(612, 50, 50, 'p');
    EXPECT_EQ(first_difference(d.bytes(0, 2048), want), "");
}

} // namespace
