// A preloaded shim that fails a file's writeback as the kernel does when a disk refuses it:
// the first fsync (or fdatasync) of each listed file after a write into a range of its bytes
// (the member's data) fails once with EIO, and the bytes written to the file since its last sync
// are lost (their old contents come back, as the kernel drops the pages whose writeback failed).
// Later syncs succeed. Built and preloaded by the RAID tests.
//
// WRITEBACK_FAIL_FILES: the files, separated by ':' (as realpath gives them); "path@n" lets the
// file's first n syncs after such writes pass.
// WRITEBACK_FAIL_FROM, WRITEBACK_FAIL_TO: the bytes where a write counts (the member's data;
// the end is optional).
// WRITEBACK_FAIL_LOG: a file that gets one line "failed <path>" per failure.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FILES 8

// One write since the file's last sync: where, and what the bytes were before it.
struct undo {
    off_t off;
    size_t len;
    unsigned char *old;
    struct undo *next;
};

struct target {
    char path[PATH_MAX];
    int failed;        // its one failure happened
    int pass;          // syncs after writes into the range that still succeed
    int counted;       // a write into the range since the last sync
    struct undo *undo; // newest first
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static struct target targets[MAX_FILES];
static int ntargets = -1;
static long long from, to;

static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwritev)(int, const struct iovec *, int, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);

static void init_locked(void) {
    if (ntargets >= 0) return;
    real_pwrite = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    real_pwritev = (ssize_t(*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "pwritev");
    real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    ntargets = 0;
    const char *f = getenv("WRITEBACK_FAIL_FROM");
    from = f ? atoll(f) : 0;
    const char *t = getenv("WRITEBACK_FAIL_TO");
    to = t ? atoll(t) : LLONG_MAX;
    const char *list = getenv("WRITEBACK_FAIL_FILES");
    while (list && *list && ntargets < MAX_FILES) {
        const char *end = strchr(list, ':');
        size_t n = end ? (size_t)(end - list) : strlen(list);
        if (n > 0 && n < PATH_MAX) {
            struct target *t = &targets[ntargets++];
            memcpy(t->path, list, n);
            t->path[n] = 0;
            char *at = strrchr(t->path, '@');
            if (at) {
                *at = 0;
                t->pass = atoi(at + 1);
            }
        }
        list = end ? end + 1 : NULL;
    }
}

// The listed file fd writes to, or NULL.
static struct target *target_of(int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return NULL;
    path[n] = 0;
    for (int i = 0; i < ntargets; i++)
        if (strcmp(targets[i].path, path) == 0) return &targets[i];
    return NULL;
}

static void forget(struct target *t) {
    while (t->undo) {
        struct undo *u = t->undo;
        t->undo = u->next;
        free(u->old);
        free(u);
    }
    t->counted = 0;
}

// Keeps the bytes a write of len at off replaces.
static void remember(struct target *t, int fd, off_t off, size_t len) {
    struct undo *u = calloc(1, sizeof *u);
    if (!u) abort();
    u->old = malloc(len ? len : 1);
    if (!u->old) abort();
    ssize_t got = pread(fd, u->old, len, off);
    u->off = off;
    u->len = got > 0 ? (size_t)got : 0;
    u->next = t->undo;
    t->undo = u;
    if (off + (long long)len > from && off < to) t->counted = 1;
}

static int sync_with(int fd, int data_only) {
    pthread_mutex_lock(&mu);
    init_locked();
    int (*real)(int) = data_only ? real_fdatasync : real_fsync;
    struct target *t = target_of(fd);
    if (t && t->counted && !t->failed && t->pass > 0) {
        t->pass--;
    } else if (t && t->counted && !t->failed) {
        // Newest first: the oldest contents are written last and stay.
        for (struct undo *u = t->undo; u; u = u->next)
            if (u->len && real_pwrite(fd, u->old, u->len, u->off) != (ssize_t)u->len) abort();
        real(fd);
        forget(t);
        t->failed = 1;
        const char *log = getenv("WRITEBACK_FAIL_LOG");
        FILE *f = log ? fopen(log, "a") : NULL;
        if (f) {
            fprintf(f, "failed %s\n", t->path);
            fclose(f);
        }
        pthread_mutex_unlock(&mu);
        errno = EIO;
        return -1;
    }
    int rc = real(fd);
    if (t && rc == 0) forget(t);
    pthread_mutex_unlock(&mu);
    return rc;
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) {
    pthread_mutex_lock(&mu);
    init_locked();
    struct target *t = target_of(fd);
    if (t) remember(t, fd, off, len);
    ssize_t rc = real_pwrite(fd, buf, len, off);
    pthread_mutex_unlock(&mu);
    return rc;
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off_t off) {
    return pwrite(fd, buf, len, off);
}

ssize_t pwritev(int fd, const struct iovec *iov, int n, off_t off) {
    pthread_mutex_lock(&mu);
    init_locked();
    struct target *t = target_of(fd);
    if (t) {
        size_t len = 0;
        for (int i = 0; i < n; i++)
            len += iov[i].iov_len;
        remember(t, fd, off, len);
    }
    ssize_t rc = real_pwritev(fd, iov, n, off);
    pthread_mutex_unlock(&mu);
    return rc;
}

ssize_t pwritev64(int fd, const struct iovec *iov, int n, off_t off) {
    return pwritev(fd, iov, n, off);
}

int fsync(int fd) {
    return sync_with(fd, 0);
}

int fdatasync(int fd) {
    return sync_with(fd, 1);
}
