/*
 * Moves the processor through time. run() limits each stretch to the next timer event, then either
 * runs a slice or lets the idle detector look at the code. A slice takes a pending interrupt
 * first, interprets until its deadline or a call for attention, and finally pays the stall that
 * its last instruction owes.
 */
#include "cpu/cpu.h"

#include <algorithm>
#include <utility>

namespace decsim {

static constexpr uint32_t cacheable_noncoherent = 3;

// The secondary cache's lines matter only when they can go stale.
static cache_sizes modelled_caches(const cpu_config& config)
{
    return {config.caches.instruction, config.caches.data, config.stale_lines ? config.caches.secondary : 0};
}

cpu::cpu(timeline& time, system_bus& bus, const cpu_config& config)
    : fp_unit(config.mips3, config.refuse_fp), time_(time), bus_(bus), config_(config), tlb_(config.mips3),
      caches_(bus, config.mips3, modelled_caches(config))
{
    reset();
}

void cpu::reset()
{
    // The hardware lines keep their level across a reset, as their devices still drive them.
    cause_ &= cause::interrupts & ~cause::software_interrupts;
    kseg0_mode_ = cacheable_noncoherent;
    fp_unit.write_control(fpu::status_register, 0);
    set_interrupt(fpu_interrupt, false);
    caches_.invalidate_all();
    set_status(status::boot_vectors);
    jump(kseg1 + boot_rom);
}

void cpu::jump(uint32_t address)
{
    pc_ = address;
    next_pc_ = address + sizeof(instruction);
    // Without this, the first instruction at the target could pass for a delay slot.
    delay_slot_time_ = never;
    waiting_in_rom_ = false;
}

void cpu::set_interrupt(unsigned line, bool level)
{
    assign_bits(cause_, cause::first_hardware_interrupt << line, level);
    if (interrupt_pending())
        time_.attention();
}

void cpu::observe(std::function<bool(uint32_t)> observer)
{
    observer_ = std::move(observer);
    // Forgetting the code page makes the next fetch leave the fast path.
    code_page_ = no_page;
}

void cpu::let_pass(cycles time)
{
    // The mark moves along with the clock, so a waiting delay slot is still recognised.
    if (in_delay_slot())
        delay_slot_time_ += time;
    time_.now += time;
}

// Every change of mode ends a slice, so all its instructions are the user's or the kernel's.
void cpu::run_slice(cycles limit)
{
    // This comes before the counter is chosen, because raise() may switch to kernel mode.
    if (interrupt_pending())
        raise(exception_code::interrupt);
    uint64_t& executed = user_mode_ ? counts.user_instructions : counts.kernel_instructions;
    const cycles start = time_.now;
    time_.deadline = limit;
    interpret();
    executed += time_.now - start;
    // Added after the count, so stalled cycles are not taken for instructions.
    let_pass(std::exchange(stall_, 0));
}

void cpu::run(cycles limit)
{
    limit = std::min(limit, time_.next_event());
    if (!config_.skip_idle)
        run_slice(limit);
    else if (time_.now < next_watch_)
        run_slice(std::min(limit, next_watch_));
    else
        look_for_idle_loop(limit);

    if (waiting_in_rom_ && time_.now < limit) {
        idle_until_ = limit;
        counts.idle_cycles += limit - time_.now;
        let_pass(limit - time_.now);
    }
}

} // namespace decsim
