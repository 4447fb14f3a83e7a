// The descriptor text of a new image: its random content identities, the disk geometry from
// the capacity, and the text with the extent line.

#include "libvmdk/vmdk_desc.h"

#include <cstdio>

#include "libpal/hash/guid.h"
#include "libpal/memory/random.h"

namespace {

constexpr uint32_t CID_NO_PARENT = 0xFFFFFFFF;
constexpr uint32_t CID_INVALID = 0xFFFFFFFE;
constexpr const char *TOOLS_VERSION = "2147483647";

// Fills up to four words from one 16-byte guid draw, each word built from four bytes with the
// lowest byte first. For more than four words, or when guid_get_buf fails, each word comes from
// random_u32 instead.
void random_words(uint32_t *w, size_t n) {
    guid raw;
    static_assert(sizeof raw.bytes == 4 * sizeof(uint32_t), "four words per draw");
    if (n <= 4 && guid_get_buf(raw.bytes, sizeof raw.bytes) == 0) {
        for (size_t i = 0; i < n; i++)
            w[i] = (uint32_t)raw.bytes[4 * i] | (uint32_t)raw.bytes[4 * i + 1] << 8 |
                   (uint32_t)raw.bytes[4 * i + 2] << 16 | (uint32_t)raw.bytes[4 * i + 3] << 24;
        return;
    }
    // No kernel generator: identities only need to differ between images, not be secret.
    for (size_t i = 0; i < n; i++)
        w[i] = random_u32();
}

} // namespace

// The capacity is rounded up to whole tracks of 255 × 63 = 16065 sectors: 16065 sectors give 1
// cylinder and 16066 give 2. Anything above VMDK_CHS_MAX_SECTORS stays at 65535, the same value
// the limit itself yields.
uint32_t vmdk_cylinders(uint64_t capacity) noexcept {
    if (capacity > VMDK_CHS_MAX_SECTORS) return VMDK_CHS_MAX_CYLINDERS;
    return (uint32_t)((capacity + VMDK_CHS_TRACK_SECTORS - 1) / VMDK_CHS_TRACK_SECTORS);
}

// One draw gives the CID and the three extra words. Only the CID is redrawn, a single word at a
// time, for as long as it equals one of the two reserved values.
void vmdk_desc_ids_new(vmdk_desc_ids *ids) noexcept {
    uint32_t w[4];
    random_words(w, 4);
    ids->cid = w[0];
    while (ids->cid == CID_NO_PARENT || ids->cid == CID_INVALID)
        random_words(&ids->cid, 1);
    for (int i = 0; i < 3; i++)
        ids->extra[i] = w[i + 1];
}

int32_t vmdk_desc_format(char *out, size_t size, uint64_t capacity, const char *file_name,
                         const vmdk_desc_ids *ids) noexcept {
    // The extent line gives the capacity in sectors, not bytes. The long content id is the three
    // extra words followed by the CID again as its last word.
    int n =
        snprintf(out, size,
                 "# Disk DescriptorFile\n"
                 "version=1\n"
                 "encoding=\"UTF-8\"\n"
                 "CID=%08x\n"
                 "parentCID=ffffffff\n"
                 "createType=\"streamOptimized\"\n"
                 "\n"
                 "# Extent description\n"
                 "RW %llu SPARSE \"%s\"\n"
                 "\n"
                 "# The Disk Data Base\n"
                 "#DDB\n"
                 "\n"
                 "ddb.longContentID = \"%08x%08x%08x%08x\"\n"
                 "ddb.virtualHWVersion = \"4\"\n"
                 "ddb.geometry.cylinders = \"%u\"\n"
                 "ddb.geometry.heads = \"255\"\n"
                 "ddb.geometry.sectors = \"63\"\n"
                 "ddb.adapterType = \"lsilogic\"\n"
                 "ddb.toolsInstallType = \"4\"\n"
                 "ddb.toolsVersion = \"%s\"",
                 ids->cid, (unsigned long long)capacity, file_name, ids->extra[0], ids->extra[1],
                 ids->extra[2], ids->cid, vmdk_cylinders(capacity), TOOLS_VERSION);
    // snprintf returns the length the full text needs, so a value of size or more means the text
    // was cut. out then holds a truncated text, but -1 tells the caller not to use it.
    if (n < 0 || (size_t)n >= size) return -1;
    return n;
}
