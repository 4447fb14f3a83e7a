// The table readers and the reading of one device through a read callback.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/byte_order.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_unicode.h"
#include "libpart/part.h"
#include "libpart/part_types.h"

namespace {

constexpr const char *TABLE_TAG = "part";
constexpr uint32_t BLOCK_512 = 512;
constexpr uint64_t ALL_ONES64 = ~0ull;
constexpr uint32_t ALL_ONES32 = 0xFFFFFFFFu;

constexpr uint32_t DVH_MAGIC = 0x0BE5A941;
constexpr uint32_t DVH_WORDS = 128;
constexpr uint32_t DVH_PART_OFF = 312;
constexpr uint32_t DVH_PART_SLOTS = 16;
constexpr uint32_t DVH_PART_SLOT_SIZE = 12;
constexpr uint32_t DVH_VOLUME_SLOT = 10;

constexpr uint32_t AMIGA_BLOCK_WORDS = 128;
constexpr uint32_t AMIGA_W_SUMMED = 1, AMIGA_W_NEXT = 4, AMIGA_W_BLOCK_BYTES = 4,
                   AMIGA_W_PARTLIST = 7;
constexpr uint32_t AMIGA_W_SURFACES = 35, AMIGA_W_BPT = 37, AMIGA_W_LOWCYL = 41,
                   AMIGA_W_HIGHCYL = 42;

constexpr uint16_t APPLE_DRIVER_MAGIC = 0x4552; // "ER"
constexpr uint16_t APPLE_PART_MAGIC = 0x504D;   // "PM"
constexpr uint32_t APPLE_ENTRY_SIZE = 512;
constexpr uint32_t APPLE_NAME_OFF = 16, APPLE_NAME_LEN = 32;

constexpr uint32_t MBR_TABLE_OFF = 446, MBR_ENTRY_SIZE = 16, MBR_ENTRIES = 4;
constexpr uint32_t MBR_SIG_OFF = 510;
constexpr uint8_t MBR_TYPE_EMPTY = 0x00, MBR_TYPE_EXT = 0x05, MBR_TYPE_EXT_LBA = 0x0F,
                  MBR_TYPE_EXT_LINUX = 0x85, MBR_TYPE_GPT = 0xEE;

constexpr const char *GPT_SIGNATURE = "EFI PART";
constexpr uint32_t GPT_WHY_SIZE = 96; // the reason one copy of a GPT is not good
constexpr uint32_t GPT_HSIZE_OFF = 12, GPT_HCRC_OFF = 16, GPT_MY_LBA_OFF = 24, GPT_ALT_LBA_OFF = 32,
                   GPT_FIRST_USABLE_OFF = 40, GPT_LAST_USABLE_OFF = 48;
constexpr uint32_t GPT_ARRAY_LBA_OFF = 72, GPT_COUNT_OFF = 80, GPT_ESIZE_OFF = 84,
                   GPT_ACRC_OFF = 88;
constexpr uint32_t GPT_E_FIRST = 32, GPT_E_LAST = 40, GPT_E_NAME = 56, GPT_E_NAME_LEN = 72;
constexpr const char *WHOLE_NAME = "disk or volume";

bool is_pow2(uint64_t v) {
    return v && (v & (v - 1)) == 0;
}

// Reads len bytes at off: PART_OK, PART_NOT_FOUND when the bytes lie past the device's end,
// PART_READ_FAILED when the device fails or gives fewer bytes than it holds.
int32_t read_at(part_work *w, uint64_t off, void *buf, uint32_t len) {
    if (off > w->dev_size || len > w->dev_size - off) return PART_NOT_FOUND;
    int32_t r = w->read(w->user, buf, len, off);
    if (r < 0) return PART_READ_FAILED;
    if ((uint32_t)r != len) {
        log_err(TABLE_TAG, "read len %d!=%d error\n", (int)r, (int)len);
        return PART_READ_FAILED;
    }
    return PART_OK;
}

// Adds one entry; false when the device already has the most entries taken.
bool add_entry(part_work *w, uint64_t start, uint64_t size, const char *name) {
    if (w->entries->size() >= PART_MAX_ENTRIES) {
        log_warn(TABLE_TAG, "more than %u partitions: the rest are left out\n", PART_MAX_ENTRIES);
        return false;
    }
    auto *e = static_cast<part_entry *>(os_malloc0(sizeof(part_entry)));
    if (!e) return false;
    e->start = start;
    e->size = size;
    str_safecopy2(e->name, sizeof e->name, name ? name : "");
    if (nothrow_run([&] { w->entries->push_back(e); })) return true;
    os_free(e);
    return false;
}

void free_entries(std::vector<part_entry *> &v) {
    for (part_entry *e : v)
        os_free(e);
    v.clear();
}

bool amiga_checksum_ok(const uint8_t *b) {
    uint32_t n = load_be32(b + 4 * AMIGA_W_SUMMED);
    if (n > AMIGA_BLOCK_WORDS - 1) n = AMIGA_BLOCK_WORDS;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++)
        sum += load_be32(b + 4 * i);
    return sum == 0;
}

// The last GPT sector of the device, where the backup header lies; 0 when there is none.
uint64_t gpt_last_lba(const part_work *w, uint32_t k) {
    uint64_t n = w->dev_size / ((uint64_t)w->sector_bytes << k);
    return n ? n - 1 : 0;
}

// Finds the first shift k whose primary (LBA 1) or backup (last LBA) header place holds the GPT
// signature; the sector read stays in w->sector.
bool gpt_find_header(part_work *w, bool backup, uint32_t *k) {
    for (uint32_t s = 0; s <= PART_GPT_MAX_SHIFT; s++) {
        uint64_t lba = backup ? gpt_last_lba(w, s) : 1;
        if (lba < 1) break;
        if (read_at(w, lba * ((uint64_t)w->sector_bytes << s), w->sector, w->sector_bytes) !=
            PART_OK)
            break;
        if (memcmp(w->sector, GPT_SIGNATURE, 8) == 0) {
            *k = s;
            return true;
        }
    }
    return false;
}

// GPT sectors first..last, both included.
struct gpt_span {
    uint64_t first, last;
    bool overlaps(const gpt_span &o) const { return first <= o.last && o.first <= last; }
};

// One copy of a GPT that passed its checks.
struct gpt_table {
    uint32_t count, esize;
    gpt_span usable;       // in GPT sectors
    uint64_t lba, alt_lba; // where the header lies, and where it says the other copy lies
    gpt_span array;        // the entry array's sectors
    bool has_array;        // false when the array holds no byte
};

// The places no listed partition may cover: every header and entry array that checks out.
constexpr uint32_t GPT_MAX_TABLE_SPANS = 6; // three header places, each with its array

// The sectors of an entry array of bytes bytes at lba; false when it holds none.
bool gpt_array_span(uint64_t lba, uint64_t bytes, uint64_t gpt_sector, gpt_span *s) {
    if (bytes == 0) return false;
    uint64_t n = (bytes + gpt_sector - 1) / gpt_sector;
    s->first = lba;
    s->last = lba + n - 1 < lba ? ALL_ONES64 : lba + n - 1;
    return true;
}

// Whether the header at GPT sector lba passes its signature, size and CRC checks; the sector
// stays in w->sector. PART_OK, PART_NOT_FOUND with the reason in why, or PART_READ_FAILED.
int32_t gpt_check_header(part_work *w, uint32_t k, uint64_t lba, char *why) {
    auto bad = [why](const char *fmt, unsigned long long v = 0) {
        snprintf(why, GPT_WHY_SIZE, fmt, v);
        return PART_NOT_FOUND;
    };
    uint64_t gpt_sector = (uint64_t)w->sector_bytes << k, off;
    uint8_t *b = w->sector;
    if (__builtin_mul_overflow(lba, gpt_sector, &off)) return bad("header lies past the device");
    int32_t rc = read_at(w, off, b, w->sector_bytes);
    if (rc == PART_READ_FAILED) return rc;
    if (rc != PART_OK) return bad("header lies past the device");
    if (memcmp(b, GPT_SIGNATURE, 8) != 0) return bad("no header");
    uint32_t hsize = load_le32(b + GPT_HSIZE_OFF);
    if (hsize < PART_GPT_HEADER_MIN || hsize > w->sector_bytes)
        return bad("header size %llu invalid", hsize);
    uint32_t want = load_le32(b + GPT_HCRC_OFF);
    store_le32(b + GPT_HCRC_OFF, 0);
    uint32_t got = hash_crc32(b, hsize, 0);
    store_le32(b + GPT_HCRC_OFF, want);
    if (got != want) return bad("header CRC mismatch");
    return PART_OK;
}

// Reads the header at GPT sector lba and its entry array, and checks them: signature, header
// size, header CRC, the header's own LBA, a usable area between LBA 1 and the last LBA, and the
// entry-array CRC. PART_OK with the array in array, PART_NOT_FOUND with the reason in why, or
// PART_READ_FAILED.
int32_t gpt_read_table(part_work *w, uint32_t k, uint64_t lba, gpt_table *t,
                       std::vector<uint8_t> &array, char *why) {
    auto bad = [why](const char *fmt, unsigned long long v = 0, unsigned long long v2 = 0) {
        snprintf(why, GPT_WHY_SIZE, fmt, v, v2);
        return PART_NOT_FOUND;
    };
    int32_t rc = gpt_check_header(w, k, lba, why);
    if (rc != PART_OK) return rc;
    uint64_t gpt_sector = (uint64_t)w->sector_bytes << k;
    const uint8_t *b = w->sector;
    uint64_t my_lba = load_le64(b + GPT_MY_LBA_OFF);
    gpt_span usable{load_le64(b + GPT_FIRST_USABLE_OFF), load_le64(b + GPT_LAST_USABLE_OFF)};
    uint64_t array_lba = load_le64(b + GPT_ARRAY_LBA_OFF);
    uint32_t count = load_le32(b + GPT_COUNT_OFF), esize = load_le32(b + GPT_ESIZE_OFF);
    uint32_t array_crc = load_le32(b + GPT_ACRC_OFF);
    // A header found where it does not say it lies is a copy from elsewhere (or damaged).
    if (my_lba != lba) return bad("own LBA %llu is not %llu", my_lba, lba);
    // The entry size is 128 x 2^n, and the whole array is read as one bounded buffer.
    if (esize < PART_GPT_ENTRY_MIN || esize > PART_GPT_ENTRY_MAX || !is_pow2(esize))
        return bad("entry size %llu invalid", esize);
    uint64_t bytes = (uint64_t)count * esize, array_off;
    if (bytes > PART_GPT_ARRAY_MAX) return bad("entry array of %llu bytes too large", bytes);
    if (__builtin_mul_overflow(array_lba, gpt_sector, &array_off))
        return bad("entry array lies past the device");
    // The usable area lies between the primary header and the last LBA, where the backup
    // header belongs; what else lies inside it is left to the entries' own checks.
    uint64_t last = gpt_last_lba(w, k);
    if (usable.first > usable.last || usable.first < 2 || usable.last >= last)
        return bad("usable LBAs %llu-%llu invalid", usable.first, usable.last);
    if (!nothrow_run([&] { array.resize(bytes); })) return PART_READ_FAILED;
    rc = read_at(w, array_off, array.data(), (uint32_t)bytes);
    if (rc == PART_READ_FAILED) return rc;
    if (rc != PART_OK) return bad("entry array lies past the device");
    if (hash_crc32(array.data(), bytes, 0) != array_crc) return bad("entry array CRC mismatch");
    t->count = count;
    t->esize = esize;
    t->usable = usable;
    t->lba = lba;
    t->alt_lba = load_le64(b + GPT_ALT_LBA_OFF);
    t->has_array = gpt_array_span(array_lba, bytes, gpt_sector, &t->array);
    return PART_OK;
}

// Adds the header and entry array of copy t to spans.
void gpt_add_spans(const gpt_table &t, std::vector<gpt_span> &spans) {
    spans.push_back({t.lba, t.lba});
    if (t.has_array) spans.push_back(t.array);
}

// The header and entry array of the table read, and of every other copy that checks out at
// LBA 1, at the last LBA and at the table's alternate LBA, whatever that field says: a
// partition over any of them would overwrite a copy a reader falls back to. PART_OK or
// PART_READ_FAILED.
int32_t gpt_table_spans(part_work *w, uint32_t k, const gpt_table &t,
                        std::vector<gpt_span> &spans) {
    uint64_t last = gpt_last_lba(w, k);
    const uint64_t places[] = {1, last, t.alt_lba};
    if (!nothrow_run([&] { spans.reserve(GPT_MAX_TABLE_SPANS); })) return PART_READ_FAILED;
    gpt_add_spans(t, spans);
    for (size_t i = 0; i < std::size(places); i++) {
        uint64_t lba = places[i];
        if (lba < 1 || lba > last || lba == t.lba ||
            std::find(places, places + i, lba) != places + i)
            continue;
        gpt_table other{};
        std::vector<uint8_t> array;
        char why[GPT_WHY_SIZE];
        int32_t rc = gpt_read_table(w, k, lba, &other, array, why);
        if (rc == PART_READ_FAILED) return rc;
        if (rc == PART_OK) gpt_add_spans(other, spans);
    }
    return PART_OK;
}

// Leaves out the MBR's partitions (primary or logical) whose window covers the MBR or an
// extended table the walk read: a write there would rewrite the table (a primary from sector 0,
// a logical one at relative start 0 over its own table, one that runs over the next table).
void drop_over_tables(part_work *w) {
    auto &v = *w->entries;
    auto covers_table = [w](const part_entry *e, bool logical) {
        for (uint32_t i = 0; i < w->ext_seen_count; i++)
            if (w->ext_seen[i] >= e->start && w->ext_seen[i] - e->start < e->size) {
                log_warn(TABLE_TAG,
                         "%s partition at sector %llu (%llu sectors) covers the %s table at "
                         "sector %llu: left out\n",
                         logical ? "logical" : "primary", (unsigned long long)e->start,
                         (unsigned long long)e->size, w->ext_seen[i] == 0 ? "MBR's" : "extended",
                         (unsigned long long)w->ext_seen[i]);
                return true;
            }
        return false;
    };
    size_t from = std::min(w->primary_from, v.size()), keep = from;
    for (size_t i = from; i < v.size(); i++) {
        if (covers_table(v[i], i >= w->logical_from))
            os_free(v[i]);
        else
            v[keep++] = v[i];
    }
    v.resize(keep);
}

// The largest power of two that divides both a and the power of two b.
uint32_t common_unit(uint64_t a, uint32_t b) {
    uint64_t low = a & (~a + 1); // a's lowest set bit; 0 when a is 0
    return low == 0 || low >= b ? b : (uint32_t)low;
}

// Adds an entry of a table that counts in blocks of block bytes: w->unit is set to the largest
// unit that counts both whole blocks and whole device sectors, so that the window lies where the
// table puts it at every sector size. False as add_entry.
bool add_block_entry(part_work *w, uint64_t start, uint64_t size, uint32_t block,
                     const char *name) {
    w->unit = common_unit(block, w->sector_bytes);
    const uint64_t per = block / w->unit;
    uint64_t s, n;
    if (__builtin_mul_overflow(start, per, &s) || __builtin_mul_overflow(size, per, &n)) {
        log_warn(TABLE_TAG, "partition at block %llu (%llu blocks) lies outside any device\n",
                 (unsigned long long)start, (unsigned long long)size);
        return true;
    }
    return add_entry(w, s, n, name);
}
} // namespace

const char *libpart_scheme_name(uint32_t scheme) noexcept {
    static const char *const names[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
    return scheme < sizeof(names) / sizeof(names[0]) ? names[scheme] : "UNKOWN";
}

int32_t dvh_get_parts(part_work *w) noexcept {
    uint8_t *b = w->sector;
    int32_t rc = read_at(w, 0, b, BLOCK_512);
    if (rc != PART_OK) return rc;
    if (load_be32(b) != DVH_MAGIC) return PART_NOT_FOUND;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < DVH_WORDS; i++)
        sum += load_be32(b + 4 * i);
    if (sum != 0) return PART_NOT_FOUND;
    for (uint32_t i = 0; i < DVH_PART_SLOTS; i++) {
        const uint8_t *slot = b + DVH_PART_OFF + i * DVH_PART_SLOT_SIZE;
        uint32_t count = load_be32(slot), first = load_be32(slot + 4);
        if (i == DVH_VOLUME_SLOT || count == 0) continue;
        // DVH counts 512-byte blocks whatever the device's sector size.
        if (!add_block_entry(w, first, count, BLOCK_512, "")) break;
    }
    return PART_OK;
}

int32_t amiga_get_parts(part_work *w) noexcept {
    log_dbg(TABLE_TAG, "sizeof(rdsk)=%d, sizeof(apart)=%d\n", (int)BLOCK_512, (int)BLOCK_512);
    uint8_t *b = w->sector;
    // The RDSK block lies in one of the first blocks, of 512 bytes or of the device's sectors:
    // every 512-byte block of the first device sectors is searched.
    uint64_t found = ALL_ONES64;
    for (uint32_t sec = 0; sec < PART_AMIGA_SEARCH_BLOCKS && found == ALL_ONES64; sec++) {
        int32_t rc = read_at(w, (uint64_t)sec * w->sector_bytes, b, w->sector_bytes);
        if (rc == PART_NOT_FOUND) break;
        if (rc != PART_OK) return rc;
        for (uint32_t at = 0; at < w->sector_bytes && found == ALL_ONES64; at += BLOCK_512)
            if (memcmp(b + at, "RDSK", 4) == 0 && amiga_checksum_ok(b + at))
                found = (uint64_t)sec * w->sector_bytes + at;
    }
    if (found == ALL_ONES64) return PART_NOT_FOUND;
    const uint8_t *rdsk = b + found % w->sector_bytes;
    // The RDB counts in its own block size (the RDSK's block bytes), whatever the device's
    // sector size; a field that holds no block size is read as 512 bytes.
    uint32_t block = load_be32(rdsk + 4 * AMIGA_W_BLOCK_BYTES);
    if (block < BLOCK_512 || block > PART_SECTOR_MAX || !is_pow2(block)) block = BLOCK_512;
    uint32_t next = load_be32(rdsk + 4 * AMIGA_W_PARTLIST);
    if (next == ALL_ONES32) return PART_NOT_FOUND;
    // A chain that loops would never end: it is followed for a bounded number of blocks.
    for (uint32_t n = 0; next != ALL_ONES32; n++) {
        if (n >= PART_AMIGA_MAX_CHAIN) {
            log_warn(TABLE_TAG, "partition chain longer than %u blocks: stopped\n",
                     PART_AMIGA_MAX_CHAIN);
            return PART_NOT_FOUND;
        }
        int32_t rc = read_at(w, (uint64_t)next * block, b, BLOCK_512);
        if (rc == PART_READ_FAILED) return rc;
        if (rc != PART_OK || memcmp(b, "PART", 4) != 0 || !amiga_checksum_ok(b))
            return PART_NOT_FOUND;
        uint64_t surfaces = load_be32(b + 4 * AMIGA_W_SURFACES),
                 bpt = load_be32(b + 4 * AMIGA_W_BPT);
        uint64_t lo = load_be32(b + 4 * AMIGA_W_LOWCYL), hi = load_be32(b + 4 * AMIGA_W_HIGHCYL);
        // In 64 bits: cylinders x heads x sectors pass 2^32 on large disks.
        uint64_t per_cyl = surfaces * bpt, start, size;
        if (hi < lo || __builtin_mul_overflow(per_cyl, lo, &start) ||
            __builtin_mul_overflow(per_cyl, hi - lo + 1, &size))
            return PART_NOT_FOUND;
        if (!add_block_entry(w, start, size, block, "")) return PART_OK;
        next = load_be32(b + 4 * AMIGA_W_NEXT);
    }
    return PART_OK;
}

int32_t apple_get_parts(part_work *w) noexcept {
    uint8_t head[4];
    int32_t rc = read_at(w, 0, head, sizeof head);
    if (rc != PART_OK) return rc;
    if (load_be16(head) != APPLE_DRIVER_MAGIC) {
        log_dbg(TABLE_TAG, "bad magic (found 0x%x; wanted 0x%x)\n", (unsigned)load_be16(head),
                (unsigned)APPLE_DRIVER_MAGIC);
        return PART_NOT_FOUND;
    }
    uint32_t bs = load_be16(head + 2);
    if (bs == 0) return PART_NOT_FOUND;
    log_dbg(TABLE_TAG, "size(grub_apple_part)=%d\n", (int)APPLE_ENTRY_SIZE);
    uint8_t *b = w->sector;
    uint64_t count = 1; // known once the first entry is read
    for (uint64_t i = 0; i < count; i++) {
        rc = read_at(w, (i + 1) * bs, b, APPLE_ENTRY_SIZE);
        if (rc == PART_READ_FAILED) return rc;
        if (rc != PART_OK) break;
        if (load_be16(b) != APPLE_PART_MAGIC) {
            log_dbg(TABLE_TAG, "partition %d: bad magic (found 0x%x; wanted 0x%x)\n", (int)i,
                    (unsigned)load_be16(b), (unsigned)APPLE_PART_MAGIC);
            break;
        }
        if (i == 0) count = std::min<uint64_t>(load_be32(b + 4), PART_MAX_ENTRIES);
        char name[APPLE_NAME_LEN + 1];
        memcpy(name, b + APPLE_NAME_OFF, APPLE_NAME_LEN);
        name[APPLE_NAME_LEN] = 0;
        // The map counts in its own block size, whatever the device's sector size.
        if (!add_block_entry(w, load_be32(b + 8), load_be32(b + 12), bs, name)) break;
    }
    // Only the entries found count.
    return PART_NOT_FOUND;
}

int32_t get_extended_parts(part_work *w, uint64_t sector, uint64_t ext_base) noexcept {
    log_dbg(TABLE_TAG, "start=%llu relative=%llu ==>\n", (unsigned long long)sector,
            (unsigned long long)ext_base);
    if (w->ext_reads >= PART_EXT_MAX_READS) {
        log_warn(TABLE_TAG, "too much nesting exit\n");
        return PART_OK;
    }
    w->ext_reads++;
    // A chain that comes back to any table already read (not only the last one) would list
    // its partitions again.
    if (std::find(w->ext_seen, w->ext_seen + w->ext_seen_count, sector) !=
        w->ext_seen + w->ext_seen_count) {
        log_warn(TABLE_TAG, "enter circular read exit\n");
        return PART_OK;
    }
    w->last_ext_sector = sector;
    if (sector > (w->dev_size >> w->sector_shift)) {
        log_dbg(TABLE_TAG, "sector=%llu lies past the device\n", (unsigned long long)sector);
        return PART_NOT_FOUND;
    }
    int32_t rc = read_at(w, sector << w->sector_shift, w->sector, w->sector_bytes);
    if (rc != PART_OK) {
        if (rc == PART_NOT_FOUND)
            log_dbg(TABLE_TAG, "sector=%llu lies past the device\n", (unsigned long long)sector);
        return rc;
    }
    const uint8_t *b = w->sector;
    if (b[MBR_SIG_OFF] != 0x55 || b[MBR_SIG_OFF + 1] != 0xAA) {
        log_dbg(TABLE_TAG, "sector=%lld sec_size=%d size=%lld invalid magaic\n", (long long)sector,
                (int)w->sector_bytes, (long long)w->dev_size);
        return PART_NOT_FOUND;
    }
    w->ext_seen[w->ext_seen_count++] = sector;
    // The nested calls reuse the sector buffer: the table is kept here.
    uint8_t table[MBR_ENTRIES * MBR_ENTRY_SIZE];
    memcpy(table, b + MBR_TABLE_OFF, sizeof table);
    auto is_ext = [](uint8_t t) {
        return t == MBR_TYPE_EXT || t == MBR_TYPE_EXT_LBA || t == MBR_TYPE_EXT_LINUX;
    };
    for (uint32_t i = 0; i < MBR_ENTRIES; i++) {
        const uint8_t *e = table + i * MBR_ENTRY_SIZE;
        uint8_t type = e[4];
        log_verb(TABLE_TAG, "sys_ind=%02x\n", (unsigned)type);
        if (type == MBR_TYPE_EMPTY || is_ext(type)) continue;
        w->scheme = PART_SCHEME_MBR;
        uint64_t start = sector + load_le32(e + 8), size = load_le32(e + 12);
        // A logical partition outside its extended partition (or the device) would be served
        // over whatever lies there, cut short at the device's end.
        if (sector != 0 && (start < w->ext_first || start + size > w->ext_end ||
                            start + size > (w->dev_size >> w->sector_shift))) {
            log_warn(TABLE_TAG,
                     "logical partition at sector %llu (%llu sectors) leaves its extended "
                     "partition %llu-%llu: left out\n",
                     (unsigned long long)start, (unsigned long long)size,
                     (unsigned long long)w->ext_first, (unsigned long long)w->ext_end - 1);
            continue;
        }
        if (!add_entry(w, start, size, part_type_str(type))) return PART_OK;
        log_verb(TABLE_TAG, "find vol_start=%llu\n", (unsigned long long)start);
    }
    if (sector == 0) w->logical_from = w->entries->size();
    for (uint32_t i = 0; i < MBR_ENTRIES; i++) {
        const uint8_t *e = table + i * MBR_ENTRY_SIZE;
        if (!is_ext(e[4])) continue;
        log_verb(TABLE_TAG, "extended sys_ind=%02x call\n", (unsigned)e[4]);
        uint64_t next = ext_base + load_le32(e + 8);
        if (sector == 0) {
            w->ext_first = next;
            w->ext_end = next + load_le32(e + 12);
        }
        rc = get_extended_parts(w, next, sector == 0 ? next : ext_base);
        if (rc != PART_OK) return rc;
    }
    log_leave(TABLE_TAG);
    return PART_OK;
}

int32_t dos_get_parts(part_work *w) noexcept {
    log_enter(TABLE_TAG);
    int32_t rc = read_at(w, 0, w->sector, w->sector_bytes);
    if (rc != PART_OK) return rc == PART_NOT_FOUND ? PART_READ_FAILED : rc;
    const uint8_t *b = w->sector;
    if (b[MBR_SIG_OFF] != 0x55 || b[MBR_SIG_OFF + 1] != 0xAA) {
        log_dbg(TABLE_TAG, "invalid magaic\n");
        return PART_NOT_FOUND;
    }
    const uint8_t *t = b + MBR_TABLE_OFF;
    for (uint32_t i = 0; i < MBR_ENTRIES; i++)
        if (t[i * MBR_ENTRY_SIZE + 4] == MBR_TYPE_GPT) return gpt_get_parts(w);
    bool any_start = false;
    for (uint32_t i = 0; i < MBR_ENTRIES; i++) {
        const uint8_t *e = t + i * MBR_ENTRY_SIZE;
        if (e[0] & 0x7F) return PART_NOT_FOUND; // a boot indicator other than 0x00 or 0x80
        if (load_le32(e + 8) != 0) any_start = true;
    }
    if (!any_start) return PART_NOT_FOUND;
    w->last_ext_sector = ALL_ONES64;
    w->ext_reads = 0;
    w->ext_seen_count = 0;
    w->primary_from = w->logical_from = w->entries->size();
    rc = get_extended_parts(w, 0, 0);
    // A walk that stopped early keeps what it found, so its partitions are checked too.
    drop_over_tables(w);
    return rc;
}

int32_t gpt_get_parts(part_work *w) noexcept {
    // The primary header decides the GPT sector size; without one, the backup's place does.
    uint32_t k = 0;
    bool primary = gpt_find_header(w, false, &k);
    std::vector<uint8_t> array;
    gpt_table t{};
    char why_primary[GPT_WHY_SIZE] = "no header", why_backup[GPT_WHY_SIZE];
    int32_t rc = PART_NOT_FOUND;
    if (primary) {
        rc = gpt_read_table(w, k, 1, &t, array, why_primary);
        if (rc == PART_READ_FAILED) return rc;
    }
    if (rc != PART_OK) {
        if (!primary && !gpt_find_header(w, true, &k)) k = 0;
        uint64_t last = gpt_last_lba(w, k);
        if (last > 1) {
            rc = gpt_read_table(w, k, last, &t, array, why_backup);
            if (rc == PART_READ_FAILED) return rc;
        } else {
            str_safecopy2(why_backup, sizeof why_backup, "device too small");
        }
        if (rc != PART_OK) {
            snprintf(w->damage, sizeof w->damage, "GPT damaged: primary %s, backup %s", why_primary,
                     why_backup);
            log_warn(TABLE_TAG, "%s\n", w->damage);
            return PART_DAMAGED;
        }
        log_warn(TABLE_TAG, "GPT primary table damaged (%s): the backup at LBA %llu is read\n",
                 why_primary, (unsigned long long)last);
    }
    std::vector<gpt_span> tables;
    rc = gpt_table_spans(w, k, t, tables);
    if (rc != PART_OK) return rc;
    static const uint8_t zero_guid[16] = {};
    for (uint32_t i = 0; i < t.count; i++) {
        const uint8_t *e = array.data() + (size_t)i * t.esize;
        if (memcmp(e, zero_guid, sizeof zero_guid) == 0) continue;
        gpt_span lbas{load_le64(e + GPT_E_FIRST), load_le64(e + GPT_E_LAST)};
        // Outside the usable area a window would reach a header or an entry array: left out,
        // as partx leaves it out.
        if (lbas.last < lbas.first || lbas.first < t.usable.first || lbas.last > t.usable.last) {
            log_warn(TABLE_TAG, "GPT entry %u: LBAs %llu-%llu outside the usable %llu-%llu\n",
                     (unsigned)i, (unsigned long long)lbas.first, (unsigned long long)lbas.last,
                     (unsigned long long)t.usable.first, (unsigned long long)t.usable.last);
            continue;
        }
        // A table may also lie inside the usable area (an array moved into free space, a
        // usable area over the backup): the entries over it are left out, the others listed.
        auto covered = std::find_if(tables.begin(), tables.end(),
                                    [&](const gpt_span &s) { return s.overlaps(lbas); });
        if (covered != tables.end()) {
            log_warn(TABLE_TAG, "GPT entry %u: LBAs %llu-%llu cover the table at LBAs %llu-%llu\n",
                     (unsigned)i, (unsigned long long)lbas.first, (unsigned long long)lbas.last,
                     (unsigned long long)covered->first, (unsigned long long)covered->last);
            continue;
        }
        // The name field need not end in a zero unit: two are added.
        uint8_t utf16[GPT_E_NAME_LEN + 2] = {};
        memcpy(utf16, e + GPT_E_NAME, GPT_E_NAME_LEN);
        char name[PART_NAME_SIZE];
        str_utf16le_to_utf8(utf16, name, sizeof name);
        if (!add_entry(w, lbas.first << k, (lbas.last - lbas.first + 1) << k, name)) break;
    }
    // A good table without a usable entry still says how the disk is laid out: it has no
    // partition to open, and is never read as one whole volume over its tables.
    w->scheme = PART_SCHEME_GPT;
    if (w->entries->empty()) log_warn(TABLE_TAG, "GPT lists no usable partition\n");
    return PART_OK;
}

int32_t libpart_get_source(const part_source *src, part_list *list, char *err_text) noexcept {
    if (err_text) err_text[0] = 0;
    if (!list) return -1;
    memset(list, 0, sizeof(*list));
    list->scheme_name = libpart_scheme_name(PART_SCHEME_VOLUME);
    if (!src || !src->read) return -1;
    auto fail = [&](const char *text) {
        if (err_text) str_safecopy2(err_text, PART_ERR_TEXT_SIZE, text);
        return -1;
    };
    if (src->sector_bytes < PART_SECTOR_MIN || src->sector_bytes > PART_SECTOR_MAX ||
        !is_pow2(src->sector_bytes))
        return fail("invalid sector size");
    if (src->dev_size < src->sector_bytes) {
        log_dbg(TABLE_TAG, "size=%llu sector_bytes=%u\n", (unsigned long long)src->dev_size,
                (unsigned)src->sector_bytes);
        return fail("invalid image file size");
    }
    return nothrow_or_else(
        [&]() -> int32_t {
            std::vector<uint8_t> sector(src->sector_bytes);
            std::vector<part_entry *> entries;
            part_work w{};
            w.read = src->read;
            w.user = src->user;
            w.dev_size = src->dev_size;
            w.sector_bytes = src->sector_bytes;
            w.sector_shift = (uint32_t)__builtin_ctz(src->sector_bytes);
            w.sector = sector.data();
            w.entries = &entries;
            w.last_ext_sector = ALL_ONES64;
            // The readers in the order they are tried, each into its own list. DVH comes
            // first; then an MBR that lists a partition (or a good GPT behind it) comes before
            // the Amiga and Apple tables, which an MBR written later leaves where they were.
            struct reader {
                int32_t (*fn)(part_work *) noexcept;
                uint32_t scheme; // decided by the entries found; the MBR reader sets its own
                const char *failed;
            };
            static constexpr reader readers[] = {
                {dvh_get_parts, PART_SCHEME_DVH, "dvh_get_parts failed"},
                {dos_get_parts, PART_SCHEME_VOLUME, "dos_get_parts failed"},
                {amiga_get_parts, PART_SCHEME_AMIGA, "amiga_get_parts failed"},
                {apple_get_parts, PART_SCHEME_APPLE, "apple_get_parts failed"},
            };
            constexpr size_t n_readers = sizeof readers / sizeof readers[0], mbr = 1;
            static_assert(readers[mbr].fn == dos_get_parts, "the MBR reader's place");
            struct result {
                std::vector<part_entry *> entries;
                uint32_t unit = 0, scheme = PART_SCHEME_VOLUME;
                bool found = false; // a table that lists partitions, or a good GPT
                ~result() { free_entries(entries); }
            } results[n_readers];
            bool damaged = false;
            size_t chosen = n_readers;
            for (size_t i = 0; i < n_readers && !src->whole_volume; i++) {
                const reader &r = readers[i];
                result &res = results[i];
                w.entries = &res.entries;
                w.unit = w.sector_bytes;
                w.scheme = PART_SCHEME_VOLUME;
                int32_t rc = r.fn(&w);
                if (rc == PART_READ_FAILED) {
                    log_dbg(TABLE_TAG, "%s", r.failed);
                    const char *why = src->last_error ? src->last_error(src->user) : nullptr;
                    if (err_text)
                        str_safecopy2(err_text, PART_ERR_TEXT_SIZE, why && *why ? why : r.failed);
                    return PART_READ_FAILED;
                }
                // A table that says it is there but cannot be trusted is never read as the
                // whole disk: writes there would land over its partitions.
                if (rc == PART_DAMAGED) {
                    damaged = true;
                    free_entries(res.entries);
                    continue;
                }
                res.unit = w.unit;
                res.scheme = r.scheme != PART_SCHEME_VOLUME ? r.scheme : w.scheme;
                res.found = !res.entries.empty() || res.scheme == PART_SCHEME_GPT;
                if (res.found && chosen == n_readers) chosen = i;
                // A DVH is read whatever else the disk holds.
                if (chosen == 0) break;
            }
            if (chosen == n_readers && damaged) return fail(w.damage);
            // An MBR whose partitions were all left out (over a table, outside their extended
            // partition) has none to open: the disk is never served whole over its tables.
            if (chosen == n_readers && results[mbr].scheme == PART_SCHEME_MBR) {
                log_warn(TABLE_TAG, "MBR lists no usable partition\n");
                chosen = mbr;
            }
            if (chosen != n_readers) {
                // A disk that holds more than one table says which one is read.
                char names[64] = "";
                size_t found = 0;
                for (size_t i = 0; i < n_readers; i++) {
                    if (!results[i].found) continue;
                    found++;
                    if (names[0]) str_safecat(names, sizeof names, ", ");
                    str_safecat(names, sizeof names, libpart_scheme_name(results[i].scheme));
                }
                if (found > 1)
                    log_warn(TABLE_TAG, "partition tables found: %s; the %s table is read\n", names,
                             libpart_scheme_name(results[chosen].scheme));
                entries.swap(results[chosen].entries);
                w.unit = results[chosen].unit;
                w.scheme = results[chosen].scheme;
            } else {
                w.unit = w.sector_bytes;
                w.scheme = PART_SCHEME_VOLUME;
            }
            w.entries = &entries;
            if (entries.empty() && w.scheme != PART_SCHEME_GPT && w.scheme != PART_SCHEME_MBR) {
                w.scheme = PART_SCHEME_VOLUME;
                w.unit = w.sector_bytes;
                if (!add_entry(&w, 0, src->dev_size >> w.sector_shift, WHOLE_NAME))
                    return fail("out of memory");
            }
            part_entry **array = nullptr;
            if (!entries.empty())
                array =
                    static_cast<part_entry **>(os_malloc(entries.size() * sizeof(part_entry *)));
            if (!array && !entries.empty()) {
                free_entries(entries);
                return fail("out of memory");
            }
            if (array) memcpy(array, entries.data(), entries.size() * sizeof(part_entry *));
            list->entries = array;
            list->count = (uint32_t)entries.size();
            list->dev_size = src->dev_size;
            list->sector_bytes = src->sector_bytes;
            list->unit_bytes = w.unit;
            list->scheme = w.scheme;
            list->scheme_name = libpart_scheme_name(w.scheme);
            return 0;
        },
        [&] { return fail("out of memory"); });
}

int32_t libpart_list_vol(const part_list *list, int32_t vol_idx, part_vol *vol,
                         char *err_text) noexcept {
    if (!list || !vol) return -1;
    if (vol_idx < 1 || (uint32_t)vol_idx > list->count) {
        if (err_text)
            snprintf(err_text, PART_ERR_TEXT_SIZE, "vol_idx=%d valid values: 1-%d", (int)vol_idx,
                     (int)list->count);
        return -1;
    }
    const part_entry *e = list->entries[vol_idx - 1];
    const uint64_t unit = list->unit_bytes ? list->unit_bytes : list->sector_bytes;
    if (__builtin_mul_overflow(e->start, unit, &vol->start) ||
        __builtin_mul_overflow(e->size, unit, &vol->size)) {
        if (err_text)
            snprintf(err_text, PART_ERR_TEXT_SIZE, "vol_idx=%d lies outside any device",
                     (int)vol_idx);
        return -1;
    }
    return 0;
}

void libpart_free(part_list *list) noexcept {
    if (!list) return;
    for (uint32_t i = 0; list->entries && i < list->count; i++)
        os_free(list->entries[i]);
    os_free(list->entries);
    list->entries = nullptr;
    list->count = 0;
}
