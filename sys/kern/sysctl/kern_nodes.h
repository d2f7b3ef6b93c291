// Handlers of the general nodes that the machine's own subtree offers as well.
#pragma once

#include "kern/sysctl/sysctl.h"

sysctl_handler_fn sysctl_consdev, sysctl_root_device;
