// Member superblocks are outside input (disks and images from other machines). The probe must
// never crash or read outside the member; when it accepts a superblock, what it reports obeys
// the checks (role below the member count, at most 128 members, a known version, a checksum
// that matches for 1.x and 0.90 alike, no 1.x feature bit md does not know, the feature map as
// the superblock holds it, a data area inside the member and clear of the superblock: 1.1 and
// 1.2 data after the 4096 bytes at the superblock, 1.0 and 0.90 data before it, size within
// data_size but at linear and raid0); when it refuses, the caller's record is left unchanged. A
// state rewrite of an accepted superblock (clean or active, new events) is accepted again with the
// same geometry and features and the state written. Two superblocks on the member: whichever
// is chosen obeys the same checks, and the rewrite of its state does not change the choice.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libraid/libraid.h"
#include "libraid/mdadm.h"

namespace {

constexpr size_t kDevBytes = 256 * 1024 + 7 * 512; // not 64 KiB-aligned: every probe position

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // First byte: where the superblock lies (low 2 bits) and whether to make it load (bit 2:
    // the 0.90 checksum at the 0.90 position, else the 1.x checksum and position), so that the
    // checks after them are reached too; bit 4 puts the same bytes at a second position (bits 5
    // and 6), made to load the same way, so that the choice between two kinds is reached.
    uint8_t ctl = data[0];
    data++;
    size--;
    // One zeroed member image for every run; the superblock areas are cleared again on return.
    static std::vector<uint8_t> dev(kDevBytes, 0);
    struct clear_area {
        uint8_t *p = nullptr;
        ~clear_area() {
            if (p) std::memset(p, 0, MD_SB_BYTES);
        }
    };
    const int64_t offs[] = {MD_SB12_OFFSET, 0, md_sb10_offset(kDevBytes),
                            md_sb090_offset(kDevBytes)};
    const size_t n = size < MD_SB_BYTES ? size : MD_SB_BYTES;
    clear_area guards[2];
    auto place = [&](size_t kind, clear_area *guard) {
        const int64_t off = offs[kind];
        if (off < 0) abort();
        uint8_t *sb = dev.data() + off;
        std::memcpy(sb, data, n);
        guard->p = sb;
        if ((ctl & 4) && kind == 3) {
            md_put32(sb + MD_SB090_CSUM, md_sb090_csum(sb));
        } else if (ctl & 4) {
            md_put64(sb + MD_SB1_SUPER_OFFSET, static_cast<uint64_t>(off) / RAID_SECTOR_SIZE);
            uint32_t max_dev = md_le32(sb + MD_SB1_MAX_DEV);
            if (max_dev >= 1 && max_dev <= MD_SB1_MAX_DEV_LIMIT)
                md_put32(sb + MD_SB1_CSUM, md_sb1_csum(sb, max_dev));
        }
    };
    place(ctl & 3, &guards[0]);
    if ((ctl & 0x10) && ((ctl >> 5) & 3) != (ctl & 3)) place((ctl >> 5) & 3, &guards[1]);

    md_probe_info info;
    std::memset(&info, 0xA5, sizeof info);
    md_probe_info before = info;
    if (md_probe_buffer(dev.data(), dev.size(), &info) != 0) {
        if (std::memcmp(&info, &before, sizeof info) != 0) abort();
        return 0;
    }
    if (info.raid_disks < 1 || info.raid_disks > RAID_MAX_DISKS) abort();
    if (info.role < 0 || info.role >= info.raid_disks) abort();
    if (info.sb_offset + MD_SB_BYTES > kDevBytes) abort();
    const uint8_t *found = dev.data() + info.sb_offset;
    // The data area, in wide arithmetic so that no sum wraps.
    const unsigned __int128 data_end =
        static_cast<unsigned __int128>(info.data_offset) + info.data_size;
    const uint64_t sb_first = info.sb_offset / RAID_SECTOR_SIZE;
    if (data_end > kDevBytes / RAID_SECTOR_SIZE) abort();
    if (info.level != RAID_LEVEL_LINEAR && info.level != RAID_LEVEL_0 && info.size > info.data_size)
        abort();
    if (info.meta == RAID_META_10 || info.meta == RAID_META_090) {
        if (data_end > sb_first) abort();
    } else if (info.data_offset < sb_first + uint64_t{MD_SB_BYTES} / RAID_SECTOR_SIZE) {
        abort();
    }
    switch (info.meta) {
    case RAID_META_090:
        if (info.data_offset != 0 || info.chunk < 0 || info.features != 0) abort();
        // A 0.90 member's data is everything before its superblock.
        if (info.data_size != sb_first) abort();
        if (md_sb090_csum(found) != md_le32(found + MD_SB090_CSUM)) abort();
        break;
    case RAID_META_10:
    case RAID_META_11:
    case RAID_META_12: {
        uint32_t max_dev = md_le32(found + MD_SB1_MAX_DEV);
        if (max_dev < 1 || max_dev > MD_SB1_MAX_DEV_LIMIT) abort();
        if (md_sb1_csum(found, max_dev) != md_le32(found + MD_SB1_CSUM)) abort();
        if (info.features != md_le32(found + MD_SB1_FEATURE_MAP)) abort();
        if (info.features & ~MD_FEATURE_ALL) abort();
        if (md_le64(found + MD_SB1_SUPER_OFFSET) != info.sb_offset / RAID_SECTOR_SIZE) abort();
        break;
    }
    default:
        abort();
    }
    const bool clean = (ctl & 8) != 0;
    const uint64_t events = info.events + 1;
    md_sb_set_state(dev.data() + info.sb_offset, info.meta, clean, events, 1700000000);
    md_probe_info again;
    if (md_probe_buffer(dev.data(), dev.size(), &again) != 0) abort();
    if (again.meta != info.meta || again.level != info.level || again.layout != info.layout ||
        again.raid_disks != info.raid_disks || again.chunk != info.chunk ||
        again.role != info.role || again.size != info.size ||
        again.data_offset != info.data_offset || again.data_size != info.data_size ||
        again.sb_offset != info.sb_offset || again.features != info.features)
        abort();
    if (again.clean != (clean ? 1 : 0) || again.events != events) abort();
    return 0;
}
