// What programs see of the descriptor file system: its name. It takes no mount record.
#pragma once

inline constexpr char MOUNT_FDESC[] = "fdesc";

// Below the sysctl node "vfs".
inline constexpr int VFS_FDESC = 7;
