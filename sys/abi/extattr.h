// Extended attributes: named byte strings attached to files.
#pragma once

#include "abi/types.h"

inline constexpr int EXTATTR_NAMESPACE_USER = 1;
inline constexpr int EXTATTR_NAMESPACE_SYSTEM = 2;

inline constexpr size_t EXTATTR_NAME_SIZE = 255; // with the NUL

// extattrctl commands that every file system with attributes takes.
inline constexpr int EXTATTR_CMD_START = 1;
inline constexpr int EXTATTR_CMD_STOP = 2;

// setxattr
inline constexpr int XATTR_CREATE = 0x1;
inline constexpr int XATTR_REPLACE = 0x2;
