// The context ioctl (wire command 8) and the server-side jobs behind block ioctls 18 to 28.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libktcli/ktsd/sd_internal.h"
#include "liblog/log2.h"
#include "libpal/string/str_atoi.h"

namespace {

// The last byte of the pwritex reply buffer stays free for the terminator added after the reply.
constexpr int32_t kPwritexReplyMax = 512;
constexpr int32_t kHashAlgsReplyMax = 256;
constexpr size_t kJobText = 8448;  // the longest input: a saved hashing state and the numbers
// With signs, the worst case is 11 + 1 + 11 + 1 + 11 plus a NUL, 35 bytes.
constexpr size_t kJobNumbers = 48; // three 32-bit numbers in decimal, TAB-separated

// Both ends of the range count as recovery codes.
bool is_recovery_code(int32_t code) {
    return code >= KTSD_IOCTL2_RECOVERY_FIRST && code <= KTSD_IOCTL2_RECOVERY_LAST;
}

// Sends fd, cmd, data and olen as one context ioctl and takes reply field KTSD_F0, cut to
// output_cap. With ref set, the caller gets a pointer into the session's receive buffer instead of
// a copy. That pointer is good only until the session receives again. Example: a 100-byte reply
// with a cap of 64 gives n = 64.
int ctx_ioctl_imp(void *handle, int32_t code, const void *input, int32_t input_len, void *output,
                  const void **ref, int32_t output_cap, int32_t *output_len) {
    int64_t fd = 0;
    ktsd_cli *ctx = cli_get_ctx(handle, &fd);
    if (!ctx) return -1;
    // input_len == -1 means NUL-terminated text, sent with its NUL; a NULL input then counts as 0
    // bytes.
    if (input_len == -1)
        input_len = input ? static_cast<int32_t>(strlen(static_cast<const char *>(input)) + 1) : 0;
    // Other negative lengths return -1 without recording an error.
    if (input_len < 0 || output_cap < 0) return -1;
    sd_req r(ctx);
    r.i64("fd", fd)
        .i32("cmd", code)
        .bin("data", input, static_cast<uint32_t>(input_len))
        .i32("olen", output_cap);
    int32_t st = r.send(KTSD_CMD_CTX_IOCTL);
    // This code's reply is never read here, so a successful send finishes the call.
    if (st == KTSD_OK && code == KTSD_IOCTL2_ATTACH_CTX_REPLY) return 0; // no reply of its own
    if (st != KTSD_OK) return ktsd_result(ctx, st);
    int32_t keep = ctx->reconnect;
    if (is_recovery_code(code)) ctx->reconnect = 0;
    int32_t len = 0;
    st = client_recv_response(ctx, &len);
    ctx->reconnect = keep;
    blob_attr *tb[KTSD_POLICY_MAX];
    if (st == KTSD_OK) st = ktsd_check_reply(ctx, KTSD_CMD_CTX_IOCTL, tb);
    if (st != KTSD_OK) return ktsd_result(ctx, st);
    blob_attr *d = tb[KTSD_F0];
    int32_t n = static_cast<int32_t>(
        std::min<uint32_t>(blobmsg_data_len(d), static_cast<uint32_t>(output_cap)));
    // In ref mode output is ignored; without ref, nothing is copied when n is 0 or output is NULL.
    if (ref)
        *ref = blobmsg_data(d);
    else if (output && n)
        memcpy(output, blobmsg_data(d), static_cast<size_t>(n));
    if (output_len) *output_len = n;
    ktsd_cli_set_last_error(ctx, KTSD_OK);
    return 0;
}

// A job request with a binary input and output: the output length, or -1.
int32_t job_bin(ktsd_file *f, int32_t code, const void *in, int32_t in_len, void *out,
                uint32_t cap) {
    int32_t n = 0;
    if (ktsd_cli_ctx_ioctl(f, code, in, in_len, out, static_cast<int32_t>(cap), &n) != 0) return -1;
    return n;
}

// A job request with a text input (or none) and a binary output: the output length, or -1.
int32_t job(ktsd_file *f, int32_t code, const char *text, void *out, uint32_t cap) {
    return job_bin(f, code, text, text ? -1 : 0, out, cap);
}

// Opens a job on the server: the descriptor in hex, the job's own numbers and the saved state
// (which may not make the text longer than a request takes); 0 or -1.
int start_job(ktsd_file *f, int32_t code, const char *numbers, const char *saved) {
    char text[kJobText];
    if (snprintf(text, sizeof text, "%llx\t%s\t%s", static_cast<unsigned long long>(f->fd), numbers,
                 saved ? saved : "") >= static_cast<int>(sizeof text))
        return -1;
    return job(f, code, text, nullptr, 0) < 0 ? -1 : 0;
}

// Gives an open job the range from offset on; its context text goes to out. 0 or -1.
int range_job(ktsd_file *f, int32_t code, int64_t offset, uint32_t len, void *out,
              uint32_t out_cap) {
    char text[64];
    snprintf(text, sizeof text, "%lld\t%u", static_cast<long long>(offset), len);
    return job(f, code, text, out, out_cap) < 0 ? -1 : 0;
}

// The decimal count of a pattern write reply; -1 for text that is not one.
int64_t parse_count(const char *text) {
    if (!text[0]) return -1;
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9') return -1;
    return str_atoi(text);
}

} // namespace

int ktsd_cli_ctx_ioctl(void *handle, int32_t code, const void *input, int32_t input_len,
                       void *output, int32_t output_cap, int32_t *output_len) noexcept {
    return ctx_ioctl_imp(handle, code, input, input_len, output, nullptr, output_cap, output_len);
}

// Same as ktsd_cli_ctx_ioctl, but the result is a reference into the receive buffer instead of a
// copy.
int ktsd_cli_ctx_ioctl_ref(void *handle, int32_t code, const void *input, int32_t input_len,
                           const void **output, int32_t output_cap, int32_t *output_len) noexcept {
    return ctx_ioctl_imp(handle, code, input, input_len, nullptr, output, output_cap, output_len);
}

// Returns the count of output bytes, or -1.
int32_t ktsd_cli_chain_read(ktsd_file *file, const void *in, uint32_t in_len, void *out,
                            uint32_t out_cap) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    return job_bin(file, KTSD_IOCTL2_CHAIN_READ, in, static_cast<int32_t>(in_len), out, out_cap);
}

int32_t ktsd_cli_chain_write(ktsd_file *file, const void *in, uint32_t in_len, void *out,
                             uint32_t out_cap) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    return job_bin(file, KTSD_IOCTL2_CHAIN_WRITE, in, static_cast<int32_t>(in_len), out, out_cap);
}

// Servers older than 1.6.2 need no start step, so the call returns 0 without sending. The version
// test here leaves the error record alone.
int ktsd_cli_pwritex_init(ktsd_file *file, uint32_t pattern, uint32_t buf_size) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    if (!ktsd_ver_at_least(file->ctx, "1.6.2")) return 0;
    char text[128];
    snprintf(text, sizeof text, "%llx\t%u\t%u", static_cast<unsigned long long>(file->fd), pattern,
             buf_size);
    return job(file, KTSD_IOCTL2_PWRITEX_INIT, text, nullptr, 0) < 0 ? -1 : 0;
}

// Needs at least 1.5.2. Before 1.6.2 it uses the dedicated KTSD_CMD_PWRITEX request, whose first
// field is the count. Newer servers get a job request carrying "offset\tlen" and answer with a
// decimal count as text. A pending write time limit is sent first.
int64_t ktsd_cli_pwritex(ktsd_file *file, uint32_t mode, uint32_t len, int64_t offset) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    ktsd_cli *ctx = file->ctx;
    if (!ktsd_cli_ver_ge(ctx, "1.5.2")) return -1;
    ktsd_send_write_timeout(file);
    if (!ktsd_ver_at_least(ctx, "1.6.2")) {
        blob_attr *tb[KTSD_POLICY_MAX];
        int32_t st = sd_req(ctx)
                         .i64("fd", file->fd)
                         .i32("mode", static_cast<int32_t>(mode))
                         .i32("len", static_cast<int32_t>(len))
                         .i64("offset", offset)
                         .call(KTSD_CMD_PWRITEX, tb);
        if (ktsd_result(ctx, st) != 0) return -1;
        return blobmsg_get_i32(tb[KTSD_F0]);
    }
    char text[64], out[kPwritexReplyMax];
    snprintf(text, sizeof text, "%lld\t%u", static_cast<long long>(offset), len);
    int32_t n = job(file, KTSD_IOCTL2_PWRITEX, text, out, sizeof out - 1);
    if (n < 0) return -1;
    out[n] = 0;
    // Text that is not a count is a damaged reply, never "0 written".
    int64_t count = parse_count(out);
    // The damaged reply is recorded as KTSD_DATA_ERROR and the call returns -1.
    if (count < 0) return ktsd_result(ctx, KTSD_DATA_ERROR);
    return count;
}

// Needs at least 1.5.9. Masks at or above KTSD_HASH_MASK_NEW also need 1.6.3. Example: mask 3,
// block 4096, unthreaded sends the numbers "3\t4096\t0".
int ktsd_cli_hash_init(ktsd_file *file, uint32_t alg_mask, uint32_t block_size, uint32_t threaded,
                       const char *saved) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    if (!ktsd_cli_ver_ge(file->ctx, "1.5.9")) return -1;
    if (alg_mask >= KTSD_HASH_MASK_NEW && !ktsd_cli_ver_ge(file->ctx, "1.6.3")) return -1;
    char numbers[kJobNumbers];
    snprintf(numbers, sizeof numbers, "%u\t%u\t%u", alg_mask, block_size, threaded);
    return start_job(file, KTSD_IOCTL2_HASH_INIT, numbers, saved);
}

int ktsd_cli_hash_cal(ktsd_file *file, int64_t offset, uint32_t len, void *out,
                      uint32_t out_cap) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    return range_job(file, KTSD_IOCTL2_HASH_CAL, offset, len, out, out_cap);
}

// The output is copied to out, but the call returns 0 rather than its length.
int ktsd_cli_hash_get(ktsd_file *file, uint32_t n, void *out, uint32_t out_cap) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    char text[16];
    snprintf(text, sizeof text, "%u", n);
    return job(file, KTSD_IOCTL2_HASH_GET, text, out, out_cap) < 0 ? -1 : 0;
}

// A NULL out returns 0 before the version check, without contacting the server.
int ktsd_cli_hash_get2(ktsd_file *file, void *out, uint32_t out_cap) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    if (!out) return 0;
    if (!ktsd_cli_ver_ge(file->ctx, "1.6.8")) return -1;
    return job(file, KTSD_IOCTL2_HASH_GET2, nullptr, out, out_cap) < 0 ? -1 : 0;
}

// mode and threaded are printed signed; block_size is printed unsigned.
int ktsd_cli_bcount_init(ktsd_file *file, int32_t mode, uint32_t block_size, int32_t threaded,
                         const char *saved) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    if (!ktsd_cli_ver_ge(file->ctx, "1.6.2")) return -1;
    char numbers[kJobNumbers];
    snprintf(numbers, sizeof numbers, "%d\t%u\t%d", mode, block_size, threaded);
    return start_job(file, KTSD_IOCTL2_BCOUNT_INIT, numbers, saved);
}

int ktsd_cli_bcount_cal(ktsd_file *file, int64_t offset, uint32_t len, void *out,
                        uint32_t out_cap) noexcept {
    if (!ktsd_file_ok(file)) return -1;
    return range_job(file, KTSD_IOCTL2_BCOUNT_CAL, offset, len, out, out_cap);
}

// Servers older than 1.6.3 get the fixed KTSD_HASH_ALGS_OLD mask with no request. Newer ones
// answer with text, which str_ato64x turns into the mask.
int ktsd_cli_hash_algs(ktsd_file *file, uint64_t *mask) noexcept {
    if (!ktsd_file_ok(file) || !mask) return -1;
    if (!ktsd_ver_at_least(file->ctx, "1.6.3")) {
        *mask = KTSD_HASH_ALGS_OLD;
        return 0;
    }
    char out[kHashAlgsReplyMax];
    int32_t n = job(file, KTSD_IOCTL2_HASH_ALGS, nullptr, out, sizeof out - 1);
    if (n < 0) return -1;
    out[n] = 0;
    *mask = str_ato64x(out);
    return 0;
}
