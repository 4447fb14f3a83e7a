// The fixed message table behind verr2str.
#pragma once

#include "libpal/comm/verr.h"

struct verr_row {
    const char *msg;
    verr code;
};

extern const verr_row verr_msg_table[]; // closed by a row whose msg is NULL
extern const size_t verr_msg_table_rows;
