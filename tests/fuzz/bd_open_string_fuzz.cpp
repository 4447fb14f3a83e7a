// Device strings are outside input (any NBD client names one). Opening a fuzzed string in a
// scratch directory must fail with an error record or give a working handle; it must never
// crash, create anything when the open does not ask to create, or write through a handle
// opened read-only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "libblock/bd_dev.h"
#include "libblock/block.h"

namespace {

std::string g_dir;

// Entries of the scratch directory, as one sorted text.
std::string listing() {
    std::string out;
    if (DIR *d = opendir(g_dir.c_str())) {
        while (dirent *e = readdir(d))
            out += std::string(e->d_name) + "\n";
        closedir(d);
    }
    return out;
}

// At exit: the scratch directory and whatever is in it.
void remove_dir() {
    if (chdir("/") != 0) return;
    if (DIR *d = opendir(g_dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((g_dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(g_dir.c_str());
}

void setup() {
    char tmpl[] = "/tmp/bd_open_fuzz_XXXXXX";
    const char *p = mkdtemp(tmpl);
    if (!p) abort();
    g_dir = p;
    atexit(remove_dir);
    if (chdir(p) != 0) abort();
    std::string img(8192, 0);
    for (size_t i = 0; i < img.size(); i++)
        img[i] = static_cast<char>(i * 13);
    img[510] = 0x55;
    img[511] = static_cast<char>(0xAA);
    for (const char *n : {"img", "img#1", "a b"}) {
        FILE *f = fopen(n, "wb");
        if (!f) abort();
        fwrite(img.data(), 1, img.size(), f);
        fclose(f);
    }
    bd_init();
}

void exercise(bd_dev *d, bool read_only) {
    char buf[4096];
    int64_t size = bd_size(d);
    if (size < 0) abort();
    int32_t r = bd_pread(d, buf, sizeof buf, 0);
    if (r > static_cast<int32_t>(sizeof buf)) abort();
    bd_pread_buf(d, buf, 100, 3);
    bd_dev_info_ex ex;
    if (bd_get_dev_info_ex(d, &ex) == 0 && ex.info[sizeof ex.info - 1] != 0) abort();
    if (read_only) {
        if (bd_pwrite(d, buf, 512, 0) != -1 || bd_get_last_errno(d) != BD_ERR_ACCESS_DENIED)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_dir.empty()) setup();
    if (size > 2048) return 0;
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.substr(0, s.find('\0'));
    // Only local strings: drivers of remote schemes would reach out to the network.
    size_t scheme = s.find("://");
    if (scheme != std::string::npos && s.compare(0, 7, "file://") != 0) return 0;
    const std::string before = listing();
    for (uint32_t flags : {uint32_t{OS_O_RO}, uint32_t{OS_O_RO | OS_O_BDEV}, uint32_t{OS_O_RW}}) {
        verr_info err{};
        bd_dev *d = bd_open2(s.c_str(), flags, &err);
        if (!d) {
            // A failure always says why.
            if (err.code == 0 || !verr_info_str(&err)) abort();
        } else {
            if (bd_is_invalid_handle(d)) abort();
            exercise(d, flags & OS_O_RO);
            bd_close(d);
        }
        // None of these opens asks to create: the directory must look as before.
        if (listing() != before) abort();
    }
    return 0;
}
