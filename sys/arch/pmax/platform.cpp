// The choice of board, the top of interrupt dispatch, and the root of the device tree.
#include "arch/mips/fpu.h"
#include "arch/mips/options.h"
#include "arch/pmax/board.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/counter.h"
#include "lib/default_ops.h"
#include "lib/string.h"

// Set by mach_init() from eight bits of the firmware's answer, so it can exceed the table of
// boards; platform_init() checks it before it serves as an index.
int systype;

// What a board leaves out stops the kernel with its name.
[[noreturn]] static void unimpl_bus_reset() { panic("sysconf.init didn't set bus_reset"); }
[[noreturn]] static void unimpl_cons_init() { panic("sysconf.init didn't set cons_init"); }
[[noreturn]] static void unimpl_iointr(uint32_t, vaddr_t, uint32_t) { panic("sysconf.init didn't set intr"); }
[[noreturn]] static void unimpl_intr_establish(device*, int, int, intr_handler, void*)
{
    panic("sysconf.init didn't set intr_establish");
}
[[noreturn]] static int unimpl_memsize(vaddr_t) { panic("sysconf.init didn't set memsize"); }
static void nullwork() {}

// Initialised at compile time, so each function hook can be called even before platform_init()
// lets a board replace it. A board may leave out tc_init, whose default simply returns; the
// defaults of the other function hooks panic.
constinit platform_hooks platform = {
    .iobus = "iobus not set",
    .bus_reset = unimpl_bus_reset,
    .cons_init = unimpl_cons_init,
    .iointr = unimpl_iointr,
    .intr_establish = unimpl_intr_establish,
    .memsize = unimpl_memsize,
    .tc_init = nullwork,
};

struct board_entry {
    void (*init)();
    const char* option;
};

static constexpr unsigned SYSTEM_TYPES = 13;
static constexpr const char* UNKNOWN_OPTION = "???";
// Declared ahead of the table because the table names platform_not_supported(), which in turn
// looks up its option in the table.
static const char* board_option();

[[noreturn]] static void platform_not_supported()
{
    // board_option() indexes the table without a check, so the range is tested first. Type 5 is
    // printed with DEC_5800, while type 13 lies past the end and is printed with the unknown
    // option.
    const bool known = systype >= 0 && unsigned(systype) < SYSTEM_TYPES;
    printf("\n");
    printf("Zorvik does not yet support system type %d (%s).\n", systype,
           known ? board_option() : UNKNOWN_OPTION);
    printf("\n");
    panic("platform not supported");
}

// For a board that this system knows but whose support the configuration left out.
[[maybe_unused]] [[noreturn]] static void platform_not_configured()
{
    printf("\n");
    printf("Support for system type %d is not present in this kernel.\n", systype);
    printf("Please build a kernel with \"options %s\" and reboot.\n", board_option());
    printf("\n");
    panic("platform not configured");
}

// By system type. Every board that this system supports is in every image.
static constexpr board_entry sysinit[SYSTEM_TYPES] = {
    {platform_not_supported, UNKNOWN_OPTION},
    {dec_3100_init, "DEC_3100"},
    {dec_3max_init, "DEC_3MAX"},
    {dec_3min_init, "DEC_3MIN"},
    {dec_3maxplus_init, "DEC_3MAXPLUS"},
    {platform_not_supported, "DEC_5800"},
    {platform_not_supported, "DEC_5400"},
    {dec_maxine_init, "DEC_MAXINE"},
    {platform_not_supported, UNKNOWN_OPTION},
    {platform_not_supported, UNKNOWN_OPTION},
    {platform_not_supported, UNKNOWN_OPTION},
    {platform_not_supported, "DEC_5500"},
    {dec_5100_init, "DEC_5100"},
};
[[maybe_unused]] static constexpr size_t nsysinit = countof(sysinit);

// Needs a systype from 0 to SYSTEM_TYPES - 1.
static const char* board_option() { return sysinit[systype].option; }

// Must run before memory is sized or devices are configured, since both go through the hooks that
// the board's init routine fills in. It does not return for a board without support, whether its
// type lies outside the table or its entry says so.
void platform_init()
{
    if (systype < 0 || unsigned(systype) >= SYSTEM_TYPES)
        platform_not_supported();
    sysinit[systype].init();
}

// Interrupts

intr_entry intrtab[SYS_DEV_COUNT]{};

EVCNT_DEFINE(pmax_memerr_evcnt, EVCNT_TYPE_INTR, "memerr", "intr");
static EVCNT_DEFINE(pmax_fpu_evcnt, EVCNT_TYPE_INTR, "fpu", "intr");
static EVCNT_DEFINE(pmax_clock_evcnt, EVCNT_TYPE_INTR, "clock", "intr");

static void intr_init()
{
    // Indexed by intr_source, so the names must keep the order of that enumeration, and a new
    // source needs its name at the same position.
    static constexpr const char* intrnames[SYS_DEV_COUNT] = {
        "serial0", "serial1", "ether", "scsi", "optslot0", "optslot1", "optslot2", "dtop", "isdn", "floppy",
    };
    for (int source = 0; source < SYS_DEV_COUNT; source++)
        evcnt_attach_dynamic(&intrtab[source].count, EVCNT_TYPE_INTR, nullptr, "pmax", intrnames[source]);
}

// Assigns the whole entry, so a board passes all of its device lines in one call; a second call
// would replace the first one's lines.
void board_set_device_lines(uint32_t lines) { ipl_sr_map[IPL_VM] = MIPS_SOFT_INT_MASK | lines; }

void board_clock_intr(paddr_t clock, uint32_t status, vaddr_t pc)
{
    // The clock's registers are reached through kseg1, which bypasses the cache.
    mcclock_acknowledge(mips_phys_to_kseg1(clock));
    // The clock's own interrupt accounts for a depth of 1, so intr becomes true from 2 upwards,
    // when the clock broke into another interrupt.
    clockframe frame = {.pc = pc, .status = status, .intr = curcpu()->intr_depth > 1};
    hardclock(&frame);
    pmax_clock_evcnt.count++;
}

// From the interrupt entries, at IPL_HIGH. Serves whatever is more urgent than the interrupted level.
extern "C" void cpu_intr(int ppl, vaddr_t pc, uint32_t status)
{
    constexpr uint32_t FPU_LINE = MIPS_LINE_5;
    count_event(curcpu()->nintr);
    // splintr() refreshes both the level and the pending lines on each round, so an interrupt that
    // arrives during service is seen here too. The loop ends once nothing pending is above ppl.
    for (uint32_t pending; splintr(&pending) > ppl;) {
        // The board gets every pending line in one call, with the FPU's bit still in the mask if
        // it is set.
        if (pending & ~FPU_LINE)
            platform.iointr(status, pc, pending);
        if (pending & FPU_LINE) {
            // An FPU interrupt is handled on behalf of the user code that was running; one taken
            // from kernel mode has no such owner.
            if (!status_usermode(status))
                panic("kernel used FPU: PC %#x, SR %#x", pc, status);
            pmax_fpu_evcnt.count++;
            mips_fpu_intr();
        }
    }
}

// The root of the device tree

void cpu_configure()
{
    // Interrupts stay blocked until the whole tree is attached and the bus errors are cleared,
    // because a device may raise its line before its handler is established. The counters are
    // attached first, so they exist when drivers start to establish handlers.
    splhigh();
    intr_init();
    if (!config_rootfound("mainbus", nullptr))
        panic("no mainbus found");
    platform.bus_reset(); // probing leaves bus errors behind
    spl0();
}

// Set on attachment, after which mbmatch() refuses any further mainbus.
static bool mainbus_found;

static int mbmatch(device*, cfdata*, void*) { return !mainbus_found; }
static int mbprint(void*, const char* parent) { return parent ? PRINT_QUIET : PRINT_UNCONFIGURED; }

static void mbattach(device*, device* self, void*)
{
    mainbus_found = true;
    aprint_normal("\n");
    // The processor is attached before the I/O bus. The bus name is read here, at attachment, so
    // the board's init routine must have stored it by then.
    const char* const children[] = {"cpu", platform.iobus};
    for (const char* name : children) {
        // Lives for one round of the loop; a child that needs the name or slot later must copy
        // them.
        mainbus_child_args args = {name, 0};
        config_found(self, &args, mbprint);
    }
}

constinit cfattach mainbus_ca = {.name = "mainbus", .match = mbmatch, .attach = mbattach};

// The cast is unchecked: aux must be the mainbus_child_args that mbattach() passes, so this serves
// direct children of mainbus and no others.
bool mainbus_offers(void* aux, const char* name)
{
    return strcmp(static_cast<mainbus_child_args*>(aux)->name, name) == 0;
}

static int cpumatch(device*, cfdata*, void* aux) { return mainbus_offers(aux, "cpu"); }

static void cpuattach(device*, device* self, void*)
{
    cpu_attach_common(self, curcpu());
    aprint_normal(": ");
    cpu_identify(self);
}

constinit cfattach cpu_ca = {.name = "cpu", .match = cpumatch, .attach = cpuattach};
