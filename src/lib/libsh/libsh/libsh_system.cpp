// "system2" runs a pipeline through the system shell; "system3" runs shell commands one after
// the other inside the process. Both write what the commands print to the calling session,
// never to the process's standard descriptors, so that remote callers see it and no other
// thread's output mixes in.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_quote.h"
#include "libsh/le/le.h"
#include "libsh/libsh/libsh_internal.h"
#include "libsh/libsh/libsh_system.h"

#define TAG "mish"

namespace {

// Set by the program once its shell listens, while sessions may already run pipelines.
std::mutex g_sh_client_mu;
std::string g_sh_client = "ktsh";

std::string sh_client() {
    std::lock_guard<std::mutex> g(g_sh_client_mu);
    return g_sh_client;
}

// Parts of text at "|" outside quotes, trimmed, quotes kept (each part is a command line of
// its own); false on unbalanced quotes.
bool split_pipe(const char *text, std::vector<std::string> *parts) {
    char q = 0;
    std::string cur;
    for (const char *c = text; *c; c++) {
        if (q) {
            if (*c == q) q = 0;
        } else if (*c == '"' || *c == '\'') {
            q = *c;
        } else if (*c == '|') {
            parts->push_back(cur);
            cur.clear();
            continue;
        }
        cur += *c;
    }
    if (q) return false;
    parts->push_back(cur);
    for (auto &p : *parts) {
        size_t b = p.find_first_not_of(" \t");
        size_t e = p.find_last_not_of(" \t");
        p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
    }
    return true;
}

bool is_shell_cmd(const std::string &part) {
    char name[LIBSH_NAME_SIZE];
    str_cmd_get_name(part.c_str(), name, sizeof name);
    return libsh_find_cmd(name) != nullptr;
}

// Capture object of a pipeline part.
struct capture {
    std::string out;
};

int cap_write(void *obj, const char *text, int32_t len) {
    if (text && len > 0) static_cast<capture *>(obj)->out.append(text, (size_t)len);
    return len;
}

int cap_print(void *obj, const char *fmt, ...) {
    char text[LIBSH_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    return cap_write(obj, text, (int32_t)strlen(text));
}

int cap_end(void *) {
    return 0;
}

char *heap_or_null(const std::string &s) {
    return s.empty() ? nullptr : static_cast<char *>(os_memdup(s.c_str(), s.size() + 1));
}

void write_result(libsh_ctx *ctx, char *out, char *err) {
    if (out) ctx->write(ctx->obj, out, (int32_t)strlen(out));
    if (err) ctx->write(ctx->obj, err, (int32_t)strlen(err));
    os_free(out);
    os_free(err);
}

int usage(libsh_ctx *ctx, const char *name) {
    ctx->print(ctx->obj, "%s \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n", name,
               libsh_cmd_help(name));
    return 0;
}

} // namespace

void libsh_stop_begin() noexcept {
    libsh_mark_stop();
    le_stop_input();
}

void libsh_end_commands() noexcept {
    libsh_stop_begin();
    os_system_end_jobs(LIBSH_CMD_END_MS);
}

void libsh_set_sh_client(const char *prefix) noexcept {
    std::lock_guard<std::mutex> g(g_sh_client_mu);
    g_sh_client = prefix ? prefix : "";
}

int libsh_system2_text(const char *text, char *out, uint32_t size) noexcept {
    std::vector<std::string> parts;
    if (!text || !split_pipe(text, &parts)) {
        log_err(TAG, "synatx error");
        return -1;
    }
    const std::string client = sh_client();
    std::string s;
    for (auto &p : parts) {
        if (is_shell_cmd(p) && !client.empty()) {
            std::vector<char> q(p.size() * 4 + 8);
            if (!str_shell_quote(p.c_str(), q.data(), q.size())) return -1;
            s += client + " " + q.data();
        } else {
            s += p;
        }
        s += " |";
    }
    if (!s.empty() && s.back() == '|') s.pop_back();
    if (s.size() + 1 > size) return -1;
    memcpy(out, s.c_str(), s.size() + 1);
    return 0;
}

int libsh_system3(libsh_ctx *ctx, const char *text, char **out, char **err) noexcept {
    *out = nullptr;
    *err = nullptr;
    std::vector<std::string> parts;
    if (!text || !split_pipe(text, &parts)) {
        log_err(TAG, "synatx error");
        return -1;
    }
    void (*start)() = nullptr;
    void (*end)() = nullptr;
    libsh_pipe_hooks(&start, &end);
    if (start) start();
    capture cap;
    std::string input; // what the previous part printed; shell commands read no input
    int rc = 0;
    for (auto &p : parts) {
        if (!is_shell_cmd(p)) {
            char name[LIBSH_NAME_SIZE];
            str_cmd_get_name(p.c_str(), name, sizeof name);
            log_err(TAG, "func=[%s] not imp!", name);
            rc = -1;
            break;
        }
        input.swap(cap.out);
        cap.out.clear();
        libsh_ctx sub{};
        libsh_capture_ctx_init(&sub, &cap, cap_print, cap_write, cap_end);
        rc = exec_command2(&sub, p.c_str());
        if (rc != 0) break;
    }
    *out = heap_or_null(cap.out);
    if (end) end();
    return rc;
}

int libsh_cmd_system2(libsh_ctx *ctx, int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "-h") == 0) return usage(ctx, "system2");
    std::string text;
    for (int i = 1; i < argc; i++)
        text += std::string(i > 1 ? " " : "") + argv[i];
    std::vector<char> cmd(text.size() * 5 + 64 + LIBSH_CMD_SIZE);
    if (libsh_system2_text(text.c_str(), cmd.data(), (uint32_t)cmd.size()) != 0) return -1;
    char *out = nullptr, *err = nullptr;
    // A job of its own, so that the service's stop can end it with all it started.
    int rc = os_system_read_job(cmd.data(), &out, &err);
    write_result(ctx, out, err);
    return rc;
}

int libsh_cmd_system3(libsh_ctx *ctx, int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "-h") == 0) return usage(ctx, "system3");
    std::string text;
    for (int i = 1; i < argc; i++)
        text += std::string(i > 1 ? " " : "") + argv[i];
    char *out = nullptr, *err = nullptr;
    int rc = libsh_system3(ctx, text.c_str(), &out, &err);
    write_result(ctx, out, err);
    return rc;
}

#undef TAG
