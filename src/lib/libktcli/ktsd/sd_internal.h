// Pieces shared by the client's source files: the request builder and the request-reply step.
#pragma once

#include <cstdint>

#include "libktcli/ktsd/ktsd_cli.h"

#define KTSD_TAG "sdcli"

// Largest reply policy (the long stat reply and the two error fields).
constexpr int KTSD_POLICY_MAX = 24;
// Index of the first field of a reply after "errno" and "errno_str".
constexpr int KTSD_F0 = 2;

// The request buffer keeps 4 free bytes in front of the message, so that the frame's first
// bytes and the message go out in one write.
constexpr uint32_t KTSD_REQ_PREFIX = 4;
bool ktsd_req_grow(blob_buf *buf, int minlen) noexcept;
void ktsd_req_release(blob_buf *buf) noexcept;

// Builds one request in the session's request buffer; a field that does not fit makes the
// request fail with status 5 before anything is sent.
class sd_req {
  public:
    explicit sd_req(ktsd_cli *ctx) noexcept;
    sd_req &i32(const char *name, int32_t v) noexcept;
    sd_req &i64(const char *name, int64_t v) noexcept;
    sd_req &str(const char *name, const char *v) noexcept;
    sd_req &bin(const char *name, const void *data, uint32_t len) noexcept;
    // Room for len bytes of binary data; trim with trim() once they are written.
    void *reserve(const char *name, uint32_t len) noexcept;
    void trim(uint32_t len) noexcept;
    bool ok() const noexcept { return ok_; }
    // Sends, receives and checks the reply against the command's policy; tb receives the
    // fields (KTSD_POLICY_MAX slots). The transfer status.
    int32_t call(int32_t command, blob_attr **tb) noexcept;
    // Sends only (no reply is read).
    int32_t send(int32_t command) noexcept;

  private:
    ktsd_cli *ctx_;
    blob_attr *last_ = nullptr;
    bool ok_;
};

// Parses the reply in the session's receive buffer against the command's policy into tb
// (KTSD_POLICY_MAX slots) and records the server's errno and text; the status.
int32_t ktsd_check_reply(ktsd_cli *ctx, int32_t command, blob_attr **tb) noexcept;
// An open remote file of a live session.
bool ktsd_file_ok(const ktsd_file *f) noexcept;

// The text of a reply field cut into out (size bytes).
void ktsd_copy_text(char *out, size_t size, const blob_attr *attr) noexcept;
// Records the status and returns 0 for status 0, else -1.
int ktsd_result(ktsd_cli *ctx, int32_t status) noexcept;
// Records a code and a text in the session's error record.
void ktsd_set_error(ktsd_cli *ctx, int32_t code, const char *text) noexcept;
// A file ioctl (wire command 20) on descriptor fd; the transfer status.
int32_t ktsd_file_ioctl_imp(ktsd_cli *ctx, int64_t fd, int32_t code, const void *data,
                            int32_t len) noexcept;

// Version test without touching the error record.
bool ktsd_ver_at_least(const ktsd_cli *ctx, const char *ver) noexcept;
// Sends the server write time limit when it is still pending on the file (failures logged).
void ktsd_send_write_timeout(ktsd_file *file) noexcept;

// Frees a directory handle and its batch buffer (it must already be off the session's list).
void ktsd_dir_free(ktsd_dir *dir) noexcept;

// True when text can travel as one field of a TAB-separated request as it stands: no TAB, CR
// or LF. A NULL text counts as empty.
bool ktsd_field_ok(const char *text) noexcept;
