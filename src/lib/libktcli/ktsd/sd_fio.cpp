// The numbered path and administration requests that travel as file ioctls (wire command 20).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "libktcli/ktsd/ktsd_cli_fs.h"
#include "libktcli/ktsd/sd_ioctl_text.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_escape.h"

// Measures the formatted length with a first vsnprintf pass, sizes the string to exactly that many
// characters, then formats again into it. It returns false when vsnprintf reports an error (n < 0)
// or when the string cannot get its memory. Example: "%s\t%d" with "a" and 7 gives n = 3 and the
// text "a\t7".
bool ktsd_text_printf(std::string *out, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass needs its own copy, taken before the
    // first pass runs.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    bool ok = n >= 0;
    if (ok) ok = nothrow_run([&] { out->assign(static_cast<size_t>(n), '\0'); });
    // Writes n + 1 bytes. The last one is the NUL, which lands in the terminator slot that
    // std::string keeps past its n characters.
    if (ok) vsnprintf(out->data(), static_cast<size_t>(n) + 1, format, ap2);
    va_end(ap2);
    return ok;
}

// Fails with NULL in two cases: there is no session, or code is not among the codes this argument
// shape accepts. Only the second case records KTSD_E_PARAM, with the code in the text. Callers
// return -1 at once, so nothing is sent.
ktsd_cli *ktsd_ioctl_ctx(void *handle, int32_t code,
                         std::initializer_list<int32_t> codes) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx) return nullptr;
    for (int32_t c : codes)
        if (c == code) return ctx;
    // The fixed words plus a 32-bit decimal of at most 11 characters fit well within 80 bytes.
    char text[80];
    snprintf(text, sizeof text, "ioctl code %d does not take these arguments", code);
    ktsd_set_error(ctx, KTSD_E_PARAM, text);
    return nullptr;
}

// Stops at the first text that ktsd_field_ok rejects and reports it with one shared message. A
// NULL entry passes as empty.
bool ktsd_fields_ok(ktsd_cli *ctx, std::initializer_list<const char *> texts) noexcept {
    for (const char *t : texts) {
        if (!ktsd_field_ok(t)) {
            ktsd_set_error(ctx, KTSD_E_PARAM, "a request argument holds a TAB or line break");
            return false;
        }
    }
    return true;
}

// Unlike ktsd_fields_ok, this lets TAB, CR and LF through by escaping them. The heap copy from
// str_escape_tab_dup is copied into out and then released with os_free. If either step fails, only
// the memory error is recorded.
bool ktsd_escape_field(ktsd_cli *ctx, const char *text, std::string *out) noexcept {
    char *e = str_escape_tab_dup(text ? text : "");
    bool ok = e != nullptr;
    if (ok) ok = nothrow_run([&] { out->assign(e); });
    os_free(e);
    if (!ok) ktsd_cli_set_last_error(ctx, KTSD_MEM_ERROR);
    return ok;
}

namespace {

// Sends a built text (with its NUL) as file ioctl code.
int send_text(void *handle, ktsd_cli *ctx, int32_t code, bool built, const std::string &text) {
    // built == false means an earlier text step ran out of memory, so the memory status is
    // recorded and -1 returned. The length counts the NUL: "a\t7" travels as 4 bytes.
    if (!built) return ktsd_result(ctx, KTSD_MEM_ERROR);
    return ktsd_cli_ioctl(handle, code, const_cast<char *>(text.c_str()),
                          static_cast<int32_t>(text.size() + 1));
}

// "%s\t%d": a path (as it stands) and a flag byte, on servers of at least 1.7.8.
int path_flag(void *handle, int32_t code, const char *path, uint8_t flag) {
    // Servers older than 1.7.8 get nothing and the call returns -1. The path goes unescaped, so it
    // must hold no TAB, CR or LF. Example: "dir" with flag 1 sends "dir\t1".
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !ktsd_cli_ver_ge(ctx, "1.7.8") || !ktsd_fields_ok(ctx, {path})) return -1;
    std::string t;
    return send_text(handle, ctx, code,
                     ktsd_text_printf(&t, "%s\t%d", ktsd_text_or_empty(path), flag), t);
}

// The attribute fields after the names: a, b, c, t3, t2, t1, d, e.
bool attr_tail(std::string *out, const ktsd_attr *r) {
    // a is signed decimal, b and c are hex, and the three times are 64-bit hex in the order t3,
    // t2, t1. d and e are unsigned decimal.
    return ktsd_text_printf(out, "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", r->a, r->b, r->c,
                            static_cast<unsigned long long>(r->t3),
                            static_cast<unsigned long long>(r->t2),
                            static_cast<unsigned long long>(r->t1), r->d, r->e);
}

// The length of a NUL-separated list up to and with its ending empty name; 0 when it has no
// end within max.
size_t zz_len(const char *zz, size_t max) {
    // An empty list is only its ending NUL, so its length is 1. Otherwise the scan looks for two
    // NULs in a row. For "ab\0c\0\0", i = 5 matches and the length is 6. Indexes from max onward
    // are never read.
    if (zz[0] == 0) return 1;
    for (size_t i = 1; i < max; i++)
        if (zz[i] == 0 && zz[i - 1] == 0) return i + 1;
    return 0;
}

} // namespace

// The text goes as one raw field with no TAB check. A NULL text sends just the single NUL byte.
int ktsd_cli_fio_text(void *handle, int32_t code, const char *text) noexcept {
    ktsd_cli *ctx = ktsd_ioctl_ctx(
        handle, code, {KTSD_FIO_TEXT_A, KTSD_FIO_TEXT_B, KTSD_FIO_TEXT_C, KTSD_FIO_TEXT_D});
    if (!ctx) return -1;
    return send_text(handle, ctx, code, true, ktsd_text_or_empty(text));
}

// Both texts travel unescaped; the flag is printed as an unsigned decimal.
int ktsd_cli_fio_text2_flag(void *handle, const char *a, const char *b, uint8_t flag) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !ktsd_fields_ok(ctx, {a, b})) return -1;
    std::string t;
    return send_text(
        handle, ctx, KTSD_FIO_TEXT2_FLAG,
        ktsd_text_printf(&t, "%s\t%s\t%u", ktsd_text_or_empty(a), ktsd_text_or_empty(b), flag), t);
}

// The code check runs before the field check, so a wrong code is reported even when the text is
// also bad.
int ktsd_cli_fio_text_num(void *handle, int32_t code, const char *text, uint32_t n) noexcept {
    ktsd_cli *ctx = ktsd_ioctl_ctx(handle, code,
                                   {KTSD_FIO_TEXT_NUM_A, KTSD_FIO_TEXT_NUM_B, KTSD_FIO_TEXT_NUM_C,
                                    KTSD_FIO_TEXT_NUM_D, KTSD_FIO_TEXT_NUM_E, KTSD_FIO_TEXT_NUM_F});
    if (!ctx || !ktsd_fields_ok(ctx, {text})) return -1;
    std::string t;
    return send_text(handle, ctx, code, ktsd_text_printf(&t, "%s\t%u", ktsd_text_or_empty(text), n),
                     t);
}

// v goes as an unsigned 64-bit decimal.
int ktsd_cli_fio_text_num_u64(void *handle, const char *text, uint32_t n, uint64_t v) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !ktsd_fields_ok(ctx, {text})) return -1;
    std::string t;
    return send_text(handle, ctx, KTSD_FIO_TEXT_NUM_U64,
                     ktsd_text_printf(&t, "%s\t%u\t%llu", ktsd_text_or_empty(text), n,
                                      static_cast<unsigned long long>(v)),
                     t);
}

// The fields go in reverse order of the arguments: a = "x", b = "y" sends "y\tx".
int ktsd_cli_fio_text2_swap(void *handle, int32_t code, const char *a, const char *b) noexcept {
    ktsd_cli *ctx = ktsd_ioctl_ctx(handle, code, {KTSD_FIO_TEXT2_SWAP_A, KTSD_FIO_TEXT2_SWAP_B});
    if (!ctx || !ktsd_fields_ok(ctx, {a, b})) return -1;
    std::string t;
    return send_text(handle, ctx, code,
                     ktsd_text_printf(&t, "%s\t%s", ktsd_text_or_empty(b), ktsd_text_or_empty(a)),
                     t);
}

int ktsd_cli_fio_text_num2(void *handle, int32_t code, const char *text, uint32_t n1,
                           uint32_t n2) noexcept {
    ktsd_cli *ctx = ktsd_ioctl_ctx(handle, code, {KTSD_FIO_TEXT_NUM2_A, KTSD_FIO_TEXT_NUM2_B});
    if (!ctx || !ktsd_fields_ok(ctx, {text})) return -1;
    std::string t;
    return send_text(handle, ctx, code,
                     ktsd_text_printf(&t, "%s\t%u\t%u", ktsd_text_or_empty(text), n1, n2), t);
}

// tm is required. The three second counts go as 64-bit decimals in the order access, write,
// create, followed by the three nanosecond parts narrowed to 32 bits.
int ktsd_cli_fio_path_times(void *handle, int32_t code, const char *path,
                            const ktsd_times *tm) noexcept {
    ktsd_cli *ctx = ktsd_ioctl_ctx(handle, code, {KTSD_FIO_PATH_TIMES_A, KTSD_FIO_PATH_TIMES_B});
    if (!ctx || !tm || !ktsd_fields_ok(ctx, {path})) return -1;
    std::string t;
    bool built = ktsd_text_printf(
        &t, "%s\t%llu\t%llu\t%llu\t%u\t%u\t%u", ktsd_text_or_empty(path),
        static_cast<unsigned long long>(tm->time_access),
        static_cast<unsigned long long>(tm->time_write),
        static_cast<unsigned long long>(tm->time_create), static_cast<uint32_t>(tm->time_access_ns),
        static_cast<uint32_t>(tm->time_write_ns), static_cast<uint32_t>(tm->time_create_ns));
    return send_text(handle, ctx, code, built, t);
}

// v is signed, so -5 goes as "name\t-5".
int ktsd_cli_fio_text_i64(void *handle, const char *text, int64_t v) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !ktsd_fields_ok(ctx, {text})) return -1;
    std::string t;
    return send_text(
        handle, ctx, KTSD_FIO_TEXT_I64,
        ktsd_text_printf(&t, "%s\t%lli", ktsd_text_or_empty(text), static_cast<long long>(v)), t);
}

// Shares path_flag's 1.7.8 version gate and its unescaped path.
int ktsd_cli_rmdir2(void *handle, const char *path, uint8_t flag) noexcept {
    return path_flag(handle, KTSD_FIO_RMDIR2, path, flag);
}

int ktsd_cli_remove2(void *handle, const char *path, uint8_t flag) noexcept {
    return path_flag(handle, KTSD_FIO_REMOVE2, path, flag);
}

// The path is escaped rather than rejected, so it may hold TAB or line breaks. The attribute tail
// is built on its own and then joined after it.
int ktsd_cli_fio_path_attr(void *handle, const char *path, const ktsd_attr *attr) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !attr) return -1;
    std::string esc, tail, t;
    if (!ktsd_escape_field(ctx, path, &esc)) return -1;
    bool built =
        attr_tail(&tail, attr) && ktsd_text_printf(&t, "%s\t%s", esc.c_str(), tail.c_str());
    return send_text(handle, ctx, KTSD_FIO_PATH_ATTR, built, t);
}

// Sends only the attribute tail, with no path field.
int ktsd_cli_fio_attr(void *handle, const ktsd_attr *attr) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !attr) return -1;
    std::string t;
    return send_text(handle, ctx, KTSD_FIO_ATTR, attr_tail(&t, attr), t);
}

// Sends the attributes only when the session's nc.obj is set; otherwise ret stays 0. Whatever the
// send returns, the file leaves the session's list and is freed, so the caller must not use file
// afterwards.
int ktsd_cli_close_attr(ktsd_file *file, const ktsd_attr *attr) noexcept {
    if (!file || file->kind != KTSD_KIND_FILE || !file->ctx || !attr) return -1;
    ktsd_cli *ctx = file->ctx;
    int ret = 0;
    if (ctx->nc.obj) {
        std::string t;
        ret = send_text(file, ctx, KTSD_FIO_CLOSE_ATTR, attr_tail(&t, attr), t);
    }
    // The server closed its descriptor with the request; the handle goes either way, as with
    // the plain close.
    auto &v = *ctx->files;
    // Only the first matching entry is removed. The loop stops right after erase because that
    // erase invalidates it.
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (*it == file) {
            v.erase(it);
            break;
        }
    }
    // Freed only after the list no longer refers to the file.
    os_free(file->path);
    delete file;
    return ret;
}

// For KTSD_FIO_PATH_NAMES_ATTR, attr->name is a NUL-separated list ending in an empty name. For
// the other code it is a single name. The path and the name or names are escaped, then joined with
// the attribute tail.
int ktsd_cli_fio_path_name_attr(void *handle, int32_t code, const char *path,
                                const ktsd_attr *attr) noexcept {
    ktsd_cli *ctx =
        ktsd_ioctl_ctx(handle, code, {KTSD_FIO_PATH_NAME_ATTR, KTSD_FIO_PATH_NAMES_ATTR});
    if (!ctx || !attr) return -1;
    std::string path_esc, name_esc, tail, t;
    if (!ktsd_escape_field(ctx, path, &path_esc)) return -1;
    if (code == KTSD_FIO_PATH_NAMES_ATTR) {
        const char *zz = attr->name ? attr->name : "";
        // A list with no names is refused before any length check or send, with KTSD_EMPTY_LIST
        // recorded.
        if (!zz[0]) return ktsd_result(ctx, KTSD_EMPTY_LIST);
        // The search for the list's end is bounded at KTSD_NAME_LIST_MAX * 16 bytes. A list
        // without an end inside that bound is a parameter error.
        size_t n = zz_len(zz, KTSD_NAME_LIST_MAX * 16);
        if (!n) {
            ktsd_set_error(ctx, KTSD_E_PARAM, "name list without its end");
            return -1;
        }
        std::vector<char> out;
        // The longest escape of one byte is 4 bytes.
        if (!nothrow_run([&] { out.resize(4 * n + 1); })) return ktsd_result(ctx, KTSD_MEM_ERROR);
        str_escape_tab_zz_buf(zz, n, out.data(), out.size());
        // This assignment copies out only up to its first NUL byte.
        name_esc = out.data();
    } else if (!ktsd_escape_field(ctx, attr->name, &name_esc)) {
        return -1;
    }
    bool built = attr_tail(&tail, attr) && ktsd_text_printf(&t, "%s\t%s\t%s", path_esc.c_str(),
                                                            name_esc.c_str(), tail.c_str());
    return send_text(handle, ctx, code, built, t);
}

int ktsd_cli_fio_text_flag(void *handle, const char *text, uint8_t flag) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !ktsd_fields_ok(ctx, {text})) return -1;
    std::string t;
    return send_text(handle, ctx, KTSD_FIO_TEXT_FLAG,
                     ktsd_text_printf(&t, "%s\t%u", ktsd_text_or_empty(text), flag), t);
}

// Only KTSD_FIO_NUM and KTSD_FIO_FLAG take a single bare number.
int ktsd_cli_fio_num(void *handle, int32_t code, uint32_t n) noexcept {
    ktsd_cli *ctx = ktsd_ioctl_ctx(handle, code, {KTSD_FIO_NUM, KTSD_FIO_FLAG});
    if (!ctx) return -1;
    std::string t;
    return send_text(handle, ctx, code, ktsd_text_printf(&t, "%u", n), t);
}

int ktsd_cli_fio_num2(void *handle, uint32_t n1, uint32_t n2) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx) return -1;
    std::string t;
    return send_text(handle, ctx, KTSD_FIO_NUM2, ktsd_text_printf(&t, "%u\t%u", n1, n2), t);
}

// Without force, the ioctl goes with no data at all. With force, it carries "force" and its NUL, 6
// bytes.
int ktsd_cli_fio_force(void *handle, bool force) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx) return -1;
    if (!force) return ktsd_cli_ioctl(handle, KTSD_FIO_FORCE, nullptr, 0);
    return send_text(handle, ctx, KTSD_FIO_FORCE, true, "force");
}

// Sends the id of the other session together with text. The id is fetched with a context ioctl on
// other and must itself be free of TAB and line breaks, since it travels unescaped.
int ktsd_cli_fio_session_text(void *handle, ktsd_cli *other, const char *text) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (!ctx || !other || !ktsd_fields_ok(ctx, {text})) return -1;
    char id[64];
    int32_t n = 0;
    // The capacity of sizeof id - 1 = 63 bytes keeps room for the terminator added after the call.
    if (ktsd_cli_ctx_ioctl(other, KTSD_IOCTL2_GET_CTX_ID, nullptr, 0, id, sizeof id - 1, &n) != 0) {
        // The failure sits in the other session's record: carry it over.
        if (ctx->errp && other->errp && ctx->errp != other->errp)
            verr_info_copy(ctx->errp, other->errp);
        return -1;
    }
    // n is at most the 63 bytes asked for, because the context ioctl cuts the reply to that
    // capacity.
    id[n] = 0;
    if (!ktsd_fields_ok(ctx, {id})) return -1;
    std::string t;
    return send_text(handle, ctx, KTSD_FIO_SESSION_TEXT,
                     ktsd_text_printf(&t, "%s\t%s", id, ktsd_text_or_empty(text)), t);
}
