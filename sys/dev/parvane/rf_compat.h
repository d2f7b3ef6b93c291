// The requests of two earlier releases, which their modules translate. A hook answers PASS_ON for a request
// it does not know.
#pragma once

#include "abi/errno.h"
#include "abi/ioctl.h"
#include "kern/module/hook.h"

inline constexpr int PASS_ON = EPASSON; // not a request of this release: ask the next

struct lwp;
struct raid_unit;
struct rf_config;
struct rf_array;
struct rf_device_config;
struct rf_label;
struct rf_progress;

using parvane_compat_fn = int(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l);
inline constinit module_hook<parvane_compat_fn> parvane_ioctl_80_hook;
inline constinit module_hook<parvane_compat_fn> parvane_ioctl_50_hook;

// What the translations call.
[[nodiscard]] int rf_construct(raid_unit* unit, rf_config* config);
[[nodiscard]] int rf_get_info(rf_array* array, rf_device_config* info);
[[nodiscard]] int rf_get_label(rf_array* array, rf_label* label);
[[nodiscard]] int rf_progress_of(rf_array* array, ioctl_word cmd, rf_progress* record);
[[nodiscard]] int raidioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l);
