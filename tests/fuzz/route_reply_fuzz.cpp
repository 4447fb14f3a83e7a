// Route lookup replies: any bytes leave the result untouched unless a route is found, and a found
// one is the route to the very address asked for; a route built for that address from the input's
// values is read back with those values.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/route_reply.h"
#include "fuzz/fuzz_util.h"
#include "libpal/os/posix/route_msg.h"

namespace {

constexpr uint32_t ROUTE_SEQ = 5;

route_query route_to(bool v6) {
    route_query q{};
    q.dst.v6 = v6;
    if (v6) {
        q.dst.addr[0] = 0xfd;
        q.dst.addr[1] = 0x10;
    } else {
        q.dst.addr[0] = 198;
        q.dst.addr[1] = 18;
        q.dst.addr[3] = 2;
    }
    return q;
}

uint32_t word_at(const uint8_t *data, size_t size, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v = v << 8 | (at + i < size ? data[at + i] : 0);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    for (bool v6 : {false, true}) {
        const route_query q = route_to(v6);
        route_answer a;
        memset(&a, 0x5a, sizeof a);
        const route_answer before = a;
        const int32_t r = route_msg_reply(data, size, ROUTE_SEQ, &q, &a);
        if (r != ROUTE_MSG_FOUND && memcmp(&a, &before, sizeof a) != 0)
            fuzz::fail("result changed without a route found", "");
        if (r < ROUTE_MSG_BAD || r > ROUTE_MSG_FOUND) fuzz::fail("unknown result", "");

        // The input's values in a well-formed route to the address asked for.
        const uint8_t type = size > 0 ? data[0] : RTN_UNICAST;
        const uint32_t oif = word_at(data, size, 1);
        std::vector<uint8_t> reply = test_util::route_description(q.dst, ROUTE_SEQ, type, oif);
        route_answer back{};
        if (route_msg_reply(reply.data(), reply.size(), ROUTE_SEQ, &q, &back) != ROUTE_MSG_FOUND ||
            back.type != type || back.oif != oif)
            fuzz::fail("a route was not read back", "");
        // Another address's route is not this one's.
        route_query other = q;
        other.dst.addr[15 - (v6 ? 0 : 12)] ^= 1;
        if (route_msg_reply(reply.data(), reply.size(), ROUTE_SEQ, &other, &back) ==
            ROUTE_MSG_FOUND)
            fuzz::fail("the route to another address was taken", "");
    }
    return 0;
}
