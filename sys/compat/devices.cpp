// Device requests whose records have changed.
#include "abi/ccd.h"
#include "abi/compat_devices.h"
#include "compat/compat.h"
#include "dev/sysmon/power.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/entropy.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

// Pseudo-disks

template <typename Inode>
static int describe_backing_file(lwp* l, void* data, int unit, vattr* attributes, vnd_status_fn get)
{
    auto* record = static_cast<vnd_user_old<Inode>*>(data);
    // If the query fails, the device and inode fields of the record stay as they were. They are
    // filled from the attributes it returns.
    TRY(get(l, data, unit, attributes));
    record->dev = attributes->fsid;
    record->ino = attributes->fileid;
    return 0;
}

int compat_30_vndioctl(ioctl_word command, lwp* l, void* data, int unit, vattr* attributes, vnd_status_fn get)
{
    // Any other request gets EPASSON, which tells the caller that it was not dealt with here.
    return command == VNDIOCGET30 ? describe_backing_file<uint32_t>(l, data, unit, attributes, get) : EPASSON;
}

int compat_50_vndioctl(ioctl_word command, lwp* l, void* data, int unit, vattr* attributes, vnd_status_fn get)
{
    return command == VNDIOCGET50 ? describe_backing_file<uint64_t>(l, data, unit, attributes, get) : EPASSON;
}

int compat_60_ccdioctl(dev_t dev, ioctl_word command, void* data, int flags, lwp* l, ccd_ioctl_fn native)
{
    // Without data nothing is configured: the answer only tells CCDIOCCONFIG60, which gives 0,
    // from everything else.
    if (!data)
        return command == CCDIOCCONFIG60 ? 0 : ENOSYS;
    if (command != CCDIOCCONFIG60 && command != CCDIOCUNCONFIG60)
        return ENOSYS;

    auto* old = static_cast<ccd_config60*>(data);
    // The size is not in this list and so starts at zero. After a successful call all the fields
    // are copied back, the size cut to 32 bits; after a failed one the old record is untouched.
    ccd_config config = {old->paths, old->component_count, old->interleave, old->flags, old->unit};
    TRY(native(dev, command == CCDIOCCONFIG60 ? CCDIOCCONFIG : CCDIOCUNCONFIG, &config, flags, l));
    *old = {config.paths, config.component_count, config.interleave, config.flags,
            config.unit,  uint32_t(config.size)};
    return 0;
}

int compat_30_bio(void* cookie, ioctl_word command, void* data, bio_ioctl_fn native)
{
    if (command != BIOCDISK30 && command != BIOCVOL30)
        return ENOSYS;
    const ioctl_word current = command == BIOCDISK30 ? BIOCDISK : BIOCVOL;
    const kmem_buffer record(ioctl_size(current));
    // This relies on the old record being the leading part of the current one. The same number of
    // bytes, taken from the old request code, goes in and comes back, and whatever lies beyond
    // them stays in the buffer.
    memcpy(record.data(), data, ioctl_size(command));
    TRY(native(cookie, current, record.data()));
    memcpy(data, record.data(), ioctl_size(command));
    return 0;
}

// Entropy sources

static void narrow(const rnd_user_source& source, rnd_user_source50* old)
{
    *old = {.total = source.total, .type = source.type, .flags = source.flags};
    // The assignment above zeroed the name, so nothing stale follows a short one. A long one is
    // cut and still terminated.
    strlcpy(old->name, source.name, sizeof(old->name));
}

static int find_source(rnd_by_name<rnd_user_source50>* old)
{
    rnd_by_name<rnd_user_source> request = {};
    // The last byte of the zeroed request is never written, so a name that fills its field still
    // ends in a null.
    memcpy(request.name, old->name, sizeof(request.name) - 1);
    TRY(entropy_ioctl(RNDIOC_GETSRCNAME, &request));
    narrow(request.source, &old->source);
    return 0;
}

static int list_sources(rnd_list<rnd_user_source50>* old)
{
    if (old->count > RND_LIST_MAX)
        return EINVAL;
    rnd_list<rnd_user_source> request = {old->start, old->count};
    TRY(entropy_ioctl(RNDIOC_GETSRCNUM, &request));
    // The count that came back bounds the loop, not the one asked for: if 10 were asked for and 3
    // came back, 3 are converted and the caller is told 3.
    old->count = request.count;
    for (uint32_t i = 0; i < request.count; ++i)
        narrow(request.sources[i], &old->sources[i]);
    return 0;
}

int compat_50_rnd_ioctl(struct file*, ioctl_word command, void* data)
{
    switch (command) {
    case RNDIOC_GETSRCNAME50:
        return find_source(static_cast<rnd_by_name<rnd_user_source50>*>(data));
    case RNDIOC_GETSRCNUM50:
        return list_sources(static_cast<rnd_list<rnd_user_source50>*>(data));
    default:
        return ENOTTY;
    }
}

// Power events

void compat_40_sysmon_power(power_event_record* record, const sysmon_pswitch* button, int event)
{
    record->switch_event = event;
    record->switch_type = button->type;
    // A button without a name leaves the record's name as the caller had it.
    if (button->name)
        strlcpy(record->switch_name, button->name, sizeof(record->switch_name));
}
