// What programs see of the kernel information file system: its name. It takes no mount record.
#pragma once

inline constexpr char MOUNT_KERNFS[] = "kernfs";

// Below the sysctl node "vfs".
inline constexpr int VFS_KERNFS = 11;
