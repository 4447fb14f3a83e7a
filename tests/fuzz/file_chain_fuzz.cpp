// Packed extent requests (block ioctls 18 and 19) as they arrive from a peer: the answer never
// grows past its buffer, every counted byte lies inside it, and a write request moves only
// bytes of the request.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libpal/tframe/file_chain.h"

namespace {

struct sink {
    const uint8_t *req;
    size_t req_len;
    uint64_t bytes;
};

int32_t fake_pread(void *f, void *buf, uint32_t len, uint64_t off) {
    // Short reads now and then, as at the end of a file.
    uint32_t n = (off & 7) == 3 ? len / 2 : len;
    memset(buf, 0xA5, n);
    static_cast<sink *>(f)->bytes += n;
    return int32_t(n);
}

int32_t fake_pwrite(void *f, const void *buf, uint32_t len, uint64_t) {
    auto *s = static_cast<sink *>(f);
    auto *p = static_cast<const uint8_t *>(buf);
    // The data must lie inside the request.
    if (len && (p < s->req || p + len > s->req + s->req_len)) __builtin_trap();
    s->bytes += len;
    return int32_t(len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint32_t ans_size = uint32_t(data[0]) * 16;
    bool write = data[1] & 1;
    const uint8_t *req = data + 2;
    size_t req_len = size - 2;
    std::vector<uint8_t> ans(ans_size + 64, 0x5A);
    sink s{req, req_len, 0};
    file_chain_io io{fake_pread, fake_pwrite, nullptr};
    int32_t n =
        write
            ? file_chain_cpwrite_buf(&s, &io, req, uint32_t(req_len), ans.data(), ans_size, nullptr)
            : file_chain_cpread_buf(&s, &io, req, uint32_t(req_len), ans.data(), ans_size, nullptr);
    if (n > int32_t(ans_size)) __builtin_trap();
    // Nothing past the answer size was touched.
    for (size_t i = ans_size; i < ans.size(); i++)
        if (ans[i] != 0x5A) __builtin_trap();
    // A read answer's records add up to what it reports.
    if (!write && n > 0) {
        uint64_t pos = 0;
        while (pos + 4 <= uint64_t(n)) {
            uint32_t c;
            memcpy(&c, ans.data() + pos, 4);
            pos += 4 + uint64_t(c);
        }
        if (pos != uint64_t(n)) __builtin_trap();
    }
    return 0;
}
