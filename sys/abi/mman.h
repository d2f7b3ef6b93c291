// Memory mappings: the arguments of mmap() and its relatives.
#pragma once

#include "abi/types.h"

inline constexpr int PROT_NONE = 0x0;
inline constexpr int PROT_READ = 0x1;
inline constexpr int PROT_WRITE = 0x2;
inline constexpr int PROT_EXEC = 0x4;

// Added to mmap()'s protection: access that a later mprotect() may grant.
inline constexpr int PROT_MPROTECT_SHIFT = 3;
constexpr int PROT_MPROTECT(int prot) { return prot << PROT_MPROTECT_SHIFT; }

inline constexpr int MAP_FILE = 0x0000;
inline constexpr int MAP_SHARED = 0x0001;
inline constexpr int MAP_PRIVATE = 0x0002;
inline constexpr int MAP_REMAPDUP = 0x0004; // mremap(): keep the old mapping
inline constexpr int MAP_FIXED = 0x0010;
inline constexpr int MAP_TRYFIXED = 0x0400; // try the address first, wherever it lies
inline constexpr int MAP_WIRED = 0x0800;
inline constexpr int MAP_ANON = 0x1000;

// Aligns the mapping to 2^log2 bytes.
inline constexpr int MAP_ALIGNMENT_SHIFT = 24;
constexpr int MAP_ALIGNED(unsigned log2) { return static_cast<int>(log2 << MAP_ALIGNMENT_SHIFT); }
inline constexpr int MAP_ALIGNMENT_MASK = MAP_ALIGNED(0xff);

inline constexpr int MS_ASYNC = 0x1;
inline constexpr int MS_INVALIDATE = 0x2;
inline constexpr int MS_SYNC = 0x4;

inline constexpr int MADV_NORMAL = 0;
inline constexpr int MADV_RANDOM = 1;
inline constexpr int MADV_SEQUENTIAL = 2;
inline constexpr int MADV_WILLNEED = 3;
inline constexpr int MADV_DONTNEED = 4;
inline constexpr int MADV_SPACEAVAIL = 5;
inline constexpr int MADV_FREE = 6;

inline constexpr int MAP_INHERIT_SHARE = 0;
inline constexpr int MAP_INHERIT_COPY = 1;
inline constexpr int MAP_INHERIT_NONE = 2;
inline constexpr int MAP_INHERIT_ZERO = 4;

inline constexpr int MCL_CURRENT = 0x1;
inline constexpr int MCL_FUTURE = 0x2;
