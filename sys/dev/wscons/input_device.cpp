#include "dev/wscons/input_device.h"

#include "arch/mips/intr.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode.h"

input_call::~input_call()
{
    if (--device_->calls < 0)
        wakeup(device_);
}

int input_device_read(input_device* device, uio* io, int ioflags)
{
    if (!device || device->dying)
        return EIO;
    if (!device->queue)
        return EINVAL;
    const input_call call(device);
    const int error = wsevent_read(device->queue, io, ioflags);
    return device->dying ? EIO : error;
}

int input_device_poll(input_device* device, int events, lwp* l)
{
    return device && device->queue ? wsevent_poll(device->queue, events, l) : POLLERR;
}

int input_device_kqfilter(input_device* device, struct knote* kn)
{
    return device && device->queue ? wsevent_kqfilter(device->queue, kn) : EPERM;
}

int input_device_activate(device* self, int action)
{
    if (action == CFACT_DEACTIVATE)
        device_private<input_device>(self)->dying = true;
    return 0;
}

static bool wait_for_callers(input_device* device, const char* wait_message)
{
    constexpr int PATIENCE_SECONDS = 60;
    spl_guard blocked(IPL_VM);
    if (--device->calls < 0)
        return true;
    return tsleep(device, 0, wait_message, PATIENCE_SECONDS * hz) == 0;
}

// The queue is closed before the callers are waited for: every reader asleep on it wakes to find it gone.
// There may be several, for the descriptor may be shared, and one event put in the queue would wake one.
bool input_device_retire(input_device* device, const cdevsw* entries, const char* wait_message)
{
    device->dying = true;
    if (device->parent)
        wsmux_detach_sc(device);
    input_source_close(device);
    const bool left = wait_for_callers(device, wait_message);
    const int unit = device_unit(device->dev);
    vdevgone(cdevsw_lookup_major(entries), unit, unit, VCHR);
    return left;
}
