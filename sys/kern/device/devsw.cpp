// The switch tables: lookups, name conversions, and drivers that come and go at run time.
//
// Readers take no lock. A writer holds device_lock and publishes a major's counter before its entry, and a
// grown table before its length. A table is never freed, so a reader may keep an old pointer.
#include "kern/device/devsw.h"

#include "abi/poll.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/configuration.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sync/condvar.h"
#include "kern/sync/localcount.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/xcall.h"
#include "kern/tty/tty.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"

// Maps a device number to the driver serving its major, with one table for block devices and one
// for character devices, and calls the driver through the entry found. Both tables share the
// template switch_table, while devsw_conv ties a driver's name to its major on either side.
// Attaching settles the majors, fills the tables and then records a new name; detaching empties
// the slots and waits for opens still running. An open counts itself in its major's counter, if
// there is one; the other wrappers look up the entry and call it uncounted. Lookups by device
// number find nothing until devsw_init() has run.
mutex device_lock;
// An open that finishes releases its count through this, and a detach waits on it until the count
// is gone.
condvar devsw_cv{};
// Starts as the configured table and moves to an allocated copy when vacant_name_entry() has to
// grow it, so a pointer to an entry must not be kept after device_lock is released.
devsw_name* devsw_conv = devsw_conv0;
int max_devsw_convs;
void (*biodone_vfs)(buf*) = voidop;

namespace {

using major_field = int devsw_name::*;

// The two sides differ in entry type, in the devsw_name field that holds their major and in their
// message. These are parameters here, so that one body of code serves both.
template <typename Entry>
struct switch_table {
    const Entry** entries;
    const int& static_length; // majors that are handed out start here
    major_field side;
    const char* exhausted; // the message when none is left
    // Stays 0 until devsw_init(), which makes at() answer null for whatever major it is given
    // before then.
    int length = 0;
    localcount** references = nullptr; // of opens in progress; only for majors attached at run time

    // The range test also turns away DEVSW_NO_MAJOR, so a major taken from a name entry can be
    // passed without a check.
    const Entry* at(int major) const { return major >= 0 && major < length ? entries[major] : nullptr; }
    const Entry* lookup(dev_t dev) const { return dev == DEV_NONE ? nullptr : at(major(dev)); }

    // Compares pointers, so a null entry would match the first vacant slot; detach() therefore
    // tests for null before it asks.
    int major_of(const Entry* entry) const
    {
        // A console asks before devsw_init().
        for (int major = 0; major < max(length, static_length); major++)
            if (entries[major] == entry)
                return major;
        return DEVSW_NO_MAJOR;
    }

    // Works on devsw_conv as well as on this table, so device_lock must be held, as it must for
    // the three that follow.
    int free_major() const;
    int make_room(int major);
    int attach(const Entry* entry, int* major);
    void detach(const Entry* entry);
    int open(dev_t dev, int flags, int mode, lwp* l);
};

} // namespace

// Constant initialization means that the table is usable before any constructor has run, which the
// early console lookup in major_of() relies on.
static constinit switch_table<bdevsw> block_switch = {bdevsw0, sys_bdevsws, &devsw_name::block_major,
                                                      "bdevsw_attach: block majors exhausted\n"};
static constinit switch_table<cdevsw> char_switch = {cdevsw0, sys_cdevsws, &devsw_name::char_major,
                                                     "cdevsw_attach: character majors exhausted\n"};

// Must run before the first attach: with a length of 0, make_room() would copy no configured
// entries into the grown table and they would be lost to lookups.
void devsw_init()
{
    mutex_init(&device_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&devsw_cv, "devsw");
    block_switch.length = sys_bdevsws;
    char_switch.length = sys_cdevsws;
    max_devsw_convs = sys_devsw_convs;
}

const bdevsw* bdevsw_lookup(dev_t dev) { return block_switch.lookup(dev); }
const cdevsw* cdevsw_lookup(dev_t dev) { return char_switch.lookup(dev); }
int bdevsw_lookup_major(const bdevsw* entry) { return block_switch.major_of(entry); }
int cdevsw_lookup_major(const cdevsw* entry) { return char_switch.major_of(entry); }

// A ready-made devtounit for drivers whose minor number is simply the unit number.
int dev_minor_unit(dev_t dev) { return minor(dev); }
paddr_t nommap(dev_t, off_t, int) { return DEVSW_NO_PAGE; }

// Names

template <typename Wanted>
static devsw_name* find_name(Wanted wanted)
{
    // Vacant entries are skipped before the predicate runs, so a predicate may use the name
    // without a null test. The first match wins.
    for (int i = 0; i < max_devsw_convs; i++)
        if (devsw_conv[i].name && wanted(devsw_conv[i]))
            return &devsw_conv[i];
    return nullptr;
}

static const devsw_name* find_major(major_field side, int major)
{
    // A driver with no major on one side has -1 recorded there. Without the test for a negative
    // major, a search for -1 would return such a driver.
    return find_name([&](const devsw_name& entry) { return major >= 0 && entry.*side == major; });
}

// Answers from the names alone, so a reserved major has a name even when its driver is absent. The
// string may be used after the lock is gone, because nothing here frees a recorded name.
static const char* name_of_major(major_field side, int major)
{
    mutex_guard held(device_lock);
    const devsw_name* entry = find_major(side, major);
    return entry ? entry->name : nullptr;
}

const char* bdevsw_getname(int major) { return name_of_major(block_switch.side, major); }
const char* cdevsw_getname(int major) { return name_of_major(char_switch.side, major); }

// The name entry of a major whose driver is attached on both sides.
template <typename From, typename To>
static const devsw_name* find_pair(const From& from, const To& to, int major)
{
    // Starts from the driver's presence on the first side, goes through the name entry to the
    // other major, and tests presence there as well. A driver without a major on the other side
    // fails in at(-1).
    const devsw_name* entry = from.at(major) ? find_major(from.side, major) : nullptr;
    return entry && to.at(entry->*to.side) ? entry : nullptr;
}

const char* devsw_blk2name(int major)
{
    mutex_guard held(device_lock);
    const devsw_name* entry = find_pair(block_switch, char_switch, major);
    return entry ? entry->name : nullptr;
}

// Swaps the major and keeps the minor. With a name entry of block major 4 and character major 13,
// character device (13, 5) becomes block device (4, 5), provided both drivers are attached.
template <typename From, typename To>
static dev_t convert(const From& from, const To& to, dev_t dev)
{
    mutex_guard held(device_lock);
    const devsw_name* entry = dev == DEV_NONE ? nullptr : find_pair(from, to, major(dev));
    return entry ? makedev(entry->*to.side, minor(dev)) : DEV_NONE;
}

dev_t devsw_chr2blk(dev_t dev) { return convert(char_switch, block_switch, dev); }
dev_t devsw_blk2chr(dev_t dev) { return convert(block_switch, char_switch, dev); }

// Accepts a driver name alone or followed by a digit. For the candidate "wd", the text "wd0a"
// matches because text[2] is '0', while "wdc0" does not because text[2] is 'c'.
template <typename Table>
static int name_to_major(const Table& table, const char* text, char* name, size_t name_size)
{
    if (!text)
        return DEVSW_NO_MAJOR;
    mutex_guard held(device_lock);
    const devsw_name* entry = find_name([&](const devsw_name& candidate) {
        const size_t length = strlen(candidate.name);
        // Reading text[length] stays within the string, since strncmp() has just shown that the
        // first `length` characters are there.
        return strncmp(text, candidate.name, length) == 0 && (!text[length] || isdigit(text[length]));
    });
    // A name whose driver is not attached on this side counts as unknown, and the caller's buffer
    // is left untouched.
    if (!entry || !table.at(entry->*table.side))
        return DEVSW_NO_MAJOR;
    if (name)
        strlcpy(name, entry->name, name_size);
    return entry->*table.side;
}

int devsw_name2blk(const char* text, char* name, size_t name_size)
{
    return name_to_major(block_switch, text, name, name_size);
}

int devsw_name2chr(const char* text, char* name, size_t name_size)
{
    return name_to_major(char_switch, text, name, name_size);
}

// Attach and detach

template <typename Entry>
int switch_table<Entry>::free_major() const
{
    // Passes over majors that a name reserves, even if their slot is empty, so a detached or
    // absent driver can still get its own number. The result may lie beyond the table; attach()
    // checks it against the limit.
    int major = static_length;
    while (at(major) || find_major(side, major))
        major++;
    return major;
}

template <typename Entry>
int switch_table<Entry>::make_room(int major)
{
    // The counter array is made once, at full size, so it never moves under an open that is
    // reading it.
    if (!references && !(references = kmem_new_array<localcount*>(DEVSW_MAX_MAJORS, KM_NOSLEEP)))
        return ENOMEM;
    if (major < length)
        return 0;

    // Growth goes straight to the maximum. attach() has already refused larger majors, so this
    // happens at most once for a table.
    const Entry** grown = kmem_new_array<const Entry*>(DEVSW_MAX_MAJORS, KM_NOSLEEP);
    if (!grown)
        return ENOMEM;
    memcpy(grown, entries, length * sizeof(*entries));
    compiler_barrier();
    entries = grown;
    // A reader that saw the new length with the old array would index past its end.
    compiler_barrier();
    length = DEVSW_MAX_MAJORS;
    return 0;
}

template <typename Entry>
int switch_table<Entry>::attach(const Entry* entry, int* major)
{
    // The chosen number is stored at once, so the caller's variable may have changed even when the
    // attach fails later.
    if (*major < 0)
        *major = free_major();
    if (*major >= DEVSW_MAX_MAJORS) {
        printf("%s", exhausted);
        return ENOMEM;
    }
    TRY(make_room(*major));
    // Has to follow make_room(), because the slot may not have existed before the table grew.
    if (entries[*major])
        return EEXIST;

    localcount* counter = kmem_new<localcount>();
    localcount_init(counter);
    references[*major] = counter;
    // An open that found the entry without its counter would run uncounted, and detach() would not
    // wait for it.
    compiler_barrier();
    entries[*major] = entry;
    return 0;
}

template <typename Entry>
void switch_table<Entry>::detach(const Entry* entry)
{
    const int major = entry ? major_of(entry) : DEVSW_NO_MAJOR;
    if (major == DEVSW_NO_MAJOR)
        return;
    // The order matters. Clearing the slot stops new lookups, the barrier waits out readers
    // already inside open()'s read section, and after that the count can only fall, so draining it
    // comes to an end.
    entries[major] = nullptr;
    xc_barrier(0);

    // Null for a driver from the configured tables, whose opens are not counted and so are not
    // waited for.
    if (localcount* counter = references ? std::exchange(references[major], nullptr) : nullptr) {
        localcount_drain(counter, &devsw_cv, &device_lock);
        localcount_fini(counter);
        kmem_delete(counter);
    }
}

// A name that is known has no choice of majors.
static int take_reserved_majors(const devsw_name& reserved, bool has_block, int* block_major, int* char_major)
{
    // Fills in the majors the caller left open, then insists on an exact match. If 4 and 13 are
    // reserved, passing -1 and -1 yields 4 and 13, while asking for 5 and 13 gives EINVAL.
    if (has_block && *block_major < 0)
        *block_major = reserved.block_major;
    if (*char_major < 0)
        *char_major = reserved.char_major;
    if (*block_major != reserved.block_major || *char_major != reserved.char_major)
        return EINVAL;
    if (reserved.char_major < 0 || (reserved.block_major >= 0 && !has_block))
        return EINVAL;
    return block_switch.at(*block_major) || char_switch.at(*char_major) ? EEXIST : 0;
}

// Reuses a vacant entry or grows the table by one. The old array can be freed at once, unlike a
// switch table, because name searches hold device_lock; the configured array was not allocated and
// is left alone.
static devsw_name* vacant_name_entry()
{
    for (int i = 0; i < max_devsw_convs; i++)
        if (!devsw_conv[i].name)
            return &devsw_conv[i];

    devsw_name* grown = kmem_new_array<devsw_name>(max_devsw_convs + 1, KM_NOSLEEP);
    if (!grown)
        return nullptr;
    memcpy(grown, devsw_conv, max_devsw_convs * sizeof(*grown));
    grown[max_devsw_convs] = {nullptr, DEVSW_NO_MAJOR, DEVSW_NO_MAJOR};
    if (devsw_conv != devsw_conv0)
        kmem_delete_array(devsw_conv, max_devsw_convs);
    devsw_conv = grown;
    return &grown[max_devsw_convs++];
}

static int record_name(const char* name, int block_major, int char_major)
{
    devsw_name* entry = vacant_name_entry();
    const char* copy = entry ? kmem_strdup(name, KM_NOSLEEP) : nullptr;
    // The entry still has a null name at this point, so after a failed copy it stays vacant and
    // the next attach can take it.
    if (!copy)
        return ENOMEM;
    *entry = {copy, block_major, char_major};
    return 0;
}

int devsw_attach(const char* name, const bdevsw* block, int* block_major, const cdevsw* character,
                 int* char_major)
{
    if (!name || !character)
        return EINVAL;

    // Declared ahead of the undo guards and hence released after them, so that a rollback still
    // runs with device_lock held, as detach() needs.
    mutex_guard held(device_lock);
    const devsw_name* known =
        find_name([&](const devsw_name& entry) { return strcmp(entry.name, name) == 0; });
    if (known)
        TRY(take_reserved_majors(*known, block, block_major, char_major));

    if (block)
        TRY(block_switch.attach(block, block_major));
    // Harmless when `block` is null, since detach() ignores a null entry.
    scope_exit undo_block([&] { block_switch.detach(block); });
    TRY(char_switch.attach(character, char_major));
    scope_exit undo_char([&] { char_switch.detach(character); });
    if (!known)
        TRY(record_name(name, *block_major, *char_major));

    undo_char.dismiss();
    undo_block.dismiss();
    return 0;
}

// The name entry stays behind, so attaching the same name again gets the same majors.
void devsw_detach(const bdevsw* block, const cdevsw* character)
{
    mutex_guard held(device_lock);
    block_switch.detach(block);
    char_switch.detach(character);
}

// Calls

// Holds the driver, and the unit if the driver has units, for as long as its open runs.
template <typename Entry>
int switch_table<Entry>::open(dev_t dev, int flags, int mode, lwp* l)
{
    const Entry* entry;
    localcount* counter;
    {
        // The lookup and the acquire share one read section. Otherwise a detach could finish
        // between them and free the counter. The section ends before the driver is called, and the
        // count protects the driver from then on.
        pserialize_read_guard reading;
        entry = lookup(dev);
        if (!entry)
            return ENXIO;
        counter = references ? references[major(dev)] : nullptr;
        if (counter)
            localcount_acquire(counter);
    }
    scope_exit release_driver([&] {
        if (counter)
            localcount_release(counter, &devsw_cv, &device_lock);
    });
    if (!entry->devtounit)
        return entry->open(dev, flags, mode, l);

    // This second hold is on the unit, separate from the one on the driver. A missing unit gives
    // ENXIO, just like a missing driver.
    const device_t unit = device_lookup_acquire(entry->driver, entry->devtounit(dev));
    if (!unit)
        return ENXIO;
    const int error = entry->open(dev, flags, mode, l);
    device_release(unit);
    return error;
}

// Calls one slot of the device's entry, or answers `missing`.
template <typename Entry, typename Result, typename... Args>
static Result call(const switch_table<Entry>& table, Result (*Entry::*slot)(dev_t, Args...),
                   std::type_identity_t<Result> missing, dev_t dev, std::type_identity_t<Args>... args)
{
    // The result type and arguments are deduced from the slot alone, so plain values such as -1 or
    // nullptr convert to what the slot uses. No count is taken here, unlike in open().
    const Entry* entry = table.lookup(dev);
    return entry && entry->*slot ? (entry->*slot)(dev, args...) : missing;
}

template <typename Entry>
static int cancel(const Entry* entry, dev_t dev, int flags, int mode, lwp* l)
{
    // Keeps apart two cases that call() would merge: no driver at all, and a driver that has no
    // cancel.
    if (!entry)
        return ENXIO;
    return entry->cancel ? entry->cancel(dev, flags, mode, l) : ENODEV;
}

template <typename Entry>
static int flags_of(const Entry* entry)
{
    return entry ? entry->flags : 0;
}

template <typename Entry>
static void note_detached(const Entry* entry, dev_t dev)
{
    if (!entry || !entry->devtounit)
        return;
    if (const device_t unit = device_lookup(entry->driver, entry->devtounit(dev)))
        config_detach_commit(unit);
}

int bdev_open(dev_t dev, int flags, int mode, lwp* l) { return block_switch.open(dev, flags, mode, l); }
int bdev_cancel(dev_t dev, int flags, int mode, lwp* l)
{
    return cancel(bdevsw_lookup(dev), dev, flags, mode, l);
}

int bdev_close(dev_t dev, int flags, int mode, lwp* l)
{
    return call(block_switch, &bdevsw::close, ENXIO, dev, flags, mode, l);
}

void bdev_strategy(buf* bp)
{
    if (const bdevsw* entry = bdevsw_lookup(bp->b_dev))
        return entry->strategy(bp);
    // With no driver to finish the request, it is failed here: nothing was transferred, so the
    // residual is the whole count. The strategy slot has no default function and is called
    // untested, so a block driver must supply one.
    bp->b_error = ENXIO;
    bp->b_resid = bp->b_bcount;
    biodone_vfs(bp);
}

int bdev_ioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    return call(block_switch, &bdevsw::ioctl, ENXIO, dev, cmd, data, flags, l);
}

int bdev_dump(dev_t dev, daddr_t block, void* address, size_t size)
{
    return call(block_switch, &bdevsw::dump, ENXIO, dev, block, address, size);
}

int bdev_discard(dev_t dev, off_t position, off_t length)
{
    return call(block_switch, &bdevsw::discard, ENXIO, dev, position, length);
}

int bdev_size(dev_t dev) { return call(block_switch, &bdevsw::psize, -1, dev); }
// Splits one word in two: flags of 0x102 give 0x100 here and type 2, a disk, from bdev_type(). A
// missing driver reads as 0, which is also DEVSW_TYPE_OTHER.
int bdev_flags(dev_t dev) { return flags_of(bdevsw_lookup(dev)) & ~DEVSW_TYPE_MASK; }
int bdev_type(dev_t dev) { return flags_of(bdevsw_lookup(dev)) & DEVSW_TYPE_MASK; }
void bdev_detached(dev_t dev) { note_detached(bdevsw_lookup(dev), dev); }

bool bdev_present(dev_t dev)
{
    const bdevsw* entry = bdevsw_lookup(dev);
    // Without devtounit there is no unit to ask about, so the driver's presence decides.
    if (!entry || !entry->devtounit)
        return entry != nullptr;
    const device_t unit = device_lookup(entry->driver, entry->devtounit(dev));
    return unit && device_is_active(unit);
}

int cdev_open(dev_t dev, int flags, int mode, lwp* l) { return char_switch.open(dev, flags, mode, l); }
int cdev_cancel(dev_t dev, int flags, int mode, lwp* l)
{
    return cancel(cdevsw_lookup(dev), dev, flags, mode, l);
}

int cdev_close(dev_t dev, int flags, int mode, lwp* l)
{
    return call(char_switch, &cdevsw::close, ENXIO, dev, flags, mode, l);
}

int cdev_read(dev_t dev, uio* uio, int ioflags)
{
    return call(char_switch, &cdevsw::read, ENXIO, dev, uio, ioflags);
}

int cdev_write(dev_t dev, uio* uio, int ioflags)
{
    return call(char_switch, &cdevsw::write, ENXIO, dev, uio, ioflags);
}

int cdev_ioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    return call(char_switch, &cdevsw::ioctl, ENXIO, dev, cmd, data, flags, l);
}

void cdev_stop(tty* tp, int rw)
{
    // The stop slot takes a tty rather than a device number, so call() cannot serve it.
    const cdevsw* entry = cdevsw_lookup(tp->dev);
    if (entry && entry->stop)
        entry->stop(tp, rw);
}

int cdev_poll(dev_t dev, int events, lwp* l)
{
    // The result is a set of events, not an error number, so a missing driver is reported as
    // POLLERR.
    return call(char_switch, &cdevsw::poll, POLLERR, dev, events, l);
}

paddr_t cdev_mmap(dev_t dev, off_t offset, int protection)
{
    return call(char_switch, &cdevsw::mmap, DEVSW_NO_PAGE, dev, offset, protection);
}

int cdev_discard(dev_t dev, off_t position, off_t length)
{
    return call(char_switch, &cdevsw::discard, ENXIO, dev, position, length);
}

tty* cdev_tty(dev_t dev) { return call(char_switch, &cdevsw::tty, nullptr, dev); }
int cdev_kqfilter(dev_t dev, struct knote* kn)
{
    return call(char_switch, &cdevsw::kqfilter, ENXIO, dev, kn);
}
int cdev_flags(dev_t dev) { return flags_of(cdevsw_lookup(dev)) & ~DEVSW_TYPE_MASK; }
int cdev_type(dev_t dev) { return flags_of(cdevsw_lookup(dev)) & DEVSW_TYPE_MASK; }
void cdev_detached(dev_t dev) { note_detached(cdevsw_lookup(dev), dev); }
