// Locks shared by every handle of one underlying device. A handle that reads, patches and
// writes back part of the device (a partial sector, a RAID stripe's parity) holds the lock of
// the units it patches for that sequence, so that writers on other connections never undo each
// other's bytes. A device is known by what it is (file system and inode, device number, an md
// set's uuid, a raw RAID set's members), never by the string that named it; each device has one
// table of striped locks over fixed units of its bytes (BD_LOCK_UNIT), whatever sector size a
// handle patches in: units that differ rarely share a lock. A patch also marks its bytes as
// being patched (bd_patch_lock), and a write of whole sectors (bd_whole_write), which needs no
// patching, marks its own bytes as being written: each waits for the other where their bytes
// meet, so that no whole write lands between another handle's read and write-back of a sector.
// A whole write that meets no patch takes no lock.
#pragma once

#include <cstdint>
#include <optional>

#include "libpal/os/os_file.h"

// What names a device. space says what a and b are; a space of BD_ID_NONE names nothing (the
// storage is the handle's own, or cannot be told apart).
struct bd_dev_id {
    uint32_t space;
    uint32_t reserved; // 0
    uint64_t a;
    uint64_t b;
};
static_assert(sizeof(bd_dev_id) == 24, "bd_dev_id is 24 bytes");

// Spaces of a device's own identity (below 16). A derived identity (bd_dev_id_derive) names
// something built on a device: its space is 16 x the device's space + the derived tag, so
// derivations never meet one another or a device's own space.
enum : uint32_t {
    BD_ID_NONE = 0,
    BD_ID_FILE = 1,    // a regular file: a = file system, b = inode
    BD_ID_BLOCK = 2,   // a block or character device: a = device number
    BD_ID_MD_SET = 3,  // an md set: a, b = its uuid as the superblocks carry it
    BD_ID_RAW_SET = 4, // a raw RAID set: a, b = a digest of its members' identities by role
};
// Tags of derived identities.
enum : uint32_t {
    BD_ID_TAG_SET = 1,     // a RAID set's sectors
    BD_ID_TAG_STRIPES = 2, // the same set's stripes (parity updates)
};

// Units a table spreads over its locks, and the bytes of a unit of a device's bytes: a handle
// that patches a sector holds the units of the sector's bytes, so that handles of one device
// in different sector sizes meet in the bytes they share.
enum : uint32_t { BD_LOCK_STRIPES = 256, BD_LOCK_UNIT = 4096 };

inline bool bd_dev_id_valid(const bd_dev_id &id) noexcept {
    return id.space != BD_ID_NONE;
}
// Whether two identities name the same device (reserved is always 0).
inline bool operator==(const bd_dev_id &x, const bd_dev_id &y) noexcept {
    return x.space == y.space && x.a == y.a && x.b == y.b;
}
// A device's identity from its stat record: a device node by its device number (so every node
// and link of one disk meets), anything else by file system and inode.
bd_dev_id bd_dev_id_of_stat(const os_file_stat &st) noexcept;
// The identity of something built on a device; BD_ID_NONE when id names nothing.
bd_dev_id bd_dev_id_derive(const bd_dev_id &id, uint32_t tag) noexcept;

// One device's table, shared by reference count.
struct bd_lock_tab;
// The table of the device id names (created on first use); NULL for an identity that names
// nothing or without memory: the caller then patches without a lock, as a handle of storage
// no other handle shares.
bd_lock_tab *bd_lock_tab_get(const bd_dev_id &id) noexcept;
// Releases a reference; the table goes with its last one. NULL is ignored.
void bd_lock_tab_put(bd_lock_tab *tab) noexcept;

// Holds units first to last of a table for its scope (a NULL table holds nothing). The locks
// are taken in one order, so holders of overlapping ranges never wait on each other in a
// circle; a holder must not take a second range of the same table while it holds one, nor
// patch bytes of a table it is making a whole write of (a whole write it makes meanwhile, its
// own write-back, waits for nothing). Callers hold a unit or a few: a long range holds many
// locks at once.
class bd_unit_lock {
  public:
    bd_unit_lock(bd_lock_tab *tab, uint64_t first, uint64_t last) noexcept;
    bd_unit_lock(bd_lock_tab *tab, uint64_t unit) noexcept : bd_unit_lock(tab, unit, unit) {}
    ~bd_unit_lock();
    bd_unit_lock(const bd_unit_lock &) = delete;
    bd_unit_lock &operator=(const bd_unit_lock &) = delete;

  private:
    bd_lock_tab *tab_;
    uint64_t held_[BD_LOCK_STRIPES / 64]; // bit i: lock i is held
};

// A patch of len bytes of the device at byte off (a sector read, patched and written back;
// len 0 holds nothing): holds the units of those bytes against other patches and, once whole
// writes of those bytes already on their way have ended, keeps new ones off them until the
// patch is written back.
class bd_patch_lock {
  public:
    bd_patch_lock(bd_lock_tab *tab, uint64_t off, uint32_t len) noexcept;
    ~bd_patch_lock();
    bd_patch_lock(const bd_patch_lock &) = delete;
    bd_patch_lock &operator=(const bd_patch_lock &) = delete;

  private:
    bd_unit_lock units_;
    bd_lock_tab *tab_ = nullptr; // the table the patch is marked in
    uint32_t slot_ = 0;
};

// A write of len whole sectors' bytes at byte off (a NULL table or len 0 holds nothing): waits
// for patches in flight over those bytes and keeps new ones from reading them until it ends.
// One that meets no patch marks its bytes in a slot of the table (a few atomic operations);
// one that meets a patch, or finds no free slot, holds the units of its bytes instead. A whole
// write made while its thread holds a patch or a whole write of the same table is part of that
// one (a patch's own write-back, a write passed down to the device beneath) and waits for
// nothing.
class bd_whole_write {
  public:
    bd_whole_write(bd_lock_tab *tab, uint64_t off, uint32_t len) noexcept;
    ~bd_whole_write();
    bd_whole_write(const bd_whole_write &) = delete;
    bd_whole_write &operator=(const bd_whole_write &) = delete;

  private:
    bd_lock_tab *tab_ = nullptr; // the table the write is marked in (none: not marked)
    uint32_t slot_ = 0;
    std::optional<bd_unit_lock> held_; // the units, when marking was not enough
};
