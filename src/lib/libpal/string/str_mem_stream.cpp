// Memory streams: an input stream reading from a copy of its data, an output stream writing
// into a growable buffer, and an output turned into the next input.

#include "libpal/string/str_mem_stream.h"

#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/memory/mem_buf.h"

mem_in *mem_in_new(const void *data, size_t len) noexcept {
    if (len > UINT32_MAX || (len && !data)) return nullptr;
    auto *in = static_cast<mem_in *>(os_malloc0(sizeof(mem_in)));
    if (!in) return nullptr;
    // One spare zero byte keeps the copy readable as text.
    in->data = static_cast<char *>(os_malloc0(len + 1));
    if (!in->data) {
        os_free(in);
        return nullptr;
    }
    if (len) memcpy(in->data, data, len);
    in->size = (uint32_t)len;
    return in;
}

void mem_in_free(mem_in *in) noexcept {
    if (!in) return;
    os_free(in->data);
    os_free(in);
}

size_t mem_in_read(mem_in *in, void *buf, size_t len) noexcept {
    if (!in || in->pos >= in->size) return 0;
    size_t n = in->size - in->pos;
    if (n > len) n = len;
    memcpy(buf, in->data + in->pos, n);
    in->pos += (uint32_t)n;
    return n;
}

int mem_in_from_out(mem_in *in, mem_buf *out) noexcept {
    if (!in || !out || out->len > UINT32_MAX) return -1;
    os_free(in->data);
    in->data = out->data;
    in->size = (uint32_t)out->len;
    in->pos = 0;
    out->data = nullptr;
    out->len = 0;
    out->cap = 0;
    return 0;
}

mem_buf *mem_out_new() noexcept {
    return mem_buf_new(4096);
}

void mem_out_free(mem_buf *out) noexcept {
    mem_buf_free(out);
}

long mem_out_write(mem_buf *out, const void *data, size_t len) noexcept {
    if (!out) return -1;
    if (len == 0) return 0;
    return mem_buf_append(out, data, len) < 0 ? -1 : (long)len;
}

char *mem_out_take(mem_buf *out, char **text) noexcept {
    char *t = nullptr;
    if (out) {
        if (out->len > 0)
            t = out->data;
        else
            os_free(out->data);
        out->data = nullptr;
        out->len = 0;
        out->cap = 0;
    }
    if (text) *text = t;
    return t;
}

void mem_out_clear(mem_buf *out) noexcept {
    if (out) mem_buf_clear(out);
}
