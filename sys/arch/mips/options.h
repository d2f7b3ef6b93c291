// Which processor this is, and the switch tables that lead to its routines.
//
// mips_vector_init() fills all of this in once, before the first exception. Calls that name an entry stub
// (splx, mutex_enter, tlb_update_addr, ...) are then rewritten to go straight to the routine in its slot.
#pragma once

#include "arch/mips/cp0.h"
#include "arch/mips/param.h"
#include "lib/bits.h"

struct cpu_info;
struct device;
struct lwp;
struct mutex;
struct tlb_entry;

// Instruction-set levels.
inline constexpr int CPU_ARCH_MIPS1 = 0x1;
inline constexpr int CPU_ARCH_MIPS2 = 0x2;
inline constexpr int CPU_ARCH_MIPS3 = 0x4;
inline constexpr int CPU_ARCH_MIPS4 = 0x8;
inline constexpr int CPU_ARCH_MIPS5 = 0x10;
inline constexpr int CPU_ARCH_MIPS32 = 0x20;
inline constexpr int CPU_ARCH_MIPS64 = 0x40;
inline constexpr int CPU_ARCH_MIPS32R2 = 0x80;
inline constexpr int CPU_ARCH_MIPS64R2 = 0x100;

inline constexpr uint32_t CPU_MIPS_R4K_MMU = 0x1;
inline constexpr uint32_t CPU_MIPS_NO_LLSC = 0x2;
inline constexpr uint32_t CPU_MIPS_HAVE_SPECIAL_CCA = 0x8; // cached mappings use the attribute below
inline constexpr uint32_t CPU_MIPS_CACHED_CCA = bits(6, 4);
inline constexpr uint32_t CPU_MIPS_DOUBLE_COUNT = 0x80; // Count runs at half the pipeline's rate
inline constexpr uint32_t CPU_MIPS_USE_WAIT = 0x100;
inline constexpr uint32_t CPU_MIPS_NO_WAIT = 0x200; // the instruction exists but must not be used
inline constexpr uint32_t CPU_MIPS_D_CACHE_COHERENT = 0x400;
inline constexpr uint32_t CPU_MIPS_HAVE_DSP_R2 = 0x10000;

// The fields of the processor's and of the FPU's identifier.
constexpr unsigned prid_options(uint32_t id) { return field_get(id, bits(31, 24)); }
constexpr unsigned prid_company(uint32_t id) { return field_get(id, bits(23, 16)); }
constexpr unsigned prid_implementation(uint32_t id) { return field_get(id, bits(15, 8)); }
constexpr unsigned prid_revision(uint32_t id) { return field_get(id, bits(7, 0)); }

inline constexpr unsigned MIPS_R2000 = 1;
inline constexpr unsigned MIPS_R3000 = 2;
inline constexpr unsigned MIPS_R4000 = 4;

// A row of the processor table. A processor whose level or TLB size is 0 cannot run this kernel.
struct cpu_model_entry {
    unsigned company;
    unsigned implementation;
    int revision;        // -1: any
    int company_options; // -1: any
    int arch;
    unsigned tlb_entries;
    uint32_t flags;
    uint32_t cp0_flags, company_flags;
    const char* name;
};

struct mips_description {
    const cpu_model_entry* cpu;
    int cpu_arch;
    unsigned cpu_mhz; // 0 if the calibration could not tell
    uint32_t cpu_flags;
    unsigned tlb_entries;
    uint32_t cpu_id, fpu_id;
    bool has_r4k_mmu;
    bool has_llsc;
    unsigned pg_shift;   // from a page-table entry to EntryLo
    uint32_t pg_cached;  // the cache attribute of cached mappings, in place
    uint32_t cca_devmem; // the attribute for device memory

    // MIPS III: the bits that the TLB implements.
    uint64_t tlb_hi_mask, tlb_lo_mask;
    uint32_t tlb_pg_mask;
};

extern "C" mips_description mips_options;

inline bool cpu_is_mips3() { return mips_options.has_r4k_mmu; }

// Whether an exception that saved this Status came from user mode.
inline bool status_usermode(uint32_t status)
{
    return status & (cpu_is_mips3() ? SR3_KSU_USER : SR1_USER_PREV);
}

struct mips_jump_vector {
    void (*cpu_switch_resume)(lwp* l);
    void (*lwp_trampoline)();
    void (*wbflush)();
    uint32_t (*tlb_get_asid)();
    void (*tlb_set_asid)(uint32_t asid);
    void (*tlb_invalidate_asids)(uint32_t low, uint32_t high);
    void (*tlb_invalidate_addr)(vaddr_t va, uint32_t asid);
    void (*tlb_invalidate_globals)();
    void (*tlb_invalidate_all)();
    unsigned (*tlb_record_asids)(uint32_t* bitmap, uint32_t limit, unsigned flush_at);
    int (*tlb_update_addr)(vaddr_t va, uint32_t asid, uint32_t pte, bool insert);
    void (*tlb_read_entry)(unsigned index, tlb_entry* entry);
    void (*tlb_write_entry)(unsigned index, const tlb_entry* entry);
};

// Unlike the other tables, this one is read at every call, so a board may change it. The unnamed slots
// are hooks that nothing here calls.
struct mips_locore_switch {
    void (*wbflush)();
    void (*idle)();
    void (*spare2)();
    void (*offline)();
    void (*spare4)();
    void (*spare5)();
    void (*bus_error)(uint32_t cause);
};

struct mips_spl_switch {
    int (*splhigh)();
    int (*splsched)();
    int (*splvm)();
    int (*splsoftserial)();
    int (*splsoftnet)();
    int (*splsoftbio)();
    int (*splsoftclock)();
    int (*splraise)(int level);
    void (*spl0)();
    void (*splx)(int level);
    int (*splhigh_noprof)();
    void (*splx_noprof)(int level);
    void (*setsoftintr)(uint32_t bits);
    void (*clrsoftintr)(uint32_t bits);
    int (*splintr)(uint32_t* pending);
    void (*splcheck)();
};

struct mips_atomic_vector {
    uint32_t (*cas_uint)(volatile uint32_t* word, uint32_t expected, uint32_t desired);
    uint32_t (*cas_ulong)(volatile uint32_t* word, uint32_t expected, uint32_t desired);
    int (*ucas_32)(vaddr_t word, uint32_t expected, uint32_t desired, uint32_t* found);
    void (*mutex_enter)(mutex* m);
    void (*mutex_exit)(mutex* m);
    void (*mutex_spin_enter)(mutex* m);
    void (*mutex_spin_exit)(mutex* m);
};

extern "C" {
extern mips_jump_vector mips_locore_jumpvec;
extern mips_locore_switch mips_locoresw;
extern mips_spl_switch mips_splsw;
extern mips_atomic_vector mips_locore_atomicvec;

void mips1_wbflush();
void mips3_wbflush();

// Turns of delay()'s loop in a microsecond.
extern int cpuspeed;
}
extern const mips_jump_vector mips1_locore_vec, mips3_locore_vec;
extern const mips_locore_switch mips1_locoresw, mips3_locoresw;
// Makers' names, by the company field of the processor's identifier.
extern const char* const cidnames[14];
extern const mips_spl_switch std_splsw;

void mips_vector_init(const mips_spl_switch* splsw, bool multiprocessor);
void mips_set_wbflush(void (*drain)());
// Board knowledge that the processor cannot report: the size of a secondary cache.
void mips_machdep_cache_config();
// The idle routine of processors with a wait instruction.
void mips_wait_idle();

// Rewrites the jumps and calls to entry stubs in a range of text.
void mips_fixup_stubs(uint32_t* first, uint32_t* end);
// The routine that a stub leads to now; 0, with a complaint, if its instructions cannot be followed.
vaddr_t mips_fixup_addr(const uint32_t* stub);

// For the platform's start-up and its "cpu" driver.
void mips_init_lwp0_uarea();
void cpu_startup_common();
// Whether `free_pages` are enough for the system to start; if not, says so on the console.
bool enough_memory_to_start(uint64_t free_pages);
void cpu_attach_common(device* self, cpu_info* ci);
void cpu_identify(device* dev);
