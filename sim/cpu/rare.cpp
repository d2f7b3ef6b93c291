// Integer instructions that are too rare, or too long, for the inner loop.
#include "cpu/cpu.h"

#include <limits>

namespace decsim {
namespace {

constexpr unsigned word = sizeof(uint32_t), doubleword = sizeof(uint64_t);
// The low three bits of a function code, or of a `regimm` rt field, choose the condition.
constexpr unsigned trap_condition_bits = 7;

template <typename T>
struct division {
    T quotient, remainder;
};

// No division traps; these are the results that the hardware leaves.
template <typename T>
division<T> divide(T dividend, T divisor)
{
    // Dividing 7 by 0 gives quotient -1 and remainder 7; dividing -7 by 0 gives 1 and -7. For
    // unsigned types the quotient is all ones.
    if (divisor == 0)
        return {dividend > 0 || dividend == 0 ? T(-1) : T(1), dividend};
    // The true quotient, 2^31 for 32 bits, does not fit its type, and C++ leaves that division
    // undefined. The dividend itself is returned, with remainder 0.
    if (std::is_signed_v<T> && divisor == T(-1) && dividend == std::numeric_limits<T>::min())
        return {dividend, 0};
    return {T(dividend / divisor), T(dividend % divisor)};
}

// A mask of the lowest `count` bytes: 0 gives 0 and 3 gives 0xffffff. A count of 8 is handled
// apart because shifting a 64-bit value by 64 is undefined.
uint64_t low_bytes(unsigned count)
{
    return count == doubleword ? ~uint64_t(0) : (uint64_t(1) << 8 * count) - 1;
}

} // namespace

// On MIPS III the kernel can use 64-bit operations at any time, user code only while its status
// bit is set.
bool cpu::doublewords_allowed() const
{
    return config_.mips3 && (!user_mode_ || (status_ & status::user_64bit));
}

// Serves both the register and the immediate traps. It returns true when the condition does not
// hold, so that execution goes on.
bool cpu::conditional_trap(unsigned function, uint64_t left, uint64_t right)
{
    if (!config_.mips3)
        return raise(exception_code::reserved_instruction);
    bool holds;
    // Puts the condition bits on top of `tge`, which is 48. A `regimm` rt of 12 has condition 4,
    // giving 52, which is `teq`; conditions 5 and 7 name no trap and are reserved.
    switch (special(unsigned(special::tge) | (function & trap_condition_bits))) {
    case special::tge:
        holds = int64_t(left) >= int64_t(right);
        break;
    case special::tgeu:
        holds = left >= right;
        break;
    case special::tlt:
        holds = int64_t(left) < int64_t(right);
        break;
    case special::tltu:
        holds = left < right;
        break;
    case special::teq:
        holds = left == right;
        break;
    case special::tne:
        holds = left != right;
        break;
    default:
        return raise(exception_code::reserved_instruction);
    }
    return !holds || raise(exception_code::trap);
}

// The "left" forms move the bytes from the aligned unit's start up to the address, to or from the top of the
// register; the "right" forms those from the address to the unit's end, to or from its bottom.
bool cpu::load_partial(instruction i, unsigned size, bool left)
{
    const uint32_t address = data_address(i), offset = address % size;
    location at;
    uint64_t unit;
    // The one-byte translation comes first so that a fault reports the address the program used,
    // not the aligned one. The register stays unchanged unless both steps succeed.
    if (!translate(address, 1, access::load, &at) || !load(address - offset, size, &unit))
        return false;
    r[i.rt()] = merge_loaded_part(r[i.rt()], unit, size, offset, left);
    return true;
}

// With the word 0x44332211 in memory, 0xaabbccdd in the register and offset 1, the left form gives
// 0x2211ccdd and the right form 0xaa443322. A pair of the two thus assembles an unaligned word.
uint64_t cpu::merge_loaded_part(uint64_t reg, uint64_t unit, unsigned size, uint32_t offset, bool left)
{
    if (left)
        reg = (reg & low_bytes(size - 1 - offset)) | unit << 8 * (size - 1 - offset);
    else
        reg = (reg & ~low_bytes(size - offset)) | unit >> 8 * offset;
    // Drops the bits that the left shift moved beyond bit 31, and keeps the register a
    // sign-extended word.
    return size == word ? sign_extend(reg) : reg;
}

// Stores the bytes that the matching partial load would replace. With 0xaabbccdd and offset 1 in a
// word, the left form writes bb and aa to bytes 0 and 1; the right form writes dd, cc and bb to
// bytes 1 to 3.
bool cpu::store_partial(instruction i, unsigned size, bool left)
{
    const uint32_t address = data_address(i), offset = address % size;
    location at;
    if (!translate(address, 1, access::store, &at))
        return false;
    const uint32_t first = left ? address - offset : address;
    const unsigned count = left ? offset + 1 : size - offset;
    const uint64_t value = left ? r[i.rt()] >> 8 * (size - count) : r[i.rt()];
    // Here the part is the whole unit, so `first` is aligned and one full store will do.
    if (count == size)
        return store(first, size, value);
    // Counts such as 3 have no store of their own. The results can be ignored because these bytes
    // lie in the same aligned unit, and so on the same page, as the address translated above.
    for (unsigned n = 0; n < count; n++)
        store(first + n, 1, value >> 8 * n);
    return true;
}

bool cpu::load_linked(instruction i, unsigned size)
{
    uint64_t value;
    if (!load(data_address(i), size, &value))
        return false;
    r[i.rt()] = size == word ? sign_extend(value) : value;
    // Set only after the load has succeeded, so a faulting load makes no link.
    linked_ = true;
    return true;
}

bool cpu::store_conditional(instruction i, unsigned size)
{
    location at;
    // Translated even when the link is gone, so a bad address raises its exception either way.
    if (!translate(data_address(i), size, access::store, &at))
        return false;
    if (linked_)
        store(data_address(i), size, r[i.rt()]);
    // The register receives 1 or 0 for success, which overwrites the value to store, so this has
    // to follow the store.
    r[i.rt()] = linked_;
    return true;
}

bool cpu::execute_doubleword_special(instruction i)
{
    // Copied before anything is written, as rd may be the same register as rs or rt.
    const uint64_t s = r[i.rs()], t = r[i.rt()];
    const auto set = [&](uint64_t value) {
        r[i.rd()] = value;
        return true;
    };
    // Signed products arrive here as their two's complement bits, so one split serves both kinds:
    // -1 times 1 fills both `hi` and `lo` with ones.
    const auto set_product = [&](unsigned __int128 product) {
        lo = uint64_t(product);
        hi = uint64_t(product >> 64);
        return true;
    };
    const auto set_division = [&](auto result) {
        lo = result.quotient;
        hi = result.remainder;
        return true;
    };
    int64_t sum;
    switch (special(i.function())) {
    // Only the low six bits of the count matter: a count of 65 shifts by 1.
    case special::dsllv:
        return set(t << s % 64);
    case special::dsrlv:
        return set(t >> s % 64);
    case special::dsrav:
        return set(int64_t(t) >> s % 64);
    case special::dsll:
        return set(t << i.shift());
    case special::dsrl:
        return set(t >> i.shift());
    case special::dsra:
        return set(int64_t(t) >> i.shift());
    // The shift field has five bits, so the "32" forms reach the distances from 32 to 63: a field
    // of 4 shifts by 36.
    case special::dsll32:
        return set(t << (32 + i.shift()));
    case special::dsrl32:
        return set(t >> (32 + i.shift()));
    case special::dsra32:
        return set(int64_t(t) >> (32 + i.shift()));
    case special::dmult:
        return set_product(__int128(int64_t(s)) * int64_t(t));
    case special::dmultu:
        return set_product(static_cast<unsigned __int128>(s) * t);
    case special::ddiv:
        return set_division(divide<int64_t>(s, t));
    case special::ddivu:
        return set_division(divide<uint64_t>(s, t));
    // An overflow raises its exception before set() runs, so rd keeps its old value.
    case special::dadd:
        return __builtin_add_overflow(int64_t(s), int64_t(t), &sum) ? raise(exception_code::overflow)
                                                                    : set(sum);
    case special::dsub:
        return __builtin_sub_overflow(int64_t(s), int64_t(t), &sum) ? raise(exception_code::overflow)
                                                                    : set(sum);
    case special::daddu:
        return set(s + t);
    case special::dsubu:
        return set(s - t);
    default:
        return raise(exception_code::reserved_instruction);
    }
}

bool cpu::execute_rare_special(instruction i)
{
    const uint64_t s = r[i.rs()], t = r[i.rt()];
    // Word results are kept sign-extended in the 64-bit registers: 0x80000000 becomes
    // 0xffffffff80000000.
    const auto set = [&](int32_t value) {
        r[i.rd()] = sign_extend(value);
        return true;
    };
    // Unsigned results are sign-extended too: a `divu` quotient of 0xffffffff fills all 64 bits of
    // `lo`.
    const auto set_division = [&](auto result) {
        lo = sign_extend(result.quotient);
        hi = sign_extend(result.remainder);
        return true;
    };
    int32_t sum;
    switch (special(i.function())) {
    case special::syscall:
        return raise(exception_code::syscall);
    case special::break_:
        return raise(exception_code::breakpoint);
    case special::sync:
        return config_.mips3 || raise(exception_code::reserved_instruction);
    case special::mthi:
        hi = s;
        return true;
    case special::mtlo:
        lo = s;
        return true;
    // The template argument cuts the operands to their low 32 bits before dividing.
    case special::div:
        return set_division(divide<int32_t>(s, t));
    case special::divu:
        return set_division(divide<uint32_t>(s, t));
    case special::add:
        return __builtin_add_overflow(int32_t(s), int32_t(t), &sum) ? raise(exception_code::overflow)
                                                                    : set(sum);
    case special::sub:
        return __builtin_sub_overflow(int32_t(s), int32_t(t), &sum) ? raise(exception_code::overflow)
                                                                    : set(sum);
    case special::tge:
    case special::tgeu:
    case special::tlt:
    case special::tltu:
    case special::teq:
    case special::tne:
        return conditional_trap(i.function(), s, t);
    // Any function not listed above is either a doubleword operation or reserved.
    default:
        return doublewords_allowed() ? execute_doubleword_special(i)
                                     : raise(exception_code::reserved_instruction);
    }
}

bool cpu::execute_doubleword(instruction i)
{
    // The loads below write straight into rt. load() assigns through the pointer only on success,
    // so a fault leaves the register alone.
    uint64_t& t = r[i.rt()];
    int64_t sum;
    switch (i.op()) {
    case opcode::daddi:
        // Only the overflow test differs from `daddiu`; without overflow both compute the same
        // sum.
        if (__builtin_add_overflow(int64_t(r[i.rs()]), i.immediate(), &sum))
            return raise(exception_code::overflow);
        [[fallthrough]];
    case opcode::daddiu:
        t = r[i.rs()] + i.immediate();
        return true;
    case opcode::lwu:
        return load(data_address(i), word, &t);
    case opcode::ld:
        return load(data_address(i), doubleword, &t);
    case opcode::sd:
        return store(data_address(i), doubleword, t);
    case opcode::ldl:
    case opcode::ldr:
        return load_partial(i, doubleword, i.op() == opcode::ldl);
    case opcode::sdl:
    case opcode::sdr:
        return store_partial(i, doubleword, i.op() == opcode::sdl);
    case opcode::lld:
        return load_linked(i, doubleword);
    case opcode::scd:
        return store_conditional(i, doubleword);
    default:
        return raise(exception_code::reserved_instruction);
    }
}

bool cpu::execute_rare(instruction i)
{
    int32_t sum;
    switch (i.op()) {
    case opcode::regimm:
        // Trap forms have rt from 8 to 15; the low three bits then give the condition.
        if ((i.rt() & ~trap_condition_bits) != regimm_trap)
            return raise(exception_code::reserved_instruction);
        // The immediate is sign-extended even for the unsigned conditions, so -1 compares as the
        // largest 64-bit number.
        return conditional_trap(i.rt(), r[i.rs()], i.immediate());
    case opcode::addi:
        if (__builtin_add_overflow(int32_t(r[i.rs()]), int32_t(i.immediate()), &sum))
            return raise(exception_code::overflow);
        r[i.rt()] = sign_extend(sum);
        return true;
    case opcode::swl:
    case opcode::swr:
        return store_partial(i, word, i.op() == opcode::swl);
    case opcode::cache:
        return execute_cache(i);
    case opcode::ll:
        return config_.mips3 ? load_linked(i, word) : execute_coprocessor_transfer(i);
    case opcode::sc:
        return config_.mips3 ? store_conditional(i, word) : execute_coprocessor_transfer(i);
    case opcode::lwc1:
    case opcode::lwc2:
    case opcode::swc1:
    case opcode::swc2:
        return execute_coprocessor_transfer(i);
    case opcode::lwc3:
    case opcode::swc3:
        return config_.mips3 ? raise(exception_code::reserved_instruction) : execute_coprocessor_transfer(i);
    case opcode::ldc1:
    case opcode::ldc2:
    case opcode::sdc1:
    case opcode::sdc2:
        return config_.mips3 ? execute_coprocessor_transfer(i) : raise(exception_code::reserved_instruction);
    // Ends the decoding: what execute_doubleword() does not know either is a reserved instruction.
    default:
        return doublewords_allowed() ? execute_doubleword(i) : raise(exception_code::reserved_instruction);
    }
}

} // namespace decsim
