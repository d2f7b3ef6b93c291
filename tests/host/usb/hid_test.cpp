// The report-descriptor parser against an independent reading of the HID
// standard, on real descriptors and hostile ones, and field extraction.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dev/usb/hid.h"
#include "dev/usb/uhid_rdesc.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes from_hex(const std::string& hex)
{
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const bytes& b)
{
    std::string out;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        out += two;
    }
    return out;
}

std::string shell(const std::string& command)
{
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string hexval(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

std::string record(const hid_parse_item& h)
{
    std::ostringstream o;
    o << "kind=" << h.kind;
    if (h.kind == hid_collection)
        o << " usage=" << hexval(h.usage) << " pos=- size=- count=- flags=" << hexval(h.collection);
    else if (h.kind == hid_endcollection)
        o << " usage=- pos=- size=- count=- flags=-";
    else
        o << " usage=" << hexval(h.usage) << " pos=" << hexval(h.loc.pos) << " size=" << hexval(h.loc.size)
          << " count=" << hexval(h.loc.count) << " flags=" << hexval(h.flags);
    o << " id=" << hexval(h.report_ID) << " level=" << h.collevel;
    return o.str();
}

const char* const kind_names[] = {"input", "output", "feature", "collection", "end", "none"};

hid_item_kind kind_named(const std::string& name)
{
    for (int k = 0; k < 6; k++)
        if (name == kind_names[k])
            return static_cast<hid_item_kind>(k);
    ADD_FAILURE() << "kind " << name;
    return hid_none;
}

// Every line the reference prints, recomputed here.
void agree_with_reference(const bytes& desc)
{
    // Long descriptors exceed what one argument may hold: the hex goes through a file.
    char path[] = "/tmp/hid_descXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string hex = to_hex(desc);
    ASSERT_EQ(write(fd, hex.data(), hex.size()), static_cast<ssize_t>(hex.size()));
    close(fd);
    const std::string reference = shell("python3 -B " SOURCE_DIR "/hid_reference.py < " + std::string(path));
    unlink(path);
    ASSERT_FALSE(reference.empty());
    std::vector<std::string> ours;
    for (hid_item_kind kind : {hid_input, hid_output, hid_feature, hid_none}) {
        hid_parse_state* s = hid_start_parse(desc.data(), static_cast<int>(desc.size()), kind);
        hid_parse_item h;
        while (hid_get_item(s, &h))
            ours.push_back(std::string("item ") + kind_names[kind] + " " + record(h));
        hid_end_parse(s);
    }
    std::vector<std::string> theirs;
    std::istringstream lines(reference);
    const int len = static_cast<int>(desc.size());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string what;
        f >> what;
        if (what == "item") {
            theirs.push_back(line);
        } else if (what == "size") {
            std::string kind;
            uint32_t id;
            int expected;
            f >> kind >> id >> expected;
            EXPECT_EQ(hid_report_size(desc.data(), len, kind_named(kind), id), expected) << line;
        } else if (what == "locate") {
            std::string usage, kind, pos, size, count, flags;
            uint32_t id;
            int found;
            f >> usage >> id >> kind >> found >> pos >> size >> count >> flags;
            hid_field_loc loc{99, 99, 99};
            uint32_t got_flags = 99;
            const int got = hid_locate(desc.data(), len, std::stoul(usage, nullptr, 16), id, kind_named(kind),
                                       &loc, &got_flags);
            EXPECT_EQ(got, found) << line;
            EXPECT_EQ(loc.size, std::stoul(size)) << line;
            if (found) {
                EXPECT_EQ(loc.pos, std::stoul(pos)) << line;
                EXPECT_EQ(loc.count, std::stoul(count)) << line;
                EXPECT_EQ(got_flags, std::stoul(flags)) << line;
            }
        } else if (what == "coll") {
            uint32_t id;
            std::string usage;
            int expected;
            f >> id >> usage >> expected;
            EXPECT_EQ(hid_is_collection(desc.data(), len, id, std::stoul(usage, nullptr, 16)), expected)
                << line;
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(ours, theirs);
}

// The two device models' descriptors: a boot keyboard and a wheel mouse.
const std::string keyboard = "05010906a101050719e029e71500250175019508810295017508810195057501050819012905910"
                             "295017503910195067508150025650507"
                             "190029658100c0";
const std::string mouse = "05010902a1010901a10005091901290315002501950375018102950175058101050109300931093815"
                          "81257f750895038106c0c0";

bytes repeat(const std::string& hex, size_t times)
{
    bytes one = from_hex(hex), out;
    for (size_t i = 0; i < times; i++)
        out.insert(out.end(), one.begin(), one.end());
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(HidParser, AgreesWithTheReferenceOnRealDescriptors)
{
    for (const bytes& desc :
         {from_hex(keyboard), from_hex(mouse),
          bytes(std::begin(uhid_xinput_report_descr), std::end(uhid_xinput_report_descr)),
          bytes(std::begin(uhid_x1input_report_descr), std::end(uhid_x1input_report_descr)),
          bytes(std::begin(uhid_graphire3_4x5_report_descr), std::end(uhid_graphire3_4x5_report_descr))}) {
        SCOPED_TRACE(to_hex(desc));
        agree_with_reference(desc);
    }
}

TEST(HidParser, AgreesWithTheReferenceOnEdgeCases)
{
    const std::vector<std::string> cases = {
        "",
        // Buttons 1-3 and padding.
        "050119012903750195038102950175058101",
        // A four-byte usage is whole; a short one takes the page.
        "0b42000d0075089501810205 0d0942810 2",
        // Report ids 1 and 2 each start at position 0.
        "8501750895028102850275109501810285017501950481 02",
        // Push, another size, Pop: the size is back, the position is not.
        "75089501a47504810281 02b48102",
        // Input items in an output parse do not move output positions.
        "7508950181029102810291 02",
        // A range wider than the list, and more fields than usages.
        "19002a e803750195fe01 2c01 8102",
        // 257 usages: the last one is not recorded.
        "0509" + std::string(257 * 4, 'x') + "750195ff8102",
        // Variable item with no usages, and one with a count of 0.
        "7504950381029500810295018102",
        // A Collection keeps a pending range, and End Collection keeps the local state.
        "0509190129030906a101750195028102c09501 8102",
        // Application collections, a nested one, and a field after its end.
        "05010902a1018501a100750895018102c08102c0 05010906a10185027508950181 02c0",
        // Long items, unknown tags and a bad long size.
        "fe0201aabb f4 fc 2c 0d00 fe0310aabbcc 750895018102",
        // Cut short inside an item and inside a long item's header.
        "75089501810226ff",
        "750895018102fe05",
    };
    for (std::string hex : cases) {
        std::string clean;
        for (size_t i = 0; i < hex.size(); i++) {
            if (hex[i] == ' ')
                continue;
            if (hex[i] == 'x') { // four x: one Usage item counting up
                static unsigned n = 0;
                char item[5];
                std::snprintf(item, sizeof item, "09%02x", n++ & 0xff);
                clean += item;
                i += 3;
                continue;
            }
            clean += hex[i];
        }
        SCOPED_TRACE(clean);
        agree_with_reference(from_hex(clean));
    }
}

TEST(HidParser, HostileDescriptorsStayBounded)
{
    const std::vector<bytes> cases = {
        // 65,535 bytes of Push: only the first 32 are kept, and the parse ends.
        cat({from_hex("75089501"), bytes(65535 - 8, 0xa4), from_hex("8102")}),
        // Report Size of all ones, and a field after it.
        from_hex("77ffffffff950281027508810 2"),
        // Usage Maximum of all ones on a range.
        from_hex("0b000000001bffffffff750195058102"),
        // Report Count of all ones, and the largest count taken, on Variable items.
        from_hex("7501950297ffffffff8102 9502 8102"),
        from_hex("75019702000000 8102 97002000008102"),
        // Nesting far deeper than any device needs, and more ends than starts.
        cat({repeat("a100", 4000), repeat("c0", 8000), from_hex("750895018102")}),
    };
    for (const bytes& desc : cases) {
        SCOPED_TRACE(desc.size());
        agree_with_reference(desc);
    }
}

TEST(HidParser, ACountNoReportCouldHoldIsSkipped)
{
    // A count of 2^32 - 1 on a Variable item would hand out a field per call
    // for ever; it is refused, the count of 3 before it stays, and so does
    // the largest count taken.
    const bytes desc = from_hex("75019503 97ffffffff 8102 96ff1f 8102");
    hid_parse_state* s = hid_start_parse(desc.data(), static_cast<int>(desc.size()), hid_input);
    hid_parse_item h;
    int fields = 0;
    while (hid_get_item(s, &h) == 1 && fields <= 3 + 8191)
        fields++;
    hid_end_parse(s);
    EXPECT_EQ(fields, 3 + 8191);
    EXPECT_EQ(hid_report_size(desc.data(), static_cast<int>(desc.size()), hid_input, 0), (3 + 8191 + 7) / 8);
}

TEST(HidParser, PushBeyondTheBoundIsSkippedAndPopsStillMatch)
{
    // 40 Pushes each with a new size, then 40 Pops: the 33rd Push onwards are
    // dropped, so after 32 Pops the first size is back and later Pops do nothing.
    bytes desc = from_hex("750195018102");
    for (int i = 0; i < 40; i++)
        desc.insert(desc.end(), {0xa4, 0x75, static_cast<uint8_t>(i + 2)});
    for (int i = 0; i < 40; i++)
        desc.push_back(0xb4);
    desc.insert(desc.end(), {0x81, 0x02});
    hid_parse_state* s = hid_start_parse(desc.data(), static_cast<int>(desc.size()), hid_input);
    hid_parse_item h;
    ASSERT_EQ(hid_get_item(s, &h), 1);
    ASSERT_EQ(hid_get_item(s, &h), 1);
    EXPECT_EQ(h.loc.size, 1u);
    EXPECT_EQ(h.loc.pos, 1u);
    EXPECT_EQ(hid_get_item(s, &h), 0);
    hid_end_parse(s);
}

TEST(HidParser, ReportsNoBufferCouldHoldHaveNoSize)
{
    struct sizing {
        const char* hex;
        hid_item_kind kind;
        uint32_t id;
        int size;
    };
    const sizing cases[] = {
        // A Pop keeps the position, so report 1's field starts at bit 16; its 2^32 - 16 bits wrap round to 0.
        // Report 2 and report 1's feature are sound.
        {"8501 75109501 a4 8502 8102 b4 77f0ffffff 8102 7508 b102", hid_input, 1, 0},
        {"8501 75109501 a4 8502 8102 b4 77f0ffffff 8102 7508 b102", hid_input, 2, 2},
        {"8501 75109501 a4 8502 8102 b4 77f0ffffff 8102 7508 b102", hid_feature, 1, 1},
        // One output field of 2^32 - 8 bits: half a gigabyte.
        {"77f8ffffff 9501 9102", hid_output, 0, 0},
        // The longest report taken, and one byte more.
        {"77f0ff0700 9501 9102", hid_output, 0, HID_MAX_REPORT_SIZE},
        {"77f8ff0700 9501 9102", hid_output, 0, 0},
    };
    for (const sizing& c : cases) {
        SCOPED_TRACE(c.hex);
        const bytes desc = from_hex(c.hex);
        EXPECT_EQ(hid_report_size(desc.data(), static_cast<int>(desc.size()), c.kind, c.id), c.size);
        agree_with_reference(desc);
    }
}

struct extraction {
    bytes report;
    hid_field_loc loc;
    uint32_t unsigned_value;
    int32_t signed_value;
};

TEST(HidParser, FieldsAreExtractedExactlyAndNeverPastTheReport)
{
    const extraction cases[] = {
        {{0x01}, {1, 1, 0}, 1, -1},
        {{0xf0, 0xff, 0xff, 0xff, 0x0f}, {32, 1, 4}, 0xffffffff, -1},
        {{0x50, 0x34, 0x12, 0xf0, 0x0a}, {32, 1, 4}, 0xaf012345, static_cast<int32_t>(0xaf012345)},
        {{0x00, 0x80}, {8, 1, 8}, 0x80, -128},
        {{0xff, 0x7f}, {16, 1, 0}, 0x7fff, 0x7fff},
        {{0xb4}, {3, 1, 2}, 5, -3},
        {{0xff}, {0, 1, 0}, 0, 0},
        // Beyond the two bytes received: zero, and nothing past them is read.
        {{0xff, 0xff}, {8, 1, 16}, 0, 0},
        {{0xff, 0xff}, {16, 1, 8}, 0xff, 0xff},
        {{0xff, 0xff}, {8, 1, 0xfffffff8}, 0, 0},
    };
    for (const extraction& c : cases) {
        SCOPED_TRACE(to_hex(c.report) + " at " + std::to_string(c.loc.pos));
        EXPECT_EQ(hid_get_udata(c.report.data(), c.report.size(), &c.loc), c.unsigned_value);
        EXPECT_EQ(hid_get_data(c.report.data(), c.report.size(), &c.loc), c.signed_value);
    }
}

} // namespace
