// A thread's machine state from creation to exit, and translation of kernel addresses.
#include "arch/mips/copy.h"
#include "arch/mips/options.h"
#include "arch/mips/pmap_private.h"
#include "arch/mips/process.h"
#include "arch/mips/trap.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/proc.h"
#include "lib/string.h"
#include "uvm/uvm.h"

static trap_frame* user_frame_of(lwp* l)
{
    return reinterpret_cast<trap_frame*>(static_cast<char*>(l->uarea) + USER_FRAME_OFFSET);
}

void mips_init_lwp0_uarea()
{
    if (!lwp0.uarea)
        uvm_lwp_setuarea(&lwp0, uvm_pageboot_alloc(USPACE));
    lwp0.md.frame = user_frame_of(&lwp0);
    zero(*lwp0.md.frame);
    zero(*lwp_getpcb(&lwp0));
}

// cpu_switchto() wires these into the TLB: an exception must never miss on the kernel stack.
static void record_uarea_ptes(lwp* l)
{
    const auto uarea = reinterpret_cast<vaddr_t>(l->uarea);
    const bool mapped = !pmap_md_direct_mapped_vaddr_p(uarea);
    if (mapped && cpu_is_mips3() && uarea % USPACE != 0)
        panic("USPACE sat on odd page boundary");
    for (size_t page = 0; mapped && page < UPAGES; page++) {
        pt_entry* pte = pmap_pte_lookup(pmap_kernel(), uarea + ptoa(page));
        *pte |= pte_format.dirty;
        l->md.uarea_ptes[page] = *pte & ~(pte_format.wired | pte_format.read_only);
    }
}

void cpu_lwp_fork(lwp* parent, lwp* child, vaddr_t stack, size_t stack_size, void (*func)(void*), void* arg)
{
    trap_frame* frame = user_frame_of(child);
    child->md = {.frame = frame};
    record_uarea_ptes(child);

    // The calls that copy a thread come with their frame completed, and the current thread's own stack always
    // leads back to its call. A thread of the kernel's, started in the midst of a call, never uses the copy.
    if (!(child->flags & LWF_SYSTEM)) {
        const int error = user_frame_complete(parent);
        KASSERT(error == 0);
    }
    *frame = *parent->md.frame;
    frame->status &= ~SR_COP1_USABLE; // the unit holds the parent's registers at most
    if (stack)
        frame->regs[REG_SP] = stack + stack_size;

    pcb* control = lwp_getpcb(child);
    control->fp = lwp_getpcb(parent)->fp;
    control->onfault = nullptr;
    control->context = {
        .s = {reinterpret_cast<uint32_t>(func), reinterpret_cast<uint32_t>(arg)},
        .t8 = reinterpret_cast<uint32_t>(child),
        .sp = reinterpret_cast<vaddr_t>(child->uarea) + KERNEL_STACK_TOP,
        .ra = reinterpret_cast<vaddr_t>(mips_locore_jumpvec.lwp_trampoline),
        .status = (MIPS_INT_MASK & ~ipl_sr_map[IPL_SCHED]) | SR_INT_ENABLE,
    };
}

void cpu_proc_fork(proc* parent, proc* child) { child->md.abi = parent->md.abi; }

vaddr_t cpu_lwp_pc(lwp* l) { return l->md.frame->pc; }

// The end of cpu_switchto() for a process with restartable sequences: other threads have run meanwhile.
extern "C" lwp* cpu_switch_restart_ras(lwp* previous)
{
    trap_frame* frame = curlwp->md.frame;
    if (const vaddr_t start = ras_lookup(curproc(), frame->pc); start != RAS_NONE)
        frame->pc = start;
    return previous;
}

int lwp_oncpu(lwp* l, cpu_info** cpu)
{
    cpu_info* ci;
    TRY(kcopy(&l->cpu, &ci, sizeof(ci)));
    if (ci != curcpu() || ci->current_lwp != l)
        return ESRCH;
    *cpu = ci;
    return 0;
}

// A user thread does not wait for two adjacent pages: any two will do for a mapped u-area. A system thread
// waits while the page daemon can still free some, and is then refused: its stack has to be direct-mapped.
vaddr_t cpu_uarea_alloc(bool system)
{
    pglist pages;
    if (uvm_pglistalloc(USPACE, pmap_limits.avail_start, MIPS_PHYS_MASK + 1, USPACE_ALIGN, 0, &pages, 1,
                        system) != 0)
        return 0;
    vaddr_t uarea = 0;
    for (vm_page* pg : pages.reversed())
        uarea = pmap_map_poolpage(uvm_vm_page_to_phys(pg));
    return uarea;
}

bool cpu_uarea_free(vaddr_t uarea)
{
    if (!pmap_md_direct_mapped_vaddr_p(uarea))
        return false;
    for (size_t page = 0; page < UPAGES; page++)
        uvm_pagefree(uvm_phys_to_vm_page(pmap_unmap_poolpage(uarea + ptoa(page))));
    return true;
}

void md_child_return(lwp* l)
{
    uint32_t* regs = l->md.frame->regs;
    regs[REG_V0] = 0;
    regs[REG_V1] = 1;
    regs[REG_A3] = 0;
    userret_checks(l);
}

// A new thread's flags came from its creator, which gave it no notice of them: its first way out makes every
// check.
void cpu_spawn_return(lwp* l) { userret_checks(l); }

void startlwp(void* context)
{
    auto* uc = static_cast<ucontext_t*>(context);
    cpu_setmcontext(curlwp, &uc->uc_mcontext, uc->uc_flags);
    kmem_free(uc, sizeof(*uc));
    userret_checks(curlwp);
}

paddr_t kvtophys(vaddr_t va)
{
    if (mips_unmapped_p(va))
        return mips_kseg_to_phys(va);
    const bool mappable = va >= VM_MIN_KERNEL_ADDRESS && va < VM_MAX_KERNEL_ADDRESS;
    const pt_entry* pte = mappable ? pmap_pte_lookup(pmap_kernel(), va) : nullptr;
    if (!pte) {
        printf("Virtual address %#x: cannot map to physical\n", va);
        cpu_Debugger();
        return 0;
    }
    if (!pte_valid_p(*pte))
        printf("kvtophys: pte not valid for %#x\n", va);
    return pte_to_paddr(*pte) | (va & PAGE_MASK);
}

int ioaccess(vaddr_t va, paddr_t pa, size_t size)
{
    for (size_t offset = 0; offset < size; offset += PAGE_SIZE)
        pmap_kenter_pa(va + offset, pa + offset, VM_PROT_RW, 0);
    return 0;
}

int iounaccess(vaddr_t va, size_t size)
{
    pmap_kremove(va, size);
    return 0;
}

uint32_t mips_ufetch32(vaddr_t address)
{
    uint32_t word;
    return ufetch_32(user_ptr<const void>(address), &word) == 0 ? word : ~0u;
}

int mips_ustore32_isync(vaddr_t address, uint32_t word)
{
    if (ustore_32(user_ptr<void>(address), word) != 0)
        return -1;
    mips_icache_sync_all();
    return 0;
}

uint32_t kfetch_32(const volatile uint32_t* address, uint32_t otherwise)
{
    const auto va = reinterpret_cast<vaddr_t>(address);
    uint32_t word;
    const bool readable = !mips_user_address_p(va) && va % sizeof(word) == 0 &&
                          kcopy(reinterpret_cast<const void*>(va), &word, sizeof(word)) == 0;
    return readable ? word : otherwise;
}
