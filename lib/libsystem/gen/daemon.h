// Detaches the calling program from its terminal and its parent, which exits.
#pragma once

// Unless told to keep them, the directory becomes / and descriptors 0 to 2 the null device. 0, or -1 with
// the failed call's errno.
extern "C" int daemon(int keep_directory, int keep_descriptors);
