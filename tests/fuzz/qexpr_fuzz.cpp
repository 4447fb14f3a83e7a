// Rule language: any text either fails with a message and leaves the active rules as they were,
// or loads; the dump of what loaded parses back to the same dump.
#include <cstdint>
#include <cstring>
#include <string>

#include "libpal/env/os_mem.h"
#include "libpal/qexpr/qexpr.h"

namespace {

std::string dump(qexpr *q) {
    char *d = qexpr_dump_rules_str(q);
    std::string s = d ? d : "";
    os_free(d);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the language is NUL-terminated text
    // Directives read files; keep the fuzzer to the language itself.
    if (text.find('@') != std::string::npos) return 0;
    qexpr *q = qexpr_new(nullptr);
    if (!q) return 0;
    char err[QEXPR_ERR_SIZE] = {0};
    qexpr_set_rules(q, "level == 1", err);
    std::string before = dump(q);
    if (qexpr_set_rules(q, text.c_str(), err) < 0) {
        if (dump(q) != before || err[0] == 0) __builtin_trap();
    } else {
        std::string first = dump(q);
        qexpr *again = qexpr_new(nullptr);
        if (qexpr_set_rules(again, first.c_str(), err) < 0 || dump(again) != first)
            __builtin_trap();
        qexpr_free(again);
    }
    qexpr_free(q);
    return 0;
}
