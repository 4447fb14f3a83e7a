// Partition tables of block devices: DVH, Amiga RDB, Apple, MBR with extended chains, and GPT
// behind a protective MBR. Every structure comes from the device, so every walk is bounded and
// every field is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct bd_dev;

// Schemes of a partition list.
enum : uint32_t {
    PART_SCHEME_VOLUME = 0, // no table: the whole device is one entry
    PART_SCHEME_MBR = 1,
    PART_SCHEME_GPT = 2,
    PART_SCHEME_APPLE = 3,
    PART_SCHEME_AMIGA = 4,
    PART_SCHEME_DVH = 5,
};

// Reader results.
enum : int32_t {
    PART_OK = 0,
    PART_NOT_FOUND = -1, // the layout is not there, or its walk stopped
    PART_READ_FAILED = -2,
    PART_DAMAGED = -3, // the layout is there but no copy of it passes its checks
};

enum : uint32_t {
    PART_NAME_SIZE = 256,
    PART_LIST_NAME_SIZE = 128,
    PART_ERR_TEXT_SIZE = 4096,
    PART_MAX_ENTRIES = 8192,       // at most this many entries per device
    PART_EXT_MAX_READS = 128,      // extended (EBR) tables read per device
    PART_AMIGA_SEARCH_BLOCKS = 15, // device sectors searched (every 512 bytes) for the RDSK
    PART_AMIGA_MAX_CHAIN = 128,    // PART blocks followed per device
    PART_GPT_MAX_SHIFT = 6,        // GPT sectors of up to 2^6 device sectors
    PART_GPT_ARRAY_MAX = 1 << 20,  // bytes of a GPT entry array
    PART_GPT_ENTRY_MIN = 128,      // entry sizes are 128 x 2^n ...
    PART_GPT_ENTRY_MAX = 4096,     // ... up to this
    PART_GPT_HEADER_MIN = 92,      // bytes of a GPT header covered by its CRC, at least
    PART_DAMAGE_TEXT_SIZE = 256,
    PART_SECTOR_MIN = 512,
    PART_SECTOR_MAX = 65536,
};

// Device flags of libpart_get's open: block device, probe, read-only.
constexpr uint32_t PART_OPEN_FLAGS = 0x8081;

// One volume, in device sectors.
struct part_entry {
    uint64_t start;
    uint64_t size;
    char name[PART_NAME_SIZE];
};
static_assert(sizeof(part_entry) == 272, "part_entry is 272 bytes");

// Result of libpart_get; caller-owned, released by libpart_free.
struct part_list {
    part_entry **entries;
    uint32_t count;
    uint64_t dev_size; // bytes
    uint32_t sector_bytes;
    // The bytes of one unit of the entries' start and size: the device's sector, or the
    // smaller block a table counts in (DVH's 512 bytes, an Apple map's or Amiga RDB's block),
    // so that a window lies where its table puts it at every sector size.
    uint32_t unit_bytes;
    uint32_t scheme;
    const char *scheme_name; // static text
    char name[PART_LIST_NAME_SIZE];
};

// A volume window in bytes.
struct part_vol {
    uint64_t start;
    uint64_t size;
};

// Reads len bytes at byte offset off of the device into buf: the count read, or negative.
typedef int32_t (*part_read_fn)(void *user, void *buf, uint32_t len, uint64_t off);

// The device as the readers see it.
struct part_source {
    part_read_fn read;
    void *user;
    uint64_t dev_size; // bytes
    uint32_t sector_bytes;
    bool whole_volume; // no table is read (memory disks)
    // The device's own text of its last failure, or NULL.
    const char *(*last_error)(void *user);
};

// Work record of one reading.
struct part_work {
    part_read_fn read;
    void *user;
    uint64_t dev_size;
    uint32_t sector_bytes;
    uint32_t sector_shift; // log2(sector_bytes)
    uint8_t *sector;       // one sector
    std::vector<part_entry *> *entries;
    uint32_t unit; // the bytes of one unit of the entries a reader adds; divides sector_bytes
    uint32_t scheme;
    uint64_t last_ext_sector; // all ones before the first extended table
    uint32_t ext_reads;
    // The extended tables read (the MBR's sector 0 first): each is read once, and no logical
    // partition may cover one.
    uint64_t ext_seen[PART_EXT_MAX_READS + 1];
    uint32_t ext_seen_count;
    // The extended partition being walked, sectors [ext_first, ext_end); logical partitions
    // lie inside it. The MBR's entries begin at primary_from; those from logical_from on are
    // logical partitions.
    uint64_t ext_first, ext_end;
    size_t primary_from, logical_from;
    char damage[PART_DAMAGE_TEXT_SIZE]; // what a PART_DAMAGED reader found wrong
};

// The volumes of device string str. 0, -1 (no usable device or table, or a GPT whose primary and
// backup both fail their checks) or -2 (a read failed), with the reason in err_text
// (PART_ERR_TEXT_SIZE bytes). A GPT lists only the entries inside its usable area that cover no
// header or entry array that checks out (at LBA 1, the last LBA or the alternate LBA); a good GPT
// without such an entry lists none. An MBR lists no primary or logical partition that covers the
// MBR or an extended table of its chain, nor a logical one that leaves its extended partition.
// The tables are tried in the order DVH, then an MBR (or the GPT behind it) that lists a
// partition or a good GPT, then Amiga, then Apple; a disk holding more than one is logged.
int32_t libpart_get(const char *str, part_list *list, char *err_text) noexcept;
// The same over a source; the list's name is left empty.
int32_t libpart_get_source(const part_source *src, part_list *list, char *err_text) noexcept;
// Volume vol_idx (1-based) of str in bytes. 0 or -1 with err_text.
int32_t libpart_get_vol(const char *str, int32_t vol_idx, part_vol *vol, char *err_text) noexcept;
// Volume vol_idx of a list in bytes (its entries times unit_bytes); 0 or -1 with err_text.
int32_t libpart_list_vol(const part_list *list, int32_t vol_idx, part_vol *vol,
                         char *err_text) noexcept;
void libpart_free(part_list *list) noexcept;
// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"; "UNKOWN" above.
const char *libpart_scheme_name(uint32_t scheme) noexcept;

// The readers: PART_OK, PART_NOT_FOUND or PART_READ_FAILED; the GPT reader (and so the MBR
// reader) also PART_DAMAGED, with the reason in the work record.
int32_t dvh_get_parts(part_work *w) noexcept;
int32_t amiga_get_parts(part_work *w) noexcept;
int32_t apple_get_parts(part_work *w) noexcept;
int32_t dos_get_parts(part_work *w) noexcept;
int32_t get_extended_parts(part_work *w, uint64_t sector, uint64_t ext_base) noexcept;
int32_t gpt_get_parts(part_work *w) noexcept;
