// LZ4 blocks of the codec registry: any input packs and unpacks to itself; unpacking arbitrary
// bytes never writes beyond the given room.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpack/pack_ex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    static zcomp_handle *h = [] {
        zcomp_init();
        return zcomp_open("lz4");
    }();
    if (!h || size > (1u << 20)) return 0;
    uint32_t n = (uint32_t)size;
    std::vector<uint8_t> packed(zcomp_bound(n) + 1), back(n + 1);
    int z = zcomp_pack(h, data, n, packed.data(), (uint32_t)packed.size());
    if (n > 0) {
        if (z <= 0) fuzz::fail("pack failed", std::to_string(n));
        int u = zcomp_unpack(h, packed.data(), (uint32_t)z, back.data(), n);
        if (u != (int)n || memcmp(back.data(), data, n) != 0)
            fuzz::fail("round trip", std::to_string(n));
    }
    // Arbitrary bytes as a packed block, into a room exactly as large as asked for (ASan
    // guards its end).
    for (uint32_t room : {1u, 16u, 4096u}) {
        std::vector<uint8_t> out(room);
        zcomp_unpack(h, data, n, out.data(), room);
    }
    return 0;
}
