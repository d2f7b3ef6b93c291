// Calls into a driver are counted, so that the last close can wait for them. Private to this folder.
#pragma once

#include "arch/mips/curlwp.h"
#include "kern/device/devsw.h"
#include "kern/proc/lwp.h"
#include "lib/atomic.h"
#include "miscfs/specfs/specfs.h"

extern condvar specfs_iocv; // with device_lock: a device's last call, or its close, has ended

// Counts one call for a scope, unless `error` is set.
class spec_io : noncopyable {
public:
    // A vnode that is revoked or being reclaimed takes no more calls, except those that flush it while it is
    // still open.
    enum purpose { ordinary, flushing };

    explicit spec_io(vnode* vp, purpose kind = ordinary)
    {
        error = spec_io_enter(vp, kind);
        if (!error)
            outer_call = std::exchange(curlwp->device_call, device);
    }

    ~spec_io()
    {
        if (!error) {
            curlwp->device_call = outer_call;
            spec_io_exit();
        }
    }

    int error;
    dev_t dev = DEV_NONE;

private:
    specdev_info* device = nullptr;
    const void* outer_call = nullptr; // the call of another device that this one is made from

    int spec_io_enter(vnode* vp, purpose kind)
    {
        mutex_guard held(vp->interlock);
        const specnode* node = vp->specnode;
        if (!node || node->sn_rdev == DEV_NONE)
            return ENXIO;
        if ((node->sn_gone || vdead_check(vp, VDEAD_NOWAIT) != 0) &&
            !(kind == flushing && node->sn_opencnt != 0))
            return ENXIO;

        dev = node->sn_rdev;
        device = node->sn_dev;
        if (device->sd_iocnt == UINT32_MAX)
            return EBUSY;
        atomic_inc(&device->sd_iocnt);
        return 0;
    }

    void spec_io_exit()
    {
        if (atomic_dec_nv(&device->sd_iocnt) == 0 && unlikely(device->sd_closing)) {
            mutex_guard held(device_lock);
            cv_broadcast(&specfs_iocv);
        }
    }
};

// Block devices are read and written through the buffer cache, with the vnode locked.
[[nodiscard]] int spec_read_blocks(vnode* vp, uio* transfer);
[[nodiscard]] int spec_write_blocks(vnode* vp, uio* transfer);
