// Recognising the processor, installing its exception vectors, and the scheduler's hooks.
#include "arch/mips/cpu.h"

#include "abi/reboot.h"
#include "arch/mips/cache.h"
#include "arch/mips/instruction.h"
#include "arch/mips/options.h"
#include "arch/mips/pmap_private.h"
#include "kern/device/device.h"
#include "kern/proc/lwp.h"
#include "kern/sched/cpu.h"
#include "kern/sysctl/identity.h"
#include "lib/default_ops.h"
#include "lib/format.h"
#include "lib/string.h"
#include "uvm/uvm.h"

extern "C" {
extern uint32_t start[], _etext[];
// Declared as arrays so that a name stands for its address; the difference of two names is then a
// length of vector code.
extern const char mips1_exceptionentry_start[], mips1_utlb_miss[], mips1_utlb_miss_end[], mips1_exception[];
extern const char mips1_exception_end[], mips1_utlb_segtab_load[];
extern const char mips3_tlb_miss[], mips3_xtlb_miss[], mips3_cache[], mips3_exception[],
    mips3_exception_end[];
uint64_t mips3_cp0_tlb_entry_hi_probe();
uint64_t mips3_cp0_tlb_entry_lo_probe();
}

// Initialised at compile time, so the record is usable before any initialiser has run. The
// priority level starts at its highest, and the user segment table starts as the shared empty one.
constinit cpu_info cpu_info_store = {
    .current_lwp = &lwp0,
    .ipl = IPL_HIGH,
    .user_segtab = &pmap_empty_segtab,
    .kernel_segtab = &pmap_kern_segtab,
    .tlb_info = &pmap_tlb0_info,
};

// start() fills in the identifiers before the zeroed data is cleared; these values keep the record out of it.
constinit mips_description mips_options = {.cpu_id = ~0u, .fpu_id = ~0u};

mips_jump_vector mips_locore_jumpvec;
// Until a vector_init function below copies in a real table, each slot does nothing, so an early
// wbflush() is harmless but drains nothing.
constinit mips_locore_switch mips_locoresw = {voidop, voidop, voidop, voidop, voidop, voidop, voidop};
// Constant templates: they are copied into mips_locoresw, and later changes of single slots touch
// just that copy.
constinit const mips_locore_switch mips1_locoresw = {mips1_wbflush, voidop, voidop, voidop,
                                                     voidop,        voidop, voidop};
constinit const mips_locore_switch mips3_locoresw = {mips3_wbflush, voidop, voidop, voidop,
                                                     voidop,        voidop, voidop};
constinit int cpuspeed = 30;
vm_map* phys_map;

static constexpr int ANY = -1;

// Of an R4000-style entry.
static constexpr unsigned PTE_TO_ENTRY_LO_SHIFT = 6;
static constexpr uint32_t PTE_CACHE_ATTRIBUTE = bits(5, 3);
static constexpr uint32_t CCA_UNCACHED = 2, CCA_CACHED_NONCOHERENT = 3;
static constexpr uint32_t R3000_FLAGS = CPU_MIPS_NO_LLSC;
static constexpr uint32_t R4000_FLAGS = CPU_MIPS_R4K_MMU | CPU_MIPS_DOUBLE_COUNT;

// Company identifiers.
static constexpr unsigned MIPS_PREHISTORIC = 0, MIPS_MIPS = 1, MIPS_BROADCOM = 2, MIPS_ALCHEMY = 3,
                          MIPS_SIBYTE = 4, MIPS_MICROSOFT = 7, MIPS_RMI = 12, MIPS_CAVIUM = 13,
                          MIPS_INGENIC = 225;

// No DECstation carries these processors, and this kernel knows neither their identifiers nor their
// properties. Their rows only name them; no processor matches one.
static constexpr unsigned UNLISTED_IMPLEMENTATION = 0x100;

// The implementation field of the identifier has eight bits and 0x100 does not fit in it, which is
// what keeps these rows from matching.
static constexpr cpu_model_entry unlisted(unsigned company, int arch, const char* name)
{
    return {company, UNLISTED_IMPLEMENTATION, ANY, ANY, arch, 0, 0, 0, 0, name};
}

static constexpr cpu_model_entry mips1(unsigned implementation, int revision, const char* name)
{
    return {MIPS_PREHISTORIC, implementation, revision, ANY, CPU_ARCH_MIPS1, 64, R3000_FLAGS, 0, 0, name};
}

static constexpr cpu_model_entry mips3(int revision, const char* name)
{
    return {MIPS_PREHISTORIC, MIPS_R4000, revision, ANY, CPU_ARCH_MIPS3, 48, R4000_FLAGS, 0, 0, name};
}

// Searched from the top, and the first match wins. Revisions are compared exactly, so an R3000
// with revision 0x21 finds no row and stops the kernel. The assertions after the table use
// positions 3 and 7 and the number of rows, so they must change along with it.
static constexpr cpu_model_entry cputab[] = {
    mips1(MIPS_R2000, ANY, "MIPS R2000 CPU"),
    mips1(MIPS_R3000, 0x16, "MIPS R2000A CPU"),
    mips1(MIPS_R3000, 0x20, "MIPS R3000 CPU"),
    mips1(MIPS_R3000, 0x30, "MIPS R3000A CPU"),
    mips3(0x00, "MIPS R4000 CPU"),
    mips3(0x22, "MIPS R4000 CPU"),
    mips3(0x30, "MIPS R4000 CPU"),
    mips3(0x40, "MIPS R4400 CPU"),
    mips3(0x50, "MIPS R4400 CPU"),
    mips3(0x60, "MIPS R4400 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "MIPS R6000 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "LSI Logic R3000 derivative"),
    unlisted(MIPS_PREHISTORIC, 0, "MIPS R6000A CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "IDT R3041 or RC36100 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "NEC VR4100 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "NEC VR4200 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "NEC VR4300 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "QED R4600 Orion CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "QED R4700 Orion CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "MIPS R8000 Blackbird/TFP CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "MIPS R10000 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "MIPS R12000 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "MIPS R14000 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "QED R4650 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "Toshiba TX3912 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "Toshiba TX3922 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "Toshiba TX3927 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "MIPS R5000 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "QED RM5200 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "QED RM7000 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "IDT RC32300 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "IDT RC32364 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "IDT RC64474/RC64475 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "NEC VR5400 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "Toshiba R5900 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "Toshiba TX4927 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "Toshiba TX4900 CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "ICT Loongson 2E CPU"),
    unlisted(MIPS_PREHISTORIC, 0, "ICT Loongson 2F CPU"),
    unlisted(MIPS_MIPS, -1, "4Kc"),
    unlisted(MIPS_MIPS, -1, "4KEc"),
    unlisted(MIPS_MIPS, -1, "4KEc (Rev 2)"),
    unlisted(MIPS_MIPS, -1, "4KSc"),
    unlisted(MIPS_MIPS, -1, "5Kc"),
    unlisted(MIPS_MIPS, -1, "20Kc"),
    unlisted(MIPS_MIPS, -1, "25Kf"),
    unlisted(MIPS_MIPS, -1, "24K"),
    unlisted(MIPS_MIPS, -1, "24KE"),
    unlisted(MIPS_MIPS, -1, "34K"),
    unlisted(MIPS_MIPS, -1, "74K"),
    unlisted(MIPS_MIPS, -1, "1004K"),
    unlisted(MIPS_MIPS, -1, "1074K"),
    unlisted(MIPS_BROADCOM, -1, "BCM3302"),
    unlisted(MIPS_ALCHEMY, -1, "Au1000 (Rev 1 core)"),
    unlisted(MIPS_ALCHEMY, -1, "Au1000 (Rev 2 core)"),
    unlisted(MIPS_ALCHEMY, -1, "Au1100 (Rev 1 core)"),
    unlisted(MIPS_ALCHEMY, -1, "Au1100 (Rev 2 core)"),
    unlisted(MIPS_ALCHEMY, -1, "Au1500 (Rev 1 core)"),
    unlisted(MIPS_ALCHEMY, -1, "Au1500 (Rev 2 core)"),
    unlisted(MIPS_ALCHEMY, -1, "Au1550 (Rev 2 core)"),
    unlisted(MIPS_SIBYTE, -1, "SB-1"),
    unlisted(MIPS_SIBYTE, -1, "SB-1 (0x11)"),
    unlisted(MIPS_RMI, -1, "XLR732B"),
    unlisted(MIPS_RMI, -1, "XLR732C"),
    unlisted(MIPS_RMI, -1, "XLS616"),
    unlisted(MIPS_RMI, -1, "XLS416"),
    unlisted(MIPS_RMI, -1, "XLS408"),
    unlisted(MIPS_RMI, -1, "XLS408lite"),
    unlisted(MIPS_RMI, -1, "XLS404lite"),
    unlisted(MIPS_RMI, -1, "XLS208"),
    unlisted(MIPS_RMI, -1, "XLS204"),
    unlisted(MIPS_RMI, -1, "XLS108"),
    unlisted(MIPS_RMI, -1, "XLS104"),
    unlisted(MIPS_CAVIUM, -1, "CN31xx"),
    unlisted(MIPS_CAVIUM, -1, "CN30xx"),
    unlisted(MIPS_CAVIUM, -1, "CN50xx"),
    unlisted(MIPS_CAVIUM, -1, "CN70xx/CN71xx"),
    unlisted(MIPS_MICROSOFT, -1, "eMIPS CPU"),
    unlisted(MIPS_INGENIC, -1, "XBurst"),
};
static_assert(countof(cputab) == 79);

// A field set to ANY is tested before the comparison, since -1 converted to unsigned would never
// equal a real revision or option.
static constexpr bool matches(const cpu_model_entry& model, uint32_t id)
{
    return model.company == prid_company(id) && model.implementation == prid_implementation(id) &&
           (model.revision == ANY || unsigned(model.revision) == prid_revision(id)) &&
           (model.company_options == ANY || unsigned(model.company_options) == prid_options(id));
}
// 0x0230 is implementation 0x02 with revision 0x30. 0x0441 fails on the revision alone, 0x41
// against 0x40.
static_assert(matches(cputab[3], 0x0230) && matches(cputab[7], 0x0440) && !matches(cputab[7], 0x0441));

// Never returns null, so callers can use the row at once.
static const cpu_model_entry* find_model(uint32_t id)
{
    for (const cpu_model_entry& model : cputab) {
        if (matches(model, id))
            return &model;
    }
    panic("CPU type (0x%x) not supported", id);
}

// Indexed by company identifier: MIPS_CAVIUM, 13, is the last entry. Larger identifiers such as
// MIPS_INGENIC, 225, lie outside, so the index needs a check before use.
constinit const char* const cidnames[] = {
    "Prehistoric",          "MIPS", "Broadcom",      "Alchemy",       "SiByte", "SandCraft", "Phillips",
    "Toshiba or Microsoft", "LSI",  "(unannounced)", "(unannounced)", "Lexra",  "RMI",       "Cavium",
};

// The assembler has already placed each vector in its slot.
static void install_vectors(const char* first, const char* end)
{
    // One copy moves the whole block, gaps included, to the start of memory. It is written as
    // data, so sync_caches() must run before the processor can be relied on to fetch it.
    memcpy(reinterpret_cast<void*>(MIPS_KSEG0_START), first, end - first);
}

// The first vector's code must not run into the next slot; those of fixed length must fill theirs.
static void check_vector(const char* name, const char* first, const char* end, bool exact)
{
    const ptrdiff_t length = end - first;
    constexpr ptrdiff_t SLOT = 128;
    // For a vector of fixed length the caller passes the next vector's start as the end, so a
    // wrong length would shift all that follow away from the addresses the processor jumps to.
    if (exact && length != SLOT)
        panic("startup: %s vector code not 128 bytes in length", name);
    if (!exact && length > SLOT)
        panic("startup: %s vector code too large", name);
}

// Works through the operation table, so mips_config_cache() must have run. On the R4000 the first
// call already writes the data caches back before it invalidates; on the R3000 it leaves the data
// cache alone, which the second call covers.
static void sync_caches()
{
    mips_cache_ops.icache_sync_all();
    mips_cache_ops.pdcache_wbinv_all();
    if (mips_cache_ops.sdcache_wbinv_all)
        mips_cache_ops.sdcache_wbinv_all();
}

// Writes ones to all the mask bits, 0x1fffe000, and reads back those that the processor
// implements. The result is read before the destructor of `saved` restores the register.
static uint32_t mips3_cp0_tlb_page_mask_probe()
{
    cp0_saved<CP0_PAGE_MASK> saved;
    mips3_cp0_pg_mask_write(bits(28, 13));
    return cp0_read<CP0_PAGE_MASK>();
}

static void mips3_vector_init()
{
    pte_format = MIPS3_PTE;
    // mips_vector_init() must have worked out pg_cached by now; the constant format is copied
    // first and then given this processor's cache attribute.
    pte_format.cached = mips_options.pg_cached;
    mips_options.tlb_pg_mask = mips3_cp0_tlb_page_mask_probe();
    mips_options.tlb_hi_mask = mips3_cp0_tlb_entry_hi_probe() | PAGE_MASK;
    mips_options.tlb_lo_mask = mips3_cp0_tlb_entry_lo_probe();

    mips3_cp0_pg_mask_write(0);
    // With Wired at zero no entry is set apart while the TLB is cleared. The real count goes in
    // afterwards and keeps the lowest entries out of random replacement.
    mips3_cp0_wired_write(0);
    mips3_locore_vec.tlb_invalidate_all();
    mips3_cp0_wired_write(pmap_tlb0_info.wired);

    // Three exact lengths of 128 bytes put the later vectors at offsets 0x80, 0x100 and 0x180. The
    // last has nothing behind it and may be shorter.
    check_vector("UTLB", mips3_tlb_miss, mips3_xtlb_miss, true);
    check_vector("XTLB", mips3_xtlb_miss, mips3_cache, true);
    check_vector("Cache error", mips3_cache, mips3_exception, true);
    check_vector("General exception", mips3_exception, mips3_exception_end, false);
    install_vectors(mips3_tlb_miss, mips3_exception_end);
    mips_locore_jumpvec = mips3_locore_vec;
    sync_caches();
    mips_locoresw = mips3_locoresw;
}

// Wires the alias of the processor's record (tlb.h), and gives the user refill handler's load of the segment
// table pointer its offset there, which only the link fixes. The page mapped is the pointer's.
static void mips1_alias_cpu_record()
{
    const vaddr_t pointer = reinterpret_cast<vaddr_t>(&cpu_info_store.user_segtab);
    // The global bit makes the entry match in every address space, so the refill handler can use
    // the alias whichever process is running.
    const tlb_entry alias = {
        .hi = MIPS1_CPU_ALIAS,
        .lo0 = pte_from_paddr(mips_kseg_to_phys(pointer)) | MIPS1_PTE.valid | MIPS1_PTE.global,
    };
    mips1_locore_vec.tlb_write_entry(MIPS1_TLB_CPU_ALIAS_INDEX, &alias);

    // The alias maps a whole page, so the pointer keeps its offset within it: 0x80123458 is found
    // at 0x458 into the alias with 4 KB pages.
    const vaddr_t field = MIPS1_CPU_ALIAS + (pointer & PAGE_MASK);
    // Patches the installed copy of the handler, not the kernel's image: the label's distance from
    // the first vector is also its distance from the start of memory. Everything but the immediate
    // field of the instruction is kept.
    auto* load =
        reinterpret_cast<uint32_t*>(MIPS_KSEG0_START + (mips1_utlb_segtab_load - mips1_exceptionentry_start));
    *load = (*load & ~instruction::IMMEDIATE) | (field & instruction::IMMEDIATE);
}

static void mips1_vector_init()
{
    pte_format = MIPS1_PTE;
    mips1_locore_vec.tlb_invalidate_all();
    if (mips1_utlb_miss_end - mips1_utlb_miss > 128)
        panic("startup: UTLB vector code too large");
    if (mips1_exception_end - mips1_exception > 128)
        panic("startup: general exception vector code too large");
    install_vectors(mips1_exceptionentry_start, mips1_exception_end);
    // Has to stand between the copy, which would overwrite the patched instruction, and
    // sync_caches(), which makes instruction fetch see it.
    mips1_alias_cpu_record();
    mips_locore_jumpvec = mips1_locore_vec;
    sync_caches();
    mips_locoresw = mips1_locoresw;
}

void mips_machdep_cache_config()
{
    constexpr size_t SECONDARY_CACHE_SIZE = 1024 * 1024; // on every board that has one; no register tells
    if (mips_options.cpu_arch & (CPU_ARCH_MIPS3 | CPU_ARCH_MIPS4 | CPU_ARCH_MIPS32 | CPU_ARCH_MIPS64))
        mips_cache_info.sdcache.size = SECONDARY_CACHE_SIZE;
}

// Turns the identifier that start() stored into a table row, then options, caches and vectors. The
// steps build on one another: the flags give the cache attribute, which goes into the page table
// format, and the vectors can be installed only when the cache operations are known.
void mips_vector_init(const mips_spl_switch* splsw, bool)
{
    const uint32_t id = mips_options.cpu_id;
    const cpu_model_entry* model = find_model(id);
    mips_options.cpu = model;
    mips_options.cpu_arch = model->arch;
    mips_options.tlb_entries = model->tlb_entries;
    // The rows made by unlisted() carry zero for both architecture and TLB size, so one that came
    // to match would stop here and not run half configured.
    if (model->arch == 0)
        panic("Unknown CPU ISA for CPU type 0x%x", id);
    if (model->tlb_entries == 0)
        panic("Unknown number of TLBs for CPU type 0x%x", id);

    const uint32_t flags = mips_options.cpu_flags = model->flags;
    mips_options.has_r4k_mmu = flags & CPU_MIPS_R4K_MMU;
    mips_options.has_llsc = !(flags & CPU_MIPS_NO_LLSC);
    mips_options.pg_shift = PTE_TO_ENTRY_LO_SHIFT;
    mips_options.cca_devmem = CCA_UNCACHED;
    // Without a special attribute from the table this is 3 placed in bits 5 to 3, or 0x18.
    mips_options.pg_cached = field_put(
        flags & CPU_MIPS_HAVE_SPECIAL_CCA ? field_get(flags, CPU_MIPS_CACHED_CCA) : CCA_CACHED_NONCOHERENT,
        PTE_CACHE_ATTRIBUTE);
    // Must come before mips_config_cache(), which builds the secondary cache's geometry from this
    // size.
    mips_machdep_cache_config();

    // A null argument selects the standard table.
    mips_splsw = splsw ? *splsw : std_splsw;
    mips_config_cache();
    switch (model->arch) {
    case CPU_ARCH_MIPS3:
    case CPU_ARCH_MIPS4:
        mips3_vector_init();
        break;
    case CPU_ARCH_MIPS1:
        mips1_vector_init();
        break;
    default:
        printf("cpu_arch 0x%x: not supported\n", model->arch);
        cpu_reboot(RB_HALT, nullptr);
    }
    mips_fixup_stubs(start, _etext);
    // The waiting idle routine is used if the first flag is set and the second is clear. It is
    // stored after the vector set-up, which replaces the whole table and would undo it.
    if ((flags & (CPU_MIPS_USE_WAIT | CPU_MIPS_NO_WAIT)) == CPU_MIPS_USE_WAIT)
        mips_locoresw.idle = mips_wait_idle;
}

extern "C" [[noreturn]] void mips_main_returned() { panic("main() returned"); }

void wbflush() { mips_locoresw.wbflush(); }

// To be called after mips_vector_init(), which overwrites this slot. The new routine runs at once,
// so writes still buffered at the change are drained by it.
void mips_set_wbflush(void (*drain)())
{
    mips_locoresw.wbflush = drain;
    drain();
}

bool cpu_hascounter() { return cpu_is_mips3(); }
uint32_t cpu_counter32() { return mips3_cp0_count_read(); }
uint32_t cpu_clkf_usermode_mask() { return cpu_is_mips3() ? SR3_KSU_USER : SR1_USER_PREV; }

// Holds the formatted size in the object itself. As a temporary in a printf() call it lives until
// the call has returned, so passing its `text` is valid. The nine bytes include the terminating
// NUL.
struct memory_text {
    char text[9];
    explicit memory_text(uint64_t pages) { format_bytes(text, sizeof(text), ptoa(pages)); }
};

void cpu_startup_common()
{
    constexpr size_t PHYS_MAP_SIZE = 512 * 1024;

    pmap_tlb_info_evcnt_attach(&pmap_tlb0_info);
    printf("%s\n%s", copyright, kernel_version());
    printf("%s\n", cpu_getmodel());
    printf("total memory = %s\n", memory_text(physmem).text);

    vaddr_t first = 0, end;
    phys_map = uvm_km_suballoc(kernel_map, &first, &end, PHYS_MAP_SIZE, 0, false, nullptr);
    printf("avail memory = %s\n", memory_text(uvm_availmem(false)).text);

    if (!enough_memory_to_start(uvm_availmem(false)))
        cpu_reboot(RB_HALT | RB_NOSYNC, nullptr);
}

bool enough_memory_to_start(uint64_t free_pages)
{
    // Less than this left after the kernel's own image and tables, the system runs out of pages while
    // it starts, in places that cannot wait for memory or report the lack of it: refuse at once instead.
    constexpr size_t MEMORY_TO_START = 1536 * 1024;
    // With 4 KB pages the limit is 384 pages; exactly that many is enough.
    if (free_pages >= atop(MEMORY_TO_START))
        return true;
    // The message gives the memory the machine would need in all, which is what is already taken
    // plus the reserve: of 4096 KB with 1000 KB free, 3096 KB are taken, so 4632 KB are needed.
    const uint64_t taken = physmem - free_pages;
    printf("not enough memory: %llu KB, at least %llu KB needed\n", ptoa(uint64_t(physmem)) / 1024,
           (ptoa(taken) + MEMORY_TO_START) / 1024);
    return false;
}

void cpu_attach_common(device* self, cpu_info* ci)
{
    ci->dev = self;
    device_set_private(self, ci);

    // The table can live on the stack, because what is passed on are pointers to counters in `ci`
    // and to string literals, not to the rows.
    const struct {
        evcnt* counter;
        int type;
        const char* name;
    } counters[] = {
        {&ci->ev_count_compare, EVCNT_TYPE_INTR, "int 5 (clock)"},
        {&ci->ev_count_compare_missed, EVCNT_TYPE_INTR, "int 5 (clock) missed"},
        {&ci->ev_fpu_loads, EVCNT_TYPE_MISC, "fpu loads"},
        {&ci->ev_fpu_saves, EVCNT_TYPE_MISC, "fpu saves"},
        {&ci->ev_dsp_loads, EVCNT_TYPE_MISC, "dsp loads"},
        {&ci->ev_dsp_saves, EVCNT_TYPE_MISC, "dsp saves"},
        {&ci->ev_tlb_misses, EVCNT_TYPE_TRAP, "tlb misses"},
    };
    for (auto [counter, type, name] : counters)
        evcnt_attach_dynamic(counter, type, nullptr, device_xname(self), name);
}

// A request for kernel preemption is noted too: the way out to user mode looks only at this word.
void cpu_need_resched(cpu_info*, lwp* l, int flags)
{
    if (!(flags & RESCHED_REMOTE))
        l->md.ast_pending = true;
}

// Carries no detail about the signal; it just makes the thread stop on its way to user mode and
// look for work.
void cpu_signotify(lwp* l) { l->md.ast_pending = true; }

void cpu_need_proftick(lwp* l)
{
    // The debt is recorded before the word that makes the thread look for it, so it cannot see the
    // request and miss the reason.
    l->private_flags |= LPF_OWES_PROFTICK;
    l->md.ast_pending = true;
}

void mips_wait_idle()
{
    // Waiting ends with an interrupt, so both the global enable bit and at least one line's mask
    // bit must be set, or the processor would never wake. The second call checks that the
    // interrupt handling left them that way.
    auto check = [] {
        if (const uint32_t status = cp0_read<CP0_STATUS>();
            !(status & SR_INT_ENABLE) || !(status & MIPS_INT_MASK))
            panic("mips_wait_idle: interrupts disabled status=%#x", status);
    };
    check();
    // The directive lets the assembler accept an instruction from a later architecture level. The
    // memory clobber makes the compiler load again whatever an interrupt may have changed.
    asm volatile(".set push\n.set mips32\n wait\n.set pop" ::: "memory");
    check();
}

// None of the processors of these boards has an instruction that waits for an interrupt.
void cpu_idle()
{
    // With the idle slot at its default this spins. The call through a pointer is opaque to the
    // compiler, so `want_resched` is loaded again on each round.
    while (!curcpu()->want_resched)
        mips_locoresw.idle();
}

// Both processor tables above leave this slot as a no-operation.
void cpu_offline_md() { mips_locoresw.offline(); }
