/*
 * Keeps the list of registered event counters and copies it to user space through a sysctl node.
 * Every attach path ends in evcnt_attach_static(), and one lock covers both the list and the count
 * of removals. evcnt_init() sets up that lock, so it has to run before any other attach or detach.
 * A reader lets go of the lock for each copyout and starts over if a removal happened meanwhile.
 */
#include "kern/log/evcnt.h"

#include "kern/alloc/kmem.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

evcnt_list allevents{};

static mutex evcnt_lock;
static unsigned evcnt_generation; // counts removals, for the walker that lets go of the lock

void evcnt_attach_static(evcnt* ev)
{
    // Lengths are capped at 255 to fit their uint8_t fields; fill_record() cuts longer strings to
    // match.
    ev->group_length = strnlen(ev->group, UINT8_MAX);
    ev->name_length = strnlen(ev->name, UINT8_MAX);
    mutex_guard held(evcnt_lock);
    allevents.push_back(ev);
}

void evcnt_init()
{
    mutex_init(&evcnt_lock, MUTEX_DEFAULT, IPL_NONE);
    for (evcnt* ev : link_set_evcnts())
        evcnt_attach_static(ev);
}

// Leaves `count` as it finds it, where evcnt_attach_dynamic() resets the whole counter first.
void evcnt_attach_dynamic_nozero(evcnt* ev, int type, const evcnt* parent, const char* group,
                                 const char* name)
{
    ev->type = type;
    ev->parent = parent;
    ev->group = group;
    ev->name = name;
    evcnt_attach_static(ev);
}

void evcnt_attach_dynamic(evcnt* ev, int type, const evcnt* parent, const char* group, const char* name)
{
    *ev = {};
    evcnt_attach_dynamic_nozero(ev, type, parent, group, name);
}

void evcnt_detach(evcnt* ev)
{
    mutex_guard held(evcnt_lock);
    allevents.remove(ev);
    evcnt_generation++;
}

static constexpr size_t RECORD_HEADER = offsetof(evcnt_sysctl_record, strings);

// Both terminators count: a group of 3 and a name of 5 characters take the header plus 10 bytes.
static constexpr size_t record_size(size_t group_length, size_t name_length)
{
    return RECORD_HEADER + group_length + 1 + name_length + 1;
}

static void fill_record(evcnt_sysctl_record* record, const evcnt* ev, size_t stride, bool expose)
{
    record->count = ev->count;
    record->id = sysctl_export_address(ev, expose);
    record->parent_id = sysctl_export_address(ev->parent, expose);
    record->type = ev->type;
    record->group_length = ev->group_length;
    record->name_length = ev->name_length;
    record->units = stride / EVCNT_RECORD_UNIT;
    strlcpy(record->strings, ev->group, ev->group_length + 1);
    strlcpy(record->strings + ev->group_length + 1, ev->name, ev->name_length + 1);
}

// One pass over the list. EAGAIN if a counter was removed while the lock was let go.
static int export_counters(const sysctl_request& rq, evcnt_sysctl_record* record, size_t* needed)
{
    const int type = rq.name[0], counts = rq.name[1];
    const bool expose = get_expose_address(curproc());
    const size_t room = rq.oldp ? *rq.oldlenp : 0;

    *needed = 0;
    mutex_guard held(evcnt_lock);
    const unsigned generation = evcnt_generation;
    for (const evcnt* ev : allevents) {
        if ((type != EVCNT_TYPE_ANY && ev->type != type) ||
            (counts == KERN_EVCNT_COUNT_NONZERO && !ev->count))
            continue;
        const size_t size = record_size(ev->group_length, ev->name_length);
        const size_t stride = roundup(size, EVCNT_RECORD_UNIT);
        // The total grows even for a record that does not fit, so nothing after it is written
        // either. With room for 100 and strides of 40, records land at 0 and 40, and the third
        // only raises the total to 120.
        const size_t offset = std::exchange(*needed, *needed + stride);
        if (*needed > room)
            continue;
        fill_record(record, ev, stride, expose);
        {
            mutex_released unlocked(evcnt_lock);
            TRY(sysctl_copyout(rq.l, record, static_cast<char*>(rq.oldp) + offset, size));
        }
        // A removed `ev` may be gone, so this test must precede the step to its successor.
        // Additions go to the tail and need no restart.
        if (evcnt_generation != generation)
            return EAGAIN;
    }
    return 0;
}

static int sysctl_doevcnt(const sysctl_request& rq)
{
    constexpr int MOST_PASSES = 100;
    constexpr size_t SLACK = 1024; // for counters that appear between the size query and the real call

    if (rq.is_query())
        return sysctl_query(rq);
    if (rq.namelen != 2 || rq.name[0] < EVCNT_TYPE_ANY || rq.name[0] > EVCNT_TYPE_TRAP ||
        (rq.name[1] != KERN_EVCNT_COUNT_ANY && rq.name[1] != KERN_EVCNT_COUNT_NONZERO))
        return EINVAL;

    sysctl_unlocked unlocked;
    // Sized for the longest strings, and allocated before the spell under the lock.
    kmem_buffer record(record_size(UINT8_MAX, UINT8_MAX));
    size_t needed;
    int error = EAGAIN;
    // Only EAGAIN repeats the pass; a failed copyout ends the loop, and after 100 passes EAGAIN
    // goes to the caller.
    for (int pass = 0; pass < MOST_PASSES && error == EAGAIN; pass++)
        error = export_counters(rq, reinterpret_cast<evcnt_sysctl_record*>(record.data()), &needed);
    *rq.oldlenp = rq.oldp ? needed : needed + SLACK;
    return error;
}

SYSCTL_SETUP(sysctl_evcnt_setup)
{
    sysctl_dir(log, {CTL_KERN})
        .computed("evcnt", "Kernel evcnt information", sysctl_doevcnt, {.number = KERN_EVCNT});
}
