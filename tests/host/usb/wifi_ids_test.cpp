// The USB wireless drivers' id tables as their match routines see them: every row is found by the lookup
// the drivers' match routines call, and an id beside the rows is not. The rows come from the drivers'
// sources (wifi_ids.py), since the drivers themselves need the kernel.
#include "dev/usb/usbdi.h"
#include "wifi_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::vector<usb_devno> records(const wifi_ids::table& t)
{
    std::vector<usb_devno> found;
    for (size_t n = 0; n < t.count; n++)
        found.push_back({.ud_vendor = t.ids[n].vendor, .ud_product = t.ids[n].product});
    return found;
}

// A driver matches a device that any of its tables lists.
bool matches(const std::string& driver, uint16_t vendor, uint16_t product)
{
    for (const wifi_ids::table& t : wifi_ids::tables) {
        if (driver != t.driver)
            continue;
        const std::vector<usb_devno> rows = records(t);
        if (usb_match_device(rows.data(), rows.size(), sizeof(usb_devno), vendor, product))
            return true;
    }
    return false;
}

std::set<std::string> drivers()
{
    std::set<std::string> names;
    for (const wifi_ids::table& t : wifi_ids::tables)
        names.insert(t.driver);
    return names;
}

TEST(WifiIds, EveryRowOfEveryTableMatchesItself)
{
    EXPECT_EQ(drivers().size(), 11u);
    for (const wifi_ids::table& t : wifi_ids::tables) {
        const std::vector<usb_devno> rows = records(t);
        for (const usb_devno& row : rows) {
            const usb_devno* found =
                usb_match_device(rows.data(), rows.size(), sizeof(usb_devno), row.ud_vendor, row.ud_product);
            ASSERT_NE(found, nullptr) << t.name;
            // The row found is one for this very device, not a row that takes any product of the vendor.
            EXPECT_EQ(found->ud_vendor, row.ud_vendor) << t.name;
            EXPECT_EQ(found->ud_product, row.ud_product) << t.name << std::hex << " " << row.ud_vendor;
        }
    }
}

TEST(WifiIds, AnIdOutsideTheTablesDoesNotMatch)
{
    for (const std::string& driver : drivers()) {
        std::set<std::pair<uint16_t, uint16_t>> listed;
        std::set<uint16_t> vendors;
        for (const wifi_ids::table& t : wifi_ids::tables)
            if (driver == t.driver)
                for (size_t n = 0; n < t.count; n++) {
                    listed.insert({t.ids[n].vendor, t.ids[n].product});
                    vendors.insert(t.ids[n].vendor);
                }
        // Of each vendor, the first product after one of its listed ones that the driver does not list.
        for (uint16_t vendor : vendors) {
            uint16_t product = listed.lower_bound({vendor, 0})->second;
            while (listed.contains({vendor, product}))
                product++;
            EXPECT_FALSE(matches(driver, vendor, product))
                << driver << std::hex << " " << vendor << ":" << product;
        }
        // A listed product under a vendor the driver does not know.
        const auto [vendor, product] = *listed.begin();
        uint16_t stranger = vendor;
        while (vendors.contains(stranger))
            stranger++;
        EXPECT_FALSE(matches(driver, stranger, product)) << driver;
        EXPECT_FALSE(matches(driver, 0, 0)) << driver;
        EXPECT_FALSE(matches(driver, 0xffff, 0xffff)) << driver;
    }
}

// The lookup stops at the table's end and steps by the record's size, whatever the driver's record holds.
TEST(WifiIds, TheLookupStepsByTheRecordAndStopsAtTheEnd)
{
    struct wide {
        usb_devno dev;
        uint32_t flags;
    };
    constexpr wide table[] = {{{0x1234, 0x0001}, 7}, {{0x1234, 0x0002}, 9}, {{0x0001, 0x1234}, 0}};
    EXPECT_EQ(usb_lookup(table, 0x1234, 0x0002)->flags, 9u);
    EXPECT_EQ(usb_lookup(table, 0x0001, 0x1234), &table[2]);
    EXPECT_EQ(usb_lookup(table, 0x0007, 0x0000), nullptr); // the flags of a row are no row
    EXPECT_EQ(usb_lookup_match(table, 0x1234, 0x0003), UMATCH_NONE);
    EXPECT_EQ(usb_lookup_match(table, 0x1234, 0x0001), UMATCH_VENDOR_PRODUCT);
    EXPECT_EQ(usb_match_device(&table[0].dev, 2, sizeof(wide), 0x0001, 0x1234), nullptr);
}

} // namespace
