// Client of the remote file server: sessions over ktp:// (TCP) and ktps:// (TLS), remote file
// handles with compressed data transfer, and the server-side jobs reached by context ioctls.
#pragma once

#include <cstdint>
#include <vector>

#include "libktsd/blob/blobmsg.h"
#include "libnet/net_chan.h"
#include "libpack/pack_ex.h"
#include "libpal/comm/verr.h"

// Transfer statuses of every request (names from ktsd_status_name).
enum : int32_t {
    KTSD_OK = 0,
    KTSD_NET_ERROR = 1,
    KTSD_DATA_ERROR = 2,
    KTSD_TIMEOUT = 3,
    KTSD_SRV_ERROR = 4,
    KTSD_MEM_ERROR = 5,
    KTSD_USER_STOP = 6,
    KTSD_UNPACK_ERROR = 7,
    KTSD_LEN_ERROR = 8,
    KTSD_EMPTY_LIST = 9,
    KTSD_NO_FEATURE = 10,
};

// Wire commands.
enum : int32_t {
    KTSD_CMD_LOGIN = 1,
    KTSD_CMD_LOGOUT = 2,
    KTSD_CMD_LSBLK = 3,
    KTSD_CMD_INFO = 4,
    KTSD_CMD_STATFS = 5,
    KTSD_CMD_STAT_OLD = 6,
    KTSD_CMD_STAT = 7,
    KTSD_CMD_CTX_IOCTL = 8,
    KTSD_CMD_PATH_WRITE = 9,
    KTSD_CMD_OPEN = 10,
    KTSD_CMD_CLOSE = 11,
    KTSD_CMD_READ = 12,
    KTSD_CMD_WRITE = 13,
    KTSD_CMD_FLUSH = 14,
    KTSD_CMD_SEEK = 15,
    KTSD_CMD_SET_LEN = 16,
    KTSD_CMD_GET_INFO = 19,
    KTSD_CMD_IOCTL = 20,
    KTSD_CMD_FSTAT_OLD = 21,
    KTSD_CMD_SET_TIMES_OLD = 22,
    KTSD_CMD_RANGE = 23,
    KTSD_CMD_WOPEN = 24,
    KTSD_CMD_OPEN2 = 25,
    KTSD_CMD_FSTAT = 26,
    KTSD_CMD_SET_TIMES = 27,
    KTSD_CMD_LSTAT = 28,
    KTSD_CMD_PREAD = 29,
    KTSD_CMD_PWRITE = 30,
    KTSD_CMD_OPENDIR = 41,
    KTSD_CMD_READDIR_OLD = 42,
    KTSD_CMD_CLOSEDIR = 43,
    KTSD_CMD_READDIR = 44,
    KTSD_CMD_OPENDIR2 = 45,
    KTSD_CMD_PWRITEX = 50,
    KTSD_CMD_LOGIN2 = 90,
    KTSD_CMD_LOGIN3 = 91,
    KTSD_CMD_MAX = 92,
};

// File ioctl codes (wire command 20) of this client.
enum : int32_t {
    KTSD_IOCTL_GET_INFO = 0,
    KTSD_IOCTL_ERR_CLASS = 1,
    KTSD_IOCTL_STAT = 2,
    KTSD_IOCTL_SET_TIMES = 6,
    KTSD_IOCTL_RANGE = 7,
    KTSD_IOCTL_PACK_NAME = 10001,
    KTSD_IOCTL_PING = 10002,
    KTSD_IOCTL_SRV_READ_TIMEOUT = 10100,
    KTSD_IOCTL_SRV_WRITE_TIMEOUT = 10105,
};

// Context ioctl codes (wire command 8).
enum : int32_t {
    KTSD_IOCTL2_RECOVERY_FIRST = 100,
    KTSD_IOCTL2_ENABLE_CTX = 101,
    KTSD_IOCTL2_GET_CTX_ID = 102,
    KTSD_IOCTL2_GET_LAST_CMD_IDX = 103,
    KTSD_IOCTL2_ATTACH_CTX = 104,
    KTSD_IOCTL2_ATTACH_CTX_REPLY = 105,
    KTSD_IOCTL2_CTX_RUN_STATUS = 106,
    KTSD_IOCTL2_CTX_REQ_STOP = 107,
    KTSD_IOCTL2_RECOVERY_LAST = 110,
    KTSD_IOCTL2_PWRITEX = 10108,
    KTSD_IOCTL2_PWRITEX_INIT = 10109,
    KTSD_IOCTL2_HASH_INIT = 10103,
    KTSD_IOCTL2_HASH_CAL = 10104,
    KTSD_IOCTL2_HASH_GET = 10105,
    KTSD_IOCTL2_BCOUNT_INIT = 10106,
    KTSD_IOCTL2_BCOUNT_CAL = 10107,
    KTSD_IOCTL2_HASH_ALGS = 10110,
    KTSD_IOCTL2_HASH_GET2 = 10113,
    KTSD_IOCTL2_CHAIN_READ = 10114,
    KTSD_IOCTL2_CHAIN_WRITE = 10115,
};

// Frame and session limits.
constexpr uint32_t KTSD_FRAME_HDR = 8;
constexpr uint8_t KTSD_PROTO_VER = 1;
constexpr uint16_t KTSD_PORT = 6688;
constexpr uint16_t KTSD_TLS_PORT = 6686;
constexpr int32_t KTSD_ERR_TEXT_SIZE = 4096;
constexpr int32_t KTSD_VER_SIZE = 32;
constexpr int32_t KTSD_LKEY_SIZE = 41;
constexpr int32_t KTSD_CERT_MAX = 256;
constexpr int32_t KTSD_INFO_SIZE = 4096;
constexpr int32_t KTSD_FILE_INFO_TEXT = 128;
constexpr int32_t KTSD_BS_FAST = 0x200000;
constexpr int32_t KTSD_BS_SLOW = 0x4000;
constexpr int32_t KTSD_BS_DEFAULT = 0x10000;
constexpr int32_t KTSD_RECONNECT_TRIES = 3;
constexpr int32_t KTSD_SRV_TIMEOUT_MIN_MS = 1000; // smallest time limit sent to the server
constexpr int32_t KTSD_SRV_READ_MARGIN_MS = 1000; // server reads end this much before ours
constexpr uint64_t KTSD_HASH_ALGS_OLD = 1023;
constexpr uint32_t KTSD_HASH_MASK_NEW = 1024;

// Open flags that need a newer server, and the name-list flag.
enum : int32_t {
    KTSD_OPEN_F_167 = 0x10000,
    KTSD_OPEN_F_182 = 0x100000,
    KTSD_OPEN_NAME_LIST = 0x80000,
};
constexpr int32_t KTSD_NAME_LIST_MAX = 4096;

// Error codes the client puts into error records.
enum : int32_t {
    KTSD_E_FAIL = -1,
    KTSD_E_PARAM = -2,
    KTSD_E_NO_MEMORY = -8,
    KTSD_E_DENIED = -10,
    KTSD_E_UPGRADE = -12,
    KTSD_E_NOT_SUPPORTED = -37,
    KTSD_E_TIMEOUT = -40,
    KTSD_E_NET = -400,
    KTSD_E_DATA = -466,
};
#define KTSD_UPGRADE_TEXT "not supported, please upgrade ktsd to the latest version"

// Handle kinds: the first int32 of every handle.
enum : int32_t { KTSD_KIND_CTX = 0, KTSD_KIND_FILE = 1, KTSD_KIND_DIR = 2 };

struct ktsd_file;
struct ktsd_dir;

struct ktsd_cli {
    int32_t kind; // KTSD_KIND_CTX
    net_chan nc;
    uint8_t srv_proto_ver; // 0 until the first reply
    char lkey[KTSD_LKEY_SIZE];
    char chan_url[8192];
    char log_file[KTSD_INFO_SIZE];
    char *host;
    uint16_t port;
    int32_t read_timeout; // ms
    int32_t write_timeout;
    verr_info *errp;
    char *user;
    char *passwd;
    int32_t os_type;
    int32_t last_srv_errno;
    char last_srv_err[KTSD_ERR_TEXT_SIZE];
    blob_buf req;
    uint8_t *rbuf;
    uint32_t rbuf_size;
    int32_t block_size;
    zcomp_ex pack;
    char srv_ver[KTSD_VER_SIZE];
    uint8_t allow_shell;
    uint8_t ver_ge_182;
    uint8_t ver_ge_153;
    uint8_t ver_ge_164;
    uint8_t ver_ge_185;
    uint8_t srv_not_windows;
    uint8_t fixing;
    uint8_t broken;
    int32_t last_cmd;
    uint64_t cmd_send_count;
    uint64_t session_id;
    std::vector<ktsd_file *> *files;
    std::vector<ktsd_dir *> *dirs;
    int32_t fault_mode; // 0 off, 1 receives fail, 2 sends are counted only and receives fail
    int32_t reconnect;
};

struct ktsd_file {
    int32_t kind; // KTSD_KIND_FILE
    ktsd_cli *ctx;
    char *path;
    int32_t oflag;
    int64_t fd;
    int64_t pos;
    uint8_t read_timeout_pending;
    uint8_t write_timeout_pending;
};

struct ktsd_file_info {
    int32_t type;
    int64_t len;
    int64_t offset;
    int32_t sector_bytes;
    char info[KTSD_FILE_INFO_TEXT];
};

struct ktsd_stat {
    int32_t type, attrib_mode, uid, gid;
    int64_t len;
    int64_t time_access;
    int32_t time_access_ns;
    int64_t time_write;
    int32_t time_write_ns;
    int64_t time_create;
    int32_t time_create_ns;
    int64_t st_nlink, st_dev, st_rdev, st_ino;
    int64_t reserved;
    int64_t st_blksize, st_blocks;
};

// A directory entry: the stat fields of its entry line and the line's two texts.
constexpr int32_t KTSD_DIRENT_NAME_SIZE = 512;  // the first text
constexpr int32_t KTSD_DIRENT_PATH_SIZE = 4096; // the second text
struct ktsd_dirent {
    ktsd_stat st;
    char path[KTSD_DIRENT_PATH_SIZE];
    char name[KTSD_DIRENT_NAME_SIZE];
};

// An open remote directory; cursor -1 means the next read fetches a new batch.
struct ktsd_dir {
    int32_t kind; // KTSD_KIND_DIR
    ktsd_cli *ctx;
    int64_t fd;
    char *batch; // block_size bytes, allocated on the first read
    int32_t cursor;
    int32_t batch_len;
    ktsd_dirent ent;
    uint64_t pos; // entries read
};

struct ktsd_times {
    int64_t time_access;
    int32_t time_access_ns;
    int64_t time_write;
    int32_t time_write_ns;
    int64_t time_create;
    int32_t time_create_ns;
};

struct ktsd_range {
    int32_t type;
    int64_t offset;
    int64_t len;
};

// Frames, statuses and error records.
const char *ktsd_status_name(int32_t status) noexcept;
int32_t ktsd_send_request(ktsd_cli *ctx, int32_t command, const void *message,
                          int32_t length) noexcept;
int32_t client_recv_response_imp(ktsd_cli *ctx, int32_t *length) noexcept;
int32_t client_recv_response(ktsd_cli *ctx, int32_t *length) noexcept;
int cli_blobmsg_parse(const blobmsg_policy *policy, int count, blob_attr **table, const void *data,
                      uint32_t len) noexcept;
void ktsd_cli_set_last_error(ktsd_cli *ctx, int32_t status) noexcept;
int ktsd_cli_set_last_errno(void *handle, int32_t code) noexcept;
// The reply policy of a wire command (errno and errno_str first) and its field count.
const blobmsg_policy *ktsd_reply_policy(int32_t command, int *count) noexcept;

// Library and sessions.
int ktsd_cli_init() noexcept;
int ktsd_cli_exit() noexcept;
ktsd_cli *ktsd_cli_connect(const char *url, net_abort *abort, verr_info *errp) noexcept;
ktsd_cli *ktsd_cli_connect_nologin(const char *url, net_abort *abort, verr_info *errp) noexcept;
ktsd_cli *ktsd_cli_connect3_imp(const char *url, net_abort *abort, int login,
                                verr_info *errp) noexcept;
int32_t ktsd_cli_login(ktsd_cli *ctx, const char *user, const char *passwd) noexcept;
int ktsd_cli_disconnect(ktsd_cli *ctx) noexcept;
int ktsd_cli_disconnect_nologout(ktsd_cli *ctx) noexcept;
int ktsd_cli_exit_imp(ktsd_cli *ctx, int logout) noexcept;
const char *ktsd_cli_last_error_str(void *handle) noexcept;
int32_t ktsd_cli_last_error(void *handle) noexcept;
int ktsd_cli_copy_error(void *handle, verr_info *out) noexcept;
ktsd_cli *cli_get_ctx(void *handle, int64_t *fd) noexcept;
int ktsd_cli_ver_ge_182(void *handle) noexcept;
int ktsd_cli_allow_shell(void *handle) noexcept;
int ktsd_cli_srv_not_windows(void *handle) noexcept;
int32_t ktsd_cli_os_type(void *handle) noexcept;
const char *ktsd_cli_log_path(ktsd_cli *ctx) noexcept;
// True when the server version is at least ver; otherwise records -12 and the upgrade text.
bool ktsd_cli_ver_ge(ktsd_cli *ctx, const char *ver) noexcept;
int ktsd_cli_enable_reconnect(ktsd_cli *ctx) noexcept;
void ktsd_cli_disable_reconnect(ktsd_cli *ctx) noexcept;
void ktsd_cli_set_fault_mode(ktsd_cli *ctx, int32_t mode) noexcept;
void ktsd_cli_abort(ktsd_cli *ctx) noexcept;
void ktsd_cli_clear_abort(ktsd_cli *ctx) noexcept;
int32_t ktsd_cli_reconnect(ktsd_cli *ctx) noexcept;

// Login texts: "{SHA}" and the Base64 of the password's SHA-1 (empty for an empty password),
// and the challenge answer: lower-case hex SHA-1 of prefix, user, secret and challenge.
int ktsd_pwd_hash(const char *pwd, char *out, size_t size) noexcept;
int ktsd_pwd_build_key(const char *user, const char *secret, const char *challenge, char *out,
                       size_t size) noexcept;

// Remote files.
ktsd_file *ktsd_cli_open(ktsd_cli *ctx, const char *path, int32_t oflag) noexcept;
ktsd_file *ktsd_cli_open2(ktsd_cli *ctx, const char *path, int32_t flag, int32_t mode) noexcept;
ktsd_file *ktsd_cli_wopen(ktsd_cli *ctx, const char *path, int32_t desire_access,
                          int32_t share_mode, void *sec_attrib, int32_t creat_disp,
                          int32_t flag_attrib, int32_t temp_handle) noexcept;
int ktsd_cli_close(ktsd_file *file) noexcept;
int32_t ktsd_cli_pread(ktsd_file *file, void *buf, uint32_t len, int64_t offset) noexcept;
int32_t ktsd_cli_preadz(ktsd_file *file, void *buf, uint32_t len, uint32_t *zlen,
                        int64_t offset) noexcept;
int32_t ktsd_cli_pwrite(ktsd_file *file, const void *buf, uint32_t len, int64_t offset) noexcept;
int32_t ktsd_cli_pwritez(ktsd_file *file, const void *zbuf, uint32_t len, uint32_t zlen,
                         int64_t offset) noexcept;
int64_t ktsd_cli_seek(ktsd_file *file, int64_t offset, int32_t whence) noexcept;
int ktsd_cli_flush(ktsd_file *file) noexcept;
int ktsd_cli_set_length(ktsd_file *file, int64_t length) noexcept;
int64_t ktsd_cli_get_size(void *handle) noexcept;
int64_t ktsd_cli_get_offset(void *handle) noexcept;
int32_t ktsd_cli_pack_id(ktsd_file *file) noexcept;
int ktsd_cli_ioctl(void *handle, int32_t code, void *buf, int32_t len) noexcept;
int ktsd_cli_fstat(void *handle, ktsd_stat *st) noexcept;
int ktsd_cli_set_times(void *handle, const ktsd_times *times) noexcept;
int ktsd_cli_range(void *handle, int32_t type, int64_t offset, int64_t len) noexcept;
int ktsd_cli_set_fd_read_timeout(ktsd_file *file, int32_t ms) noexcept;
int ktsd_cli_set_fd_write_timeout(ktsd_file *file, int32_t ms) noexcept;
// Fills a stat record from a parsed stat reply (long or short form).
void ktsd_stat_from_reply(ktsd_stat *st, blob_attr **tb, bool long_form) noexcept;

// Context ioctls and server-side jobs.
int ktsd_cli_ctx_ioctl(void *handle, int32_t code, const void *input, int32_t input_len,
                       void *output, int32_t output_cap, int32_t *output_len) noexcept;
int ktsd_cli_ctx_ioctl_ref(void *handle, int32_t code, const void *input, int32_t input_len,
                           const void **output, int32_t output_cap, int32_t *output_len) noexcept;
int32_t ktsd_cli_chain_read(ktsd_file *file, const void *in, uint32_t in_len, void *out,
                            uint32_t out_cap) noexcept;
int32_t ktsd_cli_chain_write(ktsd_file *file, const void *in, uint32_t in_len, void *out,
                             uint32_t out_cap) noexcept;
int ktsd_cli_pwritex_init(ktsd_file *file, uint32_t pattern, uint32_t buf_size) noexcept;
int64_t ktsd_cli_pwritex(ktsd_file *file, uint32_t mode, uint32_t len, int64_t offset) noexcept;
int ktsd_cli_hash_init(ktsd_file *file, uint32_t alg_mask, uint32_t block_size, uint32_t threaded,
                       const char *saved) noexcept;
int ktsd_cli_hash_cal(ktsd_file *file, int64_t offset, uint32_t len, void *out,
                      uint32_t out_cap) noexcept;
int ktsd_cli_hash_get(ktsd_file *file, uint32_t n, void *out, uint32_t out_cap) noexcept;
int ktsd_cli_hash_get2(ktsd_file *file, void *out, uint32_t out_cap) noexcept;
int ktsd_cli_bcount_init(ktsd_file *file, int32_t mode, uint32_t block_size, int32_t threaded,
                         const char *saved) noexcept;
int ktsd_cli_bcount_cal(ktsd_file *file, int64_t offset, uint32_t len, void *out,
                        uint32_t out_cap) noexcept;
int ktsd_cli_hash_algs(ktsd_file *file, uint64_t *mask) noexcept;
