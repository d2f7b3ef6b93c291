// Swap devices and their slots, and swapctl().
#include "uvm/swap_private.h"

#include "arch/mips/copy.h"
#include "kern/alloc/blist.h"
#include "kern/device/devsw.h"
#include "kern/device/root.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "syscalls/swap.h"
#include "uvm/amap.h"
#include "uvm/map.h"
#include "uvm/pager.h"
#include "uvm/state.h"

constexpr int BLOCKS_PER_PAGE = PAGE_SIZE / DEV_BSIZE;
constexpr int uvm_swapisfull_factor = 99; // per cent
constexpr int SWAP_OFF_PASSES = 3;        // a fork can carry a page to where a pass has already been

mutex uvm_swap_data_lock; // also guards the list, and the swap counts of uvmexp
swap_stats_hook uvm_swap_stats13 = enosys, uvm_swap_stats50 = enosys;

static rwlock swap_syscall_lock; // its holder may walk the list, which only changes its order meanwhile
static constinit list<swap_device, &swap_device::link> swap_devices;
static vmem* swapmap;
static int bad_slots;

void uvm_swap_init()
{
    swapmap = vmem_create("swapmap", 1, INT32_MAX - 1, 1, nullptr, nullptr, nullptr, 0, VM_NOSLEEP, IPL_NONE);
    if (!swapmap)
        panic("%s: vmem_create failed", __func__);
    swap_io_init();
}

void swapsys_lock(rw_op op) { rw_enter(&swap_syscall_lock, op); }
void swapsys_unlock() { rw_exit(&swap_syscall_lock); }

// Behind the others of its priority.
static void swaplist_insert(swap_device* device)
{
    swap_devices.insert_before(
        swap_devices.find([&](const swap_device* d) { return d->priority > device->priority; }), device);
}

static swap_device* swaplist_find(const vnode* vp)
{
    // Two nodes for one device would hand out the same blocks twice.
    mutex_guard held(uvm_swap_data_lock);
    return swap_devices.find(
        [&](const swap_device* d) { return d->vp == vp || (vp->type == VBLK && d->dev == vnode_rdev(vp)); });
}

static swap_device* device_of_slot(int slot)
{
    return swap_devices.find(
        [&](const swap_device* d) { return unsigned(slot - d->first_slot) < unsigned(d->nslots); });
}

swap_device* swapdrum_getsdp(int slot)
{
    mutex_guard held(uvm_swap_data_lock);
    return device_of_slot(slot);
}

static int allocate_slots(int count)
{
    for (swap_device* device : swap_devices) {
        if (!(device->flags & SWF_ENABLE) || device->in_use + count > device->usable)
            continue;
        const uint32_t index = blist_alloc(device->free_slots, count);
        if (index == BLIST_NONE)
            continue;
        swap_devices.remove(device);
        swaplist_insert(device);
        device->in_use += count;
        uvmexp.swpginuse += count;
        return device->first_slot + index;
    }
    return SWSLOT_NONE;
}

int uvm_swap_alloc(int* nslots, bool fewer_ok)
{
    if (*nslots > int(BLIST_MAX_ALLOC) && !fewer_ok)
        return SWSLOT_NONE;
    *nslots = min<int>(*nslots, BLIST_MAX_ALLOC);

    mutex_guard held(uvm_swap_data_lock);
    const int slot = allocate_slots(*nslots);
    return slot == SWSLOT_NONE && fewer_ok && *nslots > 1 ? allocate_slots(*nslots = 1) : slot;
}

void uvm_swap_free(int slot, int nslots)
{
    if (slot == SWSLOT_BAD)
        return;
    mutex_guard held(uvm_swap_data_lock);
    if (swap_device* device = device_of_slot(slot)) { // a shutdown may have abandoned it
        blist_free(device->free_slots, slot - device->first_slot, nslots);
        device->in_use -= nslots;
        uvmexp.swpginuse -= nslots;
    }
}

void uvm_swap_retire(int slot, int nslots)
{
    mutex_guard held(uvm_swap_data_lock);
    if (swap_device* device = device_of_slot(slot)) {
        device->bad += nslots;
        bad_slots += nslots;
    }
}

void uvm_swap_markbad(int slot, int nslots)
{
    uvm_swap_retire(slot, nslots);
    atomic_add(&uvmexp.swpgonly, -nslots);
}

bool uvm_swapisfull()
{
    return int64_t{uvmexp.swpgonly + bad_slots} * 100 >= int64_t{uvmexp.swpgavail} * uvm_swapisfull_factor;
}

static int measure(swap_device* device, lwp* l)
{
    vnode* vp = device->vp;
    if (vp->type == VBLK)
        return (device->blocks = bdev_size(device->dev)) < 0 ? ENXIO : 0;
    if (vp->type != VREG)
        return ENXIO;
    vattr attributes;
    TRY(VOP_GETATTR(vp, &attributes, l->cred));
    device->blocks = min<uint64_t>(btodb(attributes.size), INT32_MAX);
    return 0;
}

// A miniroot lies at the start of the partition that is to be swapped on. Its size is a generous guess: only
// the data blocks are counted anywhere.
static int miniroot_pages()
{
    const struct statvfs& root = rootvnode->mount->stat;
    uint64_t blocks = root.f_blocks * btodb(root.f_frsize);
    blocks += blocks / 32 + blocks / 64 + blocks / 128;
    return min<uint64_t>(howmany(blocks, BLOCKS_PER_PAGE), INT32_MAX / 2);
}

static int make_slots(swap_device* device)
{
    // The first page of a partition may hold the label and the boot blocks.
    const int preserved = device->dev == rootdev ? miniroot_pages() : 0;
    const int first_usable = (device->vp->type == VBLK ? 1 : 0) + preserved;
    device->nslots = device->blocks / BLOCKS_PER_PAGE;
    device->usable = device->nslots - first_usable;
    if (device->usable < 1)
        return EINVAL;
    if (device->vp->type == VREG)
        TRY(swap_file_attach(device));
    if (preserved != 0) {
        printf("Preserved %d pages of miniroot ", preserved);
        printf("leaving %d pages of swap\n", device->usable);
    }

    device->free_slots = blist_create(device->nslots);
    blist_free(device->free_slots, first_usable, device->usable);
    device->encrypted = kmem_array<uint32_t>(howmany(device->nslots, 32));
    vmem_addr_t first;
    if (vmem_alloc(swapmap, device->nslots, VM_BESTFIT | VM_SLEEP, &first) != 0)
        panic("swapdrum_add");
    device->first_slot = first;
    return 0;
}

// With the vnode locked. The root device is open already, and stays so.
static void close_device(vnode* vp, lwp* l)
{
    if (vp != rootvp)
        VOP_CLOSE(vp, FREAD | FWRITE, l->cred);
}

// Page-out writes straight into a swap file's blocks: cut, the file would give them to other files, so it
// keeps its size and takes no new writers while in use (see vn_writechk()).
static void set_swap_file(vnode* vp, bool swapping)
{
    if (vp->type != VREG)
        return;
    mutex_guard held(vp->interlock);
    vp->iflag = swapping ? vp->iflag | VI_SWAP : vp->iflag & ~VI_SWAP;
}

// A descriptor open for writing would write over the pages swapped out to the file. With the vnode
// locked, so that no open can count itself in meanwhile.
static bool has_writers(vnode* vp)
{
    if (vp->type != VREG)
        return false;
    mutex_guard held(vp->interlock);
    return vp->writecount > 0;
}

// A shared mapping that may store into the file writes as a descriptor does, and may outlive the one it
// was made through. Its maximum protection counts, since mprotect() may raise the present one.
static bool maps_for_writing(vm_map* map, const uvm_object* object)
{
    rw_guard held(map->lock, RW_READER);
    for (const vm_map_entry* entry = map->header.next; entry != &map->header; entry = entry->next)
        if (entry->is_object() && entry->object == object && !entry->copy_on_write() &&
            (entry->max_protection & VM_PROT_WRITE))
            return true;
    return false;
}

// With proc_lock held, which it drops while it looks at the process's map.
static int look_for_writable_mapping(proc* p, void* object)
{
    if (p->flags & PF_SYSTEM)
        return 0;
    vmspace* vm;
    {
        mutex_guard held(*p->lock);
        if (proc_vmspace_getref(p, &vm) != 0)
            return 0;
    }
    mutex_exit(&proc_lock);
    const bool found = maps_for_writing(&vm->map, static_cast<const uvm_object*>(object));
    uvmspace_free(vm);
    mutex_enter(&proc_lock);
    return found ? ETXTBSY : 0;
}

// Whether some process maps the file so that it may store into it. With the vnode locked and no descriptor
// open for writing, no such mapping can be in the making meanwhile: mmap() holds its descriptor until the
// mapping is in place.
static bool has_writable_mappings(vnode* vp)
{
    if (vp->type != VREG)
        return false;
    {
        mutex_guard held(vp->interlock);
        if (!(vp->iflag & VI_WRMAP))
            return false; // never mapped for writing
    }
    return proclist_foreach_call(&allproc, look_for_writable_mapping, &vp->uobj) != 0;
}

static int swap_on(lwp* l, vnode* vp, const char* path, int priority)
{
    if (swaplist_find(vp))
        return EBUSY;
    if (vp->type != VBLK && vp->type != VREG)
        return ENXIO;
    if (has_writers(vp) || has_writable_mappings(vp))
        return ETXTBSY;
    kmem_ptr<swap_device> device;
    device->vp = vp;
    device->dev = vp->type == VBLK ? vnode_rdev(vp) : DEV_NONE;
    device->priority = priority;

    if (vp != rootvp)
        TRY(VOP_OPEN(vp, FREAD | FWRITE, l->cred));
    scope_exit undo([&] { close_device(vp, l); });
    TRY(measure(device.get(), l));
    TRY(make_slots(device.get()));
    undo.dismiss();
    set_swap_file(vp, true);

    vref(vp);
    device->path = kmem_strdup(path);
    device->flags = SWF_INUSE | SWF_ENABLE;
    mutex_guard held(uvm_swap_data_lock);
    uvmexp.nswapdev++;
    uvmexp.swpages += device->usable;
    uvmexp.swpgavail += device->usable;
    swaplist_insert(device.release());
    return 0;
}

static void set_enabled(swap_device* device, bool enabled)
{
    mutex_guard held(uvm_swap_data_lock);
    device->flags = enabled ? device->flags | SWF_ENABLE : device->flags & ~SWF_ENABLE;
    uvmexp.swpgavail += enabled ? device->usable : -device->usable;
}

static int evacuate(swap_device* device)
{
    const int start = device->first_slot, end = start + device->nslots;
    for (int pass = 0; device->in_use > device->bad; pass++) {
        if (pass == SWAP_OFF_PASSES)
            return EBUSY;
        if (uao_swap_off(start, end) || amap_swap_off(start, end))
            return ENOMEM;

        // The slots of anons that died during a write come back when it ends.
        if (device->in_use > device->bad && uvmexp.pd_pending != 0)
            kpause("swapoff", false, hz / 4, nullptr);
    }
    return 0;
}

static void unlist(swap_device* device)
{
    mutex_guard held(uvm_swap_data_lock);
    swap_devices.remove(device);
    uvmexp.nswapdev--;
    uvmexp.swpages -= device->usable;
    uvmexp.swpginuse -= device->in_use;
    bad_slots -= device->bad;
}

// The vnode is not locked: paging in from a file may need that.
static int swap_off(lwp* l, swap_device* device)
{
    set_enabled(device, false);
    if (const int error = evacuate(device)) {
        set_enabled(device, true);
        return error;
    }

    if (device->queue)
        swap_file_detach(device);
    unlist(device);
    set_swap_file(device->vp, false);
    vn_lock(device->vp, VL_EXCLUSIVE | VL_RETRY);
    close_device(device->vp, l);
    vput(device->vp);

    vmem_free(swapmap, device->first_slot, device->nslots);
    blist_destroy(device->free_slots);
    kmem_strfree(device->path);
    explicit_memset(&device->encryption_key, 0, sizeof(device->encryption_key));
    explicit_memset(&device->decryption_key, 0, sizeof(device->decryption_key));
    kmem_delete(device);
    return 0;
}

void uvm_swap_shutdown(lwp* l)
{
    if (uvmexp.nswapdev == 0)
        return;
    printf("turning off swap...");
    rw_guard held(swap_syscall_lock, RW_WRITER);
    while (swap_device* device = swap_devices.first()) {
        if (const int error = swap_off(l, device)) {
            printf("stopping swap on %s failed with error %d\n", device->path, error);
            set_enabled(device, false);
            unlist(device);
        }
    }
    printf(" done\n");
}

static void describe(const swap_device* device, swap_stat_entry* entry)
{
    zero(*entry);
    entry->dev = device->dev;
    entry->flags = device->flags;
    entry->blocks = device->blocks;
    entry->blocks_in_use = device->in_use * BLOCKS_PER_PAGE;
    entry->priority = device->priority;
    strlcpy(entry->path, device->path, sizeof(entry->path));
}

int uvm_swap_stats(user_ptr<void> records, int count, swap_stat_converter convert, size_t size,
                   syscall_result& result)
{
    if (size == 0)
        return ENOSYS;
    if (count < 0)
        return EINVAL;

    kmem_array<swap_stat_entry> entries(min(count, uvmexp.nswapdev));
    {
        mutex_guard held(uvm_swap_data_lock);
        const swap_device* device = swap_devices.first();
        for (swap_stat_entry& entry : entries)
            describe(std::exchange(device, swap_devices.next(device)), &entry);
    }
    for (const swap_stat_entry& entry : entries) {
        kmem_buffer converted(convert ? size : 0);
        if (convert)
            convert(converted.data(), &entry);
        TRY(copyout(convert ? converted.data() : static_cast<const void*>(&entry), records, size));
        records += size;
    }
    result = entries.size();
    return 0;
}

static void set_dump_device(dev_t dev)
{
    dumpdev = dev != DEV_NONE && bdevsw_lookup(dev) ? dev : DEV_NONE;
    dumpcdev = dumpdev == DEV_NONE ? DEV_NONE : devsw_blk2chr(dumpdev);
    cpu_dumpconf();
}

static void set_priority(swap_device* device, int priority)
{
    mutex_guard held(uvm_swap_data_lock);
    swap_devices.remove(device);
    device->priority = priority;
    swaplist_insert(device);
}

static int control_device(lwp* l, int command, user_ptr<void> name, int priority)
{
    path_buffer path;
    vnode_ref vp;
    if (name) {
        TRY(copyinstr(name, path, MAXPATHLEN, nullptr));
        TRY(namei_simple_kernel(path, NSM_FOLLOW_TRYEMULROOT, vp.out()));
    } else {
        strlcpy(path, "miniroot", MAXPATHLEN);
        if (!rootvp)
            return EBUSY;
        vref(rootvp);
        vp.reset(rootvp);
    }

    swap_device* device = swaplist_find(vp);
    switch (command) {
    case SWCTL_ON: {
        if (vn_lock(vp, VL_EXCLUSIVE) != 0)
            return EBUSY;
        scope_exit unlock([&] { VOP_UNLOCK(vp); });
        return swap_on(l, vp, path, priority);
    }
    case SWCTL_OFF:
        return device ? swap_off(l, device) : ENXIO;
    case SWCTL_PRIO:
        if (!device)
            return ENOENT;
        set_priority(device, priority);
        return 0;
    case SWCTL_DUMPDEV:
        if (vp->type != VBLK)
            return ENOTBLK;
        set_dump_device(vnode_rdev(vp));
        return 0;
    default:
        return EINVAL;
    }
}

int sys_swapctl(lwp* l, const sys_swapctl_args& args, syscall_result& result)
{
    if (args.command == SWCTL_COUNT) {
        result = uvmexp.nswapdev;
        return 0;
    }

    rw_guard held(swap_syscall_lock, RW_WRITER);
    switch (args.command) {
    case SWCTL_STATS:
        return uvm_swap_stats(args.arg, args.misc, nullptr, sizeof(swap_stat_entry), result);
    case SWCTL_STATS13:
        return uvm_swap_stats13(args.arg, args.misc, result);
    case SWCTL_STATS50:
        return uvm_swap_stats50(args.arg, args.misc, result);
    case SWCTL_GETDUMPDEV:
        return copyout(&dumpdev, args.arg, sizeof(dumpdev));
    }

    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_SWAPCTL));
    if (args.command != SWCTL_DUMPOFF)
        return control_device(l, args.command, args.arg, args.misc);
    set_dump_device(DEV_NONE);
    return 0;
}
