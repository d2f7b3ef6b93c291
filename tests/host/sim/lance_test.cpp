// The LANCE model behind each of its attachments, driven as a kernel drives it: through the board's register
// addresses and its view of the buffer memory.
#include "boards/machine.h"
#include "devices/am7990.h"
#include "devices/lance_memory.h"
#include "net/wire.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace decsim;

namespace {

// CSR0 and descriptor bits, as the data sheet gives them.
constexpr uint16_t ERR = 0x8000, BABL = 0x4000, MISS = 0x1000, MERR = 0x0800, RINT = 0x0400, TINT = 0x0200,
                   IDON = 0x0100, INTR = 0x0080, INEA = 0x0040, RXON = 0x0020, TXON = 0x0010, TDMD = 0x0008,
                   STOP = 0x0004, STRT = 0x0002, INIT = 0x0001;
// Descriptor flags, as flags() returns them: the high byte of the descriptor's second word.
constexpr uint8_t OWN = 0x80, DERR = 0x40, OFLO = 0x10, CRC = 0x08, RBUFF = 0x04, STP = 0x02, ENP = 0x01;
// The same bit as CRC: it means ONE in a transmit descriptor and CRC in a receive one.
constexpr uint8_t ONE = 0x08;
// Error bits in the fourth word of a transmit descriptor.
constexpr uint16_t TBUFF = 0x8000, UFLO = 0x4000, LCAR = 0x0800, RTRY = 0x0400;
constexpr uint16_t PROM = 0x8000;

constexpr unsigned R = 8, T = 4, buffer_bytes = 1536;
// The layout in the chip's own addresses: the init block at 0, the receive ring at 32, the
// transmit ring at 96, the receive buffers from 128 and the transmit buffers from 12416.
// Descriptors take 8 bytes each, and both rings start on a multiple of 8, as the chip requires.
constexpr uint32_t init_block = 0, rx_ring = 32, tx_ring = rx_ring + 8 * R, rx_buffers = tx_ring + 8 * T,
                   tx_buffers = rx_buffers + buffer_bytes * R;
constexpr mac_address station = {0x08, 0x00, 0x2b, 0x12, 0x34, 0x56};

// Where a board puts the chip, and how the processor reaches the chip's bytes.
struct attachment {
    const char* board;
    const char* where;
    uint32_t registers;
    uint32_t rom, rom_stride;
    unsigned interrupt_bit; // of Cause
    // These turn a chip address into the processor's address for it. The word form is for the init
    // block and descriptors, with even addresses; the byte form is for frame data.
    uint32_t (*word_address)(uint32_t chip);
    uint32_t (*byte_address)(uint32_t chip);
    void (*prepare)(machine&);
};

constexpr uint32_t ioasic_base = 0x1c000000, ioasic_dma_area = 0x100000;

// On the 5000/25 the two forms disagree: chip address 18 is at offset 36 as a word but at 34 as a
// byte, since bytes lie in runs of 16 with gaps of 16. What was written with one form must be read
// with the same form. On the 3100 both give 36, and on the 5000/200 both give 18.
const attachment attachments[] = {
    {"3100", "builtin", 0x18000000, 0x1d000001, 4, 0x400 << 1,
     [](uint32_t chip) { return 0x19000000 + 2 * chip; },
     [](uint32_t chip) { return 0x19000000 + chip / 2 * 4 + chip % 2; }, [](machine&) {}},
    {"5000/25", "builtin", ioasic_base + 0xc0000, ioasic_base + 0x80000, 4, 0x400 << 3,
     [](uint32_t chip) { return ioasic_dma_area + 2 * chip; },
     [](uint32_t chip) { return ioasic_dma_area + (2 * chip & ~31u) + chip % 16; },
     [](machine& m) {
         // The LANCE's DMA pointer, its enable, and its interrupt let through.
         m.bus.write(ioasic_base + 0x40020, 4, (ioasic_dma_area << 3 & ~0x1fu) | ioasic_dma_area >> 29);
         m.bus.write(ioasic_base + 0x40100, 4, 0x10000);
         m.bus.write(ioasic_base + 0x40120, 4, 0x100);
     }},
    {"5000/200", "builtin", 0x1f800000 + 0x100000, 0x1f800000 + 0x1c0002, 4, 0x400 << 0,
     [](uint32_t chip) { return 0x1f800000 + chip; }, [](uint32_t chip) { return 0x1f800000 + chip; },
     [](machine& m) { m.bus.write(0x1ff00000, 4, 1 << 6 << 16); }},
};

// Each test gets its own machine, for each attachment in turn. A test calls start(), then either
// delivers frames on the cable or queues them with send() and lets time pass with run_for(), and
// last looks at descriptors, registers and the capture file.
class lance : public testing::TestWithParam<attachment> {
protected:
    // The process id in the capture's name keeps test processes that run side by side from sharing
    // a file.
    lance()
        : a(GetParam()), m(find_board(a.board), {}),
          pcap(std::filesystem::temp_directory_path() / ("lance_test_" + std::to_string(getpid()) + ".pcap"))
    {
        a.prepare(m);
        port = &m.ethernet.at(a.where);
        connect("none");
    }
    ~lance() override { std::filesystem::remove(pcap); }

    // `kind` may carry options of its own: "none,collide=1" just gets the capture file and address
    // appended. Tests that call this again do so before start().
    void connect(const std::string& kind)
    {
        cable = std::make_unique<wire>(m, a.where, kind + ",pcap=" + pcap.string() + ",mac=08:00:2b:12:34:56",
                                       port->default_mac);
        port->rom->set(cable->mac());
        port->chip->connect(*cable);
    }

    // The register address port is 4 bytes above the data port. csr() and set_csr() select afresh
    // each time, so neither depends on what was selected before.
    void select(unsigned csr) { m.bus.write(a.registers + 4, 2, csr); }
    uint16_t csr(unsigned n)
    {
        select(n);
        return uint16_t(*m.bus.read(a.registers, 2));
    }
    void set_csr(unsigned n, uint16_t value)
    {
        select(n);
        m.bus.write(a.registers, 2, value);
    }

    void put_word(uint32_t chip, uint16_t value) { m.bus.write(a.word_address(chip), 2, value); }
    uint16_t word(uint32_t chip) { return uint16_t(*m.bus.read(a.word_address(chip), 2)); }
    void put_bytes(uint32_t chip, const std::vector<uint8_t>& bytes)
    {
        for (size_t n = 0; n < bytes.size(); n++)
            m.bus.write(a.byte_address(chip + n), 1, bytes[n]);
    }
    std::vector<uint8_t> bytes(uint32_t chip, size_t count)
    {
        std::vector<uint8_t> out;
        for (size_t n = 0; n < count; n++)
            out.push_back(uint8_t(*m.bus.read(a.byte_address(chip + n), 1)));
        return out;
    }

    // The second word shares the flags with the buffer address's upper bits. The size is stored
    // negated, with the top four bits set: 1536 becomes 0xfa00 and 100 becomes 0xff9c.
    void put_descriptor(uint32_t at, uint32_t buffer, uint8_t flags, uint16_t size, uint16_t last = 0)
    {
        put_word(at, buffer & 0xffff);
        put_word(at + 2, uint16_t(flags << 8 | buffer >> 16));
        put_word(at + 4, uint16_t(0xf000 | uint16_t(-size)));
        put_word(at + 6, last);
    }
    uint8_t flags(uint32_t at) { return word(at + 2) >> 8; }

    // Writes the init block and rings, initialises and starts the chip.
    void start(uint16_t mode = 0, uint64_t filter = 0)
    {
        // The chip must be stopped before CSR1 and CSR2 can be written below.
        set_csr(0, STOP);
        put_word(init_block, mode);
        // The address goes in with its first byte low: the words are 0x0008, 0x122b and 0x5634.
        for (unsigned n = 0; n < 3; n++)
            put_word(init_block + 2 + 2 * n, uint16_t(station[2 * n] | station[2 * n + 1] << 8));
        // The filter's lowest 16 bits come first, so bucket 26 is bit 10 of the second word.
        for (unsigned n = 0; n < 4; n++)
            put_word(init_block + 8 + 2 * n, uint16_t(filter >> 16 * n));
        put_word(init_block + 16, rx_ring);
        // The top three bits hold the ring's length as a power of two, so this and the transmit
        // length below must be changed together with R and T.
        put_word(init_block + 18, 3 << 13); // 8 receive descriptors
        put_word(init_block + 20, tx_ring);
        put_word(init_block + 22, 2 << 13); // 4 transmit descriptors
        for (unsigned n = 0; n < R; n++)
            put_descriptor(rx_ring + 8 * n, rx_buffers + buffer_bytes * n, OWN, buffer_bytes);
        // Without OWN these belong to the host until send() fills one.
        for (unsigned n = 0; n < T; n++)
            put_descriptor(tx_ring + 8 * n, tx_buffers + buffer_bytes * n, 0, 0);
        set_csr(1, init_block);
        set_csr(2, 0);
        set_csr(0, INIT | INEA);
        // A failure here returns from start() only; the calling test goes on.
        ASSERT_TRUE(csr(0) & IDON);
        // Writing IDON as one clears it. INEA is written again because a zero there would turn
        // interrupts off.
        set_csr(0, IDON | STRT | INEA);
    }

    // Steps from event to event, so each timer fires at its own time, including those set by
    // earlier timers within the span. The clock ends exactly at `until`, even with no event.
    void run_for(uint64_t microseconds)
    {
        const cycles until = m.time.now + m.time.from_microseconds(microseconds);
        while (m.time.next_event() <= until) {
            // An event that is already overdue must not turn the clock back.
            m.time.now = std::max(m.time.now, m.time.next_event());
            m.time.fire_due_timers();
        }
        m.time.now = until;
    }

    bool interrupting() { return m.processor.peek_cop0(cop0_register::cause) & a.interrupt_bit; }

    // The address overwrites the first six bytes of the pattern, so `length` must be at least 6.
    // Different seeds give frames that can be told apart.
    static std::vector<uint8_t> frame(size_t length, uint8_t seed, const mac_address& to = station)
    {
        std::vector<uint8_t> f(length);
        for (size_t n = 0; n < length; n++)
            f[n] = uint8_t(seed + n * 7);
        std::copy(to.begin(), to.end(), f.begin());
        return f;
    }

    std::vector<std::vector<uint8_t>> captured()
    {
        std::ifstream in(pcap, std::ios::binary);
        // A pcap file has a 24-byte header, then a 16-byte header before each frame, whose third
        // word is the number of bytes captured. A file that cannot be read gives an empty list.
        in.seekg(24);
        std::vector<std::vector<uint8_t>> frames;
        for (uint32_t record[4]; in.read(reinterpret_cast<char*>(record), sizeof record);) {
            std::vector<uint8_t> f(record[2]);
            in.read(reinterpret_cast<char*>(f.data()), f.size());
            frames.push_back(f);
        }
        return frames;
    }

    // The data is in place before OWN hands the descriptor over, and TDMD then makes the chip look
    // at once. The frame has to fit one buffer, as STP and ENP are both set. Slots must follow the
    // order in which the chip walks the ring.
    void send(unsigned slot, const std::vector<uint8_t>& f)
    {
        put_bytes(tx_buffers + buffer_bytes * slot, f);
        put_descriptor(tx_ring + 8 * slot, tx_buffers + buffer_bytes * slot, OWN | STP | ENP, f.size());
        set_csr(0, INEA | TDMD);
    }

    // The order of these members matters: the machine is built from the attachment's board, and
    // the cable, declared last, is destroyed before the machine it was made with.
    const attachment& a;
    machine m;
    machine::ethernet_port* port;
    std::filesystem::path pcap;
    std::unique_ptr<wire> cable;
};

TEST(ethernet_crc, matches_the_standard_check_value)
{
    const std::string check = "123456789";
    // The tests below work out expected check sequences and filter buckets with this function, so
    // it is held to a known value first.
    EXPECT_EQ(ethernet_crc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xcbf43926u);
}

TEST_P(lance, address_rom_holds_the_station_address)
{
    // The ROM's bytes are spread out: with a stride of 4, the third is 8 bytes after the first.
    for (unsigned n = 0; n < station.size(); n++)
        EXPECT_EQ(*m.bus.read(a.rom + n * a.rom_stride, 1), station[n]) << n;
}

TEST_P(lance, registers_behave_as_the_data_sheet_says)
{
    select(2);
    EXPECT_EQ(*m.bus.read(a.registers + 4, 2) & 3, 2u);
    set_csr(0, STOP);
    set_csr(3, 4);
    EXPECT_EQ(csr(3), 4);
    start();
    // INIT and STRT stay readable after the start, while IDON was cleared by start().
    EXPECT_EQ(csr(0), RXON | TXON | INEA | STRT | INIT);
    set_csr(3, 0); // ignored while running
    EXPECT_EQ(csr(3), 4);
    EXPECT_FALSE(interrupting());
    set_csr(0, STOP);
    // Stopping clears the other bits, INEA among them.
    EXPECT_EQ(csr(0), STOP);
}

// Ten frames go through eight descriptors, so the last two need slots 0 and 1 again, which only
// works because each slot is handed back at the end of its turn.
TEST_P(lance, receives_frames_of_every_size_through_the_ring)
{
    start();
    const std::vector<size_t> lengths = {42, 60, 61, 1000, 1513, 1514, 64, 100, 333, 1500};
    for (size_t n = 0; n < lengths.size(); n++) {
        const unsigned slot = n % R;
        cable->deliver({frame(lengths[n], uint8_t(n))});
        ASSERT_TRUE(csr(0) & RINT);
        EXPECT_TRUE(interrupting());
        set_csr(0, RINT | INEA);
        EXPECT_FALSE(interrupting());
        const uint32_t d = rx_ring + 8 * slot;
        ASSERT_EQ(flags(d), STP | ENP) << lengths[n];
        // Short frames arrive padded with zeros to 60 bytes: one of 42 is stored as 60 and, with
        // its 4-byte check sequence, reported as 64.
        const size_t stored = std::max<size_t>(lengths[n], 60);
        EXPECT_EQ(word(d + 6), stored + 4);
        std::vector<uint8_t> expected = frame(lengths[n], uint8_t(n));
        expected.resize(stored);
        const uint32_t at = rx_buffers + buffer_bytes * slot;
        EXPECT_EQ(bytes(at, stored), expected);
        const uint32_t fcs = ethernet_crc32(expected);
        // The check sequence is stored with its least significant byte first.
        EXPECT_EQ(bytes(at + stored, 4), (std::vector<uint8_t>{uint8_t(fcs), uint8_t(fcs >> 8),
                                                               uint8_t(fcs >> 16), uint8_t(fcs >> 24)}));
        put_descriptor(d, at, OWN, buffer_bytes);
    }
}

TEST_P(lance, a_frame_with_no_descriptor_is_missed_and_reception_goes_on)
{
    start();
    for (unsigned n = 0; n < R; n++)
        cable->deliver({frame(100, uint8_t(n))});
    // The eight frames before it used every descriptor, so this ninth has nowhere to go.
    cable->deliver({frame(100, 99)});
    EXPECT_EQ(csr(0) & (ERR | MISS | INTR), ERR | MISS | INTR);
    EXPECT_EQ(port->chip->counts().missed, 1u);
    set_csr(0, MISS | RINT | INEA);
    // ERR sums up the error bits, so it goes away with MISS.
    EXPECT_FALSE(csr(0) & ERR);
    // After eight frames the chip is back at the first descriptor, so that is the one to hand
    // over.
    put_descriptor(rx_ring, rx_buffers, OWN, buffer_bytes);
    cable->deliver({frame(100, 7)});
    EXPECT_EQ(flags(rx_ring), STP | ENP);
    EXPECT_EQ(bytes(rx_buffers, 100), frame(100, 7));
}

TEST_P(lance, a_long_frame_chains_and_breaks_off_without_the_next_buffer)
{
    start();
    cable->deliver({frame(3000, 1)});
    EXPECT_EQ(flags(rx_ring), STP);
    EXPECT_EQ(flags(rx_ring + 8), ENP);
    // Only the last descriptor of a chain has the length, and it is that of the whole frame: 1536
    // bytes in the first buffer, 1464 in the second, and 4 of check sequence.
    EXPECT_EQ(word(rx_ring + 8 + 6), 3004);
    const std::vector<uint8_t> sent = frame(3000, 1);
    EXPECT_EQ(bytes(rx_buffers + buffer_bytes, 3000 - buffer_bytes),
              std::vector<uint8_t>(sent.begin() + buffer_bytes, sent.end()));

    // Only one of the two buffers it needs is the chip's.
    for (unsigned n = 3; n < R; n++)
        put_descriptor(rx_ring + 8 * n, rx_buffers + buffer_bytes * n, 0, buffer_bytes);
    cable->deliver({frame(3000, 2)});
    // Descriptors 0 and 1 went to the first frame, so this one starts in 2 and finds 3 not the
    // chip's. ENP is missing because the frame's end was never stored.
    EXPECT_EQ(flags(rx_ring + 16), DERR | OFLO | RBUFF | STP);
}

TEST_P(lance, damaged_frames_carry_a_crc_error)
{
    start();
    cable->deliver({frame(200, 3), true});
    // The damaged frame still takes a descriptor and is complete, with both STP and ENP.
    EXPECT_EQ(flags(rx_ring), DERR | CRC | STP | ENP);
}

TEST_P(lance, the_filter_takes_station_broadcast_hashed_groups_and_everything_when_promiscuous)
{
    const mac_address group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, other = {0x08, 0x00, 0x2b, 0, 0, 9},
                      broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The hash is the top six bits of the CRC register, which the frame check sequence holds inverted.
    const auto bucket_of = [](const mac_address& address) { return ~ethernet_crc32(address) >> 26; };
    const unsigned bucket = bucket_of(group);
    // Just one of the 64 filter bits is set. The station's own address and broadcast must pass
    // without a bit of their own.
    start(0, uint64_t(1) << bucket);
    unsigned received = 0;
    for (const auto& [to, taken] :
         {std::pair{station, true}, {broadcast, true}, {group, true}, {other, false}}) {
        cable->deliver({frame(80, 0, to)});
        received += taken;
        EXPECT_EQ(port->chip->counts().received, received);
    }
    mac_address unlisted = group;
    // Changes the last byte until the group address falls in another bucket; one in the same
    // bucket would pass the filter too.
    for (unlisted[5] = 2; bucket_of(unlisted) == bucket; unlisted[5]++) {
    }
    cable->deliver({frame(80, 0, unlisted)});
    EXPECT_EQ(port->chip->counts().received, received);

    start(PROM);
    cable->deliver({frame(80, 0, other)});
    cable->deliver({frame(80, 0, unlisted)});
    // The counts carry on through the restart, hence the sum.
    EXPECT_EQ(port->chip->counts().received, received + 2);
}

TEST_P(lance, transmits_what_it_is_given_and_counts_runts)
{
    start();
    send(0, frame(42, 5));
    send(1, frame(1514, 6));
    EXPECT_EQ(flags(tx_ring), OWN | STP | ENP); // still going out
    // Both frames fit in this time: the first takes 52.8 microseconds with its preamble, check
    // sequence and gap, the second 1230.4.
    run_for(2000);
    EXPECT_EQ(flags(tx_ring), STP | ENP);
    EXPECT_EQ(flags(tx_ring + 8), STP | ENP);
    EXPECT_TRUE(csr(0) & TINT);
    EXPECT_EQ(captured(), (std::vector<std::vector<uint8_t>>{frame(42, 5), frame(1514, 6)}));
    // The 42-byte frame goes out unpadded and is counted as a runt; 1514 bytes is not yet too
    // long, so BABL stays clear.
    EXPECT_EQ(port->chip->counts().runts, 1u);
    EXPECT_FALSE(csr(0) & BABL);
}

TEST_P(lance, a_chain_without_its_next_descriptor_underflows_and_stops_the_transmitter)
{
    start();
    // STP without ENP promises more data in the next descriptor, which start() left with the host.
    put_descriptor(tx_ring, tx_buffers, OWN | STP, 100);
    set_csr(0, INEA | TDMD);
    run_for(2000);
    EXPECT_EQ(flags(tx_ring), DERR | STP);
    EXPECT_EQ(word(tx_ring + 6), TBUFF | UFLO);
    EXPECT_FALSE(csr(0) & TXON);
    EXPECT_TRUE(captured().empty());
}

TEST_P(lance, without_carrier_nothing_is_sent)
{
    connect("unplugged");
    start();
    send(0, frame(100, 1));
    run_for(2000);
    EXPECT_EQ(flags(tx_ring), DERR | STP | ENP);
    EXPECT_EQ(word(tx_ring + 6), LCAR);
    EXPECT_TRUE(captured().empty());

    // The chip is not restarted: the lost carrier left its transmitter on, and it goes on with
    // slot 1.
    cable->set_link(true);
    send(1, frame(100, 2));
    run_for(2000);
    EXPECT_EQ(flags(tx_ring + 8), STP | ENP);
    EXPECT_EQ(captured().size(), 1u);
}

TEST_P(lance, collisions_are_retried_and_then_given_up)
{
    connect("none,collide=1");
    start();
    send(0, frame(100, 1));
    run_for(5000);
    EXPECT_EQ(flags(tx_ring), DERR | STP | ENP);
    EXPECT_EQ(word(tx_ring + 6), RTRY);

    // This changes the wire in use, so the ring position is kept, and the loop starts at slot 1
    // because slot 0 has been used.
    cable->impair("collide=0.5,seed=3");
    unsigned retried = 0;
    for (unsigned n = 1; n < 20; n++) {
        send(n % T, frame(100, 1));
        run_for(5000);
        // Adds one for each frame whose descriptor says it needed a retry.
        retried += (flags(tx_ring + 8 * (n % T)) & ONE) != 0;
    }
    EXPECT_GT(retried, 0u);
}

TEST_P(lance, sending_takes_the_wire_time_of_the_frame)
{
    start();
    send(0, frame(1514, 1));
    // (8 + 1514 + 4) bytes and the gap of 96 bits at 10 Mbit/s: 1230.4 microseconds.
    run_for(1229);
    EXPECT_TRUE(flags(tx_ring) & OWN);
    run_for(2);
    EXPECT_FALSE(flags(tx_ring) & OWN);

    // The same frame now takes a tenth of the time, 123.04 microseconds, so it must be unfinished
    // at 122 and done at 124.
    connect("none,speed=10");
    start();
    send(0, frame(1514, 1));
    run_for(122);
    EXPECT_TRUE(flags(tx_ring) & OWN);
    run_for(2);
    EXPECT_FALSE(flags(tx_ring) & OWN);
}

INSTANTIATE_TEST_SUITE_P(attachments, lance, testing::ValuesIn(attachments), [](const auto& info) {
    std::string name = info.param.board;
    // A test's name may not contain a slash, so "5000/25" becomes "5000_25".
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
});

TEST(lance_on_ioasic, fails_to_initialise_until_its_dma_is_enabled)
{
    machine m(find_board("5000/25"), {});
    // Only the DMA pointer is set, to 0x800000; the two writes that prepare() makes after it are
    // left out on purpose.
    m.bus.write(ioasic_base + 0x40020, 4, (ioasic_dma_area << 3 & ~0x1fu) | ioasic_dma_area >> 29);
    const uint32_t registers = ioasic_base + 0xc0000;
    m.bus.write(registers + 4, 2, 0);
    m.bus.write(registers, 2, STOP);
    m.bus.write(registers, 2, INIT);
    // INIT makes the chip fetch its init block from memory. With DMA off that fails, so MERR is
    // raised, ERR with it, and IDON must stay clear.
    EXPECT_EQ(*m.bus.read(registers, 2) & (IDON | MERR | ERR), MERR | ERR);
}

} // namespace
