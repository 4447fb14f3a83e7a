// Anonymous temporary files of the C library.
#include <cstdio>

#include "libpal/vfile/ktfile_imp.h"

namespace {

FILE *fp(void *h) {
    return static_cast<FILE *>(h);
}

// The C library creates the file and removes it when it is closed; the path and flags are ignored.
void *tmp_open(void *, const char *, uint32_t) {
    return tmpfile();
}
int32_t tmp_close(void *h) {
    return fclose(fp(h)) == 0 ? 0 : -1;
}
int64_t tmp_size(void *) {
    return 0;
}

int64_t tmp_seek(void *h, int64_t off, int32_t whence) {
    if (fseeko(fp(h), (off_t)off, whence) != 0) return -1;
    // The driver contract wants the new position, which fseeko does not return.
    return (int64_t)ftello(fp(h));
}

int64_t tmp_read(void *h, void *buf, size_t len) {
    size_t n = fread(buf, 1, len, fp(h));
    // fread gives 0 both at the end and on error; ferror tells them apart.
    return n == 0 && ferror(fp(h)) ? -1 : (int64_t)n;
}

int64_t tmp_write(void *h, const void *data, size_t len) {
    size_t n = fwrite(data, 1, len, fp(h));
    // A partial count is returned as it is.
    return n == 0 && len ? -1 : (int64_t)n;
}

int32_t tmp_fsync(void *h) {
    // Only moves the stdio buffer into the operating system.
    return fflush(fp(h)) == 0 ? 0 : -1;
}

} // namespace

const ktfile_drv kt_drv_tmp = {
    .open = tmp_open,
    .close = tmp_close,
    .size = tmp_size,
    .seek = tmp_seek,
    .read = tmp_read,
    .write = tmp_write,
    .fsync = tmp_fsync,
};
