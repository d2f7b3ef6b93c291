// The hooks through which the compatibility modules extend the resident kernel.
#pragma once

#include "abi/ioctl.h"
#include "kern/module/hook.h"

struct lwp;

// Requests that the clock-control device does not know. ENOSYS: nor does the module.
inline constinit module_hook<int(dev_t, ioctl_word, void*, int, lwp*)> clockctl_ioctl_50_hook;
