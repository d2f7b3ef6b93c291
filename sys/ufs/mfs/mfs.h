// The memory file system.
#pragma once

#include "lib/base.h"

// Makes the file-system image at `base` the root, and returns its size in bytes; 0 if there is none.
size_t mfs_initminiroot(void* base);
