// JSON path parser: any input either fails with an error code and no tree, or parses into a
// tree whose printed form parses back to the same printed form (printing adds parentheses,
// so a path at the nesting limit may fail to re-parse with JP_ERR_DEPTH only). A parsed
// path is also run over a fixed document, which must answer the same for the path and its printed
// form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <string>

#include "jsonfilter/json_path/jp_lex.h"
#include "jsonfilter/json_path/jp_parse.h"
#include "jsonfilter/json_path/json_filter.h"
#include "libpal/env/os_mem.h"

namespace {

const char *kDoc = R"({"ver":"1","dev":[{"name":"a","n":1,"t":true,"s":{"k":"v"}},
  {"name":"b","n":3000000000,"a":[1,"x",null,[2]]}],"m":{"p":"/x","q":null}})";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the path ends at its first NUL
    jp_expr e;
    int32_t rc = jp_parse(text.c_str(), e);
    if (rc != 0) {
        if (rc > 0 || e.path || !e.name.empty()) abort();
        return 0;
    }
    if (!e.path) abort();
    std::string printed = jp_expr_text(e);
    jp_expr again;
    int32_t rc2 = jp_parse(printed.c_str(), again);
    if (rc2 == JP_ERR_DEPTH) return 0;
    if (rc2 != 0 || jp_expr_text(again) != printed) abort();

    static json_object *doc = json_tokener_parse(kDoc);
    char *answer = filter_json(doc, text.c_str(), 3);
    if (answer) {
        char *same = filter_json(doc, printed.c_str(), 3);
        if (!same || strcmp(same, answer) != 0) abort();
        os_free(same);
    }
    os_free(answer);
    return 0;
}
