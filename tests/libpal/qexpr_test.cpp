// Rule expressions: the rule language, directives and includes, the filter and the dump.
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libpal/basic/pl_map.h"
#include "libpal/env/os_mem.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/var_check.h"

namespace {

// A record of named variables for the filter's callback.
struct record {
    // Values reported to the filter as QEXPR_TYPE_U8, though the full 64-bit number is passed.
    std::map<std::string, uint64_t> nums;
    std::map<std::string, std::string> texts;
};

// Lookup callback for qexpr_filter_drop: texts are searched before nums, so a name in both is
// reported as a string. The string pointer refers into the map and stays valid only while the
// record lives. An unknown name returns -1, which the filter tests treat as a rule that cannot be
// evaluated.
int32_t record_var(const char *name, qexpr_value *out, void *user) {
    auto *r = static_cast<record *>(user);
    if (auto it = r->texts.find(name); it != r->texts.end()) {
        out->type = QEXPR_TYPE_STR;
        out->v.str = it->second.c_str();
        return 0;
    }
    if (auto it = r->nums.find(name); it != r->nums.end()) {
        out->type = QEXPR_TYPE_U8;
        out->v.num = it->second;
        return 0;
    }
    return -1;
}

// Owns one qexpr built without a variable table, so every value comes from the record_var
// callback; the destructor frees it.
struct rules {
    qexpr *q = qexpr_new(nullptr);
    char err[QEXPR_ERR_SIZE] = {0};
    ~rules() { qexpr_free(q); }
    int set(const std::string &text) { return qexpr_set_rules(q, text.c_str(), err); }
    // Copies the library-allocated dump and releases it with os_free; a null dump reads as an
    // empty string.
    std::string dump() {
        char *d = qexpr_dump_rules_str(q);
        std::string s = d ? d : "";
        os_free(d);
        return s;
    }
    // Returns the filter verdict as the tests use it: 1 drops the record, 0 keeps it.
    int drop(record &r) { return qexpr_filter_drop(q, record_var, &r); }
};

} // namespace

TEST(Qexpr, OperatorTable) {
    // Each negated name sits one code above its positive form, and the codes leave gaps (4 and 5
    // are unused between != and <).
    const char *names[] = {"findhex",   "!findhex", "==",         "!=",          "<",
                           ">",         "<=",       ">=",         "find",        "!find",
                           "gfind",     "!gfind",   "startswith", "!startswith", "endswith",
                           "!endswith", "glob",     "!glob",      "match",       "!match"};
    int codes[] = {0, 1, 2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31, 34, 35};
    // Both arrays hold 20 entries; each code must also map back to the same name.
    for (size_t i = 0; i < 20; i++) {
        EXPECT_EQ(qexpr_op_code(names[i]), codes[i]) << names[i];
        EXPECT_STREQ(qexpr_op_name(codes[i]), names[i]);
    }
    // An unknown operator name returns -1.
    EXPECT_EQ(qexpr_op_code("=~"), -1);
}

TEST(Qexpr, LoadAndDump) {
    rules r;
    // The comment line is skipped, so 2 rules load; in the dump a kept rule is indented by one
    // space and a drop rule is prefixed with "! ".
    ASSERT_EQ(r.set("level >= 4\n# a comment line\n!msg find \"disk full\"\n"), 0) << r.err;
    EXPECT_EQ(qexpr_rule_count(r.q), 2);
    EXPECT_EQ(r.dump(), "# rule_mode=or\n#main----------------------\n"
                        " level >= 4\n! msg find \"disk full\"\n#end-----------------------\n");
    // The dump parses back to itself.
    rules again;
    // Parsing the dump again gives the same dump and the same hash, so the dump format is its own
    // input.
    ASSERT_EQ(again.set(r.dump()), 0) << again.err;
    EXPECT_EQ(again.dump(), r.dump());
    EXPECT_EQ(qexpr_hash(r.q), qexpr_hash(again.q));
}

TEST(Qexpr, HashIsCrc64OfTheDump) {
    rules r;
    // ';' separates two rules on one line, and '~' marks the second one disabled.
    ASSERT_EQ(r.set("@ rule_mode and\nlevel<3; ~tag == net\n"), 0) << r.err;
    std::string d = r.dump();
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", (unsigned long long)qexpr_hash(r.q));
    // The reference is crcmod's CRC with the given polynomial, reflected, initial value 0 and no
    // final xor, run over the dump bytes; rtrim removes Python's newline, and both sides print
    // lowercase hex without leading zeros.
    std::string want = test_util::rtrim(test_util::run(
        test_util::python() + " -c " +
        test_util::shq("import crcmod,sys\n"
                       "f=crcmod.mkCrcFun(0x1AD93D23594C935A9,initCrc=0,rev=True,xorOut=0)\n"
                       "print('%x'%f(sys.argv[1].encode()))") +
        " " + test_util::shq(d)));
    EXPECT_EQ(hex, want);
    // A disabled rule dumps as "~" plus two spaces, and the directive reappears as the rule_mode
    // header.
    EXPECT_NE(d.find("~  tag == net\n"), std::string::npos) << d;
    EXPECT_NE(d.find("# rule_mode=and\n"), std::string::npos) << d;
}

TEST(Qexpr, ParseErrors) {
    struct {
        const char *text;
        const char *err;
    } cases[] = {
        {"level >= 4\nmsg contains x\n", "2:0 opcode=[contains] Unsupported"},
        {"level >= 4\n  9abc == 1\n",
         "2:3 [9-0x39] error: Var must start with letter or underscore"},
        {"~ 9abc == 1", "1:3 [9-0x39] error:  ban_cmd character cannot appear"},
        {"lev$el == 1", "1:4 [$-0x24] syntax error=2"},
        {"level $ 1", "1:7 [$-0x24] syntax error=3"},
        {"level ==$ 1", "1:9 [$-0x24] syntax error=4"},
        {"level ==\n1", "1:9 [\n-0x a] syntax error=5"},
        {"msg find \"a b\" x", "1:16 [x-0x78] syntax error=6"},
        {"level == ", "1:0 mode=6 Incomplete expression error"},
        {"level", "1:0 mode=3 Incomplete expression error"},
        {"@ bogus 1", "unsupprot cmd [bogus] error"},
        {"@ rule_mode xor", "rule_mode = xor error, [or and]"},
    };
    // Each case starts from "level == 1", so a failed set can be shown to leave the earlier rules
    // and dump in place.
    for (auto &c : cases) {
        rules r;
        ASSERT_EQ(r.set("level == 1"), 0);
        std::string before = r.dump();
        EXPECT_EQ(r.set(c.text), -1) << c.text;
        EXPECT_STREQ(r.err, c.err) << c.text;
        EXPECT_EQ(r.dump(), before) << "active rules stay on failure: " << c.text;
    }
}

// In "or" mode rules run in order and the first match decides: level 3 matches the keep rule,
// giving 0; with level 6, "disk gone" matches the drop rule, giving 1.
TEST(Qexpr, OrModeFirstMatchDecides) {
    rules r;
    ASSERT_EQ(r.set("level <= 4\n!msg find disk\n"), 0) << r.err;
    record keep_it{{{"level", 3}}, {{"msg", "disk gone"}}};
    EXPECT_EQ(r.drop(keep_it), 0); // the keep rule matched first
    record drop_it{{{"level", 6}}, {{"msg", "disk gone"}}};
    EXPECT_EQ(r.drop(drop_it), 1);
    record neither{{{"level", 6}}, {{"msg", "fine"}}};
    // Neither rule matches, and the last one evaluated was a non-matching drop rule, so the record
    // is kept.
    EXPECT_EQ(r.drop(neither), 0); // the last evaluated rule (drop, not matching) keeps
    record none{};
    // An empty record makes every lookup fail, and "or" mode with nothing evaluated drops it.
    EXPECT_EQ(r.drop(none), 1); // nothing evaluated in "or" mode
}

TEST(Qexpr, AndModeFirstMismatchDecides) {
    rules r;
    // In "and" mode every rule must match to keep a record: tag "pal" fails the second rule and
    // the record is dropped.
    ASSERT_EQ(r.set("@ rule_mode and\nlevel <= 4\ntag == net\n"), 0) << r.err;
    record both{{{"level", 3}}, {{"tag", "net"}}};
    EXPECT_EQ(r.drop(both), 0);
    record one{{{"level", 3}}, {{"tag", "pal"}}};
    EXPECT_EQ(r.drop(one), 1);
    record none{};
    // Here an empty record is kept, the opposite of "or" mode.
    EXPECT_EQ(r.drop(none), 0);
}

TEST(Qexpr, DisabledRulesAndNumbersAtFullWidth) {
    rules r;
    // The '~' rule loads but is shown disabled in the dump.
    ASSERT_EQ(r.set("~level == 3\nlevel < 300\n"), 0) << r.err;
    EXPECT_NE(r.dump().find("~  level == 3\n"), std::string::npos) << r.dump();
    record rec{{{"level", 200}}, {}};
    // 300 does not fit the u8 field but is compared as written.
    EXPECT_EQ(r.drop(rec), 0);
    record rec2{{{"level", 3}}, {}};
    ASSERT_EQ(r.set("~level == 3\n"), 0);
    // Only the disabled rule remains, so qexpr_has_rules is false and, with nothing evaluated in
    // "or" mode, the record is dropped.
    EXPECT_EQ(r.drop(rec2), 1); // the disabled rule is not evaluated
    EXPECT_FALSE(qexpr_has_rules(r.q));
}

TEST(Qexpr, TextOperators) {
    // keep = 1 expects a filter result of 0.
    struct {
        const char *rule;
        const char *msg;
        int keep;
    } cases[] = {
        {"msg find disk", "the disk is full", 1},
        {"msg !find disk", "the disk is full", 0},
        {"msg gfind disk", "the disks are full", 0},
        {"msg gfind disk", "a disk, full", 1},
        {"msg startswith open", "opened", 1},
        {"msg endswith \"ed.\"", "opened.", 1},
        {"msg glob \"x*|op*d\"", "opened", 1},
        {"msg glob \"x*|y*\"", "opened", 0},
        {"msg match \"^op(en)+ed$\"", "opened", 1},
        {"msg == OPENED", "opened", 1}, // case folding without a variable table
        {"msg findhex 6f?65", "opened", 1},
        {"msg findhex 6f??65", "opened", 0},
        {"msg findhex 6f7065", "opened", 1},
        {"msg findhex 6f7066", "opened", 0},
        {"msg < b", "abc", 1},
        {"msg > b", "abc", 0},
        {"msg >= abc", "abc", 1},
    };
    for (auto &c : cases) {
        rules r;
        ASSERT_EQ(r.set(c.rule), 0) << c.rule << ": " << r.err;
        record rec{{}, {{"msg", c.msg}}};
        EXPECT_EQ(r.drop(rec), c.keep ? 0 : 1) << c.rule << " / " << c.msg;
    }
}

TEST(Qexpr, MatchAgreesWithGrep) {
    // grep -E exits with 0 on a match; the case-insensitive pass feeds the uppercased text to
    // expr_operate_str with folding on, and the original text to grep -iE.
    const char *patterns[] = {"^a[0-9]+b", "(foo|bar)baz$", "x{2,3}", "[[:space:]]end"};
    const char *texts[] = {"a12b", "ab", "foobaz", "barbazz", "xxx", "x", "the end", "theend"};
    for (const char *p : patterns) {
        for (const char *t : texts) {
            int st = 0;
            test_util::run(
                "printf '%s\\n' " + test_util::shq(t) + " | grep -qE " + test_util::shq(p), &st);
            EXPECT_EQ(expr_operate_str(t, p, QEXPR_OP_MATCH, false, false), st == 0)
                << p << " / " << t;
            test_util::run(
                "printf '%s\\n' " + test_util::shq(t) + " | grep -qiE " + test_util::shq(p), &st);
            std::string up = t;
            for (char &ch : up)
                ch = (char)toupper((unsigned char)ch);
            EXPECT_EQ(expr_operate_str(up.c_str(), p, QEXPR_OP_MATCH, true, false), st == 0)
                << p << " / " << up;
        }
    }
}

TEST(Qexpr, IncludeOneLevel) {
    test_util::temp_dir dir;
    // nested.rules includes inner.rules in turn, which the second half of the test uses for a
    // second level of include.
    test_util::write_all(dir.file("inner.rules"), "tag == net\n");
    test_util::write_all(dir.file("nested.rules"), "@ include " + dir.file("inner.rules") + "\n");
    rules r;
    // The included rules are dumped under an "#include" marker; level 7 fails the first rule and
    // tag "net" keeps the record.
    ASSERT_EQ(r.set("level <= 3\n@ include " + dir.file("inner.rules") + "\n"), 0) << r.err;
    EXPECT_NE(r.dump().find("#include-------------------\n tag == net\n"), std::string::npos)
        << r.dump();
    record rec{{{"level", 7}}, {{"tag", "net"}}};
    EXPECT_EQ(r.drop(rec), 0); // kept by the included rule

    // A second level of include is refused, and so is a missing file, whose message starts with
    // "include [".
    EXPECT_EQ(r.set("@ include " + dir.file("nested.rules")), -1);
    EXPECT_STREQ(r.err, "Only one level of include is supported");
    EXPECT_EQ(r.set("@ include " + dir.file("missing.rules")), -1);
    EXPECT_EQ(std::string(r.err).rfind("include [", 0), 0u) << r.err;
}

TEST(Qexpr, VariableTableAndExpansion) {
    pl_map *values = pl_map_new_flags(PL_MAP_KEY_STR);
    pl_map *expand = pl_map_new_flags(PL_MAP_KEY_STR);
    qexpr_value level{};
    level.type = QEXPR_TYPE_U32;
    level.v.num = 5;
    pl_map_set(values, "level", &level);
    pl_map_set(expand, "lim", (void *)"5");
    qexpr_vars vars{values, nullptr, expand, 0, 0};
    qexpr *q = qexpr_new(&vars);
    char err[QEXPR_ERR_SIZE];
    // With a variable table, an unknown name is rejected while the rules are parsed rather than at
    // filter time.
    EXPECT_EQ(qexpr_set_rules(q, "nosuch == 1", err), -1);
    EXPECT_STREQ(err, "var [nosuch] does not exist");
    ASSERT_EQ(qexpr_set_rules(q, "level == ${lim}", err), 0) << err;
    // The value of level comes from the table's map, so no callback or record is passed.
    EXPECT_EQ(qexpr_filter_drop(q, nullptr, nullptr), 0); // from the table's value map
    ASSERT_EQ(qexpr_set_rules(q, "level == '${lim}'", err), 0) << err;
    // '${lim}' in single quotes stays literal, so it is not equal to 5 and the record is dropped.
    EXPECT_EQ(qexpr_filter_drop(q, nullptr, nullptr), 1); // single quotes do not expand
    setenv("QEXPR_TEST_VAR", "5", 1);
    // QEXPR_TEST_VAR is not in the expand map, yet it expands from the environment.
    ASSERT_EQ(qexpr_set_rules(q, "level == ${QEXPR_TEST_VAR}", err), 0) << err;
    EXPECT_EQ(qexpr_filter_drop(q, nullptr, nullptr), 0);
    qexpr *c = qexpr_new(&vars);
    // A copy bound to the same table hashes the same as the original.
    ASSERT_EQ(qexpr_copy(c, q), 0);
    EXPECT_EQ(qexpr_hash(c), qexpr_hash(q));
    qexpr_free(c);
    qexpr_free(q);
    pl_map_free(values);
    pl_map_free(expand);
}

TEST(Qexpr, NormalizeAndWalk) {
    char err[QEXPR_ERR_SIZE];
    // Normalizing splits rules at ';', drops the comment after '#', rewrites single quotes as
    // double, and keeps the directive as a body line while the header still says "or".
    char *n = qexpr_normalize("a==1;b find 'x y' # c\n@rule_mode and", err);
    ASSERT_NE(n, nullptr) << err;
    EXPECT_STREQ(n, "# rule_mode=or\n#main----------------------\n a == 1\n b find \"x y\"\n"
                    "@ rule_mode and\n#end-----------------------\n");
    os_free(n);
    EXPECT_EQ(qexpr_check_file("/nonexistent/rules", err), -1);
    EXPECT_STREQ(err, "file open failed");
    rules r;
    ASSERT_EQ(r.set("@rule_mode and\n!x find y"), 0);
    int seen = 0;
    // The callback runs once for the directive (dir set, name "rule_mode", op 0) and once for the
    // '!' rule (FIND, QEXPR_DROP), so seen must end at 2.
    qexpr_walk(
        r.q,
        [](uint8_t en, bool dir, const char *name, int32_t op, const char *v, int32_t kind,
           void *u) {
            (*static_cast<int *>(u))++;
            if (dir) {
                EXPECT_STREQ(name, "rule_mode");
                EXPECT_EQ(op, 0);
            } else {
                EXPECT_EQ(op, QEXPR_OP_FIND);
                EXPECT_EQ(kind, QEXPR_DROP);
            }
        },
        &seen);
    EXPECT_EQ(seen, 2);
}

TEST(Qexpr, VarIntCheck) {
    test_util::log_capture cap;
    // Arguments are value, name, min, max and fix: 70000 exceeds 65535, so 10809 is returned and
    // logged.
    EXPECT_EQ(var_int_check(70000, "port", 1, 65535, 10809), 10809);
    EXPECT_TRUE(cap.has_text("[port]=70000 > max=65535 fix=10809"));
    // 0 lies within the range 0..0 and is returned unchanged.
    EXPECT_EQ(var_int_check(0, "n", 0, 0, 5), 0);
    cap.clear();
    // With a null name and min above max, the fix 7 is returned and nothing is logged.
    EXPECT_EQ(var_int_check(3, nullptr, 5, 0, 7), 7);
    EXPECT_EQ(cap.count(), 0u);
    // -1 is below min 0, so the fix 5 is returned with a log line.
    EXPECT_EQ(var_int_check(-1, "n", 0, 0, 5), 5);
    EXPECT_TRUE(cap.has_text("[n]=-1 < min=0 fix=5"));
}
