// RAID sets over member devices: the set record, its open parameters, the member operations,
// the level table, configuration (project INI files), Linux md superblocks, the set's size,
// and the mapping of reads and writes onto members by level and layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_lock.h"
#include "libblock/block.h"
#include "libpal/comm/verr.h"

struct str_vector;
struct conf_ctx;
struct raid_set_state;
struct raid_claim;

// Limits and fixed values.
enum : int32_t {
    RAID_MAX_DISKS = 128,              // members of one set
    RAID_SECTOR_SIZE = 512,            // the set's sector; every set and member position counts it
    RAID_WORK_DIR_SIZE = 4096,         // work directory (relative member paths are joined to it)
    RAID_LEVEL_NAME_SIZE = 64,         // long level name
    RAID_DEFAULT_CHUNK_SECTORS = 64,   // chunk when none is configured (32 KiB)
    RAID_DEFAULT_CHUNK_BYTES = 524288, // "raid_conf:chunk" when absent (512 KiB)
    RAID_MAX_MEMBER_SECTOR = 4096,     // largest member sector size handled
};

// Set types.
enum : int32_t {
    RAID_TYPE_RAW = 0,   // geometry from the project ("raid_raw")
    RAID_TYPE_MDADM = 1, // geometry from Linux md superblocks ("raid_mdadm")
};

// Levels (md numbers; jbod is the system's own, md's linear -1 opens as jbod).
enum : int32_t {
    RAID_LEVEL_NONE = -1,
    RAID_LEVEL_LINEAR = -1,
    RAID_LEVEL_0 = 0,
    RAID_LEVEL_1 = 1,
    RAID_LEVEL_4 = 4,
    RAID_LEVEL_5 = 5,
    RAID_LEVEL_6 = 6,
    RAID_LEVEL_10 = 10,
    RAID_LEVEL_JBOD = 100,
};

// Layouts (Linux md numbers).
enum : int32_t {
    RAID_LAYOUT_LEFT_ASYMMETRIC = 0,
    RAID_LAYOUT_RIGHT_ASYMMETRIC = 1,
    RAID_LAYOUT_LEFT_SYMMETRIC = 2,
    RAID_LAYOUT_RIGHT_SYMMETRIC = 3,
    RAID_LAYOUT_PARITY_0 = 4,    // raid5/6: parity on the first member
    RAID_LAYOUT_PARITY_N = 5,    // raid5/6: parity on the last member (raid4 placement)
    RAID_LAYOUT_RAID6_LA_6 = 16, // raid6 with Q on the last member, raid5 layouts for P
    RAID_LAYOUT_RAID6_RA_6 = 17,
    RAID_LAYOUT_RAID6_LS_6 = 18,
    RAID_LAYOUT_RAID6_RS_6 = 19,
    RAID_LAYOUT_RAID10_NEAR2 = 0x102, // md's default raid10 layout: 2 near copies, 1 far
    RAID_LAYOUT_RAID0_ORIG = 1,       // raid0 of several zones (md's layout flag for them)
    RAID_LAYOUT_RAID0_ALT = 2,
};

// md metadata versions as the set records them.
enum : int32_t {
    RAID_META_NONE = 0,
    RAID_META_090 = 90,
    RAID_META_10 = 10,
    RAID_META_11 = 11,
    RAID_META_12 = 12,
};

// Failed mark of a member slot.
enum : int32_t {
    RAID_DISK_OK = 0,
    RAID_DISK_FAILED = -1, // failed or absent
};

// The placeholder of an absent member in a member list (compared without case).
#define RAID_SLOT_MISSING "raid://slot/missing"
// Log module tag.
#define RAID_TAG "raid"

// Member operations. A handle is the opener's own record (a bd_dev for the block layer, an
// os_file for the file layer); NULL is no handle.
struct raid_ops {
    void *(*open)(const char *str, uint32_t flags, uintptr_t user, verr_info *errp) noexcept;
    int32_t (*close)(void *h) noexcept;
    int32_t (*copy_error)(void *h, verr_info *out) noexcept;
    int32_t (*dev_info)(void *h, bd_dev_info *info) noexcept; // size, sector size, name
    int32_t (*pread)(void *h, void *buf, uint32_t len, int64_t off) noexcept;
    int32_t (*pwrite)(void *h, const void *buf, uint32_t len, int64_t off) noexcept;
    int32_t (*sync)(void *h) noexcept;
    // Optional: what a member handle opened (bd_lock.h). Handles of one set share its locks
    // through it; without it every open set locks only against itself.
    int32_t (*dev_id)(void *h, bd_dev_id *out) noexcept;
};

// The platform file layer's and the block layer's member operations.
extern const raid_ops raid_ops_file;
extern const raid_ops raid_ops_block;
// Fills every empty entry of ops from the file layer (when no open operation is given, all of
// them), but for dev_id, which only the file layer's own handles answer.
void raid_ops_default(raid_ops *ops) noexcept;

// Open parameters. Zero-filled by the caller; raid_cfg_exit releases what the calls put in.
struct raid_cfg {
    int32_t type;   // RAID_TYPE_*
    uint32_t flags; // open flags of the members (OS_O_*)
    int32_t level;
    int32_t layout;
    int32_t chunk;  // bytes
    int32_t report; // collect the per-member report text
    char work_dir[RAID_WORK_DIR_SIZE];
    str_vector *disk_list; // member strings; owned by the record (str_vector_new)
    verr_info *errp;       // where failures are recorded (may be NULL)
    raid_ops ops;
    char *report_text; // out: per-member report (os_malloc'd; freed by raid_cfg_exit)
    char level_name[RAID_LEVEL_NAME_SIZE];
};

// Releases the member list and the report text of a configuration.
void raid_cfg_exit(raid_cfg *cfg) noexcept;

// One member slot of an open set.
struct raid_disk {
    void *h;                 // handle, NULL when not open
    raid_claim *claim;       // block devices: this process's exclusive hold on the device
    uint64_t blocks;         // usable size in 512-byte sectors (md: the superblock's data size)
    uint64_t offset;         // data offset in 512-byte sectors
    int32_t sector_size;     // the member's own sector size in bytes
    int32_t map;             // md sets: map[role] = slot claiming the role; raw: the slot; -1 none
    int32_t failed;          // RAID_DISK_OK or RAID_DISK_FAILED
    int32_t sb_role;         // md sets: the role this slot's superblock claims (-1 none)
    uint64_t sb_offset;      // md sets: byte position of the superblock read
    int32_t sb_clean;        // md sets: the superblock said the set was stopped cleanly
    uint64_t sb_events;      // md sets: the superblock's update count
    uint64_t sb_resync_from; // md sets: where the superblock says a resync resumes
};

// One run of a planned request: consecutive sectors on one member.
#pragma pack(push, 4)
struct raid_io_run {
    int32_t disk;     // member slot (role for md sets)
    uint64_t block;   // member sector
    uint64_t lba;     // set sector of the run's first sector
    uint32_t count;   // sectors
    uint32_t buf_off; // byte position in the caller's buffer
    int32_t disk2;    // mirror or P parity, -1 none
    int32_t disk3;    // Q parity, -1 none
};
#pragma pack(pop)
static_assert(sizeof(raid_io_run) == 36, "raid_io_run is 36 bytes");

// md raid0 zone: the members larger than the previous zone's end, striped over this span.
struct raid0_zone {
    uint64_t set_start;          // first set sector of the zone
    uint64_t set_end;            // set sector after the zone
    uint64_t dev_start;          // member sector where the zone starts on each of its members
    int32_t ndev;                // members in the zone
    int32_t dev[RAID_MAX_DISKS]; // their roles (slots for raw sets), in role order
};

// An open set. Allocated zero-filled by raid_open, released by raid_close.
struct raid_ctx {
    int32_t type;
    uint32_t flags; // open flags less truncate
    int32_t level;
    int32_t layout;
    int32_t chunk;       // sectors
    int32_t sector_size; // of the set: RAID_SECTOR_SIZE
    verr_info *errp;
    verr_info err; // used when the opener gave no error record
    int32_t ndisks;
    char work_dir[RAID_WORK_DIR_SIZE];
    str_vector *disk_list; // copied

    raid_ops ops;
    raid_disk disk[RAID_MAX_DISKS];

    uint64_t raid_blocks;   // set size in 512-byte sectors
    uint64_t mdadm_sb_size; // md: data size per member from the superblock (sectors)
    int32_t meta;           // RAID_META_*
    uint8_t set_uuid[16];   // md: the set's uuid from the superblocks

    // md sets: the state shared by every handle of the set in the process (the active mark
    // on the members, the roles out of service), and which change of the shared roles out of
    // service this handle has followed.
    raid_set_state *state;
    raid_set_state *joined; // the record this handle is counted in (from before its open is
                            // through, when state is set; the background resync's: none)
    bool state_writer;      // counted among the record's writers
    uint32_t lost_seen;
    bool resyncing; // this handle runs the set's background resync

    // raid0 zones (one for raw sets; md's zone rules for md sets).
    raid0_zone *zones;
    int32_t nzones;

    // The run list of the mapping and its scratch buffers, kept and reused between requests
    // (malloc/realloc; raid_close frees them).
    raid_io_run *runs;
    uint32_t nruns;
    uint32_t runs_cap;
    uint8_t *tmp_buf; // reconstruction scratch
    size_t tmp_size;
    uint8_t *old_data; // read-modify-write: old data
    size_t old_data_size;
    uint8_t *old_p; // old P parity
    size_t old_p_size;
    uint8_t *old_q; // old Q parity
    size_t old_q_size;
    uint8_t *bounce; // one member sector (head and tail of member I/O)
    size_t bounce_size;

    // Locks shared with every other open of the same set (bd_lock.h), taken at open: the
    // set is named by what it is (an md set's uuid, a raw set's members in role order), not
    // by the order a project lists them in. Parity updates hold their stripes; member sectors
    // larger than the set's are patched under the locks of the member's own bytes.
    bd_dev_id set_id;       // the set itself (raid_set_id_join)
    bd_dev_id id;           // its sectors, as the block layer's handles of the set know it
    bd_lock_tab *set_locks; // the set's sectors (partial sectors of raid_pwrite)
    bd_lock_tab *stripe_locks;
    bd_lock_tab *member_locks[RAID_MAX_DISKS]; // by slot
};

// Names and figures of an open set (raid_info_names).
struct raid_names {
    char meta[32];                    // "mdadm_1.2", ..., "raw"
    char level[RAID_LEVEL_NAME_SIZE]; // level name
    int32_t chunk;                    // sectors
    int32_t ndisks;
    uint64_t size; // bytes
};

// ---- Level table and names ----
struct raid_level_row {
    const char *short_name;
    const char *long_name;
    int32_t level;
    int32_t layout;
};
extern const raid_level_row raid_level_table[];
extern const size_t raid_level_table_size;

const char *raid_level_names() noexcept;      // "|"-joined short names
const char *raid_level_long_names() noexcept; // "|"-joined long names
const char *raid_level_short_name(const char *name) noexcept;
const char *raid_chunk_sizes() noexcept;
const char *raid_meta_versions() noexcept;
// Level name of a level and layout: first row with both, else first row with the level, else
// "raid<level>" (written into buf when needed).
const char *raid_level_name(int32_t level, int32_t layout, char *buf, size_t size) noexcept;

// ---- Configuration ----
int32_t raid_init_option(const char *name, raid_cfg *cfg) noexcept;
int32_t raid_init_type_conf(conf_ctx *conf, const char *path, const char *type,
                            raid_cfg *cfg) noexcept;
int32_t raid_load_conf(const char *path, const char *type, raid_cfg *cfg) noexcept;
int32_t raid_save_raw_conf(const char *path, const char *level_name, const char *chunk_text,
                           const str_vector *members, verr_info *errp) noexcept;
int32_t raid_save_mdadm_conf(const char *path, const str_vector *members, verr_info *errp) noexcept;

// ---- Opening, members, superblocks ----
raid_ctx *raid_open(raid_cfg *cfg) noexcept;
int32_t raid_close(raid_ctx *ctx) noexcept;
int32_t disk_array_create(raid_ctx *ctx, raid_cfg *cfg) noexcept;
int32_t disk_array_miss_check(raid_ctx *ctx) noexcept;
int32_t disk_array_init_check(raid_ctx *ctx) noexcept;
int32_t disk_array_close(raid_ctx *ctx) noexcept;
int32_t disk_array_fail_disk(raid_ctx *ctx, int32_t slot) noexcept;
int32_t disk_array_recover_disk(raid_ctx *ctx, int32_t slot) noexcept;
void disk_array_stats(raid_ctx *ctx) noexcept;
int32_t mdadm_init(raid_ctx *ctx) noexcept;
int32_t mdadm_create(raid_cfg *cfg) noexcept;

// ---- Clean and active marks (md sets) ----
// Joins the set's shared state after the members were opened and their superblocks read under
// its lock: the handle takes the set's one assembly or is refused (raid_set_state.h); the first
// writable handle of a set that was not stopped cleanly resynchronises its parity before the
// set is served, and a dirty degraded parity set is refused. -1 with the error recorded.
int32_t raid_state_open(raid_ctx *ctx) noexcept;
// Marks the set active on its members before a write that lies below the resync position
// they say (once per set, not per handle: a set marked active takes every write).
int32_t raid_state_before_write(raid_ctx *ctx, uint64_t set_sector) noexcept;
// Leaves the shared state; the last writable handle marks the set clean after a final flush.
void raid_state_close(raid_ctx *ctx) noexcept;
// Brings the copies or parity of the set in line (levels 1, 10, 4, 5 and 6): each stripe's parity
// rewritten from its data, each copy from the one a read returns. The set's background resync
// runs it from where its superblocks say the last one stopped. -1 with the error recorded.
int32_t raid_resync(raid_ctx *ctx) noexcept;
// The set's background resync (a set found active at open): sectors done of total (member
// sectors for parity levels, set sectors for mirrors), and whether it still runs (0 once it
// was asked to stop: it ends with the slice it is in).
struct raid_resync_info {
    uint64_t done;
    uint64_t total;
    int32_t running;
};
int32_t raid_resync_status(raid_ctx *ctx, raid_resync_info *out) noexcept;
// Waits until the set's background resync ends: 0 when the set is in line, -1 when the resync
// stopped or failed first.
int32_t raid_resync_wait(raid_ctx *ctx) noexcept;

// ---- Back-end calls ----
int32_t raid_info_text(raid_ctx *ctx, char *out, size_t len) noexcept;
int32_t raid_info_names(raid_ctx *ctx, raid_names *out) noexcept;
int64_t raid_size(raid_ctx *ctx) noexcept;
int32_t raid_sector_size(raid_ctx *ctx) noexcept;
int32_t raid_sync(raid_ctx *ctx) noexcept;
// The set's identity (an md set's uuid, a raw set's members; bd_lock.h): 0, or -1 when its
// members cannot be named.
int32_t raid_dev_id(raid_ctx *ctx, bd_dev_id *out) noexcept;

// ---- Diagnostics ----
void raid_debug_dump_ctx(raid_ctx *ctx, const char *tag) noexcept;
// Logs a member I/O error (the first word func, or "io"); fails the member first when its
// error record says the device is gone (-102, -103, -258).
void raid_debug_log_io_error(raid_ctx *ctx, const char *func, const char *stage, int32_t idx,
                             int32_t didx, uint64_t block, uint32_t count, uint64_t lba,
                             int32_t sector, int32_t ratio, int32_t head, int32_t middle,
                             int32_t tail, int64_t offset) noexcept;
// A member string for logs: secret query values (key=, pwd=, ...) masked. Returns out
// (URL_BUF_SIZE bytes).
const char *raid_safe_name(const char *str, char *out) noexcept;

// ---- Mapping and I/O (sectors of 512 bytes; counts in sectors) ----
int32_t raid_read(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept;
int32_t raid_check_write_state(raid_ctx *ctx, uint64_t set_sector, uint32_t count,
                               const void *buf) noexcept;
int32_t raid_pread(raid_ctx *ctx, void *buf, uint32_t len, int64_t offset) noexcept;
int32_t raid_pwrite(raid_ctx *ctx, const void *buf, uint32_t len, int64_t offset) noexcept;
int32_t disk_array_read(raid_ctx *ctx, int32_t slot, uint64_t member_sector, void *buf,
                        uint32_t count) noexcept;
int32_t disk_array_write(raid_ctx *ctx, int32_t slot, uint64_t member_sector, const void *buf,
                         uint32_t count) noexcept;

int32_t raid_read_0(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept;
int32_t raid_read_1(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept;
int32_t raid_read_10(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept;
int32_t raid_read_45(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept;
int32_t raid_read_6(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept;
int32_t raid_read_jbod(raid_ctx *ctx, uint64_t set_sector, void *buf, uint32_t count) noexcept;
int32_t raid_write_0(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count) noexcept;
int32_t raid_write_1(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count) noexcept;
int32_t raid_write_10(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count) noexcept;
int32_t raid_write_45(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count) noexcept;
int32_t raid_write_6(raid_ctx *ctx, uint64_t set_sector, const void *buf, uint32_t count) noexcept;
int32_t raid_write_jbod(raid_ctx *ctx, uint64_t set_sector, const void *buf,
                        uint32_t count) noexcept;
// Planners: fill ctx->runs for the request; the number of runs, or -1 (error recorded).
int32_t raid_plan_0(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept;
int32_t raid_plan_10(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept;
int32_t raid_plan_45(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept;
int32_t raid_plan_6(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept;
int32_t raid_plan_jbod(raid_ctx *ctx, uint64_t set_sector, uint32_t count) noexcept;
uint8_t gf256_mul(uint8_t x, uint8_t y) noexcept;
// Builds ctx->zones (md's raid0 zones; raw sets stripe every member over the smallest) when
// the first raid0 request comes; the open may call it to size the set from the last zone's end.
// -1 (error recorded) for several zones under a layout md does not define for them.
int32_t raid0_zones_init(raid_ctx *ctx) noexcept;

// The set's error record (the opener's, else the set's own).
inline verr_info *raid_errp(raid_ctx *ctx) noexcept {
    return ctx->errp ? ctx->errp : &ctx->err;
}
