// The DECstation 5000/200. Its slots' interrupts meet in one control register.
#include "arch/pmax/board.h"
#include "arch/pmax/boot.h"
#include "kern/log/printf.h"
#include "kern/sched/cpu.h"

// dec_3max_init() fills in the platform hooks, measures the processor and leaves the slots masked;
// establishing a handler then unmasks its slot. On an interrupt the control register is read once,
// and that value serves the power check, the choice of slot handlers and the report of a memory
// error. The clock goes first, then the slots, then the errors. Bit n of the register's low byte
// is a slot's request, and bit n + 16 is its enable.
static constexpr paddr_t KN02_SYNDROME = 0x1fd00000;
static constexpr paddr_t KN02_ERROR_ADDRESS = 0x1fd80000;
static constexpr paddr_t KN02_CLOCK = 0x1fe80000;
static constexpr paddr_t KN02_CSR = 0x1ff00000;

// The low byte reads as the slots' requests and is written as the LEDs.
static constexpr unsigned CSR_ENABLE_SHIFT = 16;
static constexpr uint32_t CSR_ENABLES = 0xff << CSR_ENABLE_SHIFT;
static constexpr uint32_t CSR_SETTINGS = 0xff00;
static constexpr uint32_t CSR_LARGE_MODULES = 0x400;
static constexpr uint32_t CSR_ECC_DIAGNOSTIC = 0x2000;
static constexpr uint32_t CSR_OVERHEATING = 0x08000000;

static constexpr uint32_t slot_bit(unsigned slot) { return 1u << slot; }

static constexpr intr_wiring kn02intrs[] = {
    {slot_bit(7), SYS_DEV_SCC0}, {slot_bit(6), SYS_DEV_LANCE}, {slot_bit(5), SYS_DEV_SCSI},
    {slot_bit(2), SYS_DEV_OPT2}, {slot_bit(1), SYS_DEV_OPT1},  {slot_bit(0), SYS_DEV_OPT0},
};

static void clear_register(paddr_t address)
{
    board_register(address) = 0;
    wbflush();
}

static void dec_3max_bus_reset()
{
    clear_register(KN02_ERROR_ADDRESS);
    clear_register(KN02_SYNDROME);
}

static void dec_3max_intr_establish(device*, int cookie, int, intr_handler handler, void* arg)
{
    // A mask, not a slot number, so slot 0 yields 1 and 0 can only mean an unknown cookie.
    const uint32_t slot = intr_bits_of(kn02intrs, cookie);
    if (!slot)
        panic("intr_establish: invalid cookie %p", reinterpret_cast<void*>(cookie));
    intr_install(cookie, handler, arg);
    volatile uint32_t& csr = board_register(KN02_CSR);
    // The low byte stays 0, or the requests read from it would go out to the LEDs. SCSI, bit 0x20,
    // adds 0x200000 to the enables already set.
    csr = (csr & (CSR_ENABLES | CSR_SETTINGS)) | slot << CSR_ENABLE_SHIFT;
    wbflush();
}

static void check_power_supply(bool overheating)
{
    static bool warned;
    // Speaks only on a change. The state starts as false, so a cool supply prints nothing at boot.
    if (std::exchange(warned, overheating) == overheating)
        return;
    if (overheating)
        printf("WARNING: power supply is overheating!\n");
    else
        printf("WARNING: power supply is OK again\n");
}

// The slots and the memory errors, out of line: a tick of the clock alone then needs few registers saved.
[[gnu::noinline]] static void serve_slots_and_errors(uint32_t csr, uint32_t pending)
{
    if (pending & MIPS_LINE_0)
        intr_serve(kn02intrs, csr >> CSR_ENABLE_SHIFT & csr);
    if (pending & MIPS_LINE_3) {
        // Read before the clear, which would lose the address.
        const uint32_t error = board_register(KN02_ERROR_ADDRESS);
        clear_register(KN02_ERROR_ADDRESS);
        dec_mtasic_err(error, KN02_SYNDROME, csr & CSR_LARGE_MODULES);
        pmax_memerr_evcnt.count++;
    }
}

static void dec_3max_intr(uint32_t status, vaddr_t pc, uint32_t pending)
{
    const uint32_t csr = board_register(KN02_CSR);
    if (pending & MIPS_LINE_1) {
        check_power_supply(csr & CSR_OVERHEATING);
        board_clock_intr(KN02_CLOCK, status, pc);
    }
    if (pending & (MIPS_LINE_0 | MIPS_LINE_3))
        serve_slots_and_errors(csr, pending);
}

void dec_3max_init()
{
    clear_register(KN02_ERROR_ADDRESS);
    platform.iobus = "tcbus";
    platform.bus_reset = dec_3max_bus_reset;
    platform.cons_init = dec_3max_cons_init;
    platform.iointr = dec_3max_intr;
    platform.intr_establish = dec_3max_intr_establish;
    platform.memsize = memsize_bitmap;
    board_set_device_lines(MIPS_LINE_0);
    mc_cpuspeed(mips_phys_to_kseg1(KN02_CLOCK), MIPS_LINE_1);

    // Keeps only the bits of 0xdf00, so every slot is masked until its handler is established.
    board_register(KN02_CSR) = board_register(KN02_CSR) & CSR_SETTINGS & ~CSR_ECC_DIAGNOSTIC;
    wbflush();
    cpu_setmodel("DECstation 5000/200 (3MAX)");
}
