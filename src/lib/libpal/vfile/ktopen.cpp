// Opening virtual files: the mode text parsed, the driver chosen by URL, id or kind (file,
// temporary, memory, string, command, descriptor), reopening and closing.

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/sync_array.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/pl_file.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"
#include "libpal/vfile/ktfile_imp.h"

namespace {

struct open_mode {
    uint32_t oflags; // open flags of the file layer
    uint32_t hflags; // handle flags
};

// "r", "w" or "a", then "+" (read and write) and "b" (binary); other characters are ignored.
bool parse_mode(const char *mode, int32_t share, open_mode *m) noexcept {
    if (!mode) return false;
    switch (mode[0]) {
    case 'r':
        *m = {OS_O_RO, KTF_RDONLY};
        break;
    case 'w':
        *m = {OS_O_WO | OS_O_CREAT | OS_O_TRUNC, KTF_WRONLY};
        break;
    case 'a':
        *m = {OS_O_WO | OS_O_CREAT | OS_O_APPEND, KTF_WRONLY | KTF_APPEND};
        break;
    default:
        return false;
    }
    // '+' drops both one-way bits, so "r+" gives OS_O_RW with neither KTF_RDONLY nor KTF_WRONLY,
    // while "a+" keeps its append flags.
    for (const char *p = mode + 1; *p; p++) {
        if (*p == '+') {
            m->oflags = (m->oflags & ~(OS_O_RO | OS_O_WO)) | OS_O_RW;
            m->hflags &= ~(KTF_RDONLY | KTF_WRONLY);
        } else if (*p == 'b') {
            m->hflags |= KTF_BINARY;
        }
    }
    // Taken after '+' was applied, so "r+" is not read-only; share 0 then picks 64 (read, write
    // and delete sharing) for read-only opens and 32 (read sharing) for all others.
    bool ro = m->hflags & KTF_RDONLY;
    if (share == 0) share = ro ? 64 : 32;
    // 16 adds no share flag, and 128 adds read sharing only to read-only opens; any value other
    // than these five fails the whole parse.
    switch (share) {
    case 16:
        break;
    case 32:
        m->oflags |= OS_O_SHREAD;
        break;
    case 48:
        m->oflags |= OS_O_SHWRIT;
        break;
    case 64:
        m->oflags |= OS_O_SHREAD | OS_O_SHWRIT | OS_O_SHDEL;
        break;
    case 128:
        if (ro) m->oflags |= OS_O_SHREAD;
        break;
    default:
        return false;
    }
    return true;
}

// What an open produced before the handle exists.
struct target {
    const ktfile_drv *drv = nullptr;
    void *h = nullptr;
    void *vol = nullptr;   // mounted for this open: unmounted when the handle closes
    bool numbered = false; // opened on a volume of the numbered list
    int32_t cp = KTFILE_CP_UTF8;
    // Filled from the URL's "key" and "alg" only when cipher hooks are installed; a non-empty key
    // makes the new handle open a cipher context.
    std::string alg, key;
};

// Undoes open_url: the driver handle is closed, and a volume mounted for this open is unmounted
// while a numbered volume stays mounted; both pointers are cleared, so a second call does nothing.
void target_close(target &t) noexcept {
    if (t.h && t.drv->close) t.drv->close(t.h);
    if (t.vol && !t.numbered && t.drv->umount) t.drv->umount(t.vol);
    t.h = t.vol = nullptr;
}

// The part up to ".zip" or ".7z" (any case) followed by a separator, or npos.
size_t archive_split(const std::string &path) noexcept {
    // Lowercased copy so ".ZIP" or ".7Z" match; every ".zip" match is tried before any ".7z", so
    // "a.7z/b.zip/c" splits after ".zip". Example: "/d/Pack.ZIP/x.txt" returns 11, the index of
    // the slash after ".ZIP".
    std::string low(path);
    for (char &c : low)
        c = (char)tolower((unsigned char)c);
    for (const char *ext : {".zip", ".7z"}) {
        size_t n = strlen(ext);
        for (size_t pos = low.find(ext); pos != std::string::npos; pos = low.find(ext, pos + 1)) {
            size_t end = pos + n;
            // An extension at the very end, or followed by anything but a separator (".zipper"),
            // is skipped and the search goes on after it.
            if (end < low.size() && (low[end] == '/' || low[end] == '\\')) return end;
        }
    }
    return std::string::npos;
}

// With no driver given and a file URL, a numbered-volume path opens on that volume, else an
// archive path is mounted through the VFS driver; every other URL goes to the given or default
// driver. True with t.h set.
bool open_url(const char *url, uint32_t oflags, const ktfile_drv *given, target &t) noexcept {
    ktfile_check_api();
    std::unique_ptr<char, os_free_deleter> ubuf(static_cast<char *>(os_malloc(URL_BUF_SIZE)));
    if (!ubuf) return false;
    url_info u{};
    if (url_parser(&u, ubuf.get(), URL_BUF_SIZE, url) != 0) {
        os_verr_set(VERR_INVALID_PARAMETER);
        return false;
    }
    bool is_file = strcmp(u.protocol, "file") == 0;
    // Only file URLs are reduced to their path; any other protocol hands the whole URL text to the
    // driver.
    std::string path = is_file ? u.path : url;
    if (u.query && *u.query) {
        t.cp = url_get_query_int(url, "cp", KTFILE_CP_UTF8);
        char val[512];
        url_get_query_str(url, "type", "", val, sizeof val);
        // Example: path "a.bin" with type=raw becomes "a.bin\0raw\0\0", and the two flags tell the
        // driver to read the name as such a list.
        if (*val) {
            // The driver gets "path", NUL, type, NUL, NUL.
            path.push_back('\0');
            path.append(val);
            path.push_back('\0');
            path.push_back('\0');
            oflags |= OS_O_ARGS | OS_O_NAME_ZZ_END;
        }
        if (kt_crypt_installed()) {
            url_get_query_str(url, "key", "", val, sizeof val);
            t.key = val;
            url_get_query_str(url, "alg", "", val, sizeof val);
            t.alg = val;
        }
    }
    const ktfile_drv *vfs = g_kt_vfs_drv.load();
    if (!given && is_file && url_is_drive_index(path.c_str())) {
        // The index is the first character's digit value, and the driver gets the path after its
        // first two characters.
        uint32_t idx = (uint32_t)(path[0] - '0');
        uint32_t count = g_vfs_mount_array ? g_vfs_mount_array->count : 0;
        void *vol = idx < count ? sync_array_get(g_vfs_mount_array, idx) : nullptr;
        if (!vol || !vfs) {
            log_err("pal", "vol_idx=%d > max_vol_count=%d", (int)idx, (int)count);
            os_verr_set(VERR_INVALID_PARAMETER);
            return false;
        }
        t.drv = vfs;
        t.vol = vol;
        // Marks the volume as the list's: neither target_close nor ktclose unmounts it.
        t.numbered = true;
        t.h = vfs->open ? vfs->open(vol, path.c_str() + 2, oflags) : nullptr;
        return t.h != nullptr;
    }
    size_t split = (!given && is_file && vfs) ? archive_split(path) : std::string::npos;
    if (split != std::string::npos) {
        verr_info err{};
        // A volume mounted here belongs to this open alone; it is unmounted when the open below
        // fails or, through f->vol, when the handle closes.
        void *vol = vfs->mount(path.substr(0, split).c_str(), &err);
        if (!vol) return false;
        t.drv = vfs;
        t.vol = vol;
        t.h = vfs->open ? vfs->open(vol, path.c_str() + split + 1, oflags) : nullptr;
        if (!t.h) {
            vfs->umount(vol);
            t.vol = nullptr;
            return false;
        }
        return true;
    }
    t.drv = given ? given : ktfile_get_drv();
    t.h = t.drv->open ? t.drv->open(nullptr, path.c_str(), oflags) : nullptr;
    // A failed open of a driver that has one leaves the error to the driver; only a driver without
    // open gets VERR_NOT_SUPPORTED.
    if (!t.h && !t.drv->open) os_verr_set(VERR_NOT_SUPPORTED);
    return t.h != nullptr;
}

// Handle over an opened target; the target is closed again when that fails.
ktfile *handle_from(target &t, const open_mode &m) noexcept {
    // close_drv 1 makes the handle own the driver handle, and KTF_VOL keeps ktclose from
    // unmounting a numbered volume.
    ktfile *f =
        kt_handle_new(t.drv, t.h, m.hflags | (t.numbered ? (uint32_t)KTF_VOL : 0u), 1, t.cp);
    if (!f) {
        target_close(t);
        return nullptr;
    }
    f->vol = t.vol;
    if (!t.key.empty()) {
        f->crypt_ctx = kt_crypt_open(t.alg.c_str(), t.key.c_str());
        if (!f->crypt_ctx) {
            // ktclose releases the driver handle and any volume together with the handle.
            ktclose(f);
            return nullptr;
        }
    }
    kt_bom_probe(f);
    return f;
}

// The operating system's descriptor of a handle of the local file kind or of the descriptor
// driver; -1 for any other (standard streams and devices of the file driver hold none).
int32_t sys_fd_of(ktfile *f) noexcept {
    if (!f->drv_handle) return -1;
    if (f->drv == &kt_drv_file) {
        auto *of = static_cast<os_file *>(f->drv_handle);
        return of->ops && of->ops->name && strcmp(of->ops->name, "file") == 0 ? os_file_get_fd(of)
                                                                              : -1;
    }
    // The descriptor driver stores descriptor plus one, so descriptor 0 is handle 1, which is not
    // NULL and passes ktopen_handle's check.
    if (f->drv == &kt_drv_fd) return (int32_t)((uintptr_t)f->drv_handle - 1);
    return -1;
}

// Regular files and in-memory drivers can be read again from the start; standard streams,
// pipes, terminals and devices cannot.
bool rereadable(ktfile *f) noexcept {
    if (f->drv == &kt_drv_file || f->drv == &kt_drv_fd) {
        int32_t fd = sys_fd_of(f);
        struct stat st;
        return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    return f->drv == &kt_drv_str || f->drv == &kt_drv_mem || f->drv == &kt_drv_cmd ||
           f->drv == &kt_drv_tmp;
}

// Keeps g_write_fp_array in step with the mode: a writable handle is added once (the find prevents
// duplicates), any other is removed.
void list_sync(ktfile *f, bool writable) noexcept {
    if (!g_write_fp_array) return;
    if (writable) {
        if (sync_array_find(g_write_fp_array, f) < 0) sync_array_push(g_write_fp_array, f);
    } else {
        sync_array_remove(g_write_fp_array, f);
    }
}

} // namespace

int32_t ktfile_sys_fd(ktfile *f) noexcept {
    kt_lock lock(f);
    return sys_fd_of(f);
}

void kt_bom_probe(ktfile *f) noexcept {
    // Takes the handle's lock itself; each caller in this file calls it with the lock released.
    kt_lock lock(f);
    // Only text handles that can read and seek are probed, and only at driver position 0 of a
    // rereadable source, so no bytes of a pipe or terminal are consumed.
    if ((f->flags & (KTF_WRONLY | KTF_BINARY)) || !f->drv->read || !f->drv->seek) return;
    if (!rereadable(f) || kt_drv_pos(f) != 0) return;
    uint8_t head[3];
    int64_t n = f->drv->read(f->drv_handle, head, 3);
    // A UTF-8 byte order mark is consumed and the code page set to UTF-8; any other start is
    // rewound to offset 0 so its bytes are read again, unless the read returned 0 bytes.
    if (n == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        f->code_page = KTFILE_CP_UTF8;
        return;
    }
    if (n != 0) f->drv->seek(f->drv_handle, 0, 0);
}

ktfile *ktopen(const char *url, const char *mode, int32_t share) noexcept {
    return ktopen_drv_share(url, mode, share, nullptr);
}

ktfile *ktopen_drv_share(const char *url, const char *mode, int32_t share,
                         const ktfile_drv *drv) noexcept {
    open_mode m;
    if (!url || !parse_mode(mode, share, &m)) {
        os_verr_set(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    target t;
    if (!open_url(url, m.oflags, drv, t)) return nullptr;
    return handle_from(t, m);
}

ktfile *ktopen2(const char *url, const char *mode) noexcept {
    return ktopen(url, mode, 0);
}

ktfile *ktopen_drv(const char *url, const char *mode, const ktfile_drv *drv) noexcept {
    return ktopen_drv_share(url, mode, 0, drv);
}

ktfile *ktopen_by_id(int32_t id, const char *path, const char *mode) noexcept {
    ktfile_check_api();
    // The path goes to the driver as it is: no URL parsing, no volume, no cipher, and the code
    // page stays UTF-8.
    const ktfile_drv *drv = ktfile_drv_by_id(id);
    open_mode m;
    if (!drv || !path || !parse_mode(mode, 0, &m)) {
        os_verr_set(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    target t;
    t.drv = drv;
    t.h = drv->open ? drv->open(nullptr, path, m.oflags) : nullptr;
    if (!t.h) {
        if (!drv->open) os_verr_set(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    return handle_from(t, m);
}

ktfile *ktopen_str(const char *text) noexcept {
    return ktopen_by_id(KTFILE_DRV_STR, text, "r");
}
ktfile *ktopen_tmp() noexcept {
    return ktopen_by_id(KTFILE_DRV_TMP, "", "w+");
}
ktfile *ktopen_mem() noexcept {
    return ktopen_by_id(KTFILE_DRV_MEM, "", "w+");
}
ktfile *ktopen_cmd(const char *cmd, const char *mode) noexcept {
    return ktopen_by_id(KTFILE_DRV_CMD, cmd, mode);
}

ktfile *ktopen_handle(void *drv_handle, int32_t id, int32_t close_drv, const char *mode) noexcept {
    // Wraps a driver handle the caller already has; close_drv decides whether ktclose closes it,
    // and no volume or cipher is attached.
    const ktfile_drv *drv = ktfile_drv_by_id(id);
    open_mode m;
    if (!drv || !drv_handle || !parse_mode(mode, 0, &m)) {
        os_verr_set(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    ktfile *f = kt_handle_new(drv, drv_handle, m.hflags, close_drv, KTFILE_CP_UTF8);
    if (!f) return nullptr;
    kt_bom_probe(f);
    return f;
}

ktfile *ktopen_fd_handle(uintptr_t fd_handle, const char *mode) noexcept {
    return ktopen_handle(reinterpret_cast<void *>(fd_handle), KTFILE_DRV_FD, 1, mode);
}

ktfile *ktopen_fd(int32_t fd, const char *mode) noexcept {
    os_file *of = pl_file_of(fd);
    int sys = of ? os_file_get_fd(of) : -1;
    if (sys < 0) {
        errno = EBADF;
        return nullptr;
    }
    // A duplicate, so closing the handle leaves the descriptor table's file open.
    int d = fcntl(sys, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return nullptr;
    // Passed as descriptor plus one, the descriptor driver's encoding; when no handle results, the
    // duplicate is closed so it does not leak.
    ktfile *f = ktopen_fd_handle((uintptr_t)d + 1, mode);
    if (!f) close(d);
    return f;
}

ktfile *ktreopen(const char *url, const char *mode, ktfile *f) noexcept {
    open_mode m;
    bool ok = url && parse_mode(mode, 0, &m);
    {
        // Buffered writes go to the old target first; the lock is released before open_url runs.
        kt_lock lock(f);
        kt_flush_unlock(f);
    }
    target t;
    // Any failure, a bad mode included, closes f; errno is kept across ktclose, or set to EINVAL
    // when the arguments were bad.
    if (!ok || !open_url(url, m.oflags, nullptr, t)) {
        int eno = errno;
        ktclose(f);
        errno = ok ? eno : EINVAL;
        return nullptr;
    }
    void *ctx = nullptr;
    // Opened before the swap, so a failure leaves f's old state for ktclose to release.
    if (!t.key.empty() && !(ctx = kt_crypt_open(t.alg.c_str(), t.key.c_str()))) {
        target_close(t);
        ktclose(f);
        return nullptr;
    }
    {
        kt_lock lock(f);
        // The old driver handle is closed only when f owns it and the old volume unmounted only
        // when not numbered; close_drv keeps its old value for the new handle.
        if (f->close_drv && f->drv_handle && f->drv->close) f->drv->close(f->drv_handle);
        if (f->vol && !(f->flags & KTF_VOL) && f->drv->umount) f->drv->umount(f->vol);
        kt_crypt_close(f->crypt_ctx);
        f->drv = t.drv;
        f->drv_handle = t.h;
        f->vol = t.vol;
        f->crypt_ctx = ctx;
        f->code_page = t.cp;
        // The new flags drop the old KTF_EOF and KTF_ERR, and the cleared buffer pointers keep any
        // old target's byte from being read or written.
        f->flags = m.hflags | (t.numbered ? (uint32_t)KTF_VOL : 0u);
        f->rpos = f->rend = nullptr;
        f->wbase = f->wpos = f->wend = nullptr;
    }
    list_sync(f, !(m.hflags & KTF_RDONLY));
    kt_bom_probe(f);
    return f;
}

int32_t ktclose(ktfile *f) noexcept {
    pl_assert_msg(f != nullptr, "f!=NULL");
    pl_assert_msg(f->magic == VFILE_MAGIC, "f->magic==VFILE_MAGIC");
    // Out of the open-files list first, under the list's lock: a concurrent ktflush(NULL) then
    // either finished with this handle or never sees it.
    if (g_write_fp_array) sync_array_remove(g_write_fp_array, f);
    // -1 when the flush or the close failed; the remaining steps run anyway.
    int32_t rc = 0;
    {
        kt_lock lock(f);
        // Buffered data is written even when the driver handle belongs to someone else.
        if (kt_flush_write(f) != 0) {
            log_dbg("pal", "ktflush_unlock fail");
            rc = -1;
        }
        if (f->close_drv && f->drv_handle && f->drv->close && f->drv->close(f->drv_handle) != 0) {
            log_dbg("pal", "close fail");
            rc = -1;
        }
        f->drv_handle = nullptr;
        if (f->vol && !(f->flags & KTF_VOL) && f->drv->umount) f->drv->umount(f->vol);
        kt_crypt_close(f->crypt_ctx);
        f->crypt_ctx = nullptr;
        f->magic = 0;
    }
    // Globals naming this handle are cleared, so ktgetchar and ktgets_stdin then stop at kt_lock's
    // NULL check.
    if (kt_stdin == f) kt_stdin = nullptr;
    if (kt_stdout == f) kt_stdout = nullptr;
    if (kt_stderr == f) kt_stderr = nullptr;
    kt_handle_free(f);
    return rc;
}
