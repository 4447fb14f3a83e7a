// Reading Linux md superblocks: the probe of versions 1.2, 1.1, 1.0 and 0.90 on every present
// member, the kind of superblock the members agree on, and the set's geometry and role map
// taken from what they say.
#include "libraid/mdadm.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/utils/url_parser.h"
#include "libraid/libraid.h"
#include "libraid/raid_internal.h"
#include "libraid/raid_set_state.h"

namespace {

// Why a member's probe found no superblock to load, for the refusal that names the member: the
// first position holding md's magic, and what kept it from loading (empty when no position
// held the magic).
struct probe_refusal {
    const char *version = nullptr;
    uint64_t off = 0;
    char why[160] = "";
    // The first position that could not be read (its version, NULL when every read passed),
    // and the member's error there.
    const char *unread = nullptr;
    uint64_t unread_off = 0;
    verr_info unread_err{};
};

// Sectors are counted in 64 bits; a product or sum that does not fit lies beyond any device.
bool sectors_to_bytes(uint64_t sectors, uint64_t *bytes) {
    return !__builtin_mul_overflow(sectors, uint64_t{RAID_SECTOR_SIZE}, bytes);
}

// Whether the data area a superblock at byte sb_off of a member of dev_bytes gives the set lies
// inside the member and clear of the MD_SB_BYTES read and written there (0.90: the whole
// reserved area), as md's loaders require: 1.1 and 1.2 data start at or after that area's end,
// 1.0 and 0.90 data end at or before the superblock. The area is data_offset to data_offset +
// data_size (0.90: the room before the superblock); the per-member size, which every level but
// linear and raid0 maps onto each member, must not exceed data_size. false with why filled.
bool data_area_clear(const md_probe_info &pi, uint64_t sb_off, uint64_t dev_bytes, char *why,
                     size_t why_size) {
    const uint64_t dev_sectors = dev_bytes / RAID_SECTOR_SIZE;
    const bool before = pi.meta == RAID_META_10 || pi.meta == RAID_META_090;
    const uint64_t sb_sectors =
        (pi.meta == RAID_META_090 ? uint64_t{MD_SB090_RESERVED} : uint64_t{MD_SB_BYTES}) /
        RAID_SECTOR_SIZE;
    const uint64_t sb_first = sb_off / RAID_SECTOR_SIZE;
    uint64_t data_end = 0, data_bytes = 0;
    if (__builtin_add_overflow(pi.data_offset, pi.data_size, &data_end) ||
        !sectors_to_bytes(data_end, &data_bytes)) {
        snprintf(why, why_size,
                 "whose data area lies beyond any device (data offset %llu, data size %llu "
                 "sectors)",
                 static_cast<unsigned long long>(pi.data_offset),
                 static_cast<unsigned long long>(pi.data_size));
        return false;
    }
    const bool maps_size = pi.level != RAID_LEVEL_LINEAR && pi.level != RAID_LEVEL_0;
    if (maps_size && pi.size > pi.data_size) {
        if (pi.meta == RAID_META_090)
            snprintf(why, why_size,
                     "whose used size (size field, %llu KiB) exceeds the room before it (%llu "
                     "KiB)",
                     static_cast<unsigned long long>(pi.size / 2),
                     static_cast<unsigned long long>(pi.data_size / 2));
        else
            snprintf(why, why_size,
                     "whose size (%llu sectors) exceeds its data size (%llu sectors)",
                     static_cast<unsigned long long>(pi.size),
                     static_cast<unsigned long long>(pi.data_size));
        return false;
    }
    if (data_end > dev_sectors) {
        snprintf(why, why_size,
                 "whose data area runs past the member's end (data sectors %llu to %llu, member "
                 "of %llu sectors)",
                 static_cast<unsigned long long>(pi.data_offset),
                 static_cast<unsigned long long>(data_end),
                 static_cast<unsigned long long>(dev_sectors));
        return false;
    }
    if (before ? data_end <= sb_first : pi.data_offset >= sb_first + sb_sectors) return true;
    snprintf(why, why_size,
             "whose data area is not clear of it (data sectors %llu to %llu, superblock sectors "
             "%llu to %llu)",
             static_cast<unsigned long long>(pi.data_offset),
             static_cast<unsigned long long>(data_end), static_cast<unsigned long long>(sb_first),
             static_cast<unsigned long long>(sb_first + sb_sectors));
    return false;
}

// The kinds of superblock, in the order the probe tries them.
constexpr size_t MD_KINDS = 4;

struct md_kind {
    int64_t off; // byte position on the member (-1: the member has no room for it)
    int32_t meta;
    const char *version;
};

std::array<md_kind, MD_KINDS> probe_order(uint64_t dev_bytes) {
    return {{
        {MD_SB12_OFFSET, RAID_META_12, "1.2"},
        {0, RAID_META_11, "1.1"},
        {md_sb10_offset(dev_bytes), RAID_META_10, "1.0"},
        {md_sb090_offset(dev_bytes), RAID_META_090, "0.90"},
    }};
}

const char *kind_version(size_t k) {
    return probe_order(0)[k].version;
}

// What the probe found on one member under every kind: the superblocks that pass, and when
// none does, why (for the refusal that names the member).
struct member_probe {
    bool passed[MD_KINDS] = {};
    md_probe_info info[MD_KINDS] = {};
    int32_t first = -1;         // the first kind in probe order that passed
    int32_t rc = MD_SB_INVALID; // when none passed: MD_SB_NOT_MEMBER or MD_SB_INVALID
    uint32_t outside = 0;       // MD_SB_NOT_MEMBER: the role word of that sound superblock
    probe_refusal refusal;
};

// read(buf, off) reads MD_SB_BYTES at a byte position of the member into buf: true on a whole
// read, else false with *refusal's unread_err filled. Every kind is tried, each read into its
// own MD_SB_BYTES of bufs (MD_KINDS of them); 0 when at least one passed (mp->first the first),
// else mp->rc: MD_SB_NOT_MEMBER with mp->outside the role word of a sound superblock of a
// device outside the set's roles, or MD_SB_INVALID with mp->refusal saying why the first
// superblock found does not load.
template <typename Read>
int32_t probe_with(Read read, uint64_t dev_bytes, member_probe *mp, uint8_t *bufs) {
    const std::array<md_kind, MD_KINDS> order = probe_order(dev_bytes);
    probe_refusal *refusal = &mp->refusal;
    for (size_t k = 0; k < MD_KINDS; k++) {
        const md_kind &c = order[k];
        uint8_t *buf = bufs + k * MD_SB_BYTES;
        if (c.off < 0 || static_cast<uint64_t>(c.off) + MD_SB_BYTES > dev_bytes) continue;
        if (!read(buf, static_cast<uint64_t>(c.off))) {
            if (!refusal->unread) {
                refusal->unread = c.version;
                refusal->unread_off = static_cast<uint64_t>(c.off);
            }
            continue;
        }
        md_probe_info found{};
        const char *why = nullptr;
        int32_t rc = c.meta == RAID_META_090 ? md_sb090_check(buf, MD_SB_BYTES, &found, &why)
                                             : md_sb1_check(buf, MD_SB_BYTES, &found, &why);
        // A 1.x superblock records where it lies; md's loader refuses one found elsewhere (an
        // image in a set's data lies shifted by the set's data offset).
        if (rc != MD_SB_INVALID && c.meta != RAID_META_090 &&
            md_le64(buf + MD_SB1_SUPER_OFFSET) != static_cast<uint64_t>(c.off) / RAID_SECTOR_SIZE) {
            rc = MD_SB_INVALID;
            why = "super_offset is not where it lies";
        }
        if (rc == MD_SB_NOT_MEMBER && mp->rc == MD_SB_INVALID) {
            mp->rc = MD_SB_NOT_MEMBER;
            mp->outside = static_cast<uint32_t>(found.role);
        }
        char area[sizeof refusal->why];
        if (rc == 0) {
            if (c.meta != RAID_META_090) found.meta = c.meta;
            found.sb_offset = static_cast<uint64_t>(c.off);
            // md gives a 0.90 member everything before its superblock: linear and raid0 use
            // all of it, the other levels the used size within it.
            if (c.meta == RAID_META_090) found.data_size = found.sb_offset / RAID_SECTOR_SIZE;
            if (data_area_clear(found, found.sb_offset, dev_bytes, area, sizeof area)) {
                mp->passed[k] = true;
                mp->info[k] = found;
                if (mp->first < 0) mp->first = static_cast<int32_t>(k);
                continue;
            }
        }
        // The first superblock found that does not load says why.
        if ((rc == 0 || why) && !refusal->version) {
            refusal->version = c.version;
            refusal->off = static_cast<uint64_t>(c.off);
            if (rc == 0)
                snprintf(refusal->why, sizeof refusal->why, "%s", area);
            else
                snprintf(refusal->why, sizeof refusal->why, "that md would not load (%s)", why);
        }
    }
    if (mp->first >= 0) mp->rc = 0;
    return mp->rc;
}

// Bytes a superblock of this version holds at its position (0.90: its reserved area).
uint64_t sb_area_bytes(int32_t meta) {
    return meta == RAID_META_090 ? uint64_t{MD_SB090_RESERVED} : uint64_t{MD_SB_BYTES};
}

// Whether the superblock inner lies inside the data area that outer gives the same member:
// then its bytes are outer's data, which a client may fill with anything.
bool lies_in_data(const md_probe_info &outer, const md_probe_info &inner) {
    const uint64_t first = outer.data_offset * RAID_SECTOR_SIZE;
    const uint64_t end = (outer.data_offset + outer.data_size) * RAID_SECTOR_SIZE;
    return inner.sb_offset >= first && inner.sb_offset + sb_area_bytes(inner.meta) <= end;
}

// Whether every present member carries a superblock of kind k of one set: the same uuid and
// geometry, and each its own role (two members that claim one role hold copies of one
// superblock, as a mirror makes of one its data holds, whatever events each copy kept).
bool kind_agrees(const std::vector<const member_probe *> &present, size_t k) {
    for (const member_probe *m : present)
        if (!m->passed[k]) return false;
    const md_probe_info &a = present[0]->info[k];
    for (size_t i = 0; i < present.size(); i++) {
        const md_probe_info &b = present[i]->info[k];
        if (std::memcmp(a.uuid, b.uuid, sizeof a.uuid) != 0 || a.level != b.level ||
            a.layout != b.layout || a.raid_disks != b.raid_disks || a.chunk != b.chunk ||
            a.size != b.size)
            return false;
        for (size_t j = 0; j < i; j++) {
            const md_probe_info &c = present[j]->info[k];
            if (c.role == b.role) return false;
        }
    }
    return true;
}

// Chooses the kind of superblock that makes the set of the present members (their probes):
// the kind under which they all agree (kind_agrees). A lone member agrees with itself under
// every kind it carries: there a superblock lying in the data area of another that does not lie
// in its own is that other's data. When no kind agrees, the kind most members carry is taken
// (the first in probe order among equals), so that the members that do not fit it are refused
// as such. 0 with *kind set (-1 when no member carries a superblock that passes); -1 with why
// filled when two kinds each make a whole set and nothing on the members tells which is the
// set and which is data.
int32_t choose_kind(const std::vector<const member_probe *> &present, int32_t *kind, char *why,
                    size_t why_size) {
    *kind = -1;
    if (present.empty()) return 0;
    std::vector<size_t> agreed;
    for (size_t k = 0; k < MD_KINDS; k++)
        if (kind_agrees(present, k)) agreed.push_back(k);
    if (agreed.size() > 1 && present.size() == 1) {
        const member_probe &m = *present[0];
        std::vector<size_t> outer;
        for (size_t b : agreed) {
            bool is_data = false;
            for (size_t a : agreed)
                is_data = is_data || (a != b && lies_in_data(m.info[a], m.info[b]) &&
                                      !lies_in_data(m.info[b], m.info[a]));
            if (!is_data) outer.push_back(b);
        }
        // Superblocks that each lie in another's data alone (a ring of them) leave none: that
        // is refused like two whole sets.
        if (!outer.empty()) agreed = outer;
    }
    if (agreed.size() == 1) {
        *kind = static_cast<int32_t>(agreed[0]);
        return 0;
    }
    if (agreed.empty()) {
        size_t best = 0;
        for (size_t k = 0; k < MD_KINDS; k++) {
            size_t n = 0;
            for (const member_probe *m : present)
                n += m->passed[k] ? 1 : 0;
            if (n > best) {
                best = n;
                *kind = static_cast<int32_t>(k);
            }
        }
        return 0;
    }
    // Two kinds (or more) each make a whole set: say what tells them apart.
    size_t len = 0;
    auto add = [&](const char *fmt, auto... args) {
        if (len < why_size) {
            const int n = snprintf(why + len, why_size - len, fmt, args...);
            if (n > 0) len += static_cast<size_t>(n);
        }
    };
    add("md superblocks of %zu kinds each make a whole set of these members:", agreed.size());
    for (size_t i = 0; i < agreed.size(); i++) {
        const md_probe_info &pi = present[0]->info[agreed[i]];
        add("%s %s at byte %llu (set uuid %s, created %llu, events %llu)", i ? " and" : "",
            kind_version(agreed[i]), static_cast<unsigned long long>(pi.sb_offset),
            raid_set_uuid_text(pi.uuid).c_str(), static_cast<unsigned long long>(pi.ctime),
            static_cast<unsigned long long>(pi.events));
    }
    if (present.size() == 1 && agreed.size() == 2) {
        const member_probe &m = *present[0];
        const bool mutual = lies_in_data(m.info[agreed[0]], m.info[agreed[1]]) &&
                            lies_in_data(m.info[agreed[1]], m.info[agreed[0]]);
        add(mutual ? "; each lies in the data area the other gives"
                   : "; neither lies in the data area the other gives");
    }
    add("; one set's data may hold the other's superblock, and which is which is not guessed");
    return -1;
}

// Why a sound superblock gives its device no role in the set, for the refusal.
const char *outside_text(uint32_t role, char *buf, size_t size) {
    switch (role) {
    case MD_ROLE_SPARE:
        return "is a spare";
    case MD_ROLE_FAULTY:
        return "is marked faulty";
    case MD_ROLE_JOURNAL:
        return "is a journal";
    default:
        snprintf(buf, size, "is a spare (role %u beyond the set's roles)", role);
        return buf;
    }
}

// A feature of a 1.x member the service does not implement, named for the refusal (nullptr
// when there is none). A write-intent bitmap needs nothing: every write of the set raises the
// superblocks' events past the bitmap's, which md then takes as out of date and answers with a
// full resync; a member being rebuilt is left out of the set instead (its data is current
// only below its recovery offset).
const char *unsupported_feature(uint32_t features) {
    if (features &
        (MD_FEATURE_RESHAPE_ACTIVE | MD_FEATURE_RESHAPE_BACKWARDS | MD_FEATURE_NEW_OFFSET))
        return "an mdadm reshape in progress";
    if (features & MD_FEATURE_BAD_BLOCKS) return "an mdadm bad-block log with entries";
    if (features & MD_FEATURE_REPLACEMENT) return "an mdadm replacement of another member";
    if (features & MD_FEATURE_CLUSTERED) return "an mdadm clustered set";
    if (features & MD_FEATURE_JOURNAL) return "an mdadm write journal";
    if (features & (MD_FEATURE_PPL | MD_FEATURE_MULTIPLE_PPLS))
        return "an mdadm partial parity log";
    return nullptr;
}

// One member's superblock into the set (the first present member, first_slot, sets the
// geometry).
int32_t apply_probe_info(raid_ctx *ctx, int32_t slot, int32_t first_slot, const md_probe_info &pi) {
    verr_info *errp = raid_errp(ctx);
    const bool first = slot == first_slot;
    if (first) {
        ctx->meta = pi.meta;
        ctx->level = pi.level;
        ctx->layout = pi.layout;
        ctx->ndisks = pi.raid_disks;
        ctx->chunk = pi.chunk;
        ctx->mdadm_sb_size = pi.size;
        log_dbg(RAID_TAG, "level=%d layout=%d chunk=%d size=%lld ndisks=%d metadata=%d.%d",
                ctx->level, ctx->layout, ctx->chunk, static_cast<long long>(ctx->mdadm_sb_size),
                ctx->ndisks, ctx->meta / 10, ctx->meta % 10);
    } else {
        // md assembles a set from the members that carry its uuid: a member of another set,
        // even of the same geometry, would take writes that its own set's members never see.
        if (std::memcmp(pi.uuid, ctx->set_uuid, sizeof(ctx->set_uuid)) != 0) {
            char shown[URL_BUF_SIZE], first_shown[URL_BUF_SIZE];
            VERR_SET(errp, VERR_INVALID_PARAMETER,
                     "member [%s] belongs to another md set (uuid %s) than member [%s] (uuid %s): "
                     "a set is assembled from its own members only",
                     raid_safe_name(raid_member_str(ctx, slot), shown),
                     raid_set_uuid_text(pi.uuid).c_str(),
                     raid_safe_name(raid_member_str(ctx, first_slot), first_shown),
                     raid_set_uuid_text(ctx->set_uuid).c_str());
            log_err(RAID_TAG, "%s", verr_info_str(errp));
            return -1;
        }
        const char *mismatch = nullptr;
        if (pi.meta != ctx->meta)
            mismatch = "mdadm metadata version not match";
        else if (pi.level != ctx->level)
            mismatch = "mdadm level not match";
        else if (pi.layout != ctx->layout)
            mismatch = "mdadm layout not match";
        else if (pi.raid_disks != ctx->ndisks)
            mismatch = "mdadm ndisks not match";
        else if (pi.chunk != ctx->chunk)
            mismatch = "mdadm chunk not match";
        else if (pi.size != ctx->mdadm_sb_size)
            mismatch = "mdadm sb size not match";
        if (mismatch) {
            VERR_SET(errp, VERR_INVALID_PARAMETER, "%s", mismatch);
            return -1;
        }
    }
    if (first) std::memcpy(ctx->set_uuid, pi.uuid, sizeof(ctx->set_uuid));
    return 0;
}

// Maps a current member's role to its slot.
int32_t map_role(raid_ctx *ctx, int32_t slot, const md_probe_info &pi) {
    verr_info *errp = raid_errp(ctx);
    raid_disk &d = ctx->disk[slot];
    d.offset = pi.data_offset;
    d.blocks = pi.data_size;
    d.sb_role = pi.role;
    d.sb_offset = pi.sb_offset;
    d.sb_clean = pi.clean;
    d.sb_events = pi.events;
    d.sb_resync_from = pi.resync_from;
    if (ctx->disk[pi.role].map >= 0) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "mdadm role %d claimed by disks %d and %d", pi.role,
                 ctx->disk[pi.role].map, slot);
        return -1;
    }
    ctx->disk[pi.role].map = slot;
    log_dbg(RAID_TAG, "idx=%d meta=%d.%d sb_off=%lld off=%lld size=%lld dev=%u -> role=%d", slot,
            pi.meta / 10, pi.meta % 10, static_cast<long long>(pi.sb_offset),
            static_cast<long long>(pi.data_offset), static_cast<long long>(pi.data_size),
            pi.dev_number, pi.role);
    return 0;
}

// The first other present member whose superblock, with as many events as slot's or more, does
// not list slot's role in service (it recorded it faulty): -1 when none does. As in md, the
// freshest superblocks decide the roles, whatever a member says of itself: a member that left
// service is recorded faulty on the others, and a later superblock write that reached it
// anyway (at the same events) must not bring it back.
int32_t recorded_out_by(const raid_ctx *ctx, int32_t slot, const std::vector<md_probe_info> &found,
                        const std::vector<std::vector<uint8_t>> &sbs) {
    const md_probe_info &pi = found[static_cast<size_t>(slot)];
    for (size_t j = 0; j < sbs.size(); j++) {
        if (static_cast<int32_t>(j) == slot || sbs[j].empty() || found[j].events < pi.events)
            continue;
        if (!md_sb_role_active(sbs[j].data(), ctx->meta, pi.dev_number, pi.role))
            return static_cast<int32_t>(j);
    }
    return -1;
}

// Probes the open member of a slot through the set's read operation (as probe_with).
int32_t probe_member(raid_ctx *ctx, int32_t slot, member_probe *mp, uint8_t *bufs) {
    void *h = ctx->disk[slot].h;
    probe_refusal *refusal = &mp->refusal;
    auto read = [&](uint8_t *out, uint64_t off) {
        const int32_t got = ctx->ops.pread(h, out, MD_SB_BYTES, static_cast<int64_t>(off));
        if (got == static_cast<int32_t>(MD_SB_BYTES)) return true;
        if (refusal->unread) return false; // the first failure is the one reported
        verr_info_clear(&refusal->unread_err);
        if (got < 0) ctx->ops.copy_error(h, &refusal->unread_err);
        if (got >= 0 || !refusal->unread_err.msg[0])
            VERR_SET(&refusal->unread_err, VERR_DEV_IO_ERROR,
                     "partial read: expected %d bytes, got %d bytes", static_cast<int>(MD_SB_BYTES),
                     static_cast<int>(got));
        return false;
    };
    return probe_with(read, ctx->disk[slot].blocks * RAID_SECTOR_SIZE, mp, bufs);
}

// The probes of every listed member (absent ones untouched) and the kind chosen for the set.
struct set_probe {
    std::vector<member_probe> members;
    std::vector<uint8_t> bufs; // MD_KINDS superblocks of MD_SB_BYTES per member
    int32_t kind = -1;
    char why[1024] = "";

    // The superblock member slot contributes: of the chosen kind when it has one, else the
    // first that passed (which the set then refuses as not matching); NULL when none passed.
    const md_probe_info *info(int32_t slot) const {
        const member_probe &m = members[static_cast<size_t>(slot)];
        const int32_t k = kind >= 0 && m.passed[kind] ? kind : m.first;
        return k < 0 ? nullptr : &m.info[k];
    }
    const uint8_t *sb(int32_t slot) const {
        const member_probe &m = members[static_cast<size_t>(slot)];
        const int32_t k = kind >= 0 && m.passed[kind] ? kind : m.first;
        return bufs.data() +
               (static_cast<size_t>(slot) * MD_KINDS + static_cast<size_t>(k)) * MD_SB_BYTES;
    }
};

// Probes every present member of ctx and chooses the set's kind (choose_kind): 0, or -1 with
// sp->why filled when the choice is refused.
int32_t probe_set(raid_ctx *ctx, set_probe *sp) {
    const int32_t listed = std::min<int32_t>(ctx->ndisks, RAID_MAX_DISKS);
    sp->members.assign(static_cast<size_t>(listed), member_probe{});
    sp->bufs.assign(static_cast<size_t>(listed) * MD_KINDS * MD_SB_BYTES, 0);
    std::vector<const member_probe *> present;
    for (int32_t i = 0; i < listed; i++) {
        if (!ctx->disk[i].h) continue;
        const uint64_t dev_bytes = ctx->disk[i].blocks * RAID_SECTOR_SIZE;
        log_dbg(RAID_TAG, "mdadm probe idx=%d dev_bytes=%lld sb90_off=%lld sb10_off=%lld", i,
                static_cast<long long>(dev_bytes),
                static_cast<long long>(md_sb090_offset(dev_bytes)),
                static_cast<long long>(md_sb10_offset(dev_bytes)));
        member_probe &m = sp->members[static_cast<size_t>(i)];
        probe_member(ctx, i, &m, sp->bufs.data() + static_cast<size_t>(i) * MD_KINDS * MD_SB_BYTES);
        present.push_back(&m);
    }
    const int32_t rc = choose_kind(present, &sp->kind, sp->why, sizeof sp->why);
    if (rc == 0 && sp->kind >= 0)
        log_dbg(RAID_TAG, "mdadm superblock kind %s of %zu present members",
                kind_version(static_cast<size_t>(sp->kind)), present.size());
    return rc;
}

// Closes a member the set leaves out: its role stays missing.
void close_left_out(raid_ctx *ctx, int32_t slot) {
    raid_disk &d = ctx->disk[slot];
    ctx->ops.close(d.h);
    d.h = nullptr;
    d.sb_role = -1;
}

// Closes a member whose superblock is older than the set's newest: it is never read, copied
// from or given the set's marks, and its own superblock keeps what it says.
void leave_out_stale(raid_ctx *ctx, int32_t slot, const md_probe_info &pi, uint64_t newest) {
    char shown[URL_BUF_SIZE];
    log_warn(RAID_TAG,
             "member [%s] role %d is out of date (events %llu, the set's %llu): left out of the "
             "set",
             raid_safe_name(raid_member_str(ctx, slot), shown), pi.role,
             static_cast<unsigned long long>(pi.events), static_cast<unsigned long long>(newest));
    close_left_out(ctx, slot);
}

// Closes a member that another member's superblock, as fresh as its own, records out of service.
void leave_out_recorded(raid_ctx *ctx, int32_t slot, const md_probe_info &pi, int32_t by,
                        uint64_t by_events) {
    char shown[URL_BUF_SIZE], by_shown[URL_BUF_SIZE];
    log_warn(RAID_TAG,
             "member [%s] role %d is recorded faulty by member [%s] (events %llu, its own %llu): "
             "left out of the set",
             raid_safe_name(raid_member_str(ctx, slot), shown), pi.role,
             raid_safe_name(raid_member_str(ctx, by), by_shown),
             static_cast<unsigned long long>(by_events),
             static_cast<unsigned long long>(pi.events));
    close_left_out(ctx, slot);
}

// Closes a member whose superblock says it is being rebuilt: md does not take its data as
// current above the recovery offset, so it is never read; its role stays missing, which the
// set's next marks record on the other members.
void leave_out_rebuilding(raid_ctx *ctx, int32_t slot, const md_probe_info &pi) {
    char shown[URL_BUF_SIZE];
    log_warn(RAID_TAG,
             "member [%s] role %d is being rebuilt (recovery offset %llu of %llu sectors): left "
             "out of the set",
             raid_safe_name(raid_member_str(ctx, slot), shown), pi.role,
             static_cast<unsigned long long>(pi.recovery_offset),
             static_cast<unsigned long long>(pi.data_size));
    close_left_out(ctx, slot);
}

} // namespace

uint32_t md_sb1_csum(const uint8_t *sb, uint32_t max_dev) noexcept {
    uint32_t size = MD_SB1_ROLES_OFF + 2 * max_dev;
    uint64_t sum = 0;
    uint32_t i = 0;
    for (; i + 4 <= size; i += 4) {
        if (i == MD_SB1_CSUM) continue; // taken as 0
        sum += md_le32(sb + i);
    }
    if (size - i == 2) sum += md_le16(sb + i);
    return static_cast<uint32_t>((sum & 0xFFFFFFFFu) + (sum >> 32));
}

int32_t md_sb1_check(const uint8_t *sb, size_t len, md_probe_info *info,
                     const char **why) noexcept {
    if (len < MD_SB_BYTES || md_le32(sb + MD_SB1_MAGIC) != MD_SB_MAGIC) return MD_SB_INVALID;
    const char *fault = nullptr;
    auto refuse = [&](const char *what) {
        if (why) *why = what;
        return MD_SB_INVALID;
    };
    if (md_le32(sb + MD_SB1_MAJOR) != 1) return refuse("major version not 1");
    uint32_t raid_disks = md_le32(sb + MD_SB1_RAID_DISKS);
    uint32_t max_dev = md_le32(sb + MD_SB1_MAX_DEV);
    uint32_t dev_number = md_le32(sb + MD_SB1_DEV_NUMBER);
    const uint32_t features = md_le32(sb + MD_SB1_FEATURE_MAP);
    if (raid_disks < 1 || raid_disks > RAID_MAX_DISKS)
        fault = "raid_disks not 1 to 128";
    else if (max_dev < 1 || max_dev > MD_SB1_MAX_DEV_LIMIT || dev_number >= max_dev)
        fault = "max_dev not 1 to 1920 or dev_number not below it";
    else if (features & ~MD_FEATURE_ALL)
        fault = "feature bits md does not know";
    else if (md_sb1_csum(sb, max_dev) != md_le32(sb + MD_SB1_CSUM))
        fault = "checksum does not match";
    else if (static_cast<int32_t>(md_le32(sb + MD_SB1_CHUNK)) < 0)
        fault = "negative chunk size";
    if (fault) return refuse(fault);
    uint16_t role = md_le16(sb + MD_SB1_ROLES_OFF + 2 * dev_number);
    if (role >= raid_disks) { // spare, faulty, journal or out of range
        info->role = role;
        return MD_SB_NOT_MEMBER;
    }
    info->meta = RAID_META_12;
    info->level = static_cast<int32_t>(md_le32(sb + MD_SB1_LEVEL));
    info->layout = static_cast<int32_t>(md_le32(sb + MD_SB1_LAYOUT));
    info->raid_disks = static_cast<int32_t>(raid_disks);
    info->chunk = static_cast<int32_t>(md_le32(sb + MD_SB1_CHUNK));
    info->role = role;
    info->dev_number = dev_number;
    info->size = md_le64(sb + MD_SB1_SIZE);
    info->data_offset = md_le64(sb + MD_SB1_DATA_OFFSET);
    info->data_size = md_le64(sb + MD_SB1_DATA_SIZE);
    info->resync_from = md_le64(sb + MD_SB1_RESYNC_OFFSET);
    info->clean = info->resync_from == MD_SB1_RESYNC_DONE;
    info->events = md_le64(sb + MD_SB1_EVENTS);
    std::memcpy(info->uuid, sb + MD_SB1_SET_UUID, sizeof(info->uuid));
    info->features = features;
    info->recovery_offset = md_le64(sb + MD_SB1_RECOVERY_OFFSET);
    info->ctime = md_le64(sb + MD_SB1_CTIME) & 0xFFFFFFFFFFu; // 40 bits of seconds
    return 0;
}

int32_t md_sb090_check(const uint8_t *sb, size_t len, md_probe_info *info,
                       const char **why) noexcept {
    if (len < MD_SB_BYTES || md_le32(sb + MD_SB090_MAGIC) != MD_SB_MAGIC) return MD_SB_INVALID;
    auto refuse = [&](const char *what) {
        if (why) *why = what;
        return MD_SB_INVALID;
    };
    if (md_le32(sb + MD_SB090_MINOR_OFF) != MD_SB090_MINOR) return refuse("minor version not 90");
    uint32_t raid_disks = md_le32(sb + MD_SB090_RAID_DISKS);
    if (raid_disks < 1 || raid_disks > RAID_MAX_DISKS) return refuse("raid_disks not 1 to 128");
    // md's loader refuses a 0.90 superblock whose checksum does not match.
    if (md_sb090_csum(sb) != md_le32(sb + MD_SB090_CSUM)) return refuse("checksum does not match");
    // The member's own descriptor says which role it plays; spares lie beyond raid_disks.
    uint32_t role = md_le32(sb + MD_SB090_THIS_DISK + MD_SB090_DESC_RAID_DISK);
    if (role >= raid_disks) {
        info->role = MD_ROLE_SPARE;
        return MD_SB_NOT_MEMBER;
    }
    uint32_t chunk_bytes = md_le32(sb + MD_SB090_CHUNK);
    info->meta = RAID_META_090;
    info->level = static_cast<int32_t>(md_le32(sb + MD_SB090_LEVEL));
    info->layout = static_cast<int32_t>(md_le32(sb + MD_SB090_LAYOUT));
    info->raid_disks = static_cast<int32_t>(raid_disks);
    info->chunk = static_cast<int32_t>(chunk_bytes / RAID_SECTOR_SIZE);
    info->role = static_cast<int32_t>(role);
    info->dev_number = role;
    // The used size (KiB), which md maps at levels 1 and above only; the data area is the
    // room before the superblock, which the probe fills in where it knows the position.
    info->size = static_cast<uint64_t>(md_le32(sb + MD_SB090_SIZE)) * 2;
    info->data_size = 0;
    info->data_offset = 0;
    info->clean = (md_le32(sb + MD_SB090_STATE) & MD_SB090_STATE_CLEAN) != 0;
    info->events = static_cast<uint64_t>(md_le32(sb + MD_SB090_EVENTS_HI)) << 32 |
                   md_le32(sb + MD_SB090_EVENTS_LO);
    // Like md, recovery_cp is trusted only when it was written with the superblock's events:
    // else the set was written after the checkpoint and resyncs from the start.
    const uint64_t cp_events = static_cast<uint64_t>(md_le32(sb + MD_SB090_CP_EVENTS_HI)) << 32 |
                               md_le32(sb + MD_SB090_CP_EVENTS_LO);
    const uint32_t cp = md_le32(sb + MD_SB090_RECOVERY_CP);
    info->resync_from = info->clean                 ? MD_SB1_RESYNC_DONE
                        : cp_events != info->events ? 0
                        : cp == ~0u                 ? MD_SB1_RESYNC_DONE
                                                    : cp;
    std::memcpy(info->uuid, sb + MD_SB090_SET_UUID0, 4);
    std::memcpy(info->uuid + 4, sb + MD_SB090_SET_UUID1, 12);
    info->ctime = md_le32(sb + MD_SB090_CTIME);
    return 0;
}

uint32_t md_sb090_csum(const uint8_t *sb) noexcept {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < MD_SB_BYTES; i += 4)
        if (i != MD_SB090_CSUM) sum += md_le32(sb + i);
    return static_cast<uint32_t>((sum & 0xFFFFFFFFu) + (sum >> 32));
}

void md_sb_set_state(uint8_t *sb, int32_t meta, bool clean, uint64_t events,
                     uint64_t now) noexcept {
    md_sb_set_resync(sb, meta, clean ? MD_SB1_RESYNC_DONE : 0, events, now);
}

void md_sb_set_resync(uint8_t *sb, int32_t meta, uint64_t from, uint64_t events,
                      uint64_t now) noexcept {
    const bool clean = from == MD_SB1_RESYNC_DONE;
    if (meta == RAID_META_090) {
        uint32_t state = md_le32(sb + MD_SB090_STATE);
        state = clean ? state | MD_SB090_STATE_CLEAN : state & ~MD_SB090_STATE_CLEAN;
        md_put32(sb + MD_SB090_STATE, state);
        md_put32(sb + MD_SB090_UTIME, static_cast<uint32_t>(now));
        md_put32(sb + MD_SB090_EVENTS_LO, static_cast<uint32_t>(events));
        md_put32(sb + MD_SB090_EVENTS_HI, static_cast<uint32_t>(events >> 32));
        // md trusts recovery_cp only when the checkpoint's events are the superblock's: a set
        // stopped cleanly (in line or at a checkpoint) writes both, an active one neither.
        if (from != 0) {
            md_put32(sb + MD_SB090_CP_EVENTS_LO, static_cast<uint32_t>(events));
            md_put32(sb + MD_SB090_CP_EVENTS_HI, static_cast<uint32_t>(events >> 32));
        }
        md_put32(sb + MD_SB090_RECOVERY_CP,
                 clean ? ~0u : static_cast<uint32_t>(std::min<uint64_t>(from, UINT32_MAX - 1)));
        md_put32(sb + MD_SB090_CSUM, md_sb090_csum(sb));
        return;
    }
    md_put64(sb + MD_SB1_RESYNC_OFFSET, from);
    md_put64(sb + MD_SB1_EVENTS, events);
    md_put64(sb + MD_SB1_UTIME, now & 0xFFFFFFFFFFu); // 40 bits of seconds, no microseconds
    md_put32(sb + MD_SB1_CSUM, md_sb1_csum(sb, md_le32(sb + MD_SB1_MAX_DEV)));
}

void md_sb_mark_faulty(uint8_t *sb, int32_t meta, int32_t role) noexcept {
    if (meta == RAID_META_090) {
        for (uint32_t i = 0; i < MD_SB090_DESCS; i++) {
            uint8_t *desc = sb + MD_SB090_DISKS + i * MD_SB090_DESC_BYTES;
            const uint32_t state = md_le32(desc + MD_SB090_DESC_STATE);
            if (md_le32(desc + MD_SB090_DESC_RAID_DISK) != static_cast<uint32_t>(role) ||
                (state & MD_SB090_DISK_FAULTY) || !(state & MD_SB090_DISK_ACTIVE))
                continue;
            md_put32(desc + MD_SB090_DESC_STATE, MD_SB090_DISK_FAULTY | MD_SB090_DISK_REMOVED);
            // The set's counts follow the descriptor (never below 0).
            for (uint32_t off : {MD_SB090_ACTIVE_DISKS, MD_SB090_WORKING_DISKS}) {
                const uint32_t v = md_le32(sb + off);
                if (v > 0) md_put32(sb + off, v - 1);
            }
            md_put32(sb + MD_SB090_FAILED_DISKS, md_le32(sb + MD_SB090_FAILED_DISKS) + 1);
        }
        return;
    }
    const uint32_t max_dev = std::min<uint32_t>(md_le32(sb + MD_SB1_MAX_DEV), MD_SB1_MAX_DEV_LIMIT);
    for (uint32_t i = 0; i < max_dev; i++)
        if (md_le16(sb + MD_SB1_ROLES_OFF + 2 * i) == static_cast<uint32_t>(role))
            md_put16(sb + MD_SB1_ROLES_OFF + 2 * i, MD_ROLE_FAULTY);
}

bool md_sb_role_active(const uint8_t *sb, int32_t meta, uint32_t dev_number,
                       int32_t role) noexcept {
    if (role < 0) return false;
    if (meta == RAID_META_090) {
        for (uint32_t i = 0; i < MD_SB090_DESCS; i++) {
            const uint8_t *desc = sb + MD_SB090_DISKS + i * MD_SB090_DESC_BYTES;
            const uint32_t state = md_le32(desc + MD_SB090_DESC_STATE);
            if (md_le32(desc + MD_SB090_DESC_RAID_DISK) == static_cast<uint32_t>(role) &&
                (state & MD_SB090_DISK_ACTIVE) && !(state & MD_SB090_DISK_FAULTY))
                return true;
        }
        return false;
    }
    const uint32_t max_dev = std::min<uint32_t>(md_le32(sb + MD_SB1_MAX_DEV), MD_SB1_MAX_DEV_LIMIT);
    return dev_number < max_dev &&
           md_le16(sb + MD_SB1_ROLES_OFF + 2 * dev_number) == static_cast<uint32_t>(role);
}

int64_t md_sb10_offset(uint64_t dev_bytes) noexcept {
    uint64_t sectors = dev_bytes / RAID_SECTOR_SIZE;
    if (sectors < 16 + 8) return -1;
    return static_cast<int64_t>(((sectors - 16) & ~static_cast<uint64_t>(7)) * RAID_SECTOR_SIZE);
}

int64_t md_sb090_offset(uint64_t dev_bytes) noexcept {
    uint64_t end = dev_bytes & ~static_cast<uint64_t>(MD_SB090_RESERVED - 1);
    if (end < MD_SB090_RESERVED) return -1;
    return static_cast<int64_t>(end - MD_SB090_RESERVED);
}

int32_t md_probe_buffer(const uint8_t *dev, size_t dev_bytes, md_probe_info *info) noexcept {
    uint8_t bufs[MD_KINDS * MD_SB_BYTES];
    auto read = [&](uint8_t *out, uint64_t off) {
        if (off > dev_bytes || dev_bytes - off < MD_SB_BYTES) return false;
        std::memcpy(out, dev + off, MD_SB_BYTES);
        return true;
    };
    member_probe mp;
    const int32_t rc = probe_with(read, dev_bytes, &mp, bufs);
    if (rc != 0) return rc;
    int32_t kind = -1;
    char why[1024];
    if (choose_kind({&mp}, &kind, why, sizeof why) != 0) return MD_SB_INVALID;
    *info = mp.info[kind];
    return 0;
}

int32_t mdadm_peek_set(raid_ctx *ctx, md_probe_info *info) noexcept {
    set_probe sp;
    if (probe_set(ctx, &sp) != 0 || sp.kind < 0) return -1;
    for (const member_probe &m : sp.members) {
        if (!m.passed[sp.kind]) continue;
        *info = m.info[sp.kind];
        return 0;
    }
    return -1;
}

int32_t mdadm_init(raid_ctx *ctx) noexcept {
    verr_info *errp = raid_errp(ctx);
    int32_t listed = ctx->ndisks;
    int32_t present = 0;
    for (int32_t i = 0; i < listed; i++)
        if (ctx->disk[i].h) present++;
    log_dbg(RAID_TAG, "present_disks=%d", present);
    // The role map holds exactly the roles that present members claim.
    for (raid_disk &d : ctx->disk) {
        d.map = -1;
        d.failed = RAID_DISK_OK;
        d.sb_role = -1;
        d.sb_clean = 1;
        d.sb_events = 0;
        d.sb_resync_from = MD_SB1_RESYNC_DONE;
    }
    std::vector<md_probe_info> found(static_cast<size_t>(listed));
    std::vector<std::vector<uint8_t>> sbs(static_cast<size_t>(listed));
    uint64_t newest = 0;
    bool have_newest = false;
    // Every present member is probed under every kind before one is chosen: what the set is
    // follows from what its members agree on, not from the first kind that passes.
    set_probe sp;
    if (probe_set(ctx, &sp) != 0) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "%s", sp.why);
        log_err(RAID_TAG, "%s", verr_info_str(errp));
        return -1;
    }
    // The first present member gives the geometry, wherever placeholders stand in the list.
    int32_t geometry_slot = -1;
    for (int32_t i = 0; i < listed; i++) {
        raid_disk &d = ctx->disk[i];
        if (!d.h) {
            log_dbg(RAID_TAG, "mdadm_init skip idx=%d map=%d disk=%p", i, d.map, d.h);
            continue;
        }
        const member_probe &mp = sp.members[static_cast<size_t>(i)];
        const probe_refusal &refusal = mp.refusal;
        const uint32_t outside = mp.outside;
        const int32_t rc = mp.rc;
        if (rc != 0) {
            log_dbg(RAID_TAG, "mdadm probe idx=%d invalid superblock", i);
            // Every refusal names the member, and says what was found there.
            char shown[URL_BUF_SIZE], why[sizeof refusal.why + 64];
            const char *says = why;
            if (rc != MD_SB_NOT_MEMBER && !refusal.version && refusal.unread) {
                // Nothing says the member has no superblock: where one may be, its read failed.
                const verr_info &cause = refusal.unread_err;
                VERR_SET(errp, cause.code ? cause.code : VERR_DEV_IO_ERROR,
                         "mdadm superblock of member [%s] cannot be read (%s at byte %llu): %s",
                         raid_safe_name(raid_member_str(ctx, i), shown), refusal.unread,
                         static_cast<unsigned long long>(refusal.unread_off),
                         verr_info_str(&cause));
                log_err(RAID_TAG, "%s", verr_info_str(errp));
                return -1;
            }
            if (rc == MD_SB_NOT_MEMBER)
                says = outside_text(outside, why, sizeof why);
            else if (refusal.version)
                snprintf(why, sizeof why, "has a %s superblock at byte %llu %s", refusal.version,
                         static_cast<unsigned long long>(refusal.off), refusal.why);
            else
                snprintf(why, sizeof why, "has no md superblock");
            VERR_SET(errp, VERR_INVALID_MAGIC,
                     "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): member [%s] %s",
                     raid_safe_name(raid_member_str(ctx, i), shown), says);
            return -1;
        }
        const md_probe_info &pi = *sp.info(i);
        if (const char *feature = unsupported_feature(pi.features)) {
            char shown[URL_BUF_SIZE];
            VERR_SET(errp, VERR_NOT_SUPPORTED,
                     "member [%s] has %s (feature_map 0x%x): not supported",
                     raid_safe_name(raid_member_str(ctx, i), shown), feature, pi.features);
            return -1;
        }
        if (geometry_slot < 0) geometry_slot = i;
        if (apply_probe_info(ctx, i, geometry_slot, pi) != 0) return -1;
        found[static_cast<size_t>(i)] = pi;
        sbs[static_cast<size_t>(i)].assign(sp.sb(i), sp.sb(i) + MD_SB_BYTES);
        if (!have_newest || pi.events > newest) {
            newest = pi.events;
            have_newest = true;
        }
    }
    // Every entry of the list stands for one of the set's roles: one more cannot be placed,
    // and is refused before anything is written to the set.
    if (geometry_slot >= 0 && listed > ctx->ndisks) {
        char shown[URL_BUF_SIZE];
        VERR_SET(errp, VERR_INVALID_PARAMETER,
                 "the mdadm set has %d members: entry %d [%s] is one too many", ctx->ndisks,
                 ctx->ndisks, raid_safe_name(raid_member_str(ctx, ctx->ndisks), shown));
        return -1;
    }
    // A member with fewer events than the newest missed updates the others recorded (writes
    // made while it was away, or its own failure): it is left out like a missing member, but
    // for md's grace of one event to a member that the newer superblocks list in service (a
    // mark cut off between two members' writes changes no data). A member that a superblock
    // as fresh as its own records faulty is left out too.
    for (int32_t i = 0; i < listed; i++) {
        raid_disk &d = ctx->disk[i];
        if (!d.h) continue;
        const md_probe_info &pi = found[static_cast<size_t>(i)];
        if (pi.features & MD_FEATURE_RECOVERY_OFFSET) {
            leave_out_rebuilding(ctx, i, pi);
            continue;
        }
        const int32_t by = recorded_out_by(ctx, i, found, sbs);
        if (pi.events + 1 < newest || (pi.events < newest && by >= 0)) {
            leave_out_stale(ctx, i, pi, newest);
            continue;
        }
        if (by >= 0) {
            leave_out_recorded(ctx, i, pi, by, found[static_cast<size_t>(by)].events);
            continue;
        }
        if (pi.events < newest) {
            char shown[URL_BUF_SIZE];
            log_noti(RAID_TAG,
                     "member [%s] role %d is one event behind the set's newest superblock, which "
                     "lists it in service: taken in",
                     raid_safe_name(raid_member_str(ctx, i), shown), pi.role);
        }
        if (map_role(ctx, i, pi) != 0) return -1;
    }
    if (ctx->level == RAID_LEVEL_LINEAR) ctx->level = RAID_LEVEL_JBOD;
    log_dbg(RAID_TAG, "done level=%d layout=%d chunk=%d ndisks=%d meta=%d", ctx->level, ctx->layout,
            ctx->chunk, ctx->ndisks, ctx->meta);
    return 0;
}
