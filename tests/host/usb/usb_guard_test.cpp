// The guard bytes around transfer buffers: a write one byte past either end of the buffer is seen, as is a
// guard copied over the other, and the bytes the buffer holds are the driver's to fill.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dev/usb/usb_guard.h"

namespace {

TEST(usb_guard, the_buffer_is_free_to_fill_and_a_write_past_either_end_is_seen)
{
    for (size_t length : {size_t{1}, size_t{64}, size_t{2068}}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> block(usb_guard_size(length));
        auto* buffer = static_cast<uint8_t*>(usb_guard_fill(block.data(), length));
        EXPECT_EQ(buffer, block.data() + USB_GUARD_BYTES);
        EXPECT_EQ(usb_guard_block(buffer), block.data());
        memset(buffer, 0xff, length);
        EXPECT_TRUE(usb_guard_intact(buffer, length));
        for (ptrdiff_t at : {ptrdiff_t(-1), ptrdiff_t(-ptrdiff_t(USB_GUARD_BYTES)), ptrdiff_t(length),
                             ptrdiff_t(length + USB_GUARD_BYTES - 1)}) {
            SCOPED_TRACE(at);
            const uint8_t kept = buffer[at];
            buffer[at] ^= 1;
            EXPECT_FALSE(usb_guard_intact(buffer, length));
            buffer[at] = kept;
            EXPECT_TRUE(usb_guard_intact(buffer, length));
        }
    }
}

TEST(usb_guard, neither_a_run_of_one_value_nor_the_other_guard_passes)
{
    constexpr size_t length = 32;
    std::vector<uint8_t> block(usb_guard_size(length));
    auto* buffer = static_cast<uint8_t*>(usb_guard_fill(block.data(), length));
    std::vector<uint8_t> before(block.begin(), block.begin() + USB_GUARD_BYTES);
    memcpy(buffer + length, before.data(), USB_GUARD_BYTES);
    EXPECT_FALSE(usb_guard_intact(buffer, length));
    for (uint8_t value : {0x00, 0xa5, 0xff}) {
        usb_guard_fill(block.data(), length);
        memset(buffer + length, value, USB_GUARD_BYTES);
        EXPECT_FALSE(usb_guard_intact(buffer, length)) << int(value);
    }
}

} // namespace
