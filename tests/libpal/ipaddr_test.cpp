// Socket addresses: parsers checked against python3's ipaddress module, with the intended
// differences as explicit rows; printing, comparison and family conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libpal/network/ipaddr.h"
#include "libpal/str_test_log.h"

namespace {

// Runs python3 once over all texts; "OK <exploded>" or "ERR" per text.
std::map<std::string, std::string> python_parse(const std::vector<std::string> &texts, bool v6) {
    // Every text is written on its own line of one temp file, so the script starts once for the
    // whole table instead of once per row.
    char path[] = "/tmp/ipaddr_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string all;
    for (auto &t : texts)
        all += t + "\n";
    EXPECT_EQ(write(fd, all.data(), all.size()), (ssize_t)all.size());
    close(fd);
    std::string cmd = std::string("python3 -c '\n"
                                  "import ipaddress, sys\n"
                                  "for line in open(sys.argv[1]):\n"
                                  "    t = line.rstrip(\"\\n\")\n"
                                  "    try:\n"
                                  "        a = ipaddress.") +
                      (v6 ? "IPv6Address" : "IPv4Address") +
                      "(t)\n"
                      "        print(\"OK\", a.exploded)\n"
                      "    except Exception:\n"
                      "        print(\"ERR\")\n"
                      "' " +
                      path;
    // Output lines are paired with inputs by position, so a text containing a newline would shift
    // every later pairing. Duplicate texts collapse into one map entry.
    std::map<std::string, std::string> out;
    std::istringstream in(test_util::run(cmd));
    size_t i = 0;
    for (std::string s; i < texts.size() && std::getline(in, s);)
        out[texts[i++]] = s;
    unlink(path);
    // Fewer output lines than texts means the script failed partway through, and the missing rows
    // would otherwise read as the empty string.
    EXPECT_EQ(i, texts.size());
    return out;
}

// One table row. The expected Python verdict is ours, flipped when differs is set.
struct v4_row {
    const char *text;
    bool ours;    // our parser accepts
    bool differs; // python decides the other way on purpose
};

const v4_row v4_rows[] = {
    {"10.1.2.3", true, false},
    {"0.0.0.0", true, false},
    {"255.255.255.255", true, false},
    {"256.1.1.1", false, false},
    {"1.2.3", false, false},
    {"1.2.3.4.5", false, false},
    {"1.2.3.4 ", false, false},
    {" 1.2.3.4", false, false},
    {"4294967297.1.1.1", false, false}, // would wrap to 1 in 32 bits
    {"1.2.3.4294967553", false, false},
    {"a.b.c.d", false, false},
    {"", false, false},
    {"1.2.3.-4", false, false},
    // Intended: empty parts count as 0 and leading zeros are plain decimal.
    {"1..2.3", true, true},
    {"1.2.3.", true, true},
    {"01.2.3.4", true, true},
    {"...", true, true},
};

TEST(ipaddr, ipv4_parse_matches_python) {
    std::vector<std::string> texts;
    for (auto &r : v4_rows)
        texts.push_back(r.text);
    auto py = python_parse(texts, false);
    for (auto &r : v4_rows) {
        SCOPED_TRACE(r.text);
        os_ipv4 a;
        bool ok = os_ipv4_cstr_set(&a, r.text);
        EXPECT_EQ(ok, r.ours);
        // A prefix test: true only when the line starts with "OK", meaning Python accepted the
        // text.
        bool py_ok = py[r.text].rfind("OK", 0) == 0;
        // Checks that each deliberate difference still differs, so an accidental agreement with
        // Python fails too.
        EXPECT_EQ(py_ok, r.differs ? !r.ours : r.ours);
        if (ok && py_ok) {
            char buf[OS_IPV4_CSTR_MAXN];
            ASSERT_NE(os_ipv4_cstr(&a, buf, sizeof(buf)), nullptr);
            // Only when both sides accept are the printed forms compared. Python's exploded form
            // for IPv4 is plain dotted decimal, so this checks os_ipv4_cstr's output digit by
            // digit.
            EXPECT_EQ("OK " + std::string(buf), py[r.text]);
        }
    }
    os_ipv4 a;
    // Traces the intended empty-part rule: "1..2.3" gives the four octets 1, 0, 2, 3.
    ASSERT_TRUE(os_ipv4_cstr_set(&a, "1..2.3"));
    EXPECT_EQ(a.addr[0], 1);
    EXPECT_EQ(a.addr[1], 0);
    EXPECT_EQ(a.addr[2], 2);
    EXPECT_EQ(a.addr[3], 3);
}

struct v6_row {
    const char *text;
    bool ours;
    bool differs;
    uint32_t scope; // expected scope id when accepted
};

const v6_row v6_rows[] = {
    {"::1", true, false, 0},
    {"::", true, false, 0},
    {"2001:db8::1", true, false, 0},
    {"2001:DB8:0:0:0:0:0:1", true, false, 0},
    {"1:2:3:4:5:6:7:8", true, false, 0},
    {"::2:3:4:5:6:7", true, false, 0},
    {"1::3:4:5:6:7:8", true, false, 0},
    {"1:2:3:4:5:6::", true, false, 0},
    {"0001:0002::0003", true, false, 0},
    {"::ffff:192.0.2.1", true, false, 0},
    {"::192.0.2.1", true, false, 0},
    {"12345::1", false, false, 0},
    {"1::12345", false, false, 0},
    {"1:::2", false, false, 0},
    {"1::2::3", false, false, 0},
    {":1:2:3:4:5:6:7", false, false, 0},
    {"1:2:3:4:5:6:7", false, false, 0},
    {"1:2:3:4:5:6:7:8:9", false, false, 0},
    {"g::1", false, false, 0},
    {"1:2", false, false, 0},
    {"", false, false, 0},
    // Intended: "::" stands for at least two groups at either end.
    {"::2:3:4:5:6:7:8", false, true, 0},
    {"1:2:3:4:5:6:7::", false, true, 0},
    // Intended: a lone trailing ':' after seven groups is a last group of 0.
    {"1:2:3:4:5:6:7:", true, true, 0},
    // Intended: IPv4 text inside a general group list is not read.
    {"1:2:3:4:5:6:1.2.3.4", false, true, 0},
};

TEST(ipaddr, ipv6_parse_matches_python) {
    std::vector<std::string> texts;
    for (auto &r : v6_rows)
        texts.push_back(r.text);
    auto py = python_parse(texts, true);
    for (auto &r : v6_rows) {
        SCOPED_TRACE(r.text);
        // Zero-initialised so a row that fails to parse leaves a known value.
        os_ipv6 a{};
        bool ok = os_ipv6_cstr_set(&a, r.text);
        EXPECT_EQ(ok, r.ours);
        // The validity check must agree with the full parse on every row.
        EXPECT_EQ(os_ipv6_cstr_is_valid(r.text), r.ours);
        bool py_ok = py[r.text].rfind("OK", 0) == 0;
        EXPECT_EQ(py_ok, r.differs ? !r.ours : r.ours);
        if (ok && py_ok) {
            char buf[OS_IPV6_CSTR_MAXN];
            ASSERT_NE(os_ipv6_cstr(&a, buf, sizeof(buf)), nullptr);
            // os_ipv6_cstr prints all eight groups as four hex digits, the same form as Python's
            // exploded, so "::1" compares as 0000:…:0001.
            EXPECT_EQ("OK " + std::string(buf), py[r.text]);
        }
    }
}

TEST(ipaddr, ipv6_scope_and_failure_leaves_output) {
    os_ipv6 a{};
    // The number after '%' becomes scope_id.
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "fe80::1%2"));
    EXPECT_EQ(a.scope_id, 2u);
    char buf[OS_IPV6_CSTR_MAXN];
    // For a link-local fe80 address the scope is printed after the exploded text.
    EXPECT_STREQ(os_ipv6_cstr(&a, buf, sizeof(buf)), "fe80:0000:0000:0000:0000:0000:0000:0001%2");
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "2001:db8::1%2"));
    EXPECT_EQ(a.scope_id, 2u);
    // The scope is stored for 2001:db8::1 but not printed, so printing shows the scope only for
    // the fe80 case here.
    EXPECT_STREQ(os_ipv6_cstr(&a, buf, sizeof(buf)), "2001:0db8:0000:0000:0000:0000:0000:0001");
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "fe80::1%eth0"));
    // A non-numeric scope name parses but leaves scope_id at 0.
    EXPECT_EQ(a.scope_id, 0u);
    // A bad group still fails when a scope follows, and so does an empty scope after '%'.
    EXPECT_FALSE(os_ipv6_cstr_set(&a, "fe80::12345%1"));
    EXPECT_FALSE(os_ipv6_cstr_set(&a, "fe80::1%"));
    // A failed parse leaves the output as it was.
    os_ipv6 before = a;
    EXPECT_FALSE(os_ipv6_cstr_set(&a, "1::2::3"));
    // Bytewise compare of the whole struct, including scope_id and any padding, against the copy
    // taken before the failed parse.
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "1:2:3:4:5:6:7:"));
    // The seventh group 7 sits in bytes 12-13, high byte first, so addr[13] is 7. The implied
    // eighth group fills bytes 14-15 with 0.
    EXPECT_EQ(a.addr[15], 0);
    EXPECT_EQ(a.addr[13], 7);
    // The call returns nullptr for a 59-byte buffer even though the exploded text here is 39
    // characters.
    EXPECT_EQ(os_ipv6_cstr(&a, buf, 59), nullptr);
}

TEST(ipaddr, print_records) {
    os_ipaddr a{};
    char buf[OS_IPADDR_CSTR_MAXN];
    ASSERT_TRUE(os_ipaddr_set(&a, "10.1.2.3", 8080, OS_IPADDR_FAMILY_IPV4));
    // With a port, IPv4 prints as "addr:port". The noport and ip variants drop the port.
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof(buf)), "10.1.2.3:8080");
    EXPECT_STREQ(os_ipaddr_cstr_noport(&a, buf, sizeof(buf)), "10.1.2.3");
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof(buf)), "10.1.2.3");
    ASSERT_TRUE(os_ipaddr_set(&a, "::1", 80, OS_IPADDR_FAMILY_IPV6));
    // IPv6 with a port is bracketed, so the port colon can't be confused with group colons.
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof(buf)),
                 "[0000:0000:0000:0000:0000:0000:0000:0001]:80");
    EXPECT_STREQ(os_ipaddr_cstr_noport(&a, buf, sizeof(buf)),
                 "[0000:0000:0000:0000:0000:0000:0000:0001]");
    os_ipaddr_clear(&a);
    // A cleared record prints as IPv4 any with port 0.
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof(buf)), "0.0.0.0:0");
    {
        // Collects log output inside this block, so the test can see the size check that refused
        // the one-byte-short buffer.
        str_test::log_capture cap;
        EXPECT_EQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN - 1), nullptr);
        EXPECT_TRUE(cap.any_contains("ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN"));
    }
    // Without address the bare text follows the family.
    os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_IPV6);
    // With no address set, IPv6 prints in compressed form "::", unlike the exploded form printed
    // once an address is set.
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof(buf)), "::");
    os_ipaddr_clear(&a);
    os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_IPV4);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof(buf)), "0.0.0.0");

    // Sized past the Unix path limit, because the IP-sized buf is too short for a Unix record.
    char ubuf[OS_UNIXADDR_CSTR_MAXN + 8];
    ASSERT_TRUE(os_ipaddr_set(&a, "/tmp/a:b.sock", 99, OS_IPADDR_FAMILY_UNIX));
    // A Unix record has no port: the 99 passed in is dropped and reads back as 0.
    EXPECT_EQ(os_ipaddr_port(&a), 0);
    EXPECT_STREQ(os_ipaddr_cstr(&a, ubuf, sizeof(ubuf)), "/tmp/a:b.sock");
    EXPECT_STREQ(os_ipaddr_cstr_noport(&a, ubuf, sizeof(ubuf)), "/tmp/a:b.sock");
    EXPECT_EQ(os_ipaddr_cstr(&a, buf, sizeof(buf)), nullptr); // a path needs 108 bytes
}

TEST(ipaddr, parse_families_and_validation) {
    os_ipaddr a{};
    // Family NONE lets the parser pick IPv4 or IPv6 from the text itself.
    ASSERT_TRUE(os_ipaddr_ip_cstr_set(&a, "::1", OS_IPADDR_FAMILY_NONE));
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV6);
    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&a));
    ASSERT_TRUE(os_ipaddr_ip_cstr_set(&a, "127.0.0.1", OS_IPADDR_FAMILY_NONE));
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV4);
    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&a));
    os_ipaddr before = a;
    EXPECT_FALSE(os_ipaddr_ip_cstr_set(&a, "1.2.3.4.5", OS_IPADDR_FAMILY_NONE));
    // A failed parse leaves the whole record unchanged, byte for byte.
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
    // A null record turns the call into a pure check: it reports validity for the given family and
    // stores nothing.
    EXPECT_TRUE(os_ipaddr_ip_cstr_set(nullptr, "1.2.3.4", OS_IPADDR_FAMILY_IPV4));
    EXPECT_FALSE(os_ipaddr_ip_cstr_set(nullptr, "1.2.3", OS_IPADDR_FAMILY_IPV4));
    // A NULL text removes the address and sets the family.
    EXPECT_TRUE(os_ipaddr_ip_cstr_set(&a, nullptr, OS_IPADDR_FAMILY_IPV6));
    EXPECT_TRUE(os_ipaddr_is_empty(&a));
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV6);
    EXPECT_TRUE(os_ipaddr_ip_is_any(&a));

    // 107 path bytes plus the terminator fit the 108-byte limit. 108 bytes leave no room for the
    // terminator and are refused.
    std::string p107(107, 'p'), p108(108, 'p');
    EXPECT_TRUE(os_ipaddr_ip_cstr_set(&a, p107.c_str(), OS_IPADDR_FAMILY_UNIX));
    EXPECT_FALSE(os_ipaddr_ip_cstr_set(&a, p108.c_str(), OS_IPADDR_FAMILY_UNIX));
    // The true flag asks for an abstract Unix address, which os_unixaddr_is_abstract then reports.
    EXPECT_TRUE(os_ipaddr_unix_set_cstr(&a, "abs", true));
    ASSERT_NE(os_ipaddr_unix(&a), nullptr);
    EXPECT_TRUE(os_unixaddr_is_abstract(os_ipaddr_unix(&a)));

    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    os_ipaddr_port_set(&a, 7);
    // Setting raw bytes keeps the port set just before, 7.
    EXPECT_TRUE(os_ipaddr_bin_set(&a, v6, 16, OS_IPADDR_FAMILY_IPV6));
    EXPECT_EQ(os_ipaddr_port(&a), 7);
    // The byte count must match the family: 4 bytes are refused for IPv6 but accepted for IPv4,
    // which takes the first 4 bytes of v6.
    EXPECT_FALSE(os_ipaddr_bin_set(&a, v6, 4, OS_IPADDR_FAMILY_IPV6));
    EXPECT_TRUE(os_ipaddr_bin_set(&a, v6, 4, OS_IPADDR_FAMILY_IPV4));
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV4);
}

TEST(ipaddr, mapped_compare_and_conversion) {
    os_ipaddr m{}, v4{};
    ASSERT_TRUE(os_ipaddr_set(&m, "::ffff:192.0.2.1", 443, OS_IPADDR_FAMILY_IPV6));
    ASSERT_TRUE(os_ipaddr_set(&v4, "192.0.2.1", 443, OS_IPADDR_FAMILY_IPV4));
    // A v4-mapped IPv6 address equals the same IPv4 address with the same port, in either argument
    // order.
    EXPECT_TRUE(os_ipaddr_is_equal(&m, &v4));
    EXPECT_TRUE(os_ipaddr_is_equal(&v4, &m));
    os_ipaddr_port_set(&v4, 444);
    EXPECT_FALSE(os_ipaddr_is_equal(&m, &v4));
    // With ports 443 and 444 the full compare fails, but the IP-only compare still matches.
    EXPECT_TRUE(os_ipaddr_ip_is_equal(&m, &v4));
    // Asking for the IPv4 view of a mapped address converts the record in place: its family
    // becomes IPv4 and the last octet is 1.
    os_ipv4 *p4 = os_ipaddr_ipv4(&m);
    ASSERT_NE(p4, nullptr);
    EXPECT_EQ(os_ipaddr_family(&m), OS_IPADDR_FAMILY_IPV4);
    EXPECT_EQ(p4->addr[3], 1);
    // Asking for the IPv6 view converts it back to the mapped form and the family returns to IPv6.
    os_ipv6 *p6 = os_ipaddr_ipv6(&m);
    ASSERT_NE(p6, nullptr);
    EXPECT_TRUE(os_ipv6_is_v4mapped(p6));
    EXPECT_EQ(os_ipaddr_family(&m), OS_IPADDR_FAMILY_IPV6);

    os_ipaddr g{};
    ASSERT_TRUE(os_ipaddr_set(&g, "2001:db8::5", 1, OS_IPADDR_FAMILY_IPV6));
    // An address that is not v4-mapped has no IPv4 view, so the call returns nullptr.
    EXPECT_EQ(os_ipaddr_ipv4(&g), nullptr);
    os_ipaddr_family_set(&v4, OS_IPADDR_FAMILY_IPV6);
    // Switching an IPv4 record's family to IPv6 stores the address in mapped form.
    EXPECT_TRUE(os_ipv6_is_v4mapped(&v4.ipv6));

    os_ipaddr l1{}, l2{};
    ASSERT_TRUE(os_ipaddr_set(&l1, "fe80::1%1", 5, OS_IPADDR_FAMILY_IPV6));
    ASSERT_TRUE(os_ipaddr_set(&l2, "fe80::1%2", 5, OS_IPADDR_FAMILY_IPV6));
    // The only difference is the scope: 1 versus 2 makes the link-local pair unequal, while the
    // 2001:db8::1 pair below with the same scopes compares equal.
    EXPECT_FALSE(os_ipaddr_is_equal(&l1, &l2));
    ASSERT_TRUE(os_ipaddr_set(&l1, "2001:db8::1%1", 5, OS_IPADDR_FAMILY_IPV6));
    ASSERT_TRUE(os_ipaddr_set(&l2, "2001:db8::1%2", 5, OS_IPADDR_FAMILY_IPV6));
    EXPECT_TRUE(os_ipaddr_is_equal(&l1, &l2));

    os_ipaddr e1{}, e2{};
    // Two empty records are IP-equal. An empty record against a set one, or a Unix record against
    // an IP one, is not.
    EXPECT_TRUE(os_ipaddr_ip_is_equal(&e1, &e2));
    EXPECT_FALSE(os_ipaddr_ip_is_equal(&e1, &l1));
    os_ipaddr u{};
    os_ipaddr_unix_set_cstr(&u, "/x", false);
    EXPECT_FALSE(os_ipaddr_ip_is_equal(&u, &l1));

    // Copying an address-less source keeps the destination's present mark.
    os_ipaddr src{};
    os_ipaddr_port_set(&src, 99);
    os_ipaddr_copy(&l1, &src);
    EXPECT_EQ(os_ipaddr_port(&l1), 99);
    EXPECT_FALSE(os_ipaddr_is_empty(&l1));
    // Family 0 from the address-less source is copied along with its port.
    EXPECT_EQ(os_ipaddr_family(&l1), 0);
    os_ipaddr_copy(&l1, &v4);
    EXPECT_TRUE(os_ipaddr_is_equal(&l1, &v4));
}

TEST(ipaddr, members_and_match) {
    os_ipv6 a{};
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "ff02::1"));
    // ff02::1 is both link-local multicast and multicast.
    EXPECT_TRUE(os_ipv6_is_mc_linklocal(&a));
    EXPECT_TRUE(os_ipv6_is_multicast(&a));
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "fec0::1"));
    // fec0::/10 is site-local. febf sits at the top of fe80::/10, so it is still link-local.
    EXPECT_TRUE(os_ipv6_is_sitelocal(&a));
    EXPECT_FALSE(os_ipv6_is_linklocal(&a));
    ASSERT_TRUE(os_ipv6_cstr_set(&a, "febf::1"));
    EXPECT_TRUE(os_ipv6_is_linklocal(&a));

    // Returns 1 when the third address is inside network/mask, 0 when outside, and -1 when it
    // can't be parsed or is null.
    EXPECT_EQ(os_ipv4_match("192.168.1.0", "255.255.255.0", "192.168.1.77"), 1);
    EXPECT_EQ(os_ipv4_match("192.168.1.0", "255.255.255.0", "192.168.2.77"), 0);
    EXPECT_EQ(os_ipv4_match("192.168.1.0", "255.255.255.0", "4294967297.1.1.1"), -1);
    EXPECT_EQ(os_ipv4_match("192.168.1.0", "255.255.255.0", nullptr), -1);
    EXPECT_TRUE(os_ipv4_cstr_is_valid("1.2.3.4"));
    // A trailing space fails the check, the same as in the parse table.
    EXPECT_FALSE(os_ipv4_cstr_is_valid("1.2.3.4 "));
}

} // namespace
