// The RAID command. Options "-m show_info|create_mdadm", "-p meta|level|chunk", "-h"; the first
// argument after them names the project file.
#include "libraid2/raid_sh/raid_sh.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "libblock/bd_dev.h"
#include "libconf/conf/conf.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_atoll.h"
#include "libpal/string/str_vector.h"
#include "libraid/libraid.h"

namespace {

const char *const kTag = "tag";
const char *const kUsage = "Usage: raid [options] <url>\n\nOptions:\n  -p            Show raid "
                           "info\n  -h            Show this help\n\n";
constexpr uint32_t kCreateFlags = OS_O_RW | OS_O_BDEV; // 0x8004
constexpr uint32_t kShowFlags = OS_O_RO | OS_O_BDEV;   // 0x8001
constexpr size_t kCreateFields = 3;

// Formats printf-style into a std::string through os_vasprintf; a negative count or a null buffer
// gives an empty string, and the buffer goes back to os_free before the return.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    char *p = nullptr;
    int n = os_vasprintf(&p, f, ap);
    va_end(ap);
    std::string out = n >= 0 && p ? p : "";
    os_free(p);
    return out;
}

// A failed step as the report shows it: the RESULT header, then "-1", a tab and the error's text
// from verr_info_str.
std::string result_fail(const verr_info &e) {
    return fmt("%s\n-1\t%s\n", "RESULT", verr_info_str(&e));
}

// A blank line, a RAID_INFO header, then one tab-separated line of meta, level, chunk, member
// count and size; the size goes through std::to_string, so its width never has to match a printf
// conversion.
std::string raid_info_section(raid_ctx *ctx) {
    raid_names names{};
    raid_info_names(ctx, &names);
    return fmt("\n%s\n%s\t%s\t%d\t%d\t%s\n", "RAID_INFO", names.meta, names.level, names.chunk,
               names.ndisks, std::to_string(names.size).c_str());
}

// cfg.report_text is appended as it stands, or nothing when it is null.
std::string disk_info_section(const raid_cfg &cfg) {
    return fmt("\n%s\n%s", "DISK_INFO", cfg.report_text ? cfg.report_text : "");
}

// Opens the set read-only as configured. On failure the disk section is added only if report text
// exists; on success RESULT 0 OK comes first, then the set's and the disks' sections, read before
// the handle is closed.
void show_info(raid_cfg &cfg, std::string &report) {
    raid_ctx *ctx = raid_open(&cfg);
    if (!ctx) {
        report += result_fail(*cfg.errp);
        if (cfg.report_text) report += disk_info_section(cfg);
        return;
    }
    report += fmt("%s\n0\tOK\n", "RESULT");
    report += raid_info_section(ctx);
    report += disk_info_section(cfg);
    raid_close(ctx);
}

// param is "meta|level|chunk" split on '|'. Exactly three fields are required: the first must be
// exactly "1.2", the second goes to raid_init_option and the third to str_size_parse.
void create_mdadm(raid_cfg &cfg, const char *param, std::string &report) {
    str_vector *fields = str_vector_new(STR_VECTOR_OWN);
    if (!fields) return;
    if (param) str_vector_split(param, "|", fields);
    if (!param || fields->count != kCreateFields) {
        report += fmt("%s\n-1\tneed 3 args\n", "RESULT");
    } else if (strcmp(fields->items[0], "1.2") != 0) {
        report += fmt("%s\n-1\tmdadm 1.2 only support\n", "RESULT");
    } else if (raid_init_option(fields->items[1], &cfg) != 0) {
        report += result_fail(*cfg.errp);
    } else {
        uint64_t chunk = str_size_parse(fields->items[2]);
        // A chunk of 0 or one above INT32_MAX is refused, so the cast into the int32 field below
        // keeps every value that passes.
        if (chunk == 0 || chunk > INT32_MAX) {
            report += fmt("%s\n-1\tinvalid chunk size [%s]\n", "RESULT", fields->items[2]);
        } else {
            cfg.chunk = static_cast<int32_t>(chunk);
            if (mdadm_create(&cfg) != 0) {
                report += result_fail(*cfg.errp) + disk_info_section(cfg);
            } else {
                // Taken from cfg right after mdadm_create, before raid_open uses cfg again.
                std::string disks = disk_info_section(cfg);
                // The new superblocks are opened as an md set, so the report shows the set as it
                // assembles.
                cfg.type = RAID_TYPE_MDADM;
                raid_ctx *ctx = raid_open(&cfg);
                if (!ctx) {
                    // The superblocks are written but the set does not open: say so.
                    report += result_fail(*cfg.errp) + disks;
                } else {
                    report += fmt("%s\n0\tOK\n", "RESULT") + disks + raid_info_section(ctx);
                    raid_close(ctx);
                }
            }
        }
    }
    str_vector_free(fields);
}

// Parses the options, loads the project file and runs one mode. Once the project is loaded or has
// failed, the report is printed and 0 returned; only a bad option or a missing file argument
// returns 1.
int32_t run(int argc, char **argv) {
    // glibc restarts its option scanner (and forgets a half-scanned argument) with optind 0.
    optind = 0;
    const char *mode = nullptr;
    const char *param = nullptr;
    int c;
    while ((c = getopt(argc, argv, "m:p:h")) != -1) {
        switch (c) {
        case 'm':
            mode = optarg;
            break;
        case 'p':
            param = optarg;
            break;
        default:
            fputs(kUsage, stderr);
            return 1;
        }
    }
    // When optind has reached argc, no argument follows the options.
    if (optind >= argc) {
        log_err(kTag, "error: need url\n");
        return 1;
    }
    const char *path = argv[optind];
    // Without -m the set is shown.
    if (!mode) mode = "show_info";
    bool create = !strcmp(mode, "create_mdadm");
    if (!create && strcmp(mode, "show_info") != 0) {
        log_err(kTag, "error: invalid mode=[%s]\n", mode);
        return 0;
    }
    std::string report;
    verr_info err{};
    raid_cfg cfg{};
    cfg.errp = &err;
    conf_ctx *conf = conf_load(path);
    if (!conf) {
        // errno is read before log_err can change it; ENOENT stands in when errno is 0.
        int eno = errno ? errno : ENOENT;
        report += fmt("%s\n-1\tconf_load [%s] failed", "RESULT", path);
        log_err(kTag, "conf_load [%s] failed", path);
        VERR_SET(&err, os_verr_get(eno), "conf_load [%s] failed", path);
    } else {
        bd_init();
        cfg.ops = raid_ops_block;
        cfg.report = 1;
        // create opens the members read-write, show_info read-only.
        cfg.flags = create ? kCreateFlags : kShowFlags;
        const char *type = conf_get_string(conf, "base", "type", "");
        if (raid_init_type_conf(conf, path, type, &cfg) != 0)
            report += result_fail(err);
        else if (create)
            create_mdadm(cfg, param, report);
        else
            show_info(cfg, report);
    }
    // The whole report goes out in one print and is flushed before the teardown below.
    printf("%s", report.c_str());
    fflush(stdout);
    if (conf) conf_free(conf);
    // Runs on every path, including a failed conf_load, where cfg is still zero-initialized apart
    // from errp.
    raid_cfg_exit(&cfg);
    return 0;
}

} // namespace

// The command's entry point. An allocation failure caught by nothrow_or_else is logged and returns
// 1.
int32_t raid_cmd(int argc, char **argv) noexcept {
    return nothrow_or_else([&] { return run(argc, argv); },
                           [&] {
                               log_err(kTag, "raid_main: out of memory");
                               return 1;
                           });
}
