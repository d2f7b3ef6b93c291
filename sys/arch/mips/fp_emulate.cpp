// IEEE 754 arithmetic in software, for the cases that the FPU leaves to the kernel.
//
// Operands are unpacked into one form for both precisions, the exact result is kept to 62 bits and a sticky
// bit, and one routine rounds and packs it. NaNs follow the MIPS convention: a set top fraction bit signals.
#include "arch/mips/fpu.h"
#include "arch/mips/instruction.h"

#include <array>
#include <optional>

namespace {

enum operand_format : unsigned { FORMAT_SINGLE = 16, FORMAT_DOUBLE = 17, FORMAT_WORD = 20, FORMAT_LONG = 21 };

enum function_code : unsigned {
    FP_ADD,
    FP_SUB,
    FP_MUL,
    FP_DIV,
    FP_SQRT,
    FP_ABS,
    FP_MOV,
    FP_NEG,
    FP_ROUND_W = 12, // these four are in the order of the rounding modes
    FP_TRUNC_W,
    FP_CEIL_W,
    FP_FLOOR_W,
    FP_CVT_S = 32,
    FP_CVT_D,
    FP_CVT_W = 36,
    FP_COMPARE = 48, // plus a set of the conditions below
};

constexpr unsigned COMPARE_UNORDERED = 0x1;
constexpr unsigned COMPARE_EQUAL = 0x2;
constexpr unsigned COMPARE_LESS = 0x4;
constexpr unsigned COMPARE_SIGNALLING = 0x8;

enum rounding : unsigned { TO_NEAREST, TOWARD_ZERO, UPWARD, DOWNWARD };

constexpr uint64_t bit64(unsigned number) { return uint64_t{1} << number; }

struct precision {
    unsigned fraction_bits, exponent_bits;
    int trap_scale; // brings the exponent back into range for a trap handler

    constexpr int bias() const { return (1 << (exponent_bits - 1)) - 1; }
    constexpr int special_exponent() const { return (1 << exponent_bits) - 1; }
    constexpr uint64_t sign() const { return bit64(fraction_bits + exponent_bits); }
    constexpr uint64_t hidden_bit() const { return bit64(fraction_bits); }
    constexpr uint64_t signalling_bit() const { return hidden_bit() / 2; }
    constexpr uint64_t infinity() const { return uint64_t(special_exponent()) << fraction_bits; }
    constexpr uint64_t default_nan() const { return infinity() | (signalling_bit() - 1); }
    constexpr uint64_t with_sign(bool negative, uint64_t magnitude) const
    {
        return negative ? magnitude | sign() : magnitude;
    }
};

constexpr precision SINGLE = {23, 8, 192};
constexpr precision DOUBLE = {52, 11, 1536};

// The bit of a significand that weighs 2^exponent. There is room above it for a carry.
constexpr unsigned POINT = 62;

struct number {
    enum kind_t { zero, finite, infinite, quiet_nan, signalling_nan } kind;
    bool negative;
    int exponent;
    uint64_t significand; // normalised
    uint64_t encoding;

    bool is_nan() const { return kind >= quiet_nan; }
};

// Whatever falls off the end leaves its trace in the lowest bit.
uint64_t shift_right_sticky(uint64_t value, unsigned count)
{
    if (count >= 64)
        return value != 0;
    return value >> count | ((value & (bit64(count) - 1)) != 0);
}

// The significand must not be 0.
void normalise(int* exponent, uint64_t* significand)
{
    const int excess = fls64(*significand) - 1 - int(POINT);
    *significand = excess > 0 ? shift_right_sticky(*significand, excess) : *significand << -excess;
    *exponent += excess;
}

number unpack(const precision& p, uint64_t encoding)
{
    const uint64_t fraction = encoding & (p.hidden_bit() - 1);
    const int biased = int(encoding >> p.fraction_bits) & p.special_exponent();
    number n = {number::finite, (encoding & p.sign()) != 0, 0, 0, encoding};
    if (biased == p.special_exponent()) {
        n.kind = fraction == 0                     ? number::infinite
                 : (fraction & p.signalling_bit()) ? number::signalling_nan
                                                   : number::quiet_nan;
    } else if (biased == 0 && fraction == 0) {
        n.kind = number::zero;
    } else {
        n.exponent = max(biased, 1) - p.bias();
        n.significand = (biased ? fraction | p.hidden_bit() : fraction) << (POINT - p.fraction_bits);
        normalise(&n.exponent, &n.significand);
    }
    return n;
}

// One instruction's arithmetic. Results are encodings.
class calculator {
public:
    explicit calculator(uint32_t fcsr)
        : mode(rounding(field_get(fcsr, FCSR_ROUNDING))), enabled(field_get(fcsr, FCSR_ENABLES))
    {}

    rounding mode;
    const unsigned enabled;
    unsigned raised = 0;

    uint64_t invalid(const precision& p)
    {
        raised |= FP_INVALID;
        return p.default_nan();
    }

    uint64_t add(const precision& p, number a, number b)
    {
        if (a.kind == number::infinite && b.kind == number::infinite && a.negative != b.negative)
            return invalid(p);
        if (a.kind == number::infinite || b.kind == number::infinite)
            return p.with_sign(a.kind == number::infinite ? a.negative : b.negative, p.infinity());
        if (a.kind == number::zero && b.kind == number::zero)
            return p.with_sign(a.negative == b.negative ? a.negative : mode == DOWNWARD, 0);

        if ((a.encoding & ~p.sign()) < (b.encoding & ~p.sign()))
            std::swap(a, b);
        const uint64_t smaller =
            b.kind == number::zero ? 0 : shift_right_sticky(b.significand, a.exponent - b.exponent);
        const uint64_t sum = a.negative == b.negative ? a.significand + smaller : a.significand - smaller;
        return sum == 0 ? p.with_sign(mode == DOWNWARD, 0) : pack(p, a.negative, a.exponent, sum);
    }

    uint64_t multiply(const precision& p, const number& a, const number& b)
    {
        const bool negative = a.negative != b.negative;
        const bool any_zero = a.kind == number::zero || b.kind == number::zero;
        if (a.kind == number::infinite || b.kind == number::infinite)
            return any_zero ? invalid(p) : p.with_sign(negative, p.infinity());
        if (any_zero)
            return p.with_sign(negative, 0);

        // The upper half of the 128-bit product. Neither factor has its top bit set, so `middle` cannot wrap.
        const uint64_t a_high = a.significand >> 32, a_low = uint32_t(a.significand);
        const uint64_t b_high = b.significand >> 32, b_low = uint32_t(b.significand);
        const uint64_t low = a_low * b_low;
        const uint64_t middle = a_high * b_low + a_low * b_high + (low >> 32);
        const bool lost = uint32_t(low) != 0 || uint32_t(middle) != 0;
        const uint64_t high = a_high * b_high + (middle >> 32);
        return pack(p, negative, a.exponent + b.exponent + (64 - POINT), high | lost);
    }

    uint64_t divide(const precision& p, const number& a, const number& b)
    {
        const bool negative = a.negative != b.negative;
        if (a.kind == b.kind && a.kind != number::finite)
            return invalid(p);
        if (a.kind == number::zero || b.kind == number::infinite)
            return p.with_sign(negative, 0);
        if (a.kind == number::infinite || b.kind == number::zero) {
            if (a.kind == number::finite)
                raised |= FP_DIVIDE_BY_ZERO;
            return p.with_sign(negative, p.infinity());
        }

        uint64_t quotient = 0, rest = a.significand;
        for (uint64_t weight = bit64(POINT); weight != 0; weight >>= 1, rest <<= 1) {
            if (rest >= b.significand) {
                rest -= b.significand;
                quotient |= weight;
            }
        }
        return pack(p, negative, a.exponent - b.exponent, quotient | (rest != 0));
    }

    uint64_t square_root(const precision& p, const number& a)
    {
        if (a.negative && a.kind != number::zero)
            return p.default_nan();
        if (a.kind != number::finite)
            return a.encoding;

        // Digit by digit, three places lower than usual so that the doubled remainder fits.
        constexpr unsigned ROOT_POINT = POINT - 3;
        const int odd = a.exponent & 1;
        uint64_t root = 0, rest = a.significand >> (POINT - ROOT_POINT - odd);
        for (uint64_t weight = bit64(ROOT_POINT); weight != 0; weight >>= 1, rest <<= 1) {
            if (const uint64_t step = 2 * root + weight; rest >= step) {
                rest -= step;
                root |= weight;
            }
        }
        return pack(p, false, (a.exponent - odd) / 2 + (POINT - ROOT_POINT), root | (rest != 0));
    }

    uint64_t convert(const precision& from, const precision& to, const number& a)
    {
        switch (a.kind) {
        case number::zero:
            return to.with_sign(a.negative, 0);
        case number::finite:
            return pack(to, a.negative, a.exponent, a.significand);
        case number::infinite:
            return to.with_sign(a.negative, to.infinity());
        default:
            // A NaN keeps the top of its fraction, unless that would make it an infinity.
            const uint64_t fraction = a.encoding << (64 - from.fraction_bits) >> (64 - to.fraction_bits);
            return fraction ? to.with_sign(a.negative, to.infinity() | fraction) : to.default_nan();
        }
    }

    uint64_t from_word(const precision& p, int32_t value)
    {
        return value == 0 ? 0 : pack(p, value < 0, POINT, value < 0 ? -int64_t{value} : value);
    }

    uint32_t to_word(const number& a)
    {
        const uint32_t limit = a.negative ? bit(31) : bit(31) - 1;
        if (a.kind == number::zero)
            return 0;
        if (a.kind == number::finite) {
            if (a.exponent < 32) {
                // Below one half, not even inexact is signalled.
                const unsigned before = raised;
                const uint64_t magnitude = round(a.negative, a.significand, POINT - a.exponent);
                if (a.exponent < -1 || magnitude > limit)
                    raised = before;
                if (magnitude <= limit)
                    return a.negative ? -magnitude : magnitude;
            }
            raised |= FP_OVERFLOW;
            if (enabled & FP_INEXACT)
                raised |= FP_INEXACT;
            if (raised & enabled)
                return limit;
        }
        raised |= FP_INVALID;
        return limit;
    }

    bool compare(const precision& p, const number& a, const number& b, unsigned conditions)
    {
        if (a.is_nan() || b.is_nan()) {
            if (conditions & COMPARE_SIGNALLING)
                raised |= FP_INVALID;
            return conditions & COMPARE_UNORDERED;
        }
        auto ordinal = [&p](const number& n) {
            const int64_t magnitude = n.encoding & ~p.sign();
            return n.negative ? -magnitude : magnitude;
        };
        return conditions & (ordinal(a) < ordinal(b)    ? COMPARE_LESS
                             : ordinal(a) == ordinal(b) ? COMPARE_EQUAL
                                                        : 0);
    }

private:
    bool rounds_away(bool negative) const { return mode == (negative ? DOWNWARD : UPWARD); }

    // Drops the low `count` bits, of which there are at least two.
    uint64_t round(bool negative, uint64_t value, unsigned count)
    {
        constexpr unsigned HALF = 2, GUARD_BITS = 3;
        value = shift_right_sticky(value, count - 2);
        const unsigned dropped = value & GUARD_BITS;
        const uint64_t kept = value >> 2;
        if (dropped == 0)
            return kept;
        raised |= FP_INEXACT;
        if (mode == TO_NEAREST)
            return kept + (dropped > HALF || (dropped == HALF && (kept & 1)));
        return kept + rounds_away(negative);
    }

    // The hidden bit of the rounded significand is added into the exponent field, and so is any carry.
    uint64_t pack(const precision& p, bool negative, int exponent, uint64_t significand)
    {
        normalise(&exponent, &significand);
        const unsigned excess_bits = POINT - p.fraction_bits;
        int biased = exponent + p.bias();

        if (biased < 1) {
            if (!(enabled & FP_UNDERFLOW)) {
                const uint64_t denormal = round(negative, significand, excess_bits + 1 - biased);
                if (raised & FP_INEXACT)
                    raised |= FP_UNDERFLOW;
                return p.with_sign(negative, denormal);
            }
            raised |= FP_UNDERFLOW;
            biased += p.trap_scale;
        }

        const uint64_t rounded = round(negative, significand, excess_bits);
        if (biased - 1 + int(rounded >> p.fraction_bits) >= p.special_exponent()) {
            raised |= FP_OVERFLOW;
            if (!(enabled & FP_OVERFLOW)) {
                raised |= FP_INEXACT;
                const bool to_infinity = mode == TO_NEAREST || rounds_away(negative);
                return p.with_sign(negative, to_infinity ? p.infinity() : p.infinity() - 1);
            }
            biased -= p.trap_scale;
        }
        return p.with_sign(negative, ((uint64_t(biased - 1) << p.fraction_bits) + rounded) & (p.sign() - 1));
    }
};

struct result {
    enum { to_word_register, to_register_pair, to_condition } destination;
    uint64_t value;
};

result in_precision(const precision& p, uint64_t value)
{
    return {&p == &DOUBLE ? result::to_register_pair : result::to_word_register, value};
}

// Only the even registers hold operands.
uint32_t* register_pair(fpreg* fp, unsigned number) { return &fp->regs[number & ~1u]; }

number operand(const precision& p, const uint32_t* pair)
{
    return unpack(p, &p == &DOUBLE ? uint64_t{pair[1]} << 32 | pair[0] : pair[0]);
}

uint64_t binary(calculator& c, const precision& p, unsigned function, const number& s, number t)
{
    if (s.kind == number::signalling_nan || t.kind == number::signalling_nan)
        return c.invalid(p);
    if (s.is_nan() || t.is_nan())
        return s.is_nan() ? s.encoding : t.encoding;
    if (function == FP_MUL)
        return c.multiply(p, s, t);
    if (function == FP_DIV)
        return c.divide(p, s, t);
    t.negative ^= function == FP_SUB;
    return c.add(p, s, t);
}

uint64_t unary(calculator& c, const precision& p, unsigned function, const number& s)
{
    if (s.kind == number::signalling_nan)
        return c.invalid(p);
    switch (function) {
    case FP_SQRT:
        return c.square_root(p, s);
    case FP_ABS:
        return s.encoding & ~p.sign();
    case FP_NEG:
        return s.encoding ^ p.sign();
    default:
        return s.encoding;
    }
}

// One instruction's operands and what becomes of them. A null answer makes the instruction illegal.
using fp_operation = std::optional<result> (*)(calculator& c, instruction insn, fpreg* fp);

std::optional<result> ill(calculator&, instruction, fpreg*) { return std::nullopt; }

template <const precision& P>
number get_fs(instruction insn, fpreg* fp)
{
    return operand(P, register_pair(fp, insn.rd()));
}

template <const precision& P>
number get_ft(instruction insn, fpreg* fp)
{
    return operand(P, register_pair(fp, insn.rt()));
}

template <const precision& P>
std::optional<result> arithmetic(calculator& c, instruction insn, fpreg* fp)
{
    return in_precision(P, binary(c, P, insn.function(), get_fs<P>(insn, fp), get_ft<P>(insn, fp)));
}

template <const precision& P>
std::optional<result> sign_or_root(calculator& c, instruction insn, fpreg* fp)
{
    return in_precision(P, unary(c, P, insn.function(), get_fs<P>(insn, fp)));
}

template <const precision& P>
std::optional<result> compare(calculator& c, instruction insn, fpreg* fp)
{
    const bool holds = c.compare(P, get_fs<P>(insn, fp), get_ft<P>(insn, fp), insn.function() - FP_COMPARE);
    return result{result::to_condition, holds};
}

template <const precision& From, const precision& To>
std::optional<result> convert(calculator& c, instruction insn, fpreg* fp)
{
    const number s = get_fs<From>(insn, fp);
    return in_precision(To, s.kind == number::signalling_nan ? c.invalid(To) : c.convert(From, To, s));
}

// cvt.w follows the FCSR; round, trunc, ceil and floor each have their own mode.
template <const precision& P>
std::optional<result> to_word(calculator& c, instruction insn, fpreg* fp)
{
    if (insn.function() != FP_CVT_W)
        c.mode = rounding(insn.function() - FP_ROUND_W);
    return result{result::to_word_register, c.to_word(get_fs<P>(insn, fp))};
}

template <const precision& To>
std::optional<result> from_word(calculator& c, instruction insn, fpreg* fp)
{
    return in_precision(To, c.from_word(To, *register_pair(fp, insn.rd())));
}

using function_table = std::array<fp_operation, 64>;

template <const precision& P, const precision& Other>
constexpr function_table floating_functions()
{
    function_table table;
    table.fill(ill);
    for (unsigned f = FP_ADD; f <= FP_DIV; f++)
        table[f] = arithmetic<P>;
    for (unsigned f = FP_SQRT; f <= FP_NEG; f++)
        table[f] = sign_or_root<P>;
    for (unsigned f = FP_ROUND_W; f <= FP_FLOOR_W; f++)
        table[f] = to_word<P>;
    table[&Other == &DOUBLE ? FP_CVT_D : FP_CVT_S] = convert<P, Other>;
    table[FP_CVT_W] = to_word<P>;
    for (unsigned f = FP_COMPARE; f < table.size(); f++)
        table[f] = compare<P>;
    return table;
}

constexpr function_table word_functions()
{
    function_table table;
    table.fill(ill);
    table[FP_CVT_S] = from_word<SINGLE>;
    table[FP_CVT_D] = from_word<DOUBLE>;
    return table;
}

constexpr function_table no_functions()
{
    function_table table;
    table.fill(ill);
    return table;
}

constexpr function_table func_single_tbl = floating_functions<SINGLE, DOUBLE>();
constexpr function_table func_double_tbl = floating_functions<DOUBLE, SINGLE>();
constexpr function_table func_single_fixed_tbl = word_functions();
constexpr function_table func_long_fixed_tbl = no_functions(); // 64-bit integers are not emulated
constexpr function_table func_ill_tbl = no_functions();

constexpr auto fmt_tbl = [] {
    std::array<const function_table*, 32> table;
    table.fill(&func_ill_tbl);
    table[FORMAT_SINGLE] = &func_single_tbl;
    table[FORMAT_DOUBLE] = &func_double_tbl;
    table[FORMAT_WORD] = &func_single_fixed_tbl;
    table[FORMAT_LONG] = &func_long_fixed_tbl;
    return table;
}();

std::optional<result> execute(calculator& c, instruction insn, fpreg* fp)
{
    return (*fmt_tbl[insn.rs()])[insn.function()](c, insn, fp);
}

} // namespace

fp_outcome mips_emul_fp(uint32_t word, fpreg* fp)
{
    const instruction insn{word};
    fp->fcsr &= ~FCSR_CAUSES;
    calculator c(fp->fcsr);
    const auto answer = execute(c, insn, fp);
    if (!answer)
        return fp_outcome::illegal;
    fp->fcsr |= field_put(c.raised, FCSR_CAUSES) | field_put(c.raised, FCSR_FLAGS);

    // A handler for overflow or underflow finds the scaled result; any other finds the register untouched.
    const unsigned trapped = c.raised & c.enabled;
    if (answer->destination == result::to_condition) {
        fp->fcsr = (fp->fcsr & ~FCSR_CONDITION) | (answer->value ? FCSR_CONDITION : 0);
    } else if (!trapped || (trapped & (FP_OVERFLOW | FP_UNDERFLOW))) {
        uint32_t* fd = register_pair(fp, insn.shift());
        fd[0] = answer->value;
        if (answer->destination == result::to_register_pair)
            fd[1] = answer->value >> 32;
    }
    return trapped ? fp_outcome::trapped : fp_outcome::done;
}
