// Schema texts and records: the input up to its first newline is a schema, the rest a record.
// A schema either fails or describes fields whose strings always lie inside the record.
#include <cstdint>
#include <cstring>
#include <string>

#include "libbsv/value.h"
#include "liblog/log2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (log2_set_level(nullptr, 1), true);
    (void)quiet;
    const uint8_t *nl = static_cast<const uint8_t *>(memchr(data, '\n', size));
    if (!nl) return 0;
    std::string schema(reinterpret_cast<const char *>(data), (size_t)(nl - data));
    schema = schema.c_str();
    std::string rec(reinterpret_cast<const char *>(nl + 1), size - (size_t)(nl + 1 - data));
    bsv_value *v = bsv_value_init(schema.c_str(), data[0] & 1);
    if (!v) return 0;
    if (value_get_info(nullptr, schema.c_str()) != bsv_value_get_count(v)) __builtin_trap();
    const char *begin = rec.data(), *end = rec.data() + rec.size();
    for (int32_t i = 0; i < bsv_value_get_count(v); i++) {
        if (v->val[i].type != VALUE_TYPE_STRING) {
            bsv_value_get(v, rec.data(), rec.size(), i);
            continue;
        }
        const char *s = bsv_value_get_str(v, rec.data(), rec.size(), i);
        if (!s) continue;
        if (s < begin || s >= end || !memchr(s, 0, (size_t)(end - s))) __builtin_trap();
        qexpr_value q;
        if (bsv_value_get_var(v, rec.data(), rec.size(), v->val[i].name, &q) < 0) __builtin_trap();
    }
    bsv_value_exit(v);
    return 0;
}
