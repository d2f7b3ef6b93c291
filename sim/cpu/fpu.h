// The R3010 or R4010 floating-point unit: 32 words, paired even-odd for doubles.
//
// Like the chips it leaves the awkward cases to software: NaN and denormal operands, results too tiny for a
// normal number, and conversions that overflow raise the "unimplemented operation" exception.
#pragma once

#include "cpu/instruction.h"

#include <array>

namespace decsim {

class fpu {
public:
    static constexpr unsigned revision_register = 0, status_register = 31;

    // With `refuse_all` every operation is unimplemented.
    fpu(bool mips3, bool refuse_all) : mips3_(mips3), refuse_all_(refuse_all) {}

    // Arithmetic, conversion or comparison. If it leaves `trapping()` true, it has changed nothing else.
    void execute(instruction);

    bool trapping() const;
    bool condition() const;
    uint32_t read_control(unsigned reg) const;
    void write_control(unsigned reg, uint32_t value);

    uint64_t pair(unsigned reg) const { return words[reg & ~1] | uint64_t(words[reg | 1]) << 32; }
    void set_pair(unsigned reg, uint64_t value)
    {
        words[reg & ~1] = value;
        words[reg | 1] = value >> 32;
    }

    bool operator==(const fpu&) const = default;

    std::array<uint32_t, 32> words = {};

private:
    template <typename T>
    T get(unsigned reg) const;
    template <typename T>
    void put(unsigned reg, T value);
    template <typename T>
    void execute_real(instruction);
    template <typename T>
    void execute_integer(instruction);
    template <typename T, typename Operation>
    void compute(unsigned destination, Operation);
    template <typename Integer>
    void round_to(unsigned destination, double value, unsigned mode);
    void compare(double left, double right, unsigned predicate);
    bool signal(unsigned exceptions);

    bool mips3_, refuse_all_;
    uint32_t status_ = 0;
};

} // namespace decsim
