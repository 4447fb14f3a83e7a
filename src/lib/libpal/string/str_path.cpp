// Path text: tests (absolute, root, name only), the directory, name and extension taken out,
// cleaning and collapsing separators, appending and joining, and DOS forms made Unix ones.

#include "libpal/string/str_path.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/hash/guid.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_escape2.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "liblog/log2.h"

namespace {

// Bounds the component stack in path_normalize_imp; a path that would stack more components fails.
constexpr int max_depth = 255;

bool path_is_sep(char c) {
    return c == '/' || c == '\\';
}

bool is_alpha(char c) {
    return isalpha((unsigned char)c) != 0;
}

// Returns whichever of the last '/' and the last '\\' comes later, or null when neither occurs.
char *last_sep(const char *p) {
    const char *a = strrchr(p, '/');
    const char *b = strrchr(p, '\\');
    return const_cast<char *>(a > b ? a : b);
}

std::string to_slashes(const char *p) {
    std::string s(p);
    for (char &c : s)
        if (c == '\\') c = '/';
    return s;
}

// path_clean works in place on a NUL-ended buffer and may shorten it, so the result is read back
// only up to its first NUL.
std::string cleaned(const char *p) {
    std::string s(p);
    s.push_back(0);
    path_clean(s.data());
    return std::string(s.c_str());
}

// Writes text into out when it fits; else out "" and -1.
int put(char *out, size_t size, const std::string &text) {
    if (text.size() + 1 > size) {
        if (size > 0) out[0] = 0;
        return -1;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// C escape decoding of a file name; false when it decodes to a NUL byte, which would cut the
// name and change the file it names.
bool unescape_name(const char *s, std::string &r) {
    std::vector<char> buf(strlen(s) + 1);
    size_t len = 0;
    str_unescape_cstr_buf(s, buf.data(), buf.size(), &len);
    r.assign(buf.data());
    return len == r.size() + 1;
}

// HOME comes first. Then the password entry of the real user id is tried, and "" is returned when
// both fail.
std::string home_dir() {
    const char *h = getenv("HOME");
    if (h != nullptr) return h;
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
        res->pw_dir != nullptr)
        return res->pw_dir;
    return "";
}

char *fail_empty(char *out, size_t size) {
    if (out != nullptr && size > 0) out[0] = 0;
    return nullptr;
}

} // namespace

// Counts a leading separator, a drive letter with a colon ("C:x" included), or a "://" or ":\\\\"
// anywhere in the text.
bool path_is_absolute(const char *path) noexcept {
    chk_assert(path, false);
    if (path_is_sep(path[0])) return true;
    if (is_alpha(path[0]) && path[1] == ':') return true;
    return strstr(path, "://") != nullptr || strstr(path, ":\\\\") != nullptr;
}

// A scheme of letters, digits, '+', '-' and '.' followed by "://", or a drive followed by a
// separator, makes the path not relative. "C:x" is still counted relative here.
bool path_is_relative(const char *path) noexcept {
    chk_assert(path, false);
    size_t n = 0;
    while (isalnum((unsigned char)path[n]) || path[n] == '+' || path[n] == '-' || path[n] == '.')
        n++;
    if (n > 0 && strncmp(path + n, "://", 3) == 0) return false;
    if (is_alpha(path[0]) && path[1] == ':' && path_is_sep(path[2])) return false;
    return !path_is_sep(path[0]);
}

// Backslashes are made slashes first, so "\\\\.\\" and "\\\\?\\" match too.
bool path_is_root(const char *path) noexcept {
    if (path == nullptr) return false;
    std::string s = to_slashes(path);
    return s == "/" || s == "//" || s == "///" || s == "//./" || s == "//?/";
}

// Only the second character being ':' or the first being '\\' is checked.
bool path_is_dos(const char *path) noexcept {
    if (path == nullptr || path[0] == 0) return false;
    return path[1] == ':' || path[0] == '\\';
}

bool path_is_name_only(const char *path) noexcept {
    return path != nullptr && strpbrk(path, "/\\") == nullptr;
}

bool path_ends_with_sep(const char *path) noexcept {
    if (path == nullptr || path[0] == 0) return false;
    return path_is_sep(path[strlen(path) - 1]);
}

bool path_starts_with_sep(const char *path) noexcept {
    return path != nullptr && path_is_sep(path[0]);
}

// Both paths are cleaned and cut to their directory part, so "a/b" and "a\\c" match, and two bare
// names both reduce to "".
bool path_same_dir(const char *a, const char *b) noexcept {
    if (a == nullptr || b == nullptr) return false;
    std::string x = cleaned(a), y = cleaned(b);
    path_to_dir(x.data());
    path_to_dir(y.data());
    return strcmp(x.c_str(), y.c_str()) == 0;
}

// Keeps the trailing separator: "a/b/c" becomes "a/b/". A path with no separator becomes "".
char *path_to_dir(char *path) noexcept {
    if (path == nullptr) return path;
    char *s = last_sep(path);
    if (s != nullptr)
        s[1] = 0;
    else
        path[0] = 0;
    return path;
}

const char *path_get_dir_static(const char *path) noexcept {
    // Thread-local, so each call on a thread overwrites the text the previous call returned.
    thread_local char buf[PATH_BUF_SIZE];
    buf[0] = 0;
    if (path == nullptr) return buf;
    str_safecopy(buf, sizeof(buf), path);
    return path_to_dir(buf);
}

// Cuts at the last separator itself: "a/b/c" becomes "a/b", "a/b/" becomes "a/b", and a path with
// no separator is left unchanged.
char *path_to_parent(char *path) noexcept {
    if (path == nullptr) return path;
    char *s = last_sep(path);
    if (s != nullptr) *s = 0;
    return path;
}

const char *path_get_name(const char *path) noexcept {
    if (path == nullptr) return "";
    const char *s = last_sep(path);
    return s ? s + 1 : path;
}

// Takes the text after the last dot of the name. "a.tar.gz" gives "gz", while ".bashrc" and "a."
// give "".
const char *path_get_ext(const char *path) noexcept {
    if (path == nullptr) return "";
    const char *name = path_get_name(path);
    const char *dot = strrchr(name, '.');
    if (dot == nullptr || dot[1] == 0 || dot == name) return "";
    return dot + 1;
}

// Unlike path_get_ext, this cleans the path first and cuts at the last dot even when it starts the
// name, so ".bashrc" gives "".
char *path_get_name_noext(const char *path, char *out, size_t size) noexcept {
    chk_assert(out != nullptr && size > 0, out);
    out[0] = 0;
    if (path == nullptr) return out;
    std::string c = cleaned(path);
    std::string name = path_get_name(c.c_str());
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    str_safecopy2(out, size, name.c_str());
    return out;
}

// Cuts at the name's last dot, even a leading one, so ".bashrc" becomes empty. Dots in directory
// names are never touched.
char *path_remove_ext(char *path) noexcept {
    if (path == nullptr) return path;
    char *name = const_cast<char *>(path_get_name(path));
    char *dot = strrchr(name, '.');
    if (dot != nullptr) *dot = 0;
    return path;
}

// Removes one trailing separator, but never the lone one of "/". The length returned is the one
// before the removal.
size_t path_del_tail_sep(char *path) noexcept {
    if (path == nullptr) return 0;
    size_t len = strlen(path);
    if (len > 1 && path_is_sep(path[len - 1])) path[len - 1] = 0;
    return len;
}

// Counts every separator, so "/a/b/" has depth 3.
int path_depth(const char *path) noexcept {
    int n = 0;
    for (const char *p = path; p && *p; p++)
        if (path_is_sep(*p)) n++;
    return n;
}

char *path_clean(char *path) noexcept {
    if (path == nullptr) return path;
    // Repeated until nothing changes, so that cleaning a clean path leaves it as it is: a
    // removed "file://" may uncover blanks, quotes or another prefix.
    for (;;) {
        str_trim(path);
        str_strip_quotes(path);
        for (char *p = path; *p; p++)
            if (*p == '\\') *p = '/';
        if (strncmp(path, "file://", 7) != 0) break;
        memmove(path, path + 7, strlen(path + 7) + 1);
    }
    // A path made only of slashes, such as "///", becomes "/". An empty path stays empty.
    if (path[0] != 0 && strspn(path, "/") == strlen(path)) {
        strcpy(path, "/");
        return path;
    }
    return path_collapse_slashes(path);
}

char *path_clean_copy(const char *path, char *out, size_t size) noexcept {
    chk_assert(out != nullptr && size > 0, out);
    if (path == nullptr) {
        out[0] = 0;
        return out;
    }
    if (str_safecopy(out, size, path) != 0) return out;
    return path_clean(out);
}

// Turns the other separator into sep and keeps one of each run. With '/', "a\\\\b//c" becomes
// "a/b/c"; a leading "//" also shrinks to "/".
char *path_collapse_seps(char *path, char sep) noexcept {
    if (path == nullptr) return path;
    char other = sep == '/' ? '\\' : '/';
    size_t w = 0;
    for (size_t r = 0; path[r]; r++) {
        char c = path[r] == other ? sep : path[r];
        if (c == sep && w > 0 && path[w - 1] == sep) continue;
        path[w++] = c;
    }
    path[w] = 0;
    return path;
}

char *path_collapse_slashes(char *path) noexcept {
    return path_collapse_seps(path, '/');
}

// The wide mirror of path_collapse_seps, with backslash as the kept separator.
wchar_t *path_wcollapse_bslash(wchar_t *path) noexcept {
    if (path == nullptr) return path;
    size_t w = 0;
    for (size_t r = 0; path[r]; r++) {
        wchar_t c = path[r] == L'/' ? L'\\' : path[r];
        if (c == L'\\' && w > 0 && path[w - 1] == L'\\') continue;
        path[w++] = c;
    }
    path[w] = 0;
    return path;
}

// "a/b/." becomes "a/b" and "a/b/.." becomes "a". For the drive case, "C:/.." is cut to "C:", no
// separator is left, and "/" is put back to give "C:/".
char *path_strip_dot_tail(char *path) noexcept {
    if (path == nullptr) return path;
    size_t len = strlen(path);
    if (len >= 2 && path[len - 1] == '.' && path_is_sep(path[len - 2])) {
        path[len - 2] = 0;
        return path;
    }
    if (len < 3 || strcmp(path + len - 2, "..") != 0 || !path_is_sep(path[len - 3])) return path;
    size_t head = len - 3; // the separator before ".."
    path[head] = 0;
    char *s = last_sep(path);
    if (head == 0) {
        strcpy(path, "/"); // "/.."
    } else if (s == nullptr) {
        if (head == 2 && is_alpha(path[0]) && path[1] == ':')
            strcpy(path + 2, "/"); // "C:/.." is the drive root
        else
            path[0] = 0; // one relative component
    } else if (s == path) {
        path[1] = 0; // "/a/.."
    } else if (s == path + 2 && is_alpha(path[0]) && path[1] == ':') {
        path[3] = 0; // "C:/a/.."
    } else {
        *s = 0;
    }
    return path;
}

// An empty path becomes the lone separator. A path already ending in '/' or '\\' is left alone,
// and appending needs room for ch and the NUL.
int path_add_sep_not_exist_tail2(char *path, size_t size, char ch) noexcept {
    chk_assert(path != nullptr && size > 0, -1);
    size_t len = strlen(path);
    if (len == 0) {
        chk_assert(size >= 2, -1);
        path[0] = ch;
        path[1] = 0;
        return 0;
    }
    if (path_is_sep(path[len - 1])) return 0;
    chk_assert_msg(len + 2 <= size, "len+2<=olen", -1);
    path[len] = ch;
    path[len + 1] = 0;
    return 0;
}

int path_add_sep(char *path, size_t size) noexcept {
    return path_add_sep_not_exist_tail2(path, size, '/');
}

// Puts exactly one separator between the parts, dropping one leading separator of name: "a/" +
// "/b" gives "a/b". When the result does not fit, path becomes "" and -1 is returned.
int path_append(char *path, size_t size, const char *name) noexcept {
    chk_assert(path != nullptr && size > 0, -1);
    if (name == nullptr) return 0;
    std::string r(path);
    if (r.empty() || !path_is_sep(r.back())) r += '/';
    r += path_is_sep(name[0]) ? name + 1 : name;
    if (put(path, size, r) != 0) {
        log_err("pal", "buf_size=%u need_size=%u path too long\n", (unsigned)size,
                (unsigned)(r.size() + 1));
        pl_dump_stack();
        return -1;
    }
    return 0;
}

// The name list must end with a null pointer. Appending stops at the first failure, which leaves
// path as "".
int path_append_list(char *path, size_t size, ...) noexcept {
    va_list ap;
    va_start(ap, size);
    int rc = 0;
    for (const char *n = va_arg(ap, const char *); n != nullptr; n = va_arg(ap, const char *))
        if ((rc = path_append(path, size, n)) != 0) break;
    va_end(ap);
    return rc;
}

// A null dir acts as "", so the joined name gains a leading separator: dir null and name "x" give
// "/x".
int path_join(char *out, size_t size, const char *dir, const char *name) noexcept {
    chk_assert(out != nullptr && size > 0, -1);
    if (str_safecopy(out, size, dir ? dir : "") != 0) return -1;
    return path_append(out, size, name);
}

// A null or empty name yields just dir. A name whose decoding holds a NUL, or a result that does
// not fit, yields "" and a log entry.
char *path_build_unescape_name(char *out, size_t size, const char *dir,
                               const char *escaped_name) noexcept {
    chk_assert(out != nullptr && size > 0, out);
    out[0] = 0;
    std::string r = dir ? dir : "";
    if (escaped_name == nullptr || escaped_name[0] == 0) {
        put(out, size, r);
        return out;
    }
    if (r.empty() || !path_is_sep(r.back())) r += '/';
    std::string name;
    bool ok = unescape_name(escaped_name, name);
    r += (!name.empty() && path_is_sep(name[0])) ? name.substr(1) : name;
    if (!ok || put(out, size, r) != 0) {
        log_err("pal", "path=[%s] escape_name=[%s] error: too long!!", dir ? dir : "",
                escaped_name);
        pl_dump_stack();
        out[0] = 0;
    }
    return out;
}

int path_dos_to_unix(char *path, size_t size) noexcept {
    chk_assert(path != nullptr && size > 0, -1);
    std::string s(path);
    s.push_back(0);
    str_trim(s.data());
    // str_trim shortens the buffer in place, so the string is cut back to its first NUL.
    s.resize(strlen(s.c_str()));
    for (char &c : s)
        if (c == '\\') c = '/';
    s.push_back(0);
    path_collapse_slashes(s.data());
    s.resize(strlen(s.c_str()));
    // A drive is a letter: "::" or "/:" are names, and converting them would not be stable.
    auto drive = [](char c) { return isalpha(static_cast<unsigned char>(c)) != 0; };
    // A drive becomes a directory: "C:\\x" becomes "/C_/x" and "/c:/x" becomes "/c_/x". Running it
    // again on the result changes nothing.
    if (s.size() >= 3 && s[0] == '/' && drive(s[1]) && s[2] == ':')
        s[2] = '_';
    else if (s.size() >= 2 && drive(s[0]) && s[1] == ':') {
        s[1] = '_';
        s.insert(s.begin(), '/');
    }
    return put(path, size, s);
}

int path_dos_to_unix_copy(const char *path, char *out, size_t size) noexcept {
    chk_assert(out != nullptr && size > 0, -1);
    if (str_safecopy(out, size, path ? path : "") != 0) return -1;
    return path_dos_to_unix(out, size);
}

char *path_quote(const char *path, char *out, size_t size) noexcept {
    return str_quote_double(path, out, size);
}

// The input is copied first because the quoted text is written over the same buffer.
char *path_quote_inplace(char *path, size_t size) noexcept {
    chk_assert(path != nullptr && size > 0, path);
    std::string copy(path);
    return str_quote_double(copy.c_str(), path, size);
}

// Compares cleaned forms, so "a\\b" and "a//b" compare equal and null counts as "".
int path_cmp(const char *a, const char *b) noexcept {
    return strcmp(cleaned(a ? a : "").c_str(), cleaned(b ? b : "").c_str());
}

int path_casecmp(const char *a, const char *b) noexcept {
    return strcasecmp(cleaned(a ? a : "").c_str(), cleaned(b ? b : "").c_str());
}

// out must hold PATH_BUF_SIZE bytes. realpath's malloc'd result goes back with free, and a result
// too long for out gives null.
char *path_realpath(const char *path, char *out) noexcept {
    chk_assert(out != nullptr, nullptr);
    out[0] = 0;
    if (path == nullptr) return nullptr;
    char *r = realpath(path, nullptr);
    if (r == nullptr) return nullptr;
    int rc = str_safecopy(out, PATH_BUF_SIZE, r);
    free(r);
    return rc == 0 ? out : nullptr;
}

// Removes the extension and appends the GUID text with no separator, so "d/f.txt" becomes "d/f"
// followed by the GUID. If no GUID text is made, out stays "".
char *path_unique_name(const char *path, char *out) noexcept {
    chk_assert(out != nullptr, nullptr);
    out[0] = 0;
    if (path == nullptr) return out;
    std::string p(path);
    p.push_back(0);
    path_remove_ext(p.data());
    char g[PL_GUID_MAX_STR];
    if (guid_new_str(g, sizeof(g))[0] == 0) return out;
    std::string r = std::string(p.c_str()) + g;
    str_safecopy(out, PATH_BUF_SIZE, r.c_str());
    return out;
}

// Environment references are expanded, the result is cleaned and a trailing '/' is added. If the
// separator does not fit, out becomes "".
char *path_expand_dir(const char *text, char *out, size_t size) noexcept {
    chk_assert(out != nullptr && size > 0, out);
    out[0] = 0;
    if (text == nullptr) return out;
    str_expand_env(text, out, size);
    path_clean(out);
    if (path_add_sep(out, size) != 0) out[0] = 0;
    return out;
}

// Lexical only, on '/'. Each pushed entry remembers the output length before its component, so a
// ".." that pops an entry just truncates the output. For example, "a/./b/../c" gives "a/c",
// "../x/.." gives "..", "/../a" gives "/a", and "" gives ".".
char *path_normalize_imp(size_t size, char *out, const char *path) noexcept {
    if (out == nullptr || size == 0) return nullptr;
    out[0] = 0;
    if (path == nullptr) return nullptr;
    bool abs = path[0] == '/';
    size_t o = 0;
    if (abs) {
        if (size < 2) return fail_empty(out, size);
        out[o++] = '/';
    }
    const size_t root = o;
    struct entry {
        size_t pos;
        bool dotdot;
    } stack[max_depth];
    int depth = 0;
    const char *p = path;
    while (*p) {
        while (*p == '/')
            p++;
        if (*p == 0) break;
        size_t n = strcspn(p, "/");
        const char *comp = p;
        p += n;
        if (n == 1 && comp[0] == '.') continue;
        bool dotdot = n == 2 && comp[0] == '.' && comp[1] == '.';
        // A ".." pops only a real component; it never pops an earlier "..", which must stay in a
        // relative result.
        if (dotdot && depth > 0 && !stack[depth - 1].dotdot) {
            o = stack[--depth].pos;
            continue;
        }
        // Above the root there is nothing to go up to, so ".." is dropped in an absolute path.
        if (dotdot && abs) continue;
        if (depth >= max_depth) return fail_empty(out, size);
        // No separator goes before the first component after the root or at the start.
        size_t sep = o > root ? 1 : 0;
        // Room is needed for the separator, the component and the final NUL.
        if (o + sep + n + 1 > size) return fail_empty(out, size);
        stack[depth++] = {o, dotdot};
        if (sep) out[o++] = '/';
        memcpy(out + o, comp, n);
        o += n;
    }
    if (o == 0) {
        if (size < 2) return fail_empty(out, size);
        out[o++] = '.';
    }
    out[o] = 0;
    return out;
}

char *path_normalize(char *out, size_t size, const char *path) noexcept {
    if (out == nullptr || size == 0) return nullptr;
    out[0] = 0;
    if (path == nullptr) return nullptr;
    std::string s(path);
    s.push_back(0);
    str_trim(s.data());
    std::string t(s.c_str());
    std::string prefix;
    // "///name/..." texts name a client session; their prefix survives normalizing.
    if (t.compare(0, 3, "///") == 0) {
        prefix = "///";
        t = t.substr(3);
    }
    // Three spare bytes cover the NUL, the '/' a drive gains in path_dos_to_unix, and one more.
    std::vector<char> work(t.size() + 3);
    memcpy(work.data(), t.c_str(), t.size() + 1);
    if (path_dos_to_unix(work.data(), work.size()) != 0) return fail_empty(out, size);
    if (prefix.size() + 1 > size) return fail_empty(out, size);
    memcpy(out, prefix.c_str(), prefix.size());
    // Normalizes the rest after the kept prefix, with the space it took subtracted.
    if (path_normalize_imp(size - prefix.size(), out + prefix.size(), work.data()) == nullptr)
        return fail_empty(out, size);
    return out;
}

char *path_resolve_mode(const char *name, int mode, const char *base, char *out,
                        size_t size) noexcept {
    chk_assert(out != nullptr && size > 0, nullptr);
    out[0] = 0;
    if (name == nullptr) return nullptr;
    char joined[PATH_BUF_SIZE];
    if (path_is_absolute(name)) {
        // A bare drive "C:" or a "\\\\.\\" device name is returned as given.
        bool bare_drive = is_alpha(name[0]) && name[1] == ':' && name[2] == 0;
        if (bare_drive || strncmp(name, "\\\\.\\", 4) == 0) {
            if (str_safecopy(out, size, name) != 0) return fail_empty(out, size);
            return out;
        }
        if (str_safecopy(joined, sizeof(joined), name) != 0) return fail_empty(out, size);
    } else if (name[0] == '~') {
        // The rest after '~' is appended to the home directory as is, so "~/x" gives home + "/x".
        std::string h = home_dir() + (name + 1);
        if (str_safecopy(joined, sizeof(joined), h.c_str()) != 0) return fail_empty(out, size);
    } else {
        char cwd[PATH_BUF_SIZE];
        if (base == nullptr) {
            if (getcwd(cwd, sizeof(cwd)) == nullptr) return fail_empty(out, size);
            base = cwd;
        }
        if (path_join(joined, sizeof(joined), base, name) != 0) return fail_empty(out, size);
    }
    char *r;
    if (mode == PATH_RESOLVE_UNIX) {
        r = path_dos_to_unix(joined, sizeof(joined)) == 0 ? path_normalize_imp(size, out, joined)
                                                          : nullptr;
    } else {
        path_clean(joined);
        // The "C:" is copied and only the part after it is normalized, since path_normalize_imp
        // treats a leading '/' as the root. For example, "C:/a/../b" gives "C:/b".
        if (is_alpha(joined[0]) && joined[1] == ':') {
            r = nullptr;
            if (size > 2) {
                out[0] = joined[0];
                out[1] = ':';
                r = path_normalize_imp(size - 2, out + 2, joined + 2) ? out : nullptr;
            }
        } else {
            r = path_normalize_imp(size, out, joined);
        }
    }
    if (r == nullptr) {
        log_err("pal", "path_normalize_imp [%s] error", joined);
        pl_dump_stack();
        return fail_empty(out, size);
    }
    return out;
}

char *path_resolve(const char *name, const char *base, char *out, size_t size) noexcept {
    // Resolves with cleaning and keeps a drive prefix as "C:".
    return path_resolve_mode(name, PATH_RESOLVE_CLEAN, base, out, size);
}

char *path_resolve_unix(const char *name, const char *base, char *out, size_t size) noexcept {
    // Resolves to Unix form, where a drive becomes a "/C_" directory.
    return path_resolve_mode(name, PATH_RESOLVE_UNIX, base, out, size);
}
