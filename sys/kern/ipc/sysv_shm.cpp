// System V shared memory. A segment is an anonymous memory object; a removed one lives on until its last
// attachment goes.
#include "arch/mips/copy.h"
#include "arch/mips/cpu.h"
#include "kern/exec/emul.h"
#include "kern/ipc/sysv_table.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/time/time.h"
#include "syscalls/sysvipc.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

namespace {

// Creates shared memory segments, maps them into address spaces and frees them once they are both
// removed and unattached. Segments sit in a table, and each address space that has attached one
// keeps a list of attach addresses and segment ids. shm_nattch counts those list entries over all
// address spaces, so attach and fork raise it and detach and exit lower it. Both removal and the
// last detach end in shm_free_if_dead, which releases the memory. One mutex covers all this and is
// taken before the lock of a memory map. shminit sizes the table before installing the fork and
// exit hooks.
constexpr mode_t SHMSEG_FREE = 0x0200, SHMSEG_REMOVED = 0x0400, SHMSEG_ALLOCATED = 0x0800;
constexpr mode_t SHMSEG_RMLINGER = 0x2000, SHMSEG_WIRED = 0x4000;
constexpr unsigned LEAST_SHMALL = 1024;

struct shm_segment : shmid_ds {
    uvm_object* object;

    bool in_use() const { return perm.mode & SHMSEG_ALLOCATED; }
    // Mapping, wiring and page accounting must all use this rounded size. shm_segsz keeps the size
    // the caller asked for: with 4096-byte pages, a segment of 5000 bytes occupies 8192.
    vsize_t mapped_size() const { return round_page(shm_segsz); }
};

struct shm_map_entry {
    vaddr_t address;
    int id;
    slist_link<shm_map_entry> link;
};

// The attachments of one address space.
using shm_map = slist<shm_map_entry, &shm_map_entry::link>;

} // namespace

struct shminfo shminfo = {.shmmin = 1, .shmmni = 128, .shmseg = 128};
static int shm_use_phys; // new segments are wired

static mutex shm_lock; // guards all below, and every attachment map
static constinit ipc_table<shm_segment, INT16_MAX + 1> shmsegs;
static uint32_t shm_committed; // pages

static shm_map* map_of(const vmspace* vm) { return static_cast<shm_map*>(vm->shm); }

// A removed segment is refused unless it was created with SHM_RMLINGER, which lets it be attached
// and controlled until it is freed. Detach, fork and exit use shmsegs.find directly, since they
// must reach removed segments too.
static int find_segment(int id, shm_segment** found)
{
    shm_segment* segment = *found = shmsegs.find(id);
    return segment && (segment->perm.mode & (SHMSEG_REMOVED | SHMSEG_RMLINGER)) != SHMSEG_REMOVED ? 0
                                                                                                  : EINVAL;
}

static int set_wired(shm_segment* segment, bool wired)
{
    // Asking for the present state does nothing, so repeated locks don't nest and one unlock
    // undoes them. It also means the exclusive-or below flips the bit in the right direction.
    if (wired == static_cast<bool>(segment->perm.mode & SHMSEG_WIRED))
        return 0;
    if (wired)
        TRY(uvm_obj_wirepages(segment->object, 0, segment->mapped_size(), nullptr));
    else
        uvm_obj_unwirepages(segment->object, 0, segment->mapped_size());
    segment->perm.mode ^= SHMSEG_WIRED;
    return 0;
}

// Called after either condition may have become true. The object must still exist while its pages
// are unwired, and shm_segsz must be intact for the page total to fall by what shm_create added.
static void shm_free_if_dead(shm_segment* segment)
{
    if (!(segment->perm.mode & SHMSEG_REMOVED) || segment->shm_nattch != 0)
        return;
    (void)set_wired(segment, false);
    uao_detach(std::exchange(segment->object, nullptr));
    shm_committed -= atop(segment->mapped_size());
    segment->perm.mode = SHMSEG_FREE;
}

static void shm_remove(shm_segment* segment)
{
    // The old key stops naming this segment at once, even if attachments keep its memory alive.
    segment->perm.key = IPC_PRIVATE;
    segment->perm.mode |= SHMSEG_REMOVED;
    shm_free_if_dead(segment);
}

static int shm_create(lwp* l, const sys_shmget_args& args, shm_segment** created)
{
    // A size near the top of its type can wrap to 0 when rounded up, which the test for 0 pages
    // catches.
    const uint32_t pages = atop(round_page(args.size));
    if (args.size < shminfo.shmmin || args.size > shminfo.shmmax || pages == 0)
        return EINVAL;
    shm_segment* segment = *created = shmsegs.first_free();
    if (!segment)
        return ENOSPC;
    // The sum is made in 64 bits so that it can't wrap. With a limit of 1024 pages and 1000
    // committed, 24 more are allowed and 25 give ENOMEM.
    if (uint64_t{shm_committed} + pages > shminfo.shmall)
        return ENOMEM;

    shmsegs.claim(segment, l, args.key,
                  (args.flags & ACCESSPERMS) | SHMSEG_ALLOCATED |
                      (args.flags & SHM_RMLINGER ? SHMSEG_RMLINGER : 0));
    segment->shm_segsz = args.size;
    segment->shm_cpid = l->process->pid;
    segment->shm_ctime = time_second;
    segment->object = uao_create(segment->mapped_size(), 0);
    shm_committed += pages;

    // The pages are counted before wiring is tried, so that on failure shm_remove can undo the
    // creation by its usual path. With no attachments yet, that frees the segment immediately.
    const int error = set_wired(segment, shm_use_phys);
    if (error)
        shm_remove(segment);
    return error;
}

int sys_shmget(lwp* l, const sys_shmget_args& args, syscall_result& result)
{
    mutex_guard held(shm_lock);
    shm_segment* segment;
    TRY(shmsegs.find_key(l, args.key, args.flags, &segment));
    // An existing segment may be larger than requested but not smaller. The creation limits don't
    // apply to it.
    TRY(!segment ? shm_create(l, args, &segment) : args.size > segment->shm_segsz ? EINVAL : 0);
    result = shmsegs.id_of(segment);
    return 0;
}

// Attachments

static void record_attachment(vmspace* vm, vaddr_t address, int id)
{
    // The list is made at the first attachment, so a null vm->shm means that nothing was ever
    // attached here.
    vm->shm = vm->shm ?: kmem_new<shm_map>();
    map_of(vm)->push_front(&(*kmem_new<shm_map_entry>() = {address, id}));
    // The lookup needs no null check: the caller holds shm_lock and has either just found the
    // segment or is copying an attachment that keeps it alive.
    ++shmsegs.find(id)->shm_nattch;
}

// Whether `entry` still shows the segment attached at `address`, each page at its own offset.
static bool shows_attachment(const vm_map_entry* entry, vaddr_t address, const shm_segment* segment)
{
    // An entry may begin before or after the attach address, so offsets are compared at the first
    // address they share. For an attachment at 0x10000, an entry starting at 0x12000 must show
    // offset 0x2000; the same object mapped there at another offset doesn't count.
    const vaddr_t start = max(entry->start, address);
    return entry->is_object() && entry->object == segment->object &&
           entry->offset_of(start) == start - address;
}

// What a detach did to the pages of an attachment.
enum class detached {
    unmapped,     // what was left of it
    refused,      // another mapping holds the attach address; pieces of the attachment are still there
    nothing_left, // another mapping holds the attach address, and nothing of the attachment is left
};

// Unmaps what is left of an attachment. A program may have unmapped some or all of it and mapped something
// else there since; that stays. When the attach address itself holds another mapping, nothing is unmapped.
static detached unmap_attachment(vm_map* map, vaddr_t address, const shm_segment* segment)
{
    const vaddr_t end = address + segment->mapped_size();
    vm_map_entry* dead = nullptr;
    {
        map_guard held(map);
        vm_map_entry* entry;
        const bool mapped_over =
            uvm_map_lookup_entry(map, address, &entry) && !shows_attachment(entry, address, segment);
        for (vaddr_t next = address; next < end;) {
            // When no entry covers the address, the lookup yields the one before it, so the next
            // entry is the first that could hold a later piece. Reaching the map header means
            // there are no more.
            if (!uvm_map_lookup_entry(map, next, &entry))
                entry = entry->next;
            if (entry == &map->header || entry->start >= end)
                break;
            // The entry is trimmed to the attachment's range, since neighbouring pages may belong
            // to it too. next moves past it before any test, so the loop advances even when the
            // entry is skipped.
            const vaddr_t start = max(entry->start, next);
            next = min(entry->end, end);
            if (!shows_attachment(entry, address, segment))
                continue;
            // The first surviving piece settles the answer, before anything has been unmapped.
            if (mapped_over)
                return detached::refused;

            vm_map_entry* removed;
            // Removed entries are collected on a list of their own, and their object references
            // are dropped by uvm_unmap_detach after the map lock is released, as that can take
            // long or sleep.
            uvm_unmap_remove(map, start, next, &removed, 0);
            while (removed) {
                vm_map_entry* piece = std::exchange(removed, removed->next);
                piece->next = std::exchange(dead, piece);
            }
        }
        if (mapped_over)
            return detached::nothing_left;
    }
    uvm_unmap_detach(dead);
    return detached::unmapped;
}

// Forgets an attachment whose pages are gone, or are about to go with the whole address space.
static void shm_forget_mapping(vmspace* vm, shm_map_entry* entry)
{
    // The segment is looked up first because the id is lost with the entry. shm_free_if_dead comes
    // last, as it needs the lowered count and may free the segment.
    shm_segment* segment = shmsegs.find(entry->id);
    map_of(vm)->remove(entry);
    kmem_delete(entry);

    segment->shm_dtime = time_second;
    --segment->shm_nattch;
    shm_free_if_dead(segment);
}

int sys_shmat(lwp* l, const sys_shmat_args& args, syscall_result& result)
{
    proc* p = l->process;
    vmspace* vm = p->vmspace;
    const bool read_only = args.flags & SHM_RDONLY;

    mutex_guard held(shm_lock);
    shm_segment* segment;
    TRY(find_segment(args.id, &segment));
    TRY(ipcperm(l->cred, &segment->perm, read_only ? IPC_R : IPC_R | IPC_W));
    if ((vm->shm ? map_of(vm)->count() : 0) >= shminfo.shmseg)
        return EMFILE;

    const vsize_t size = segment->mapped_size();
    // An address that isn't page aligned is accepted only with SHM_RND, which rounds it down: with
    // 4096-byte pages, 0x12345 becomes 0x12000. A range that would wrap past the end of the
    // address space is refused.
    vaddr_t address = trunc_page(args.address.address());
    if (!args.address)
        address = p->emul->default_mapaddr(p, vm->daddr, size, vm->map.flags & VM_MAP_TOPDOWN);
    else if ((address != args.address.address() && !(args.flags & SHM_RND)) || address + size < address)
        return EINVAL;

    const vm_prot_t protection = read_only ? VM_PROT_READ : VM_PROT_RW;
    // The mapping takes over a reference of its own, so one is added beforehand and given back if
    // uvm_map fails. The segment keeps the one from its creation.
    uao_reference(segment->object);
    if (const int error = uvm_map(&vm->map, &address, size, segment->object, 0, 0,
                                  uvm_mapflag(protection, protection, UVM_INH_SHARE, UVM_ADV_RANDOM,
                                              args.address ? UVM_FLAG_FIXED : 0))) {
        uao_detach(segment->object);
        return error;
    }

    // Recorded after uvm_map, which may have chosen another address than the one suggested. A
    // failed mapping thus leaves no entry and no raised count.
    record_attachment(vm, address, args.id);
    segment->shm_lpid = p->pid;
    segment->shm_atime = time_second;
    result = address;
    return 0;
}

int sys_shmdt(lwp* l, const sys_shmdt_args& args, syscall_result&)
{
    vmspace* vm = l->process->vmspace;
    // The address must be exactly the one shmat returned; an address inside the attachment doesn't
    // match.
    auto is_there = [&](const shm_map_entry* entry) { return entry->address == args.address.address(); };

    mutex_guard held(shm_lock);
    shm_map_entry* entry = vm->shm ? map_of(vm)->find(is_there) : nullptr;
    if (!entry)
        return EINVAL;
    // A detach refused because the attach address was mapped over takes nothing, and the pieces of the
    // attachment still mapped keep the segment attached; an attachment with no piece left is forgotten.
    const detached outcome = unmap_attachment(&vm->map, entry->address, shmsegs.find(entry->id));
    if (outcome != detached::refused)
        shm_forget_mapping(vm, entry);
    return outcome == detached::unmapped ? 0 : EINVAL;
}

static void shmfork(vmspace* parent, vmspace* child)
{
    // The child must not share its parent's list, so it starts with none and gets entries of its
    // own. The pages themselves are inherited through UVM_INH_SHARE, set at attach; here just the
    // bookkeeping is copied and the counts raised.
    child->shm = nullptr;
    if (!parent->shm)
        return;

    mutex_guard held(shm_lock);
    for (const shm_map_entry* entry : *map_of(parent))
        record_attachment(child, entry->address, entry->id);
}

static void shmexit(vmspace* vm)
{
    mutex_guard held(shm_lock);
    // vm->shm must not be null here. The entry is forgotten whatever the unmapping returned, so
    // the list shrinks on each pass and the loop ends.
    while (shm_map_entry* entry = map_of(vm)->first()) {
        (void)unmap_attachment(&vm->map, entry->address, shmsegs.find(entry->id));
        shm_forget_mapping(vm, entry);
    }
    kmem_delete(map_of(vm));
    vm->shm = nullptr;
}

// Control

int shmctl1(lwp* l, int id, int command, shmid_ds* status)
{
    mutex_guard held(shm_lock);
    shm_segment* segment;
    TRY(find_segment(id, &segment));

    switch (command) {
    case IPC_RMID:
        TRY(ipcperm(l->cred, &segment->perm, IPC_M));
        shm_remove(segment);
        return 0;
    case IPC_SET:
        TRY(ipcperm(l->cred, &segment->perm, IPC_M));
        ipc_set_ownership(&segment->perm, status->perm);
        segment->shm_ctime = time_second;
        return 0;
    case IPC_STAT:
        TRY(ipcperm(l->cred, &segment->perm, IPC_R));
        ipc_stat<shmid_ds>(*segment, status);
        return 0;
    case SHM_LOCK:
    case SHM_UNLOCK:
        // Wiring takes up physical memory, so it depends on a system privilege instead of the
        // segment's own permissions.
        TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_SYSVIPC,
                                   command == SHM_LOCK ? KAUTH_SYSTEM_SYSVIPC_SHM_LOCK
                                                       : KAUTH_SYSTEM_SYSVIPC_SHM_UNLOCK));
        return set_wired(segment, command == SHM_LOCK) ? EIO : 0;
    default:
        return EINVAL;
    }
}

int sys___shmctl50(lwp* l, const sys___shmctl50_args& args, syscall_result&)
{
    shmid_ds status;
    if (args.command == IPC_SET)
        TRY(copyin(args.status, &status));
    TRY(shmctl1(l, args.id, args.command, &status));
    return args.command == IPC_STAT ? copyout(status, args.status) : 0;
}

bool ipc_export_slot(unsigned index, shmid_export* record)
{
    mutex_guard held(shm_lock);
    const shm_segment* segment = shmsegs.at(index);
    if (!segment)
        return false;

    ipc_export_perm(segment->perm, &record->perm);
    // A slot that was never used has no mode bits at all, so the free bit is added to make it look
    // like one that was freed.
    record->perm.mode |= segment->in_use() ? 0 : SHMSEG_FREE;
    record->size = segment->shm_segsz;
    record->last_pid = segment->shm_lpid;
    record->creator_pid = segment->shm_cpid;
    record->attach_time = segment->shm_atime;
    record->detach_time = segment->shm_dtime;
    record->change_time = segment->shm_ctime;
    record->attachments = segment->shm_nattch;
    return true;
}

// Limits

static int set_segment_count(int count)
{
    mutex_guard held(shm_lock);
    TRY(shmsegs.resize(count));
    shminfo.shmmni = count;
    return 0;
}

static int set_page_limit(uint32_t pages)
{
    if (pages == 0)
        return EINVAL;
    shminfo.shmall = pages;
    // The byte limit follows the page limit, and the widening keeps the product from overflowing
    // 32 bits. Segments that already exist are unaffected if the new limit is lower; creation
    // fails until enough pages are freed.
    shminfo.shmmax = uint64_t{pages} * PAGE_SIZE;
    return 0;
}

static int set_byte_limit(uint64_t bytes)
{
    // Rounds up to whole pages without adding to bytes first, which could wrap. With 4096-byte
    // pages, 4097 gives 2 pages, so shmmax becomes 8192; the page count is capped at what 32 bits
    // hold.
    return bytes < PAGE_SIZE ? EINVAL
                             : set_page_limit(min<uint64_t>((bytes - 1) / PAGE_SIZE + 1, UINT32_MAX));
}

static int shmrealloc(int segments)
{
    // An unchanged count skips the table resize.
    return uint32_t(segments) != shminfo.shmmni ? set_segment_count(segments) : 0;
}
static int sysctl_ipc_shmmni(const sysctl_request& rq) { return ipc_sysctl_setting<int, shmrealloc>(rq); }
static int sysctl_ipc_shmmax(const sysctl_request& rq)
{
    return ipc_sysctl_setting<uint64_t, set_byte_limit>(rq);
}
static int sysctl_ipc_shmmaxpgs(const sysctl_request& rq)
{
    return ipc_sysctl_setting<uint32_t, set_page_limit>(rq);
}

SYSCTL_SETUP(sysctl_ipc_shm_setup)
{
    auto writable = [](int number, sysctl_handler_fn* handler = nullptr) {
        return sysctl_options{number, SYSCTL_F_READWRITE, handler};
    };

    const auto node = ipc_sysctl_node(log);
    node.value("shmmax", "Max shared memory segment size in bytes", &shminfo.shmmax,
               writable(KERN_SYSVIPC_SHMMAX, sysctl_ipc_shmmax));
    node.value("shmmni", "Max number of shared memory identifiers", &shminfo.shmmni,
               writable(KERN_SYSVIPC_SHMMNI, sysctl_ipc_shmmni));
    node.value("shmseg", "Max shared memory segments per process", &shminfo.shmseg,
               writable(KERN_SYSVIPC_SHMSEG));
    node.value("shmmaxpgs", "Max amount of shared memory in pages", &shminfo.shmall,
               writable(KERN_SYSVIPC_SHMMAXPGS, sysctl_ipc_shmmaxpgs));
    node.value("shm_use_phys", "Enable/disable locking of shared memory in physical memory", &shm_use_phys,
               writable(KERN_SYSVIPC_SHMUSEPHYS));
}

int shminit()
{
    if (const int error = set_segment_count(shminfo.shmmni)) {
        printf("sysv_shm: cannot allocate memory");
        return error;
    }
    uvm_shmfork = shmfork;
    uvm_shmexit = shmexit;
    // A shmmax of 0 means no limit was configured, so a quarter of physical memory is allowed, but
    // at least LEAST_SHMALL pages. With 65536 pages of memory that is 16384.
    return shminfo.shmmax == 0 ? set_page_limit(max(physmem / 4, LEAST_SHMALL)) : 0;
}

bool shm_in_use() { return shmsegs.any_in_use(); }
