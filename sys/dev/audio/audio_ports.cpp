// The mixer device: the driver's controls passed straight through, and the controls found at attach that
// stand behind the portable settings (ports, gains, balance, monitor gain). Processes that asked are told of
// every change with SIGIO.
#include <span>

#include "dev/audio/audio_private.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/signal/signal.h"
#include "lib/string.h"

// Presents a driver's mixer controls both raw, through mixer_ioctl, and as portable settings,
// through audio_hw_setinfo and the volume routines. mixer_init must run first: it walks the
// driver's controls by index and records in two port sets, inports and outports, which control
// selects a port, which sets each port's level and which is the master. The gain and port routines
// then work from those stored indexes, with MIXER_NONE standing for a control that was not found.
// Successful changes of port or gain go through mixer_signal to the processes in the listener
// list. The mixer_state array, sized at init, holds control values across a suspend and answers
// reads while the hardware is inactive.
static constexpr int MAX_PORTS = 4;
static constexpr int ASYNC_GROWTH = 4;
static constexpr uint8_t DEFAULT_LEVEL = 127;
static constexpr uint32_t CENTRE = AUDIO_MID_BALANCE, RIGHT = AUDIO_RIGHT_BALANCE;

struct port_name {
    const char* name;
    uint32_t bit;
};
// These tables tie the member names a driver uses in its selector to the portable port bits. Their
// row order also decides the order in which ports enter a port set.
static constexpr port_name otable[] = {
    {"speaker", AUDIO_SPEAKER}, {"headphones", AUDIO_HEADPHONE}, {"line", AUDIO_LINE_OUT}};
static constexpr port_name itable[] = {{"mic", AUDIO_MICROPHONE}, {"line", AUDIO_LINE_IN}, {"cd", AUDIO_CD}};

// The comparison is bounded by the size of a mixer name, so a label that fills its whole field
// without a terminating null is not read past its end.
static bool named(const char* label, const char* name)
{
    return strncmp(label, name, MIXER_NAME_LENGTH) == 0;
}

// A nonzero result is what ends each enumeration here, so a driver without this hook looks like a
// mixer with no controls.
[[nodiscard]] static int query_devinfo(audio_device_state* sc, mixer_device_info* info)
{
    return sc->hw_if->query_devinfo ? sc->hw_if->query_devinfo(sc->hw_hdl, info) : ENXIO;
}

// The index of the control of that name in that class, or -1.
static int au_portof(audio_device_state* sc, const char* name, int mixer_class)
{
    // A descriptor of its own is used because au_setup_ports calls this while still reading the
    // members of the one it was given.
    auto* info = kmem_new<mixer_device_info>();
    int found = MIXER_NONE;
    for (int index = 0;; index++) {
        // Cleared on each round so that nothing from the previous control survives in fields the
        // driver leaves alone.
        zero(*info);
        info->index = index;
        if (query_devinfo(sc, info))
            break;
        if (info->mixer_class == mixer_class && named(info->label.name, name)) {
            found = index;
            break;
        }
    }
    kmem_delete(info);
    return found;
}

// Adds to the port set each selector member whose name is in the table, along with the control of
// the same name and class that sets its level. Members with unknown names are left out, so their
// values are never offered as ports.
static void au_setup_ports(audio_device_state* sc, audio_port_set* ports, const mixer_device_info* info,
                           std::span<const port_name> table)
{
    ports->index = info->index;
    if (info->type != MIXER_ENUM && info->type != MIXER_SET)
        return;
    const bool isenum = info->type == MIXER_ENUM;
    ports->isenum = isenum;
    // The count comes from the driver, so it is capped at the size of the member array before
    // being used as a bound.
    const int members = min(int(info->un.e.num_mem), int(MIXER_MEMBERS));
    for (const port_name& row : table) {
        // The MAX_PORTS test keeps nports a valid index for aumask, misel and miport, which are
        // filled in parallel; ports beyond the limit are dropped.
        for (int m = 0; m < members && ports->nports < MAX_PORTS; m++) {
            const mixer_member& member = info->un.e.member[m];
            if (!named(member.name, row.name))
                continue;
            const int i = ports->nports++;
            ports->allports |= row.bit;
            ports->aumask[i] = row.bit;
            // For an enum this value is compared with un.ord; for a set it is used as mask bits.
            ports->misel[i] = member.value;
            ports->miport[i] = au_portof(sc, member.name, info->mixer_class);
            // A set is dual when its enum selector has a "mixerout" choice and at least one port
            // has its own level control. A port can then be reached through the mixer as well as
            // directly. Since mixerout is tested here, find_mixerout has to run before this
            // function.
            if (isenum && ports->mixerout != MIXER_NONE && ports->miport[i] != MIXER_NONE)
                ports->isdual = true;
        }
    }
}

static void clear_port_set(audio_port_set* ports)
{
    zero(*ports);
    // Zero is a valid control index, so after the zeroing these fields need an explicit value for
    // "none".
    ports->index = ports->master = ports->mixerout = ports->cur_port = MIXER_NONE;
}

// Remembers the selector value that routes the mixer's output. It is called only for inports, so
// outports never becomes dual.
static void find_mixerout(audio_port_set* ports, const mixer_device_info* info)
{
    if (info->type != MIXER_ENUM)
        return;
    for (int m = 0; m < min(int(info->un.e.num_mem), int(MIXER_MEMBERS)); m++)
        if (named(info->un.e.member[m].name, "mixerout"))
            ports->mixerout = info->un.e.member[m].value;
}

void mixer_init(audio_device_state* sc)
{
    clear_port_set(&sc->inports);
    clear_port_set(&sc->outports);
    sc->monitor_port = MIXER_NONE;
    int iclass = MIXER_NONE, mclass = MIXER_NONE, oclass = MIXER_NONE, rclass = MIXER_NONE;
    auto* info = kmem_new<mixer_device_info>();
    mutex_guard held(sc->lock);

    int count = 0;
    // The first pass finds the classes and counts the controls. Controls name their class by its
    // index and may be listed before it, so they can be sorted only once all the class indexes are
    // known.
    for (;; count++) {
        zero(*info);
        info->index = count;
        if (query_devinfo(sc, info))
            break;
        if (info->type != MIXER_CLASS)
            continue;
        if (named(info->label.name, "inputs"))
            iclass = count;
        else if (named(info->label.name, "monitor"))
            mclass = count;
        else if (named(info->label.name, "outputs"))
            oclass = count;
        else if (named(info->label.name, "record"))
            rclass = count;
    }
    sc->mixer_state_count = count;
    // The extra element keeps the allocation from being empty when the driver reports no controls.
    sc->mixer_state = kmem_new_array<mixer_control>(size_t(count) + 1);
    memset(sc->mixer_state, 0, sizeof(mixer_control) * (size_t(count) + 1));

    bool record_master = false, record_source = false;
    for (int index = 0; index < count; index++) {
        zero(*info);
        info->index = index;
        if (query_devinfo(sc, info) || info->type == MIXER_CLASS)
            continue;
        const char* name = info->label.name;
        const int cls = info->mixer_class;
        // The test against MIXER_NONE matters because iclass is itself MIXER_NONE when there is no
        // such class; without it, a control that belongs to no class would match. The other
        // branches repeat it for the same reason.
        if (cls != MIXER_NONE && cls == iclass) {
            // A level control in the record class takes precedence over this one in either order:
            // found earlier, its flag stops this assignment, and found later, it overwrites the
            // index.
            if (named(name, "master") && !record_master)
                sc->inports.master = index;
            if (named(name, "source") && !record_source) {
                find_mixerout(&sc->inports, info);
                au_setup_ports(sc, &sc->inports, info, itable);
            }
            if (named(name, "dac") && sc->outports.master == MIXER_NONE)
                sc->outports.master = index;
        } else if (cls != MIXER_NONE && cls == mclass) {
            if (named(name, "monitor"))
                sc->monitor_port = index;
        } else if (cls != MIXER_NONE && cls == oclass) {
            if (named(name, "master"))
                sc->outports.master = index;
            if (named(name, "select"))
                au_setup_ports(sc, &sc->outports, info, otable);
        } else if (cls != MIXER_NONE && cls == rclass) {
            if (named(name, "master") || named(name, "record") || named(name, "volume")) {
                sc->inports.master = index;
                record_master = true;
            }
            if (named(name, "source")) {
                find_mixerout(&sc->inports, info);
                au_setup_ports(sc, &sc->inports, info, itable);
                record_source = true;
            }
        }
    }
    kmem_delete(info);
}

// Signals.

void mixer_signal(audio_device_state* sc)
{
    // au_set_port and au_set_gain get here with the device lock held, so proc_lock is taken inside
    // it; taking the two the other way round elsewhere could deadlock.
    mutex_guard held(proc_lock);
    // A listener that exited is told nothing: its pid may have gone to another process since.
    for (int i = 0; i < sc->async_count; i++)
        if (proc* p = proc_find_marked(sc->async_listeners[i].owner))
            psignal(p, SIGIO);
}

static void mixer_async_add(audio_device_state* sc, proc_mark owner, const audio_file* file)
{
    // An entry is a pair of process and file, so asking twice through one file adds nothing, while
    // a process that asks through two files is listed, and signalled, twice.
    for (int i = 0; i < sc->async_count; i++)
        if (sc->async_listeners[i].owner == owner && sc->async_listeners[i].file == file)
            return;
    // The array grows in steps of ASYNC_GROWTH: from 0 to 4 on the first listener, then to 8 on
    // the fifth.
    if (sc->async_count == sc->async_capacity) {
        const int capacity = sc->async_capacity + ASYNC_GROWTH;
        auto* grown = kmem_new_array<mixer_listener>(size_t(capacity));
        if (sc->async_listeners) {
            memcpy(grown, sc->async_listeners, sizeof(mixer_listener) * size_t(sc->async_count));
            // The size passed must be the capacity that was allocated, not the number of entries
            // in use.
            kmem_delete_array(sc->async_listeners, size_t(sc->async_capacity));
        }
        sc->async_listeners = grown;
        sc->async_capacity = capacity;
    }
    sc->async_listeners[sc->async_count++] = {owner, file};
}

// Frees the whole list and resets it to the empty state that mixer_async_add can grow again. It
// accepts a list that was never allocated.
void mixer_async_free(audio_device_state* sc)
{
    if (sc->async_listeners)
        kmem_delete_array(sc->async_listeners, size_t(sc->async_capacity));
    sc->async_listeners = nullptr;
    sc->async_capacity = sc->async_count = 0;
}

// Removes the listeners that match: the last one takes each one's place.
template <typename Matches>
static void mixer_async_remove_if(audio_device_state* sc, Matches matches)
{
    for (int i = 0; i < sc->async_count;) {
        // The index stays put after a removal, because the entry moved in from the end has not
        // been tested yet. With A, B, C where A and C match, C replaces A, is tested at index 0
        // and goes too, leaving B.
        if (matches(sc->async_listeners[i]))
            sc->async_listeners[i] = sc->async_listeners[--sc->async_count];
        else
            i++;
    }
    if (sc->async_count == 0)
        mixer_async_free(sc);
}

// Drops a file's entries whichever process made them, so that the list does not keep a pointer to
// a file that is going away.
void mixer_async_forget(audio_device_state* sc, const audio_file* file)
{
    mixer_async_remove_if(sc, [file](const mixer_listener& listener) { return listener.file == file; });
}

// The requests.

int mixer_ioctl(audio_device_state* sc, const audio_file* file, unsigned long cmd, void* addr, int flag,
                lwp* l)
{
    // Every request but a read is reported as hardware activity. A read can do without it, since
    // it is answered from mixer_state when the hardware is inactive.
    if (cmd != MIXIOC_READ) {
        mutex_guard held(sc->lock);
        device_active(sc->dev, DEVACTIVE_HARDWARE);
    }
    switch (cmd) {
    case AUIOC_ASYNC: {
        TRY(audio_exlock_enter(sc));
        const proc_mark caller = proc_mark_of(curproc());
        // Turning notification off removes all entries of the calling process, including those it
        // made through other files; turning it on adds just this file.
        if (*static_cast<int*>(addr))
            mixer_async_add(sc, caller, file);
        else
            mixer_async_remove_if(
                sc, [caller](const mixer_listener& listener) { return listener.owner == caller; });
        audio_exlock_exit(sc);
        return 0;
    }
    case AUIOC_GET_DEVICE:
        return sc->hw_if->getdev(sc->hw_hdl, static_cast<audio_device_names*>(addr));
    case MIXIOC_DEVICE_INFO: {
        auto* info = static_cast<mixer_device_info*>(addr);
        // The step is cleared first, so a driver that does not fill it in reports 0 and not
        // whatever the caller passed.
        info->un.v.delta = 0;
        if (info->index < 0)
            return ENXIO;
        mutex_guard held(sc->lock);
        return query_devinfo(sc, info);
    }
    case MIXIOC_READ: {
        auto* control = static_cast<mixer_control*>(addr);
        TRY(audio_exlock_mutex_enter(sc));
        int error;
        // With the hardware inactive the answer is the copy in mixer_state. The index comes from
        // the caller, so it is checked against the count before it reaches the array.
        if (device_is_active(sc->hw_dev)) {
            error = sc->hw_if->get_port ? sc->hw_if->get_port(sc->hw_hdl, control) : ENXIO;
        } else if (control->dev < 0 || control->dev >= sc->mixer_state_count) {
            error = ENXIO;
        } else {
            *control = sc->mixer_state[control->dev];
            error = 0;
        }
        audio_exlock_mutex_exit(sc);
        return error;
    }
    case MIXIOC_WRITE: {
        auto* control = static_cast<mixer_control*>(addr);
        TRY(audio_exlock_mutex_enter(sc));
        int error = sc->hw_if->set_port ? sc->hw_if->set_port(sc->hw_hdl, control) : ENXIO;
        // Some drivers gather settings and apply them on commit. Listeners are told only when both
        // the write and the commit succeed.
        if (!error && sc->hw_if->commit_settings)
            error = sc->hw_if->commit_settings(sc->hw_hdl);
        audio_exlock_mutex_exit(sc);
        if (!error)
            mixer_signal(sc);
        return error;
    }
    default:
        if (!sc->hw_if->dev_ioctl)
            return EINVAL;
        mutex_guard held(sc->lock);
        return sc->hw_if->dev_ioctl(sc->hw_hdl, cmd, addr, flag, l);
    }
}

// Ports, gains and balance; all with `lock` held.

[[nodiscard]] static int get_port(audio_device_state* sc, mixer_control* control)
{
    return sc->hw_if->get_port ? sc->hw_if->get_port(sc->hw_hdl, control) : ENXIO;
}

[[nodiscard]] static int set_port(audio_device_state* sc, mixer_control* control)
{
    return sc->hw_if->set_port ? sc->hw_if->set_port(sc->hw_hdl, control) : ENXIO;
}

// Reads the selector's present value. The type is filled in beforehand because it tells the driver
// which member of the union is wanted; callers must have checked that ports->index is not
// MIXER_NONE.
[[nodiscard]] static int read_selector(audio_device_state* sc, const audio_port_set* ports,
                                       mixer_control* control)
{
    zero(*control);
    control->dev = ports->index;
    control->type = ports->isenum ? MIXER_ENUM : MIXER_SET;
    return get_port(sc, control);
}

// Writes a stereo level, and if the driver refuses it, tries once more with one channel at the
// average: 200 and 100 become 150. The levels are narrowed to 8 bits, so callers must keep them
// within 0 to 255.
[[nodiscard]] static int au_set_lr_value(audio_device_state* sc, int index, int left, int right)
{
    mixer_control control = {};
    control.dev = index;
    control.type = MIXER_VALUE;
    control.un.value.num_channels = 2;
    control.un.value.level[0] = uint8_t(left);
    control.un.value.level[1] = uint8_t(right);
    if (set_port(sc, &control) == 0)
        return 0;
    control.un.value.num_channels = 1;
    control.un.value.level[0] = uint8_t((left + right) / 2);
    return set_port(sc, &control);
}

// Tries stereo first, then one channel whose level is reported for both sides. The outputs are
// written only on success, which lets au_get_gain keep its defaults when a read fails.
[[nodiscard]] static int au_get_lr_value(audio_device_state* sc, int index, int* left, int* right)
{
    mixer_control control = {};
    control.dev = index;
    control.type = MIXER_VALUE;
    control.un.value.num_channels = 2;
    if (get_port(sc, &control) == 0) {
        *left = control.un.value.level[0];
        *right = control.un.value.level[1];
        return 0;
    }
    control.un.value.num_channels = 1;
    TRY(get_port(sc, &control));
    *left = *right = control.un.value.level[0];
    return 0;
}

[[nodiscard]] static int au_set_port(audio_device_state* sc, audio_port_set* ports, uint32_t bits)
{
    bool remember = true;
    // Zero asks for no port. In a dual set with a current port this takes the mixer out of the
    // path: the selector is pointed straight at that port's own value, and the port is forgotten.
    // In other cases it succeeds without touching the hardware.
    if (bits == 0) {
        if (ports->nports == 0)
            return 0;
        if (!ports->isdual || ports->cur_port == MIXER_NONE)
            return 0;
        bits = ports->aumask[ports->cur_port];
        ports->cur_port = MIXER_NONE;
        remember = false;
    }
    if (ports->index == MIXER_NONE)
        return EINVAL;
    mixer_control control = {};
    control.dev = ports->index;
    if (ports->isenum) {
        // An enum holds one choice, so a request with more than one bit is refused: 6 & 5 is 4,
        // not zero, while 4 & 3 is 0.
        if (bits & (bits - 1))
            return EINVAL;
        int i = 0;
        while (i < ports->nports && ports->aumask[i] != bits)
            i++;
        if (i == ports->nports)
            return EINVAL;
        control.type = MIXER_ENUM;
        // In a dual set the selector goes to the mixer output, not to the port, so the hardware no
        // longer shows which port was meant. cur_port is the only record of it, and au_get_port
        // and the gain routines depend on it.
        if (ports->isdual && remember) {
            control.un.ord = ports->mixerout;
            ports->cur_port = i;
        } else {
            control.un.ord = ports->misel[i];
        }
    } else {
        control.type = MIXER_SET;
        int32_t mask = 0;
        // Requested bits that match no port are ignored as long as at least one does match; a
        // request matching none is refused, so it cannot clear the whole selection.
        for (int i = 0; i < ports->nports; i++)
            if (bits & ports->aumask[i])
                mask |= ports->misel[i];
        if (mask == 0)
            return EINVAL;
        control.un.mask = mask;
    }
    TRY(set_port(sc, &control));
    mixer_signal(sc);
    return 0;
}

// Returns the bits of the ports now selected, or 0 if there is no selector, it cannot be read, or
// its value matches no known port.
uint32_t au_get_port(audio_device_state* sc, audio_port_set* ports)
{
    mixer_control control;
    if (ports->index == MIXER_NONE || read_selector(sc, ports, &control))
        return 0;
    uint32_t bits = 0;
    if (ports->isenum) {
        if (ports->isdual && ports->cur_port != MIXER_NONE) {
            // cur_port holds only while the selector still points at the mixer output. If it has
            // moved, for example by a raw MIXIOC_WRITE, the remembered port is dropped and the
            // selector's own value decides.
            if (control.un.ord == ports->mixerout)
                return ports->aumask[ports->cur_port];
            ports->cur_port = MIXER_NONE;
        }
        for (int i = 0; i < ports->nports; i++)
            if (ports->misel[i] == control.un.ord)
                bits = ports->aumask[i];
    } else {
        for (int i = 0; i < ports->nports; i++)
            if (control.un.mask & ports->misel[i])
                bits |= ports->aumask[i];
    }
    return bits;
}

[[nodiscard]] static int au_set_gain(audio_device_state* sc, audio_port_set* ports, int gain, int balance)
{
    // The louder side keeps the full gain and the other is scaled down. With gain 200 and balance
    // at half of CENTRE, left stays 200 and right becomes 100; at balance 0 right is silent, and
    // at RIGHT left is.
    int left = gain, right = gain;
    if (balance < int(CENTRE))
        right = gain * balance / int(CENTRE);
    else if (balance > int(CENTRE))
        left = gain * (int(RIGHT) - balance) / int(CENTRE);
    auto master = [&] {
        return ports->master == MIXER_NONE ? 0 : au_set_lr_value(sc, ports->master, left, right);
    };

    int error;
    if (ports->index == MIXER_NONE) {
        error = master();
    } else if (ports->isenum && ports->isdual) {
        const int port = ports->cur_port;
        error = port != MIXER_NONE && ports->miport[port] != MIXER_NONE
                    ? au_set_lr_value(sc, ports->miport[port], left, right)
                    : master();
    } else {
        mixer_control control;
        TRY(read_selector(sc, ports, &control));
        if (ports->isenum) {
            int i = 0;
            while (i < ports->nports && ports->misel[i] != control.un.ord)
                i++;
            // The selector stands on something that is not a known port, so no level is changed,
            // nobody is signalled and the call still succeeds.
            if (i == ports->nports)
                return 0;
            if (ports->miport[i] != MIXER_NONE && au_set_lr_value(sc, ports->miport[i], left, right) == 0)
                error = 0;
            else
                error = master();
        } else {
            bool written = false;
            // Every selected port with its own control gets the level, and one success is enough.
            // The master is used only when no port took it, so the gain is not applied twice.
            for (int i = 0; i < ports->nports; i++)
                if ((control.un.mask & ports->misel[i]) && ports->miport[i] != MIXER_NONE)
                    written |= au_set_lr_value(sc, ports->miport[i], left, right) == 0;
            error = written ? 0 : master();
        }
    }
    if (!error)
        mixer_signal(sc);
    return error;
}

void au_get_gain(audio_device_state* sc, audio_port_set* ports, uint32_t* gain, uint8_t* balance)
{
    // These values stand if a later read fails, so the caller gets a middling level and not an
    // error.
    int left = DEFAULT_LEVEL, right = DEFAULT_LEVEL;
    auto master = [&] {
        if (ports->master != MIXER_NONE)
            (void)au_get_lr_value(sc, ports->master, &left, &right);
    };
    if (ports->index == MIXER_NONE) {
        if (ports->master == MIXER_NONE) {
            *gain = DEFAULT_LEVEL;
            *balance = CENTRE;
            return;
        }
        // Without a selector there are no ports to choose between, so the master alone gives the
        // level.
        master();
    } else {
        mixer_control control;
        if (read_selector(sc, ports, &control) == 0) {
            if (ports->isenum && ports->isdual) {
                const int port = ports->cur_port;
                if (port != MIXER_NONE && ports->miport[port] != MIXER_NONE)
                    (void)au_get_lr_value(sc, ports->miport[port], &left, &right);
                else
                    master();
            } else if (ports->isenum) {
                for (int i = 0; i < ports->nports; i++) {
                    if (ports->misel[i] != control.un.ord)
                        continue;
                    if (ports->miport[i] == MIXER_NONE ||
                        au_get_lr_value(sc, ports->miport[i], &left, &right))
                        master();
                    break;
                }
            } else if (ports->nports == 0) {
                *gain = 0;
                *balance = CENTRE;
                return;
            } else {
                int lsum = 0, rsum = 0, selected = 0;
                bool use_master = false;
                for (int i = 0; i < ports->nports; i++) {
                    if (!(control.un.mask & ports->misel[i]))
                        continue;
                    int l, r;
                    // One selected port without a readable level makes the sums incomplete, so
                    // they are discarded and the master answers for the whole set.
                    if (ports->miport[i] == MIXER_NONE || au_get_lr_value(sc, ports->miport[i], &l, &r)) {
                        use_master = true;
                        break;
                    }
                    lsum += l;
                    rsum += r;
                    selected++;
                }
                if (use_master) {
                    master();
                } else {
                    // Several selected ports report their average, so levels of 100 and 200 give
                    // 150. With none selected the level is 0, which also avoids dividing by zero.
                    left = selected ? lsum / selected : 0;
                    right = selected ? rsum / selected : 0;
                }
            }
        }
    }
    // Turns the two levels back into gain and balance, the reverse of au_set_gain: 200 and 100
    // give gain 200 and balance CENTRE / 2. Equal levels, including two zeros, are handled first,
    // so the divisor below is the larger side and never zero.
    if (left == right) {
        *gain = uint32_t(left);
        *balance = CENTRE;
    } else if (left < right) {
        *gain = uint32_t(right);
        *balance = uint8_t(int(RIGHT) - left * int(CENTRE) / right);
    } else {
        *gain = uint32_t(left);
        *balance = uint8_t(right * int(CENTRE) / left);
    }
}

// Returns the level, or -1 if it cannot be read. It does not check that a monitor control exists;
// audio_hw_setinfo does that before calling.
int au_get_monitor_gain(audio_device_state* sc)
{
    mixer_control control = {};
    control.dev = sc->monitor_port;
    control.type = MIXER_VALUE;
    control.un.value.num_channels = 1;
    return get_port(sc, &control) ? -1 : control.un.value.level[0];
}

// Applies only the fields that are not marked unchanged, and stores the previous value of each in
// oldai, if given, just before changing it. The first failure ends the call, and settings already
// made stay in place. Ports come before gains because the gain routines act on the port selected
// at that moment.
int audio_hw_setinfo(audio_device_state* sc, const audio_settings* newai, audio_settings* oldai)
{
    if (newai->play.port != AUDIO_UNCHANGED) {
        if (oldai)
            oldai->play.port = au_get_port(sc, &sc->outports);
        if (const int error = au_set_port(sc, &sc->outports, newai->play.port)) {
            audio_printf(sc, "setting play.port=%d failed: errno=%d\n", int(newai->play.port), error);
            return error;
        }
    }
    if (newai->record.port != AUDIO_UNCHANGED) {
        if (oldai)
            oldai->record.port = au_get_port(sc, &sc->inports);
        if (const int error = au_set_port(sc, &sc->inports, newai->record.port)) {
            audio_printf(sc, "setting record.port=%d failed: errno=%d\n", int(newai->record.port), error);
            return error;
        }
    }
    struct gain_step {
        const audio_direction_settings& wanted;
        audio_direction_settings* old;
        audio_port_set* ports;
        // Used as a printf format, so each string must take the gain, the balance and the error as
        // integers, in that order.
        const char* failure;
    };
    const gain_step steps[] = {
        {newai->play, oldai ? &oldai->play : nullptr, &sc->outports,
         "setting play.gain=%d/balance=%d failed: errno=%d\n"},
        {newai->record, oldai ? &oldai->record : nullptr, &sc->inports,
         "setting record.gain=%d/balance=%d failed: errno=%d\n"},
    };
    for (const gain_step& step : steps) {
        if (step.wanted.gain == AUDIO_UNCHANGED && step.wanted.balance == AUDIO_UNCHANGED_BYTE)
            continue;
        uint32_t gain;
        uint8_t balance;
        // Gain and balance are written together, so the current pair is read first; a request that
        // changes only one keeps the other as it was.
        au_get_gain(sc, step.ports, &gain, &balance);
        if (step.old) {
            step.old->gain = gain;
            step.old->balance = balance;
        }
        // Beyond the scale is its end: the controls' levels are 8-bit, and would keep only what wrapped.
        if (step.wanted.gain != AUDIO_UNCHANGED)
            gain = min(step.wanted.gain, AUDIO_MAX_GAIN);
        if (step.wanted.balance != AUDIO_UNCHANGED_BYTE)
            balance = min(step.wanted.balance, AUDIO_RIGHT_BALANCE);
        if (const int error = au_set_gain(sc, step.ports, int(gain), balance)) {
            audio_printf(sc, step.failure, int(gain), balance, error);
            return error;
        }
    }
    if (newai->monitor_gain != AUDIO_UNCHANGED && sc->monitor_port != MIXER_NONE) {
        if (oldai)
            oldai->monitor_gain = uint32_t(au_get_monitor_gain(sc));
        mixer_control control = {};
        control.dev = sc->monitor_port;
        control.type = MIXER_VALUE;
        control.un.value.num_channels = 1;
        // The limit is applied before the narrowing, so a large request ends at the maximum and
        // does not wrap round to a low level.
        control.un.value.level[0] = uint8_t(min(newai->monitor_gain, AUDIO_MAX_GAIN));
        if (const int error = set_port(sc, &control)) {
            audio_printf(sc, "setting monitor_gain=%d failed: errno=%d\n", int(newai->monitor_gain), error);
            return error;
        }
    }
    return 0;
}

// The volume keys.

static void change_volume(device* dev, int direction)
{
    auto* sc = device_private<audio_device_state>(dev);
    if (audio_exlock_mutex_enter(sc))
        return;
    audio_port_set* ports = &sc->outports;
    // The keys act only on a device with a master level and no port selector; on others the press
    // does nothing.
    if (ports->index == MIXER_NONE && ports->master != MIXER_NONE) {
        auto* info = kmem_new<mixer_device_info>();
        zero(*info);
        info->index = ports->master;
        // The step is the one the driver gives for this control. If the query fails it is 0, and
        // the present gain is simply written again.
        const int delta = query_devinfo(sc, info) ? 0 : info->un.v.delta;
        kmem_delete(info);
        uint32_t gain;
        uint8_t balance;
        au_get_gain(sc, ports, &gain, &balance);
        // Calculated as a signed value, so stepping down past zero stops at 0: gain 5 with a step
        // of 8 gives -3, then 0.
        const int wanted = clamp(int(gain) + direction * delta, 0, int(AUDIO_MAX_GAIN));
        (void)au_set_gain(sc, ports, wanted, balance);
    }
    audio_exlock_mutex_exit(sc);
}

void audio_volume_down(device* dev) { change_volume(dev, -1); }
void audio_volume_up(device* dev) { change_volume(dev, +1); }

void audio_volume_toggle(device* dev)
{
    auto* sc = device_private<audio_device_state>(dev);
    if (audio_exlock_mutex_enter(sc))
        return;
    uint32_t gain;
    uint8_t balance;
    au_get_gain(sc, &sc->outports, &gain, &balance);
    // A gain of 180 is kept in last_gain and 0 is written; the next press, reading 0, writes 180
    // back.
    if (gain != 0) {
        sc->last_gain = int(gain);
        gain = 0;
    } else {
        gain = uint32_t(sc->last_gain);
    }
    (void)au_set_gain(sc, &sc->outports, int(gain), balance);
    audio_exlock_mutex_exit(sc);
}

// Suspend saves every control; resume writes them back.

void audio_mixer_capture(audio_device_state* sc)
{
    auto* info = kmem_new<mixer_device_info>();
    for (int index = 0; index < sc->mixer_state_count; index++) {
        zero(*info);
        info->index = index;
        if (query_devinfo(sc, info) || info->type == MIXER_CLASS)
            continue;
        mixer_control& saved = sc->mixer_state[index];
        zero(saved);
        saved.dev = index;
        saved.type = info->type;
        // A value control is read by channel count, so the saved entry asks for as many channels
        // as the control has. The same count is then used when the entry is written back.
        if (info->type == MIXER_VALUE)
            saved.un.value.num_channels = info->un.v.num_channels;
        (void)get_port(sc, &saved);
    }
    kmem_delete(info);
}

void audio_mixer_restore(audio_device_state* sc)
{
    // Each control is tried even if an earlier one fails, so one refusal does not stop the rest
    // from being restored. The commit comes once, after all the writes.
    for (int index = 0; index < sc->mixer_state_count; index++)
        if (sc->mixer_state[index].type != MIXER_CLASS)
            (void)set_port(sc, &sc->mixer_state[index]);
    if (sc->hw_if->commit_settings)
        (void)sc->hw_if->commit_settings(sc->hw_hdl);
}
