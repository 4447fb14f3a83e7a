// Byte-column summer: column i of every added buffer goes into sum i.
#include "libpal/memory/mem_add.h"

#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"
#include "libpal/hash/crc.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_vector.h"

// records and hex exist only when r_count is positive. A sums string that fails to load is only
// logged, and the object is still returned with zero sums.
mem_add *mem_add_malloc(uint32_t n, int32_t r_count, const char *sums) noexcept {
    auto *a = static_cast<mem_add *>(os_malloc0(sizeof(mem_add)));
    if (!a) return nullptr;
    a->n = n;
    a->r_count = r_count;
    a->sum = static_cast<uint32_t *>(os_calloc(n ? n : 1, sizeof(uint32_t)));
    a->mx = mutex_malloc();
    if (r_count > 0) {
        a->records = static_cast<uint8_t *>(os_calloc((size_t)r_count, n ? n : 1));
        a->hex = static_cast<char *>(os_malloc0(2 * (size_t)n + 1));
    }
    if (!a->sum || !a->mx || (r_count > 0 && (!a->records || !a->hex))) {
        mem_add_free(a);
        return nullptr;
    }
    if (sums && *sums && mem_add_set_sum(a, sums) < 0)
        log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "set_sum [%s] failed\n",
                   sums);
    return a;
}

int32_t mem_add_set_sum(mem_add *a, const char *text) noexcept {
    str_vector v;
    str_vector_init(&v, 0);
    str_vector_split(text, ",", &v);
    int32_t rc = -1;
    // Sums change only when the field count equals n exactly; otherwise nothing is written and -1
    // is returned.
    if (v.count == a->n) {
        for (uint32_t i = 0; i < a->n; i++)
            a->sum[i] = (uint32_t)str_parse_hex(v.items[i]);
        // A successful load restarts the record count but leaves total untouched.
        a->now_r_count = 0;
        rc = 0;
    }
    str_vector_exit(&v);
    return rc;
}

// buf must hold n bytes. The record goes to slot r_idx, while now_r_count counts calls, whatever
// their index.
void mem_add_buf(mem_add *ctx, const void *buf, int32_t r_idx) noexcept {
    pl_assert(buf != NULL);
    pl_assert(r_idx >= 0 && r_idx < ctx->r_count);
    mutex_guard g(ctx->mx);
    auto *p = static_cast<const uint8_t *>(buf);
    if (ctx->records) memcpy(ctx->records + (size_t)r_idx * ctx->n, p, ctx->n);
    for (uint32_t i = 0; i < ctx->n; i++)
        ctx->sum[i] += p[i];
    ctx->now_r_count++;
    ctx->total++;
}

int32_t mem_add_get_sum(mem_add *a, char *out, size_t len) noexcept {
    if (!out || !len) return -1;
    std::string s;
    char one[16];
    for (uint32_t i = 0; i < a->n; i++) {
        // A field is at most eight hex digits plus a comma, which fits in one. For sums {4,6} the
        // text is "4,6".
        snprintf(one, sizeof one, "%x,", a->sum[i]);
        s += one;
    }
    if (!s.empty()) s.pop_back(); // the final comma
    // When out is too small, -1 is returned and out is left untouched; otherwise the result is the
    // text length without the NUL.
    if (s.size() + 1 > len) return -1;
    memcpy(out, s.c_str(), s.size() + 1);
    return (int32_t)s.size();
}

int32_t mem_add_get_crc8(mem_add *a, uint8_t *out, size_t len) noexcept {
    if (len < a->n) return -1;
    for (uint32_t i = 0; i < a->n; i++) {
        // Each sum is fed to crc8 as four bytes, least significant first: 0x1234 becomes 34 12 00
        // 00, giving one CRC byte per column.
        uint8_t le[4] = {(uint8_t)a->sum[i], (uint8_t)(a->sum[i] >> 8), (uint8_t)(a->sum[i] >> 16),
                         (uint8_t)(a->sum[i] >> 24)};
        out[i] = hash_crc8(le, sizeof le, 0);
    }
    return (int32_t)a->n;
}

int32_t mem_add_get_record(mem_add *ctx, char *out, size_t len) noexcept {
    pl_assert(ctx->now_r_count <= ctx->r_count);
    if (!out || !len) return -1;
    std::string s;
    // Only the first now_r_count slots are written out, each as hex text, joined by '|'. Without
    // records the result is an empty string.
    for (int32_t r = 0; ctx->records && r < ctx->now_r_count; r++) {
        str_bin_encode_hex_buf(ctx->records + (size_t)r * ctx->n, ctx->n, ctx->hex,
                               2 * (size_t)ctx->n + 1);
        s += ctx->hex;
        s += '|';
    }
    if (!s.empty()) s.pop_back(); // the final bar
    if (s.size() + 1 > len) return -1;
    memcpy(out, s.c_str(), s.size() + 1);
    return (int32_t)s.size();
}

void mem_add_reset(mem_add *a) noexcept {
    mutex_guard g(a->mx);
    // Clears the sums and the record count but not total.
    memset(a->sum, 0, a->n * sizeof(uint32_t));
    a->now_r_count = 0;
}

void mem_add_rewind(mem_add *a) noexcept {
    mutex_guard g(a->mx);
    a->now_r_count = 0;
}

uint64_t mem_add_total(mem_add *a) noexcept {
    // Read without the mutex.
    return a->total;
}

void mem_add_free(mem_add *a) noexcept {
    if (!a) return;
    os_free(a->sum);
    os_free(a->records);
    os_free(a->hex);
    mutex_free(a->mx);
    os_free(a);
}
