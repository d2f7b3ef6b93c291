// Address spaces, from fork to exit.
#include "kern/alloc/pool.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "lib/atomic.h"
#include "uvm/map_private.h"
#include "uvm/state.h"

// Creates, shares, copies, switches and destroys the address spaces of processes. A vmspace is
// counted by refs: uvmspace_alloc() hands it out with one reference, sharing adds one, and
// uvmspace_free() tears it down when the last goes. Fork walks the parent's map, and the
// inheritance of an entry picks how the child gets it. Spawn and exit move the process with
// switch_space(); exec does so too, unless it can empty and reuse a space that nobody else holds.
void (*uvm_shmexit)(vmspace*);
void (*uvm_shmfork)(vmspace*, vmspace*);

static object_cache<vmspace> uvm_vmspace_cache{};

void uvmspace_init_cache() { uvm_vmspace_cache.init("vmsppl"); }

void uvmspace_init(vmspace* vm, struct pmap* pmap, vaddr_t min, vaddr_t max, bool topdown)
{
    zero(*vm);
    if (pmap)
        pmap_reference(pmap);
    // A given pmap gains a reference and a null one is replaced by a new pmap, so uvmspace_free()
    // has one to give back either way.
    vm->map.pmap = pmap ? pmap : pmap_create();
    uvm_map_setup(&vm->map, min, max, VM_MAP_PAGEABLE | (topdown ? VM_MAP_TOPDOWN : 0));
    vm->refs = 1;
}

vmspace* uvmspace_alloc(vaddr_t min, vaddr_t max, bool topdown)
{
    vmspace* vm = uvm_vmspace_cache.get();
    uvmspace_init(vm, nullptr, min, max, topdown);
    return vm;
}

void uvmspace_addref(vmspace* vm) { atomic_inc(&vm->refs); }

void uvmspace_share(proc* parent, proc* child)
{
    uvmspace_addref(parent->vmspace);
    child->vmspace = parent->vmspace;
}

static void unmap_everything(vmspace* vm)
{
    vm_map* map = &vm->map;
    if (uvm_shmexit && vm->shm)
        uvm_shmexit(vm);
    // WIREFUTURE goes for good, so a program started by exec does not inherit it. DYING is lifted
    // again below, because exec goes on using the map.
    map->flags = (map->flags & ~VM_MAP_WIREFUTURE) | VM_MAP_DYING;
    // Once pmap_remove_all() reports the translations gone, the unmapping need not remove them
    // again.
    uvm_unmap1(map, vm_map_min(map), vm_map_max(map), pmap_remove_all(map->pmap) ? UVM_FLAG_VAONLY : 0);
    map->flags &= ~VM_MAP_DYING;
}

void uvmspace_free(vmspace* vm)
{
    if (atomic_dec_nv(&vm->refs) != 0)
        return;
    unmap_everything(vm);
    rw_destroy(&vm->map.lock);
    mutex_destroy(&vm->map.busy_lock);
    cv_destroy(&vm->map.busy_cv);
    pmap_destroy(vm->map.pmap);
    uvm_vmspace_cache.put(vm);
}

// Moves a running thread's process into another space, and returns the old one.
static vmspace* switch_space(lwp* l, vmspace* vm)
{
    // A switch to another thread must not fall between the two pmap calls, while process and
    // active pmap disagree.
    kpreempt_guard steady;
    pmap_deactivate(l);
    std::swap(l->process->vmspace, vm);
    pmap_activate(l);
    return vm;
}

void uvmspace_spawn(lwp* l, vaddr_t min, vaddr_t max, bool topdown)
{
    // The old space is not released here, so the process must hold no counted reference to it.
    switch_space(l, uvmspace_alloc(min, max, topdown));
}

void uvmspace_exec(lwp* l, vaddr_t min, vaddr_t max, bool topdown)
{
    vmspace* vm = l->process->vmspace;
    if (vm->refs != 1 || bool(vm->map.flags & VM_MAP_TOPDOWN) != topdown) {
        uvmspace_free(switch_space(l, uvmspace_alloc(min, max, topdown)));
        return;
    }
    unmap_everything(vm);
    pmap_update(vm->map.pmap);
    // The header bounds the map from outside: its end is the lowest address, its start the
    // highest. They change after the unmapping, which still needs the old bounds.
    vm->map.header.end = min;
    vm->map.header.start = max;
}

void uvm_proc_exit(proc* p)
{
    // The kernel's space lives for ever, and is not counted for those that only pass through it.
    if (p->vmspace != proc0.vmspace)
        uvmspace_free(switch_space(curlwp, proc0.vmspace));
}

constexpr int WHOLE_ENTRY = AMAP_COPY_NOCHUNK | AMAP_COPY_NOMERGE;

static void fork_shared(vm_map* parent, vm_map* child, vm_map_entry* entry)
{
    if (entry->needs_copy()) // or each side would make its own
        amap_copy(parent, entry, WHOLE_ENTRY, entry->start, entry->end);
    uvm_mapent_clone(child, entry, AMAP_SHARED);
}

static void fork_copied(vm_map* parent, vm_map* child, vm_map_entry* entry)
{
    vm_map_entry* clone = uvm_mapent_clone(child, entry, 0);
    clone->etype |= UVM_ET_COPYONWRITE | UVM_ET_NEEDSCOPY;
    vm_amap* amap = entry->aref.amap;
    if (!amap)
        return;

    if (entry->wired_count != 0) { // the parent must not fault, so the child pays at once
        amap_copy(child, clone, WHOLE_ENTRY, clone->start, clone->end);
        amap_cow_now(clone);
    } else if (amap->flags & AMAP_SHARED) { // the parent must stay in the amap, with those it shares it with
        amap_copy(child, clone, WHOLE_ENTRY, clone->start, clone->end);
        rw_guard held(amap->lock, RW_WRITER);
        amap_share_protect(entry, VM_PROT_ALL & ~VM_PROT_WRITE);
    } else if (!entry->needs_copy()) {
        // Parent and child now both copy on their next write, so the parent's translations must
        // lose write access for that write to fault. A read-write-execute entry is left
        // read-execute in the pmap; its own protection stays.
        entry->etype |= UVM_ET_NEEDSCOPY;
        if (entry->protection & VM_PROT_WRITE) {
            entry_guard held(entry, RW_WRITER);
            pmap_protect(parent->pmap, entry->start, entry->end,
                         VM_PROT_READ | (entry->protection & VM_PROT_EXECUTE));
        }
    }
}

static void fork_zeroed(vm_map* child, const vm_map_entry* entry)
{
    vm_map_entry blank = *entry;
    blank.etype = UVM_ET_COPYONWRITE | UVM_ET_NEEDSCOPY;
    blank.object = nullptr;
    blank.offset = 0;
    blank.aref = {};
    uvm_mapent_clone(child, &blank, 0);
}

vmspace* uvmspace_fork(vmspace* parent)
{
    vm_map* map = &parent->map;
    vmspace* child = uvmspace_alloc(vm_map_min(map), vm_map_max(map), map->flags & VM_MAP_TOPDOWN);
    {
        map_guard held(map);
        static_cast<vmspace_layout&>(*child) = *parent;
        // An entry of any other inheritance is passed over, which leaves a hole in the child.
        for (vm_map_entry* entry : whole_map(map)) {
            if (entry->inheritance == UVM_INH_SHARE)
                fork_shared(map, &child->map, entry);
            else if (entry->inheritance == UVM_INH_COPY)
                fork_copied(map, &child->map, entry);
            else if (entry->inheritance == UVM_INH_ZERO)
                fork_zeroed(&child->map, entry);
        }
        uvm_map_build_tree(&child->map);
        pmap_update(map->pmap);
    }
    if (uvm_shmfork && parent->shm)
        uvm_shmfork(parent, child);
    return child;
}

void uvm_proc_fork(proc* parent, proc* child, bool shared)
{
    if (shared)
        uvmspace_share(parent, child);
    else
        child->vmspace = uvmspace_fork(parent->vmspace);
    cpu_proc_fork(parent, child);
}
