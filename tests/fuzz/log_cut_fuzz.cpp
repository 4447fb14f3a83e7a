// Cutting log text between whole units: the first two bytes give the limit, the rest is the text.
// A cut is a start of the text of at most the limit, made of whole units, and longest: the next
// unit would not fit. A log record made of the text as its message holds a start of the message
// cut the same way, and parses back.
#include <cstdint>
#include <cstring>
#include <string>

#include "libbsv/bsv_log.h"
#include "liblog/log2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t max = (size_t)data[0] | ((size_t)data[1] << 8);
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    const size_t cut = log2_text_cut(text.data(), text.size(), max);
    if (text.size() <= max ? cut != text.size() : cut > max) __builtin_trap();
    size_t at = 0;
    while (at < cut) {
        size_t n = log2_text_unit(text.data() + at, text.size() - at);
        if (n == 0 || n > 4) __builtin_trap();
        at += n;
    }
    if (at != cut) __builtin_trap(); // the cut ends on a unit
    if (cut < text.size() && cut + log2_text_unit(text.data() + cut, text.size() - cut) <= max)
        __builtin_trap(); // a further unit would have fitted
    if (log2_text_cut(text.data(), cut, max) != cut) __builtin_trap();

    const std::string msg = text.c_str();
    uint8_t rec[BSV_LOG_MAX];
    int32_t len = bsv_make_log_rec(rec, sizeof rec, 6, "t", "f", 1, "fn", msg.c_str());
    if (len < 0) __builtin_trap();
    bsv_log_fields f;
    if (bsv_parse_log_rec(rec, (size_t)len, &f) != 0) __builtin_trap();
    const size_t kept = strlen(f.msg);
    if (msg.compare(0, kept, f.msg) != 0 || log2_text_cut(msg.data(), msg.size(), kept) != kept)
        __builtin_trap();
    return 0;
}
