// Device strings through the image-library driver's probe, library choice and extension
// list: no crash, answers 0 or -1, the same answer twice, and the extension list never
// overruns the buffer it is given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libblock/bd_smif.h"
#include "libblock/bd_smif2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::once_flag loaded;
    std::call_once(loaded, [] { libyal_smif_init(); });
    std::string str(reinterpret_cast<const char *>(data), size);
    str = str.c_str(); // device strings are NUL-terminated texts

    int32_t a = bdrv_smif_probe_str(str.c_str());
    int32_t b = bdrv_smif_probe_str(str.c_str());
    if ((a != 0 && a != -1) || a != b) abort();

    const smif_lib *lib = smif_lib_find(str.c_str());
    if (lib && (lib->kind < SMIF_KIND_VMDK || lib->kind > SMIF_KIND_COUNT)) abort();

    // The extension list, cut to a size taken from the input, stays inside its buffer.
    size_t cap = size ? data[0] % 96 + 1 : 1;
    char buf[128];
    memset(buf, 'Z', sizeof buf);
    bd_smif_exts(buf, cap);
    if (strlen(buf) >= cap) abort();
    for (size_t i = cap; i < sizeof buf; i++)
        if (buf[i] != 'Z') abort();
    return 0;
}
