/*
 * Emulates an Ethernet controller that software drives through two ports and through descriptor
 * rings in shared memory. Software sets the address of an init block while the chip is stopped,
 * then has CSR0 load the block and start both directions. A timer, or a demand from software,
 * polls the transmit ring; a second timer stands for the time on the wire, after which the frame
 * is delivered and the ring polled again. Frames from the cable are filtered and spread over the
 * receive ring. Results gather in `csr0_`, from which update_interrupt() derives the interrupt
 * line, and a failed memory access ends in memory_error().
 */
#include "devices/am7990.h"

#include <algorithm>

namespace decsim {
namespace {

enum csr : unsigned { status = 0, init_low = 1, init_high = 2, bus_config = 3 };
constexpr uint16_t register_select = 3;

// CSR0
constexpr uint16_t err = 0x8000, babl = 0x4000, cerr = 0x2000, miss = 0x1000, merr = 0x0800, rint = 0x0400,
                   tint = 0x0200, idon = 0x0100, intr = 0x0080, inea = 0x0040, rxon = 0x0020, txon = 0x0010,
                   tdmd = 0x0008, stop_bit = 0x0004, strt = 0x0002, init = 0x0001;
// Software clears these bits by writing ones to them.
constexpr uint16_t acknowledged = babl | cerr | miss | merr | rint | tint | idon;
constexpr uint16_t errors = babl | cerr | miss | merr;
// `cerr` is absent: it sets the error summary but raises no interrupt.
constexpr uint16_t interrupting = babl | miss | merr | rint | tint | idon;

// The mode word of the init block.
constexpr uint16_t mode_promiscuous = 0x8000, mode_retry_disabled = 0x0020, mode_loopback = 0x0004,
                   mode_no_transmit = 0x0002, mode_no_receive = 0x0001;

// Descriptor flags, the high byte of their second word.
constexpr uint8_t own = 0x80, desc_err = 0x40, stp = 0x02, enp = 0x01;
constexpr uint8_t rx_oflo = 0x10, rx_crc = 0x08, rx_buff = 0x04;
// These share their bits with `rx_oflo` and `rx_crc`; the ring tells which is meant.
constexpr uint8_t tx_more = 0x10, tx_one = 0x08;
// The transmit descriptor's last word.
constexpr uint16_t tx_buff = 0x8000, tx_uflo = 0x4000, tx_lcar = 0x0800, tx_rtry = 0x0400;

constexpr uint32_t address_mask = 0xffffff, ring_alignment = 8;
constexpr uint16_t count_mask = 0x0fff;
constexpr unsigned ring_size_shift = 13, init_block_words = 12, most_attempts = 16;
constexpr uint32_t largest_buffer = 4096;

constexpr uint64_t poll_microseconds = 1600; // the transmit ring is looked at this often
constexpr double bits_per_second = 10e6;
constexpr unsigned preamble_bytes = 8, gap_bits = 96, bits_per_byte = 8;

// Only the low byte of the second word belongs to the address; its high byte holds descriptor
// flags or the ring size.
constexpr uint32_t split_address(uint16_t low, uint16_t high) { return (low | uint32_t(high & 0xff) << 16); }

} // namespace

// The length is stored negated: 0xfa12 stands for 1518 bytes. Zero in the low twelve bits stands
// for the full 4096.
unsigned am7990::descriptor::buffer_size() const
{
    const unsigned size = uint16_t(-length_word) & count_mask;
    return size ? size : largest_buffer;
}

am7990::am7990(timeline& time, lance_memory& memory, irq_line interrupt)
    : time_(time), memory_(memory), interrupt_(std::move(interrupt)),
      poll_(time,
            [this] {
                poll_transmitter();
                // The poll may have switched the transmitter off, in which case the timer is not
                // started again.
                if (csr0_ & txon)
                    poll_.start_microseconds(poll_microseconds);
            }),
      transmitted_(time, [this] { finish_transmission(); })
{
    reset();
}

// The cable is not owned and its callback holds `this`, so neither object may be used after the
// other is gone.
void am7990::connect(wire& cable)
{
    wire_ = &cable;
    cable.on_receive = [this](const ethernet_frame& frame) { receive(frame); };
}

// Clears the registers only. The mode, address, filter and rings from the last init block stay
// until the next one is loaded.
void am7990::reset()
{
    stop();
    csr1_ = csr2_ = csr3_ = address_port_ = 0;
}

uint32_t am7990::read(uint32_t offset)
{
    // Offset zero of each window is the data port; any other offset is the address port.
    if (offset % window_size)
        return address_port_;
    switch (address_port_) {
    case status:
        return csr0_;
    case init_low:
        return csr1_;
    case init_high:
        return csr2_;
    default:
        return csr3_;
    }
}

void am7990::write(uint32_t offset, uint32_t value, uint32_t)
{
    const uint16_t half = value;
    if (offset % window_size) {
        address_port_ = half & register_select;
        return;
    }
    // Writes to CSR1, CSR2 and CSR3 are dropped unless the chip is stopped.
    const bool stopped = csr0_ & stop_bit;
    switch (address_port_) {
    case status:
        return write_csr0(half);
    case init_low:
        if (stopped)
            csr1_ = half;
        return;
    case init_high:
        if (stopped)
            csr2_ = half;
        return;
    default:
        if (stopped)
            csr3_ = half;
    }
}

void am7990::write_csr0(uint16_t value)
{
    // Stop overrides all other bits of the same write.
    if (value & stop_bit)
        return stop();
    csr0_ &= ~(value & acknowledged);
    // Unlike the status bits this one follows the written value, so a write that only acknowledges
    // also disables interrupts unless it repeats the bit.
    assign_bits(csr0_, inea, value & inea);
    if (value & init)
        initialise();
    // Comes after `init`, so one write of 0x0043 can initialise, start and enable interrupts. An
    // init block that could not be read leaves `merr` set and prevents the start.
    if ((value & strt) && !(csr0_ & merr))
        start();
    // Looks at the ring at once instead of waiting for the timer. The bit itself is not stored.
    if (value & tdmd)
        poll_transmitter();
    update_interrupt();
}

void am7990::stop()
{
    // Drops the interrupt enable and all status. A frame in flight is abandoned and its last
    // descriptor stays owned by the chip.
    csr0_ = stop_bit;
    poll_.stop();
    transmitted_.stop();
    transmitting_ = false;
    update_interrupt();
}

void am7990::initialise()
{
    csr0_ = (csr0_ & ~stop_bit) | init;
    const uint32_t block = split_address(csr1_ & ~1u, csr2_);
    // All words are read before any setting changes, so a memory error leaves the old settings
    // whole.
    std::array<uint16_t, init_block_words> words;
    for (unsigned n = 0; n < words.size(); n++)
        if (!memory_.read_word(block + 2 * n, words[n]))
            return memory_error();
    mode_ = words[0];
    // The low byte of each word comes first: 0x0008 gives the bytes 08 and 00.
    for (unsigned n = 0; n < station_.size(); n++)
        station_[n] = words[1 + n / 2] >> (n % 2 * bits_per_byte);
    logical_filter_ = 0;
    for (unsigned n = 0; n < 4; n++)
        logical_filter_ |= uint64_t(words[4 + n]) << (16 * n);
    // The address shares its second word with the size: 0x8012 means 1 << 4 = 16 descriptors and
    // address bits 16 to 23 of 0x12.
    const auto set_ring = [](ring& r, uint16_t low, uint16_t high) {
        r.base = split_address(low, high) & ~(ring_alignment - 1);
        r.size = 1u << (high >> ring_size_shift);
        r.next = 0;
    };
    set_ring(receive_ring_, words[8], words[9]);
    set_ring(transmit_ring_, words[10], words[11]);
    csr0_ |= idon;
}

void am7990::start()
{
    csr0_ = (csr0_ & ~stop_bit) | strt;
    // Follows the mode last loaded. Starting again without a new init block continues at the
    // rings' present positions.
    assign_bits(csr0_, rxon, !(mode_ & mode_no_receive));
    assign_bits(csr0_, txon, !(mode_ & mode_no_transmit));
    if (csr0_ & txon)
        poll_.start_microseconds(poll_microseconds);
}

// A DMA cycle that nobody answered: both directions stop.
void am7990::memory_error()
{
    counts_.memory_errors++;
    // The flag stays until software acknowledges it, and write_csr0() refuses to start before
    // that.
    csr0_ = (csr0_ | merr) & ~(rxon | txon);
    poll_.stop();
    transmitted_.stop();
    transmitting_ = false;
    update_interrupt();
}

// The summary bits are computed, not stored by events, so each change of `csr0_` has to end here
// for the line to agree with it.
void am7990::update_interrupt()
{
    assign_bits(csr0_, err, csr0_ & errors);
    assign_bits(csr0_, intr, csr0_ & interrupting);
    interrupt_((csr0_ & intr) && (csr0_ & inea));
}

bool am7990::read_descriptor(uint32_t address, descriptor& d)
{
    std::array<uint16_t, descriptor_size / 2> w;
    for (unsigned n = 0; n < w.size(); n++)
        if (!memory_.read_word((address + 2 * n) & address_mask, w[n]))
            return false;
    d = {address, split_address(w[0], w[1]), uint8_t(w[1] >> bits_per_byte), w[2], w[3]};
    return true;
}

// The chip writes the last word first, so that a descriptor is whole when its owner changes.
bool am7990::write_descriptor(const descriptor& d)
{
    // The buffer's low address and its length are not written back, as the chip does not change
    // them.
    return memory_.write_word((d.address + 6) & address_mask, d.last_word) &&
           memory_.write_word((d.address + 2) & address_mask,
                              uint16_t(d.flags << bits_per_byte | (d.buffer >> 16 & 0xff)));
}

// The frame of one or more buffers that starts at the next transmit descriptor.
bool am7990::gather(std::vector<uint8_t>& frame, descriptor& last)
{
    // A false result has two meanings that poll_transmitter() tells apart by `txon`: still set,
    // memory failed; cleared here, the chain was incomplete and has been dealt with.
    frame.clear();
    for (unsigned n = 0;; n++) {
        descriptor d;
        if (!read_descriptor(transmit_ring_.entry(transmit_ring_.next + n), d))
            return false;
        if (!(d.flags & own)) {
            // The chain ends before its last buffer: the chip runs dry.
            last.flags = (last.flags & ~own) | desc_err;
            last.last_word = tx_buff | tx_uflo;
            if (!write_descriptor(last))
                return false;
            transmit_ring_.next = (transmit_ring_.next + n) % transmit_ring_.size;
            csr0_ = (csr0_ & ~txon) | tint;
            return false;
        }
        // An earlier buffer goes back once its successor is known to be ready; the last one is
        // kept for finish_transmission(). This also ends a chain that has no `enp`, since the walk
        // round the ring comes upon a descriptor already returned.
        if (n > 0 && !write_descriptor({last.address, last.buffer, uint8_t(last.flags & ~own), 0, 0}))
            return false;
        const size_t at = frame.size();
        frame.resize(at + d.buffer_size());
        if (!memory_.read_bytes(d.buffer, std::span(frame).subspan(at)))
            return false;
        last = d;
        if (d.flags & enp) {
            // Stops on the last descriptor, not after it; finish_transmission() takes that step.
            transmit_ring_.next = (transmit_ring_.next + n) % transmit_ring_.size;
            return true;
        }
    }
}

void am7990::poll_transmitter()
{
    // `frame_out_` and `in_flight_` hold one frame, so a second must wait for the first to finish.
    if (!(csr0_ & txon) || transmitting_)
        return;
    descriptor first;
    if (!read_descriptor(transmit_ring_.entry(transmit_ring_.next), first))
        return memory_error();
    if (!(first.flags & own))
        return;
    descriptor last = first;
    if (!gather(frame_out_, last)) {
        if (csr0_ & txon)
            return memory_error();
        return update_interrupt();
    }
    in_flight_ = last;

    unsigned attempts = 1;
    const unsigned most = mode_ & mode_retry_disabled ? 1 : most_attempts;
    // Must come before the loop: with a carrier and no loopback, `wire_` is known to be set.
    lost_carrier_ = !(mode_ & mode_loopback) && (!wire_ || !wire_->carrier());
    // Each collision costs an attempt. After 16 of them the count is 17, above `most`, and the
    // frame is given up.
    while (!lost_carrier_ && !(mode_ & mode_loopback) && wire_->collides() && attempts <= most)
        attempts++;
    retries_exhausted_ = attempts > most;
    if (attempts > 1 && !retries_exhausted_)
        in_flight_.flags |= attempts == 2 ? tx_one : tx_more;

    // Each attempt is charged the full frame, with preamble, checksum and gap: 60 bytes take (8 +
    // 60 + 4) * 8 + 96 = 672 bits, or 67.2 microseconds at normal speed.
    const double bits =
        double(preamble_bytes + frame_out_.size() + ethernet_fcs_size) * bits_per_byte + gap_bits;
    const double speed = wire_ ? wire_->speed() : 1;
    transmitting_ = true;
    transmitted_.start(
        std::max<cycles>(1, cycles(bits * attempts / (bits_per_second * speed) * double(time_.hz))));
}

void am7990::finish_transmission()
{
    // Cleared first, or the poll at the end would refuse the next frame.
    transmitting_ = false;
    descriptor& d = in_flight_;
    d.flags &= ~own;
    d.last_word = 0;
    if (lost_carrier_) {
        d.flags |= desc_err;
        d.last_word |= tx_lcar;
        counts_.no_carrier++;
    } else if (retries_exhausted_) {
        d.flags |= desc_err;
        d.last_word |= tx_rtry;
        counts_.retries_exhausted++;
    }
    if (!write_descriptor(d))
        return memory_error();
    transmit_ring_.next = (transmit_ring_.next + 1) % transmit_ring_.size;
    csr0_ |= tint;

    if (!lost_carrier_ && !retries_exhausted_) {
        counts_.sent++;
        if (frame_out_.size() < ethernet_min_frame)
            counts_.runts++;
        constexpr size_t type_offset = 2 * ethernet_address_size;
        const bool tagged = frame_out_.size() > type_offset + 1 && frame_out_[type_offset] == 0x81 &&
                            frame_out_[type_offset + 1] == 0x00;
        // An oversized frame is reported but still goes out. A VLAN tag, 0x81 0x00 in place of the
        // type, raises the limit.
        if (frame_out_.size() + ethernet_fcs_size >
            (tagged ? ethernet_max_tagged_frame : ethernet_max_frame)) {
            counts_.babble++;
            csr0_ |= babl;
        }
        // Loopback needs no cable: the frame goes straight to this chip's own receiver and its
        // filter.
        if (mode_ & mode_loopback)
            receive({frame_out_});
        else
            wire_->send({frame_out_});
    }
    update_interrupt();
    // Takes up a waiting frame at once, so a full ring is sent without pauses for the timer.
    poll_transmitter();
}

bool am7990::accepts(const ethernet_frame& frame) const
{
    if (mode_ & mode_promiscuous)
        return true;
    if (frame.bytes.size() < ethernet_address_size)
        return false;
    const std::span<const uint8_t> destination(frame.bytes.data(), ethernet_address_size);
    if (std::ranges::equal(destination, station_))
        return true;
    // The low bit of the first byte marks a group address. Without it the frame is for another
    // station.
    if (!(destination[0] & 1))
        return false;
    if (std::ranges::all_of(destination, [](uint8_t b) { return b == 0xff; }))
        return true;
    // The top six bits of the CRC register after the address, before the final inversion.
    constexpr unsigned hash_shift = 26;
    // Six bits of hash choose one of the filter's 64 bits. Several addresses share a bit, so
    // software may still see groups it did not ask for.
    return logical_filter_ >> (~ethernet_crc32(destination) >> hash_shift) & 1;
}

void am7990::receive(const ethernet_frame& frame)
{
    if (!(csr0_ & rxon))
        return;
    if (!accepts(frame)) {
        counts_.filtered++;
        return;
    }
    std::vector<uint8_t> bytes = frame.bytes;
    // Short frames are filled up with zeros before the checksum is computed, so the checksum
    // covers the padding.
    if (bytes.size() < ethernet_min_frame)
        bytes.resize(ethernet_min_frame);
    // Flipping one bit makes the stored checksum wrong for a damaged frame.
    uint32_t fcs = ethernet_crc32(bytes) ^ (frame.damaged ? 1 : 0);
    for (unsigned n = 0; n < ethernet_fcs_size; n++, fcs >>= bits_per_byte)
        bytes.push_back(fcs);
    store(bytes, frame.damaged);
    update_interrupt();
}

// Into as many buffers as the frame needs.
void am7990::store(const std::vector<uint8_t>& bytes, bool damaged)
{
    descriptor d;
    if (!read_descriptor(receive_ring_.entry(receive_ring_.next), d))
        return memory_error();
    // Software has no buffer ready, so the whole frame is dropped.
    if (!(d.flags & own)) {
        counts_.missed++;
        csr0_ |= miss;
        return;
    }
    // Leaves `own` clear, so writing the descriptor hands the buffer to software.
    d.flags = stp;
    for (size_t done = 0;;) {
        const size_t part = std::min<size_t>(bytes.size() - done, d.buffer_size());
        if (!memory_.write_bytes(d.buffer, std::span(bytes).subspan(done, part)))
            return memory_error();
        done += part;
        if (done == bytes.size()) {
            d.flags |= enp | (damaged ? desc_err | rx_crc : 0);
            // The length of the whole frame with its checksum, given in the last descriptor only.
            // With 512-byte buffers, 1518 bytes fill 512, 512 and 494, and the third descriptor
            // says 1518.
            d.last_word = bytes.size() & count_mask;
            break;
        }
        descriptor next;
        // Looks ahead before giving up the current descriptor, because a missing next buffer has
        // to be reported in this one.
        if (!read_descriptor(receive_ring_.entry(receive_ring_.next + 1), next))
            return memory_error();
        if (!(next.flags & own)) {
            d.flags |= desc_err | rx_buff | rx_oflo;
            break;
        }
        if (!write_descriptor(d))
            return memory_error();
        receive_ring_.next = (receive_ring_.next + 1) % receive_ring_.size;
        d = next;
        // A middle buffer carries neither the start nor the end flag.
        d.flags = 0;
    }
    if (!write_descriptor(d))
        return memory_error();
    receive_ring_.next = (receive_ring_.next + 1) % receive_ring_.size;
    // Damaged frames and frames cut short for want of buffers count as received too.
    counts_.received++;
    if (damaged)
        counts_.crc_errors++;
    csr0_ |= rint;
}

} // namespace decsim
