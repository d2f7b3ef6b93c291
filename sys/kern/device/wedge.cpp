// Making, finding and deleting wedges.

#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/bufq.h"
#include "kern/device/pmf.h"
#include "kern/device/pseudo_unit.h"
#include "kern/device/wedge_private.h"
#include "kern/sched/sched.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

// There is nothing to probe, since attach_wedge asks for the unit itself. It also does the set-up
// once pseudo_unit_attach returns, which is why the attach function below is empty.
static int dkwedge_match(device_t, cfdata*, void*) { return 1; }
static void dkwedge_attach(device_t, device_t, void*) {}
static int dkwedge_detach(device_t self, int flags);

constinit cfdriver dk_cd = {.name = "dk", .class_code = devclass::disk};
static constinit cfattach dk_ca = {.name = "dk",
                                   .flags = CFATTACH_DETACH_SHUTDOWN,
                                   .match = dkwedge_match,
                                   .attach = dkwedge_attach,
                                   .detach = dkwedge_detach};

static mutex dkwedges_lock;                                // never held while sleeping
static constinit list<dkwedge, &dkwedge::link> dkwedges{}; // by unit

void dkwedge_init()
{
    if (config_cfdriver_attach(&dk_cd) != 0)
        panic("dkwedge: unable to attach cfdriver");
    // Registered under the driver's name, so the driver has to be there first.
    if (config_cfattach_attach(dk_cd.name, &dk_ca) != 0)
        panic("dkwedge: unable to attach cfattach");
    dkwedge_discovery_init();
}

// Skips wedges that have no device yet, so predicates may use wedge->dev. The lock is dropped on
// return and does not keep the result in existence.
template <typename Predicate>
static dkwedge* find_wedge(Predicate wanted)
{
    mutex_guard held(dkwedges_lock);
    return dkwedges.find([&](dkwedge* wedge) { return wedge->dev && wanted(wedge); });
}

// The caller holds the parent's open_lock, which guards the sibling chain. Wedges in any state are
// offered to the predicate.
template <typename Predicate>
static dkwedge* find_child(const disk* parent, Predicate wanted)
{
    dkwedge* wedge = parent->wedges;
    while (wedge && !wanted(wedge))
        wedge = wedge->next_sibling;
    return wedge;
}

// The wedge found may be larval or dying; callers that mind must check its state.
dkwedge* dkwedge_lookup(dev_t dev)
{
    return find_wedge([=](dkwedge* wedge) { return wedge->unit == minor(dev); });
}

// grow_wedge can change the size while requests are running, hence io_lock. The caller must not
// hold that lock already.
uint64_t dkwedge_size(dkwedge* wedge)
{
    spin_guard held(wedge->io_lock);
    return wedge->size;
}

void dkwedge_describe(dkwedge* wedge, wedge_info* info)
{
    // Clears leftovers first, since dkwedge_list copies the record out to the user.
    zero(*info);
    strlcpy(info->device_name, device_xname(wedge->dev), sizeof(info->device_name));
    strlcpy(info->name, wedge->name, sizeof(info->name));
    strlcpy(info->parent, wedge->parent->name, sizeof(info->parent));
    strlcpy(info->partition_type, wedge->partition_type, sizeof(info->partition_type));
    info->offset = wedge->offset;
    info->size = dkwedge_size(wedge);
}

int dkwedge_compute_pdev(const char* parent_name, bool block, dev_t* dev)
{
    char driver[DEVICE_XNAME_SIZE];
    // For "sd10" the lookup leaves "sd" in driver, and the text after that prefix gives unit 10. A
    // name without a digit there is refused.
    const int major_number = (block ? devsw_name2blk : devsw_name2chr)(parent_name, driver, sizeof(driver));
    if (major_number == DEVSW_NO_MAJOR || !isdigit(parent_name[strlen(driver)]))
        return ENXIO;
    *dev = disk_makedev(major_number, strtoul(parent_name + strlen(driver), nullptr, 10), DISK_RAW_PARTITION);
    return 0;
}

// With the parent's open lock.
static void dk_set_geometry(dkwedge* wedge)
{
    // Invented figures: 32 * 64 makes 2048 sectors a cylinder, so 1000000 sectors give 488
    // cylinders. The division drops the remainder, but total_sectors keeps it.
    constexpr uint32_t sectors = 32, tracks = 64;
    const uint64_t size = dkwedge_size(wedge);
    wedge->disk.geometry = {.total_sectors = size,
                            .sector_size = uint32_t{DEV_BSIZE} << wedge->parent->block_shift,
                            .sectors_per_track = sectors,
                            .tracks_per_cylinder = tracks,
                            .cylinders = uint32_t(size / (sectors * tracks))};
    disk_set_info(wedge->dev, &wedge->disk, nullptr);
}

static void announce(dkwedge* wedge, wedge_info* info)
{
    aprint_normal("%s at %s: \"%s\", %llu blocks at %lld, type: %s\n", device_xname(wedge->dev),
                  wedge->parent->name, wedge->name, dkwedge_size(wedge), wedge->offset,
                  wedge->partition_type[0] ? wedge->partition_type : "<unknown>");
    strlcpy(info->device_name, device_xname(wedge->dev), sizeof(info->device_name));
}

// With the parent's open lock.
static int check_overlap(const disk* parent, const wedge_info* info, const dkwedge* except)
{
    // Ranges are half-open: 50 sectors at 100 end before 150, so a wedge starting at 150 does not
    // collide. Sizes are read without io_lock because changing them takes open_lock too.
    const dkwedge* other = find_child(parent, [=](dkwedge* w) {
        return w != except && uint64_t(info->offset) < w->offset + w->size &&
               uint64_t(w->offset) < info->offset + info->size;
    });
    if (!other)
        return 0;
    return other->offset == info->offset && other->size == info->size && strcmp(other->name, info->name) == 0
               ? EEXIST
               : EINVAL;
}

// ENOENT: the request is not for a wedge that exists.
static int grow_wedge(disk* parent, wedge_info* info)
{
    mutex_guard held(parent->open_lock);
    // An equal size counts, so repeating a request succeeds. Next to a wedge of 1000 sectors, a
    // request for 1500 grows it, while one for 800 matches nothing here and is then refused by
    // creation.
    dkwedge* wedge = find_child(parent, [=](dkwedge* w) {
        return w->state == wedge_state::running && w->offset == info->offset && w->size <= info->size &&
               strcmp(w->name, info->name) == 0 && strcmp(w->partition_type, info->partition_type) == 0;
    });
    if (!wedge)
        return ENOENT;
    TRY(check_overlap(parent, info, wedge));
    {
        // Released before dk_set_geometry, which takes io_lock again through dkwedge_size.
        spin_guard io(wedge->io_lock);
        wedge->size = info->size;
    }
    dk_set_geometry(wedge);
    announce(wedge, info);
    return 0;
}

static dkwedge* create_record(disk* parent, dev_t parent_dev, const wedge_info* info)
{
    auto* wedge = kmem_new<dkwedge>();
    wedge->parent = parent;
    wedge->parent_dev = parent_dev;
    wedge->offset = info->offset;
    wedge->size = info->size;
    strcpy(wedge->name, info->name);
    strcpy(wedge->partition_type, info->partition_type);
    bufq_alloc(&wedge->queue, "fcfs", 0);
    // dkiodone takes this lock when a transfer completes, hence IPL_BIO.
    mutex_init(&wedge->io_lock, MUTEX_DEFAULT, IPL_BIO);
    callout_init(&wedge->restart, CALLOUT_MPSAFE);
    callout_setfunc(&wedge->restart, dkrestart, wedge);
    return wedge;
}

// The wedge must be off both lists, with no request pending and the callout idle.
static void destroy_record(dkwedge* wedge)
{
    callout_destroy(&wedge->restart);
    mutex_destroy(&wedge->io_lock);
    bufq_free(wedge->queue);
    kmem_delete(wedge);
}

static int link_to_parent(dkwedge* wedge, const wedge_info* info)
{
    disk* parent = wedge->parent;
    mutex_guard held(parent->open_lock);
    // An open partition of the parent keeps new wedges off it; an open of the raw partition alone
    // does not.
    if (parent->open_mask & ~(1u << DISK_RAW_PARTITION))
        return EBUSY;
    // Checked and linked under one hold of open_lock, so two requests cannot both claim the same
    // sectors.
    TRY(check_overlap(parent, info, nullptr));
    wedge->next_sibling = std::exchange(parent->wedges, wedge);
    parent->wedge_count++;
    return 0;
}

static void unlink_from_parent(dkwedge* wedge)
{
    mutex_guard held(wedge->parent->open_lock);
    dkwedge** link = &wedge->parent->wedges;
    // There is no test for the end of the chain: the wedge must be on it.
    while (*link != wedge)
        link = &(*link)->next_sibling;
    *link = wedge->next_sibling;
    wedge->parent->wedge_count--;
}

// Gives the wedge the lowest free unit.
static int enter_wedge(dkwedge* wedge)
{
    mutex_guard held(dkwedges_lock);
    // Names are unique across all disks. find_wedge would not do here: it takes the same lock and
    // passes over wedges without a device.
    if (dkwedges.find([=](dkwedge* other) { return strcmp(other->name, wedge->name) == 0; }))
        return EEXIST;

    dkwedge* next = dkwedges.first();
    // Relies on the list being sorted. With units 0, 1 and 3 taken, the loop stops at 3 with unit
    // 2, and inserting before it keeps the order. Without a gap next ends up null and the wedge
    // goes last.
    for (wedge->unit = 0; next && next->unit == wedge->unit; next = dkwedges.next(next))
        wedge->unit++;
    dkwedges.insert_before(next, wedge);
    return 0;
}

static void remove_wedge(dkwedge* wedge)
{
    mutex_guard held(dkwedges_lock);
    dkwedges.remove(wedge);
}

// On failure the wedge is off the global list again but still linked to its parent, which the
// caller undoes.
static int attach_wedge(dkwedge* wedge)
{
    TRY(enter_wedge(wedge));
    device_t dev = pseudo_unit_attach(&dk_cd, wedge->unit);
    if (!dev) {
        aprint_error("%s%u: unable to attach pseudo-device\n", dk_cd.name, wedge->unit);
        remove_wedge(wedge);
        return ENOMEM;
    }

    disk_init(&wedge->disk, device_xname(dev), nullptr);
    // From here on find_wedge sees the wedge, but opens are refused until the state becomes
    // running at the end.
    wedge->dev = dev;
    {
        mutex_guard held(wedge->parent->open_lock);
        dk_set_geometry(wedge);
    }
    disk_attach(&wedge->disk);
    wedge->state = wedge_state::running;
    return 0;
}

template <size_t N>
static void terminate(char (&text)[N])
{
    text[N - 1] = '\0';
}

int dkwedge_add(wedge_info* info)
{
    terminate(info->parent);
    terminate(info->name);
    terminate(info->partition_type);

    disk* parent = disk_find(info->parent);
    if (!parent)
        return ENXIO;
    dev_t parent_dev;
    TRY(dkwedge_compute_pdev(parent->name, true, &parent_dev));

    // Its end, in bytes, must be an offset.
    const uint64_t most_sectors = INT64_MAX >> (parent->block_shift + DEV_BSHIFT);
    // Subtracting instead of adding keeps the sum from wrapping, and testing the size first keeps
    // the difference from going below zero. With a total shift of 9 the limit is 2^54 - 1 sectors,
    // and a wedge that large fits at offset 0 alone.
    if (info->offset < 0 || info->size > most_sectors || uint64_t(info->offset) > most_sectors - info->size)
        return EINVAL;
    // ENOENT alone leads on to creation; success and other errors end here.
    if (const int error = grow_wedge(parent, info); error != ENOENT)
        return error;

    dkwedge* wedge = create_record(parent, parent_dev, info);
    int error = link_to_parent(wedge, info);
    if (!error && (error = attach_wedge(wedge)))
        unlink_from_parent(wedge);
    if (error)
        destroy_record(wedge);
    else
        announce(wedge, info);
    return error;
}

static int dkwedge_detach(device_t self, int flags)
{
    dkwedge* wedge = find_wedge([=](dkwedge* w) { return w->dev == self; });
    if (!wedge)
        return ENXIO;
    if (wedge->state != wedge_state::running)
        return EBUSY;
    TRY(disk_begindetach(&wedge->disk, nullptr, self, flags));
    // New opens fail from now on, but dkclose and dkstrategy turn away larval wedges only, so the
    // revoke can still flush and close.
    wedge->state = wedge_state::dying;
    pmf_device_deregister(self);

    // The revoke still gets to write what is cached.
    vdevgone(bdevsw_lookup_major(&dk_bdevsw), wedge->unit, wedge->unit, VBLK);
    vdevgone(cdevsw_lookup_major(&dk_cdevsw), wedge->unit, wedge->unit, VCHR);
    // Comes after the revoke, so that cached writes are not failed, and before the wedge leaves
    // the list, because dkiodone looks it up there.
    dkwedge_stop_io(wedge);

    aprint_normal("%s at %s (%s) deleted\n", device_xname(self), wedge->parent->name, wedge->name);
    unlink_from_parent(wedge);
    remove_wedge(wedge);
    disk_detach(&wedge->disk);
    disk_destroy(&wedge->disk);
    destroy_record(wedge);
    return 0;
}

static int delete_by_name(wedge_info* info, int detach_flags)
{
    terminate(info->device_name);
    terminate(info->parent);
    const dkwedge* wedge = find_wedge([=](dkwedge* w) {
        return strcmp(device_xname(w->dev), info->device_name) == 0 &&
               strcmp(w->parent->name, info->parent) == 0;
    });
    return wedge ? config_detach(wedge->dev, detach_flags) : ESRCH;
}

int dkwedge_del(wedge_info* info) { return delete_by_name(info, 0); }

// True while a candidate is left. If that one is not running, the record stays zeroed, the
// deletion finds no such wedge and delete_wedges pauses before it tries again. Names are handed
// back, not a pointer, because both locks are gone when the caller acts.
static bool name_next_victim(disk* parent, bool idle_only, wedge_info* info)
{
    // dkopen and dkclose change open_mask under raw_lock, so the idle test needs it.
    mutex_guard raw(parent->raw_lock);
    mutex_guard held(parent->open_lock);
    dkwedge* wedge = find_child(parent, [=](dkwedge* w) {
        return !idle_only || (w->state == wedge_state::running && w->disk.open_mask == 0);
    });
    zero(*info);
    if (wedge && wedge->state == wedge_state::running)
        dkwedge_describe(wedge, info);
    return wedge;
}

static void delete_wedges(disk* parent, bool idle_only)
{
    // Searches afresh each time, as the chain may change while no lock is held. Idle deletion does
    // not force, so a wedge opened in the meantime is no longer chosen.
    for (wedge_info info; name_next_victim(parent, idle_only, &info);)
        if (delete_by_name(&info, CFDETACH_QUIET | (idle_only ? 0 : CFDETACH_FORCE)) != 0)
            kpause("dkdelete", false, 1, nullptr); // somebody else is making or deleting it
}

void dkwedge_delall(disk* parent) { delete_wedges(parent, false); }
void dkwedge_delidle(disk* parent) { delete_wedges(parent, true); }

int dkwedge_list(disk* parent, wedge_list* request, lwp*)
{
    const user_ptr<wedge_info> buffer(vaddr_t{request->buffer});
    const size_t room = request->buffer_size / sizeof(wedge_info);

    mutex_guard held(parent->open_lock);
    // The total, whatever fits: five running wedges and room for three give 5 here and 3 in
    // copied_count.
    request->wedge_count = parent->wedge_count;
    request->copied_count = 0;
    for (dkwedge* wedge = parent->wedges; wedge && request->copied_count < room;
         wedge = wedge->next_sibling) {
        if (wedge->state != wedge_state::running)
            continue;
        wedge_info info;
        dkwedge_describe(wedge, &info);
        TRY(copyout(info, buffer + request->copied_count));
        request->copied_count++;
    }
    return 0;
}

// Names are unique, and so are the ranges of one parent.
device_t dkwedge_find_by_wname(const char* name)
{
    const dkwedge* wedge = find_wedge([=](dkwedge* w) { return strcmp(w->name, name) == 0; });
    return wedge ? wedge->dev : nullptr;
}

device_t dkwedge_find_partition(device_t parent, daddr_t offset, uint64_t size)
{
    const dkwedge* wedge = find_wedge([=](dkwedge* w) {
        return strcmp(w->parent->name, device_xname(parent)) == 0 && w->offset == offset && w->size == size;
    });
    return wedge ? wedge->dev : nullptr;
}

device_t dkwedge_find_by_parent(const char* parent_name, size_t* cursor)
{
    // The list is in unit order, so the first hit is the lowest unit. With units 1 and 4 on a
    // disk, cursor 0 finds 1; the caller must then move it to 2 to reach 4, or it gets 1 again.
    const dkwedge* wedge = find_wedge(
        [=](dkwedge* w) { return w->unit >= *cursor && strcmp(w->parent->name, parent_name) == 0; });
    if (!wedge)
        return nullptr;
    *cursor = wedge->unit;
    return wedge->dev;
}

void dkwedge_print_wnames()
{
    mutex_guard held(dkwedges_lock);
    for (const dkwedge* wedge : dkwedges)
        printf(" wedge:%s", wedge->name);
}

const char* dkwedge_get_parent_name(dev_t dev)
{
    // dkwedge_lookup goes by the minor number alone and would take another driver's device for a
    // wedge.
    if (bdevsw_lookup(dev) != &dk_bdevsw && cdevsw_lookup(dev) != &dk_cdevsw)
        return nullptr;
    const dkwedge* wedge = dkwedge_lookup(dev);
    return wedge ? wedge->parent->name : nullptr;
}
