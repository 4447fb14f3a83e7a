// Partition tables of a fuzzed disk image in memory: reading never touches a byte outside the
// device, always ends, and either fails with an empty list or gives 1 to PART_MAX_ENTRIES
// volumes; reading the same image twice gives the same list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpart/part.h"

namespace {

// The image's first bytes are followed by zeros up to the declared device size.
struct fuzz_dev {
    const uint8_t *data;
    size_t size;
    uint64_t dev_size;
};

int32_t fuzz_read(void *user, void *buf, uint32_t len, uint64_t off) {
    auto *d = static_cast<fuzz_dev *>(user);
    if (off > d->dev_size || len > d->dev_size - off) abort(); // a read outside the device
    memset(buf, 0, len);
    if (off < d->size) memcpy(buf, d->data + off, (size_t)std::min<uint64_t>(len, d->size - off));
    return (int32_t)len;
}

struct snapshot {
    int32_t rc;
    uint32_t scheme, count;
    std::vector<part_entry> entries;
};

snapshot read_once(fuzz_dev *d, uint32_t sector, bool whole) {
    part_source src{fuzz_read, d, d->dev_size, sector, whole, nullptr};
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    snapshot s{libpart_get_source(&src, &l, err), l.scheme, l.count, {}};
    if (s.rc != 0) {
        if (l.count != 0 || l.entries != nullptr) abort();
        if (strnlen(err, sizeof err) == sizeof err) abort();
        return s;
    }
    if (l.count < 1 || l.count > PART_MAX_ENTRIES || l.scheme > PART_SCHEME_DVH) abort();
    if (strcmp(l.scheme_name, libpart_scheme_name(l.scheme)) != 0) abort();
    for (uint32_t i = 0; i < l.count; i++) {
        if (strnlen(l.entries[i]->name, PART_NAME_SIZE) == PART_NAME_SIZE) abort();
        s.entries.push_back(*l.entries[i]);
        part_vol v;
        libpart_list_vol(&l, (int32_t)i + 1, &v, err);
    }
    part_vol v;
    if (libpart_list_vol(&l, 0, &v, err) != -1 ||
        libpart_list_vol(&l, (int32_t)l.count + 1, &v, err) != -1)
        abort();
    libpart_free(&l);
    if (l.count != 0) abort();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    // Byte 0: sector size and memory-disk flag; bytes 1-3: extra device size in 64 KiB steps.
    uint32_t sector = (data[0] & 1) ? 4096 : 512;
    bool whole = (data[0] & 2) != 0;
    uint64_t extra = ((uint64_t)data[1] | (uint64_t)data[2] << 8 | (uint64_t)(data[3] & 0x3F) << 16)
                     << 16;
    fuzz_dev d{data + 4, size - 4, (size - 4) + extra};
    snapshot a = read_once(&d, sector, whole);
    snapshot b = read_once(&d, sector, whole);
    if (a.rc != b.rc || a.scheme != b.scheme || a.count != b.count) abort();
    for (size_t i = 0; i < a.entries.size(); i++)
        if (memcmp(&a.entries[i], &b.entries[i], sizeof(part_entry)) != 0) abort();
    if (a.rc == 0 && a.scheme == PART_SCHEME_VOLUME &&
        (a.count != 1 || a.entries[0].start != 0 || a.entries[0].size != d.dev_size / sector))
        abort();
    return 0;
}
