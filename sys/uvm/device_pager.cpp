// The device pager. A device's object has no pages: a fault asks the driver which frame to map.
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "uvm/fault.h"
#include "uvm/state.h"

namespace {

struct uvm_device {
    // Must stay the first member: device_of() casts a pointer to this object straight back to the
    // whole record.
    uvm_object obj;
    dev_t dev;
    hlist_link<uvm_device> link;
};

} // namespace

static constinit hlist<uvm_device, &uvm_device::link> udv_list;
static mutex udv_lock; // guards the list and the objects' reference counts

static uvm_device* device_of(uvm_object* obj) { return reinterpret_cast<uvm_device*>(obj); }

static void udv_init() { mutex_init(&udv_lock, MUTEX_DEFAULT, IPL_NONE); }

static bool mappable(dev_t dev, vm_prot_t prot, voff_t offset, vsize_t size)
{
    const cdevsw* driver = cdevsw_lookup(dev);
    if (!driver || driver->mmap == nommap)
        return false;
    if (!(driver->flags & DEVSW_NEGATIVE_OFFSETS) && offset != UVM_UNKNOWN_OFFSET &&
        (offset < 0 || offset > INT64_MAX - size))
        return false;
    // One refused page refuses the whole range. A size of one page and a byte rounds up to two
    // pages, so the driver is asked twice.
    for (vsize_t page = 0; page < atop(round_page(size)); page++)
        if (cdev_mmap(dev, uint64_t(offset) + ptoa(page), prot) == DEVSW_NO_PAGE)
            return false;
    return true;
}

uvm_object* udv_attach(dev_t dev, vm_prot_t prot, voff_t offset, vsize_t size)
{
    if (!mappable(dev, prot, offset, size))
        return nullptr;

    // Held from the search to the insertion, so that two attaches of one device cannot each make
    // an object for it.
    mutex_guard held(udv_lock);
    uvm_device* udv = udv_list.find([&](const uvm_device* other) { return other->dev == dev; });
    if (!udv) {
        udv = kmem_new<uvm_device>();
        uvm_obj_init(&udv->obj, &uvm_deviceops, true, 0);
        udv->dev = dev;
        udv_list.push_front(udv);
    }
    // Counts the caller's reference for a found object and a new one alike; a new one goes from 0
    // to 1.
    udv->obj.refs++;
    return &udv->obj;
}

bool udv_mapped(dev_t dev)
{
    mutex_guard held(udv_lock);
    return udv_list.find([&](const uvm_device* other) { return other->dev == dev; }) != nullptr;
}

static void udv_reference(uvm_object* obj)
{
    mutex_guard held(udv_lock);
    obj->refs++;
}

static void udv_detach(uvm_object* obj)
{
    {
        mutex_guard held(udv_lock);
        if (--obj->refs != 0)
            return;
        // Unlinked under the same hold that dropped the last reference, so udv_attach() cannot
        // find and revive an object about to be destroyed.
        udv_list.remove(device_of(obj));
    }
    uvm_obj_destroy(obj, true);
    kmem_delete(device_of(obj));
}

static int enter_device_page(const uvm_faultinfo* ufi, vaddr_t va)
{
    // The driver is asked about all that the translation will allow, not only about the access being made.
    const vm_map_entry* entry = ufi->entry;
    const paddr_t frame = cdev_mmap(device_of(entry->object)->dev, entry->offset_of(va), entry->protection);
    if (frame == DEVSW_NO_PAGE)
        return EIO;
    // With PMAP_CANFAIL a shortage comes back as an error; the fault handler answers the ENOMEM by
    // waiting for memory and trying again.
    const unsigned flags = PMAP_CANFAIL | entry->protection;
    return pmap_enter(ufi->orig_map->pmap, va, ptoa(frame), entry->protection, flags) ? ENOMEM : 0;
}

static int udv_fault(uvm_faultinfo* ufi, vaddr_t va, vm_page** pages, int npages, int centre, vm_prot_t,
                     int flags)
{
    int error = ufi->entry->copy_on_write() ? EIO : 0;
    // Here va is the start of the window, not the faulting address: with centre 3, the page wanted
    // is at va + ptoa(3). Without PGF_ALLPAGES its neighbours are passed over.
    for (int i = 0; i < npages && !error; i++)
        if ((i == centre || (flags & PGF_ALLPAGES)) && pages[i] != PGF_DONTCARE)
            error = enter_device_page(ufi, va + ptoa(i));
    pmap_update(ufi->orig_map->pmap);
    // Reached on errors too, since the caller has given up its own record of the locks.
    uvmfault_unlockall(ufi, ufi->entry->aref.amap, ufi->entry->object);
    return error;
}

const pager_ops uvm_deviceops = {
    .init = udv_init, .reference = udv_reference, .detach = udv_detach, .fault = udv_fault};
