// GPT disk images for tests: made by sgdisk, then changed behind its back with both CRCs of the
// changed copy recomputed (Python's zlib), so that only the change itself is wrong.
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

// Runs change (Python lines over d, the image's bytes, with reseal(h) at hand to recompute
// both CRCs of the header at byte h) on the image at img and writes it back. True on success.
inline bool gpt_change(const std::string &img, const std::string &change) {
    int st = -1;
    py("import struct, zlib\n"
       "def reseal(h):\n"
       "    alba, n, esz = struct.unpack_from('<QII', d, h + 72)\n"
       "    struct.pack_into('<I', d, h + 88, zlib.crc32(d[alba * 512:alba * 512 + n * esz]))\n"
       "    hs = struct.unpack_from('<I', d, h + 12)[0]\n"
       "    struct.pack_into('<I', d, h + 16, 0)\n"
       "    struct.pack_into('<I', d, h + 16, zlib.crc32(d[h:h + hs]))\n"
       "f = open(" +
           gpt_py_text(img) + ", 'r+b'); d = bytearray(f.read())\n" + change +
           "f.seek(0); f.write(d)\n",
       &st);
    return st == 0;
}

// Sets the 64-bit field at byte field of GPT entry idx (0-based) in both copies of the table
// (field 32 is the first LBA, 40 the last), resealing each header. True on success.
inline bool gpt_set_entry_field(const std::string &img, uint32_t idx, uint32_t field,
                                uint64_t value) {
    return gpt_change(img, "for h in (512, len(d) - 512):\n"
                           "    alba, n, esz = struct.unpack_from('<QII', d, h + 72)\n"
                           "    struct.pack_into('<Q', d, alba * 512 + " +
                               std::to_string(idx) + " * esz + " + std::to_string(field) + ", " +
                               std::to_string(value) + ")\n    reseal(h)\n");
}

// Sets the 64-bit field at byte field of the primary (backup false) or backup header and
// reseals that header. True on success.
inline bool gpt_set_header_field(const std::string &img, bool backup, uint32_t field,
                                 uint64_t value) {
    const std::string h = backup ? "len(d) - 512" : "512";
    return gpt_change(img, "struct.pack_into('<Q', d, " + h + " + " + std::to_string(field) + ", " +
                               std::to_string(value) + ")\nreseal(" + h + ")\n");
}

} // namespace test_util
