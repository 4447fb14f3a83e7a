// What a set's shared locks are keyed by: the set itself, never the order or the subset of its
// members that a project lists. An md set carries its uuid in every superblock. A raw set
// (its roles are the order of its list) has nothing but its members: the opens of this process
// are kept in a registry, and an open whose members agree with a registered set's in every
// role both know (a project missing a member, or another project of the same members) joins
// that set's key.
#include <cstring>
#include <mutex>
#include <vector>

#include "libpal/basic/nothrow.h"
#include "libraid/raid_io.h"

namespace {

uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t le64_of(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// A raw set open in this process: the members of its roles known so far.
struct raw_set {
    bd_dev_id key;
    int32_t ndisks;
    bd_dev_id members[RAID_MAX_DISKS]; // by role; BD_ID_NONE: not known
    uint32_t opens;
};

struct raw_registry {
    std::mutex mu;
    std::vector<raw_set> sets;
};

raw_registry &registry() {
    static raw_registry r;
    return r;
}

// Whether an open of n roles holding members is the registered set s: the same roles, no role
// that both know held by different members, and one at least that both know.
bool agrees(const raw_set &s, int32_t n, const bd_dev_id *members) {
    if (s.ndisks != n) return false;
    bool shared = false;
    for (int32_t r = 0; r < n && r < RAID_MAX_DISKS; r++) {
        if (!bd_dev_id_valid(s.members[r]) || !bd_dev_id_valid(members[r])) continue;
        if (s.members[r] != members[r]) return false;
        shared = true;
    }
    return shared;
}

// A new raw set's key: a digest of its known members by role. Two sets whose digests meet only
// share locks they did not need.
bd_dev_id digest(int32_t n, const bd_dev_id *members) {
    bd_dev_id id{};
    id.space = BD_ID_RAW_SET;
    id.a = mix64(static_cast<uint64_t>(n));
    id.b = mix64(id.a);
    for (int32_t r = 0; r < n && r < RAID_MAX_DISKS; r++) {
        const bd_dev_id &m = members[r];
        id.a = mix64(id.a ^ (uint64_t{m.space} << 32 | static_cast<uint32_t>(r)));
        id.a = mix64(id.a ^ m.a);
        id.a = mix64(id.a ^ m.b);
        id.b = mix64(id.b ^ id.a);
    }
    return id;
}

} // namespace

bd_dev_id raid_set_id_join(raid_ctx *ctx, const bd_dev_id *members) noexcept {
    bd_dev_id id{};
    if (ctx->type == RAID_TYPE_MDADM) {
        id.space = BD_ID_MD_SET;
        id.a = le64_of(ctx->set_uuid);
        id.b = le64_of(ctx->set_uuid + 8);
        return id;
    }
    const int32_t n = ctx->ndisks;
    raw_registry &reg = registry();
    std::lock_guard<std::mutex> g(reg.mu);
    for (raw_set &s : reg.sets) {
        if (!agrees(s, n, members)) continue;
        for (int32_t r = 0; r < n && r < RAID_MAX_DISKS; r++)
            if (!bd_dev_id_valid(s.members[r])) s.members[r] = members[r];
        s.opens++;
        return s.key;
    }
    raw_set s{};
    s.key = digest(n, members);
    s.ndisks = n;
    memcpy(s.members, members, sizeof s.members);
    s.opens = 1;
    // Without memory for the entry the set still has its key, only not shared with a project
    // that lists fewer of its members.
    nothrow_run([&] { reg.sets.push_back(s); });
    return s.key;
}

void raid_set_id_leave(raid_ctx *ctx, const bd_dev_id &key) noexcept {
    if (ctx->type == RAID_TYPE_MDADM || !bd_dev_id_valid(key)) return;
    raw_registry &reg = registry();
    std::lock_guard<std::mutex> g(reg.mu);
    for (size_t i = 0; i < reg.sets.size(); i++) {
        raw_set &s = reg.sets[i];
        if (s.key != key) continue;
        if (--s.opens == 0) {
            s = reg.sets.back();
            reg.sets.pop_back();
        }
        return;
    }
}
