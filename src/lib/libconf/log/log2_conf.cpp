// Configuring the logger from the section "log" of an INI file or text. It stands above the
// logger and the configuration layer, so that neither needs the other.
#include "libconf/log/log2_conf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libbsv/bsv_net.h"
#include "libconf/conf/conf.h"
#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "liblog/log_sinks.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_exe.h"
#include "libpal/string/str_atoll.h"
#include "libpal/string/str_quote.h"

namespace {

// Yields the key's text from the section, or "" when it is absent; a null result also becomes
// empty, so callers only test empty().
std::string get_key(conf_ctx *conf, const std::string &section, const char *key) {
    const char *v = conf_get_string(conf, section.c_str(), key, "");
    return v ? v : "";
}

// An absolute path is loaded as given. A relative name is tried first as the executable's
// directory text joined directly to the name, and if that fails, or the directory cannot be read,
// it is tried once more relative to the current directory.
conf_ctx *load_file(const char *path) {
    if (path[0] == '/') return conf_load(path);
    // A relative name is looked for beside the executable first.
    char dir[4096];
    if (os_exe_get_dir(dir, sizeof(dir)) == 0) {
        std::string full = std::string(dir) + path;
        if (conf_ctx *c = conf_load(full.c_str())) return c;
    }
    return conf_load(path);
}

} // namespace

// Only a failed claim yields NULL. Once a context is claimed, every later failure (no path, an
// unknown type, a file or text that does not load) still returns it, unconfigured, so the caller
// always keeps a working logger.
log2_ctx *log2_init_imp(const char *path, const char *type, const char *name,
                        bool from_text) noexcept {
    // A non-zero KT_LOG_DBG turns tracing on before the configuration is read, so the steps below
    // are traced even when the file has no debug key.
    if (const char *dbg = getenv("KT_LOG_DBG"); dbg && atoi(dbg) != 0) log2_set_trace(true);
    log2_ctx *ctx = log2_ctx_claim(from_text);
    if (!ctx) return nullptr;
    log_dbg_printf("ctx=%p conf=[%s]\n", (void *)ctx, path ? path : "");
    if (!path) return ctx;
    conf_ctx *conf = nullptr;
    if (type && strcmp(type, "ini_file") == 0) {
        conf = load_file(path);
        if (!conf) {
            log_dbg_printf("conf_load [%s] failed\n", path);
            return ctx;
        }
    } else if (type && strcmp(type, "ini_str") == 0) {
        // Text that does not parse returns the claimed context unconfigured, the same as a file
        // that does not load.
        conf = conf_load_str(path, 0);
        if (!conf) {
            log_dbg_printf("conf_load_str [%s] failed\n", path);
            return ctx;
        }
    } else {
        log_dbg_printf("type [%s] error\n", type ? type : "");
        return ctx;
    }
    // The section is "log" for a null or empty name; for name "db" it is "log_db".
    std::string section = name && *name ? std::string("log_") + name : "log";

    std::string v = get_key(conf, section, "debug");
    log_dbg_printf("log.debug=%s\n", v.c_str());
    // Only the exact text "1" turns tracing on; any other value leaves it as it is.
    if (v == "1") log2_set_trace(true);

    v = get_key(conf, section, "level");
    log_dbg_printf("log.level=%s\n", v.c_str());
    // A level already fixed on the context wins over the configured one.
    if (!v.empty() && !ctx->level_fixed) log2_ioctl(ctx, LOG2_CTL_SET_LEVEL_NAME, v.c_str(), 0);

    v = get_key(conf, section, "flags");
    log_dbg_printf("log.flags=%s\n", v.c_str());
    if (!v.empty()) log2_ioctl(ctx, LOG2_CTL_SET_FLAGS_TEXT, v.c_str(), 0);

    v = get_key(conf, section, "syslog");
    log_dbg_printf("log.syslog=%s\n", v.c_str());
    if (!v.empty()) {
        // The syslog target is opened first and only then switched on.
        log2_ioctl(ctx, LOG2_CTL_SYSLOG_OPEN, v.c_str(), 0);
        log2_ioctl(ctx, LOG2_CTL_SYSLOG_ON, (const void *)(uintptr_t)1, 0);
    }

    v = get_key(conf, section, "bsvlog");
    log_dbg_printf("log.bsvlog=%s\n", v.c_str());
    if (!v.empty()) log2_ioctl(ctx, LOG2_CTL_BSV_UDP_OPEN, v.c_str(), 0);

    // The key of "udps" packets, shared with the collector; the built-in key stays without it.
    v = get_key(conf, section, "bsvlog_key");
    log_dbg_printf("log.bsvlog_key=%s\n", v.empty() ? "" : "(set)");
    if (!v.empty() && bsv_net_set_key_hex(v.c_str()) < 0)
        fprintf(stderr, "log.bsvlog_key: 32 hexadecimal digits expected, the key is not changed\n");

    // file_dir and file_mode are applied before the file is opened below.
    v = get_key(conf, section, "file_dir");
    log_dbg_printf("log.file_dir=%s\n", v.c_str());
    if (!v.empty()) log2_ioctl(ctx, LOG2_CTL_FILE_DIR, v.c_str(), 0);

    v = get_key(conf, section, "file_mode");
    // Only "w" and "a" are accepted; any other non-empty mode is traced and ignored, leaving the
    // logger's mode unchanged.
    if (v == "w" || v == "a")
        log_file_set_mode(ctx, v.c_str());
    else if (!v.empty())
        log_dbg_printf("mode %s err\n", v.c_str());

    v = get_key(conf, section, "file");
    log_dbg_printf("log.file=%s\n", v.c_str());
    if (!v.empty()) {
        // The file is opened first and only then switched on.
        log2_ioctl(ctx, LOG2_CTL_FILE_OPEN, v.c_str(), 0);
        log2_ioctl(ctx, LOG2_CTL_FILE_ON, (const void *)(uintptr_t)1, 0);
    }

    v = get_key(conf, section, "max_num_file");
    log_dbg_printf("log.max_num_file=%s\n", v.c_str());
    // atoi turns non-numeric text into 0, and that 0 is passed on unchanged.
    if (!v.empty())
        log2_ioctl(ctx, LOG2_CTL_FILE_MAX_NUM, (const void *)(intptr_t)atoi(v.c_str()), 0);

    v = get_key(conf, section, "key");
    // The key itself is a secret: the trace tells only whether one is set.
    log_dbg_printf("log.key=%s\n", v.empty() ? "" : "(set)");
    if (!v.empty()) log2_ioctl(ctx, LOG2_CTL_FILE_KEY, v.c_str(), 0);

    v = get_key(conf, section, "file_size");
    log_dbg_printf("log.file_size=%s\n", v.c_str());
    if (!v.empty()) {
        uint64_t size = str_size_parse(v.c_str());
        // A size below 2048 bytes is only warned about and not applied: "1000" parses to 1000,
        // which fails the check, so the previous size stays.
        if (size < 2048) {
            log2_print(ctx, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                       "log2_ioctl log.file_size=%d (must>=%d error)\n", (int)size, 2048);
        } else {
            log_dbg_printf("log2_ioctl log.file_size=%d\n", (int)size);
            log2_ioctl(ctx, LOG2_CTL_FILE_SIZE, (const void *)(uintptr_t)size, 0);
        }
    }
    // Every value was copied into a std::string, so freeing the configuration here leaves nothing
    // dangling.
    conf_free(conf);
    return ctx;
}

log2_ctx *log2_init(const char *path, const char *name) noexcept {
    return log2_init_imp(path, "ini_file", name, false);
}

// from_text is passed to log2_ctx_claim so that it can tell the two kinds of source apart.
log2_ctx *log2_init_str(const char *text, const char *name) noexcept {
    return log2_init_imp(text, "ini_str", name, true);
}
