// INI text: a text that loads saves (or the save is refused) to a text that loads back to the
// same sections, keys and values; and saving that again gives the same text.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libconf/ini/dictionary.h"
#include "libconf/ini/iniparser.h"
#include "libpal/env/os_mem.h"

namespace {

// Every entry: the full key ("section<TAB>key", or a section) and its value ("\x01" for none).
std::map<std::string, std::string> entries(const dictionary *d) {
    std::map<std::string, std::string> m;
    for (int32_t i = 0; i < d->size; i++)
        if (d->key[i]) m[d->key[i]] = d->val[i] ? d->val[i] : "\x01";
    return m;
}

// The saved text; false when the save is refused.
bool dump(const dictionary *d, std::string &out) {
    char *t = ini_dump_text(d);
    if (!t) return false;
    out = t;
    os_free(t);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    dictionary *d = iniparser_load_all(reinterpret_cast<const char *>(data), size);
    if (!d) return 0;
    std::string text, again;
    if (!dump(d, text)) { // refused: an entry would not read back
        ini_dict_free(d);
        return 0;
    }
    dictionary *back = iniparser_load_all(text.data(), text.size());
    if (!back) fuzz::fail("saved text does not load", text);
    if (entries(d) != entries(back)) fuzz::fail("entries differ after save and load", text);
    if (!dump(back, again) || again != text) fuzz::fail("second save differs", text);
    ini_dict_free(back);
    ini_dict_free(d);
    return 0;
}
