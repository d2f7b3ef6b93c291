// What the boards' own sources share.
#pragma once

#include "arch/mips/cp0.h"
#include "arch/mips/cpu.h"
#include "arch/pmax/platform.h"

void dec_3100_init();
void dec_3max_init();
void dec_3min_init();
void dec_3maxplus_init();
void dec_maxine_init();
void dec_5100_init();

// The clock chip's driver (dev/clock) does these for the boards before it attaches. `base` is the uncached
// address of its registers.
//
// Measures the processor against one tick, which shows as `cause_bit`, and sets cpu_mhz and cpuspeed.
// Returns the raw count.
unsigned mc_cpuspeed(vaddr_t base, uint32_t cause_bit);

// Withdraws the clock's periodic interrupt.
void mcclock_acknowledge(vaddr_t base);

// A board register, by its physical address.
template <typename T = uint32_t>
inline volatile T& board_register(paddr_t address)
{
    return *reinterpret_cast<volatile T*>(mips_phys_to_kseg1(address));
}

// Makes IPL_VM block these lines, besides the soft interrupts.
void board_set_device_lines(uint32_t lines);

struct intr_entry {
    intr_handler handler;
    void* arg;
    evcnt count;
};

extern intr_entry intrtab[SYS_DEV_COUNT];
extern evcnt pmax_memerr_evcnt;

inline void intr_install(int cookie, intr_handler handler, void* arg)
{
    intrtab[cookie].handler = handler;
    intrtab[cookie].arg = arg;
}

// The bits by which a source shows in some status word.
struct intr_wiring {
    uint32_t bits;
    intr_source source;
};

// Serves, in the table's order, the sources that show in `status`. One without a handler is only counted.
// Returns whether a handler ran.
template <size_t N>
inline bool intr_serve(const intr_wiring (&wiring)[N], uint32_t status)
{
    bool served = false;
    for (auto [bits, source] : wiring) {
        if (!(status & bits))
            continue;
        intr_entry& entry = intrtab[source];
        entry.count.count++;
        if (entry.handler) {
            entry.handler(entry.arg);
            served = true;
        }
    }
    return served;
}

// The bits of a source in such a table; 0 if it has none.
template <size_t N>
inline uint32_t intr_bits_of(const intr_wiring (&wiring)[N], int cookie)
{
    for (auto [bits, source] : wiring) {
        if (source == cookie)
            return bits;
    }
    return 0;
}

// Acknowledges the real-time clock at that physical address, and passes the tick on.
void board_clock_intr(paddr_t clock, uint32_t status, vaddr_t pc);

// Memory errors: of the ECC controller of the 5000/200 and 5000/240, whose registers are given, and of the
// 5000/1xx and the Personal DECstation. The first panics unless the error was corrected.
void dec_mtasic_err(uint32_t error_address, paddr_t syndrome_register, bool large_modules);
void kn02ba_errintr();

// Writing 0 here clears the latter boards' error interrupt.
inline constexpr paddr_t KMIN_REG_TIMEOUT = 0x0e00000c;
inline constexpr paddr_t KMIN_REG_MEMORY_SIZE = 0x0c800000;

// The boards' ways of choosing the console.
void dec_3100_cons_init();
void dec_3max_cons_init();
void dec_3min_cons_init(); // also the 5000/240's
void dec_maxine_cons_init();
void dec_5100_cons_init();
