// Remote directories, stat and statistics by path, the server's block-device list, whole-file
// writes by path, the remote shell hand-off, and the numbered path and administration requests
// that travel as file ioctls (wire command 20) or context ioctls (wire command 8).
//
// Texts that are joined with TABs into one request are either escaped with the tab escape
// (where the server unescapes that field) or refused when they hold a TAB, CR or LF (where the
// server takes the field as it stands), so that no text can add or shift fields. A refused text
// fails the call with code -2 before anything is sent. Where the request's data is the caller's
// whole text (nothing joined to it), that text is sent as it stands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libktcli/ktsd/ktsd_cli.h"

constexpr int32_t KTSD_FS_NAME_SIZE = 16;
constexpr int32_t KTSD_VOL_NAME_SIZE = 256;
// File-system statistics (the reply of wire command 5).
struct ktsd_statfs {
    int32_t flags;
    int32_t name_len;
    int64_t avail_bytes;
    int64_t free_bytes;
    int64_t total_bytes;
    char fs_name[KTSD_FS_NAME_SIZE];
    char vol_name[KTSD_VOL_NAME_SIZE];
};

// Attribute record of file ioctls 10038 to 10043.
constexpr int32_t KTSD_ATTR_NAME_MAX = 4096;
struct ktsd_attr {
    const char *name; // 10041: a NUL-separated list ended by an empty name
    int32_t a;
    uint32_t b, c;
    uint32_t d, e;
    uint64_t t1, t2, t3;
};

// Entry-line fields: long form (servers of at least 1.5.3) and short form.
constexpr int KTSD_DIRENT_FIELDS_LONG = 19;
constexpr int KTSD_DIRENT_FIELDS_SHORT = 10;
constexpr int32_t KTSD_STAT_TEXT_MAX = 0x80000; // output of context ioctl 10006
constexpr int32_t KTSD_PERM_TEXT_MAX = 4096;    // output of context ioctl 10
constexpr int32_t KTSD_KV_TEXT_MAX = 8181;      // input of context ioctl 11
constexpr int32_t KTSD_SMART_ARG_MAX = 4095;
constexpr int32_t KTSD_SMART_TEXT_MAX = 32767;
constexpr int32_t KTSD_VSS_OUT_MAX = 4096;
constexpr int KTSD_COUNTERS = 11; // numbers of the context ioctl 10001 reply
constexpr uint32_t KTSD_RDIR_F_188 = 0x10;
#define KTSD_SHELL_DENIED_TEXT "Permission denied (blocked by rule)"
#define KTSD_CRED_NEEDS_TLS_TEXT "user and password are sent only over ktps (TLS)"

// File ioctl codes (wire command 20) of the path and administration requests.
enum : int32_t {
    KTSD_FIO_TEXT_A = 10013,
    KTSD_FIO_TEXT_B = 10014,
    KTSD_FIO_TEXT_C = 10015,
    KTSD_FIO_TEXT2_FLAG = 10016,
    KTSD_FIO_TEXT_NUM_A = 10018,
    KTSD_FIO_TEXT_NUM_B = 10019,
    KTSD_FIO_TEXT_NUM_C = 10020,
    KTSD_FIO_TEXT_NUM_U64 = 10021,
    KTSD_FIO_TEXT_NUM_D = 10022,
    KTSD_FIO_TEXT2_SWAP_A = 10023,
    KTSD_FIO_TEXT2_SWAP_B = 10024,
    KTSD_FIO_TEXT_NUM_E = 10025,
    KTSD_FIO_TEXT_NUM_F = 10026,
    KTSD_FIO_TEXT_NUM2_A = 10027,
    KTSD_FIO_TEXT_NUM2_B = 10028,
    KTSD_FIO_PATH_TIMES_A = 10029,
    KTSD_FIO_PATH_TIMES_B = 10030,
    KTSD_FIO_TEXT_I64 = 10035,
    KTSD_FIO_RMDIR2 = 10036,
    KTSD_FIO_REMOVE2 = 10037,
    KTSD_FIO_PATH_ATTR = 10038,
    KTSD_FIO_ATTR = 10039,
    KTSD_FIO_PATH_NAME_ATTR = 10040,
    KTSD_FIO_PATH_NAMES_ATTR = 10041,
    KTSD_FIO_TEXT_D = 10042,
    KTSD_FIO_CLOSE_ATTR = 10043,
    KTSD_FIO_TEXT_FLAG = 10101,
    KTSD_FIO_NUM = 10102,
    KTSD_FIO_NUM2 = 10103,
    KTSD_FIO_FLAG = 10104,
    KTSD_FIO_FORCE = 10200,
    KTSD_FIO_SHELL = 10201,
    KTSD_FIO_SESSION_TEXT = 10202,
};

// Context ioctl codes (wire command 8) of these requests.
enum : int32_t {
    KTSD_CIO_PERMS = 10,
    KTSD_CIO_KV_SET = 11,
    KTSD_CIO_TEXT2_GET = 12,
    KTSD_CIO_COUNTERS = 10001,
    KTSD_CIO_TEXT_GET_A = 10002,
    KTSD_CIO_TEXT_GET_B = 10003,
    KTSD_CIO_TEXT2_GET_B = 10004,
    KTSD_CIO_TEXT2 = 10005,
    KTSD_CIO_STAT_TEXT = 10006,
    KTSD_CIO_TEXT2_GET_C = 10007,
    KTSD_CIO_TEXT2_GET_D = 10008,
    KTSD_CIO_NUM_HEX = 10009,
    KTSD_CIO_TEXT_HEX = 10010,
    KTSD_CIO_SEEKDIR = 10050,
    KTSD_CIO_SMART = 10100,
    KTSD_CIO_TEXT_GET_C = 10101,
    KTSD_CIO_VSS_MOUNT = 10111,
    KTSD_CIO_CMD_A = 10112,
    KTSD_CIO_RDIR_OPEN = 10120,
    KTSD_CIO_CMD_B = 10121,
    KTSD_CIO_TEXT = 10122,
    KTSD_CIO_GET = 10123,
    KTSD_CIO_NUMS7 = 10130,
    KTSD_CIO_CMD_C = 10131,
    KTSD_CIO_TEXT_GET_D = 10132,
    KTSD_CIO_PAIR_A = 10133,
    KTSD_CIO_PAIR_B = 10134,
    KTSD_CIO_PAIR_C = 10135,
    KTSD_CIO_PAIR_D = 10136,
    KTSD_CIO_PAIR_E = 10138,
    KTSD_CIO_PAIR_F = 10140,
    KTSD_CIO_PAIR_G = 10141,
};

// Directories.
ktsd_dir *ktsd_cli_opendir(ktsd_cli *ctx, const char *path, const char *pattern,
                           int32_t flag) noexcept;
ktsd_dir *ktsd_cli_opendir_path(ktsd_cli *ctx, const char *path) noexcept;
// The next entry (valid until the next call), or NULL: status 0 at the end of the directory,
// status 2 for a damaged line (the following read goes on after it).
ktsd_dirent *ktsd_cli_readdir(ktsd_dir *dir) noexcept;
int ktsd_cli_closedir(ktsd_dir *dir) noexcept;
int ktsd_cli_seekdir(ktsd_dir *dir, uint64_t position) noexcept;
uint64_t ktsd_cli_telldir(ktsd_dir *dir) noexcept;

// Paths and the server.
int ktsd_cli_stat(ktsd_cli *ctx, const char *path, ktsd_stat *st) noexcept;
int ktsd_cli_lstat(ktsd_cli *ctx, const char *path, ktsd_stat *st) noexcept;
int ktsd_cli_statfs(ktsd_cli *ctx, const char *path, ktsd_statfs *out) noexcept;
int ktsd_cli_lsblk(ktsd_cli *ctx, char *out, size_t size) noexcept;
int ktsd_cli_path_write(void *handle, const char *path, const char *name, const void *data,
                        uint32_t len, int32_t flags) noexcept;
int ktsd_cli_stat_text(void *handle, const char *path, uint32_t flags, ktsd_dirent *entry) noexcept;
net_chan *ktsd_cli_shell_loop(void *handle, const char *a, const char *b, const char *c,
                              const char *d, int32_t number, const char *text) noexcept;
int ktsd_cli_get_readonly_flag(void *handle, int32_t *flag) noexcept;

// Parsing of directory batches (exposed for tests and fuzzing).
enum : int32_t { KTSD_LINE_ENTRY = 0, KTSD_LINE_END = 1, KTSD_LINE_NO_NEWLINE = 2 };
// The line that starts at cursor in a batch of len bytes (which also ends at a NUL): its
// length without the newline in *line_len and the next cursor (-1 when the batch ends right
// after it) in *next.
int32_t ktsd_batch_line(const char *batch, int32_t len, int32_t cursor, int32_t *line_len,
                        int32_t *next) noexcept;
// Parses one entry line of n bytes (no newline) into out: 0, or -1 with out unchanged when the
// line does not have exactly the form's fields, a number is not a decimal that fits its field,
// or a text does not fit.
int ktsd_dirent_parse(const char *line, size_t n, bool long_form, ktsd_dirent *out) noexcept;

// File ioctl requests (wire command 20) on a handle (a session sends descriptor 0). Each call
// takes only the codes of its own shape; another code gives -1 with code -2, nothing sent.
int ktsd_cli_fio_text(void *handle, int32_t code, const char *text) noexcept;
int ktsd_cli_fio_text2_flag(void *handle, const char *a, const char *b, uint8_t flag) noexcept;
int ktsd_cli_fio_text_num(void *handle, int32_t code, const char *text, uint32_t n) noexcept;
int ktsd_cli_fio_text_num_u64(void *handle, const char *text, uint32_t n, uint64_t v) noexcept;
// Sends b first, then a.
int ktsd_cli_fio_text2_swap(void *handle, int32_t code, const char *a, const char *b) noexcept;
int ktsd_cli_fio_text_num2(void *handle, int32_t code, const char *text, uint32_t n1,
                           uint32_t n2) noexcept;
int ktsd_cli_fio_path_times(void *handle, int32_t code, const char *path,
                            const ktsd_times *t) noexcept;
int ktsd_cli_fio_text_i64(void *handle, const char *text, int64_t v) noexcept;
int ktsd_cli_rmdir2(void *handle, const char *path, uint8_t flag) noexcept;
int ktsd_cli_remove2(void *handle, const char *path, uint8_t flag) noexcept;
int ktsd_cli_fio_path_attr(void *handle, const char *path, const ktsd_attr *attr) noexcept;
int ktsd_cli_fio_attr(void *handle, const ktsd_attr *attr) noexcept;
// Closes a file with an attribute record (code 10043 in place of the close request).
int ktsd_cli_close_attr(ktsd_file *file, const ktsd_attr *attr) noexcept;
int ktsd_cli_fio_path_name_attr(void *handle, int32_t code, const char *path,
                                const ktsd_attr *attr) noexcept;
int ktsd_cli_fio_text_flag(void *handle, const char *text, uint8_t flag) noexcept;
int ktsd_cli_fio_num(void *handle, int32_t code, uint32_t n) noexcept;
int ktsd_cli_fio_num2(void *handle, uint32_t n1, uint32_t n2) noexcept;
int ktsd_cli_fio_force(void *handle, bool force) noexcept;
// The session id of other (its context ioctl 102 reply), then text.
int ktsd_cli_fio_session_text(void *handle, ktsd_cli *other, const char *text) noexcept;

// Context ioctl requests (wire command 8). Calls with an output return its length (cut to
// cap - 1 and NUL-terminated) or -1.
int32_t ktsd_cli_cio_get(void *handle, int32_t code, char *out, int32_t cap) noexcept;
// Lines of key=value; non-empty "user" and "passwd" values are encrypted under the login key.
// A text that names a user or password is refused over a plain (non-TLS) session.
int ktsd_cli_cio_kv_set(void *handle, const char *text) noexcept;
int32_t ktsd_cli_cio_text2_get(void *handle, int32_t code, const char *a, const char *b, char *out,
                               int32_t cap) noexcept;
int ktsd_cli_cio_counters(void *handle, const char *text, uint64_t vals[KTSD_COUNTERS]) noexcept;
int32_t ktsd_cli_cio_text_get(void *handle, int32_t code, const char *text, char *out,
                              int32_t cap) noexcept;
int ktsd_cli_cio_text2(void *handle, int32_t code, const char *a, const char *b) noexcept;
// out (cap bytes, may be NULL) receives the reply text; result (may be NULL) its hex value.
int ktsd_cli_cio_num_hex(void *handle, uint32_t n, char *out, int32_t cap,
                         uint32_t *result) noexcept;
int ktsd_cli_cio_text_hex(void *handle, const char *text, uint32_t *result) noexcept;
int32_t ktsd_cli_smart_scan(void *handle, char *out, int32_t cap) noexcept;
int32_t ktsd_cli_smart_info(void *handle, const char *dev, char *out, int32_t cap) noexcept;
int32_t ktsd_cli_smart_test(void *handle, const char *dev, const char *test, char *out,
                            int32_t cap) noexcept;
int32_t ktsd_cli_smart_abort(void *handle, const char *dev, char *out, int32_t cap) noexcept;
int32_t ktsd_cli_vss_mount(void *handle, const char *text, char *out, int32_t cap) noexcept;
int ktsd_cli_cio_cmd(void *handle, int32_t code) noexcept;
int ktsd_cli_rdir_open(void *handle, const char *path, uint32_t flags, int32_t n1,
                       const char *const texts[5], const char *text, int32_t n2) noexcept;
int ktsd_cli_cio_text(void *handle, int32_t code, const char *text) noexcept;
int ktsd_cli_cio_nums7(void *handle, int32_t n1, int32_t n2, int32_t n3, uint32_t x1, uint32_t x2,
                       uint32_t x3, uint32_t x4) noexcept;
// Two escaped texts ("first\tsecond"), the first alone (second NULL) or "\tsecond" (first
// NULL); 10138 sends the first with an empty second.
int ktsd_cli_cio_pair(void *handle, int32_t code, const char *first, const char *second) noexcept;

// The RC4+Base64 form of context ioctl 11's "user" and "passwd" values under key: text with
// those two values replaced when both are non-empty (out, size bytes). 0 or -1.
int ktsd_kv_encrypt_creds(const char *text, const char *key, char *out, size_t size) noexcept;
