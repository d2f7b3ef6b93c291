// The clock chip taking the host's time at a terminal: when the guest first reads the time, not when a probe
// touches the chip, and never over a time that the guest has set.
#include "devices/rtc.h"

#include <gtest/gtest.h>

using namespace decsim;

namespace {

constexpr uint32_t SECONDS = 0 * 4, MINUTES = 2 * 4, HOURS = 4 * 4;
constexpr time_t POWER_ON = 1'798'804'800; // 12:00:00
constexpr time_t HOST = 1'798'819'745;     // 16:09:05

struct clock_chip : testing::Test {
    timeline time{25'000'000};
    rtc chip{time, POWER_ON, [](bool) {}};
    int asked = 0;

    void take_host_time()
    {
        chip.take_host_time_when_read([this] {
            ++asked;
            return HOST;
        });
    }
};

TEST_F(clock_chip, takes_the_hosts_time_when_the_guest_reads_it)
{
    take_host_time();
    EXPECT_EQ(chip.read(SECONDS), 0u); // a probe
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(chip.read(HOURS), 16u);
    EXPECT_EQ(chip.read(MINUTES), 9u);
    EXPECT_EQ(chip.read(SECONDS), 5u);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(chip.takes_host_time());
}

TEST_F(clock_chip, keeps_a_time_that_the_guest_set)
{
    take_host_time();
    chip.write(MINUTES, 42, 0xf);
    EXPECT_EQ(chip.read(MINUTES), 42u);
    EXPECT_EQ(chip.read(HOURS), 12u);
    EXPECT_EQ(asked, 0);
}

} // namespace
