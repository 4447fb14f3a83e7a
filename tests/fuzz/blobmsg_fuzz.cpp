// Blob message parsing on arbitrary bytes, and a round trip: every string, int32, int64 and
// binary field found is rebuilt into a new message that must parse back to the same values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libktsd/blob/blobmsg.h"

namespace {
const blobmsg_policy kPolicy[] = {
    {"s", BLOBMSG_TYPE_STRING},   {"i", BLOBMSG_TYPE_INT32}, {"l", BLOBMSG_TYPE_INT64},
    {"b", BLOBMSG_TYPE_BINARY},   {"t", BLOBMSG_TYPE_TABLE}, {"a", BLOBMSG_TYPE_ARRAY},
    {"any", BLOBMSG_TYPE_UNSPEC},
};
constexpr int kN = sizeof kPolicy / sizeof kPolicy[0];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> in(data, data + size);
    blob_attr *t[kN];
    int r = blobmsg_parse(kPolicy, kN, t, in.data(), static_cast<uint32_t>(in.size()));
    if (size && memcmp(in.data(), data, size) != 0) abort(); // parsing never writes
    blob_attr *arr[4];
    blobmsg_policy ap[4] = {};
    blobmsg_parse_array(ap, 4, arr, in.data(), static_cast<uint32_t>(in.size()));
    if (r != 0) return 0;
    for (int k : {4, 5})
        if (t[k]) blobmsg_list_valid(t[k], BLOBMSG_TYPE_STRING);

    blob_buf b{};
    if (blob_buf_start(&b, BLOBMSG_TYPE_TABLE) != 0) return 0;
    if (t[0]) blobmsg_add_string(&b, "s", blobmsg_get_string(t[0]));
    if (t[1]) blobmsg_add_i32(&b, "i", blobmsg_get_i32(t[1]));
    if (t[2]) blobmsg_add_i64(&b, "l", blobmsg_get_i64(t[2]));
    if (t[3]) blobmsg_add(&b, BLOBMSG_TYPE_BINARY, "b", blobmsg_data(t[3]), blobmsg_data_len(t[3]));
    blob_attr *u[kN];
    if (blobmsg_parse(kPolicy, kN, u, blob_data(b.head), blob_len(b.head)) != 0) abort();
    for (int k = 0; k < 4; k++) {
        if ((t[k] == nullptr) != (u[k] == nullptr)) abort();
        if (!t[k]) continue;
        uint32_t n = blobmsg_data_len(u[k]);
        // A string keeps its text up to the first NUL.
        if (k == 0) {
            if (strcmp(blobmsg_get_string(t[k]), blobmsg_get_string(u[k])) != 0) abort();
        } else if (n != blobmsg_data_len(t[k]) ||
                   memcmp(blobmsg_data(t[k]), blobmsg_data(u[k]), n) != 0) {
            abort();
        }
    }
    blob_buf_release(&b);
    return 0;
}
