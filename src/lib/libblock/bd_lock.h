// Locks shared by every handle of one underlying device. Handles of a device that read, patch
// and write back (a partial sector, a RAID stripe's parity) hold the lock of the units they
// patch for that sequence, so that writers on other connections never undo each other's bytes.
// A device is known by what it is (file system and inode, device number, a RAID set's first
// member), never by the string that named it; each device has one table of striped locks:
// units that differ rarely share a lock, and writes that need no patching take none.
#pragma once

#include <cstdint>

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

// Spaces of a device's own identity. A derived identity (bd_dev_id_derive) names something
// built on a device: its space is 4 x the device's space + the derived tag, so derivations
// never meet one another or a device's own space.
enum : uint32_t {
    BD_ID_NONE = 0,
    BD_ID_FILE = 1,  // a regular file: a = file system, b = inode
    BD_ID_BLOCK = 2, // a block or character device: a = device number
};
// Tags of derived identities.
enum : uint32_t {
    BD_ID_TAG_SET = 1,     // a RAID set named by its first member: its sectors
    BD_ID_TAG_STRIPES = 2, // the same set's stripes (parity updates)
};

// Units a table spreads over its locks.
enum : uint32_t { BD_LOCK_STRIPES = 256 };

inline bool bd_dev_id_valid(const bd_dev_id &id) noexcept {
    return id.space != BD_ID_NONE;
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
// circle; a holder must not take a second range of the same table while it holds one. Callers
// hold a unit or a few: a long range holds many locks at once.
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
