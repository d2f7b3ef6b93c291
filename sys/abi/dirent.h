// Directory entries as getdents returns them, whatever the file system stores.
#pragma once

#include "abi/types.h"

inline constexpr size_t MAXNAMLEN = 511;

struct dirent {
    ino_t d_fileno;
    uint16_t d_reclen;
    uint16_t d_namlen;
    uint8_t d_type;
    char d_name[MAXNAMLEN + 1]; // only the record's length is present
};
static_assert(sizeof(dirent) == 528);

// The length of the record for a name: header, name and NUL, padded to keep the next one aligned.
constexpr size_t dirent_reclen(size_t namlen)
{
    constexpr size_t mask = sizeof(ino_t) - 1;
    return (__builtin_offsetof(dirent, d_name) + namlen + 1 + mask) & ~mask;
}

inline constexpr size_t DIRENT_MINSIZE = dirent_reclen(0);
static_assert(DIRENT_MINSIZE == 16);

enum : uint8_t {
    DT_UNKNOWN = 0,
    DT_FIFO = 1,
    DT_CHR = 2,
    DT_DIR = 4,
    DT_BLK = 6,
    DT_REG = 8,
    DT_LNK = 10,
    DT_SOCK = 12,
    DT_WHT = 14,
};
