#include "dev/mem/mem.h"

#include "abi/filio.h"
#include "abi/tty.h"
#include "arch/mips/memory_access.h"
#include "arch/mips/param.h"
#include "arch/mips/pmap.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/sync/mutex.h"
#include "uvm/km.h"
#include "uvm/page.h"
#include "uvm/uvm.h"

static mutex dev_mem_lock; // one temporary mapping of physical memory at a time
static void* dev_zero_page;

void memattach(int)
{
    mutex_init(&dev_mem_lock, MUTEX_DEFAULT, IPL_NONE);

    const vaddr_t page = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_WIRED | UVM_KMF_ZERO);
    KASSERT(page);
    pmap_protect(pmap_kernel(), page, page + PAGE_SIZE, VM_PROT_READ);
    pmap_update(pmap_kernel());
    dev_zero_page = reinterpret_cast<void*>(page);
}

// Only those who could open physical or kernel memory are trusted with kernel addresses; the null, zero and
// full devices, open to all, say nothing about the opener.
static int mm_open(dev_t dev, int, int, lwp* l)
{
    if (const unsigned unit = minor(dev); unit != MEM_MINOR_PHYSICAL && unit != MEM_MINOR_KERNEL)
        return 0;
    mutex_guard held(l->process->lock);
    l->process->flags |= PF_KMEM;
    return 0;
}

static vm_prot_t access_needed(const uio* io) { return io->rw == UIO_WRITE ? VM_PROT_WRITE : VM_PROT_READ; }

static size_t length_in_page(const uio* io)
{
    return min(io->resid, PAGE_SIZE - (size_t(io->offset) & PAGE_MASK));
}

static int move_in_page(vaddr_t page, uio* io)
{
    return uiomove(reinterpret_cast<void*>(page + (vaddr_t(io->offset) & PAGE_MASK)), length_in_page(io), io);
}

// Whether the device reaches the page at the offset; EFAULT where it does not.
static int physical_reach(const uio* io)
{
    if (io->offset != paddr_t(io->offset))
        return EFAULT;
    return mm_md_physacc(trunc_page(paddr_t(io->offset)), access_needed(io));
}

static int move_physical(uio* io)
{
    const paddr_t page = trunc_page(paddr_t(io->offset));
    int color;
    if (vaddr_t direct; mm_md_page_color(page, &color) && mm_md_direct_mapped_phys(page, &direct))
        return move_in_page(direct, io);

    const vaddr_t window = uvm_km_alloc(kernel_map, PAGE_SIZE, color & uvmexp.colormask,
                                        UVM_KMF_VAONLY | UVM_KMF_WAITVA | UVM_KMF_COLORMATCH);
    scope_exit free_window([&] { uvm_km_free(kernel_map, window, PAGE_SIZE, UVM_KMF_VAONLY); });

    mutex_guard held(dev_mem_lock);
    pmap_kenter_pa(window, page, VM_PROT_READ | access_needed(io), 0);
    pmap_update(pmap_kernel());
    const int error = move_in_page(window, io);
    pmap_kremove(window, PAGE_SIZE);
    pmap_update(pmap_kernel());
    return error;
}

static int kernel_reach(const uio* io)
{
    const vaddr_t address = io->offset;
    if (io->offset != address)
        return EFAULT;

    bool direct_mapped;
    TRY(mm_md_kernacc(reinterpret_cast<void*>(address), access_needed(io), &direct_mapped));
    if (!direct_mapped && !uvm_kernacc(address, length_in_page(io), access_needed(io)))
        return EFAULT;
    return 0;
}

static int move_kernel(uio* io) { return move_in_page(trunc_page(vaddr_t(io->offset)), io); }

static int reach_everywhere(const uio*) { return 0; }

static int move_zeros(uio* io) { return uiomove(dev_zero_page, min(io->resid, PAGE_SIZE), io); }

// A transfer that comes to what the device does not reach, after moving some bytes, ends short there, as one
// at the end of a disk does: the bytes moved are the caller's, and the next transfer gets the error. A copy
// that fails is an error whatever had moved.
static int move_all(uio* io, int (*reach)(const uio*), int (*move_some)(uio*))
{
    const size_t wanted = io->resid;
    while (io->resid) {
        if (const int error = reach(io))
            return io->resid < wanted ? 0 : error;
        TRY(move_some(io));
    }
    return 0;
}

static int mm_readwrite(dev_t dev, uio* io, int)
{
    const bool writing = io->rw == UIO_WRITE;
    if (!io->resid)
        return 0;

    switch (minor(dev)) {
    case MEM_MINOR_PHYSICAL:
        return move_all(io, physical_reach, move_physical);
    case MEM_MINOR_KERNEL:
        return move_all(io, kernel_reach, move_kernel);
    case MEM_MINOR_FULL:
        return writing ? ENOSPC : move_all(io, reach_everywhere, move_zeros);
    case MEM_MINOR_ZERO:
        if (!writing)
            return move_all(io, reach_everywhere, move_zeros);
        [[fallthrough]];
    case MEM_MINOR_NULL:
        if (writing)
            io->resid = 0;
        return 0;
    default:
        return ENXIO;
    }
}

static int mm_ioctl(dev_t, ioctl_word cmd, void* data, int, lwp*)
{
    switch (cmd) {
    case FIONBIO:
        return 0;
    case FIOASYNC:
        return *static_cast<int*>(data) ? EOPNOTSUPP : 0;
    case FIOGETOWN:
    case FIOSETOWN:
    case TIOCGPGRP:
    case TIOCSPGRP:
    case TIOCGETA:
        return ENOTTY;
    default:
        return EOPNOTSUPP;
    }
}

static paddr_t mm_mmap(dev_t dev, off_t offset, int protection)
{
    if (minor(dev) != MEM_MINOR_PHYSICAL || offset != paddr_t(offset) || mm_md_physacc(offset, protection))
        return DEVSW_NO_PAGE;
    return atop(paddr_t(offset));
}

static constexpr cdevsw memory_switch(dev_open_fn open)
{
    return {
        .open = open,
        .read = mm_readwrite,
        .write = mm_readwrite,
        .ioctl = mm_ioctl,
        .mmap = mm_mmap,
        .flags = DEVSW_MPSAFE | DEVSW_MEMORY,
    };
}

constexpr cdevsw mem_cdevsw = memory_switch(mm_open);
constexpr cdevsw mem_ultrix_cdevsw = memory_switch(nullop);
