// The choice of board, the top of interrupt dispatch, and the root of the device tree.
#include "arch/mips/fpu.h"
#include "arch/mips/options.h"
#include "arch/pmax/board.h"
#include "dev/clock/mcclock.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/default_ops.h"
#include "lib/string.h"

int systype;

constinit platform_hooks platform = {
    .iobus = "iobus not set",
    .bus_reset = [] { panic("sysconf.init didn't set bus_reset"); },
    .cons_init = [] { panic("sysconf.init didn't set cons_init"); },
    .iointr = [](uint32_t, vaddr_t, uint32_t) { panic("sysconf.init didn't set intr"); },
    .intr_establish = [](device*, int, int, intr_handler,
                         void*) { panic("sysconf.init didn't set intr_establish"); },
    .memsize = [](vaddr_t) -> int { panic("sysconf.init didn't set memsize"); },
    .tc_init = voidop,
};

[[noreturn]] static void platform_not_supported(const char* name)
{
    printf("\nZorvik does not yet support system type %d (%s).\n\n", systype, name);
    panic("platform not supported");
}

void platform_init()
{
    static constexpr struct {
        int type;
        const char* name;
        void (*init)();
    } sysinit[] = {
        {DS_PMAX, "DEC_3100", dec_3100_init},
        {DS_3MAX, "DEC_3MAX", dec_3max_init},
        {DS_3MIN, "DEC_3MIN", dec_3min_init},
        {DS_3MAXPLUS, "DEC_3MAXPLUS", dec_3maxplus_init},
        {5, "DEC_5800", nullptr},
        {6, "DEC_5400", nullptr},
        {DS_MAXINE, "DEC_MAXINE", dec_maxine_init},
        {11, "DEC_5500", nullptr},
        {DS_MIPSMATE, "DEC_5100", dec_5100_init},
    };
    for (auto [type, name, init] : sysinit) {
        if (type == systype)
            return init ? init() : platform_not_supported(name);
    }
    platform_not_supported("???");
}

// Interrupts

intr_entry intrtab[SYS_DEV_COUNT]{};

EVCNT_DEFINE(pmax_memerr_evcnt, EVCNT_TYPE_INTR, "memerr", "intr");
static EVCNT_DEFINE(pmax_fpu_evcnt, EVCNT_TYPE_INTR, "fpu", "intr");
static EVCNT_DEFINE(pmax_clock_evcnt, EVCNT_TYPE_INTR, "clock", "intr");

static void intr_init()
{
    static constexpr const char* intrnames[SYS_DEV_COUNT] = {
        "serial0", "serial1", "ether", "scsi", "optslot0", "optslot1", "optslot2", "dtop", "isdn", "floppy",
    };
    for (int source = 0; source < SYS_DEV_COUNT; source++)
        evcnt_attach_dynamic(&intrtab[source].count, EVCNT_TYPE_INTR, nullptr, "pmax", intrnames[source]);
}

void board_set_device_lines(uint32_t lines) { ipl_sr_map[IPL_VM] = MIPS_SOFT_INT_MASK | lines; }

void board_clock_intr(paddr_t clock, uint32_t status, vaddr_t pc)
{
    mcclock_acknowledge(mips_phys_to_kseg1(clock));
    clockframe frame = {.pc = pc, .status = status, .intr = curcpu()->intr_depth > 1};
    hardclock(&frame);
    pmax_clock_evcnt.count++;
}

// From the interrupt entries, at IPL_HIGH. Serves whatever is more urgent than the interrupted level.
extern "C" void cpu_intr(int ppl, vaddr_t pc, uint32_t status)
{
    constexpr uint32_t FPU_LINE = MIPS_LINE_5;
    curcpu()->nintr++;
    for (uint32_t pending; splintr(&pending) > ppl;) {
        if (pending & ~FPU_LINE)
            platform.iointr(status, pc, pending);
        if (pending & FPU_LINE) {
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
    splhigh();
    intr_init();
    if (!config_rootfound("mainbus", nullptr))
        panic("no mainbus found");
    platform.bus_reset(); // probing leaves bus errors behind
    spl0();
}

static bool mainbus_found;

static int mbmatch(device*, cfdata*, void*) { return !mainbus_found; }
static int mbprint(void*, const char* parent) { return parent ? PRINT_QUIET : PRINT_UNCONFIGURED; }

static void mbattach(device*, device* self, void*)
{
    mainbus_found = true;
    aprint_normal("\n");
    const char* const children[] = {"cpu", platform.iobus};
    for (const char* name : children) {
        mainbus_child_args args = {name, 0};
        config_found(self, &args, mbprint);
    }
}

constinit cfattach mainbus_ca = {.name = "mainbus", .match = mbmatch, .attach = mbattach};

static int cpumatch(device*, cfdata*, void* aux)
{
    return strcmp(static_cast<mainbus_child_args*>(aux)->name, "cpu") == 0;
}

static void cpuattach(device*, device* self, void*)
{
    cpu_attach_common(self, curcpu());
    aprint_normal(": ");
    cpu_identify(self);
}

constinit cfattach cpu_ca = {.name = "cpu", .match = cpumatch, .attach = cpuattach};
