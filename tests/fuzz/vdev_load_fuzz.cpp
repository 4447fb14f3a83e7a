// Loading virtual test device definitions from fuzzed JSON: loading always ends; every name
// it defines is found again with a known kind, a size (not 0 for the kinds that need one) and
// a sector size; nothing is left defined after vdev_exit. Definitions of the "file" kind are
// left out: they open local files of the names they give.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <string>
#include <unistd.h>

#include "libpal/string/str_vector.h"
#include "libvdev/vdev/vdev.h"

namespace {

bool defines_file_kind(const std::string &text) {
    json_object *doc = json_tokener_parse(text.c_str());
    if (!doc) return false;
    bool found = false;
    json_object *dev;
    if (json_object_object_get_ex(doc, "dev", &dev) && json_object_is_type(dev, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(dev); i++) {
            json_object *type, *d = json_object_array_get_idx(dev, i);
            if (json_object_is_type(d, json_type_object) &&
                json_object_object_get_ex(d, "type", &type) &&
                strcmp(json_object_get_string(type), "file") == 0)
                found = true;
        }
    }
    json_object_put(doc);
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    if (defines_file_kind(text)) return 0;
    static std::string path = "/tmp/vdev_load_fuzz_" + std::to_string(getpid()) + ".json";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);

    vdev_init(path.c_str());
    str_vector *names = vdev_names();
    for (uint32_t i = 0; names && i < names->count; i++) {
        const vdev_info *vi = vdev_get(names->items[i]);
        if (!vi || !vi->kind || vi->kind == &g_vdev_file_ops) abort();
        if (vdev_kind_by_name(vi->kind->name) != vi->kind) abort();
        if (vi->size == 0 || vi->sector_bytes == 0) abort();
        if (strnlen(vi->info, sizeof vi->info) >= sizeof vi->info) abort();
        if (vi->kind == &g_vdev_bad_zero_ops && !vi->args) abort();
    }
    str_vector_free(names);
    vdev_exit();
    names = vdev_names();
    if (!names || names->count != 0) abort();
    str_vector_free(names);
    unlink(path.c_str());
    return 0;
}
