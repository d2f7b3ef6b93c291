// Per-CPU storage. A variable is an offset into the processor's block; the offsets come from an arena that
// grows by moving the block to a larger one.
#include "kern/alloc/percpu.h"

#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/vmem.h"
#include "kern/sched/preempt_in_line.h"
#include "kern/sched/sched.h"
#include "kern/sync/mutex.h"
#include "kern/sync/rwlock.h"
#include "kern/sync/xcall.h"
#include "lib/string.h"

struct percpu {
    vmem_addr_t offset;
    percpu_callback dtor;
    void* cookie;
};

constexpr size_t QUANTUM = 8;
constexpr size_t GROWTH_STEP = 2048;

static vmem* percpu_offset_arena;
static mutex growth_lock;
static rwlock percpu_swap_lock; // readers keep the block where it is
static char* block;
static size_t block_size = QUANTUM; // no variable has offset 0

static int percpu_backend_alloc(vmem*, vmem_size_t size, vmem_size_t* actual, int flags, vmem_addr_t* offset)
{
    if (!(flags & VM_SLEEP))
        return ENOMEM;

    mutex_guard held(growth_lock);
    *offset = block_size;
    *actual = roundup2(size, GROWTH_STEP);
    char* other = kmem_new_array<char>(*offset + *actual);
    {
        rw_guard swapping(percpu_swap_lock, RW_WRITER);
        spl_guard blocked(IPL_HIGH);
        if (block)
            memcpy(other, block, block_size);
        std::swap(block, other);
        block_size += *actual;
    }
    if (other) {
        explicit_memset(other, 0, *offset); // generators keep their keys here
        kmem_delete_array(other, *offset);
    }
    return 0;
}

void percpu_init()
{
    percpu_offset_arena =
        vmem_xcreate("percpu", 0, 0, QUANTUM, percpu_backend_alloc, nullptr, nullptr, 0, VM_SLEEP, IPL_NONE);
}

// The one processor has had its copies since each variable was made.
void percpu_init_cpu(cpu_info* ci) { KASSERT(ci == curcpu()); }

void percpu_traverse_enter() { rw_enter(&percpu_swap_lock, RW_READER); }
void percpu_traverse_exit() { rw_exit(&percpu_swap_lock); }
void* percpu_getptr_remote(percpu* variable, cpu_info*) { return block + variable->offset; }

// A leaf: every clock tick that takes an entropy sample comes here.
void* percpu_getref(percpu* variable)
{
    kpreempt_disable_in_line();
    return block + variable->offset;
}

void percpu_putref(percpu*) { kpreempt_enable(); }

// Constructors and destructors work on a separate buffer, since they may make the block move.
percpu* percpu_create(size_t size, percpu_callback ctor, percpu_callback dtor, void* cookie)
{
    auto* variable = kmem_new<percpu>();
    variable->dtor = dtor;
    variable->cookie = cookie;
    const int error = vmem_alloc(percpu_offset_arena, size, VM_SLEEP | VM_BESTFIT, &variable->offset);
    KASSERT(error == 0);

    kmem_buffer initial(size);
    if (ctor)
        ctor(initial.data(), cookie, curcpu());
    rw_guard steady(percpu_swap_lock, RW_READER);
    memcpy(block + variable->offset, initial.data(), size);
    explicit_memset(initial.data(), 0, size);
    return variable;
}

percpu* percpu_alloc(size_t size) { return percpu_create(size, nullptr, nullptr, nullptr); }

void percpu_free(percpu* variable, size_t size)
{
    if (variable->dtor) {
        kmem_buffer last(size);
        {
            rw_guard steady(percpu_swap_lock, RW_READER);
            memcpy(last.data(), block + variable->offset, size);
            explicit_memset(block + variable->offset, 0, size);
        }
        variable->dtor(last.data(), variable->cookie, curcpu());
        explicit_memset(last.data(), 0, size);
    }
    vmem_free(percpu_offset_arena, variable->offset, size);
    kmem_delete(variable);
}

void percpu_foreach(percpu* variable, percpu_callback visit, void* arg)
{
    rw_guard steady(percpu_swap_lock, RW_READER);
    visit(block + variable->offset, arg, curcpu());
}

namespace {

struct remote_visit {
    percpu_callback visit;
    void* arg;
};

} // namespace

static void percpu_xcfunc(void* variable, void* arg)
{
    const auto* call = static_cast<remote_visit*>(arg);
    percpu_ref<char> copy(static_cast<percpu*>(variable));
    call->visit(copy.get(), call->arg, curcpu());
}

void percpu_foreach_xcall(percpu* variable, unsigned xc_flags, percpu_callback visit, void* arg)
{
    remote_visit call = {visit, arg};
    xc_wait(xc_unicast(xc_flags, percpu_xcfunc, variable, &call, curcpu()));
}
