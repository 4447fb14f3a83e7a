// The one fuzzing program holds every harness; the name it is started by picks one.
#pragma once

#include <cstddef>
#include <cstdint>

struct fuzz_harness {
    const char *name;                             // <topic>_fuzz
    int (*one)(const uint8_t *data, size_t size); // the harness's LLVMFuzzerTestOneInput
    int (*init)(int *argc, char ***argv);         // its LLVMFuzzerInitialize, or NULL
};

// Every harness, ended by an entry without a name (written by the build).
extern const fuzz_harness g_fuzz_harnesses[];
