// Restartable atomic sequences: ranges of user code that start again when an LWP is interrupted inside them.
//
// Writers hold the process's aux_lock. Readers take no lock and do not sleep.

#include "kern/alloc/kmem.h"
#include "kern/proc/proc.h"
#include "syscalls/process.h"

static constexpr unsigned ras_per_proc = 16;

// One registered sequence, from start up to but not including end. ras_install() refuses overlaps,
// so a program counter matches one range at most and list order does not matter.
struct ras {
    ras* next;
    vaddr_t start;
    vaddr_t end;
};

vaddr_t ras_lookup(proc* p, vaddr_t pc)
{
    // Both bounds are strict: an LWP at start has run nothing yet and one at end has finished, so
    // neither is sent back. In 0x1000 to 0x1010, 0x1004 gives 0x1000, but 0x1000 gives RAS_NONE.
    for (const ras* range = p->ras_list; range; range = range->next)
        if (range->start < pc && pc < range->end)
            return range->start;
    return RAS_NONE;
}

bool ras_covers(proc* p, vaddr_t address, size_t length)
{
    // The first instruction may be written: a breakpoint there is met once for each run of the sequence.
    constexpr vaddr_t INSTRUCTION = 4;
    for (const ras* range = p->ras_list; range; range = range->next) {
        const vaddr_t second = range->start + INSTRUCTION;
        // For a sequence from 0x1000 to 0x1010, a write at 0x0ffc may be 8 bytes long, which ends
        // with the first instruction; 12 bytes reach the second and are covered.
        if (range->start < address ? address < range->end : second < range->end && length > second - address)
            return true;
    }
    return false;
}

static void add_range(proc* p, vaddr_t start, vaddr_t end)
{
    ras* range = kmem_new<ras>();
    *range = {p->ras_list, start, end};
    // Linked only once filled in, because readers walk the list without the lock.
    p->ras_list = range;
}

void ras_fork(proc* parent, proc* child)
{
    mutex_guard held(parent->aux_lock);
    for (const ras* range = parent->ras_list; range; range = range->next)
        add_range(child, range->start, range->end);
}

static void remove_range(ras** link) { kmem_delete(std::exchange(*link, (*link)->next)); }

void ras_purgeall()
{
    proc* p = curproc();
    if (!p->ras_list)
        return;
    mutex_guard held(p->aux_lock);
    while (p->ras_list)
        remove_range(&p->ras_list);
}

static int ras_install(proc* p, vaddr_t start, size_t length)
{
    // Checking start first keeps the subtraction from wrapping, and so start + length cannot wrap
    // below.
    if (length == 0 || start > VM_MAXUSER_ADDRESS || length > VM_MAXUSER_ADDRESS - start)
        return EINVAL;
    mutex_guard held(p->aux_lock);
    unsigned count = 0;
    for (const ras* range = p->ras_list; range; range = range->next) {
        // With 15 entries the loop runs out and a sixteenth is added. With 16 it stops here,
        // before comparing the last.
        if (++count >= ras_per_proc)
            return EINVAL;
        if (range->start < start + length && start < range->end)
            return EEXIST;
    }
    add_range(p, start, start + length);
    return 0;
}

static int ras_purge(proc* p, vaddr_t start, size_t length)
{
    mutex_guard held(p->aux_lock);
    for (ras** link = &p->ras_list; *link; link = &(*link)->next) {
        if ((*link)->start == start && (*link)->end == start + length) {
            remove_range(link);
            return 0;
        }
    }
    return ESRCH;
}

int sys_rasctl(lwp* l, const sys_rasctl_args& args, syscall_result&)
{
    switch (args.op) {
    case RAS_INSTALL:
        return ras_install(l->process, args.address.address(), args.length);
    case RAS_PURGE:
        return ras_purge(l->process, args.address.address(), args.length);
    case RAS_PURGE_ALL:
        ras_purgeall();
        return 0;
    default:
        return EINVAL;
    }
}
