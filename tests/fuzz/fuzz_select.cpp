// libFuzzer's entry points for the one fuzzing program: the start picks the harness named by
// the program's own name (a link <topic>_fuzz to it) and every input goes to that harness.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_select.h"

namespace {

const fuzz_harness *g_harness = nullptr;

const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    const char *me = base_name((*argv)[0]);
    for (const fuzz_harness *h = g_fuzz_harnesses; h->name; h++) {
        if (strcmp(h->name, me) == 0) g_harness = h;
    }
    if (!g_harness) {
        fprintf(stderr, "%s: no harness of that name; start this program as one of:\n", me);
        for (const fuzz_harness *h = g_fuzz_harnesses; h->name; h++)
            fprintf(stderr, "  %s\n", h->name);
        exit(2);
    }
    return g_harness->init ? g_harness->init(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return g_harness->one(data, size);
}
