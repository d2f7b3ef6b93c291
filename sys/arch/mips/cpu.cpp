// Recognising the processor, installing its exception vectors, and the scheduler's hooks.
#include "arch/mips/cpu.h"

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
extern const char mips1_utlb_miss[], mips1_exception_end[];
extern const char mips3_tlb_miss[], mips3_exception_end[];
uint64_t mips3_cp0_tlb_entry_hi_probe();
uint64_t mips3_cp0_tlb_entry_lo_probe();
}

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
constinit mips_locore_switch mips_locoresw = {voidop, voidop, voidop, voidop};
constinit int cpuspeed = 30;
vm_map* phys_map;

static constexpr int ANY_REVISION = -1;
static constexpr uint32_t R4000_FLAGS = CPU_MIPS_R4K_MMU | CPU_MIPS_DOUBLE_COUNT;

static constexpr cpu_model_entry cputab[] = {
    {MIPS_R2000, ANY_REVISION, CPU_ARCH_MIPS1, 64, CPU_MIPS_NO_LLSC, "MIPS R2000 CPU"},
    {MIPS_R3000, 0x16, CPU_ARCH_MIPS1, 64, CPU_MIPS_NO_LLSC, "MIPS R2000A CPU"},
    {MIPS_R3000, 0x20, CPU_ARCH_MIPS1, 64, CPU_MIPS_NO_LLSC, "MIPS R3000 CPU"},
    {MIPS_R3000, 0x30, CPU_ARCH_MIPS1, 64, CPU_MIPS_NO_LLSC, "MIPS R3000A CPU"},
    {MIPS_R4000, 0x00, CPU_ARCH_MIPS3, 48, R4000_FLAGS, "MIPS R4000 CPU"},
    {MIPS_R4000, 0x22, CPU_ARCH_MIPS3, 48, R4000_FLAGS, "MIPS R4000 CPU"},
    {MIPS_R4000, 0x30, CPU_ARCH_MIPS3, 48, R4000_FLAGS, "MIPS R4000 CPU"},
    {MIPS_R4000, 0x40, CPU_ARCH_MIPS3, 48, R4000_FLAGS, "MIPS R4400 CPU"},
    {MIPS_R4000, 0x50, CPU_ARCH_MIPS3, 48, R4000_FLAGS, "MIPS R4400 CPU"},
    {MIPS_R4000, 0x60, CPU_ARCH_MIPS3, 48, R4000_FLAGS, "MIPS R4400 CPU"},
};

static const cpu_model_entry* find_model(uint32_t id)
{
    for (const cpu_model_entry& model : cputab) {
        if (prid_company(id) == 0 && model.implementation == prid_implementation(id) &&
            (model.revision == ANY_REVISION || unsigned(model.revision) == prid_revision(id)))
            return &model;
    }
    panic("CPU type (0x%x) not supported", id);
}

// The assembler has already placed each vector in its slot.
static void install_vectors(const char* first, const char* end)
{
    memcpy(reinterpret_cast<void*>(MIPS_KSEG0_START), first, end - first);
    mips_cache_sync_all();
}

static uint32_t mips3_cp0_tlb_page_mask_probe()
{
    cp0_saved<CP0_PAGE_MASK> saved;
    mips3_cp0_pg_mask_write(bits(28, 13));
    return cp0_read<CP0_PAGE_MASK>();
}

static void mips3_vector_init()
{
    pte_format = MIPS3_PTE;
    mips_locore_jumpvec = mips3_locore_vec;
    mips_options.tlb_pg_mask = mips3_cp0_tlb_page_mask_probe();
    mips_options.tlb_hi_mask = mips3_cp0_tlb_entry_hi_probe() | PAGE_MASK;
    mips_options.tlb_lo_mask = mips3_cp0_tlb_entry_lo_probe();

    mips3_cp0_pg_mask_write(0);
    mips3_cp0_wired_write(0);
    mips3_locore_vec.tlb_invalidate_all();
    mips3_cp0_wired_write(MIPS3_TLB_WIRED);
    install_vectors(mips3_tlb_miss, mips3_exception_end);
}

static void mips1_vector_init()
{
    pte_format = MIPS1_PTE;
    mips_locore_jumpvec = mips1_locore_vec;
    mips1_locore_vec.tlb_invalidate_all();
    install_vectors(mips1_utlb_miss, mips1_exception_end);
}

void mips_vector_init(const mips_spl_switch* splsw, bool)
{
    const cpu_model_entry* model = find_model(mips_options.cpu_id);
    mips_options.cpu = model;
    mips_options.cpu_arch = model->arch;
    mips_options.tlb_entries = model->tlb_entries;
    mips_options.cpu_flags = model->flags;
    mips_options.has_r4k_mmu = model->flags & CPU_MIPS_R4K_MMU;
    mips_options.has_llsc = !(model->flags & CPU_MIPS_NO_LLSC);

    mips_splsw = splsw ? *splsw : std_splsw;
    mips_config_cache();
    cpu_is_mips3() ? mips3_vector_init() : mips1_vector_init();
    mips_locoresw.wbflush = mips_locore_jumpvec.wbflush;
    mips_fixup_stubs(start, _etext);
}

extern "C" [[noreturn]] void mips_main_returned() { panic("main() returned"); }

void wbflush() { mips_locoresw.wbflush(); }

void mips_set_wbflush(void (*drain)())
{
    mips_locoresw.wbflush = drain;
    drain();
}

bool cpu_hascounter() { return cpu_is_mips3(); }
uint32_t cpu_counter32() { return mips3_cp0_count_read(); }
uint32_t cpu_clkf_usermode_mask() { return cpu_is_mips3() ? SR3_KSU_USER : SR1_USER_PREV; }

static void print_memory(const char* kind, uint64_t pages)
{
    char text[9];
    format_bytes(text, sizeof(text), ptoa(pages));
    printf("%s memory = %s\n", kind, text);
}

void cpu_startup_common()
{
    constexpr size_t PHYS_MAP_SIZE = 512 * 1024;

    pmap_tlb_info_evcnt_attach(&pmap_tlb0_info);
    printf("%s%s", "Zorvik comes with no warranty of any kind.\n\n", kernel_version());
    printf("%s\n", cpu_getmodel());
    print_memory("total", physmem);

    vaddr_t first = 0, end;
    phys_map = uvm_km_suballoc(kernel_map, &first, &end, PHYS_MAP_SIZE, 0, false, nullptr);
    print_memory("avail", uvm_availmem(false));
}

void cpu_attach_common(device* self, cpu_info* ci)
{
    ci->dev = self;
    device_set_private(self, ci);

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

void cpu_need_resched(cpu_info*, lwp* l, int flags)
{
    if (!(flags & (RESCHED_REMOTE | RESCHED_KPREEMPT)))
        l->md.ast_pending = true;
}

void cpu_signotify(lwp* l) { l->md.ast_pending = true; }

void cpu_need_proftick(lwp* l)
{
    l->private_flags |= LPF_OWES_PROFTICK;
    l->md.ast_pending = true;
}

// None of these processors has an instruction that waits for an interrupt.
void cpu_idle()
{
    while (!curcpu()->want_resched)
        mips_locoresw.idle();
}

void cpu_offline_md() { mips_locoresw.offline(); }
