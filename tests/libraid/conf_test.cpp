// RAID projects: writing and reading raw and md projects.
#include <gtest/gtest.h>
#include <string>

#include "common/test_util.h"
#include "libconf/conf/conf.h"
#include "libraid/libraid.h"
#include "libraid/raid_mem_ops.h"

namespace {

using raid_test::cfg_holder;
using test_util::temp_dir;

// Builds a vector from the given paths. The caller releases it with str_vector_free once the save
// call has returned.
str_vector *list(const std::vector<std::string> &v) {
    str_vector *s = str_vector_new(STR_VECTOR_OWN);
    for (const auto &x : v)
        str_vector_push_back(s, x.c_str());
    return s;
}

// Members inside the project directory are saved relative to it (a.img, sub/c.img), while the
// outside path stays absolute. Loading maps raid5_la to level 5, layout 0, "64K" to 65536, and the
// work directory to the project's folder.
TEST(RaidConf, RawProjectRoundTrip) {
    temp_dir d;
    std::string prj = d.file("set.ini");
    str_vector *m = list({d.file("a.img"), "/other/b.img", d.file("sub/c.img")});
    verr_info e{};
    // On failure e.msg holds the reason, which is printed with the assertion.
    ASSERT_EQ(raid_save_raw_conf(prj.c_str(), "raid5_la", "64K", m, &e), 0) << e.msg;
    str_vector_free(m);
    // The file as another INI reader sees it (the writer starts it with a UTF-8 mark).
    EXPECT_EQ(
        test_util::rtrim(test_util::run(
            test_util::python() + " -c " +
            test_util::shq("import configparser,sys\nc=configparser.ConfigParser()\n"
                           "c.read(sys.argv[1], encoding='utf-8-sig')\n"
                           "print(c['base']['type'], c['raid_conf']['type'], "
                           "c['raid_conf']['chunk'], c['raid_dlist']['0'], c['raid_dlist']['2'])") +
            " " + test_util::shq(prj))),
        "raid_raw raid5_la 64K a.img sub/c.img");
    // cfg_holder owns the loaded configuration and gives its error text.
    cfg_holder h;
    ASSERT_EQ(raid_load_conf(prj.c_str(), "raid_raw", &h.cfg), 0) << h.error();
    EXPECT_EQ(h.cfg.type, RAID_TYPE_RAW);
    EXPECT_EQ(h.cfg.chunk, 65536);
    EXPECT_EQ(h.cfg.level, 5);
    EXPECT_EQ(h.cfg.layout, 0);
    EXPECT_STREQ(h.cfg.work_dir, d.path().c_str());
    ASSERT_NE(h.cfg.disk_list, nullptr);
    ASSERT_EQ(h.cfg.disk_list->count, 3u);
    EXPECT_STREQ(h.cfg.disk_list->items[0], "a.img");
    EXPECT_STREQ(h.cfg.disk_list->items[1], "/other/b.img");
    EXPECT_STREQ(h.cfg.disk_list->items[2], "sub/c.img");
}

TEST(RaidConf, MdadmProjectAndTypeCheck) {
    temp_dir d;
    std::string prj = d.file("md.ini");
    str_vector *m = list({d.file("x.img"), d.file("y.img")});
    ASSERT_EQ(raid_save_mdadm_conf(prj.c_str(), m, nullptr), 0);
    str_vector_free(m);
    cfg_holder h;
    ASSERT_EQ(raid_load_conf(prj.c_str(), "raid_mdadm", &h.cfg), 0);
    EXPECT_EQ(h.cfg.type, RAID_TYPE_MDADM);
    ASSERT_EQ(h.cfg.disk_list->count, 2u);
    cfg_holder h2;
    // Loading with the wrong expected type returns -2, and the message names the type the file
    // actually holds.
    EXPECT_EQ(raid_load_conf(prj.c_str(), "raid_raw", &h2.cfg), -2);
    EXPECT_EQ(h2.error(), "Unsupported type=[raid_mdadm]");
}

TEST(RaidConf, DefaultsAndErrors) {
    temp_dir d;
    std::string prj = d.file("p.ini");
    test_util::write_all(prj, "[base]\ntype=raid_raw\n[raid_conf]\ntype=RAID6_Right-Asymmetric\n"
                              "[raid_dlist]\n0=a\n1=b\n");
    cfg_holder h;
    ASSERT_EQ(raid_load_conf(prj.c_str(), "raid_raw", &h.cfg), 0) << h.error();
    // With no chunk entry the default is 524288, and the mixed-case type spelling resolves to
    // level 6, layout 1.
    EXPECT_EQ(h.cfg.chunk, 524288);
    EXPECT_EQ(h.cfg.level, 6);
    EXPECT_EQ(h.cfg.layout, 1);

    test_util::write_all(prj, "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid9\n");
    cfg_holder h2;
    // An unknown RAID option fails with -1 and is quoted in the message.
    EXPECT_EQ(raid_load_conf(prj.c_str(), "raid_raw", &h2.cfg), -1);
    EXPECT_EQ(h2.error(), "invalid raid option: [raid9]");

    conf_ctx *c = conf_load_str("[base]\ntype=weird\n", 0);
    ASSERT_NE(c, nullptr);
    cfg_holder h3;
    EXPECT_EQ(raid_init_type_conf(c, "rel.ini", "weird", &h3.cfg), -1);
    EXPECT_EQ(h3.error(), "unknown raid type [weird]");
    // After an unknown type the work directory is left empty.
    EXPECT_STREQ(h3.cfg.work_dir, "");
    conf_free(c);

    cfg_holder h4;
    // A project file that does not exist also fails with -1.
    EXPECT_EQ(raid_load_conf(d.file("missing.ini").c_str(), "raid_raw", &h4.cfg), -1);
}

} // namespace
