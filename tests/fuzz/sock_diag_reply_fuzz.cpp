// Socket diagnostics replies: any bytes leave the result untouched unless a socket is found, and
// a found one is a whole description of the pair asked for, not listening, in the input (for a
// listener query, a listener on the port asked for); a description built for the pair from the
// input's values is read back with those values (a listener only by a listener query), and is
// never taken with one byte of its pair changed or cut short at any length.
#include <cstdint>
#include <cstring>
#include <netinet/tcp.h>
#include <string>
#include <vector>

#include "common/sock_diag_reply.h"
#include "fuzz/fuzz_util.h"
#include "libpal/os/posix/sock_diag_msg.h"

namespace {

constexpr uint32_t SEQ = 3;

sock_diag_query pair(bool v6) {
    sock_diag_query q{};
    q.local.v6 = q.remote.v6 = v6;
    if (v6) {
        q.local.addr[15] = q.remote.addr[15] = 1;
    } else {
        q.local.addr[0] = q.remote.addr[0] = 127;
        q.local.addr[3] = q.remote.addr[3] = 1;
    }
    q.local.port = 50000;
    q.remote.port = 6781;
    return q;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    for (bool v6 : {false, true}) {
        const sock_diag_query q = pair(v6);
        sock_diag_owner o;
        memset(&o, 0x5a, sizeof o);
        const sock_diag_owner before = o;
        int32_t r = sock_diag_reply(data, size, SEQ, &q, &o);
        if (r != SOCK_DIAG_FOUND && memcmp(&o, &before, sizeof o) != 0)
            fuzz::fail("result changed without a socket found", "");
        if (r == SOCK_DIAG_FOUND &&
            !test_util::diag_holds(data, size, SEQ, SOCK_DIAG_BY_FAMILY, q, o))
            fuzz::fail("a socket found without a whole description of the pair", "");
        sock_diag_query lq = q;
        lq.listener = true;
        memset(&o, 0x5a, sizeof o);
        r = sock_diag_reply(data, size, SEQ, &lq, &o);
        if (r != SOCK_DIAG_FOUND && memcmp(&o, &before, sizeof o) != 0)
            fuzz::fail("result changed without a listener found", "");
        if (r == SOCK_DIAG_FOUND && o.state != TCP_LISTEN)
            fuzz::fail("a connection was taken for a listener", "");

        // The input's values in a well-formed description.
        const uint32_t uid = fuzz::be32_at(data, size, 0), inode = fuzz::be32_at(data, size, 4);
        const uint8_t state = size > 8 ? data[8] : 1;
        const test_util::diag_form form =
            v6 ? test_util::diag_form::v6
               : (size > 9 && (data[9] & 1) ? test_util::diag_form::v4_mapped
                                            : test_util::diag_form::v4);
        std::vector<uint8_t> reply = test_util::diag_description(q, form, SEQ, uid, inode, state);
        sock_diag_owner back{};
        r = sock_diag_reply(reply.data(), reply.size(), SEQ, &q, &back);
        sock_diag_owner lback{};
        const int32_t lr = sock_diag_reply(reply.data(), reply.size(), SEQ, &lq, &lback);
        if ((lr == SOCK_DIAG_FOUND) != (state == TCP_LISTEN))
            fuzz::fail("a listener query took a connection or missed a listener", "");
        if (state == TCP_LISTEN) {
            if (r != SOCK_DIAG_BAD) fuzz::fail("a listener was taken", "");
            if (lback.uid != uid || lback.inode != inode)
                fuzz::fail("a listener was not read back", "");
        } else if (r != SOCK_DIAG_FOUND || back.uid != uid || back.inode != inode ||
                   back.state != state) {
            fuzz::fail("a description was not read back", "");
        }
        // The same description with one byte of its pair changed names another socket, and cut
        // short at any length it says nothing.
        const uint8_t flip = size > 10 ? (uint8_t)(data[10] | 1) : 1;
        for (size_t at : test_util::diag_pair_bytes(form)) {
            std::vector<uint8_t> other = reply;
            other[at] ^= flip;
            if (sock_diag_reply(other.data(), other.size(), SEQ, &q, &back) == SOCK_DIAG_FOUND)
                fuzz::fail("a description of another pair was taken", std::to_string(at));
        }
        for (size_t n = sizeof(nlmsghdr); n < reply.size(); n++) {
            const std::vector<uint8_t> cut = test_util::diag_cut(reply, n);
            if (sock_diag_reply(cut.data(), cut.size(), SEQ, &q, &back) == SOCK_DIAG_FOUND)
                fuzz::fail("a description cut short was taken", std::to_string(n));
        }
    }
    return 0;
}
