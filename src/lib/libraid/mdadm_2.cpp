// Writing Linux md 1.2 superblocks on the members of a new set.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/random.h>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/hash/guid.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url_parser.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"
#include "libraid/raid_internal.h"

namespace {

constexpr uint32_t kDefaultCreateFlags = OS_O_RW | OS_O_BDEV; // 0x8004
constexpr uint32_t kMetaAlign = 4096;                         // superblock position
constexpr uint32_t kDataAlign = 1048576;                      // data offset in bytes

// One opened member: h is the handle from raid_open_member (nullptr when the open failed), size
// its length in bytes, and sector its sector size in bytes, both from ops.dev_info.
struct member {
    void *h = nullptr;
    std::string path;
    uint64_t size = 0;
    uint32_t sector = 0;
};

// Fills buf from getrandom, looping because a call may return fewer bytes than asked; any negative
// return gives -1 and leaves buf partly filled.
int32_t random_bytes(void *buf, size_t len) {
    auto *p = static_cast<uint8_t *>(buf);
    while (len) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

bool level_supported(int32_t level) {
    return level == RAID_LEVEL_JBOD || level == RAID_LEVEL_0 || level == RAID_LEVEL_1 ||
           level == RAID_LEVEL_4 || level == RAID_LEVEL_5 || level == RAID_LEVEL_6 ||
           level == RAID_LEVEL_10;
}

// Layout as md expects it for the level: raid10 takes md's default near-2 layout when the
// configured one names no copies.
uint32_t create_layout(const raid_cfg *cfg) {
    // md's layout field: raid5 and raid6 keep the configured value, checked by create to lie in
    // the left-asymmetric to right-symmetric range, and every other level writes 0.
    switch (cfg->level) {
    case RAID_LEVEL_5:
    case RAID_LEVEL_6:
        return static_cast<uint32_t>(cfg->layout);
    case RAID_LEVEL_10:
        // Both the low byte and the next byte must be nonzero to keep the configured value; for
        // example, a layout with only its low byte set falls back to the near-2 default.
        return (cfg->layout & 0xFF) && (cfg->layout & 0xFF00)
                   ? static_cast<uint32_t>(cfg->layout)
                   : static_cast<uint32_t>(RAID_LAYOUT_RAID10_NEAR2);
    default:
        return 0;
    }
}

// The common part of every member's superblock.
void fill_common(uint8_t *sb, const raid_cfg *cfg, int32_t n, uint64_t data_size, uint32_t sector,
                 const uint8_t set_uuid[16], uint32_t name_word) {
    md_put32(sb + MD_SB1_MAGIC, MD_SB_MAGIC);
    md_put32(sb + MD_SB1_MAJOR, 1);
    // feature_map 0 leaves MD_FEATURE_BAD_BLOCKS clear, so the bad-block log declared below holds
    // no entries.
    md_put32(sb + MD_SB1_FEATURE_MAP, 0);
    std::memcpy(sb + MD_SB1_SET_UUID, set_uuid, 16);
    // "raid:" plus eight hex digits is 13 characters and its terminator, well inside the 32-byte
    // name field.
    snprintf(reinterpret_cast<char *>(sb + MD_SB1_SET_NAME), 32, "raid:%08x", name_word);
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    md_put64(sb + MD_SB1_CTIME, now);
    md_put64(sb + MD_SB1_UTIME, now);
    // JBOD has no md level of its own and is written as linear.
    int32_t level = cfg->level == RAID_LEVEL_JBOD ? RAID_LEVEL_LINEAR : cfg->level;
    md_put32(sb + MD_SB1_LEVEL, static_cast<uint32_t>(level));
    md_put32(sb + MD_SB1_LAYOUT, create_layout(cfg));
    // size and data_size are the same per-member sector count, taken from the smallest member, so
    // every member exposes the same area.
    md_put64(sb + MD_SB1_SIZE, data_size);
    md_put64(sb + MD_SB1_DATA_SIZE, data_size);
    // cfg->chunk is in bytes and the field wants sectors: with 512-byte sectors, 65536 bytes gives
    // 128; a chunk of 0 or less takes the default.
    uint32_t chunk = cfg->chunk > 0 ? static_cast<uint32_t>(cfg->chunk) / RAID_SECTOR_SIZE
                                    : static_cast<uint32_t>(RAID_DEFAULT_CHUNK_SECTORS);
    md_put32(sb + MD_SB1_CHUNK, chunk);
    md_put32(sb + MD_SB1_RAID_DISKS, static_cast<uint32_t>(n));
    md_put64(sb + MD_SB1_DATA_OFFSET, MD_CREATE_DATA_OFFSET);
    md_put64(sb + MD_SB1_SUPER_OFFSET, MD_CREATE_SUPER_OFFSET);
    md_put64(sb + MD_SB1_RECOVERY_OFFSET, 0);
    sb[MD_SB1_BBLOG_SHIFT] = 0;
    md_put16(sb + MD_SB1_BBLOG_SIZE, MD_CREATE_BBLOG_SIZE);
    md_put32(sb + MD_SB1_BBLOG_OFFSET, MD_CREATE_BBLOG_OFFSET);
    md_put64(sb + MD_SB1_EVENTS, 1);
    // All ones marks the set as stopped cleanly, so md does not start a resync when it first
    // assembles the new set.
    md_put64(sb + MD_SB1_RESYNC_OFFSET, MD_SB1_RESYNC_DONE);
    md_put32(sb + MD_SB1_MAX_DEV, MD_SB1_CREATE_MAX_DEV);
    md_put32(sb + MD_SB1_SECTOR_SIZE, sector);
    // dev_roles: member i takes role i for i below n, and the remaining entries up to
    // MD_SB1_CREATE_MAX_DEV are spare, matching the max_dev written above.
    for (uint32_t i = 0; i < MD_SB1_CREATE_MAX_DEV; i++)
        md_put16(sb + MD_SB1_ROLES_OFF + 2 * i, i < static_cast<uint32_t>(n)
                                                    ? static_cast<uint16_t>(i)
                                                    : static_cast<uint16_t>(MD_ROLE_SPARE));
}

// Opens and checks every member; the report lines go to report.
int32_t open_members(raid_cfg *cfg, uint32_t flags, const char *work_dir,
                     std::vector<member> &members, std::string &report) {
    verr_info *errp = cfg->errp;
    int32_t rc = 0;
    uint32_t common_sector = 0;
    // Every member is opened and checked even after an earlier one fails, so the report gets one
    // line per member; errp keeps only the first error.
    for (size_t i = 0; i < members.size(); i++) {
        member &m = members[i];
        const char *str = cfg->disk_list->items[i] ? cfg->disk_list->items[i] : "";
        char shown[URL_BUF_SIZE];
        raid_safe_name(str, shown);
        verr_info e{};
        m.h =
            raid_open_member(cfg->ops, work_dir, str, flags, "open_dev_with_workdir", &m.path, &e);
        bd_dev_info info{};
        if (m.h && cfg->ops.dev_info(m.h, &info) != 0) {
            cfg->ops.copy_error(m.h, &e);
            VERR_SET(&e, e.code ? e.code : VERR_DEV_IO_ERROR, "[%s] get_finfo failed", shown);
        }
        int idx = static_cast<int>(i);
        if (m.h && e.code == 0 && !e.msg[0]) {
            m.size = info.size;
            m.sector = info.sector_size;
            // The checks run in order and stop at the first that fails: zero size, sector size not
            // a positive multiple of RAID_SECTOR_SIZE, a sector size that differs from the first
            // valid one, a sector size that does not divide the 4 KiB superblock position and 1
            // MiB data offset (8192 fails), and then too little room.
            if (m.size == 0)
                VERR_SET(&e, VERR_INVALID_PARAMETER, "invalid disk size idx=%d size=%lld", idx,
                         static_cast<long long>(m.size));
            else if (m.sector == 0 || m.sector % RAID_SECTOR_SIZE)
                VERR_SET(&e, VERR_INVALID_PARAMETER, "invalid sector size idx=%d ssize=%d", idx,
                         static_cast<int>(m.sector));
            else if (common_sector && m.sector != common_sector)
                VERR_SET(&e, VERR_INVALID_PARAMETER, "sector size mismatch idx=%d ssize=%d != %d",
                         idx, static_cast<int>(m.sector), static_cast<int>(common_sector));
            else if (kMetaAlign % m.sector || kDataAlign % m.sector)
                VERR_SET(&e, VERR_INVALID_PARAMETER, "unaligned metadata layout idx=%d ssize=%d",
                         idx, static_cast<int>(m.sector));
            else if (m.size < MD_CREATE_MIN_BYTES)
                VERR_SET(&e, VERR_INVALID_PARAMETER, "disk too small for metadata1.2 idx=%d", idx);
            // The first member with a usable sector size sets common_sector, against which every
            // later member is compared.
            if (!common_sector && m.sector && m.sector % RAID_SECTOR_SIZE == 0)
                common_sector = m.sector;
        }
        bool ok = m.h && e.code == 0 && !e.msg[0];
        if (cfg->report) {
            char line[64];
            // Each report line has size, sector size, shown name and either OK! or the error,
            // separated by tabs.
            snprintf(line, sizeof(line), "%lld\t%d\t", static_cast<long long>(m.size),
                     static_cast<int>(m.sector));
            report += line + std::string(shown) + "\t" + (ok ? "OK!" : verr_info_str(&e)) + "\n";
        }
        if (!ok) {
            if (rc == 0) verr_info_copy(errp, &e);
            rc = -1;
        }
    }
    return rc;
}

int32_t create(raid_cfg *cfg) {
    verr_info *errp = cfg->errp;
    // Every parameter is checked before any device is opened, so a rejected configuration touches
    // no member.
    if (!cfg->disk_list) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "invalid mdadm_create param");
        return -1;
    }
    int32_t n = static_cast<int32_t>(cfg->disk_list->count);
    if (n < 1) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "Disk count cannot be empty");
        return -1;
    }
    if (n > RAID_MAX_DISKS) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "Supports up to %d disks", RAID_MAX_DISKS);
        return -1;
    }
    if (!level_supported(cfg->level)) {
        VERR_SET(errp, VERR_NOT_SUPPORTED, "mdadm_create unsupported level=%d", cfg->level);
        return -1;
    }
    if (cfg->level == RAID_LEVEL_10 && n % 2) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "RAID10 requires even disks");
        return -1;
    }
    if ((cfg->level == RAID_LEVEL_4 || cfg->level == RAID_LEVEL_5) && n < 3) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "RAID%d requires at least 3 disks", cfg->level);
        return -1;
    }
    if (cfg->level == RAID_LEVEL_6 && n < 4) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "RAID6 requires at least 4 disks");
        return -1;
    }
    if ((cfg->level == RAID_LEVEL_5 || cfg->level == RAID_LEVEL_6) &&
        (cfg->layout < RAID_LAYOUT_LEFT_ASYMMETRIC || cfg->layout > RAID_LAYOUT_RIGHT_SYMMETRIC)) {
        VERR_SET(errp, VERR_NOT_SUPPORTED, "mdadm_create unsupported layout=%d", cfg->layout);
        return -1;
    }
    if (cfg->chunk > 0 && cfg->chunk % RAID_SECTOR_SIZE) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "invalid chunk size=%d", cfg->chunk);
        return -1;
    }
    uint32_t flags = cfg->flags ? cfg->flags : kDefaultCreateFlags;
    raid_ops_default(&cfg->ops);
    // With no configured work_dir the current directory is used; if that also fails, work_dir is
    // left empty.
    if (!cfg->work_dir[0] && !os_getcwd(cfg->work_dir, sizeof(cfg->work_dir))) cfg->work_dir[0] = 0;

    std::vector<member> members(static_cast<size_t>(n));
    std::string report;
    // Closes every handle that was opened; each exit path after open_members calls it.
    auto close_all = [&] {
        for (member &m : members)
            if (m.h) cfg->ops.close(m.h);
    };
    int32_t rc = open_members(cfg, flags, cfg->work_dir, members, report);
    // The report is handed over even when opening fails, so the caller can see which members were
    // refused.
    if (cfg->report) raid_report_set(cfg, report);
    if (rc != 0) {
        close_all();
        return -1;
    }
    uint64_t smallest = members[0].size;
    for (const member &m : members)
        smallest = std::min(smallest, m.size);
    // Data starts MD_CREATE_DATA_OFFSET sectors in, so the smallest member gives the room left: a
    // member of 1053184 bytes is 2057 sectors with 512-byte sectors, which leaves 9.
    int64_t data_size = static_cast<int64_t>(smallest / RAID_SECTOR_SIZE) - MD_CREATE_DATA_OFFSET;
    if (data_size <= 0) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "invalid mdadm data size");
        close_all();
        return -1;
    }
    uint8_t set_uuid[16];
    uint32_t name_word = 0;
    // All members share set_uuid and the name word; only dev_number and the device uuid differ
    // between them.
    if (guid_get_buf(set_uuid, sizeof(set_uuid)) != 0 ||
        random_bytes(&name_word, sizeof(name_word)) != 0) {
        VERR_SET(errp, VERR_INTERNAL_ERROR, "no random source for the set uuid");
        close_all();
        return -1;
    }
    // bblog is all 0xFF so that the written log reads as empty.
    std::vector<uint8_t> sb(MD_SB_BYTES), bblog(MD_SB_BYTES, 0xFF);
    for (int32_t i = 0; i < n && rc == 0; i++) {
        member &m = members[static_cast<size_t>(i)];
        // The buffer is zeroed for each member because fill_common writes only its own fields, and
        // the rest must be 0 for both md and the checksum.
        std::fill(sb.begin(), sb.end(), 0);
        fill_common(sb.data(), cfg, n, static_cast<uint64_t>(data_size), members[0].sector,
                    set_uuid, name_word);
        md_put32(sb.data() + MD_SB1_DEV_NUMBER, static_cast<uint32_t>(i));
        if (guid_get_buf(sb.data() + MD_SB1_DEVICE_UUID, 16) != 0) {
            VERR_SET(errp, VERR_INTERNAL_ERROR, "no random source for the device uuid");
            rc = -1;
            break;
        }
        // The checksum covers the device uuid and dev_number written just above, so any field set
        // after this line would need a new checksum.
        md_put32(sb.data() + MD_SB1_CSUM, md_sb1_csum(sb.data(), MD_SB1_CREATE_MAX_DEV));
        // The declared bad-block log starts empty: all-ones entries end the list for md.
        int64_t bblog_off = (MD_CREATE_SUPER_OFFSET + MD_CREATE_BBLOG_OFFSET) * RAID_SECTOR_SIZE;
        // Each member gets its superblock at 4 KiB, then the empty log, then a sync. The loop
        // stops at the first failure, and members written before it keep their superblocks.
        if (cfg->ops.pwrite(m.h, sb.data(), MD_SB_BYTES, MD_SB12_OFFSET) !=
                static_cast<int32_t>(MD_SB_BYTES) ||
            cfg->ops.pwrite(m.h, bblog.data(), MD_SB_BYTES, bblog_off) !=
                static_cast<int32_t>(MD_SB_BYTES) ||
            cfg->ops.sync(m.h) != 0) {
            cfg->ops.copy_error(m.h, errp);
            // A generic I/O error is recorded only when copy_error left no message.
            if (errp && !errp->msg[0])
                VERR_SET(errp, VERR_DEV_IO_ERROR, "superblock write failed idx=%d", i);
            rc = -1;
            log_err(RAID_TAG, "ret=%d err=%s", rc, verr_info_str(errp));
        }
    }
    close_all();
    return rc;
}

} // namespace

// Public entry: a null cfg gives -1 without touching errp; when create throws, the fallback
// records out of memory and returns -1.
int32_t mdadm_create(raid_cfg *cfg) noexcept {
    if (!cfg) return -1;
    return nothrow_or_else([&] { return create(cfg); },
                           [&] {
                               VERR_SET(cfg->errp, VERR_NO_MEMORY, "out of memory");
                               return -1;
                           });
}
