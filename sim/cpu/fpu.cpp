#include "cpu/fpu.h"

#include "core/device.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>

namespace decsim {
namespace {

constexpr uint32_t r3010_revision = 0x0340, r4010_revision = 0x0500;

// The exceptions, in the order of the status register's flag, enable and cause fields.
enum : unsigned {
    inexact = 1,
    underflow = 2,
    overflow = 4,
    divide_by_zero = 8,
    invalid = 16,
    unimplemented = 32,
    ieee_exceptions = unimplemented - 1,
};
constexpr unsigned flag_shift = 2, enable_shift = 7, cause_shift = 12;
constexpr uint32_t rounding_mode = 3;
constexpr uint32_t cause_field = (ieee_exceptions | unimplemented) << cause_shift;
constexpr uint32_t condition_bit = 1 << 23, flush_to_zero = 1 << 24;
constexpr uint32_t status_writable = condition_bit | cause_field | ((1 << cause_shift) - 1);

constexpr int host_rounding[] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};

enum class number_format { single = 16, double_, word = 20, long_ };

// clang-format off
enum class operation {
    add, sub, mul, div, sqrt, abs, mov, neg,
    round_l, trunc_l, ceil_l, floor_l, round_w, trunc_w, ceil_w, floor_w, // in the order of the rounding modes
    cvt_s = 32, cvt_d, cvt_w = 36, cvt_l,
    first_compare = 48,
};
// clang-format on

constexpr unsigned holds_if_equal = 2, holds_if_less = 4;

template <typename T>
using bits_of = std::conditional_t<sizeof(T) == sizeof(uint32_t), uint32_t, uint64_t>;

template <typename T>
T default_nan()
{
    if constexpr (std::is_same_v<T, float>)
        return std::bit_cast<float>(uint32_t(0x7fbfffff));
    else
        return std::bit_cast<double>(uint64_t(0x7ff7ffffffffffff));
}

template <typename T>
bool needs_software(T value)
{
    return std::isnan(value) || std::fpclassify(value) == FP_SUBNORMAL;
}

unsigned host_exceptions()
{
    const int raised = std::fetestexcept(FE_ALL_EXCEPT);
    unsigned exceptions = 0;
    assign_bits(exceptions, inexact, raised & FE_INEXACT);
    assign_bits(exceptions, underflow, raised & FE_UNDERFLOW);
    assign_bits(exceptions, overflow, raised & FE_OVERFLOW);
    assign_bits(exceptions, divide_by_zero, raised & FE_DIVBYZERO);
    assign_bits(exceptions, invalid, raised & FE_INVALID);
    return exceptions;
}

// Puts the host in one of the guest's rounding modes. What is computed meanwhile must be read from and
// written to volatile objects, or the compiler may move it outside.
class rounding_scope {
public:
    explicit rounding_scope(unsigned mode) { std::fesetround(host_rounding[mode]); }
    ~rounding_scope() { std::fesetround(FE_TONEAREST); }
};

} // namespace

bool fpu::trapping() const
{
    return status_ >> cause_shift & ((status_ >> enable_shift & ieee_exceptions) | unimplemented);
}

bool fpu::condition() const { return status_ & condition_bit; }

uint32_t fpu::read_control(unsigned reg) const
{
    if (reg == revision_register)
        return mips3_ ? r4010_revision : r3010_revision;
    return reg == status_register ? status_ : 0;
}

void fpu::write_control(unsigned reg, uint32_t value)
{
    if (reg == status_register)
        status_ = value & (status_writable | (mips3_ ? flush_to_zero : 0));
}

template <typename T>
T fpu::get(unsigned reg) const
{
    return std::bit_cast<T>(bits_of<T>(pair(reg)));
}

template <typename T>
void fpu::put(unsigned reg, T value)
{
    if constexpr (sizeof(T) == sizeof(uint32_t))
        words[reg & ~1] = std::bit_cast<uint32_t>(value);
    else
        set_pair(reg, std::bit_cast<uint64_t>(value));
}

// Records what an operation raised. True if the operation may deliver its result.
bool fpu::signal(unsigned exceptions)
{
    status_ = (status_ & ~cause_field) | exceptions << cause_shift;
    if (trapping())
        return false;
    status_ |= exceptions << flag_shift;
    return true;
}

template <typename T, typename Operation>
void fpu::compute(unsigned destination, Operation operation)
{
    volatile T rounded;
    std::feclearexcept(FE_ALL_EXCEPT);
    {
        rounding_scope mode(status_ & rounding_mode);
        rounded = operation();
    }
    unsigned exceptions = host_exceptions();
    T result = rounded;
    if ((exceptions & underflow) || std::fpclassify(result) == FP_SUBNORMAL) {
        exceptions = status_ & flush_to_zero ? underflow | inexact : unimplemented;
        result = std::copysign(T(0), result);
    }
    if (signal(exceptions))
        put(destination, exceptions & invalid ? default_nan<T>() : result);
}

template <typename Integer>
void fpu::round_to(unsigned destination, double value, unsigned mode)
{
    const volatile double operand = value;
    volatile double whole;
    {
        rounding_scope scope(mode);
        whole = std::nearbyint(operand);
    }
    constexpr double lowest = double(std::numeric_limits<Integer>::min());
    if (whole < lowest || whole >= -lowest)
        signal(unimplemented);
    else if (signal(whole == value ? 0u : inexact))
        put(destination, Integer(whole));
}

void fpu::compare(double left, double right, unsigned predicate)
{
    signal(0);
    assign_bits(status_, condition_bit,
                (left == right && (predicate & holds_if_equal)) ||
                    (left < right && (predicate & holds_if_less)));
}

template <typename T>
void fpu::execute_real(instruction i)
{
    const auto op = operation(i.function());
    const unsigned fd = i.shift();
    if (op == operation::mov)
        return put(fd, get<bits_of<T>>(i.rd()));

    const volatile T s = get<T>(i.rd()), t = get<T>(i.rt());
    const bool binary = op <= operation::div || op >= operation::first_compare;
    const bool since_mips2 = op == operation::sqrt || op == operation::cvt_l ||
                             (op >= operation::round_l && op <= operation::floor_w);
    if (needs_software<T>(s) || (binary && needs_software<T>(t)) || (since_mips2 && !mips3_))
        return void(signal(unimplemented));

    if (op >= operation::first_compare)
        return compare(s, t, i.function());
    if (op >= operation::round_l && op <= operation::floor_l)
        return round_to<int64_t>(fd, s, i.function() & rounding_mode);
    if (op >= operation::round_w && op <= operation::floor_w)
        return round_to<int32_t>(fd, s, i.function() & rounding_mode);

    switch (op) {
    case operation::add:
        return compute<T>(fd, [&] { return s + t; });
    case operation::sub:
        return compute<T>(fd, [&] { return s - t; });
    case operation::mul:
        return compute<T>(fd, [&] { return s * t; });
    case operation::div:
        return compute<T>(fd, [&] { return s / t; });
    case operation::sqrt:
        return compute<T>(fd, [&] { return std::sqrt(T(s)); });
    case operation::abs:
        return compute<T>(fd, [&] { return std::abs(T(s)); });
    case operation::neg:
        return compute<T>(fd, [&] { return -s; });
    case operation::cvt_w:
        return round_to<int32_t>(fd, s, status_ & rounding_mode);
    case operation::cvt_l:
        return round_to<int64_t>(fd, s, status_ & rounding_mode);
    default:
        using other = std::conditional_t<std::is_same_v<T, float>, double, float>;
        if (op == (std::is_same_v<T, float> ? operation::cvt_d : operation::cvt_s))
            return compute<other>(fd, [&] { return other(s); });
        signal(unimplemented);
    }
}

template <typename T>
void fpu::execute_integer(instruction i)
{
    const volatile T s = get<T>(i.rd());
    if (operation(i.function()) == operation::cvt_s)
        compute<float>(i.shift(), [&] { return float(s); });
    else if (operation(i.function()) == operation::cvt_d)
        compute<double>(i.shift(), [&] { return double(s); });
    else
        signal(unimplemented);
}

void fpu::execute(instruction i)
{
    const auto format = number_format(i.rs());
    if (refuse_all_)
        signal(unimplemented);
    else if (format == number_format::single)
        execute_real<float>(i);
    else if (format == number_format::double_)
        execute_real<double>(i);
    else if (format == number_format::word)
        execute_integer<int32_t>(i);
    else if (format == number_format::long_ && mips3_)
        execute_integer<int64_t>(i);
    else
        signal(unimplemented);
}

} // namespace decsim
