/*
 * Builds the bytes of a pcap file from bus events. The constructor opens the file and writes the
 * global header, so later calls only append records. Each public call assembles one packet, with
 * its check where it has one, and passes it to the private writer, which puts the time and lengths
 * in front.
 */
#include "usb/capture.h"

#include "core/error.h"
#include "usb/wire.h"

#include <vector>

namespace decsim {
namespace {

constexpr uint32_t nanosecond_magic = 0xa1b23c4d;
constexpr uint16_t major_version = 2, minor_version = 4;
constexpr uint32_t snapshot_length = 65535, usb_link_layer = 288;

// Least significant byte first, whatever the host's byte order.
void put32(std::vector<uint8_t>& bytes, uint32_t word)
{
    for (unsigned shift = 0; shift < 32; shift += 8)
        bytes.push_back(word >> shift);
}

} // namespace

usb_capture::usb_capture(const std::string& path, const timeline& time)
    : file_(std::fopen(path.c_str(), "wb")), time_(time)
{
    if (!file_)
        throw user_error(path + ": cannot be written");
    std::vector<uint8_t> header;
    put32(header, nanosecond_magic);
    // Two 16-bit fields in one word: 2 | 4 << 16 goes out as 02 00 04 00.
    put32(header, major_version | minor_version << 16);
    put32(header, 0); // the zone
    put32(header, 0); // the accuracy
    put32(header, snapshot_length);
    put32(header, usb_link_layer);
    std::fwrite(header.data(), 1, header.size(), file_);
}

usb_capture::~usb_capture() { std::fclose(file_); }

void usb_capture::record(cycles at, std::span<const uint8_t> packet)
{
    const uint64_t second = at / time_.hz;
    // Multiplied before dividing, or the fraction would be lost: at 25 MHz, cycle 25,000,001 is
    // second 1 and 40 ns.
    const uint64_t nanoseconds = (at % time_.hz) * 1'000'000'000 / time_.hz;
    std::vector<uint8_t> bytes;
    put32(bytes, uint32_t(second));
    put32(bytes, uint32_t(nanoseconds));
    // Captured length, then original length; they are equal because no packet is cut.
    put32(bytes, packet.size());
    put32(bytes, packet.size());
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    // Packets reach the file even if the program ends without running the destructor.
    std::fflush(file_);
}

void usb_capture::eleven_bits(cycles at, uint8_t pid, uint16_t bits)
{
    // The CRC fills the top five bits, above the eleven it covers.
    const uint16_t field = bits | usb_crc5(bits) << 11;
    const uint8_t packet[] = {pid_byte(pid), uint8_t(field), uint8_t(field >> 8)};
    record(at, packet);
}

void usb_capture::token(cycles at, uint8_t pid, uint8_t address, uint8_t endpoint)
{
    // Address 5 and endpoint 1 give 0x85.
    eleven_bits(at, pid, (address & 0x7f) | (endpoint & 0xf) << 7);
}

void usb_capture::start_of_frame(cycles at, uint16_t frame) { eleven_bits(at, usb_pid::sof, frame & 0x7ff); }

void usb_capture::data(cycles at, uint8_t pid, std::span<const uint8_t> bytes, bool bad_check)
{
    std::vector<uint8_t> packet{pid_byte(pid)};
    packet.insert(packet.end(), bytes.begin(), bytes.end());
    const uint16_t check = usb_crc16(bytes) ^ (bad_check ? 0x5a5a : 0);
    packet.push_back(check & 0xff);
    packet.push_back(check >> 8);
    record(at, packet);
}

void usb_capture::handshake(cycles at, uint8_t pid)
{
    const uint8_t packet[] = {pid_byte(pid)};
    record(at, packet);
}

} // namespace decsim
