// Names built from the shared word pool, and the quirk table's lookup order.
#include <gtest/gtest.h>
#include <string.h>

#include "dev/usb/usb.h"
#include "dev/usb/usb_quirks.h"
#include "dev/verbose/dev_verbose.h"

namespace {

// Offset 0 is never a word.
constexpr char words[] = "\0Example\0Corp\0Widget\0Supercalifragilistic";
// Each constant is the offset of a word's first character in the pool, terminators counted:
// "Example" fills 1 to 7 and its terminator 8, so "Corp" starts at 9. Changing the length of a
// word moves the ones after it.
constexpr uint32_t EXAMPLE = 1, CORP = 9, WIDGET = 14, LONG_WORD = 21;
// A record is an id, the offsets of its words and a closing 0, so records differ in length; 0x0002
// has no words and is just the id and the 0.
constexpr uint32_t vendors[] = {0x0001, EXAMPLE, CORP, 0, 0x0002, 0, 0x0003, LONG_WORD, 0};
// Two numbers open a record here, vendor then product. Both records belong to vendor 1, so only
// the product number tells them apart.
constexpr uint32_t products[] = {0x0001, 0x0010, WIDGET, 0, 0x0001, 0x0011, EXAMPLE, WIDGET, 0};

const char* vendor(char* buffer, size_t size, uint32_t id)
{
    return dev_findvendor(buffer, size, words, sizeof words, vendors, std::size(vendors), id, "vendor %4.4x");
}

TEST(UsbNames, VendorWordsJoinWithSingleBlanks)
{
    char buffer[64];
    EXPECT_EQ(vendor(buffer, sizeof buffer, 0x0001), buffer);
    EXPECT_STREQ(buffer, "Example Corp");
}

TEST(UsbNames, AbsentVendorGivesTheNumberAndNull)
{
    char buffer[64];
    EXPECT_EQ(vendor(buffer, sizeof buffer, 0x1234), nullptr);
    EXPECT_STREQ(buffer, "vendor 1234");
}

TEST(UsbNames, RecordWithoutWordsIsEmptyAndNull)
{
    // The old text shows that the lookup empties the buffer. A vendor listed without words gives
    // an empty string, unlike an absent one, whose number is printed.
    char buffer[64] = "stale";
    EXPECT_EQ(vendor(buffer, sizeof buffer, 0x0002), nullptr);
    EXPECT_STREQ(buffer, "");
    // The records after an empty one are still found.
    EXPECT_NE(vendor(buffer, sizeof buffer, 0x0003), nullptr);
}

TEST(UsbNames, LongNameIsCutToTheBoundAndTerminated)
{
    char buffer[8];
    // With no zero byte in the buffer beforehand, the terminator checked below must come from the
    // lookup.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(vendor(buffer, sizeof buffer, 0x0003), buffer);
    EXPECT_STREQ(buffer, "Super");
    // In two bytes not even the first letter comes out: the result is an empty string and null,
    // not a one-letter name.
    char tiny[2] = {'x', 'x'};
    EXPECT_EQ(vendor(tiny, sizeof tiny, 0x0001), nullptr);
    EXPECT_EQ(tiny[0], '\0');
}

TEST(UsbNames, ProductsMatchOnBothIds)
{
    char buffer[64];
    EXPECT_EQ(dev_findproduct(buffer, sizeof buffer, words, sizeof words, products, std::size(products), 1,
                              0x11, "product %4.4x"),
              buffer);
    EXPECT_STREQ(buffer, "Example Widget");
    // Product 0x10 is listed, but under vendor 1, so asking for it under vendor 2 must fail and
    // print the product number alone.
    EXPECT_EQ(dev_findproduct(buffer, sizeof buffer, words, sizeof words, products, std::size(products), 2,
                              0x10, "product %4.4x"),
              nullptr);
    EXPECT_STREQ(buffer, "product 0010");
}

usb_device_descriptor device(uint16_t vendor, uint16_t product, uint16_t release)
{
    usb_device_descriptor d{};
    d.idVendor = vendor;
    d.idProduct = product;
    d.bcdDevice = release;
    return d;
}

TEST(UsbQuirks, RowsMatchByVendorProductAndRelease)
{
    struct {
        uint16_t vendor, product, release;
        uint32_t flags;
    } const cases[] = {
        {0x0463, 0x1234, 0x0001, UQ_HID_IGNORE}, // the any-product row
        {0x0463, 0x0001, 0x0001, UQ_HID_IGNORE}, // the exact row before it
        {0x04d2, 0xff05, 0x0000, UQ_BAD_AUDIO},
        {0x04d2, 0xff05, 0x0001, 0}, // that row wants release 0000
        {0x04cc, 0x2533, 0x0100, UQ_DESC_CORRUPT | UQ_MISS_OUT_ACK},
        {0x1234, 0x5678, 0x0100, 0},
    };
    for (const auto& c : cases) {
        const usb_device_descriptor d = device(c.vendor, c.product, c.release);
        const usbd_quirks* quirks = usbd_find_quirk(&d);
        ASSERT_NE(quirks, nullptr);
        EXPECT_EQ(quirks->uq_flags, c.flags) << std::hex << c.vendor << ":" << c.product;
    }
    // Comparing addresses shows that an unlisted device gets the one shared entry, so callers can
    // read the result without a null check.
    const usb_device_descriptor none = device(0x1234, 0x5678, 0);
    EXPECT_EQ(usbd_find_quirk(&none), &usbd_no_quirk);
}

TEST(UsbQuirks, ReplacementListIsAWholeConfiguration)
{
    const usb_device_descriptor d = device(0x04e6, 0x5591, 0);
    // The list ends with a null pointer, and the first byte of a USB descriptor is its own length,
    // so adding up those bytes gives the size of the whole set.
    const uint8_t* const* list = usbd_find_quirk(&d)->desc;
    ASSERT_NE(list, nullptr);
    size_t total = 0;
    for (; *list; ++list)
        total += (*list)[0];
    EXPECT_EQ(total, 0x20u); // the configuration's wTotalLength
}

} // namespace
