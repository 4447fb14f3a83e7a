// A peer's name as a log line shows it: masked, cut with a mark.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log_name.h"
#include "libpal/utils/url_parser.h"

namespace {

std::string shown(const std::string &name) {
    char out[LOG_NAME_SIZE];
    return log_name_shown(name.c_str(), out);
}

std::string masked(const std::string &name) {
    std::vector<char> out(URL_BUF_SIZE);
    return url_hide_secret(name.c_str(), out.data());
}

TEST(log_name, ShortNamesAreTheMaskedName) {
    for (const std::string name :
         {"", "/tmp/disk.img", "dev://umem_disk?size=64M", "http://user:secret@host/x.img",
          "/srv/donn\xC3\xA9"
          "es.img",
          "file:///a?alg=aes&key=0123456789abcdef", "\\\\.\\PhysicalDrive0"}) {
        EXPECT_EQ(shown(name), masked(name)) << name;
        EXPECT_EQ(shown(name).find("secret"), std::string::npos) << name;
    }
    char out[LOG_NAME_SIZE];
    EXPECT_STREQ(log_name_shown(nullptr, out), "");
}

TEST(log_name, LongNamesAreCutWithAMark) {
    struct row {
        std::string name, head; // the name and the text shown before the mark
    };
    const std::string a255(LOG_NAME_SHOWN - 1, 'a'), a256(LOG_NAME_SHOWN, 'a');
    const std::vector<row> rows = {
        {a256, a256},
        {a256 + "b", a256},
        {std::string(4096, 'x'), std::string(LOG_NAME_SHOWN, 'x')},
        // A character split by the cut is left out whole.
        {a255 + "\xC3\xA9" + "tail", a255},
        {a255.substr(1) + "\xE2\x82\xAC" + "tail", a255.substr(1)},
        // A secret past the cut is masked before the cut, and so never half shown either.
        {"dev://x?size=1M&key=" + std::string(4000, 's'), ""},
    };
    for (const row &r : rows) {
        const std::string s = shown(r.name);
        const std::string mark = "... (" + std::to_string(r.name.size()) + " bytes)";
        if (r.name.size() == LOG_NAME_SHOWN) {
            EXPECT_EQ(s, r.name);
            continue;
        }
        if (!r.head.empty()) {
            EXPECT_EQ(s, r.head + mark) << r.name.size();
        } else {
            EXPECT_EQ(s, masked(r.name)) << s; // short once masked
            EXPECT_EQ(s.find("sss"), std::string::npos);
        }
        EXPECT_LE(s.size(), LOG_NAME_SHOWN + mark.size());
    }
}

} // namespace
