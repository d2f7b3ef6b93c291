/*
 * Gathers keyboards, mice, bells and other multiplexers into one source, so that a single reader
 * or display serves them all. Opening a multiplexer lends the reader's queue down the tree through
 * each member's mux_open, and closing it takes the queue back through mux_close. Requests and
 * display changes go down the same tree, and ask_members() folds the members' answers into one. A
 * multiplexer offers the same operations as its members, which is how it can be a member itself.
 * Since an open may sleep, member_changes tells a walk of the list that it has gone stale.
 */
#include "dev/wscons/mux.h"

#include "abi/wskbd.h"
#include "abi/wsmouse.h"
#include "kern/alloc/kmem.h"
#include "kern/device/autoconf.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"

// Opening, closing and requests descend through nested multiplexers on the kernel's stack.
static constexpr int MAX_NESTING = 16;

// Indexed by unit and filled by wsmux_getmux(). An entry once set is not cleared, so the pointers
// it hands out stay good.
static wsmux_state* wsmuxdevs[WSMUX_COUNT];

// Calls an operation of every member that has it. 0 if any agrees; otherwise the last answer, or `nobody` if
// there was none.
template <typename Operation, typename... Args>
static int ask_members(wsmux_state* mux, int nobody, Operation input_source_ops::*operation, Args... args)
{
    // With members that answer EINVAL, 0 and EPASSON in turn, the result is 0, as one agreed. With
    // EINVAL and then EPASSON it is EPASSON. Members that lack the operation do not count as
    // having answered.
    int result = nobody;
    bool agreed = false;
    for (input_source* member : mux->members) {
        if (const Operation call = member->ops->*operation) {
            result = call(member->dev, args...);
            agreed |= result == 0;
        }
    }
    return agreed ? 0 : result;
}

// Any source

int input_source_open(input_source* source, lwp* l)
{
    // A source is busy if its own queue has a ring, or if it uses any queue at all, which includes
    // one lent by a multiplexer above it.
    if (source->own_queue.ring || source->queue)
        return EBUSY;
    wsevent_init(&source->own_queue, l->process);
    const int error = source->ops->mux_open(source, &source->own_queue);
    // The queue is given up only if the source does not hold it; otherwise source->queue would
    // point at a queue that is gone, and an interrupt could still put events there.
    if (error && !source->opened_directly())
        wsevent_fini(&source->own_queue);
    return error;
}

int input_source_close(input_source* source)
{
    // False also for a source that was opened for requests only, and for a member on a borrowed
    // queue. Closing those must not end the reader's queue.
    if (source && source->opened_directly()) {
        // The source lets go of the queue first; only then may its ring be released.
        source->ops->mux_close(source);
        wsevent_fini(&source->own_queue);
    }
    return 0;
}

// A member that was opened by itself is none of the multiplexer's business.
static void close_member(input_source* member)
{
    if (member->queue && !member->opened_directly())
        member->ops->mux_close(member);
}

// Membership

static void unlink(input_source* source)
{
    // Clearing the parent makes the source free to join another multiplexer. The count rises here
    // as well as on joining, so a member that leaves and returns still shows as a change, though
    // the list looks the same.
    wsmux_state* mux = std::exchange(source->parent, nullptr);
    mux->members.remove(source);
    mux->member_changes++;
}

// Gives a new member the multiplexer's display and then the keyboard layout last set through it,
// so that a keyboard plugged in later types like the others. A layout of 0 means that none was
// set. The answer to the layout request is ignored, as a member that is no keyboard may refuse it.
static int connect_to_display(wsmux_state* mux, input_source* source)
{
    const int error = source->ops->set_display(source->dev, mux);
    if (error && error != EBUSY) // which is how the console keyboard answers
        return error;
    if (uint32_t layout = mux->layout)
        source->ops->ioctl(source->dev, KBDIOC_SET_LAYOUT, &layout, FWRITE, nullptr);
    return 0;
}

int wsmux_attach_sc(wsmux_state* mux, input_source* source)
{
    if (!mux)
        return EINVAL;
    // The member is linked and counted before any of its operations run, so a walk in
    // open_members() that is asleep meanwhile sees the change and starts again.
    source->parent = mux;
    mux->members.push_back(source);
    mux->member_changes++;

    int error = mux->display && source->ops->set_display ? connect_to_display(mux, source) : 0;
    if (mux->queue)
        error = source->ops->mux_open(source, mux->queue);
    // The operations above may sleep, and the source may have been detached by then. Unlinking it
    // a second time would follow a null parent or take it from another multiplexer's list.
    if (error && source->parent == mux)
        unlink(source);
    return error;
}

// The source must have a parent. The order matters: the queue goes back first, then the display,
// and unlinking comes last because it clears the parent that the display test reads.
void wsmux_detach_sc(input_source* source)
{
    close_member(source);
    if (source->parent->display && source->ops->set_display)
        source->ops->set_display(source->dev, nullptr);
    unlink(source);
}

int wsmux_add_source(wsmux_state* mux, input_source* source)
{
    if (!source)
        return ENXIO;
    return source->parent || source->queue ? EBUSY : wsmux_attach_sc(mux, source);
}

// How many levels of multiplexers begin at this source.
static int height(const input_source* source)
{
    // The type is what makes the cast below valid: only a record with WSMUX_MUX is a wsmux_state.
    if (source->ops->type != WSMUX_MUX)
        return 0;
    int below = 0;
    for (const input_source* member : static_cast<const wsmux_state*>(source)->members)
        below = max(below, height(member));
    return below + 1;
}

static int wsmux_add_mux(int unit, wsmux_state* mux)
{
    wsmux_state* inner = wsmux_getmux(unit);
    // What passes this test has no parent, so it is the top of its own tree, and only the levels
    // below it have to be counted.
    if (inner->parent || inner->queue)
        return EBUSY;
    // Counts the longest chain that would result: the levels from the inner multiplexer down, plus
    // one for each from `mux` up. An inner one that holds only mice has height 1; put into a
    // multiplexer that stands alone, it makes 2. Meeting `inner` on the way up means that it would
    // contain itself, and the recursive walks would never end.
    int levels = height(inner);
    for (const wsmux_state* outer = mux; outer; outer = outer->parent)
        if (outer == inner || ++levels > MAX_NESTING)
            return EINVAL;
    return wsmux_attach_sc(mux, inner);
}

int wsbell_add_mux(int unit, wsmux_state* mux)
{
    return wsmux_add_source(mux, device_private<input_source>(device_find_by_driver_unit("wsbell", unit)));
}

int wsbelldevprint(void*, const char* parent_name)
{
    // Autoconfiguration passes the parent's name only when no driver took the device, so a bell
    // that attaches prints nothing here.
    if (parent_name)
        aprint_normal("wsbell at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

static int add_member(wsmux_state* mux, const wsmux_member* member)
{
    switch (member->type) {
    case WSMUX_MOUSE:
        return wsmouse_add_mux(member->unit, mux);
    case WSMUX_KBD:
        return wskbd_add_mux(member->unit, mux);
    case WSMUX_MUX:
        return wsmux_add_mux(member->unit, mux);
    case WSMUX_BELL:
        return wsbell_add_mux(member->unit, mux);
    default:
        return EINVAL;
    }
}

static int remove_member(wsmux_state* mux, const wsmux_member* wanted)
{
    // Both type and unit must match, as a keyboard and a mouse may both have unit 0.
    input_source* found = mux->members.find([wanted](const input_source* member) {
        return member->ops->type == wanted->type && device_unit(member->dev) == wanted->unit;
    });
    if (!found)
        return EINVAL;
    wsmux_detach_sc(found);
    return 0;
}

static int list_members(const wsmux_state* mux, wsmux_member_list* list)
{
    // The count is that of the entries filled in. Members beyond WSMUX_MAX_LISTED are left out
    // without an error.
    list->count = 0;
    for (const input_source* member : mux->members)
        if (list->count < WSMUX_MAX_LISTED)
            list->members[list->count++] = {member->ops->type, device_unit(member->dev)};
    return 0;
}

// Requests

template <typename Record>
static int inject(wsmux_state* mux, const void* data)
{
    // The two record types differ in layout, so type and value are taken out by name rather than
    // copied whole. With no reader the event is dropped, and the request still succeeds.
    const auto* record = static_cast<const Record*>(data);
    const wsevent event = {record->type, record->value};
    return mux->queue ? wsevent_inject(mux->queue, &event, 1) : 0;
}

static int pass_to_members(wsmux_state* mux, ioctl_word cmd, void* data, int flags, lwp* l)
{
    // Without a reader or a display nobody is using the members, so requests to them are refused.
    if (!mux->queue && !mux->display)
        return EACCES;
    TRY(ask_members(mux, 0, &input_source_ops::ioctl, cmd, data, flags, l));
    // Remembered only after a member has agreed, for connect_to_display() to repeat to later ones.
    // An empty multiplexer also yields 0 above, but there no keyboard has accepted the layout.
    if (cmd == KBDIOC_SET_LAYOUT && !mux->members.empty())
        mux->layout = *static_cast<uint32_t*>(data);
    return 0;
}

int wsmux_do_ioctl(device* dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    auto* mux = device_private<wsmux_state>(dev);
    switch (cmd) {
    case MUXIOC_INJECT_EVENT:
        return inject<wsevent_record>(mux, data);
    case MUXIOC_INJECT_EVENT_OLD:
        return inject<wsevent_record50>(mux, data);
    case MUXIOC_ADD_DEVICE:
        return add_member(mux, static_cast<wsmux_member*>(data));
    case MUXIOC_REMOVE_DEVICE:
        return remove_member(mux, static_cast<wsmux_member*>(data));
    case MUXIOC_LIST_DEVICES:
        return list_members(mux, static_cast<wsmux_member_list*>(data));
    case KBDIOC_SET_VERSION:
    case MSIOC_SET_VERSION:
    case MUXIOC_SET_VERSION:
        return wsevent_setversion(mux->own_open_queue(), *static_cast<int*>(data));
    default:
        // The queue gets the first look. Only a request that it does not know, answered with
        // EPASSON, goes on to the members.
        const int error = wsevent_ioctl(mux->own_open_queue(), cmd, data);
        return error != EPASSON ? error : pass_to_members(mux, cmd, data, flags, l);
    }
}

int wsmux_do_displayioctl(device* dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    return ask_members(device_private<wsmux_state>(dev), EPASSON, &input_source_ops::display_ioctl, cmd, data,
                       flags, l);
}

// A multiplexer as a source

int wsmux_set_display(wsmux_state* mux, device* display)
{
    // The display must be stored before the members are asked: each is handed this multiplexer and
    // reads the display from it, as wsmux_evsrc_set_display() does.
    device* const old = std::exchange(mux->display, display);
    if (display)
        aprint_verbose_dev(mux->dev, "connecting to %s\n", device_xname(display));
    const int error = ask_members(mux, 0, &input_source_ops::set_display, display ? mux : nullptr);
    if (!display && old)
        aprint_verbose("%s: disconnecting from %s\n", device_xname(mux->dev), device_xname(old));
    return error;
}

// Connecting fails with EBUSY if there is a display already; disconnecting fails with ENXIO if
// there is none.
static int wsmux_evsrc_set_display(device* dev, input_source* from)
{
    auto* mux = device_private<wsmux_state>(dev);
    device* const wanted = from ? from->display : nullptr;
    if (wanted && mux->display)
        return EBUSY;
    return wanted || mux->display ? wsmux_set_display(mux, wanted) : ENXIO;
}

// Opens each member not yet open; a member that cannot be opened just stays closed. True if the members
// changed meanwhile: an open may sleep, and the member that it was for may have moved to another list, so
// the walk must start again.
static bool open_members(wsmux_state* mux, wsevent_queue* queue)
{
    const unsigned changes = mux->member_changes;
    for (input_source* member : mux->members) {
        if (mux->queue != queue) // closed meanwhile
            return false;
        // Either opened by itself, which is left alone, or opened by an earlier round of this
        // walk.
        if (member->queue)
            continue;
        member->ops->mux_open(member, queue);
        if (mux->member_changes != changes)
            return true;
    }
    return false;
}

static int wsmux_mux_open(input_source* source, wsevent_queue* queue)
{
    if (source->queue)
        return EBUSY;
    auto* mux = static_cast<wsmux_state*>(source);
    // Set before the members are opened, because open_members() compares it after each sleep to
    // learn whether a close came in between.
    source->queue = queue;
    while (open_members(mux, queue))
        continue;
    return 0;
}

static int wsmux_mux_close(input_source* source)
{
    // Cleared first, so that an open still walking the members stops instead of lending the queue
    // out again.
    source->queue = nullptr;
    for (input_source* member : static_cast<wsmux_state*>(source)->members)
        close_member(member);
    return 0;
}

static constexpr input_source_ops wsmux_srcops = {
    .type = WSMUX_MUX,
    .mux_open = wsmux_mux_open,
    .mux_close = wsmux_mux_close,
    .ioctl = wsmux_do_ioctl,
    .display_ioctl = wsmux_do_displayioctl,
    .set_display = wsmux_evsrc_set_display,
};

// Its device record gives it a name and a unit, and is in no tree.
wsmux_state* wsmux_create(const char* name, int unit)
{
    auto* mux = kmem_new<wsmux_state>();
    mux->ops = &wsmux_srcops;
    mux->dev = kmem_new<device>();
    snprintf(mux->dev->xname, sizeof mux->dev->xname, "%s%d", name, unit);
    mux->dev->unit = unit;
    // Lets device_private() lead from the device back to the multiplexer, which is how the request
    // functions find it.
    mux->dev->private_record = mux;
    return mux;
}

wsmux_state* wsmux_getmux(int number)
{
    static mutex creation_lock;
    // Made unsigned before the remainder, so that any number, even a negative one, gives a valid
    // index.
    const unsigned unit = unsigned(number) % WSMUX_COUNT;
    // Without the lock, two first users could each create the unit, and one would keep a
    // multiplexer that is not in the table.
    mutex_guard held(creation_lock);
    if (!wsmuxdevs[unit])
        wsmuxdevs[unit] = wsmux_create("wsmux", unit);
    return wsmuxdevs[unit];
}

// The device nodes

void wsmuxattach(int) {}

static wsmux_state* mux_of(dev_t dev) { return wsmux_getmux(minor(dev)); }
static bool is_control(dev_t dev) { return minor(dev) & WSMUX_CONTROL_MINOR; }
// Null for a control node even while the multiplexer is open, so that such a node never reaches
// the reader's events.
static wsevent_queue* queue_of(dev_t dev) { return is_control(dev) ? nullptr : mux_of(dev)->queue; }

static int wsmuxopen(dev_t dev, int flags, int, lwp* l)
{
    wsmux_state* mux = mux_of(dev);
    if (is_control(dev))
        return flags & FREAD ? EINVAL : 0;
    if ((flags & (FREAD | FWRITE)) == FWRITE)
        return 0; // for requests only
    // A reader of its own takes the multiplexer out of the one above, whose queue it may be using;
    // the open would then fail with EBUSY. Closing does not put it back.
    if (mux->parent)
        wsmux_detach_sc(mux);
    return input_source_open(mux, l);
}

static int wsmuxclose(dev_t dev, int, int, lwp*)
{
    return is_control(dev) ? 0 : input_source_close(mux_of(dev));
}

static int wsmuxread(dev_t dev, uio* io, int ioflags)
{
    wsevent_queue* queue = queue_of(dev);
    return queue ? wsevent_read(queue, io, ioflags) : EINVAL;
}

static int wsmuxioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    return wsmux_do_ioctl(mux_of(dev)->dev, cmd, data, flags, l);
}

static int wsmuxpoll(dev_t dev, int events, lwp* l)
{
    wsevent_queue* queue = queue_of(dev);
    // With no queue, a control node reports nothing ready, while an ordinary node reports a
    // hangup.
    return queue ? wsevent_poll(queue, events, l) : is_control(dev) ? 0 : POLLHUP;
}

static int wsmuxkqfilter(dev_t dev, struct knote* kn)
{
    wsevent_queue* queue = queue_of(dev);
    return queue ? wsevent_kqfilter(queue, kn) : EPERM;
}

extern const cdevsw wsmux_cdevsw = {
    .open = wsmuxopen,
    .close = wsmuxclose,
    .read = wsmuxread,
    .ioctl = wsmuxioctl,
    .poll = wsmuxpoll,
    .kqfilter = wsmuxkqfilter,
};
