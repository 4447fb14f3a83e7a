// A preloaded shim that fails a file's writeback as the kernel does when a disk refuses it:
// the first fsync (or fdatasync) of each listed file after a write into a range of its bytes
// (the member's data) fails once with EIO, and the bytes written to the file since its last sync
// are lost (their old contents come back, as the kernel drops the pages whose writeback failed).
// Later syncs succeed. It can also refuse writes over a range of a file's bytes (a member's
// superblock), as a disk refuses a sector: each such write fails with EIO and writes nothing.
// Built and preloaded by the RAID tests.
//
// WRITEBACK_FAIL_FILES: the files, separated by ':' (as realpath gives them); "path@n" lets the
// file's first n syncs after such writes pass.
// WRITEBACK_FAIL_FROM, WRITEBACK_FAIL_TO: the bytes where a write counts (the member's data;
// the end is optional).
// WRITE_FAIL_FILES: the files whose writes reaching into the bytes WRITE_FAIL_FROM to
// WRITE_FAIL_TO (the end excluded) are refused, every time; WRITE_FAIL_DELAY_MS makes each
// refusal take that long, as a failing disk takes a while to report (other writes go on).
// WRITEBACK_FAIL_LOG: a file that gets one line "failed <path>" per failed sync, and
// "refused <path>" at the first refused write of each file.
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
#include <time.h>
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
    int refused;       // a write was refused (WRITE_FAIL_FILES)
    struct undo *undo; // newest first
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static struct target targets[MAX_FILES], refusing[MAX_FILES];
static int ntargets = -1, nrefusing;
static long long from, to, refuse_from, refuse_to, refuse_delay_ms;

static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwritev)(int, const struct iovec *, int, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);

static long long env_ll(const char *name, long long absent) {
    const char *v = getenv(name);
    return v ? atoll(v) : absent;
}

// Fills list from the ':'-separated paths of env; returns their number.
static int parse_files(const char *env, struct target *list) {
    int n = 0;
    const char *files = getenv(env);
    while (files && *files && n < MAX_FILES) {
        const char *end = strchr(files, ':');
        size_t len = end ? (size_t)(end - files) : strlen(files);
        if (len > 0 && len < PATH_MAX) {
            struct target *t = &list[n++];
            memcpy(t->path, files, len);
            t->path[len] = 0;
            char *at = strrchr(t->path, '@');
            if (at) {
                *at = 0;
                t->pass = atoi(at + 1);
            }
        }
        files = end ? end + 1 : NULL;
    }
    return n;
}

static void init_locked(void) {
    if (ntargets >= 0) return;
    real_pwrite = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    real_pwritev = (ssize_t(*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "pwritev");
    real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    from = env_ll("WRITEBACK_FAIL_FROM", 0);
    to = env_ll("WRITEBACK_FAIL_TO", LLONG_MAX);
    refuse_from = env_ll("WRITE_FAIL_FROM", 0);
    refuse_to = env_ll("WRITE_FAIL_TO", LLONG_MAX);
    refuse_delay_ms = env_ll("WRITE_FAIL_DELAY_MS", 0);
    ntargets = parse_files("WRITEBACK_FAIL_FILES", targets);
    nrefusing = parse_files("WRITE_FAIL_FILES", refusing);
}

static void log_line(const char *what, const char *path) {
    const char *log = getenv("WRITEBACK_FAIL_LOG");
    FILE *f = log ? fopen(log, "a") : NULL;
    if (!f) return;
    fprintf(f, "%s %s\n", what, path);
    fclose(f);
}

// The file of list fd writes to, or NULL.
static struct target *listed(int fd, struct target *list, int n) {
    if (n <= 0) return NULL;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, sizeof path - 1);
    if (len <= 0) return NULL;
    path[len] = 0;
    for (int i = 0; i < n; i++)
        if (strcmp(list[i].path, path) == 0) return &list[i];
    return NULL;
}

static struct target *target_of(int fd) {
    return listed(fd, targets, ntargets);
}

// Whether a write of len at off is refused (WRITE_FAIL_FILES); logs the first of each file.
static int refused(int fd, off_t off, size_t len) {
    struct target *t = listed(fd, refusing, nrefusing);
    if (!t || off + (long long)len <= refuse_from || off >= refuse_to) return 0;
    if (!t->refused) log_line("refused", t->path);
    t->refused = 1;
    return 1;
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
        log_line("failed", t->path);
        pthread_mutex_unlock(&mu);
        errno = EIO;
        return -1;
    }
    int rc = real(fd);
    if (t && rc == 0) forget(t);
    pthread_mutex_unlock(&mu);
    return rc;
}

// Takes the lock for a write of len at off: -1 (EIO, the lock released) when it is refused;
// else 0, the bytes it replaces kept when its file is a target.
static int write_begin(int fd, off_t off, size_t len) {
    pthread_mutex_lock(&mu);
    init_locked();
    if (refused(fd, off, len)) {
        const long long delay = refuse_delay_ms;
        pthread_mutex_unlock(&mu);
        struct timespec ts = {delay / 1000, (delay % 1000) * 1000000};
        while (delay > 0 && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        errno = EIO;
        return -1;
    }
    struct target *t = target_of(fd);
    if (t) remember(t, fd, off, len);
    return 0;
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) {
    if (write_begin(fd, off, len) < 0) return -1;
    ssize_t rc = real_pwrite(fd, buf, len, off);
    pthread_mutex_unlock(&mu);
    return rc;
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off_t off) {
    return pwrite(fd, buf, len, off);
}

ssize_t pwritev(int fd, const struct iovec *iov, int n, off_t off) {
    size_t len = 0;
    for (int i = 0; i < n; i++)
        len += iov[i].iov_len;
    if (write_begin(fd, off, len) < 0) return -1;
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
