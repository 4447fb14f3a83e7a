// Reads and writes of open sets against the layout model: a pattern written through the set
// must land on the members where md puts it, parity and syndrome must match the model's
// stripes, and degraded sets must read back the same data.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "libraid/libraid.h"
#include "libraid/raid_layout.h"
#include "libraid/raid_model.h"

namespace {

using namespace raid_model;

// Sector unit for the model, the pattern and mem_dev storage. Set and member sector numbers stay
// in 512-byte units even when a member reports 4096-byte sectors.
constexpr uint32_t kSec = 512;

// A member in memory: sparse 512-byte sectors (unset ones read as zero), its own sector size,
// failure switches and call counters. Calls must be aligned to its sector size.
struct mem_dev {
    // Includes the md data offset, because mem_set sets it to dev + offset. Reads and writes past
    // it are clipped.
    uint64_t sectors = 0; // size in 512-byte sectors
    // Alignment that every pread and pwrite must keep. Storage stays in 512-byte sectors whatever
    // this is.
    uint32_t ssize = kSec;
    bool fail_read = false;
    bool fail_write = false;
    bool closed = false;
    // Counted on every call, including calls that then fail, so a failed member that was merely
    // tried still shows a nonzero count.
    int reads = 0;
    int writes = 0;
    // Latches once any call has an offset or length that is not a multiple of ssize. Such a call
    // is still served, and tests check the flag at the end.
    bool misaligned = false;
    // Sparse storage keyed by 512-byte sector. This keeps members past 2^32 sectors cheap, since
    // only written sectors take memory.
    std::unordered_map<uint64_t, std::array<uint8_t, kSec>> data;

    // Never-written sectors read as zeros. Seeded or written sectors return their stored bytes.
    void get(uint64_t s, uint8_t *out) const {
        auto it = data.find(s);
        if (it == data.end())
            memset(out, 0, kSec);
        else
            memcpy(out, it->second.data(), kSec);
    }
    // operator[] creates the entry on first write, so writing is what makes a sector exist.
    void put(uint64_t s, const uint8_t *in) { memcpy(data[s].data(), in, kSec); }
};

int32_t m_close(void *h) noexcept {
    // Only marks the device. The mem_dev belongs to mem_set's vector, and later calls on it return
    // -1.
    static_cast<mem_dev *>(h)->closed = true;
    return 0;
}
int32_t m_copy_error(void *, verr_info *out) noexcept {
    // Reports the same message whichever member failed. AllCopiesFailing compares the text
    // exactly.
    VERR_SET(out, VERR_DEV_IO_ERROR, "injected member failure");
    return 0;
}
int32_t m_info(void *h, bd_dev_info *info) noexcept {
    auto *d = static_cast<mem_dev *>(h);
    // Size is in bytes, computed from the 512-byte count, and the sector size reported is ssize.
    // So 40 sectors at ssize 4096 still report 20480 bytes.
    info->size = d->sectors * kSec;
    info->sector_size = d->ssize;
    return 0;
}
int32_t m_pread(void *h, void *buf, uint32_t len, int64_t off) noexcept {
    auto *d = static_cast<mem_dev *>(h);
    d->reads++;
    if (off % d->ssize || len % d->ssize) d->misaligned = true;
    // Fails after counting, so an injected failure still shows up in reads.
    if (d->fail_read || d->closed) return -1;
    const uint64_t first = static_cast<uint64_t>(off) / kSec;
    uint32_t n = len / kSec;
    // Short transfers: a read starting at or past the end returns 0 bytes. One that crosses the
    // end is cut, e.g. sectors=20, off=18*512, len=4*512 gives n=2 and a return of 1024.
    if (first >= d->sectors) return 0;
    if (first + n > d->sectors) n = static_cast<uint32_t>(d->sectors - first);
    for (uint32_t i = 0; i < n; i++)
        d->get(first + i, static_cast<uint8_t *>(buf) + i * kSec);
    return static_cast<int32_t>(n * kSec);
}
int32_t m_pwrite(void *h, const void *buf, uint32_t len, int64_t off) noexcept {
    auto *d = static_cast<mem_dev *>(h);
    d->writes++;
    if (off % d->ssize || len % d->ssize) d->misaligned = true;
    // Mirrors m_pread: the call is counted first, then refused with -1 when the switch is set or
    // the device is closed.
    if (d->fail_write || d->closed) return -1;
    const uint64_t first = static_cast<uint64_t>(off) / kSec;
    uint32_t n = len / kSec;
    if (first >= d->sectors) return 0;
    if (first + n > d->sectors) n = static_cast<uint32_t>(d->sectors - first);
    for (uint32_t i = 0; i < n; i++)
        d->put(first + i, static_cast<const uint8_t *>(buf) + i * kSec);
    return static_cast<int32_t>(n * kSec);
}
int32_t m_sync(void *) noexcept {
    return 0;
}

// Positional aggregate, so the order must follow raid_ops' field order. Every member of every set
// shares these callbacks and differs only by handle.
const raid_ops kMemOps = {nullptr, m_close, m_copy_error, m_info, m_pread, m_pwrite, m_sync};

// Geometry of a test set.
struct set_shape {
    int32_t level;
    int32_t layout;
    // Member count. ctx->disk is filled for roles 0..n-1.
    int n;
    int32_t chunk;   // sectors
    uint64_t dev;    // member data sectors
    uint32_t ssize;  // member sector size
    int32_t type;    // raw or md
    uint64_t offset; // md data offset (sectors)
};

// Used as the gtest parameter name. It folds in type, level, layout, members, chunk and sector
// size, but not member size or offset, so two cases differing only in those would get the same
// name.
std::string spec_name(const set_shape &s) {
    char b[128];
    snprintf(b, sizeof b, "%s_l%d_0x%x_n%d_c%d_s%u", s.type == RAID_TYPE_MDADM ? "md" : "raw",
             s.level, static_cast<unsigned>(s.layout), s.n, s.chunk, s.ssize);
    return b;
}

// The test's own slow GF(2^8) product (0x11D), independent of the library's tables.
uint8_t slow_mul(uint8_t a, uint8_t b) {
    // Shift-and-add product. Each round adds a when b's low bit is set, then doubles a, folding in
    // 0x1D when bit 7 falls out. For example, slow_mul(0x80, 2) doubles 0x80 to 0x1D and returns
    // 0x1D.
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
        b >>= 1;
    }
    return r;
}
uint8_t slow_pow2(int k) {
    // 2^k by k doublings. k=0 gives 1, so the first data chunk enters Q unweighted.
    uint8_t v = 1;
    for (int i = 0; i < k; i++)
        v = slow_mul(v, 2);
    return v;
}

// An open set over in-memory members, built directly (no superblocks involved).
class mem_set {
  public:
    set_shape shape;
    std::vector<mem_dev> devs;
    raid_ctx *ctx = nullptr;
    verr_info err{};

    // Fills raid_ctx by hand, as if the set had been opened, and hands it to raid_close in the
    // destructor. Each member is given offset sectors of room before its data area.
    explicit mem_set(const set_shape &s) : shape(s), devs(s.n) {
        ctx = new raid_ctx{};
        ctx->type = s.type;
        ctx->level = s.level;
        ctx->layout = s.layout;
        ctx->chunk = s.chunk;
        ctx->sector_size = RAID_SECTOR_SIZE;
        ctx->errp = &err;
        ctx->ndisks = s.n;
        ctx->ops = kMemOps;
        ctx->meta = s.type == RAID_TYPE_MDADM ? RAID_META_12 : RAID_META_NONE;
        ctx->mdadm_sb_size = s.type == RAID_TYPE_MDADM ? s.dev : 0;
        for (int i = 0; i < s.n; i++) {
            devs[i].sectors = s.dev + s.offset;
            devs[i].ssize = s.ssize;
            raid_disk &d = ctx->disk[i];
            d.h = &devs[i];
            d.blocks = s.dev;
            d.offset = s.offset;
            d.sector_size = static_cast<int32_t>(s.ssize);
            d.map = i;
            d.sb_role = i;
        }
        // The set size comes from model_size, so the library's size arithmetic is not involved in
        // building the set.
        ctx->raid_blocks = model_size();
    }
    ~mem_set() { raid_close(ctx); }

    // Set size as md gives it for the geometry.
    uint64_t model_size() const {
        const uint64_t c = static_cast<uint64_t>(shape.chunk), dev = shape.dev;
        switch (shape.level) {
        case RAID_LEVEL_JBOD:
            return dev * shape.n;
        case RAID_LEVEL_0:
            return dev / c * c * shape.n;
        case RAID_LEVEL_1:
            return dev;
        case RAID_LEVEL_4:
        case RAID_LEVEL_5:
            return dev / c * c * (shape.n - 1);
        case RAID_LEVEL_6:
            return dev / c * c * (shape.n - 2);
        case RAID_LEVEL_10: {
            if (shape.type == RAID_TYPE_RAW) return dev * shape.n / 2;
            // Layout 0 is treated as 0x102. The low byte is the near count and the next byte the
            // far count. Bits above 16, as in 0x10201, do not enter the size.
            const int layout = shape.layout ? shape.layout : 0x102;
            const int near = layout & 0xff, far = (layout >> 8) & 0xff;
            // Division order matters. With n=3, chunk 8, dev 48 and 0x102: 48/8/1 = 6, *3 = 18, /2
            // = 9, *8 = 72. With 0x201: 48/8/2 = 3, *3 = 9, /1 = 9, *8 = 72.
            return dev / c / far * shape.n / near * c;
        }
        }
        return 0;
    }

    // Only flips the library's disk state. The mem_dev still answers, so a zero read count proves
    // the library skipped the member.
    void fail(int role) { ctx->disk[role].failed = RAID_DISK_FAILED; }
    void heal(int role) { ctx->disk[role].failed = RAID_DISK_OK; }

    uint8_t *member_sector(int role, uint64_t s, uint8_t *out) const {
        // s is a member data sector, so the md offset is added before looking up storage.
        devs[role].get(s + shape.offset, out);
        return out;
    }
};

uint8_t pattern_byte(uint64_t s, uint32_t i, uint32_t seed) {
    // Mixes the sector, the byte index and the seed, so a sector landing in the wrong place or
    // bytes shifted within a sector give a mismatch.
    return static_cast<uint8_t>((s * 131 + i * 7 + seed * 29 + (s >> 8)) ^ (i >> 3));
}
// first is the set sector of buf[0]. A buffer filled at sector s therefore matches the image's
// bytes from s on.
void fill_pattern(std::vector<uint8_t> &buf, uint64_t first, uint32_t seed) {
    for (size_t k = 0; k < buf.size(); k++)
        buf[k] = pattern_byte(first + k / kSec, static_cast<uint32_t>(k % kSec), seed);
}

// Where the model puts every copy of set sector s: (role, member sector).
std::vector<std::pair<int, uint64_t>> model_places(const set_shape &sp, uint64_t s) {
    // With pairs=3 (n=6), sector 7 goes to pair 7%3=1, i.e. roles 2 and 3, both at member sector
    // 7/3=2.
    if (sp.level == RAID_LEVEL_10 && sp.type == RAID_TYPE_RAW) {
        // Raw raid10: mirror pairs, one sector per stripe unit.
        const uint64_t pairs = static_cast<uint64_t>(sp.n / 2);
        const int m = static_cast<int>(2 * (s % pairs));
        return {{m, s / pairs}, {m + 1, s / pairs}};
    }
    return raid_model::places(sp.level, sp.layout, sp.n, static_cast<uint64_t>(sp.chunk), sp.dev,
                              s);
}

// Checks every sector of the set against the model, and every stripe's P and Q.
void check_members(const mem_set &ms, const std::vector<uint8_t> &image) {
    const set_shape &sp = ms.shape;
    const uint64_t size = ms.ctx->raid_blocks;
    uint8_t got[kSec];
    // First pass: every copy of every set sector, including both halves of each mirror, must hold
    // the image's bytes.
    for (uint64_t s = 0; s < size; s++) {
        for (auto [role, ms_sec] : model_places(sp, s)) {
            ms.member_sector(role, ms_sec, got);
            ASSERT_EQ(0, memcmp(got, image.data() + s * kSec, kSec))
                << spec_name(sp) << " s=" << s << " role=" << role << " at " << ms_sec;
        }
    }
    if (sp.level != 4 && sp.level != 5 && sp.level != 6) return;
    const uint64_t c = static_cast<uint64_t>(sp.chunk);
    const int data = sp.n - (sp.level == 6 ? 2 : 1);
    // Only whole stripes are checked. Raid5 with n=3, chunk 8 and size 80 gives 80/(8*2) = 5
    // stripes.
    for (uint64_t t = 0; t < size / (c * data); t++) {
        const auto row = model_stripe(sp.level, sp.layout, sp.n, t);
        int pd = -1, qd = -1;
        // Finds the parity roles of stripe t. qd stays -1 for raid4 and raid5, which switches Q
        // handling off below.
        for (int d = 0; d < sp.n; d++) {
            if (row[d] == kP) pd = d;
            if (row[d] == kQ) qd = d;
        }
        for (uint64_t o = 0; o < c; o++) {
            std::vector<uint8_t> p(kSec, 0), q(kSec, 0);
            int k = 0;
            for (int j = 1; j <= sp.n; j++) {
                // With Q at role 1 of 4, sources are visited as 2, 3, 0, 1. Without Q the walk is
                // 1..n-1, then 0.
                const int d = (qd >= 0 ? qd + j : j) % sp.n; // md: Q's sources from after Q
                // Entries below zero carry no data and add nothing to P or Q.
                if (row[d] < 0) continue;
                ms.member_sector(d, t * c + o, got);
                // Raw sets weigh each chunk by its data index in the stripe.
                const uint8_t g = slow_pow2(sp.type == RAID_TYPE_RAW ? row[d] : k);
                k++;
                for (uint32_t b = 0; b < kSec; b++) {
                    p[b] ^= got[b];
                    q[b] ^= slow_mul(g, got[b]);
                }
            }
            // P is the plain XOR of the stripe's data sectors at the same member offset.
            ms.member_sector(pd, t * c + o, got);
            ASSERT_EQ(0, memcmp(got, p.data(), kSec)) << spec_name(sp) << " P stripe " << t;
            if (qd >= 0) {
                ms.member_sector(qd, t * c + o, got);
                ASSERT_EQ(0, memcmp(got, q.data(), kSec)) << spec_name(sp) << " Q stripe " << t;
            }
        }
    }
}

// Members start with random data and, for the parity levels, consistent parity, so that
// read-modify-write has old data to fold out.
void seed_members(mem_set &ms, uint32_t seed) {
    std::mt19937 rng(seed);
    const set_shape &sp = ms.shape;
    uint8_t b[kSec];
    for (int r = 0; r < sp.n; r++)
        for (uint64_t s = 0; s < sp.dev; s++) {
            for (uint8_t &x : b)
                x = static_cast<uint8_t>(rng());
            ms.devs[r].put(s + sp.offset, b);
        }
    if (sp.level != 4 && sp.level != 5 && sp.level != 6) return;
    const uint64_t c = static_cast<uint64_t>(sp.chunk);
    for (uint64_t t = 0; t < sp.dev / c; t++) {
        const auto row = model_stripe(sp.level, sp.layout, sp.n, t);
        int pd = -1, qd = -1;
        for (int d = 0; d < sp.n; d++) {
            if (row[d] == kP) pd = d;
            if (row[d] == kQ) qd = d;
        }
        for (uint64_t o = 0; o < c; o++) {
            uint8_t p[kSec] = {}, q[kSec] = {};
            int k = 0;
            for (int j = 1; j <= sp.n; j++) {
                const int d = (qd >= 0 ? qd + j : j) % sp.n;
                if (row[d] < 0) continue;
                ms.member_sector(d, t * c + o, b);
                const uint8_t g = slow_pow2(sp.type == RAID_TYPE_RAW ? row[d] : k);
                k++;
                for (uint32_t x = 0; x < kSec; x++) {
                    p[x] ^= b[x];
                    q[x] ^= slow_mul(g, b[x]);
                }
            }
            // Parity goes to the member's data area, hence the offset, matching where the library
            // reads it.
            ms.devs[pd].put(t * c + o + sp.offset, p);
            if (qd >= 0) ms.devs[qd].put(t * c + o + sp.offset, q);
        }
    }
}

// Writes the pattern over the whole set in uneven byte ranges, returns the image.
std::vector<uint8_t> write_pattern(mem_set &ms, uint32_t seed) {
    // Sizes the image from raid_blocks, so the whole set is written, including sectors the model
    // places.
    const uint64_t bytes = ms.ctx->raid_blocks * kSec;
    std::vector<uint8_t> image(bytes);
    fill_pattern(image, 0, seed);
    std::mt19937 rng(seed);
    uint64_t off = 0;
    while (off < bytes) {
        // Lengths of 1 to 4608 bytes at arbitrary byte offsets. Most writes start or end
        // mid-sector and many cross chunk boundaries. The last one is cut to the set's end.
        uint64_t len = 1 + rng() % (9 * kSec);
        if (len > bytes - off) len = bytes - off;
        // raid_pwrite must report the full length. Any short or failed write is reported with the
        // set's error text.
        EXPECT_EQ(static_cast<int32_t>(len),
                  raid_pwrite(ms.ctx, image.data() + off, static_cast<uint32_t>(len),
                              static_cast<int64_t>(off)))
            << spec_name(ms.shape) << " at " << off << ": " << verr_info_str(&ms.err);
        off += len;
    }
    return image;
}

// Reads the whole set back in uneven ranges.
::testing::AssertionResult read_back(mem_set &ms, const std::vector<uint8_t> &image,
                                     uint32_t seed) {
    // Prefilled with 0xEE, so bytes a read claimed but never filled show up as differences.
    std::vector<uint8_t> got(image.size(), 0xEE);
    std::mt19937 rng(seed * 7 + 1);
    uint64_t off = 0;
    while (off < image.size()) {
        // Read lengths (up to 5632 bytes) and the seed differ from write_pattern's, so read
        // boundaries fall elsewhere than the write boundaries.
        uint64_t len = 1 + rng() % (11 * kSec);
        if (len > image.size() - off) len = image.size() - off;
        const int32_t r = raid_pread(ms.ctx, got.data() + off, static_cast<uint32_t>(len),
                                     static_cast<int64_t>(off));
        // Stops at the first short or failed read and returns its offset and the library's error.
        // Callers may add context with <<.
        if (r != static_cast<int32_t>(len))
            return ::testing::AssertionFailure()
                   << "read at " << off << " gave " << r << ": " << verr_info_str(&ms.err);
        off += len;
    }
    for (size_t k = 0; k < image.size(); k++)
        if (got[k] != image[k])
            return ::testing::AssertionFailure()
                   << "byte " << k << " (sector " << k / kSec << ") differs";
    return ::testing::AssertionSuccess();
}

class RaidSetIo : public ::testing::TestWithParam<set_shape> {};

// Order matters: members are seeded before the pattern so that parity updates have consistent old
// data, and placement is checked before read_back.
TEST_P(RaidSetIo, PatternLandsWhereMdPutsItAndReadsBack) {
    const set_shape sp = GetParam();
    mem_set ms(sp);
    ASSERT_GT(ms.ctx->raid_blocks, 0u);
    seed_members(ms, 11);
    const auto image = write_pattern(ms, 5);
    check_members(ms, image);
    EXPECT_TRUE(read_back(ms, image, 3));
    for (const mem_dev &d : ms.devs)
        EXPECT_FALSE(d.misaligned) << spec_name(sp);
}

TEST_P(RaidSetIo, DegradedSetsReadTheSameData) {
    const set_shape sp = GetParam();
    // Raid0 and jbod have no redundancy, so these levels have nothing to rebuild and are skipped.
    if (sp.level == RAID_LEVEL_0 || sp.level == RAID_LEVEL_JBOD) return;
    mem_set ms(sp);
    seed_members(ms, 12);
    const auto image = write_pattern(ms, 6);
    // Every member alone, and for raid6 every pair; raid1 keeps one member, raid10 loses one.
    std::vector<std::vector<int>> cases;
    // Raid6 with n=4 gives 4 single cases plus 6 pairs. Raid1 with n=3 gives 3 cases, each failing
    // two members and keeping one.
    for (int a = 0; a < sp.n; a++) {
        if (sp.level == RAID_LEVEL_1) {
            std::vector<int> all_but;
            for (int b = 0; b < sp.n; b++)
                if (b != a) all_but.push_back(b);
            cases.push_back(all_but);
        } else {
            cases.push_back({a});
        }
        if (sp.level == RAID_LEVEL_6)
            for (int b = a + 1; b < sp.n; b++)
                cases.push_back({a, b});
    }
    for (const auto &gone : cases) {
        for (int r : gone)
            ms.fail(r);
        // Only the failed members' counters are reset, so any read of them during read_back shows
        // up below.
        for (int r : gone)
            ms.devs[r].reads = 0;
        EXPECT_TRUE(read_back(ms, image, 9))
            << spec_name(sp) << " without " << gone[0] << (gone.size() > 1 ? "+" : "");
        for (int r : gone)
            EXPECT_EQ(0, ms.devs[r].reads) << "failed member " << r << " was read";
        // Healed after each case, so every case starts from a whole set.
        for (int r : gone)
            ms.heal(r);
    }
}

std::vector<set_shape> io_cases() {
    std::vector<set_shape> v;
    const int32_t raw = RAID_TYPE_RAW, md = RAID_TYPE_MDADM;
    // Field order: level, layout, members, chunk, member sectors, sector size, type, offset. For
    // 4096-byte members, offsets and sizes are multiples of 8 sectors, so member data starts on a
    // member sector.
    v.push_back({RAID_LEVEL_JBOD, 0, 3, 8, 40, 512, raw, 0});
    v.push_back({RAID_LEVEL_JBOD, 0, 2, 8, 40, 4096, md, 16});
    v.push_back({RAID_LEVEL_0, 0, 3, 8, 48, 512, raw, 0});
    v.push_back({RAID_LEVEL_0, 0, 4, 4, 32, 4096, md, 8});
    v.push_back({RAID_LEVEL_1, 0, 2, 8, 40, 512, raw, 0});
    v.push_back({RAID_LEVEL_1, 0, 3, 8, 40, 4096, md, 24});
    v.push_back({RAID_LEVEL_10, 0, 4, 8, 48, 512, raw, 0});
    // Member size 21 is not a multiple of the chunk. Raw raid10 still maps it sector by sector (63
    // sectors).
    v.push_back({RAID_LEVEL_10, 0, 6, 8, 21, 512, raw, 0});
    v.push_back({RAID_LEVEL_10, 0, 4, 8, 24, 4096, raw, 0});
    for (int layout : {0x102, 0x201, 0x10201}) {
        for (int n : {2, 3, 4, 5})
            v.push_back({RAID_LEVEL_10, layout, n, 8, 48, 512, md, 16});
    }
    v.push_back({RAID_LEVEL_10, 0x103, 4, 8, 48, 512, md, 0});
    v.push_back({RAID_LEVEL_10, 0x102, 4, 8, 48, 4096, md, 16});
    v.push_back({RAID_LEVEL_4, 0, 4, 8, 32, 512, raw, 0});
    for (int layout : {0, 1, 2, 3, 4, 5})
        for (int n : {3, 5})
            v.push_back({RAID_LEVEL_5, layout, n, 8, 40, 512, md, 8});
    // A large offset with 4096-byte members and a 16-sector chunk.
    v.push_back({RAID_LEVEL_5, 2, 4, 16, 64, 4096, md, 2048});
    for (int layout : {0, 1, 2, 3, 4, 5, 16, 17, 18, 19, 20})
        for (int n : {4, 6})
            v.push_back({RAID_LEVEL_6, layout, n, 8, 32, 512, md, 8});
    v.push_back({RAID_LEVEL_6, 2, 5, 8, 32, 4096, raw, 0});
    for (int layout : {0, 1, 3})
        v.push_back({RAID_LEVEL_6, layout, 5, 8, 32, 512, raw, 0});
    return v;
}

// Each case's test name comes from spec_name.
INSTANTIATE_TEST_SUITE_P(Levels, RaidSetIo, ::testing::ValuesIn(io_cases()),
                         [](const auto &pinfo) { return spec_name(pinfo.param); });

// ---- Mirrors ----

TEST(RaidMirrorIo, ReadFallsBackAndFailedWritesLeaveService) {
    // Raw sets with no seeding: members start as zeros. The layout passed for raid10 is 0x102, but
    // model_size ignores layout for raw sets.
    for (int32_t level : {RAID_LEVEL_1, RAID_LEVEL_10}) {
        mem_set ms(
            {level, level == 1 ? 0 : 0x102, level == 1 ? 2 : 4, 8, 64, 512, RAID_TYPE_RAW, 0});
        const auto image = write_pattern(ms, 21);
        // Reads: the primary copy fails, the mirror answers.
        ms.devs[0].fail_read = true;
        EXPECT_TRUE(read_back(ms, image, 1)) << level;
        EXPECT_GT(ms.devs[0].reads, 0) << "the primary was not tried";
        ms.devs[0].fail_read = false;
        // Writes: member 0 refuses; the write goes on and member 0 leaves service.
        ms.devs[0].fail_write = true;
        std::vector<uint8_t> buf(64 * kSec);
        fill_pattern(buf, 0, 99);
        // The write as a whole succeeds while member 0 refuses. The library is expected to mark
        // that member failed instead of failing the request.
        ASSERT_EQ(0, raid_check_write_state(ms.ctx, 0, 64, buf.data())) << verr_info_str(&ms.err);
        EXPECT_EQ(RAID_DISK_FAILED, ms.ctx->disk[0].failed) << level;
        ms.devs[0].reads = 0;
        std::vector<uint8_t> got(buf.size());
        // Reads back the new data with member 0 now marked failed. Its counter was reset, so any
        // read of it shows.
        ASSERT_EQ(0, raid_read(ms.ctx, 0, got.data(), 64));
        EXPECT_EQ(buf, got) << level;
        EXPECT_EQ(0, ms.devs[0].reads) << "a member that missed a write was read again";
    }
}

TEST(RaidMirrorIo, AllCopiesFailing) {
    mem_set ms({RAID_LEVEL_10, 0x102, 4, 8, 64, 512, RAID_TYPE_MDADM, 0});
    ms.devs[2].fail_read = ms.devs[3].fail_read = true;
    std::vector<uint8_t> buf(16 * kSec);
    // Sectors 0..7 are served by members 0 and 1, whose reads work. The next chunk, sectors 8..15,
    // has both copies failing.
    EXPECT_EQ(0, raid_read(ms.ctx, 0, buf.data(), 8)); // chunk 0 on members 0 and 1
    EXPECT_EQ(-1, raid_read(ms.ctx, 8, buf.data(), 8));
    ms.devs[2].fail_write = ms.devs[3].fail_write = true;
    EXPECT_EQ(-1, raid_check_write_state(ms.ctx, 8, 8, buf.data()));
    mem_set one({RAID_LEVEL_1, 0, 2, 8, 64, 512, RAID_TYPE_RAW, 0});
    // Both copies fail, so the error text must be the member's own, from m_copy_error.
    one.devs[0].fail_read = one.devs[1].fail_read = true;
    EXPECT_EQ(-1, raid_read(one.ctx, 0, buf.data(), 1));
    EXPECT_STREQ("injected member failure", verr_info_str(&one.err));
}

// ---- Parity levels ----

TEST(RaidParityIo, DegradedWritesAreRefused) {
    for (int32_t level : {RAID_LEVEL_4, RAID_LEVEL_5, RAID_LEVEL_6}) {
        // All three parity levels use layout 2 with 4 raw members, and one member is marked failed
        // before any write.
        mem_set ms({level, 2, 4, 8, 32, 512, RAID_TYPE_RAW, 0});
        ms.fail(1);
        std::vector<uint8_t> buf(kSec, 1);
        EXPECT_EQ(-1, raid_check_write_state(ms.ctx, 0, 1, buf.data()));
        char want[96];
        snprintf(want, sizeof want, "raid%d degraded write not supported, missing disks=1", level);
        EXPECT_STREQ(want, verr_info_str(&ms.err));
        EXPECT_EQ(VERR_DEV_IO_ERROR, ms.err.code) << "answered as an I/O error";
        // No member may be written at all, so the refusal comes before any partial stripe update.
        for (const mem_dev &d : ms.devs)
            EXPECT_EQ(0, d.writes);
    }
    // A degraded raid1 writes to the members left.
    mem_set ms({RAID_LEVEL_1, 0, 2, 8, 32, 512, RAID_TYPE_RAW, 0});
    ms.fail(0);
    std::vector<uint8_t> buf(kSec, 7);
    // Set sector 3 is written once to member 1 only, since member 0 is failed.
    EXPECT_EQ(0, raid_check_write_state(ms.ctx, 3, 1, buf.data()));
    EXPECT_EQ(0, ms.devs[0].writes);
    EXPECT_EQ(1, ms.devs[1].writes);
}

TEST(RaidParityIo, FailingMemberReadIsRebuilt) {
    // Raid5, n=4, chunk 8, dev 40: 120 set sectors, 5 stripes of 24.
    mem_set ms({RAID_LEVEL_5, 2, 4, 8, 40, 512, RAID_TYPE_RAW, 0});
    seed_members(ms, 3);
    const auto image = write_pattern(ms, 4);
    // Not marked failed, so the library must notice the read error itself and rebuild from the
    // three other members.
    ms.devs[2].fail_read = true; // in service, but its reads fail
    EXPECT_TRUE(read_back(ms, image, 5));
    ms.devs[1].fail_read = true; // two gone: nothing to rebuild from
    std::vector<uint8_t> buf(ms.ctx->raid_blocks * kSec);
    // With reads failing on two members, a whole-set read needs more than single parity can
    // rebuild.
    EXPECT_EQ(-1, raid_read(ms.ctx, 0, buf.data(), static_cast<uint32_t>(ms.ctx->raid_blocks)));
    mem_set six({RAID_LEVEL_6, 2, 5, 8, 32, 512, RAID_TYPE_RAW, 0});
    six.fail(0);
    six.fail(1);
    six.fail(2);
    // Three of five raid6 members are failed. The 24 sectors are stripe 0's three data chunks,
    // beyond what P and Q can rebuild.
    EXPECT_EQ(-1, raid_read(six.ctx, 0, buf.data(), 24));
}

TEST(RaidParityIo, Gf256) {
    // Products of the field 0x11D: the generator's powers wrap through 0x1D.
    EXPECT_EQ(0x1D, gf256_mul(0x80, 2));
    EXPECT_EQ(0, gf256_mul(0, 0x53));
    // 0x8E doubled is 0x11C. Dropping bit 8 leaves 0x1C, and XOR 0x1D gives 0x01.
    EXPECT_EQ(1, gf256_mul(0x8E, 2)); // 2's inverse
    // Samples every third a and every fifth b against the test's own product.
    for (int a = 0; a < 256; a += 3)
        for (int b = 0; b < 256; b += 5)
            ASSERT_EQ(slow_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                      gf256_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)));
}

// ---- Ranges, clipping and member sectors ----

TEST(RaidRangeIo, RequestsOutsideTheLayoutFailWithoutShifting) {
    // A raid5 member smaller than the set expects: the run reaching past it fails the request
    // and nothing of the caller's buffer is filled from elsewhere.
    mem_set ms({RAID_LEVEL_5, 2, 3, 8, 32, 512, RAID_TYPE_RAW, 0});
    // Raid5, n=3, chunk 8, dev 32: 64 set sectors, 16 data sectors per stripe. Member 1 is cut to
    // 20 sectors in both the library's view and storage.
    ms.ctx->disk[1].blocks = 20;
    ms.devs[1].sectors = 20;
    std::vector<uint8_t> buf(16 * kSec, 0xAB);
    // Stripe 0 uses member sectors 0..7, inside every member.
    EXPECT_EQ(0, raid_read(ms.ctx, 0, buf.data(), 16));
    EXPECT_EQ(-1, raid_read(ms.ctx, 32, buf.data(), 16)); // stripe 2 data 0: member 1 ends at 20
    EXPECT_NE(nullptr, strstr(verr_info_str(&ms.err), "run beyond member"));
    EXPECT_EQ(-1, raid_check_write_state(ms.ctx, 32, 16, buf.data()));
    // The refused write touched no member, so nothing is left half written.
    EXPECT_EQ(0, ms.devs[0].writes + ms.devs[1].writes + ms.devs[2].writes);
    // Beyond the set.
    EXPECT_EQ(-1, raid_read(ms.ctx, ms.ctx->raid_blocks - 1, buf.data(), 2));
    // A zero-length read succeeds.
    EXPECT_EQ(0, raid_read(ms.ctx, 0, buf.data(), 0));
    // jbod: beyond every member.
    mem_set jb({RAID_LEVEL_JBOD, 0, 2, 8, 16, 512, RAID_TYPE_RAW, 0});
    // The two members hold 32 sectors while the set claims 40. Reading 14..17 spans member 0's end
    // and member 1's start, while 30..33 runs past both.
    jb.ctx->raid_blocks = 40;
    EXPECT_EQ(0, raid_read(jb.ctx, 14, buf.data(), 4));
    EXPECT_EQ(-1, raid_read(jb.ctx, 30, buf.data(), 4));
    EXPECT_NE(nullptr, strstr(verr_info_str(&jb.err), "beyond every jbod member"));
    // An md raid10 whose members are not whole chunks: md's layout holds whole chunks only.
    mem_set ten({RAID_LEVEL_10, 0x102, 2, 8, 20, 512, RAID_TYPE_MDADM, 0});
    // model_size gives 16 here: 20/8 = 2 whole chunks per member, times 2 members, divided by near
    // 2, times 8. The set is forced to claim 20, so sectors 16..19 fall outside md's whole-chunk
    // layout.
    ten.ctx->raid_blocks = 20;
    EXPECT_EQ(0, raid_read(ten.ctx, 0, buf.data(), 16));
    EXPECT_EQ(-1, raid_read(ten.ctx, 16, buf.data(), 4));
    // A negative byte offset is refused.
    EXPECT_EQ(-1, raid_pread(ten.ctx, buf.data(), 16, -512));
    // A raw one maps sector by sector: every sector it advertises reads.
    mem_set raw10({RAID_LEVEL_10, 0, 2, 8, 20, 512, RAID_TYPE_RAW, 0});
    EXPECT_EQ(20u, raw10.ctx->raid_blocks);
    EXPECT_EQ(0, raid_read(raw10.ctx, 16, buf.data(), 4)) << verr_info_str(&raw10.err);
}

TEST(RaidRangeIo, UnknownLayoutsAreRefused) {
    std::vector<uint8_t> buf(kSec);
    const set_shape bad[] = {
        {RAID_LEVEL_5, 16, 4, 8, 32, 512, RAID_TYPE_MDADM, 0},
        {RAID_LEVEL_6, 7, 5, 8, 32, 512, RAID_TYPE_MDADM, 0},
        {RAID_LEVEL_10, 0, 4, 8, 32, 512, RAID_TYPE_MDADM, 0},
        {RAID_LEVEL_10, 0x20102, 4, 8, 32, 512, RAID_TYPE_MDADM, 0},
    };
    for (const set_shape &sp : bad) {
        mem_set ms(sp);
        // The set is forced to claim 8 sectors, so a 1-sector read is in range and only the layout
        // can refuse it.
        ms.ctx->raid_blocks = 8;
        EXPECT_EQ(-1, raid_read(ms.ctx, 0, buf.data(), 1)) << spec_name(sp);
        EXPECT_NE(nullptr, strstr(verr_info_str(&ms.err), "unsupported")) << spec_name(sp);
    }
    // md raid0 of unequal members needs md's layout number.
    mem_set z({RAID_LEVEL_0, 0, 3, 8, 32, 512, RAID_TYPE_MDADM, 0});
    // Only the library's per-disk sizes change, making the three members unequal. Storage still
    // holds 32 sectors each, enough for sector 0.
    z.ctx->disk[2].blocks = 64;
    z.ctx->disk[1].blocks = 48;
    EXPECT_EQ(-1, raid_read(z.ctx, 0, buf.data(), 1));
    z.ctx->layout = RAID_LAYOUT_RAID0_ALT;
    EXPECT_EQ(0, raid_read(z.ctx, 0, buf.data(), 1)) << verr_info_str(&z.err);
}

TEST(RaidRangeIo, LargeMemberSectors) {
    // Members of 4096-byte sectors: 1024 bytes at set byte 512 are bytes 512..1535 of the
    // member's first sector.
    mem_set ms({RAID_LEVEL_1, 0, 2, 8, 64, 4096, RAID_TYPE_RAW, 0});
    // Storage stays in 512-byte sectors: set sectors 0..15 fill the first two 4096-byte member
    // sectors of both mirrors.
    uint8_t sec[kSec];
    for (uint64_t s = 0; s < 16; s++) {
        for (uint32_t i = 0; i < kSec; i++)
            sec[i] = pattern_byte(s, i, 1);
        ms.devs[0].put(s, sec);
        ms.devs[1].put(s, sec);
    }
    std::vector<uint8_t> got(1024 + 16, 0x5A);
    // The 16 guard bytes past the requested 1024 must stay 0x5A, so the read writes exactly what
    // was asked.
    ASSERT_EQ(1024, raid_pread(ms.ctx, got.data(), 1024, 512));
    for (uint32_t k = 0; k < 1024; k++)
        ASSERT_EQ(pattern_byte(1 + k / kSec, k % kSec, 1), got[k]) << k;
    for (uint32_t k = 1024; k < got.size(); k++)
        ASSERT_EQ(0x5A, got[k]);
    // Partial writes patch the member sector and keep its other bytes.
    const uint8_t bytes[3] = {1, 2, 3};
    // Byte 4095 is the last byte of member sector 0, and 4096..4097 start member sector 1. So two
    // 4096-byte member sectors are patched, and no misaligned access may be used.
    ASSERT_EQ(3, raid_pwrite(ms.ctx, bytes, 3, 4095));
    uint8_t back[kSec];
    ms.devs[0].get(7, back);
    // Both mirrors receive the write, so checking member 0 at sector 7 and member 1 at sector 8
    // covers both copies.
    EXPECT_EQ(1, back[511]);
    ms.devs[1].get(8, back);
    EXPECT_EQ(2, back[0]);
    EXPECT_EQ(3, back[1]);
    // Byte 2 of sector 8 keeps its seeded pattern.
    EXPECT_EQ(pattern_byte(8, 2, 1), back[2]);
    for (const mem_dev &d : ms.devs)
        EXPECT_FALSE(d.misaligned);
}

TEST(RaidRangeIo, SetsBeyondTwoToTheThirtyOneSectors) {
    const uint64_t dev = (1ull << 32) + 64; // member sectors past 2^32
    // Members are never seeded, so parity over zero data is zero and already consistent for the
    // raid5 and raid6 cases.
    const set_shape specs[] = {
        {RAID_LEVEL_JBOD, 0, 2, 128, dev, 512, RAID_TYPE_RAW, 0},
        {RAID_LEVEL_0, 0, 3, 128, dev, 512, RAID_TYPE_RAW, 0},
        {RAID_LEVEL_1, 0, 2, 128, dev, 512, RAID_TYPE_RAW, 0},
        {RAID_LEVEL_10, 0x102, 4, 128, dev, 512, RAID_TYPE_MDADM, 2048},
        {RAID_LEVEL_10, 0x201, 3, 128, dev, 512, RAID_TYPE_MDADM, 2048},
        {RAID_LEVEL_5, 2, 4, 128, dev, 4096, RAID_TYPE_MDADM, 2048},
        {RAID_LEVEL_6, 18, 5, 128, dev, 512, RAID_TYPE_MDADM, 2048},
    };
    for (const set_shape &sp : specs) {
        mem_set ms(sp);
        const uint64_t size = ms.ctx->raid_blocks;
        ASSERT_GT(size, 1ull << 32);
        // Each 200-sector write at these starts stays inside the set: one ends 100 sectors before
        // the end, one starts just past 2^31 and one is near the middle.
        for (uint64_t s :
             {uint64_t{size - 300}, uint64_t{(1ull << 31) + 5}, uint64_t{size / 2 + 77}}) {
            std::vector<uint8_t> buf(200 * kSec);
            fill_pattern(buf, s, 8);
            ASSERT_EQ(0, raid_check_write_state(ms.ctx, s, 200, buf.data()))
                << spec_name(sp) << ": " << verr_info_str(&ms.err);
            // Checks the first and last written sectors at the model's first copy, so an offset
            // truncated to 32 bits would show.
            for (uint64_t k : {uint64_t{0}, uint64_t{199}}) {
                uint8_t got[kSec];
                const auto places = model_places(sp, s + k);
                ASSERT_FALSE(places.empty());
                ms.member_sector(places[0].first, places[0].second, got);
                ASSERT_EQ(0, memcmp(got, buf.data() + k * kSec, kSec)) << spec_name(sp) << " " << s;
            }
            std::vector<uint8_t> back(buf.size());
            ASSERT_EQ(0, raid_read(ms.ctx, s, back.data(), 200));
            ASSERT_EQ(buf, back) << spec_name(sp);
        }
    }
}

} // namespace
