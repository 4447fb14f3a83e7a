// Paths and globs: cleaning and normalizing are stable, a text matches itself escaped as a
// pattern, and patterns without classes agree with fnmatch(3).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fnmatch.h>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    std::string all = fuzz::text_of(data, size);
    if (all.size() >= PATH_BUF_SIZE) return 0;
    std::vector<char> a(PATH_BUF_SIZE), b(PATH_BUF_SIZE);

    path_clean_copy(all.c_str(), a.data(), a.size());
    path_clean_copy(a.data(), b.data(), b.size());
    if (strcmp(a.data(), b.data()) != 0) fuzz::fail("path_clean not stable", all);
    // Normalizing trims the whole text first, so blanks that a step uncovers (from "/a /" or
    // "./ a") go the next time, and a result such as "u:" or "/u:" (from "./u:", "/x/../u:")
    // reads as a drive the next time: stability is checked for texts without blanks and such
    // results.
    bool blanks =
        std::any_of(all.begin(), all.end(), [](char c) { return isspace((unsigned char)c); });
    auto settled = [blanks](const char *r) {
        const char *d = r + strspn(r, "/");
        return !blanks && r[0] && !(isalpha((unsigned char)d[0]) && d[1] == ':');
    };
    if (path_normalize(a.data(), a.size(), all.c_str()) && settled(a.data())) {
        std::string once = a.data();
        if (!path_normalize(b.data(), b.size(), once.c_str()) || once != b.data())
            fuzz::fail("path_normalize not stable", all);
    }
    strcpy(a.data(), all.c_str());
    path_dos_to_unix(a.data(), a.size());
    path_get_ext(all.c_str());
    path_get_name(all.c_str());
    path_depth(all.c_str());

    // Pattern and text: the input split at its first newline.
    size_t nl = all.find('\n');
    std::string pat = all.substr(0, nl), text = nl == std::string::npos ? "" : all.substr(nl + 1);
    bool mine = pl_glob_match(pat.c_str(), text.c_str(), false, false);
    if (pat.find_first_of("[]\\") == std::string::npos) {
        bool ref = fnmatch(pat.c_str(), text.c_str(), 0) == 0;
        if (mine != ref) fuzz::fail("glob differs from fnmatch", pat + " | " + text);
    }
    std::string esc;
    for (char c : text) {
        if (strchr("*?[]\\|!", c)) esc += '\\';
        esc += c;
    }
    if (!pl_glob_match(esc.c_str(), text.c_str(), false, false))
        fuzz::fail("escaped text does not match itself", esc);
    pl_glob_match_list(text.c_str(), pat.c_str());
    pl_glob_imatch_list(text.c_str(), pat.c_str());
    return 0;
}
