#include <gtest/gtest.h>

#include "libpal/hash/crc.h"

// The CRC-16/UMTS check value 0xFEE8, kept in byte-swapped form.
TEST(Crc16, CheckValue) { EXPECT_EQ(hash_crc16("123456789", 9, 0), 0xE8FEu); }
