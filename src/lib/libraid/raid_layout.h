// Geometry of the striped levels as Linux md lays them out: where a set sector lives on the
// members, independent of any open set. The I/O code plans its runs with these calls.
#pragma once

#include <cstdint>

// md's parity-first layout of raid6 with Q on the last member (the other layout numbers are
// in libraid.h).
constexpr int32_t RAID_LAYOUT_PARITY_0_6 = 20;

// Layout word of md raid10: near copies in bits 0-7, far copies in bits 8-15, the offset flag
// in bit 16; bits 17 and up select the far-set variants, which are not supported.
constexpr int32_t RAID10_NEAR_MASK = 0xff;
constexpr int32_t RAID10_FAR_SHIFT = 8;
constexpr int32_t RAID10_OFFSET_FLAG = 1 << 16;
constexpr int32_t RAID10_VARIANT_SHIFT = 17;

// Where one set sector of a parity level lives.
struct raid_stripe_pos {
    int32_t member;  // data member (role)
    int32_t p;       // P parity member
    int32_t q;       // Q parity member, -1 at levels 4 and 5
    uint64_t sector; // member sector of the data, P and Q alike
    uint64_t left;   // sectors from this one to the end of its chunk
};

// Whether md defines the layout for a parity level (4, 5 or 6); level 4 ignores the layout.
bool raid_parity_layout_ok(int32_t level, int32_t layout) noexcept;

// Maps set sector s of a level 4, 5 or 6 set of n members and a chunk of c sectors. -1 for an
// unknown layout or a geometry with no data member.
int raid_parity_map(int32_t level, int32_t layout, uint32_t n, uint64_t c, uint64_t s,
                    raid_stripe_pos *out) noexcept;

// Index of a data member among the Q syndrome's sources: md takes them in physical order,
// starting at the member after Q and skipping P.
int raid6_syndrome_index(uint32_t n, int32_t member, int32_t p, int32_t q) noexcept;

// md raid10 geometry.
struct raid10_geo {
    uint32_t n = 0;      // members
    uint32_t near = 0;   // near copies
    uint32_t far = 0;    // far copies
    bool offset = false; // far copies in the next chunk rows instead of far sections
    uint64_t chunk = 0;  // sectors
    uint64_t stride = 0; // member sectors between far copies
    uint64_t size = 0;   // set sectors the geometry holds
};

// Fills geo from the layout word and the member size md uses (sectors); -1 for a layout md
// would not run (copies below 2 or above n, far-set variants).
int raid10_geo_init(raid10_geo *geo, uint32_t n, uint64_t chunk, int32_t layout,
                    uint64_t dev_sectors) noexcept;

// First copy of set sector s, and the sectors to the end of its chunk.
void raid10_map(const raid10_geo &geo, uint64_t s, int32_t *member, uint64_t *sector,
                uint64_t *left) noexcept;

// Copy k (0 .. near x far - 1, md's order) of the data whose first copy is (member, sector).
void raid10_copy(const raid10_geo &geo, int32_t member, uint64_t sector, uint32_t k,
                 int32_t *copy_member, uint64_t *copy_sector) noexcept;

// md raid0 zones over each role's size (sectors, rounded down to the chunk here): zone z
// stripes the members larger than the zone's start. Fills up to n zones of out; the zone
// count, or -1 when several zones need a layout md does not define for them (0 is ambiguous
// between kernels) or nothing is left.
struct raid0_zone;
int raid0_zones_build(const uint64_t *sizes, uint32_t n, uint64_t chunk, int32_t layout,
                      raid0_zone *out) noexcept;

// Maps s over the zones; alt picks the member by the chunk within the zone (md's alternate
// layout) instead of the set's chunk. -1 beyond the last zone.
int raid0_map(const raid0_zone *zones, int32_t nzones, uint64_t chunk, bool alt, uint64_t s,
              int32_t *member, uint64_t *sector, uint64_t *left) noexcept;
