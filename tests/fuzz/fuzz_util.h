// Small helpers shared by the libFuzzer harnesses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "liblog/log2.h"

namespace fuzz {

// The logger stays silent: rejected input is expected, and its messages would slow the run.
inline void quiet_logger() {
    static bool done = [] {
        log2_set_console(nullptr, 0);
        log2_set_level(nullptr, 0);
        return true;
    }();
    (void)done;
}

// The input as a C string (cut at its first NUL byte).
inline std::string text_of(const uint8_t *data, size_t size) {
    std::string s(reinterpret_cast<const char *>(data), size);
    return s.substr(0, s.find('\0'));
}

// The big-endian word of the input at byte at, the bytes past its end read as 0: a value the
// input chooses for a well-formed record the harness builds.
inline uint32_t be32_at(const uint8_t *data, size_t size, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v = v << 8 | (at + i < size ? data[at + i] : 0);
    return v;
}

// A broken promise: reported with the text involved, then a crash the fuzzer records.
[[noreturn]] inline void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "property broken: %s\n[%s]\n", what, detail.c_str());
    abort();
}

// A file of the run for harnesses that feed their input to a reader of files: made once under
// /tmp with the given name prefix, removed at exit together with the side files named by the
// suffixes (each appended to the path).
inline const std::string &scratch_path(const char *prefix, const char *side_suffix = nullptr) {
    struct scratch_file {
        std::string path, side;
        scratch_file(const char *p, const char *suffix) {
            std::string tmpl = std::string("/tmp/") + p + "_XXXXXX";
            int fd = mkstemp(tmpl.data());
            if (fd < 0) abort();
            close(fd);
            path = tmpl;
            if (suffix) side = path + suffix;
        }
        ~scratch_file() {
            unlink(path.c_str());
            if (!side.empty()) unlink(side.c_str());
        }
    };
    static scratch_file f(prefix, side_suffix);
    return f.path;
}

// The whole file written with the given bytes; false on any failure.
inline bool put_file(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// The whole file's bytes (empty when it cannot be read).
inline std::string get_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

} // namespace fuzz
