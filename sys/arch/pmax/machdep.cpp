// From the boot loader's jump to a machine on which main() can run.
#include "abi/reboot.h"
#include "arch/mips/bus.h"
#include "arch/mips/cpu.h"
#include "arch/mips/options.h"
#include "arch/mips/pcb.h"
#include "arch/mips/pmap.h"
#include "arch/pmax/boot.h"
#include "arch/pmax/platform.h"
#include "arch/pmax/prom.h"
#include "kern/debugger/ddb.h"
#include "kern/debugger/ksyms.h"
#include "kern/device/root.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/kern_nodes.h"
#include "lib/bits.h"
#include "lib/string.h"
#include "uvm/uvm.h"

extern "C" char _edata[], _end[];
extern "C" uint32_t* const __stub_calls[];
extern "C" uint32_t* const __stub_calls_end[];

int boothowto;
unsigned physmem;
void (*cpu_reset_address)();

// A copy: the loader's own lies in memory that the kernel is free to use.
alignas(bootinfo_record) static char bootinfo[BOOTINFO_SIZE];

// The loader alone builds the list, but only its first BOOTINFO_SIZE bytes are copied: a record of the type
// that ends past them is none.
static const bootinfo_record* find_record(const char* list, bootinfo_type type, size_t size)
{
    for (size_t offset = 0; offset + sizeof(bootinfo_record) <= BOOTINFO_SIZE;) {
        const auto* record = reinterpret_cast<const bootinfo_record*>(list + offset);
        if (record->type == type)
            return offset + size <= BOOTINFO_SIZE ? record : nullptr;
        if (record->next == 0 || record->next > BOOTINFO_SIZE || record->next % alignof(bootinfo_record))
            break;
        offset += record->next;
    }
    return nullptr;
}

const bootinfo_record* lookup_bootinfo(bootinfo_type type, size_t size)
{
    return find_record(bootinfo, type, size);
}

// Until this has run, no global that starts as zero may be used. A loader that passes the symbol table has
// cleared the uninitialised data; after any other, the kernel clears it itself.
static void take_over_image(const char* loader_records)
{
    if (!loader_records || !find_record(loader_records, bootinfo_symtab::TYPE, sizeof(bootinfo_symtab)))
        memset(_edata, 0, _end - _edata);
    if (loader_records)
        memcpy(bootinfo, loader_records, sizeof(bootinfo));
}

// Returns the end of what the kernel keeps of what was loaded. The symbols stay where the loader put them,
// behind the list of calls of stubs that lies behind the image; the list is used up once the calls are
// rewritten, but its memory is kept with the image. Without symbols the image ends the kernel, unless more
// (a miniroot) lies behind the list.
static vaddr_t keep_loaded_image(bool more_behind)
{
    const auto image_end = reinterpret_cast<vaddr_t>(_end);
    const auto* symbols = lookup_bootinfo<bootinfo_symtab>();
    if (!symbols || !symbols->esym)
        return round_page(more_behind ? reinterpret_cast<vaddr_t>(__stub_calls_end) : image_end);
    return round_page(max(symbols->esym, image_end));
}

// The calls of stubs are rewritten by now, so the list's memory serves the ordering of the symbols, but only
// where the symbols lie wholly above it: then the kernel's kept end, at or past their end, covers the list.
// Symbols that overlap the list would be overwritten, and with symbols below it the kept end need not reach
// the list, whose memory may then hold lwp0's stack.
static void lend_stub_call_list(vaddr_t symbols_start)
{
    const auto start = reinterpret_cast<vaddr_t>(__stub_calls),
               end = reinterpret_cast<vaddr_t>(__stub_calls_end);
    if (end <= symbols_start)
        ksyms_lend_boot_scratch(const_cast<uint32_t**>(__stub_calls), end - start);
}

static int apply_boot_letter(int howto, char letter)
{
    static constexpr struct {
        char letter;
        int flag;
    } setters[] = {
        {'b', RB_HALT},    {'c', RB_USERCONF}, {'d', RB_KDB},    {'g', RB_GUARD_BUFFERS}, {'m', RB_MINIROOT},
        {'n', RB_ASKNAME}, {'q', RB_QUIET},    {'s', RB_SINGLE}, {'v', RB_VERBOSE},       {'x', RB_DEBUG},
        {'z', RB_SILENT},  {'1', RB_MD1},      {'2', RB_MD2},    {'3', RB_MD3},           {'4', RB_MD4},
    };
    for (const auto& setter : setters) {
        if (setter.letter == letter)
            return howto | setter.flag;
    }
    return howto & ~(letter == 'a' ? RB_SINGLE : letter == 'N' ? RB_ASKNAME : 0);
}

// [boot] path flags...
static void parse_boot_line(int argc, const char* const* argv)
{
    if (argc > 0 && strcmp(argv[0], "boot") == 0) {
        argc--;
        argv++;
    }
    makebootdev(argc > 0 ? argv[0] : "");
    boothowto = RB_SINGLE;
    for (int i = 1; i < argc; i++) {
        for (const char* letter = argv[i]; *letter; letter++)
            boothowto = apply_boot_letter(boothowto, *letter);
    }
}

// Memory is sized from the end of the loaded image, which is memory; lwp0's u-area behind it may not be.
static void set_up_memory(vaddr_t image_end, vaddr_t kernel_end)
{
    platform.memsize(image_end);
    for (unsigned i = 0; i < mem_cluster_cnt; i++)
        physmem += atop(mem_clusters[i].size);
    // A machine whose memory the kernel's image nearly fills would run out of pages setting up the virtual
    // memory system, before the check at start-up could say why.
    if (!enough_memory_to_start(mips_page_physload(kernel_end))) {
        printf("halted.\n\n");
        prom_halt(RB_HALT, nullptr);
    }
    mips_init_msgbuf();
}

extern "C" void mach_init(int argc, const char* const* argv, uint32_t code, const prom_vector* cv,
                          uint32_t bim, const char* bip)
{
    take_over_image(bim == BOOTINFO_MAGIC ? bip : nullptr);

    callv = code == PROM_VECTOR_MAGIC ? cv : &callvec;
    cpu_reset_address = prom_haltbutton;
    cn_set_tab(&promcd);

    uvm_md_init();
    mips_vector_init(nullptr, false);
    pmax_bus_dma_init();

    parse_boot_line(argc, argv);
    vaddr_t kernel_end = keep_loaded_image(boothowto & RB_MINIROOT);
    if (boothowto & RB_MINIROOT)
        kernel_end += round_page(mfs_initminiroot(reinterpret_cast<void*>(kernel_end)));

    // Until memory is sized and found to be enough, lwp0's control block is this record on the boot stack:
    // lwp0's u-area lies behind the kernel, which on a machine the kernel nearly fills may be past the end of
    // memory, and the probes that size memory catch their faults through the running thread's control block.
    pcb sizing_pcb{};
    uvm_lwp_setuarea(&lwp0, reinterpret_cast<vaddr_t>(&sizing_pcb));
    const vaddr_t lwp0_uarea = kernel_end;
    kernel_end += USPACE;

    if (const auto* symbols = lookup_bootinfo<bootinfo_symtab>(); symbols && symbols->esym) {
        lend_stub_call_list(symbols->ssym);
        ddb_init(symbols->esym - symbols->ssym, reinterpret_cast<void*>(symbols->ssym),
                 reinterpret_cast<void*>(symbols->esym));
    }
    if (boothowto & RB_KDB)
        cpu_Debugger();

    systype = field_get(prom_systype(), bits(23, 16));
    platform_init();
    set_up_memory(lwp0_uarea, kernel_end);
    uvm_lwp_setuarea(&lwp0, lwp0_uarea);
    mips_init_lwp0_uarea();
    pmap_bootstrap();
}

void cpu_startup() { cpu_startup_common(); }

static int sysctl_machdep_booted_kernel(const sysctl_request& rq)
{
    const auto* record = lookup_bootinfo<bootinfo_bootpath>();
    if (!record)
        return ENOENT;
    char path[sizeof(record->path)];
    snprintf(path, sizeof(path), "%.*s", int(sizeof(path) - 1), record->path);
    return sysctl_reply_string(rq, path);
}

SYSCTL_SETUP(sysctl_machdep_setup)
{
    const sysctl_dir machdep = sysctl_dir(log, {}).node("machdep", nullptr, {.number = CTL_MACHDEP});
    machdep.computed<>("console_device", nullptr, sysctl_consdev, {.number = CPU_CONSDEV});
    machdep.computed<char>("booted_kernel", nullptr, sysctl_machdep_booted_kernel,
                           {.number = CPU_BOOTED_KERNEL});
    machdep.computed<char>("root_device", nullptr, sysctl_root_device, {.number = CPU_ROOT_DEVICE});
    machdep.constant<int>("llsc", nullptr, mips_options.has_llsc, {.number = CPU_LLSC});
    machdep.constant<int>("fpu_present", nullptr, 1);
}
