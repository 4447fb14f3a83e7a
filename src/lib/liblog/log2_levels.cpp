// Level names, display-flag tags and small level helpers.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_time.h"

namespace {
// Stored from 8 down to 2 and sorted by id once before the first lookup.
id_str short_names[] = {{8, "verb"}, {7, "dbg"}, {6, "info"}, {5, "noti"},
                        {4, "warn"}, {3, "err"}, {2, "crit"}};
// These are the upper-case tags for each level's line prefix. Like the other two tables, they are
// kept in id order by log_level_tables_sort.
id_str prefix_names[] = {{8, "VERB"}, {7, "DEBUG"}, {6, "INFO"}, {5, "NOTI"},
                         {4, "WARN"}, {3, "ERROR"}, {2, "CRIT"}};
// This table is only looked up by id, so two ids may share a name: ids 8 and 7 both give "debug".
id_str web_names[] = {{8, "debug"},   {7, "debug"}, {6, "info"}, {5, "warning"},
                      {4, "warning"}, {3, "error"}, {2, "error"}};
// This table is indexed directly by level from 0 to 7 and is never sorted.
const char *const syslog_names[] = {"panic", "alert",  "crit", "error",
                                    "warn",  "notice", "info", "debug"};
std::once_flag sorted_once;

// Every lookup calls this first, so the three tables are sorted exactly once, even when the first
// lookups come from several threads at the same time.
void ensure_sorted() {
    std::call_once(sorted_once, [] { log_level_tables_sort(); });
}
} // namespace

const char log2_level_range[] = "verb|dbg|info|noti|warn|err|crit";

void log_level_tables_sort() noexcept {
    // The count of 7 must match each table's length.
    id_str_table_sort(short_names, 7);
    id_str_table_sort(prefix_names, 7);
    id_str_table_sort(web_names, 7);
}

// Returns the id for a short name, so "warn" gives 4. A null or unknown name gives -1 and a line
// on standard error.
int32_t log_level_2_int(const char *name) noexcept {
    ensure_sorted();
    int32_t id = name ? id_str_find_id(name, short_names, 7) : -1;
    if (id < 0) fprintf(stderr, "error: invalid level [%s]\n", name ? name : "(null)");
    return id;
}

const char *log_level_2_str(int32_t level) noexcept {
    ensure_sorted();
    return id_str_get_sorted(level, short_names, 7);
}

int32_t log_prefix_2_int(const char *name) noexcept {
    ensure_sorted();
    int32_t id = name ? id_str_find_id(name, prefix_names, 7) : -1;
    if (id < 0) fprintf(stderr, "error: invalid prefix [%s]\n", name ? name : "(null)");
    return id;
}

const char *log_level_2_prefix(int32_t level) noexcept {
    ensure_sorted();
    return id_str_get_sorted(level, prefix_names, 7);
}

const char *log_level_2_web(int32_t level) noexcept {
    ensure_sorted();
    return id_str_get_sorted(level, web_names, 7);
}

const char *log_level_2_syslog(int32_t level) noexcept {
    // Levels 0 to 7 index the table directly, so 3 gives "error". Level 8 also gives "debug", and
    // any other level gives null.
    if (level >= 0 && level <= 7) return syslog_names[level];
    if (level == 8) return "debug";
    return nullptr;
}

// The text is built once into a static buffer. The pointer returned stays valid for the life of
// the process.
const char *log2_level_list() noexcept {
    static char text[128];
    static std::once_flag once;
    std::call_once(once, [] {
        snprintf(text, sizeof(text),
                 "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\n"
                 "log.crit=%d",
                 8, 7, 6, 5, 4, 3, 2);
    });
    return text;
}

// Parsing starts from 0x20, which means colour is on, and tags are split at '|'. For example,
// "tid|time_ms" gives 0x20|0x01, then drops 0x02 and adds 0x40, for 0x61. Empty pieces, such as
// those from "tid||time" or a trailing '|', are skipped. Unknown tags are reported and ignored.
uint32_t log_flags_2_int(const char *tags) noexcept {
    uint32_t flags = 0x20;
    std::string all = tags ? tags : "";
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t bar = all.find('|', pos);
        std::string t = all.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        if (t == "tid")
            flags |= 0x01;
        else if (t == "time")
            flags |= 0x02;
        else if (t == "func")
            flags |= 0x04;
        else if (t == "file")
            flags |= 0x18;
        else if (t == "no_colour")
            flags &= ~0x20u;
        else if (t == "time_ms")
            flags = (flags & ~0x02u) | 0x40;
        else if (t == "tid_name")
            flags |= 0x80;
        else if (!t.empty())
            fprintf(stderr, "Invalid tags: [%s]\n", t.c_str());
        // The piece after the last '|' has been handled, so parsing stops.
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    log_dbg_printf("log_flags_2_int=%s 0x%x\n", tags ? tags : "", flags);
    return flags;
}

int32_t log2_level_pick(bool cond, bool failed, int32_t a, int32_t b) noexcept {
    // A failure always gives level 3; otherwise cond chooses between a and b.
    return failed ? 3 : (cond ? a : b);
}

int32_t log2_level_by_time(bool timed, bool failed, uint64_t *start, int32_t a,
                           int32_t b) noexcept {
    // Without timing, the elapsed time is neither measured nor stored.
    if (!timed) return failed ? 3 : b;
    uint64_t elapsed = os_get_tick_ms() - *start;
    *start = elapsed;
    if (failed) return 3;
    // A failure wins first. Otherwise an elapsed time of 3000 ms or more gives 4: a start of 1000
    // and a tick of 4500 give 3500, so the result is 4.
    return elapsed >= 3000 ? 4 : a;
}
