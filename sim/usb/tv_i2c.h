// The chips behind a television bridge's I2C master, as register files that log what they are written and
// read back values a test sets. A bridge model delivers each write transfer whole and reads byte by byte.
//
//     i2c-log DEV        the writes since the last call, "ADDR:HEX" each
//     i2c-set DEV ADDR REG VALUE
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace decsim {

class tv_i2c_chip {
public:
    virtual ~tv_i2c_chip() = default;
    // One write transfer; `stop` when it ended with a stop condition.
    virtual void write(std::span<const uint8_t> bytes, bool stop) = 0;
    virtual uint8_t read() = 0;
    virtual void set(uint32_t reg, uint32_t value) = 0;
};

// The chips on one bus, by 7-bit address; an address with no chip reads 0xff and takes nothing.
class tv_i2c_bus {
public:
    void add(uint8_t address, std::unique_ptr<tv_i2c_chip> chip) { chips_[address] = std::move(chip); }
    bool present(uint8_t address) const { return chips_.contains(address); }
    bool write(uint8_t address, std::span<const uint8_t> bytes, bool stop);
    uint8_t read(uint8_t address);
    std::string command(const std::string& name, const std::string& rest);

private:
    std::map<uint8_t, std::unique_ptr<tv_i2c_chip>> chips_;
    std::string log_;
};

// AU8522: writes of 0x80|hi, lo, value; reads set the pointer with 0x40|hi, lo, then read one byte.
std::unique_ptr<tv_i2c_chip> make_au8522();
// XC5000: 16-bit big-endian registers. Register 8 gives the product, 0x2000 until a firmware piece (a
// write longer than 4 bytes) has arrived, then 5000; register 4 reads 1 (locked).
std::unique_ptr<tv_i2c_chip> make_xc5000(bool firmware);
// LG3303: writes of register and value; a register written without a stop sets where reads start.
std::unique_ptr<tv_i2c_chip> make_lg3303();
// XC3028: takes every write; reads give the 16-bit version `i2c-set` gave (any REG), high byte first.
std::unique_ptr<tv_i2c_chip> make_xc3028();

} // namespace decsim
