// Linux md superblocks: the byte layouts of versions 1.x and 0.90, the 1.x checksum, the probe
// of one member, and the 1.2 superblock the system writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/byte_order.h"

// Constants of the md superblocks.
enum : uint32_t {
    MD_SB_MAGIC = 0xA92B4EFC,
    MD_SB_BYTES = 4096,          // bytes read and written at a superblock position
    MD_SB1_ROLES_OFF = 256,      // dev_roles of a 1.x superblock
    MD_SB1_MAX_DEV_LIMIT = 1920, // largest max_dev whose roles fit in MD_SB_BYTES
    MD_SB1_CREATE_MAX_DEV = 128, // max_dev written by the system
    MD_ROLE_SPARE = 0xFFFF,
    MD_ROLE_FAULTY = 0xFFFE,
    MD_ROLE_JOURNAL = 0xFFFD,
    MD_SB090_MINOR = 90,
    MD_SB090_RESERVED = 65536,     // 0.90: superblock 64 KiB before the 64 KiB-aligned end
    MD_SB12_OFFSET = 4096,         // 1.2: 4 KiB from the start
    MD_CREATE_DATA_OFFSET = 2048,  // sectors: data 1 MiB from the start of every member
    MD_CREATE_SUPER_OFFSET = 8,    // sectors: where the 1.2 superblock lies
    MD_CREATE_BBLOG_OFFSET = 16,   // sectors after the superblock: the bad-block log
    MD_CREATE_BBLOG_SIZE = 8,      // sectors of the bad-block log
    MD_CREATE_MIN_BYTES = 1053184, // a member must be larger than 1053183 bytes
};

// Byte positions of the fields of a version 1.x superblock (little-endian).
enum : uint32_t {
    MD_SB1_MAGIC = 0,
    MD_SB1_MAJOR = 4,
    MD_SB1_FEATURE_MAP = 8,
    MD_SB1_SET_UUID = 16,
    MD_SB1_SET_NAME = 32,
    MD_SB1_CTIME = 64,
    MD_SB1_LEVEL = 72,
    MD_SB1_LAYOUT = 76,
    MD_SB1_SIZE = 80,
    MD_SB1_CHUNK = 88,
    MD_SB1_RAID_DISKS = 92,
    MD_SB1_DATA_OFFSET = 128,
    MD_SB1_DATA_SIZE = 136,
    MD_SB1_SUPER_OFFSET = 144,
    MD_SB1_RECOVERY_OFFSET = 152,
    MD_SB1_DEV_NUMBER = 160,
    MD_SB1_DEVICE_UUID = 168,
    MD_SB1_BBLOG_SHIFT = 185,
    MD_SB1_BBLOG_SIZE = 186,
    MD_SB1_BBLOG_OFFSET = 188,
    MD_SB1_UTIME = 192,
    MD_SB1_EVENTS = 200,
    MD_SB1_RESYNC_OFFSET = 208,
    MD_SB1_CSUM = 216,
    MD_SB1_MAX_DEV = 220,
    MD_SB1_SECTOR_SIZE = 224,
};

// feature_map bits of a 1.x superblock, as md names them. md refuses to load a superblock with
// a bit outside MD_FEATURE_ALL.
enum : uint32_t {
    MD_FEATURE_BITMAP_OFFSET = 1,      // a write-intent bitmap
    MD_FEATURE_RECOVERY_OFFSET = 2,    // the member is being rebuilt: in sync below the offset
    MD_FEATURE_RESHAPE_ACTIVE = 4,     // a reshape is in progress
    MD_FEATURE_BAD_BLOCKS = 8,         // the bad-block log holds entries
    MD_FEATURE_REPLACEMENT = 16,       // the member replaces another of its role
    MD_FEATURE_RESHAPE_BACKWARDS = 32, // the reshape runs backwards
    MD_FEATURE_NEW_OFFSET = 64,        // the reshape moves the data offset
    MD_FEATURE_RECOVERY_BITMAP = 128,  // the rebuild follows the bitmap
    MD_FEATURE_CLUSTERED = 256,        // a clustered set
    MD_FEATURE_JOURNAL = 512,          // a write journal
    MD_FEATURE_PPL = 1024,             // a partial parity log
    MD_FEATURE_MULTIPLE_PPLS = 2048,   // partial parity logs of several sizes
    MD_FEATURE_RAID0_LAYOUT = 4096,    // the raid0 layout field is meaningful
    MD_FEATURE_ALL = 8191,
};

// Results of the superblock checks besides 0.
enum : int32_t {
    MD_SB_INVALID = -1,    // not a superblock md would load
    MD_SB_NOT_MEMBER = -2, // a sound superblock of a device with no role in the set
};

// resync_offset of a 1.x superblock: all ones when the set was stopped cleanly; md writes 0
// while the set is written, so that a set that was not stopped is resynchronised.
constexpr uint64_t MD_SB1_RESYNC_DONE = ~static_cast<uint64_t>(0);

// Byte positions of the fields of a version 0.90 superblock.
enum : uint32_t {
    MD_SB090_MAGIC = 0,
    MD_SB090_MAJOR = 4,
    MD_SB090_MINOR_OFF = 8,
    MD_SB090_SET_UUID0 = 20, // first word of the set uuid; the other three at 52
    MD_SB090_CTIME = 24,     // seconds
    MD_SB090_LEVEL = 28,
    MD_SB090_SIZE = 32, // KiB
    MD_SB090_RAID_DISKS = 40,
    MD_SB090_SET_UUID1 = 52,
    MD_SB090_UTIME = 128,
    MD_SB090_STATE = 132,     // bit MD_SB090_STATE_CLEAN
    MD_SB090_CSUM = 152,      // sum of the 4096 bytes' words, this one taken as 0
    MD_SB090_EVENTS_LO = 156, // little-endian hosts keep the low word first
    MD_SB090_EVENTS_HI = 160,
    MD_SB090_CP_EVENTS_LO = 164, // events of the last clean mark
    MD_SB090_CP_EVENTS_HI = 168,
    MD_SB090_RECOVERY_CP = 172, // all ones when clean
    MD_SB090_LAYOUT = 256,
    MD_SB090_CHUNK = 260, // bytes
    MD_SB090_ACTIVE_DISKS = 136,
    MD_SB090_WORKING_DISKS = 140,
    MD_SB090_FAILED_DISKS = 144,
    MD_SB090_DISKS = 512, // the members' descriptors, 128 bytes each
    MD_SB090_DESCS = 27,  // descriptors before this_disk
    MD_SB090_DESC_BYTES = 128,
    MD_SB090_THIS_DISK = 3968,    // the member's own descriptor (last 128 bytes)
    MD_SB090_DESC_RAID_DISK = 12, // within a descriptor
    MD_SB090_DESC_STATE = 16,     // within a descriptor: MD_SB090_DISK_* bits
    MD_SB090_DISK_FAULTY = 1,
    MD_SB090_DISK_ACTIVE = 2,
    MD_SB090_DISK_REMOVED = 8,
    MD_SB090_STATE_CLEAN = 1, // state bit 0: stopped cleanly
};

// The superblocks are little-endian.
inline uint16_t md_le16(const uint8_t *p) noexcept {
    return load_le16(p);
}
inline uint32_t md_le32(const uint8_t *p) noexcept {
    return load_le32(p);
}
inline uint64_t md_le64(const uint8_t *p) noexcept {
    return load_le64(p);
}
inline void md_put16(uint8_t *p, uint16_t v) noexcept {
    store_le16(p, v);
}
inline void md_put32(uint8_t *p, uint32_t v) noexcept {
    store_le32(p, v);
}
inline void md_put64(uint8_t *p, uint64_t v) noexcept {
    store_le64(p, v);
}

// What a probe found on one member.
struct md_probe_info {
    int32_t meta; // RAID_META_* (90, 10, 11, 12)
    int32_t level;
    int32_t layout;
    int32_t raid_disks;
    int32_t chunk; // sectors
    int32_t role;
    uint32_t dev_number;
    uint64_t size;            // sectors (the superblock's per-member size)
    uint64_t data_offset;     // sectors
    uint64_t data_size;       // sectors (0.90: the room before the superblock, set by the probe)
    uint64_t sb_offset;       // bytes: where the superblock was found
    int32_t clean;            // 1 when the set was stopped cleanly, 0 when it was being written
    uint64_t events;          // update count
    uint64_t resync_from;     // where a resync resumes (sectors; MD_SB1_RESYNC_DONE when in line)
    uint8_t uuid[16];         // the set's uuid
    uint32_t features;        // 1.x feature_map (0 for 0.90)
    uint64_t recovery_offset; // sectors: where a rebuild of the member stands
                              // (MD_FEATURE_RECOVERY_OFFSET)
    uint64_t ctime;           // seconds: when the set was made
};

// The 1.x checksum of sb (at least 256 + 2 x max_dev bytes; the sb_csum field counts as 0).
uint32_t md_sb1_csum(const uint8_t *sb, uint32_t max_dev) noexcept;
// Checks one 1.x superblock (MD_SB_BYTES bytes) as md's loader does: 0 and info filled;
// MD_SB_NOT_MEMBER for a spare, faulty or journal device or a role beyond raid_disks (only
// info->role set: the role word the superblock gives it); else MD_SB_INVALID. feature_map is
// reported in info, not judged beyond the bits md does not know. Where the magic matched but
// the superblock is refused as invalid, *why (when why is given) says what md would not load.
// Where the data lies, and whether super_offset is where the superblock lies, is judged by
// the probe, which knows the member's size and the position read.
int32_t md_sb1_check(const uint8_t *sb, size_t len, md_probe_info *info,
                     const char **why = nullptr) noexcept;
// The 0.90 checksum of sb (MD_SB_BYTES bytes; the checksum field counts as 0).
uint32_t md_sb090_csum(const uint8_t *sb) noexcept;
// Rewrites the state of a superblock of version meta that passed its check (MD_SB_BYTES
// bytes): clean or active, the update count and time, and the checksum.
void md_sb_set_state(uint8_t *sb, int32_t meta, bool clean, uint64_t events, uint64_t now) noexcept;
// The same with the resync's checkpoint: a set stopped cleanly whose resync ended at sector
// from (MD_SB1_RESYNC_DONE: in line, which is clean; 0: active).
void md_sb_set_resync(uint8_t *sb, int32_t meta, uint64_t from, uint64_t events,
                      uint64_t now) noexcept;
// Records role as faulty in a superblock of version meta (MD_SB_BYTES bytes), as md does for a
// member out of service: 1.x dev_roles entries of the role become MD_ROLE_FAULTY, a 0.90
// descriptor of the role faulty and removed. md_sb_set_state afterwards sets the checksum.
void md_sb_mark_faulty(uint8_t *sb, int32_t meta, int32_t role) noexcept;
// Whether a superblock of version meta (MD_SB_BYTES bytes) lists the member dev_number in
// service in role (1.x: its dev_roles entry; 0.90: an active, not faulty descriptor of role).
bool md_sb_role_active(const uint8_t *sb, int32_t meta, uint32_t dev_number, int32_t role) noexcept;
// Checks one 0.90 superblock (MD_SB_BYTES bytes), its checksum included: 0 and info filled
// (data_size 0: only the probe knows the room before the superblock); MD_SB_NOT_MEMBER for a
// spare (only info->role set); else MD_SB_INVALID, with *why as for md_sb1_check.
int32_t md_sb090_check(const uint8_t *sb, size_t len, md_probe_info *info,
                       const char **why = nullptr) noexcept;
// Superblock positions of a member of dev_bytes bytes (-1 when it has no room for one).
int64_t md_sb10_offset(uint64_t dev_bytes) noexcept;
int64_t md_sb090_offset(uint64_t dev_bytes) noexcept;
// Probes an image of a whole member held in memory (the four versions in the probe order);
// 0 and info filled, else MD_SB_NOT_MEMBER when a sound superblock of a device with no role
// was found and no other passed, else MD_SB_INVALID (info unchanged on either). A superblock
// passes only when the data area it gives (data_offset to data_offset + data_size sectors, with
// size not beyond data_size but at linear and raid0, which do not map it; 0.90: everything
// before the superblock) lies inside the member and clear of the MD_SB_BYTES at the superblock
// (0.90: of the MD_SB090_RESERVED bytes there). Where more
// than one passes, the image is taken as a lone member of its set: a superblock lying in the
// data area of another, which does not lie in its own, is that other's data; two that nothing
// tells apart give MD_SB_INVALID. The fuzz harness and the tests use it on crafted images.
int32_t md_probe_buffer(const uint8_t *dev, size_t dev_bytes, md_probe_info *info) noexcept;
