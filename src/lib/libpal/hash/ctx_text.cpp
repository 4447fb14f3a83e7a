// Writing and reading the text form of a digest context, field by field, refusing a text that
// does not fit or does not parse whole.

#include "libpal/hash/ctx_text.h"

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t load(const ctx_text_field &f, size_t i) {
    const uint8_t *p = static_cast<const uint8_t *>(f.ptr) + i * f.width;
    switch (f.width) {
    case 1:
        return *p;
    case 4: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    default: {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    }
}

void store(const ctx_text_field &f, size_t i, uint64_t v) {
    uint8_t *p = static_cast<uint8_t *>(f.ptr) + i * f.width;
    switch (f.width) {
    case 1:
        *p = (uint8_t)v;
        break;
    case 4: {
        uint32_t w = (uint32_t)v;
        memcpy(p, &w, 4);
        break;
    }
    default:
        memcpy(p, &v, 8);
    }
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

int ctx_text_get(const ctx_text_field *fields, size_t nfields, char *out, size_t size) noexcept {
    if (!out || size == 0) return -1;
    std::string s;
    char num[24];
    for (size_t k = 0; k < nfields; k++) {
        for (size_t i = 0; i < fields[k].count; i++) {
            auto r = std::to_chars(num, num + sizeof(num), load(fields[k], i), 16);
            if (!s.empty()) s += ',';
            s.append(num, r.ptr);
        }
    }
    // A cut text can still hold the right item count (a byte item losing a digit) and would
    // resume into a wrong digest, so a text that does not fit is not written at all.
    if (s.size() >= size) {
        out[0] = '\0';
        return -1;
    }
    memcpy(out, s.c_str(), s.size() + 1);
    return 0;
}

int ctx_text_set(const ctx_text_field *fields, size_t nfields, const char *text) noexcept {
    if (!text) return -1;
    size_t total = 0;
    for (size_t k = 0; k < nfields; k++)
        total += fields[k].count;
    std::vector<uint64_t> vals;
    vals.reserve(total);
    size_t k = 0, i = 0;
    const char *p = text;
    for (;;) {
        if (k >= nfields) return -1; // more items than the context holds
        const char *e = p;
        while (*e && *e != ',')
            e++;
        size_t len = (size_t)(e - p);
        if (len == 0 || len > (size_t)fields[k].width * 2) return -1;
        for (const char *c = p; c < e; c++)
            if (!is_hex(*c)) return -1;
        uint64_t v = 0;
        std::from_chars(p, e, v, 16);
        vals.push_back(v);
        if (++i == fields[k].count) {
            i = 0;
            k++;
        }
        if (*e == '\0') break;
        p = e + 1;
    }
    if (vals.size() != total) return -1;
    size_t n = 0;
    for (k = 0; k < nfields; k++)
        for (i = 0; i < fields[k].count; i++)
            store(fields[k], i, vals[n++]);
    return 0;
}
