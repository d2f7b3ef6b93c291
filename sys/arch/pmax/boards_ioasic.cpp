// The boards built around the IOASIC: the DECstation 5000/1xx (3MIN), the 5000/240 and 260 (3MAXPLUS) and the
// Personal DECstation (MAXINE).
#include "arch/mips/options.h"
#include "arch/pmax/board.h"
#include "arch/pmax/boot.h"
#include "arch/pmax/ioasic_map.h"
#include "arch/pmax/prom.h"
#include "kern/log/printf.h"
#include "kern/sched/cpu.h"
#include "kern/time/timecounter.h"

// Three boards share the code for masking, serving and acknowledging IOASIC interrupts, and differ
// in their tables and in which processor line carries what. An init function sets the platform
// hooks and then ioasic_base, on which every IOASIC access and write_through() depend; it measures
// the processor and has ioasic_setup() install the first interrupt mask. Drivers later add their
// bits to that mask through ioasic_establish(). On an interrupt the 3MIN makes a single pass over
// the IOASIC, while the other two repeat until nothing is left. The tc_init hooks register the
// time counters and need the speed measured by then.
static constexpr uint32_t INTR_POWER_WARNING = 0x10; // not on the MAXINE
static constexpr uint32_t INTR_SCSI_DMA =
    IOASIC_INTR_SCSI_READ_ERROR | IOASIC_INTR_SCSI_OVERRUN | IOASIC_INTR_SCSI_PTR_LOAD;
static constexpr uint32_t INTR_DMA = IOASIC_INTR_LANCE_READ_ERROR | INTR_SCSI_DMA;
// Kept apart from the overrun because only the loads call the ISDN handler; the overrun is just
// cleared.
static constexpr uint32_t INTR_ISDN_LOADS = IOASIC_INTR_ISDN_RX_LOAD | IOASIC_INTR_ISDN_TX_LOAD;
static constexpr uint32_t INTR_ISDN_DMA = IOASIC_INTR_ISDN_OVERRUN | INTR_ISDN_LOADS;

static constexpr uint32_t HALT_BUTTON_LINE = MIPS_LINE_4;
static constexpr uint32_t MHZ = 1'000'000;

vaddr_t ioasic_base;

static volatile uint32_t& ioasic_register(bus_size_t offset)
{
    return *reinterpret_cast<volatile uint32_t*>(ioasic_base + offset);
}

// board_clock_intr() takes a physical address, whereas mc_cpuspeed() is given the uncached one.
static paddr_t ioasic_clock() { return mips_kseg_to_phys(ioasic_base) + IOASIC_CLOCK; }

// These boards' write buffers drain only for a read from the same bus.
static void write_through(volatile uint32_t& target, uint32_t value)
{
    target = value;
    // The values are of no use, but the reads are volatile and so are really made. They go to the
    // IOASIC whatever the target was, so ioasic_base must be set before the first call.
    [[maybe_unused]] const uint32_t first = ioasic_register(IOASIC_IMSK),
                                    second = ioasic_register(IOASIC_IMSK);
}

static void ioasic_setup(uint32_t enabled)
{
    constexpr uint32_t LANCE_CHIP_SELECT = 3, SCSI_CHIP_SELECT = 14;
    ioasic_register(IOASIC_LANCE_DECODE) = LANCE_CHIP_SELECT;
    ioasic_register(IOASIC_SCSI_DECODE) = SCSI_CHIP_SELECT;
    // Old requests are dropped before the mask opens, so that none of them interrupts at once. The
    // mask is replaced, not added to, which is why this has to run before any handler is
    // established.
    ioasic_register(IOASIC_INTR) = 0;
    write_through(ioasic_register(IOASIC_IMSK), enabled);
}

static void ioasic_bus_reset(paddr_t error_register)
{
    write_through(board_register(error_register), 0);
    write_through(ioasic_register(IOASIC_INTR), 0);
}

// A source that the board does not have is ignored.
template <size_t N>
static void ioasic_establish(const intr_wiring (&enables)[N], int cookie, intr_handler handler, void* arg)
{
    for (auto [bits, source] : enables) {
        // The search compares sources rather than asking intr_bits_of(), whose 0 could not tell a
        // missing source from one listed with no mask bits. The latter still gets its handler.
        if (source != cookie)
            continue;
        // Holds interrupts off until the end of this pass, so that none finds a handler without
        // its argument or changes the mask between its reading and its writing.
        spl_guard quiet(IPL_HIGH);
        intr_install(cookie, handler, arg);
        write_through(ioasic_register(IOASIC_IMSK), ioasic_register(IOASIC_IMSK) | bits);
    }
}

static void check_power_supply(uint32_t sources)
{
    constexpr int MOST_WARNINGS = 3;
    static int warnings;
    // Five warnings in a row print three messages. The first good reading after them prints one
    // and resets the count; further good readings print nothing.
    if (!(sources & INTR_POWER_WARNING)) {
        if (std::exchange(warnings, 0))
            printf("%s\n", "Power supply ok now.");
    } else if (warnings < MOST_WARNINGS) {
        warnings++;
        printf("%s\n", "Power supply overheating");
    }
}

// Serves the IOASIC until it has nothing left. The DMA engines' bits stay until they are cleared.
template <size_t N>
static void ioasic_serve(const intr_wiring (&wiring)[N], uint32_t dma_bits, bool watch_power)
{
    for (bool again = true; again;) {
        const uint32_t sources = ioasic_register(IOASIC_INTR) & ioasic_register(IOASIC_IMSK);
        // Only a handler that ran asks for another pass. A source without one is counted and does
        // not keep the loop going.
        again = intr_serve(wiring, sources);
        if (watch_power)
            check_power_supply(sources);
        if (sources & dma_bits) {
            // A 0 clears a bit and a 1 leaves it alone, so for bits 0x3 the word written is
            // 0xfffffffc, and requests that arrived since the reading survive.
            ioasic_register(IOASIC_INTR) = ~(sources & dma_bits);
            again = true;
        }
    }
}

static void register_cycle_counter(int quality)
{
    static constinit timecounter counter = {
        .get_timecount = [](timecounter*) { return mips3_cp0_count_read(); },
        .counter_mask = UINT32_MAX,
        .name = "mips3_cp0_counter",
    };
    // A speed of 0 means that it has not been measured, and would give the counter a frequency of
    // 0.
    if (!cpu_is_mips3() || mips_options.cpu_mhz == 0)
        return;
    counter.frequency = mips_options.cpu_mhz * MHZ;
    counter.quality = quality;
    tc_init(&counter);
}

// The processor's own counter, where there is one, is finer.
static void register_board_counter(const char* name, volatile uint32_t* word, uint32_t frequency)
{
    // Static because the timecounter code keeps a pointer to it after tc_init() returns.
    static constinit timecounter counter = {
        .get_timecount = [](timecounter* tc) -> uint32_t {
            return *static_cast<volatile uint32_t*>(tc->private_data);
        },
        .counter_mask = UINT32_MAX,
        .quality = 100,
    };
    counter.name = name;
    counter.private_data = const_cast<uint32_t*>(word);
    // The mask covers the whole word, so differences stay right across one wrap. At 25 MHz that
    // comes about every 171 seconds, at 1 MHz about every 71 minutes.
    counter.frequency = frequency;
    tc_init(&counter);
    // Timekeeping prefers the higher quality, so 200 beats the board counter's 100 wherever the
    // processor has a counter.
    register_cycle_counter(200);
}

// DECstation 5000/1xx. The clock and the memory errors come through the IOASIC, the slots directly.

static constexpr paddr_t KMIN_IOASIC = 0x1c000000;
static constexpr uint32_t KMIN_INTR_CLOCK = 0x20;
static constexpr uint32_t KMIN_INTR_MEMORY_ERROR = 0x1000;

static void dec_3min_bus_reset() { ioasic_bus_reset(KMIN_REG_TIMEOUT); }

static void dec_3min_intr_establish(device*, int cookie, int, intr_handler handler, void* arg)
{
    // The slots have lines of their own to the processor and no bit in the IOASIC's mask. Their
    // zeros leave the mask as it was.
    static constexpr intr_wiring enables[] = {
        {IOASIC_INTR_SCC0, SYS_DEV_SCC0},
        {IOASIC_INTR_SCC1, SYS_DEV_SCC1},
        {IOASIC_INTR_LANCE, SYS_DEV_LANCE},
        {IOASIC_INTR_SCSI | INTR_SCSI_DMA, SYS_DEV_SCSI},
        {0, SYS_DEV_OPT0},
        {0, SYS_DEV_OPT1},
        {0, SYS_DEV_OPT2},
    };
    ioasic_establish(enables, cookie, handler, arg);
}

static void dec_3min_ioasic_intr(uint32_t status, vaddr_t pc)
{
    static constexpr intr_wiring wiring[] = {{IOASIC_INTR_SCC0, SYS_DEV_SCC0},
                                             {IOASIC_INTR_SCC1, SYS_DEV_SCC1},
                                             {IOASIC_INTR_LANCE, SYS_DEV_LANCE},
                                             {IOASIC_INTR_SCSI, SYS_DEV_SCSI}};
    // Not masked, so the DMA bits are cleared even where no driver enabled them. The mask is
    // applied only for the device handlers below.
    const uint32_t sources = ioasic_register(IOASIC_INTR);
    if (sources & INTR_DMA)
        ioasic_register(IOASIC_INTR) = ~(sources & INTR_DMA);
    if (sources & KMIN_INTR_MEMORY_ERROR) {
        kn02ba_errintr();
        pmax_memerr_evcnt.count++;
    }
    if (sources & KMIN_INTR_CLOCK)
        board_clock_intr(ioasic_clock(), status, pc);
    intr_serve(wiring, sources & ioasic_register(IOASIC_IMSK));
    check_power_supply(sources);
}

static void dec_3min_intr(uint32_t status, vaddr_t pc, uint32_t pending)
{
    static constexpr intr_wiring slots[] = {
        {MIPS_LINE_0, SYS_DEV_OPT0}, {MIPS_LINE_1, SYS_DEV_OPT1}, {MIPS_LINE_2, SYS_DEV_OPT2}};
    if (pending & HALT_BUTTON_LINE)
        prom_haltbutton();
    if (pending & MIPS_LINE_3)
        dec_3min_ioasic_intr(status, pc);
    intr_serve(slots, pending);
}

static void dec_3min_tc_init() { register_cycle_counter(100); }

void dec_3min_init()
{
    constexpr uint32_t LARGE_MODULES = 0x2000;
    constexpr paddr_t MB = 1024 * 1024;

    // Assigns the whole structure, so a hook not named here goes back to its default.
    platform = {
        .iobus = "tcbus",
        .bus_reset = dec_3min_bus_reset,
        .cons_init = dec_3min_cons_init,
        .iointr = dec_3min_intr,
        .intr_establish = dec_3min_intr_establish,
        .memsize = memsize_bitmap,
        .tc_init = dec_3min_tc_init,
    };
    ioasic_base = mips_phys_to_kseg1(KMIN_IOASIC);
    write_through(board_register(KMIN_REG_TIMEOUT), 0);
    board_set_device_lines(MIPS_HARD_INT_MASK);

    write_through(ioasic_register(IOASIC_IMSK), KMIN_INTR_CLOCK);
    mc_cpuspeed(ioasic_base + IOASIC_CLOCK, MIPS_LINE_3);
    ioasic_setup(KMIN_INTR_MEMORY_ERROR | KMIN_INTR_CLOCK | INTR_POWER_WARNING);

    // The limit is kept as an uncached address: 128 MB gives 0xa8000000 and 32 MB gives
    // 0xa2000000.
    physmem_boardmax =
        mips_phys_to_kseg1(board_register(KMIN_REG_MEMORY_SIZE) & LARGE_MODULES ? 128 * MB : 32 * MB);
    // The measured speed completes the number: 25 MHz makes it 5000/125.
    cpu_setmodel("DECstation 5000/1%d (3MIN)", mips_options.cpu_mhz);
}

// DECstation 5000/240 and 260, DECsystem 5900

static constexpr paddr_t KN03_IOASIC = 0x1f800000;
static constexpr paddr_t KN03_ERROR_ADDRESS = 0x1fa40000;
static constexpr paddr_t KN03_SYNDROME = 0x1fa80000;
static constexpr paddr_t KN03_CSR = 0x1fac0000;
static constexpr uint32_t KN03_CSR_LARGE_MODULES = 0x400;
static constexpr uint32_t KN03_INTR_SLOT0 = 0x800, KN03_INTR_SLOT1 = 0x1000, KN03_INTR_SLOT2 = 0x2000;
static constexpr uint32_t KN03_INTR_WORKSTATION = 0x8000; // a jumper: not in a server's cabinet

static void dec_3maxplus_bus_reset() { ioasic_bus_reset(KN03_ERROR_ADDRESS); }

static void dec_3maxplus_intr_establish(device*, int cookie, int, intr_handler handler, void* arg)
{
    static constexpr intr_wiring enables[] = {
        {IOASIC_INTR_SCC0, SYS_DEV_SCC0},
        {IOASIC_INTR_SCC1, SYS_DEV_SCC1},
        {IOASIC_INTR_LANCE | IOASIC_INTR_LANCE_READ_ERROR, SYS_DEV_LANCE},
        {IOASIC_INTR_SCSI | INTR_SCSI_DMA, SYS_DEV_SCSI},
        {KN03_INTR_SLOT0, SYS_DEV_OPT0},
        {KN03_INTR_SLOT1, SYS_DEV_OPT1},
        {KN03_INTR_SLOT2, SYS_DEV_OPT2},
    };
    ioasic_establish(enables, cookie, handler, arg);
}

static void dec_3maxplus_intr(uint32_t status, vaddr_t pc, uint32_t pending)
{
    static constexpr intr_wiring wiring[] = {
        {IOASIC_INTR_SCC0, SYS_DEV_SCC0},   {IOASIC_INTR_SCC1, SYS_DEV_SCC1},
        {IOASIC_INTR_LANCE, SYS_DEV_LANCE}, {IOASIC_INTR_SCSI, SYS_DEV_SCSI},
        {KN03_INTR_SLOT2, SYS_DEV_OPT2},    {KN03_INTR_SLOT1, SYS_DEV_OPT1},
        {KN03_INTR_SLOT0, SYS_DEV_OPT0},
    };
    if (pending & HALT_BUTTON_LINE)
        prom_haltbutton();
    if (pending & MIPS_LINE_1)
        board_clock_intr(ioasic_clock(), status, pc);
    if (pending & MIPS_LINE_0)
        ioasic_serve(wiring, INTR_DMA, true);
    if (pending & MIPS_LINE_3) {
        // The address is saved before the register is cleared, and dec_mtasic_err() reads the
        // syndrome register itself. The count below is reached only for a corrected error, as any
        // other panics.
        const uint32_t error = board_register(KN03_ERROR_ADDRESS);
        write_through(board_register(KN03_ERROR_ADDRESS), 0);
        dec_mtasic_err(error, KN03_SYNDROME, board_register(KN03_CSR) & KN03_CSR_LARGE_MODULES);
        pmax_memerr_evcnt.count++;
    }
}

static void dec_3maxplus_tc_init()
{
    register_board_counter("turbochannel_counter", &ioasic_register(IOASIC_COUNTER), 25 * MHZ);
}

void dec_3maxplus_init()
{
    constexpr uint32_t CSR_LANCE_OUT_OF_RESET = 0x100;

    platform = {
        .iobus = "tcbus",
        .bus_reset = dec_3maxplus_bus_reset,
        .cons_init = dec_3min_cons_init,
        .iointr = dec_3maxplus_intr,
        .intr_establish = dec_3maxplus_intr_establish,
        .memsize = memsize_bitmap,
        .tc_init = dec_3maxplus_tc_init,
    };
    ioasic_base = mips_phys_to_kseg1(KN03_IOASIC);
    write_through(board_register(KN03_ERROR_ADDRESS), 0);
    board_set_device_lines(MIPS_LINE_0);
    // The clock has a line of its own here, so no mask bit need be opened first, unlike on the
    // 3MIN.
    mc_cpuspeed(ioasic_base + IOASIC_CLOCK, MIPS_LINE_1);
    ioasic_register(IOASIC_CSR) = ioasic_register(IOASIC_CSR) | CSR_LANCE_OUT_OF_RESET;
    // Only the power warning is open from the start; the clock and the memory errors bypass the
    // IOASIC.
    ioasic_setup(INTR_POWER_WARNING);

    if (ioasic_register(IOASIC_INTR) & KN03_INTR_WORKSTATION)
        cpu_setmodel("DECstation 5000/%s (3MAXPLUS)", cpu_is_mips3() ? "260" : "240");
    else
        cpu_setmodel("DECsystem 5900%s (3MAXPLUS)", cpu_is_mips3() ? "-260" : "");
}

// Personal DECstation. Its memory controller is the 5000/1xx's.

static constexpr paddr_t XINE_COUNTER = 0x0ca00000;
static constexpr uint32_t XINE_INTR_DTOP_RECEIVE = 0x1, XINE_INTR_DTOP_TRANSMIT = 0x2;
// These are the values of the 3MIN's memory error and clock bits, so the two boards' masks must
// not be mixed.
static constexpr uint32_t XINE_INTR_SLOT0 = 0x1000, XINE_INTR_SLOT1 = 0x20;
static constexpr uint32_t XINE_INTR_FLOPPY = 0x8000;

static void dec_maxine_intr_establish(device*, int cookie, int, intr_handler handler, void* arg)
{
    static constexpr intr_wiring enables[] = {
        {IOASIC_INTR_SCC0, SYS_DEV_SCC0},
        {IOASIC_INTR_LANCE, SYS_DEV_LANCE},
        {IOASIC_INTR_SCSI | INTR_SCSI_DMA, SYS_DEV_SCSI},
        {XINE_INTR_SLOT0, SYS_DEV_OPT0},
        {XINE_INTR_SLOT1, SYS_DEV_OPT1},
        {XINE_INTR_DTOP_RECEIVE, SYS_DEV_DTOP},
        {INTR_ISDN_DMA, SYS_DEV_ISDN},
        {XINE_INTR_FLOPPY, SYS_DEV_FDC},
    };
    ioasic_establish(enables, cookie, handler, arg);
}

static void dec_maxine_intr(uint32_t status, vaddr_t pc, uint32_t pending)
{
    static constexpr intr_wiring wiring[] = {
        {XINE_INTR_DTOP_RECEIVE | XINE_INTR_DTOP_TRANSMIT, SYS_DEV_DTOP},
        {IOASIC_INTR_SCC0, SYS_DEV_SCC0},
        {IOASIC_INTR_LANCE, SYS_DEV_LANCE},
        {IOASIC_INTR_SCSI, SYS_DEV_SCSI},
        {INTR_ISDN_LOADS, SYS_DEV_ISDN},
        {XINE_INTR_SLOT1, SYS_DEV_OPT1},
        {XINE_INTR_SLOT0, SYS_DEV_OPT0},
        {XINE_INTR_FLOPPY, SYS_DEV_FDC},
    };
    if (pending & HALT_BUTTON_LINE)
        prom_haltbutton();
    if (pending & MIPS_LINE_1)
        board_clock_intr(ioasic_clock(), status, pc);
    if (pending & MIPS_LINE_3)
        ioasic_serve(wiring, INTR_DMA | INTR_ISDN_DMA, false);
    if (pending & MIPS_LINE_2) {
        kn02ba_errintr();
        pmax_memerr_evcnt.count++;
    }
}

static void dec_maxine_tc_init()
{
    register_board_counter("maxine_fctr", &board_register(XINE_COUNTER), MHZ);
}

void dec_maxine_init()
{
    platform = {
        .iobus = "tcbus",
        .bus_reset = dec_3min_bus_reset,
        .cons_init = dec_maxine_cons_init,
        .iointr = dec_maxine_intr,
        .intr_establish = dec_maxine_intr_establish,
        .memsize = memsize_bitmap,
        .tc_init = dec_maxine_tc_init,
    };
    ioasic_base = mips_phys_to_kseg1(KMIN_IOASIC);
    write_through(board_register(KMIN_REG_TIMEOUT), 0);
    board_set_device_lines(MIPS_LINE_3);
    mc_cpuspeed(ioasic_base + IOASIC_CLOCK, MIPS_LINE_1);
    // Everything stays masked until a driver establishes its handler; the clock and the memory
    // errors have lines of their own.
    ioasic_setup(0);
    cpu_setmodel("Personal DECstation 5000/%d (MAXINE)", mips_options.cpu_mhz);
}
