// Linux md's striped layouts: data and parity placement per raid4/5/6 layout, the raid10
// near and far copies, and md's sizing of a set from its members.

#include "libraid/raid_layout.h"

#include "libraid/libraid.h"

#include <algorithm>

namespace {

// Places data index i of a stripe given its P member (and Q for raid6), per md's algorithm.
struct parity_place {
    int32_t p;
    int32_t q;
    int32_t member;
};

// Row r of stripe t picks P: left layouts count it down from the last member, right ones up from
// member 0. Asymmetric layouts keep data in member order and skip P; symmetric ones start data
// just after P and wrap around. For example, n=4, t=1, left-symmetric gives r=1 and P on member 2,
// so data indexes 0, 1 and 2 go to members 3, 0 and 1.
bool place5(int32_t layout, uint32_t n, uint64_t t, uint32_t i, parity_place *pl) {
    const uint32_t r = static_cast<uint32_t>(t % n);
    const uint32_t data = n - 1;
    uint32_t p = 0, m = 0;
    switch (layout) {
    case RAID_LAYOUT_LEFT_ASYMMETRIC:
        p = data - r;
        m = i >= p ? i + 1 : i;
        break;
    case RAID_LAYOUT_RIGHT_ASYMMETRIC:
        p = r;
        m = i >= p ? i + 1 : i;
        break;
    case RAID_LAYOUT_LEFT_SYMMETRIC:
        p = data - r;
        m = (p + 1 + i) % n;
        break;
    case RAID_LAYOUT_RIGHT_SYMMETRIC:
        p = r;
        m = (p + 1 + i) % n;
        break;
    case RAID_LAYOUT_PARITY_0:
        p = 0;
        m = i + 1;
        break;
    case RAID_LAYOUT_PARITY_N:
        p = data;
        m = i;
        break;
    default:
        return false;
    }
    *pl = {static_cast<int32_t>(p), -1, static_cast<int32_t>(m)};
    return true;
}

// Q follows P. Asymmetric layouts place data in member order around both parity members. For
// example, n=5, t=0, left-asymmetric gives P on member 4, so Q wraps to member 0 and data starts
// at member 1. At t=1, P is on 3 and Q on 4, and data indexes 0 to 2 stay on members 0 to 2.
bool place6(int32_t layout, uint32_t n, uint64_t t, uint32_t i, parity_place *pl) {
    const uint32_t data = n - 2;
    uint32_t p = 0, q = 0, m = 0;
    switch (layout) {
    case RAID_LAYOUT_LEFT_ASYMMETRIC:
    case RAID_LAYOUT_RIGHT_ASYMMETRIC: {
        const uint32_t r = static_cast<uint32_t>(t % n);
        p = layout == RAID_LAYOUT_LEFT_ASYMMETRIC ? n - 1 - r : r;
        if (p == n - 1) {
            q = 0;
            m = i + 1;
        } else {
            q = p + 1;
            m = i >= p ? i + 2 : i;
        }
        break;
    }
    case RAID_LAYOUT_LEFT_SYMMETRIC:
    case RAID_LAYOUT_RIGHT_SYMMETRIC: {
        const uint32_t r = static_cast<uint32_t>(t % n);
        p = layout == RAID_LAYOUT_LEFT_SYMMETRIC ? n - 1 - r : r;
        q = (p + 1) % n;
        // Symmetric layouts start data two members after P. For example, n=5, r=0, left gives P 4,
        // Q 0, and index 0 on member (4+2)%5=1.
        m = (p + 2 + i) % n;
        break;
    }
    case RAID_LAYOUT_PARITY_0:
        p = 0;
        q = 1;
        m = i + 2;
        break;
    case RAID_LAYOUT_PARITY_N:
        p = data;
        q = data + 1;
        m = i;
        break;
    case RAID_LAYOUT_RAID6_LA_6:
    case RAID_LAYOUT_RAID6_RA_6:
    case RAID_LAYOUT_RAID6_LS_6:
    case RAID_LAYOUT_RAID6_RS_6: {
        // raid5 layouts over the first n - 1 members, Q on the last one.
        const uint32_t u = static_cast<uint32_t>(t % (n - 1));
        const bool left = layout == RAID_LAYOUT_RAID6_LA_6 || layout == RAID_LAYOUT_RAID6_LS_6;
        const bool sym = layout == RAID_LAYOUT_RAID6_LS_6 || layout == RAID_LAYOUT_RAID6_RS_6;
        p = left ? data - u : u;
        m = sym ? (p + 1 + i) % (n - 1) : (i >= p ? i + 1 : i);
        q = n - 1;
        break;
    }
    case RAID_LAYOUT_PARITY_0_6:
        p = 0;
        m = i + 1;
        q = n - 1;
        break;
    default:
        return false;
    }
    *pl = {static_cast<int32_t>(p), static_cast<int32_t>(q), static_cast<int32_t>(m)};
    return true;
}

} // namespace

// The place functions fail only on an unknown layout, so mapping row 0, index 0 of a minimal set
// (3 members for raid5, 4 for raid6) tests only whether the layout is known.
bool raid_parity_layout_ok(int32_t level, int32_t layout) noexcept {
    parity_place pl{};
    if (level == 4) return true;
    if (level == 5) return place5(layout, 3, 0, 0, &pl);
    if (level == 6) return place6(layout, 4, 0, 0, &pl);
    return false;
}

int raid_parity_map(int32_t level, int32_t layout, uint32_t n, uint64_t c, uint64_t s,
                    raid_stripe_pos *out) noexcept {
    const uint32_t parity = level == 6 ? 2 : 1;
    // A chunk of 0 would divide by zero, and n at or below the parity count leaves no data member.
    if (c == 0 || n <= parity) return -1;
    const uint32_t data = n - parity;
    // For example, level 5, n=4, c=128, s=1000 gives chunk 7, row t=2 and index i=1, so the member
    // sector is 2*128+104=360 with 24 sectors left in the chunk.
    const uint64_t chunk_no = s / c;
    const uint64_t t = chunk_no / data;
    const uint32_t i = static_cast<uint32_t>(chunk_no % data);
    parity_place pl{};
    if (level == 4) {
        // md's raid4 keeps parity on the last member whatever the layout says.
        pl = {static_cast<int32_t>(data), -1, static_cast<int32_t>(i)};
    } else if (level == 5) {
        if (!place5(layout, n, t, i, &pl)) return -1;
    } else if (level == 6) {
        if (n < 3 || !place6(layout, n, t, i, &pl)) return -1;
    } else {
        return -1;
    }
    out->member = pl.member;
    out->p = pl.p;
    out->q = pl.q;
    out->sector = t * c + s % c;
    out->left = c - s % c;
    return 0;
}

// The walk starts at k=1, so Q itself is never counted. The result is -1 when member is P, Q or
// not below n. For example, n=5, P=3, Q=4 gives members 0, 1 and 2 indexes 0, 1 and 2.
int raid6_syndrome_index(uint32_t n, int32_t member, int32_t p, int32_t q) noexcept {
    int idx = 0;
    for (uint32_t k = 1; k < n; k++) {
        const int32_t d = static_cast<int32_t>((static_cast<uint32_t>(q) + k) % n);
        if (d == p) continue;
        if (d == member) return idx;
        idx++;
    }
    return -1;
}

int raid10_geo_init(raid10_geo *geo, uint32_t n, uint64_t chunk, int32_t layout,
                    uint64_t dev_sectors) noexcept {
    // Near copies sit in the low byte and far copies in the next byte. Any variant bit or a
    // negative word is refused, and the total copies must lie between 2 and n.
    const uint32_t near = static_cast<uint32_t>(layout & RAID10_NEAR_MASK);
    const uint32_t far = static_cast<uint32_t>((layout >> RAID10_FAR_SHIFT) & 0xff);
    const uint64_t copies = static_cast<uint64_t>(near) * far;
    if ((layout >> RAID10_VARIANT_SHIFT) != 0 || layout < 0 || copies < 2 || copies > n ||
        chunk == 0)
        return -1;
    geo->n = n;
    geo->near = near;
    geo->far = far;
    geo->offset = (layout & RAID10_OFFSET_FLAG) != 0;
    geo->chunk = chunk;
    // md's sizing: chunks per member, a far section each, the chunks the set holds, then the
    // used chunks per member rounded up; far sections are that divided by the far copies.
    const uint64_t set_chunks = dev_sectors / chunk / far * n / near;
    const uint64_t used = (set_chunks * copies + n - 1) / n;
    // With offset, a far copy sits one chunk row below its source; otherwise each far section
    // spans used/far chunks.
    geo->stride = geo->offset ? chunk : used / far * chunk;
    geo->size = set_chunks * chunk;
    return 0;
}

void raid10_map(const raid10_geo &geo, uint64_t s, int32_t *member, uint64_t *sector,
                uint64_t *left) noexcept {
    // Each chunk takes near consecutive slots across the members. For example, near 2, n=4 and
    // chunk 3 give slot 6, so row 1 on member 2. With offset, rows are spaced far apart to leave
    // room for the far copies.
    const uint64_t slot = s / geo.chunk * geo.near; // first copy's place in the near order
    uint64_t row = slot / geo.n;
    if (geo.offset) row *= geo.far;
    *member = static_cast<int32_t>(slot % geo.n);
    *sector = row * geo.chunk + s % geo.chunk;
    *left = geo.chunk - s % geo.chunk;
}

void raid10_copy(const raid10_geo &geo, int32_t member, uint64_t sector, uint32_t k,
                 int32_t *copy_member, uint64_t *copy_sector) noexcept {
    // k counts far copies fastest. A near copy moves to the following member and, past the last
    // one, to the next chunk row. A far copy then shifts the member by b*near and the sector by
    // b*stride.
    const uint32_t a = k / geo.far; // near copy
    const uint32_t b = k % geo.far; // far copy
    uint32_t d = static_cast<uint32_t>(member) + a;
    uint64_t s = sector;
    if (d >= geo.n) {
        d -= geo.n;
        s += geo.chunk;
    }
    d = static_cast<uint32_t>((d + static_cast<uint64_t>(b) * geo.near) % geo.n);
    s += b * geo.stride;
    *copy_member = static_cast<int32_t>(d);
    *copy_sector = s;
}

// Each pass takes the members whose chunk-rounded size exceeds the current start. The smallest of
// them ends the zone and drops out, so there are at most n zones. For example, sizes 100, 200, 200
// with chunk 10 give zone 0 with 3 members over set sectors 0-300, then zone 1 with members 1 and
// 2 from member sector 100 over set sectors 300-500.
int raid0_zones_build(const uint64_t *sizes, uint32_t n, uint64_t chunk, int32_t layout,
                      raid0_zone *out) noexcept {
    if (chunk == 0 || n == 0 || n > RAID_MAX_DISKS) return -1;
    int32_t nzones = 0;
    uint64_t start = 0, end = 0;
    while (nzones < static_cast<int32_t>(n)) {
        raid0_zone &z = out[nzones];
        z.ndev = 0;
        uint64_t smallest = UINT64_MAX;
        for (uint32_t r = 0; r < n; r++) {
            const uint64_t sz = sizes[r] / chunk * chunk;
            if (sz <= start) continue;
            z.dev[z.ndev++] = static_cast<int32_t>(r);
            smallest = std::min(smallest, sz);
        }
        if (z.ndev == 0) break;
        z.set_start = end;
        end += (smallest - start) * static_cast<uint64_t>(z.ndev);
        z.set_end = end;
        z.dev_start = start;
        start = smallest;
        nzones++;
    }
    if (nzones == 0) return -1;
    // With one zone, or one member past the first zone, both md layouts place alike.
    if (nzones > 1 && out[1].ndev > 1 && layout != RAID_LAYOUT_RAID0_ORIG &&
        layout != RAID_LAYOUT_RAID0_ALT)
        return -1;
    return nzones;
}

int raid0_map(const raid0_zone *zones, int32_t nzones, uint64_t chunk, bool alt, uint64_t s,
              int32_t *member, uint64_t *sector, uint64_t *left) noexcept {
    // Zones follow set order, so the first zone whose end lies past s holds it.
    for (int32_t k = 0; k < nzones; k++) {
        const raid0_zone &z = zones[k];
        if (s >= z.set_end) continue;
        const uint64_t off = s - z.set_start;
        const uint64_t nd = static_cast<uint64_t>(z.ndev);
        // The member sector adds whole rows of nd chunks to the zone's start. For example, in zone
        // 1 above, s=310 gives off=10, so pick 1 (alt) or 31 (orig) selects member 2, and its
        // sector is 100+0*10+0=100.
        const uint64_t pick = (alt ? off : s) / chunk;
        *member = z.dev[pick % nd];
        *sector = z.dev_start + off / (chunk * nd) * chunk + off % chunk;
        *left = chunk - off % chunk;
        return 0;
    }
    return -1;
}
