// Exceptions, the system control coprocessor, and the processor's side of the floating-point unit.
#include "cpu/cpu.h"

#include <bit>

namespace decsim {
namespace {

// Values of the instruction's function field.
enum class cop0_operation { tlbr = 1, tlbwi, tlbwr = 6, tlbp = 8, rfe = 16, eret = 24 };

constexpr uint32_t mips1_general_vector = 0x080, mips3_general_vector = 0x180;
constexpr uint32_t mips1_boot_vectors = kseg1 + boot_rom + 0x100,
                   mips3_boot_vectors = kseg1 + boot_rom + 0x200;
constexpr unsigned mode_bits = 2; // per level of the MIPS I mode stack
constexpr unsigned mips1_random_shift = 8;

// A loop that polls Cause takes ten cycles a pass on the real boards, and software times the clock by it.
constexpr cycles cause_read_spacing = 10;

namespace config_field {
constexpr uint32_t kseg0_mode = 7;
// Each size is stored as a power of two times smallest_cache: 16 KB is 4 * 4096 and gives 2.
constexpr unsigned data_size_shift = 6, instruction_size_shift = 9;
constexpr uint32_t smallest_cache = 4096;
constexpr uint32_t no_secondary = 1 << 17;
constexpr uint32_t secondary_line_32 = 1 << 22;
} // namespace config_field

} // namespace

bool cpu::interrupt_pending() const
{
    const uint32_t blockers = config_.mips3 ? status::exception_level | status::error_level : 0;
    return (cause_ & status_ & status::interrupt_mask) &&
           (status_ & (status::interrupts_on | blockers)) == status::interrupts_on;
}

// All changes of Status go through here, because user_mode_ and the translation context are
// derived from it.
void cpu::set_status(uint32_t value)
{
    // Both are read before status_ changes, since isolated() looks at status_ itself.
    const bool was_user = user_mode_, was_isolated = isolated();
    status_ = value & (config_.mips3 ? status::mips3_writable : status::mips1_writable);
    if (config_.mips3)
        user_mode_ =
            (status_ & status::privilege) && !(status_ & (status::exception_level | status::error_level));
    else
        user_mode_ = status_ & status::user_mode;
    if (user_mode_ != was_user || isolated() != was_isolated)
        update_context();
    // A change of mode has to end the slice, as run_slice() charges all of a slice's instructions
    // to one mode.
    if (user_mode_ != was_user || interrupt_pending())
        time_.attention();
}

// Enters the exception handler. The result is always false, so callers can return it directly to
// say that the instruction was abandoned.
bool cpu::raise(exception_code code, unsigned coprocessor, bool refill)
{
    note_side_effect();
    (refill                              ? counts.tlb_refills
     : code == exception_code::interrupt ? counts.interrupts
     : code == exception_code::syscall   ? counts.system_calls
                                         : counts.exceptions)++;
    if (!refill && code != exception_code::interrupt)
        exceptions.add({code, pc_, bad_address_});

    // With an exception already being handled, epc_ and the delay slot flag keep describing the
    // first one.
    const bool nested = config_.mips3 && (status_ & status::exception_level);
    cause_ = (cause_ & (cause::interrupts | cause::in_delay_slot)) | unsigned(code) << cause::code_shift |
             coprocessor << cause::coprocessor_shift;
    if (!nested) {
        // A branch must be run again together with its delay slot, so epc_ points at the branch,
        // one instruction back. This has to come before jump(), which ends the delay slot.
        epc_ = in_delay_slot() ? pc_ - sizeof(instruction) : pc_;
        assign_bits(cause_, cause::in_delay_slot, in_delay_slot());
    }

    uint32_t vector = kseg0;
    if (status_ & status::boot_vectors)
        vector = config_.mips3 ? mips3_boot_vectors : mips1_boot_vectors;
    // A refill inside another exception takes the general vector. With the boot vectors, MIPS III
    // then goes to 0xbfc00200 + 0x180 = 0xbfc00380.
    if (!refill || nested)
        vector += config_.mips3 ? mips3_general_vector : mips1_general_vector;
    jumps.add({pc_, vector});
    jump(vector);

    if (config_.mips3)
        set_status(status_ | status::exception_level);
    else
        set_status((status_ & ~status::mode_stack) | (status_ << mode_bits & status::mode_stack));
    return false;
}

bool cpu::usable(unsigned coprocessor) const
{
    // The kernel may use coprocessor 0 even with its bit clear; the others need theirs, so
    // coprocessor 1 needs bit 29.
    return (status_ & status::cop0_usable << coprocessor) || (coprocessor == 0 && !user_mode_);
}

bool cpu::coprocessor_condition(unsigned coprocessor) const
{
    return coprocessor == 0 || (coprocessor == 1 && fp_unit.condition()) ||
           (coprocessor == 3 && config_.cop3_condition);
}

uint32_t cpu::config_register() const
{
    using namespace config_field;
    const cache_sizes& sizes = config_.caches;
    // countr_zero() serves as a base-two logarithm, so the sizes must be powers of two. A 16 KB
    // data cache yields 2 << 6 = 0x80.
    return kseg0_mode_ | std::countr_zero(sizes.data / smallest_cache) << data_size_shift |
           std::countr_zero(sizes.instruction / smallest_cache) << instruction_size_shift |
           (sizes.secondary ? secondary_line_32 : no_secondary);
}

// Reads without the stall or the side effects of read_cop0(), so it suits debuggers too.
uint32_t cpu::peek_cop0(cop0_register reg) const
{
    switch (reg) {
    case cop0_register::random:
        return tlb_.random(time_.now) << (config_.mips3 ? 0 : mips1_random_shift);
    case cop0_register::bad_address:
        return bad_address_;
    case cop0_register::status:
        return status_;
    case cop0_register::cause:
        return cause_;
    case cop0_register::epc:
        return epc_;
    case cop0_register::prid:
        return config_.prid;
    case cop0_register::count:
        // Count is not stepped; it is the current time plus the offset that the last write to it
        // set.
        return config_.mips3 ? time_.now + count_offset_ : 0;
    case cop0_register::config:
        return config_.mips3 ? config_register() : 0;
    default:
        return reg <= cop0_register::entry_hi ? tlb_.read_register(reg) : plain_cop0_[unsigned(reg)];
    }
}

uint32_t cpu::read_cop0(cop0_register reg)
{
    // These change with time alone, so a loop that reads them must not pass for one that changes
    // nothing.
    if (reg == cop0_register::random || reg == cop0_register::count)
        note_side_effect();
    if (reg == cop0_register::cause) {
        // A read at cycle 100 makes the next one free at 110. A read at 104 then owes 6 cycles and
        // moves the limit to 120. run_slice() lets the owed time pass once the slice has ended.
        if (time_.now < cause_readable_) {
            stall_ = cause_readable_ - time_.now;
            time_.attention();
        }
        cause_readable_ = time_.now + stall_ + cause_read_spacing;
    }
    return peek_cop0(reg);
}

void cpu::write_cop0(cop0_register reg, uint32_t value)
{
    // set_status() applies its own mask and asks for attention when needed.
    if (reg == cop0_register::status)
        return set_status(value);
    note_side_effect();
    switch (reg) {
    case cop0_register::cause:
        // Only the two software interrupt bits can be written; the hardware lines belong to
        // set_interrupt().
        cause_ = merge_lanes(cause_, value, cause::software_interrupts);
        if (interrupt_pending())
            time_.attention();
        break;
    case cop0_register::epc:
        if (config_.mips3)
            epc_ = value;
        break;
    case cop0_register::count:
        // Unsigned wrap-around makes this work for a value below the current time as well.
        count_offset_ = value - time_.now;
        break;
    case cop0_register::config:
        kseg0_mode_ = value & config_field::kseg0_mode;
        break;
    default:
        if (reg <= cop0_register::entry_hi)
            tlb_.write_register(reg, value);
        else if (config_.mips3)
            plain_cop0_[unsigned(reg)] = value;
        // EntryHi carries the address space identifier, which is part of the shortcuts' context.
        if (reg == cop0_register::entry_hi)
            update_context();
    }
}

// Shortcuts are dropped for the range the slot mapped before and again for the one it maps now,
// since either may have a cached translation that no longer holds.
void cpu::write_tlb(unsigned slot)
{
    drop_shortcuts(tlb_.mapped_by(slot));
    tlb_.write_entry(slot);
    drop_shortcuts(tlb_.mapped_by(slot));
}

bool cpu::execute_cop0_operation(instruction i)
{
    note_side_effect();
    switch (cop0_operation(i.function())) {
    case cop0_operation::tlbr:
        tlb_.read_indexed();
        // tlbr loads EntryHi from the entry, so the address space may have changed.
        update_context();
        return true;
    case cop0_operation::tlbwi:
        write_tlb(tlb_.indexed_slot());
        return true;
    case cop0_operation::tlbwr:
        write_tlb(tlb_.random(time_.now));
        return true;
    case cop0_operation::tlbp:
        tlb_.probe();
        return true;
    case cop0_operation::rfe:
        if (config_.mips3)
            break;
        // Pops the mode stack: low bits 0x0c become 0x03. The mask covers only the lower four
        // bits, so the oldest pair stays as it was.
        set_status(merge_lanes(status_, status_ >> mode_bits, status::mode_stack >> mode_bits));
        return true;
    case cop0_operation::eret: {
        if (!config_.mips3)
            break;
        // The error level takes precedence and has its own return address. Only the level being
        // left is cleared.
        const bool from_error = status_ & status::error_level;
        const uint32_t target = from_error ? peek_cop0(cop0_register::error_epc) : epc_;
        jumps.add({pc_, target});
        jump(target);
        set_status(status_ & ~(from_error ? status::error_level : status::exception_level));
        // A store conditional after the return must fail if its load linked came before the
        // exception.
        linked_ = false;
        // False because jump() has already set the program counter; eret has no delay slot.
        return false;
    }
    }
    return raise(exception_code::reserved_instruction);
}

bool cpu::execute_cop0(instruction i)
{
    const auto op = cop_op(i.rs());
    if (op >= cop_op::first_operation)
        return execute_cop0_operation(i);
    // A doubleword move passes the same 32-bit register value, sign-extended.
    if (op == cop_op::mf || (op == cop_op::dmf && doublewords_allowed()))
        r[i.rt()] = sign_extend(read_cop0(cop0_register(i.rd())));
    else if (op == cop_op::mt || (op == cop_op::dmt && doublewords_allowed()))
        write_cop0(cop0_register(i.rd()), r[i.rt()]);
    else
        return raise(exception_code::reserved_instruction);
    return true;
}

// The R4010 traps. The R3010 can only pull an interrupt line, in time to stop the offending instruction.
bool cpu::check_fpu()
{
    if (config_.mips3)
        return !fp_unit.trapping() || raise(exception_code::floating_point);
    // The line follows the unit's state, so it also drops once the cause has been cleared.
    set_interrupt(fpu_interrupt, fp_unit.trapping());
    // If the interrupt is masked, the instruction completes and the line just stays pending.
    return !(fp_unit.trapping() && interrupt_pending()) || raise(exception_code::interrupt);
}

bool cpu::execute_cop1(instruction i)
{
    const auto op = cop_op(i.rs());
    uint64_t& t = r[i.rt()];
    if (op >= cop_op::first_operation) {
        fp_unit.execute(i);
        return check_fpu();
    }
    // Writing the control register can itself set off a trap, hence the check.
    if (op == cop_op::ct) {
        fp_unit.write_control(i.rd(), t);
        return check_fpu();
    }
    if (op == cop_op::cf)
        t = sign_extend(fp_unit.read_control(i.rd()));
    else if (op == cop_op::mf)
        t = sign_extend(fp_unit.words[i.rd()]);
    else if (op == cop_op::mt)
        fp_unit.words[i.rd()] = t;
    else if (op == cop_op::dmf && doublewords_allowed())
        t = fp_unit.pair(i.rd());
    else if (op == cop_op::dmt && doublewords_allowed())
        fp_unit.set_pair(i.rd(), t);
    else
        return raise(exception_code::reserved_instruction);
    return true;
}

// Loads and stores of coprocessor registers. On MIPS I the encodings of ll and sc name coprocessor 0.
bool cpu::execute_coprocessor_transfer(instruction i)
{
    // Coprocessor 0 is let through to the default case and ends as a reserved instruction.
    if (i.coprocessor() != 0 && !usable(i.coprocessor()))
        return raise(exception_code::coprocessor_unusable, i.coprocessor());
    uint64_t value;
    switch (i.op()) {
    case opcode::lwc1:
        // The value goes through a local variable, so a load that fails leaves the register
        // untouched.
        if (!load(data_address(i), sizeof(uint32_t), &value))
            return false;
        fp_unit.words[i.rt()] = value;
        return true;
    case opcode::ldc1:
        if (!load(data_address(i), sizeof(uint64_t), &value))
            return false;
        fp_unit.set_pair(i.rt(), value);
        return true;
    case opcode::swc1:
        return store(data_address(i), sizeof(uint32_t), fp_unit.words[i.rt()]);
    case opcode::sdc1:
        return store(data_address(i), sizeof(uint64_t), fp_unit.pair(i.rt()));
    default:
        return raise(exception_code::reserved_instruction);
    }
}

bool cpu::execute_cache(instruction i)
{
    if (!config_.mips3)
        return raise(exception_code::reserved_instruction);
    if (!usable(0))
        return raise(exception_code::coprocessor_unusable, 0);
    // The address is translated even when the caches are not modelled, so a bad one still raises
    // its exception.
    location at;
    if (!translate(data_address(i), 1, access::load, &at))
        return false;
    if (config_.stale_lines)
        caches_.operate(i.rt(), data_address(i), at.physical);
    return true;
}

} // namespace decsim
