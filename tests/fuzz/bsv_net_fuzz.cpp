// "bsv" packets: any bytes either fail to parse or give a head, a host name and a record that
// lie inside the packet. Any record packed into a packet parses back to the same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "liblog/log2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (log2_set_level(nullptr, 1), true);
    (void)quiet;
    std::vector<uint8_t> pkt(data, data + size);
    if (bsv_parse_net_type(pkt.data(), pkt.size()) >= 0) {
        bsv_net_info info;
        if (bsv_parse_net_fields(pkt.data(), pkt.size(), nullptr, &info) == 0) {
            const uint8_t *b = pkt.data(), *e = pkt.data() + pkt.size();
            if (info.data < b || info.data + info.data_len > e) __builtin_trap();
            if ((const uint8_t *)info.host < b ||
                !memchr(info.host, 0, (size_t)(e - (const uint8_t *)info.host)))
                __builtin_trap();
        }
    }
    // Round trip of a record of another type (never cut): whole, or refused when too long.
    bsv_net_set_cipher(size & 1);
    uint8_t out[BSV_NET_MAX];
    int32_t n = bsv_pack_net(out, BSV_TYPE_KLOG, data, size);
    if (n < 0) {
        if (size + 1 + 1 + BSV_NET_HEAD <= BSV_NET_MAX) __builtin_trap();
        return 0;
    }
    if (bsv_parse_net_type(out, (size_t)n) != BSV_NET_TYPE) __builtin_trap();
    bsv_net_info info;
    if (bsv_parse_net_fields(out, (size_t)n, nullptr, &info) != 0 || info.data_len != size ||
        (size && memcmp(info.data, data, size) != 0))
        __builtin_trap();
    return 0;
}
