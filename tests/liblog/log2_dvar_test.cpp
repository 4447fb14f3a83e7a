// The logger's "log.level" setting in a shell registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_dvar.h"
#include "libpal/env/os_mem.h"
#include "libpal/value/dvar.h"

TEST(Log2Dvar, RegisterSetGet) {
    dvar_mgr *m = dvar_mgr_new();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(log2_add_dvar(m), 0);
    // Registering a second time on the same registry returns -1, so the setting is added only once
    // per manager.
    EXPECT_EQ(log2_add_dvar(m), -1); // once
    // The process logger's level is saved here and restored before the registry is freed, so later
    // tests start from it.
    int32_t old = log2_get_level(nullptr);

    char err[DVAR_ERR_SIZE] = "";
    EXPECT_EQ(dvar_mgr_set(m, "log.level", "warn", err), 0);
    // Setting "warn" through the registry changes the process logger itself (nullptr context) to
    // level 4.
    EXPECT_EQ(log2_get_level(nullptr), 4);
    char out[DVAR_OUT_SIZE];
    EXPECT_EQ(log2_dvar_get(out), 0);
    EXPECT_STREQ(out, "warn");

    // An unknown name fails with -1, writes the rejected text into err, and leaves the level at 4.
    EXPECT_EQ(dvar_mgr_set(m, "log.level", "loud", err), -1);
    EXPECT_STREQ(err, "invalid param [loud]\n");
    EXPECT_EQ(log2_get_level(nullptr), 4);

    char *help = dvar_mgr_help(m);
    EXPECT_STREQ(help,
                 "set log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n");
    // The help, JSON and list texts come back allocated and each is released with os_free.
    os_free(help);
    char *json = dvar_mgr_list_json(m);
    EXPECT_STREQ(json,
                 "[{\"desc\":\"Set log output level\",\"name\":\"log.level\",\"value\":\"warn\","
                 "\"type\":\"enum\",\"range\":\"verb/dbg/info/noti/warn/err/crit\"} ]");
    os_free(json);
    char *list = dvar_mgr_list(m);
    EXPECT_STREQ(list, "log.level=warn\n");
    os_free(list);

    log2_set_level(nullptr, old);
    dvar_mgr_free(m);
}
