/*
 * Tests the serial-port wrappers over a pseudo-terminal pair. The fixture opens a pty, opens its
 * slave name at 9600 with os_serial_open, and each test plays the far end through the master
 * descriptor. The tests check the applied speed and raw mode, reads bounded by length and time
 * limit, complete writes larger than the terminal buffers, and the stubs' failure results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "common/test_util.h"
#include "libpal/os/posix/os_serial.h"

namespace {

using test_util::log_capture;

// A serial line over a pseudo-terminal: the test drives the master end.
class SerialLine : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[256];
        // A host without pseudo-terminals skips the test instead of failing.
        if (os_serial_openpty(&master, &slave, name, sizeof name) != 0 || !name[0])
            GTEST_SKIP() << "no pseudo-terminals here";
        path = name;
        fd = os_serial_open(path.c_str(), 9600);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        os_serial_close(fd);
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    int32_t master = -1, slave = -1, fd = -1;
    std::string path;
};

TEST_F(SerialLine, OpenAppliesSpeedAndRawMode) {
    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&tio), speed_t(B9600));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    // stty checks the speed through a separate process that opens the device by name.
    std::string stty = test_util::run("stty -F " + test_util::shq(path) + " speed");
    EXPECT_EQ(test_util::rtrim(stty), "9600");
    log_capture cap;
    // 12345 is not an accepted speed, so the open fails and logs it.
    EXPECT_EQ(os_serial_open(path.c_str(), 12345), -1);
    EXPECT_TRUE(cap.any_contains("BaudRate=12345 invaild"));
    EXPECT_EQ(os_serial_open("/nonexistent/tty", 9600), -1);
}

TEST_F(SerialLine, ReadsHonourLengthAndLimit) {
    char buf[32];
    auto t0 = std::chrono::steady_clock::now();
    // With nothing written, the read returns 0 only after the whole 50 ms limit.
    EXPECT_EQ(os_serial_read(fd, buf, sizeof buf, 50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    ASSERT_EQ(write(master, "0123456789", 10), 10);
    // Only 4 of the 10 written bytes are taken, and the other 6 stay queued for the next read.
    EXPECT_EQ(os_serial_read(fd, buf, 4, 1000), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // Fewer bytes than asked: what came within the limit.
    t0 = std::chrono::steady_clock::now();
    // Only 6 bytes are pending, so the read waits out the full limit and returns those 6.
    EXPECT_EQ(os_serial_read(fd, buf, 20, 80), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(80));
}

TEST_F(SerialLine, WritesEverythingEvenInPieces) {
    std::string data(100, 'a');
    EXPECT_EQ(os_serial_write(fd, data.data(), 100), 100);
    std::string got(100, 0);
    size_t have = 0;
    while (have < 100) {
        ssize_t n = read(master, &got[have], 100 - have);
        ASSERT_GT(n, 0);
        have += size_t(n);
    }
    EXPECT_EQ(got, data);
    // More than the terminal buffers at once: the write waits while the reader drains.
    std::string big(256 * 1024, 0);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + i % 26);
    std::string back;
    std::thread reader([&] {
        char b[4096];
        while (back.size() < big.size()) {
            ssize_t n = read(master, b, sizeof b);
            if (n <= 0) break;
            back.append(b, size_t(n));
        }
    });
    EXPECT_EQ(os_serial_write(fd, big.data(), uint32_t(big.size())), int32_t(big.size()));
    reader.join();
    EXPECT_EQ(back, big);
}

TEST(SerialStubs, Fail) {
    EXPECT_EQ(os_stub_fail(), -1);
    EXPECT_EQ(os_stub_fail2(), -1);
}

} // namespace
