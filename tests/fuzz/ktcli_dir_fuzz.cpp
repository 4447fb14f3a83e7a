// Remote directory batches and entry lines (also the stat text reply): arbitrary bytes are
// walked line by line as a batch; every line stays inside the batch and ends at its newline,
// the cursor only moves forward, a refused entry line leaves the entry unchanged, and an
// accepted one prints back to a line that parses to the same entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libktcli/ktsd/ktsd_cli_fs.h"

namespace {

// Aborts, which libFuzzer records as a crash, whenever a property does not hold.
void check(bool ok) {
    if (!ok) abort();
}

// Builds the tab-separated line the parser reads: eight stat fields, nine more in long form, then
// name and path.
std::string print_line(const ktsd_dirent &e, bool long_form) {
    const ktsd_stat &s = e.st;
    char buf[512];
    // Signed fields print as their unsigned bit pattern, e.g. -1 as 4294967295, so the parser must
    // read them back to the same value.
    auto u32 = [](int32_t v) { return static_cast<unsigned>(static_cast<uint32_t>(v)); };
    auto u64 = [](int64_t v) { return static_cast<unsigned long long>(v); };
    int n = snprintf(buf, sizeof buf, "%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu", u32(s.type),
                     u32(s.attrib_mode), u32(s.uid), u32(s.gid), u64(s.time_access),
                     u64(s.time_write), u64(s.time_create), u64(s.len));
    std::string out(buf, static_cast<size_t>(n));
    if (long_form) {
        n = snprintf(buf, sizeof buf, "\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu",
                     u32(s.time_access_ns), u32(s.time_write_ns), u32(s.time_create_ns),
                     u64(s.st_nlink), u64(s.st_dev), u64(s.st_rdev), u64(s.st_ino),
                     u64(s.st_blksize), u64(s.st_blocks));
        out.append(buf, static_cast<size_t>(n));
    }
    return out + "\t" + e.name + "\t" + e.path;
}

// Compares field by field rather than with memcmp, so padding bytes and bytes the parser leaves
// unset play no part.
bool same(const ktsd_dirent &a, const ktsd_dirent &b) {
    const ktsd_stat &x = a.st, &y = b.st;
    return x.type == y.type && x.attrib_mode == y.attrib_mode && x.uid == y.uid && x.gid == y.gid &&
           x.len == y.len && x.time_access == y.time_access &&
           x.time_access_ns == y.time_access_ns && x.time_write == y.time_write &&
           x.time_write_ns == y.time_write_ns && x.time_create == y.time_create &&
           x.time_create_ns == y.time_create_ns && x.st_nlink == y.st_nlink &&
           x.st_dev == y.st_dev && x.st_rdev == y.st_rdev && x.st_ino == y.st_ino &&
           x.st_blksize == y.st_blksize && x.st_blocks == y.st_blocks &&
           strcmp(a.name, b.name) == 0 && strcmp(a.path, b.path) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The 1 MiB cap keeps the batch length within int32_t; the first byte picks short or long form
    // and the rest is the batch.
    if (size < 1 || size > (1u << 20)) return 0;
    bool long_form = data[0] & 1;
    std::vector<char> batch(data + 1, data + size);
    int32_t len = static_cast<int32_t>(batch.size());
    static ktsd_dirent e, keep, again;
    int32_t cursor = 0;
    // The guard caps the walk at len+1 steps, so a cursor that fails to advance still ends the
    // loop.
    for (int guard = 0; cursor != -1 && guard <= len; guard++) {
        int32_t n = 0, next = 0;
        int32_t kind = ktsd_batch_line(batch.data(), len, cursor, &n, &next);
        if (kind != KTSD_LINE_ENTRY) {
            check(kind == KTSD_LINE_END || kind == KTSD_LINE_NO_NEWLINE);
            // A batch end reported at the cursor must sit on a newline byte.
            if (kind == KTSD_LINE_END) check(batch[static_cast<size_t>(cursor)] == '\n');
            break;
        }
        // For example, with batch "ab\n" and cursor 0: n is 2, batch[2] is the newline, and next
        // must be -1 because 3 is not below len.
        check(n > 0 && cursor + n < len && batch[static_cast<size_t>(cursor + n)] == '\n');
        check(memchr(batch.data() + cursor, 0, static_cast<size_t>(n)) == nullptr);
        check(next == -1 || (next == cursor + n + 1 && next < len));
        // The entry is filled with a known pattern and copied, so a refused parse can be shown to
        // have left it untouched.
        memset(&e, 0xA5, sizeof e);
        memcpy(&keep, &e, sizeof e);
        const char *line = batch.data() + cursor;
        if (ktsd_dirent_parse(line, static_cast<size_t>(n), long_form, &e) != 0) {
            check(memcmp(&e, &keep, sizeof e) == 0);
        } else {
            // An accepted entry is printed and parsed again into a second record, which must hold
            // the same fields.
            std::string back = print_line(e, long_form);
            check(ktsd_dirent_parse(back.data(), back.size(), long_form, &again) == 0);
            check(same(e, again));
        }
        cursor = next;
    }
    return 0;
}
