// The sysctl nodes under "vm".
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/vnode_ops.h"
#include "uvm/map_private.h"
#include "uvm/state.h"

// Answers sysctl reads about virtual memory: system-wide counters, load figures, tunable settings
// and the list of mappings of a process. SYSCTL_SETUP at the end ties names to handlers, which
// gather their figures at the time of the request and pass them to sysctl_exchange() or, for
// mappings, to a sysctl_output. Both counter records are filled by one template, into the global
// uvmexp or a private record. Handlers for settings exchange a local copy first and store it after
// their checks. The mapping list takes a reference on the address space and visits it one record
// at a time.
constexpr size_t MAX_MAP_ANSWER = 10 << 20;

int user_va0_disable = 1;
unsigned user_stack_guard_size = 1 << 20;
unsigned user_thread_stack_guard_size = 64 << 10;

// The two records name these alike.
template <typename Record>
static void fill_in_counters(Record& r)
{
    // Both uvmexp and uvmexp_sysctl are filled from here, so a field added to this list must exist
    // under the same name in each, or one of the two instantiations fails to compile.
    r.free_pages = uvm_availmem(true);
    r.anonpages = uvm_anon_pages();
    r.filepages = uvm_file_pages();
    r.execpages = uvm_exec_pages();

    const int64_t* count = cpu_counts;
    r.faults = count[CPU_COUNT_FAULTS];
    r.traps = count[CPU_COUNT_TRAPS];
    r.intrs = count[CPU_COUNT_INTERRUPTS];
    r.ctxswitch = count[CPU_COUNT_SWITCHES];
    r.softints = count[CPU_COUNT_SOFTINTS];
    r.syscalls = count[CPU_COUNT_SYSCALLS];
    r.pageins = count[CPU_COUNT_PAGEINS];
    r.forks = count[CPU_COUNT_FORKS];
    r.forks_waited = count[CPU_COUNT_FORKS_PARENT_WAITS];
    r.forks_sharevm = count[CPU_COUNT_FORKS_SHARING_VM];
    r.colorhit = count[CPU_COUNT_COLOUR_HITS];
    r.colormiss = count[CPU_COUNT_COLOUR_MISSES];
    r.cpuhit = count[CPU_COUNT_CPU_HITS];
    r.cpumiss = count[CPU_COUNT_CPU_MISSES];
    r.flt_noram = count[CPU_COUNT_FAULT_NO_MEMORY];
    r.flt_noanon = count[CPU_COUNT_FAULT_NO_ANON];
    r.flt_pgwait = count[CPU_COUNT_FAULT_PAGE_WAITS];
    r.flt_pgrele = count[CPU_COUNT_FAULT_PAGES_RELEASED];
    r.flt_relocks = count[CPU_COUNT_FAULT_RELOCKS];
    r.flt_relocks_ok = count[CPU_COUNT_FAULT_RELOCKS_OK];
    r.flt_anget = count[CPU_COUNT_FAULT_ANON_GETS];
    r.flt_anget_retry = count[CPU_COUNT_FAULT_ANON_RETRIES];
    r.flt_amapcopy = count[CPU_COUNT_FAULT_AMAP_COPIES];
    r.flt_neighbor_anon = count[CPU_COUNT_FAULT_ANON_NEIGHBOURS];
    r.flt_neighbor_obj = count[CPU_COUNT_FAULT_OBJECT_NEIGHBOURS];
    r.flt_get_locked = count[CPU_COUNT_FAULT_LOCKED_GETS];
    r.flt_get_unlocked = count[CPU_COUNT_FAULT_UNLOCKED_GETS];
    r.flt_case_anon = count[CPU_COUNT_FAULT_ANON];
    r.flt_case_anoncow = count[CPU_COUNT_FAULT_ANON_COW];
    r.flt_case_obj = count[CPU_COUNT_FAULT_OBJECT];
    r.flt_case_prcopy = count[CPU_COUNT_FAULT_PROMOTE_COPY];
    r.flt_case_przero = count[CPU_COUNT_FAULT_PROMOTE_ZERO];
}

void uvm_update_uvmexp() { fill_in_counters(uvmexp); }

// A tool built for an older, shorter record gets as much as it knows.
template <typename Record>
static int reply_with_prefix(const sysctl_request& rq, Record* record)
{
    // A caller with room for 100 bytes of a longer record gets the first 100 and no error for the
    // rest. Without a buffer the full size is used, so a caller can ask how much to provide. New
    // fields therefore belong at the end of a record, where they do not shift those that old tools
    // read.
    return sysctl_exchange(rq, record, rq.oldp ? min(sizeof(Record), *rq.oldlenp) : sizeof(Record));
}

static int sysctl_vm_uvmexp(const sysctl_request& rq)
{
    // The counters are refreshed in the global record itself, since that is what is copied out.
    uvm_update_uvmexp();
    return reply_with_prefix(rq, &uvmexp);
}

static int sysctl_vm_uvmexp2(const sysctl_request& rq)
{
    kmem_ptr<uvmexp_sysctl> record;
    uvmexp_sysctl& r = *record;
    fill_in_counters(r);

    int active, inactive;
    uvm_estimatepageable(&active, &inactive);
    r.active = active;
    r.inactive = inactive;
    r.poolpages = pool_totalpages();

// These figures are kept in uvmexp by the code that changes them, as swap does with swpginuse, so
// they are copied without a refresh.
#define COPY(field) r.field = uvmexp.field
    COPY(pagesize), COPY(pagemask), COPY(pageshift), COPY(npages), COPY(ncolors), COPY(bootpages);
    COPY(paging), COPY(wired), COPY(resv_pg), COPY(resv_kernel), COPY(freemin), COPY(free_target),
        COPY(wired_max);
    COPY(nswapdev), COPY(swpages), COPY(swpginuse), COPY(swpgonly), COPY(nswget), COPY(pgswapout);
    COPY(pd_woke), COPY(pd_revs), COPY(pd_freed), COPY(pd_scans), COPY(pd_anscans), COPY(pd_obscans);
    COPY(pd_reactivate), COPY(pd_busy), COPY(pd_pageouts), COPY(pd_pending), COPY(pd_deactivate);
#undef COPY

    const int64_t* count = cpu_counts;
    r.count_syncs = count[CPU_COUNT_SYNCS];
    r.anon_unknown = count[CPU_COUNT_ANON_UNKNOWN];
    r.anon_clean = count[CPU_COUNT_ANON_CLEAN];
    r.anon_dirty = count[CPU_COUNT_ANON_DIRTY];
    r.file_unknown = count[CPU_COUNT_FILE_UNKNOWN];
    r.file_clean = count[CPU_COUNT_FILE_CLEAN];
    r.file_dirty = count[CPU_COUNT_FILE_DIRTY];
    r.flt_upgrades = count[CPU_COUNT_FAULT_UPGRADES];
    r.flt_upgrades_failed = count[CPU_COUNT_FAULT_UPGRADES_FAILED];
    return reply_with_prefix(rq, &r);
}

static void count_threads(vmtotal* total)
{
    // Keeps alllwp and the processes it leads to in place during the walk.
    mutex_guard held(proc_lock);
    for (const lwp* l : alllwp) {
        if (l->process->flags & PF_SYSTEM)
            continue;
        // Runnable threads count whatever their flags. Of those asleep or stopped, a thread
        // without LWF_SLEEP_INTR counts as waiting for the disk, and one that has it counts as
        // sleeping until its sleep_time reaches maxslp. After that it appears in no total.
        if (l->state == LWP_LARVAL || l->state == LWP_RUNNABLE || l->state == LWP_ONCPU)
            total->runnable++;
        else if (l->state != LWP_SLEEPING && l->state != LWP_STOPPED)
            continue;
        else if (!(l->flags & LWF_SLEEP_INTR))
            total->disk_wait++;
        else if (l->sleep_time < maxslp)
            total->sleeping++;
    }
}

static int sysctl_vm_meter(const sysctl_request& rq)
{
    vmtotal total;
    zero(total);
    count_threads(&total);
    total.free_pages = uvm_availmem(true);
    uvm_estimatepageable(&total.real_active, nullptr);
    // Whatever is not free counts as real memory, and the swap slots in use are added for the
    // virtual totals. With 1000 pages, 300 of them free, and 50 slots in use, real_total is 700
    // and virtual_total 750.
    total.real_total = uvmexp.npages - total.free_pages;
    total.virtual_total = total.real_total + uvmexp.swpginuse;
    total.virtual_active = total.real_active + uvmexp.swpginuse;
    return sysctl_exchange(rq, &total);
}

static void uvm_pctparam_set(uvm_pctparam* param, int percent)
{
    param->percent = percent;
    // Turns the percentage into 256ths, so that of() can multiply and shift instead of dividing.
    // 50 becomes 128, and of(1000) gives 500; 33 becomes 84, rounded down, and of(1000) gives 328
    // where an exact third of a hundred would give 330.
    param->scaled = (percent << uvm_pctparam::SCALE_SHIFT) / 100;
}

void uvm_pctparam_init(uvm_pctparam* param, int percent, int (*check)(const uvm_pctparam*, int))
{
    param->check = check;
    // The starting percentage is not passed to the check, which sees later writes alone.
    uvm_pctparam_set(param, percent);
}

static int uvm_sysctlpctparam(const sysctl_request& rq)
{
    auto* param = static_cast<uvm_pctparam*>(rq.node->sysctl_data);
    // The exchange works on a copy, so a value that is out of range or refused by the check leaves
    // the parameter as it was.
    int percent = param->percent;
    TRY(sysctl_exchange(rq, &percent));
    if (!rq.is_write())
        return 0;
    if (percent < 0 || percent > 100)
        return EINVAL;
    if (param->check)
        TRY(param->check(param, percent));
    uvm_pctparam_set(param, percent);
    return 0;
}

void uvm_pctparam_createsysctlnode(const sysctl_dir& vm, uvm_pctparam* param, const char* name,
                                   const char* description)
{
    // The node's data is the whole parameter although its size is that of an int: the handler
    // needs the parameter to reach the check and to keep percent and scaled in step.
    vm.leaf(SYSCTL_TYPE_INT, name, description, param, sizeof(int),
            {.flags = SYSCTL_F_READWRITE, .handler = uvm_sysctlpctparam});
}

static int sysctl_user_va0_disable(const sysctl_request& rq)
{
    int value = user_va0_disable;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // Privilege is asked for when the protection is being turned off, that is, on a change from
    // nonzero to 0. Turning it on, or writing 0 when it is 0 already, needs none here.
    if (value == 0 && user_va0_disable && kauth_authorize_system(curlwp->cred, KAUTH_SYSTEM_USER_VA0) != 0)
        return EPERM;
    user_va0_disable = value != 0;
    return 0;
}

static uint32_t type_of(const uvm_object* obj)
{
    return uvm_obj_is_vnode(obj)    ? KVME_TYPE_VNODE
           : uvm_obj_is_kernel(obj) ? KVME_TYPE_KERN
           : uvm_obj_is_device(obj) ? KVME_TYPE_DEVICE
           : uvm_obj_is_aobj(obj)   ? KVME_TYPE_ANON
                                    : KVME_TYPE_OBJECT;
}

// Describes the first mapping at or after an address, all but its file, which *vp then holds.
static bool describe_mapping(vm_map* map, vaddr_t from, kinfo_vmentry* r, vnode_ref* vp)
{
    rw_guard held(map->lock, RW_READER);
    // With no mapping left the range yields the map's header, which ends the listing.
    const vm_map_entry* entry = *map_range(map, from, vm_map_max(map)).begin();
    if (entry == &map->header)
        return false;

    zero(*r);
    r->start = entry->start;
    r->end = entry->end;
    r->offset = entry->offset;
    // The first two flags belong to the entry; pageable and the direction of growth come from the
    // map and are the same in all its records.
    r->flags = (entry->copy_on_write() ? KVME_FLAG_COW : 0) |
               (entry->needs_copy() ? KVME_FLAG_NEEDS_COPY : 0) |
               (map->flags & VM_MAP_PAGEABLE ? KVME_FLAG_PAGEABLE : 0) |
               (map->flags & VM_MAP_TOPDOWN ? KVME_FLAG_GROWS_DOWN : KVME_FLAG_GROWS_UP);
    r->wired_count = entry->wired_count;
    r->advice = entry->advice;
    r->protection = entry->protection;
    r->max_protection = entry->max_protection;
    r->inheritance = entry->inheritance;
    r->type = entry->is_submap()   ? KVME_TYPE_SUBMAP
              : entry->is_object() ? type_of(entry->object)
                                   : KVME_TYPE_NONE;
    if (entry->is_submap()) {
        r->count = entry->submap->nentries;
        r->ref_count = entry->submap->refs;
    } else if (entry->is_object()) {
        r->count = entry->object->npages;
        r->ref_count = entry->object->refs;
    }
    if (r->type == KVME_TYPE_VNODE) {
        vp->reset(uobj_to_vnode(entry->object));
        // The count is read before this function adds its own reference, so the reader does not
        // see that one. The reference must be taken while the map is locked, as afterwards an
        // unmapping could let the vnode go.
        r->ref_count = vrefcnt(*vp);
        vref(*vp);
    }
    return true;
}

static void describe_file(vnode* vp, kinfo_vmentry* r)
{
    vattr attributes;
    vn_lock(vp, VL_SHARED | VL_RETRY);
    const int error = VOP_GETATTR(vp, &attributes, curlwp->cred);
    VOP_UNLOCK(vp);
    // The mapping is still reported, with its file fields left at the zeros that
    // describe_mapping() put there.
    if (error)
        return;
    r->file_id = attributes.fileid;
    r->file_size = vp->size;
    r->fsid = attributes.fsid;
    r->rdev = attributes.rdev;
    r->vnode_type = vp->type;
    r->mode = attributes.mode;

    constexpr size_t PATH_ROOM = sizeof(r->path) / 2;
    const size_t length = vnode_to_path(r->path, PATH_ROOM, vp, curlwp, curproc()) == 0 ? strlen(r->path) : 0;
    // Clears what follows the path within its half of the field, or that whole half if no path was
    // found, so that no leftovers of the lookup are copied out.
    memset(r->path + length, 0, PATH_ROOM - length);
}

// One record at a time: the map is not locked while a file is, or while the answer is copied out.
static int list_mappings(vm_map* map, sysctl_output* out, size_t stride)
{
    kmem_ptr<kinfo_vmentry> record;
    // The next search starts at the end address of the last record, not at a remembered entry,
    // which could be freed while the map is unlocked. Mappings changed during the listing may thus
    // show in either state.
    for (vaddr_t from = 0;; from = record->end) {
        vnode_ref vp;
        if (!describe_mapping(map, from, record.get(), &vp))
            return 0;
        // A record that will not fit is spared the file lookup, but still goes to put(), so that
        // the needed size covers it.
        if (vp && out->fits(stride))
            describe_file(vp, record.get());
        TRY(out->put(record.get(), sizeof(kinfo_vmentry), stride));
    }
}

static int find_vmspace(pid_t pid, vmspace** vm)
{
    proc* p;
    TRY(proc_find_locked(curlwp, &p, pid));
    // The reference keeps the space alive after the process is unlocked, and the caller gives it
    // back with uvmspace_free(). For pid -1 there is no lock to release here.
    const int error = proc_vmspace_getref(p, vm);
    if (pid != -1)
        mutex_exit(p->lock);
    return error;
}

static int sysctl_vmproc(const sysctl_request& rq)
{
    if (rq.is_query())
        return sysctl_query(rq);
    if (rq.namelen != 3 || rq.name[0] != VM_PROC_MAP)
        return EINVAL;
    // The caller names the distance between records, which lets a tool built for another record
    // length step through the answer. It may be up to twice the present length; zero is refused.
    const size_t stride = rq.name[2];
    if (stride == 0 || stride > 2 * sizeof(kinfo_vmentry))
        return EINVAL;
    if (rq.oldp && *rq.oldlenp > MAX_MAP_ANSWER)
        return E2BIG;
    if (rq.oldp && *rq.oldlenp < stride)
        return ENOMEM;

    sysctl_unlocked unlocked;
    vmspace* vm;
    TRY(find_vmspace(rq.name[1], &vm));
    sysctl_output out(rq);
    const int error = list_mappings(&vm->map, &out, stride);
    uvmspace_free(vm);
    // Comes after uvmspace_free(), so that a failed listing does not leak the reference.
    TRY(error);
    *rq.oldlenp = out.needed();
    // A buffer too small for the list gets the records that fit, the size needed and ENOSPC; a
    // request without a buffer just learns the size.
    return rq.oldp && out.written() < out.needed() ? ENOSPC : 0;
}

SYSCTL_SETUP(sysctl_vm_setup)
{
    const sysctl_dir vm(log, {CTL_VM});
    vm.computed<vmtotal>("vmmeter", "Simple system-wide virtual memory statistics", sysctl_vm_meter,
                         {.number = VM_METER});
    vm.value("loadavg", "System load average history", &averunnable, {.number = VM_LOADAVG});
    // Backed by the global record, but with a handler, so that the counters are brought up to date
    // before a read.
    vm.value("uvmexp", "Detailed system-wide virtual memory statistics", &uvmexp,
             {.number = VM_UVMEXP, .handler = sysctl_vm_uvmexp});
    vm.computed<uvmexp_sysctl>("uvmexp2", "Detailed system-wide virtual memory statistics (MI)",
                               sysctl_vm_uvmexp2, {.number = VM_UVMEXP2});
    vm.constant("maxslp", "Maximum process sleep time before being swapped", maxslp, {.number = VM_MAXSLP});
    vm.constant("uspace", "Number of bytes allocated for a kernel stack", USPACE, {.number = VM_USPACE});
    vm.constant("minaddress", "Minimum user address", VM_MIN_ADDRESS, {.number = VM_MINADDRESS});
    vm.constant("maxaddress", "Maximum user address", VM_MAX_ADDRESS, {.number = VM_MAXADDRESS});
    vm.value("guard_size", "Guard size of main thread", &user_stack_guard_size,
             {.number = VM_GUARD_SIZE, .flags = SYSCTL_F_UNSIGNED});
    vm.value("thread_guard_size", "Guard size of other threads", &user_thread_stack_guard_size,
             {.number = VM_THREAD_GUARD_SIZE, .flags = SYSCTL_F_READWRITE | SYSCTL_F_UNSIGNED});
    vm.computed("proc", "Process vm information", sysctl_vmproc, {.number = VM_PROC});
    vm.computed<int>("user_va0_disable", "Disable VA 0", sysctl_user_va0_disable,
                     {.flags = SYSCTL_F_READWRITE});
    // The replacement policy adds its own nodes to the same directory.
    uvmpdpol_sysctlsetup(vm);
}
