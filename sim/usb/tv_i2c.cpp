/*
 * Models I2C chips as small register files behind a bus that picks the chip by address. A write
 * transfer reaches the chip whole and usually moves its read pointer, and later single-byte reads
 * continue from the state it left. Tests reach the same registers through the bus's "set" command,
 * which bypasses the write log. The chip classes stay private to this file and are created through
 * the make functions.
 */
#include "usb/tv_i2c.h"

#include "core/error.h"
#include <array>
#include <cstdio>
#include <utility>

namespace decsim {
namespace {

class au8522 : public tv_i2c_chip {
public:
    // The pointer is 12 bits wide: 0x81, 0x02, 0x55 sets it to 0x102 and stores 0x55 there.
    // Without the top bit in the first byte the pointer moves but nothing is stored.
    void write(std::span<const uint8_t> b, bool) override
    {
        if (b.size() >= 2)
            pointer_ = uint16_t((b[0] & 0x0f) << 8 | b[1]);
        if (b.size() >= 3 && (b[0] & 0x80))
            regs_[pointer_] = b[2];
    }
    // Repeated reads return the same register, as the pointer does not advance.
    uint8_t read() override { return regs_.contains(pointer_) ? regs_[pointer_] : 0; }
    void set(uint32_t reg, uint32_t value) override { regs_[uint16_t(reg)] = uint8_t(value); }

private:
    std::map<uint16_t, uint8_t> regs_;
    uint16_t pointer_ = 0;
};

class xc5000 : public tv_i2c_chip {
public:
    explicit xc5000(bool firmware)
    {
        regs_[8] = firmware ? 5000 : 0x2000;
        regs_[4] = 1;
    }
    void write(std::span<const uint8_t> b, bool) override
    {
        // A long write also sets the pointer from its first two bytes, but its payload is not
        // stored.
        if (b.size() > 4)
            regs_[8] = 5000;
        if (b.size() >= 2)
            pointer_ = uint16_t(b[0] << 8 | b[1]);
        if (b.size() == 4)
            regs_[pointer_] = uint16_t(b[2] << 8 | b[3]);
        // Any write realigns reading to the high byte. 5000 is 0x1388, so the reads that follow
        // give 0x13, 0x88 and then 0x13 again.
        byte_ = 0;
    }
    uint8_t read() override
    {
        const uint16_t v = regs_.contains(pointer_) ? regs_[pointer_] : 0;
        return byte_++ % 2 == 0 ? uint8_t(v >> 8) : uint8_t(v);
    }
    void set(uint32_t reg, uint32_t value) override { regs_[uint16_t(reg)] = uint16_t(value); }

private:
    std::map<uint16_t, uint16_t> regs_;
    uint16_t pointer_ = 0;
    unsigned byte_ = 0;
};

// Writes of register then value; a register written alone without a stop is where reads of n bytes start.
class lg3303 : public tv_i2c_chip {
public:
    void write(std::span<const uint8_t> b, bool stop) override
    {
        if (b.size() == 1 && !stop)
            pointer_ = b[0];
        // Bytes are taken in pairs, so 5, 1, 6, 2 sets register 5 to 1 and register 6 to 2; an odd
        // last byte is dropped.
        for (size_t i = 0; i + 1 < b.size(); i += 2)
            regs_[b[i]] = b[i + 1];
    }
    // The 8-bit pointer wraps from 255 to 0 and so stays within the 256 registers.
    uint8_t read() override { return regs_[pointer_++]; }
    void set(uint32_t reg, uint32_t value) override { regs_[uint8_t(reg)] = uint8_t(value); }

private:
    std::array<uint8_t, 256> regs_ = {};
    uint8_t pointer_ = 0;
};

// Takes every write (the firmware images) and answers each 2-byte read with the version a test set, high
// byte first.
class xc3028 : public tv_i2c_chip {
public:
    void write(std::span<const uint8_t>, bool) override { byte_ = 0; }
    uint8_t read() override { return byte_++ % 2 == 0 ? uint8_t(version_ >> 8) : uint8_t(version_); }
    void set(uint32_t, uint32_t value) override { version_ = uint16_t(value); }

private:
    uint16_t version_ = 0;
    unsigned byte_ = 0;
};

} // namespace

std::unique_ptr<tv_i2c_chip> make_lg3303() { return std::make_unique<lg3303>(); }
std::unique_ptr<tv_i2c_chip> make_xc3028() { return std::make_unique<xc3028>(); }
std::unique_ptr<tv_i2c_chip> make_au8522() { return std::make_unique<au8522>(); }
std::unique_ptr<tv_i2c_chip> make_xc5000(bool firmware) { return std::make_unique<xc5000>(firmware); }

// With no chip at the address it returns false and logs nothing. Otherwise the bytes are logged
// before the chip sees them, whether or not it stores them.
bool tv_i2c_bus::write(uint8_t address, std::span<const uint8_t> bytes, bool stop)
{
    auto it = chips_.find(address);
    if (it == chips_.end())
        return false;
    log_ += format("%s%02x:", log_.empty() ? "" : " ", address);
    for (uint8_t b : bytes)
        log_ += format("%02x", b);
    it->second->write(bytes, stop);
    return true;
}

uint8_t tv_i2c_bus::read(uint8_t address)
{
    auto it = chips_.find(address);
    return it == chips_.end() ? 0xff : it->second->read();
}

std::string tv_i2c_bus::command(const std::string& name, const std::string& rest)
{
    // The exchange empties the log, so each call returns only what was written since the previous
    // one.
    if (name == "log")
        return std::exchange(log_, {});
    if (name == "set") {
        unsigned address = 0, reg = 0, value = 0;
        // %i accepts both decimal and 0x-prefixed hex. The chip must exist before the lookup
        // below, because operator[] would otherwise add a null one.
        if (std::sscanf(rest.c_str(), "%i %i %i", &address, &reg, &value) != 3 ||
            !chips_.contains(uint8_t(address)))
            throw user_error("i2c-set takes a chip's ADDR, REG and VALUE");
        chips_[uint8_t(address)]->set(reg, value);
        return "";
    }
    throw user_error("unknown I2C command " + name);
}

} // namespace decsim
