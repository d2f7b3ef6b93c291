// The DECstation 2100 and 3100 and the DECsystem 5100, whose devices all sit on the system board.
#include "arch/pmax/board.h"
#include "arch/mips/options.h"
#include "arch/pmax/boot.h"
#include "arch/pmax/ibus.h"
#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "kern/sched/cpu.h"

// Two kinds of board fill in the platform hooks here, sharing the addresses of the clock and the
// control register and an establish hook that merely records the handler. On the first kind the
// devices have processor lines of their own, so the pending lines select the handlers directly; on
// the second they share two lines, and the register tells them apart. Both serve the clock ahead
// of the devices and look at memory errors last. The copy routines at the end serve a buffer that
// holds 2 bytes of data in every 4 bytes of address space.
extern "C" void dec_mips1_wbflush();

static constexpr paddr_t CLOCK = 0x1d000000;
static constexpr paddr_t CSR = 0x1e000000;

// Every source is always enabled.
static void baseboard_intr_establish(device*, int cookie, int, intr_handler handler, void* arg)
{
    intr_install(cookie, handler, arg);
}

// DECstation 2100 and 3100

static constexpr paddr_t KN01_ERROR_ADDRESS = 0x17000000;
static constexpr uint16_t KN01_CSR_MEMORY_ERROR = 0x0400;
static constexpr uint16_t KN01_CSR_KEPT = 0x6700; // the others, written back, would clear or change something
static constexpr uint16_t KN01_CSR_LEDS_OFF = 0x00ff;

static void dec_3100_errintr()
{
    volatile uint16_t& csr = board_register<uint16_t>(CSR);
    const uint16_t state = csr;
    if (state & KN01_CSR_MEMORY_ERROR) {
        printf("Memory error at 0x%x\n", board_register(KN01_ERROR_ADDRESS));
        panic("Mem error interrupt");
    }
    // Reached only with the memory error bit clear. A state of 0x8312 goes back as 0x03ff: 0x0300
    // is kept, and the ones in the low byte turn the LEDs off.
    csr = (state & KN01_CSR_KEPT) | KN01_CSR_LEDS_OFF;
    pmax_memerr_evcnt.count++;
}

static void dec_3100_intr(uint32_t status, vaddr_t pc, uint32_t pending)
{
    static constexpr intr_wiring wiring[] = {
        {MIPS_LINE_0, SYS_DEV_SCSI}, {MIPS_LINE_1, SYS_DEV_LANCE}, {MIPS_LINE_2, SYS_DEV_SCC0}};
    if (pending & MIPS_LINE_3)
        board_clock_intr(CLOCK, status, pc);
    intr_serve(wiring, pending);
    if (pending & MIPS_LINE_4)
        dec_3100_errintr();
}

void dec_3100_init()
{
    constexpr unsigned PMAX_MHZ = 15;
    platform.iobus = "baseboard";
    platform.bus_reset = wbflush;
    platform.cons_init = dec_3100_cons_init;
    platform.iointr = dec_3100_intr;
    platform.intr_establish = baseboard_intr_establish;
    platform.memsize = memsize_scan;
    board_set_device_lines(MIPS_LINE_0 | MIPS_LINE_1 | MIPS_LINE_2);
    // Has to come before cpu_setmodel(), which tells the two models apart by the measured speed:
    // 12 MHz gives the 2100, 15 MHz the 3100.
    mc_cpuspeed(mips_phys_to_kseg1(CLOCK), MIPS_LINE_3);
    cpu_setmodel("DECstation %s", mips_options.cpu_mhz < PMAX_MHZ ? "2100 (PMIN)" : "3100 (PMAX)");
}

// DECsystem 5100

static constexpr uint32_t KN230_CSR_SERIAL = 0x100;
static constexpr uint32_t KN230_CSR_OPTION0 = 0x200;
static constexpr uint32_t KN230_CSR_OPTION1 = 0x400;
static constexpr uint32_t KN230_CSR_SCSI = 0x800;
static constexpr uint32_t KN230_CSR_LANCE = 0x1000;
static constexpr uint32_t KN230_CSR_WRITE_ERROR = 0x2000; // cleared by writing it

static void dec_5100_bus_reset()
{
    board_register(CSR) = board_register(CSR) | KN230_CSR_WRITE_ERROR;
    dec_mips1_wbflush();
}

static void dec_5100_intr(uint32_t status, vaddr_t pc, uint32_t pending)
{
    static constexpr intr_wiring line0[] = {{KN230_CSR_SERIAL, SYS_DEV_SCC0},
                                            {KN230_CSR_OPTION0, SYS_DEV_OPT0},
                                            {KN230_CSR_OPTION1, SYS_DEV_OPT1}};
    static constexpr intr_wiring line1[] = {{KN230_CSR_LANCE, SYS_DEV_LANCE}, {KN230_CSR_SCSI, SYS_DEV_SCSI}};

    if (pending & MIPS_LINE_4)
        cpu_Debugger();
    // One reading serves both tables below. A bit in it counts only if the line it belongs to is
    // pending.
    const uint32_t sources = board_register(CSR);
    if (pending & MIPS_LINE_2)
        board_clock_intr(CLOCK, status, pc);
    if (pending & MIPS_LINE_0)
        intr_serve(line0, sources);
    if (pending & MIPS_LINE_1)
        intr_serve(line1, sources);
    if (pending & MIPS_LINE_3) {
        // The error is cleared first, since the line would otherwise still be pending when a
        // probe's interrupt returns. Once the system is no longer cold, the same error is fatal.
        dec_5100_bus_reset();
        if (!cold) // until then it is a probe's doing
            panic("write to non-existent memory");
        pmax_memerr_evcnt.count++;
    }
}

void dec_5100_init()
{
    platform.iobus = "baseboard";
    platform.bus_reset = dec_5100_bus_reset;
    platform.cons_init = dec_5100_cons_init;
    platform.iointr = dec_5100_intr;
    platform.intr_establish = baseboard_intr_establish;
    platform.memsize = memsize_scan;
    board_set_device_lines(MIPS_LINE_0 | MIPS_LINE_1);
    mips_set_wbflush(dec_mips1_wbflush);
    mc_cpuspeed(mips_phys_to_kseg1(CLOCK), MIPS_LINE_2);
    cpu_setmodel("DECsystem 5100 (MIPSMATE)");
}

// The SCSI controller's buffer

void CopyToBuffer(const void* from, volatile void* buffer, int count)
{
    const auto* source = static_cast<const uint16_t*>(from);
    // The slot pointer moves 4 bytes for each 2 copied, so 6 bytes land at offsets 0, 4 and 8. An
    // odd count is rounded up to a whole halfword.
    for (auto* slot = static_cast<volatile uint16_t*>(buffer); count > 0; count -= 2, slot += 2)
        *slot = *source++;
}

void CopyFromBuffer(const volatile void* buffer, void* to, int count)
{
    const auto* slot = static_cast<const volatile uint16_t*>(buffer);
    auto* bytes = static_cast<uint8_t*>(to);
    // The buffer is read by halfwords in either case; only the stores depend on this, because MIPS
    // traps a halfword store to an odd address.
    const bool aligned = reinterpret_cast<vaddr_t>(to) % sizeof(uint16_t) == 0;
    for (; count >= 2; count -= 2, slot += 2, bytes += 2) {
        const uint16_t pair = *slot;
        if (aligned) {
            *reinterpret_cast<uint16_t*>(bytes) = pair;
        } else {
            // Low byte first, as a little-endian halfword store would leave it: 0x3412 becomes
            // 0x12, 0x34.
            bytes[0] = pair;
            bytes[1] = pair >> 8;
        }
    }
    // The odd byte at the end is the low half of one more slot.
    if (count > 0)
        *bytes = *slot;
}
