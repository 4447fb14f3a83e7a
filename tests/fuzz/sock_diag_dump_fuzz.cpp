// Socket diagnostics dump replies: any bytes, cut into datagrams where the input says, give a
// found socket only once the dump has ended with exactly one description of the pair asked for,
// and that one a whole description of the pair in the input; descriptions built from the input's
// values around the input's own bytes are read back with those values, and never taken with one
// byte of their pair changed, cut short at any length, or in a dump that failed or was
// interrupted.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <linux/inet_diag.h>
#include <netinet/tcp.h>
#include <vector>

#include "common/sock_diag_reply.h"
#include "fuzz/fuzz_util.h"
#include "libpal/os/posix/sock_diag_msg.h"

namespace {

constexpr uint32_t DUMP_SEQ = 5;

sock_diag_query dump_pair(bool v6) {
    sock_diag_query q{};
    q.local.v6 = q.remote.v6 = v6;
    if (v6) {
        q.local.addr[0] = 0x20;
        q.local.addr[15] = 5;
        q.remote.addr[15] = 1;
    } else {
        q.local.addr[0] = q.remote.addr[0] = 127;
        q.local.addr[3] = 2;
        q.remote.addr[3] = 1;
    }
    q.local.port = 41000;
    q.remote.port = 6780;
    return q;
}

// Feeds datagrams to the reader until it stops asking for more; its last result.
int32_t read_dump(const std::vector<std::vector<uint8_t>> &datagrams, const sock_diag_query &q,
                  sock_diag_dump *d) {
    int32_t r = SOCK_DIAG_MORE;
    for (size_t i = 0; i < datagrams.size() && r == SOCK_DIAG_MORE; i++)
        r = sock_diag_dump_reply(datagrams[i].data(), datagrams[i].size(), DUMP_SEQ, &q, d);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    for (bool v6 : {false, true}) {
        const sock_diag_query q = dump_pair(v6);
        // The input as it is, in one datagram and cut in two.
        const std::vector<uint8_t> all(data, data + size);
        for (const auto &datagrams :
             {std::vector<std::vector<uint8_t>>{all},
              std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(data, data + cut),
                                                std::vector<uint8_t>(data + cut, data + size)}}) {
            sock_diag_dump d{};
            const int32_t r = read_dump(datagrams, q, &d);
            if (r == SOCK_DIAG_FOUND && d.matches != 1)
                fuzz::fail("found without exactly one description", "");
            if (r == SOCK_DIAG_NONE && d.matches != 0)
                fuzz::fail("none although a description was read", "");
            bool held = false;
            for (const auto &g : datagrams)
                held = held || test_util::diag_holds(g.data(), g.size(), DUMP_SEQ, TCPDIAG_GETSOCK,
                                                     q, d.owner);
            if (r == SOCK_DIAG_FOUND && !held)
                fuzz::fail("a socket found without a whole description of the pair", "");
        }

        // The input's values in well-formed descriptions: one of them ahead of the input's bytes
        // (which may add a second one, or end or break the dump) and the end after them.
        const uint32_t uid = fuzz::be32_at(data, size, 0), inode = fuzz::be32_at(data, size, 4);
        const uint8_t state = size > 8 ? data[8] : TCP_ESTABLISHED;
        const test_util::diag_form form =
            v6 ? test_util::diag_form::v6
               : (size > 9 && (data[9] & 1) ? test_util::diag_form::v4_mapped
                                            : test_util::diag_form::v4);
        const std::vector<uint8_t> desc =
            test_util::diag_description(q, form, DUMP_SEQ, uid, inode, state, TCPDIAG_GETSOCK);
        const std::vector<uint8_t> done = test_util::diag_done(DUMP_SEQ);
        sock_diag_dump d{};
        const int32_t r = read_dump({desc, done}, q, &d);
        if (state == TCP_LISTEN ? r != SOCK_DIAG_NONE : r != SOCK_DIAG_FOUND)
            fuzz::fail("a well-formed dump was not read", "");
        if (r == SOCK_DIAG_FOUND &&
            (d.owner.uid != uid || d.owner.inode != inode || d.owner.state != state))
            fuzz::fail("a description was not read back", "");
        sock_diag_dump d2{};
        const int32_t r2 = read_dump({desc, all, done}, q, &d2);
        if (r2 == SOCK_DIAG_FOUND &&
            (d2.matches != 1 || d2.owner.uid != uid || d2.owner.inode != inode))
            fuzz::fail("the first description was not the one kept", "");
        // The same description with one byte of its pair changed names another socket, and cut
        // short at any length it breaks the dump; a dump that ends with a failed status or is
        // marked interrupted says nothing.
        const uint8_t flip = size > 10 ? (uint8_t)(data[10] | 1) : 1;
        for (size_t at : test_util::diag_pair_bytes(form)) {
            std::vector<uint8_t> other = desc;
            other[at] ^= flip;
            sock_diag_dump x{};
            if (read_dump({other, done}, q, &x) == SOCK_DIAG_FOUND || x.matches != 0)
                fuzz::fail("a description of another pair was taken", std::to_string(at));
        }
        for (size_t n = sizeof(nlmsghdr); n < desc.size(); n++) {
            sock_diag_dump x{};
            if (read_dump({test_util::diag_cut(desc, n), done}, q, &x) != SOCK_DIAG_BAD)
                fuzz::fail("a description cut short was taken", std::to_string(n));
        }
        const int32_t status = (int32_t)fuzz::be32_at(data, size, 11);
        for (const auto &end : {test_util::diag_done(DUMP_SEQ, status != 0 ? status : -EINTR),
                                test_util::diag_flagged(done, NLM_F_DUMP_INTR)}) {
            sock_diag_dump x{};
            if (read_dump({desc, end}, q, &x) != SOCK_DIAG_BAD)
                fuzz::fail("a failed or interrupted dump was taken", "");
        }
    }
    return 0;
}
