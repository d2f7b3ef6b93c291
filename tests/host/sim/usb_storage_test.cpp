// Mass storage over Bulk-Only and CBI, through the chip, against a disk image.
#include "usb_host.h"

#include "core/error.h"
#include "scsi/disk.h"
#include "usb/mass_storage.h"

#include <filesystem>
#include <fstream>

namespace decsim::testing {
namespace {

constexpr uint8_t address = 4;

// Builds the 31-byte command block wrapper: 4 bytes of signature, 8 of tag and length, 3 of flags,
// LUN and command length, then 16 of command block. Tag and length go low byte first, so a length
// of 512 becomes 00 02 00 00.
std::vector<uint8_t> wrapper(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cdb,
                             uint8_t lun = 0)
{
    std::vector<uint8_t> w = {0x55, 0x53, 0x42, 0x43};
    for (const uint32_t word : {tag, length})
        for (unsigned shift = 0; shift < 32; shift += 8)
            w.push_back(word >> shift);
    w.push_back(in ? 0x80 : 0);
    w.push_back(lun);
    // Taken before the resize below pads the block; afterwards the size would be 16 for a command
    // of any length.
    w.push_back(cdb.size());
    cdb.resize(16);
    w.insert(w.end(), cdb.begin(), cdb.end());
    return w;
}

// SCSI puts the high byte first, unlike the wrapper around it: block 100000 becomes 00 01 86 a0.
// Opcode 0x2a turns the same layout into WRITE(10).
std::vector<uint8_t> read10(uint32_t block, uint16_t count, uint8_t opcode = 0x28)
{
    return {opcode,         0, uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8),
            uint8_t(block), 0, uint8_t(count >> 8),  uint8_t(count),       0};
}

struct storage_fixture : ::testing::Test {
    std::filesystem::path image = scratch_path("usb-disk", ".img");
    usb_host host;
    // Not owned: the root port holds the device once plug() has moved it there.
    usb_storage* device = nullptr;

    // Called by each test instead of a SetUp, since the identity and the number of LUNs differ. It
    // leaves the device addressed and in configuration 1, ready for commands.
    void plug(usb_storage::identity id, unsigned luns = 1)
    {
        {
            // The inner scope closes the stream, so all 65,536 bytes are in the file before a
            // scsi_disk opens it.
            std::ofstream out(image, std::ios::binary);
            for (unsigned n = 0; n < 128 * 512; n++)
                out.put(char(n / 512 + n % 7));
        }
        std::vector<std::unique_ptr<scsi_unit>> units;
        for (unsigned lun = 0; lun < luns; lun++)
            units.push_back(std::make_unique<scsi_disk>(image.string(), mapped_file::private_copy));
        auto made = std::make_unique<usb_storage>(host.time, id, std::move(units));
        device = made.get();
        host.chip.root().plug(std::move(made));
        host.reset_bus();
        ASSERT_TRUE(host.control(0, {0x00, 5, address, 0, 0}, {}, 64));
        ASSERT_TRUE(host.control(address, {0x00, 9, 1, 0, 0}, {}, 64));
    }
    void TearDown() override { std::filesystem::remove(image); }

    // Reads until a short packet, the length or a stall. True if it ended in a stall.
    bool read(size_t length, std::vector<uint8_t>& into)
    {
        while (into.size() < length) {
            const auto p = host.in(address, 1, 64);
            if (p.status & usb_host::status_stall)
                return true;
            // Bytes that came before a stall stay in the vector. With 512 bytes given for 1024
            // asked, eight packets are kept and the ninth IN stalls.
            into.insert(into.end(), p.bytes.begin(), p.bytes.end());
            if (p.bytes.size() < 64)
                break;
        }
        return false;
    }
    // Sends slices of up to 64 bytes and gives up at the first stall, true meaning that it
    // stalled. The rest of the data is then never offered.
    bool write(const std::vector<uint8_t>& bytes)
    {
        for (size_t at = 0; at < bytes.size(); at += 64) {
            const auto p =
                host.out(address, 2, {bytes.begin() + at, bytes.begin() + std::min(at + 64, bytes.size())});
            if (p.status & usb_host::status_stall)
                return true;
        }
        return false;
    }
    // CLEAR_FEATURE for the endpoint halt also puts the device's data toggle back to DATA0, so the
    // host's own toggle has to follow or the next packet would look like a repeat. The toggle's
    // index joins address and endpoint number: address 4 and endpoint 0x81 give 0x41.
    void clear(uint8_t endpoint)
    {
        ASSERT_TRUE(host.control(address, {0x02, 1, 0, endpoint, 0}, {}, 64));
        (endpoint & 0x80 ? host.in_toggle : host.out_toggle)[address << 4 | (endpoint & 0xf)] = false;
    }
    // The status wrapper, after a stall if there is one: signature, tag, residue, status.
    std::vector<uint8_t> status()
    {
        std::vector<uint8_t> w;
        if (read(13, w)) {
            clear(0x81);
            w.clear();
            read(13, w);
        }
        return w;
    }
    // Reads a word low byte first: 55 53 42 53 becomes 0x53425355. A vector that is too short
    // gives all ones, so a missing status wrapper fails the comparison instead of being read past
    // its end.
    static uint32_t word(const std::vector<uint8_t>& w, size_t at)
    {
        return w.size() < at + 4 ? ~0u : w[at] | w[at + 1] << 8 | w[at + 2] << 16 | uint32_t(w[at + 3]) << 24;
    }
};

TEST_F(storage_fixture, bulk_only_data_phases_follow_the_thirteen_cases)
{
    plug({});
    struct phase_case {
        const char* name;
        bool in;
        // What the wrapper announces, which may disagree with what the command block asks for; the
        // cases are built on that difference.
        uint32_t length;
        std::vector<uint8_t> cdb;
        size_t moved;  // data bytes that pass
        bool stalls;   // the data endpoint stalls
        uint8_t state; // of the status wrapper
        // In each case this is length less moved: 1024 announced and 512 passed leave 512.
        uint32_t residue;
    };
    const phase_case cases[] = {
        {"nothing expected, nothing given", false, 0, {0x00, 0, 0, 0, 0, 0}, 0, false, 0, 0},
        {"as much read as asked", true, 512, read10(3, 1), 512, false, 0, 0},
        {"less to read than asked", true, 1024, read10(3, 1), 512, true, 0, 512},
        {"more to read than asked", true, 512, read10(3, 2), 512, false, 2, 0},
        {"a read where the host writes", false, 512, read10(3, 1), 0, true, 2, 512},
        {"as much written as offered", false, 512, read10(9, 1, 0x2a), 512, false, 0, 0},
        {"less taken than offered", false, 1024, read10(9, 1, 0x2a), 512, true, 0, 512},
        {"a write where the host reads", true, 512, read10(9, 1, 0x2a), 0, true, 2, 512},
        {"data where the host expects none", false, 0, read10(3, 1), 0, false, 2, 0},
        {"a write without data", false, 0, read10(9, 1, 0x2a), 0, false, 2, 0},
    };
    // A new tag for each case shows that the status wrapper belongs to this command and is not
    // left over from the one before.
    for (uint32_t tag = 100; const phase_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(host.out(address, 2, wrapper(tag, c.length, c.in, c.cdb)).status, usb_host::status_ack);
        bool stalled = false;
        std::vector<uint8_t> data;
        if (c.length && c.in) {
            stalled = read(c.length, data);
            // Checked directly for reads only; for writes the residue tells how much was taken.
            EXPECT_EQ(data.size(), c.moved);
        } else if (c.length) {
            // The two writes that run both put this value in block 9, which is read back after the
            // loop.
            std::vector<uint8_t> offered(c.length, 0xee);
            stalled = write(offered);
        }
        EXPECT_EQ(stalled, c.stalls);
        // The halt has to go before the test moves on: the status wrapper uses the same IN
        // endpoint as the data, and the next command needs the OUT endpoint.
        if (stalled)
            clear(c.in ? 0x81 : 0x02);
        const auto w = status();
        ASSERT_EQ(w.size(), 13u);
        EXPECT_EQ(word(w, 0), 0x53425355u);
        EXPECT_EQ(word(w, 4), tag);
        EXPECT_EQ(word(w, 8), c.residue);
        // 0 is passed, 1 failed and 2 a phase error, where the host and the command disagree on
        // direction or amount.
        EXPECT_EQ(w[12], c.state);
        tag++;
    }

    // The written block reached the disk, and reads back; the writes that had no data did not run.
    EXPECT_EQ(dynamic_cast<scsi_disk&>(*device->target().unit(0)).counts.writes, 2u);
    ASSERT_EQ(host.out(address, 2, wrapper(1, 512, true, read10(9, 1))).status, usb_host::status_ack);
    std::vector<uint8_t> back;
    read(512, back);
    // The image cannot give this by itself: plug() filled block 9 with values from 9 to 15.
    EXPECT_EQ(back, std::vector<uint8_t>(512, 0xee));
    EXPECT_EQ(status()[12], 0);
    EXPECT_EQ(device->target().command_log.back()[0], 0x28);
}

TEST_F(storage_fixture, class_requests_and_a_bad_wrapper)
{
    plug({}, 3);
    // Get Max LUN answers with the highest number, not the count: three units give 2.
    EXPECT_EQ(*host.control(address, {0xa1, 0xfe, 0, 0, 1}, {}, 64), std::vector<uint8_t>{2});

    // A wrapper of 30 bytes stops both endpoints until the reset, clearing the halts is not enough.
    auto bad = wrapper(7, 0, false, {0});
    bad.pop_back();
    EXPECT_EQ(host.out(address, 2, bad).status, usb_host::status_stall);
    EXPECT_EQ(host.in(address, 1, 64).status, usb_host::status_stall);
    clear(0x81);
    clear(0x02);
    EXPECT_EQ(host.out(address, 2, wrapper(8, 0, false, {0})).status, usb_host::status_stall);
    // The Bulk-Only reset comes first and the halts are cleared after it; the clears before it
    // left the endpoint stalling.
    ASSERT_TRUE(host.control(address, {0x21, 0xff, 0, 0, 0}, {}, 64));
    clear(0x81);
    clear(0x02);
    // LUN 2 is the last of three, so it is taken, while LUN 3 below is refused.
    ASSERT_EQ(host.out(address, 2, wrapper(9, 0, false, {0}, 2)).status, usb_host::status_ack);
    EXPECT_EQ(status()[12], 0);
    // A LUN beyond the last is a bad wrapper too.
    EXPECT_EQ(host.out(address, 2, wrapper(10, 0, false, {0}, 3)).status, usb_host::status_stall);
}

TEST_F(storage_fixture, injected_faults_reach_the_status_wrapper)
{
    usb_storage::identity id;
    id.max_lun_stalls = true;
    plug(id);
    // The stalled request yields no data, which the host reports as an empty result.
    EXPECT_FALSE(host.control(address, {0xa1, 0xfe, 0, 0, 1}, {}, 64));

    // Sets one fault, reads one block and returns how many data bytes came together with the
    // status wrapper. A data stall is cleared here, a stalled status inside status().
    const auto run = [&](const char* fault, uint32_t tag) {
        device->command("ms", fault);
        EXPECT_EQ(host.out(address, 2, wrapper(tag, 512, true, read10(1, 1))).status, usb_host::status_ack);
        std::vector<uint8_t> data;
        if (read(512, data))
            clear(0x81);
        return std::pair{data.size(), status()};
    };
    // Despite its name, stalled holds the number of data bytes received: 0 here, so the whole 512
    // is residue.
    auto [stalled, w] = run("data-stall", 20);
    EXPECT_EQ(stalled, 0u);
    EXPECT_EQ(word(w, 8), 512u);
    EXPECT_EQ(w[12], 1);
    // Without a data phase there is nothing to stall: the status comes as usual.
    device->command("ms", "data-stall");
    ASSERT_EQ(host.out(address, 2, wrapper(19, 0, false, {0x00, 0, 0, 0, 0, 0})).status,
              usb_host::status_ack);
    EXPECT_EQ(host.in(address, 1, 64).bytes.size(), 13u);
    std::tie(stalled, w) = run("csw-tag", 21);
    // Sent with tag 21, the status comes back with 22.
    EXPECT_EQ(word(w, 4), 22u);
    std::tie(stalled, w) = run("csw-usbu", 22);
    // The last signature byte is 0x55 instead of 0x53, and being the last it lands at the top of
    // the word.
    EXPECT_EQ(word(w, 0), 0x55425355u);
    std::tie(stalled, w) = run("phase-error", 23);
    EXPECT_EQ(w[12], 2);
    // The first status read stalls; status() clears it and reads again.
    std::tie(stalled, w) = run("no-csw", 24);
    EXPECT_EQ(word(w, 4), 24u);
    std::tie(stalled, w) = run("csw-tag", 25);
    EXPECT_THROW(device->command("ms", "sideways"), user_error);
}

TEST_F(storage_fixture, cbi_takes_commands_on_the_control_pipe_and_reports_on_the_interrupt_pipe)
{
    plug({usb_storage::transport::cbi_interrupt, 4});
    const auto c = host.control(address, {0x80, 6, 0x0200, 0, 255}, {}, 64);
    ASSERT_TRUE(c);
    // The interface descriptor follows the 9-byte configuration descriptor. From its offset 4 come
    // three endpoints, class 8 for mass storage, the subclass 4 given to plug(), and protocol 0,
    // CBI with interrupt completion.
    EXPECT_EQ(std::vector<uint8_t>(c->begin() + 9 + 4, c->begin() + 9 + 8),
              (std::vector<uint8_t>{3, 8, 4, 0}));

    auto block = read10(2, 1);
    // Pads the 10-byte command to the 12 bytes that the control request announces.
    block.resize(12);
    ASSERT_TRUE(host.control(address, {0x21, 0, 0, 0, 12}, block, 64));
    std::vector<uint8_t> data;
    EXPECT_FALSE(read(512, data));
    EXPECT_EQ(data.size(), 512u);
    EXPECT_EQ(host.in(address, 3, 2).bytes, (std::vector<uint8_t>{0, 0}));
    // There is one status block for each command, so a second poll finds nothing.
    EXPECT_EQ(host.packet(usb_pid::in, address, 3, {}, 2, false).status, usb_host::status_nak);

    // A command block that never comes is refused.
    ASSERT_EQ(host.packet(usb_pid::setup, address, 0, {0x21, 0, 0, 0, 0, 0, 12, 0}, 8, false).status,
              usb_host::status_ack);
    // The setup packet promised 12 bytes, yet this data packet is empty. It is still acknowledged;
    // the refusal only shows in the status stage that follows.
    EXPECT_EQ(host.packet(usb_pid::out, address, 0, {}, 0, true).status, usb_host::status_ack);
    EXPECT_EQ(host.packet(usb_pid::in, address, 0, {}, 0, true).status, usb_host::status_stall);

    // A read beyond the end fails: its data phase stalls, and the status
    // block carries the sense code.
    block = read10(100000, 1);
    block.resize(12);
    ASSERT_TRUE(host.control(address, {0x21, 0, 0, 0, 12}, block, 64));
    data.clear();
    EXPECT_TRUE(read(512, data));
    EXPECT_TRUE(data.empty());
    // Additional sense code 0x21, block address out of range, followed by a qualifier of 0.
    EXPECT_EQ(host.in(address, 3, 2).bytes, (std::vector<uint8_t>{0x21, 0}));
}

} // namespace
} // namespace decsim::testing
