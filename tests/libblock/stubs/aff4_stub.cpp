// A stand-in for the AFF4 library in the block layer's tests: an "AFF4 object" is the plain
// content of the file. STUB_NO_INIT leaves out AFF4_init.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::atomic<int> g_inits{0};
}

extern "C" {

int aff4_stub_init_count(void) {
    return g_inits.load();
}

const char *AFF4_version(void) {
    return "stub-1.2";
}
#ifndef STUB_NO_INIT
void AFF4_init(void) {
    g_inits++;
}
#endif
int AFF4_open(const char *filename) {
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    return fd; // -1 with errno set
}
void AFF4_close(int handle) {
    close(handle);
}
uint64_t AFF4_object_size(int handle) {
    struct stat st;
    return fstat(handle, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}
int AFF4_read(int handle, uint64_t offset, void *buffer, int length) {
    ssize_t r = pread(handle, buffer, static_cast<size_t>(length), static_cast<off_t>(offset));
    return static_cast<int>(r);
}

} // extern "C"
