// Start and end of the virtual files: the standard handles, the driver registry and default
// driver, the buffer size, and the mounts of the virtual file system driver.

#include <cstdio>
#include <cstring>

#include "libpal/basic/sync_array.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/pl_file.h"
#include "libpal/string/str_atoi.h"
#include "libpal/vfile/ktfile_imp.h"

ktfile *kt_stdin = nullptr;
ktfile *kt_stdout = nullptr;
ktfile *kt_stderr = nullptr;
sync_array *g_write_fp_array = nullptr;
sync_array *g_vfs_mount_array = nullptr;

std::atomic<size_t> g_kt_bsize{KTFILE_DEFAULT_BSIZE};
std::atomic<const ktfile_drv *> g_kt_default_drv{&kt_drv_file};
std::atomic<const ktfile_drv *> g_kt_vfs_drv{nullptr};
std::atomic<bool> g_kt_started{false};

namespace {

// Rows in registration order; filled by ktfile_init through id_str_set.
id_str g_drv_table[6] = {{0, nullptr}, {2, nullptr}, {3, nullptr},
                         {1, nullptr}, {4, nullptr}, {5, nullptr}};

mutex g_init_mx = {PTHREAD_MUTEX_INITIALIZER};

sync_array *list_new() noexcept {
    auto *a = static_cast<sync_array *>(os_malloc0(sizeof(sync_array)));
    if (!a) return nullptr;
    a->lock = 1;
    if (sync_array_init(a) != 0) {
        os_free(a);
        return nullptr;
    }
    return a;
}

void list_free(sync_array *a) noexcept {
    if (!a) return;
    sync_array_exit(a);
    os_free(a);
}

// A standard handle over the platform's standard file, or the device when there is none yet.
ktfile *std_open(os_file *of, const char *dev, const char *mode) noexcept {
    if (of) return ktopen_handle(of, KTFILE_DRV_FILE, 0, mode);
    os_file *own = os_file_open(dev, mode[0] == 'r' ? OS_O_RO : OS_O_WO);
    if (!own) return nullptr;
    ktfile *f = ktopen_handle(own, KTFILE_DRV_FILE, 1, mode);
    if (!f) os_file_close(own);
    return f;
}

ktfile **std_slot(int32_t fd) noexcept {
    switch (fd) {
    case 0:
        return &kt_stdin;
    case 1:
        return &kt_stdout;
    case 2:
        return &kt_stderr;
    default:
        return nullptr;
    }
}

// Gives a standard handle another file (or none), with its lock held; own: the handle closes it.
void std_attach(ktfile *f, os_file *of, int32_t own) {
    kt_flush_write(f);
    if (f->close_drv && f->drv_handle && f->drv->close) f->drv->close(f->drv_handle);
    f->drv = &kt_drv_file;
    f->drv_handle = of;
    f->close_drv = own;
    f->rpos = f->rend = nullptr;
    f->flags &= ~(KTF_EOF | KTF_ERR);
}

// Called by the descriptor table when descriptor 0, 1 or 2 gets another file, and with none when
// the table closes the file the handle had.
void std_rebind(int32_t fd, os_file *of) {
    ktfile **slot = std_slot(fd);
    if (!slot) return;
    if (!*slot) {
        if (of) *slot = ktopen_handle(of, KTFILE_DRV_FILE, 0, fd == 0 ? "r" : "w");
        return;
    }
    ktfile *f = *slot;
    kt_lock lock(f);
    std_attach(f, of, 0);
}

// A standard handle that is missing, or has been left without a file, gets the platform's
// standard file, or the device when there is none.
void std_ensure(ktfile **slot, os_file *of, const char *dev, const char *mode) {
    if (!*slot) {
        *slot = std_open(of, dev, mode);
        return;
    }
    ktfile *f = *slot;
    kt_lock lock(f);
    if (f->drv_handle) return;
    if (of) {
        std_attach(f, of, 0);
        return;
    }
    if (os_file *own = os_file_open(dev, mode[0] == 'r' ? OS_O_RO : OS_O_WO)) std_attach(f, own, 1);
}

} // namespace

int32_t ktfile_init() noexcept {
    mutex_guard g(&g_init_mx);
    if (g_kt_started.load()) return 0;
    g_write_fp_array = list_new();
    pl_assert_msg(g_write_fp_array != nullptr, "g_write_fp_array!=NULL");
    g_vfs_mount_array = list_new();
    pl_assert_msg(g_vfs_mount_array != nullptr, "g_vfs_mount_array!=NULL");
    id_str_set(KTFILE_DRV_FILE, g_drv_table, 6, &kt_drv_file);
    id_str_set(KTFILE_DRV_TMP, g_drv_table, 6, &kt_drv_tmp);
    id_str_set(KTFILE_DRV_MEM, g_drv_table, 6, &kt_drv_mem);
    id_str_set(KTFILE_DRV_STR, g_drv_table, 6, &kt_drv_str);
    id_str_set(KTFILE_DRV_CMD, g_drv_table, 6, &kt_drv_cmd);
    id_str_set(KTFILE_DRV_FD, g_drv_table, 6, &kt_drv_fd);
    if (!g_kt_default_drv.load()) g_kt_default_drv = &kt_drv_file;
    g_kt_started = true;
    kt_stdin = std_open(g_pl_stdin, "/dev/stdin", "r");
    kt_stdout = std_open(g_pl_stdout, "/dev/stdout", "w");
    kt_stderr = std_open(g_pl_stderr, "/dev/stderr", "w");
    pl_file_set_std_rebind(std_rebind);
    return 0;
}

int32_t ktfile_exit() noexcept {
    mutex_guard g(&g_init_mx);
    if (!g_kt_started.load()) return 0;
    ktflush(nullptr);
    pl_file_set_std_rebind(nullptr);
    for (ktfile **slot : {&kt_stdin, &kt_stdout, &kt_stderr}) {
        if (*slot) ktclose(*slot);
        *slot = nullptr;
    }
    list_free(g_write_fp_array);
    g_write_fp_array = nullptr;
    list_free(g_vfs_mount_array);
    g_vfs_mount_array = nullptr;
    g_kt_started = false;
    return 0;
}

int32_t ktfile_init_std_env() noexcept {
    std_ensure(&kt_stdin, g_pl_stdin, "/dev/stdin", "r");
    pl_assert_msg(kt_stdin != nullptr, "kt_stdin!=NULL");
    std_ensure(&kt_stdout, g_pl_stdout, "/dev/stdout", "w");
    pl_assert_msg(kt_stdout != nullptr, "kt_stdout!=NULL");
    std_ensure(&kt_stderr, g_pl_stderr, "/dev/stderr", "w");
    pl_assert_msg(kt_stderr != nullptr, "kt_stderr!=NULL");
    ktrewind(kt_stdin);
    return 0;
}

int32_t ktfile_check_api() noexcept {
    if (!g_kt_started.load()) {
        log_warn("pal", "pl_init must call..");
        ktfile_init();
    }
    if (!g_kt_default_drv.load()) g_kt_default_drv = &kt_drv_file;
    return 0;
}

int32_t ktfile_set_rw_bsize(size_t size) noexcept {
    if (size < KTFILE_DEFAULT_BSIZE) log_warn("pal", "bs=%d error: may too small", (int)size);
    // A handle needs room for at least one byte to buffer anything.
    if (size == 0) return -1;
    g_kt_bsize = size;
    return 0;
}

const ktfile_drv *ktfile_get_drv() noexcept {
    const ktfile_drv *d = g_kt_default_drv.load();
    return d ? d : &kt_drv_file;
}

void ktfile_set_drv(const ktfile_drv *drv) noexcept {
    g_kt_default_drv = drv ? drv : &kt_drv_file;
}

const ktfile_drv *ktfile_drv_by_id(int32_t id) noexcept {
    for (const id_str &row : g_drv_table) {
        if (row.id == id) {
            if (row.value) return static_cast<const ktfile_drv *>(row.value);
            break;
        }
    }
    // Before ktfile_init the table is empty; the built-in rows are fixed all the same.
    switch (id) {
    case KTFILE_DRV_FILE:
        return &kt_drv_file;
    case KTFILE_DRV_STR:
        return &kt_drv_str;
    case KTFILE_DRV_TMP:
        return &kt_drv_tmp;
    case KTFILE_DRV_MEM:
        return &kt_drv_mem;
    case KTFILE_DRV_CMD:
        return &kt_drv_cmd;
    case KTFILE_DRV_FD:
        return &kt_drv_fd;
    default:
        return nullptr;
    }
}

void ktfile_vfs_set_drv(const ktfile_drv *drv) noexcept {
    pl_assert_msg(drv != nullptr, "drv != NULL");
    pl_assert_msg(drv->mount != nullptr, "drv->mount != NULL");
    pl_assert_msg(drv->umount != nullptr, "drv->umount != NULL");
    g_kt_vfs_drv = drv;
}

int32_t ktfile_vfs_mount(const char *path, char *out) noexcept {
    ktfile_check_api();
    const ktfile_drv *vfs = g_kt_vfs_drv.load();
    if (!vfs || !path) return -1;
    verr_info err{};
    void *vol = vfs->mount(path, &err);
    if (!vol) {
        log_err("pal", "mount [%s] error: %s", path, verr_info_str(&err));
        return -1;
    }
    uint32_t idx;
    if (sync_array_push_idx(g_vfs_mount_array, vol, &idx) != 0) {
        vfs->umount(vol);
        return -1;
    }
    if (out) snprintf(out, 16, "%d", (int)idx);
    return 0;
}

int32_t ktfile_vfs_umount(const char *index) noexcept {
    const ktfile_drv *vfs = g_kt_vfs_drv.load();
    if (!vfs || !index || !g_vfs_mount_array) return -1;
    int32_t idx = str_atoi(index);
    if (idx < 0 || (uint32_t)idx >= g_vfs_mount_array->count) return -1;
    // The slot stays, so the indexes of the other volumes do not move.
    void *vol = sync_array_get(g_vfs_mount_array, (uint32_t)idx);
    if (!vol) return -1;
    sync_array_set(g_vfs_mount_array, (uint32_t)idx, nullptr);
    return vfs->umount(vol);
}

int32_t ktfile_vfs_umount_all() noexcept {
    const ktfile_drv *vfs = g_kt_vfs_drv.load();
    if (!vfs || !g_vfs_mount_array) return 0;
    int32_t rc = 0;
    for (uint32_t i = 0; i < g_vfs_mount_array->count; i++) {
        void *vol = sync_array_get(g_vfs_mount_array, i);
        if (!vol) continue;
        sync_array_set(g_vfs_mount_array, i, nullptr);
        if (vfs->umount(vol) != 0) rc = -1;
    }
    return rc;
}
