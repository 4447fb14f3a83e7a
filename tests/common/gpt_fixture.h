// Disk images for tests: made by sgdisk or sfdisk, then changed behind their backs, a changed GPT
// copy with both CRCs recomputed (Python's zlib), so that only the change itself is wrong.
#pragma once

#include <cstdint>
#include <string>

#include "common/test_util.h"

namespace test_util {

// A Python expression for the text s, whatever characters it holds.
inline std::string gpt_py_text(const std::string &s) {
    static const char hex[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += hex[c >> 4];
        h += hex[c & 15];
    }
    return "bytes.fromhex('" + h + "').decode()";
}

// Runs change (Python lines over d, the image's bytes) on the image at img and writes it back.
// At hand: reseal(h) recomputes both CRCs of the GPT header at byte h; header_set(h, field, v)
// sets its 64-bit field and reseals it; entry_set(idx, field, v, copies) sets the 64-bit field
// of GPT entry idx (0-based; field 32 is the first LBA, 40 the last) in the copies whose headers
// lie at the bytes copies (both by default) and reseals them; mbr_set(sector, idx, start, size,
// type) changes entry idx of the MBR or extended table at sector. True on success.
inline bool gpt_change(const std::string &img, const std::string &change) {
    int st = -1;
    py("import mmap, struct, zlib\n"
       "def reseal(h):\n"
       "    alba, n, esz = struct.unpack_from('<QII', d, h + 72)\n"
       "    struct.pack_into('<I', d, h + 88, zlib.crc32(d[alba * 512:alba * 512 + n * esz]))\n"
       "    hs = struct.unpack_from('<I', d, h + 12)[0]\n"
       "    struct.pack_into('<I', d, h + 16, 0)\n"
       "    struct.pack_into('<I', d, h + 16, zlib.crc32(d[h:h + hs]))\n"
       "def header_set(h, field, v):\n"
       "    struct.pack_into('<Q', d, h + field, v)\n"
       "    reseal(h)\n"
       "def entry_set(idx, field, v, copies=None):\n"
       "    for h in copies or (512, len(d) - 512):\n"
       "        alba, n, esz = struct.unpack_from('<QII', d, h + 72)\n"
       "        struct.pack_into('<Q', d, alba * 512 + idx * esz + field, v)\n"
       "        reseal(h)\n"
       "def mbr_set(sector, idx, start=None, size=None, type=None):\n"
       "    e = sector * 512 + 446 + 16 * idx\n"
       "    if type is not None: d[e + 4] = type\n"
       "    if start is not None: struct.pack_into('<I', d, e + 8, start)\n"
       "    if size is not None: struct.pack_into('<I', d, e + 12, size)\n"
       // Mapped, so that only the pages changed are written: the image stays sparse.
       "f = open(" +
           gpt_py_text(img) + ", 'r+b'); d = mmap.mmap(f.fileno(), 0)\n" + change +
           "d.flush(); d.close()\n",
       &st);
    return st == 0;
}

// Sets the 64-bit field at byte field of GPT entry idx (0-based) in both copies of the table
// (field 32 is the first LBA, 40 the last), resealing each header. True on success.
inline bool gpt_set_entry_field(const std::string &img, uint32_t idx, uint32_t field,
                                uint64_t value) {
    return gpt_change(img, "entry_set(" + std::to_string(idx) + ", " + std::to_string(field) +
                               ", " + std::to_string(value) + ")\n");
}

// Sets the 64-bit field at byte field of the primary (backup false) or backup header and
// reseals that header. True on success.
inline bool gpt_set_header_field(const std::string &img, bool backup, uint32_t field,
                                 uint64_t value) {
    return gpt_change(img, std::string("header_set(") + (backup ? "len(d) - 512" : "512") + ", " +
                               std::to_string(field) + ", " + std::to_string(value) + ")\n");
}

} // namespace test_util
