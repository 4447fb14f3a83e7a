// IP address texts: an address that is taken prints as a text that is taken again as the same
// address; a refused text leaves the record unchanged.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libpal/network/ipaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    std::string text = fuzz::text_of(data, size);
    for (uint8_t family : {0, 1, 2}) {
        os_ipaddr a, b;
        memset(&a, 0x5a, sizeof a);
        os_ipaddr before = a;
        if (!os_ipaddr_ip_cstr_set(&a, text.c_str(), family)) {
            if (memcmp(&a, &before, sizeof a) != 0)
                fuzz::fail("refused text changed the record", text);
            continue;
        }
        char buf[OS_IPADDR_CSTR_MAXN];
        os_ipaddr_ip_cstr(&a, buf, sizeof buf);
        memset(&b, 0, sizeof b);
        if (!os_ipaddr_ip_cstr_set(&b, buf, family)) fuzz::fail("printed address refused", buf);
        if (!os_ipaddr_ip_is_equal(&a, &b))
            fuzz::fail("printed address differs", text + " -> " + buf);
        os_ipaddr_cstr(&a, buf, sizeof buf);
        os_ipaddr_ip_is_loopback(&a);
        os_ipaddr_ip_is_any(&a);
    }
    return 0;
}
