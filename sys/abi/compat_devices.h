// Device requests of earlier releases.
#pragma once

#include "abi/random.h"

// Which file is behind a unit of the file-backed disk.
template <typename Inode>
struct vnd_user_old {
    // The inode number's width sets the size: 4 + 4 + 4 = 12 or 4 + 4 + 8 = 16 bytes, the 0x0c and
    // 0x10 in the request values below.
    int32_t unit;
    uint32_t dev;
    Inode ino;
};

inline constexpr auto VNDIOCGET30 = ioctl_inout<vnd_user_old<uint32_t>>('F', 2);
inline constexpr auto VNDIOCGET50 = ioctl_inout<vnd_user_old<uint64_t>>('F', 3);
static_assert(VNDIOCGET30 == 0xc00c4602 && VNDIOCGET50 == 0xc0104603);

struct ccd_config60 {
    const char* const* paths;
    uint32_t component_count;
    int32_t interleave;
    uint32_t flags;
    int32_t unit;
    uint32_t size;
};

inline constexpr auto CCDIOCCONFIG60 = ioctl_inout<ccd_config60>('F', 16);
inline constexpr auto CCDIOCUNCONFIG60 = ioctl_in<ccd_config60>('F', 17);
static_assert(CCDIOCCONFIG60 == 0xc0184610 && CCDIOCUNCONFIG60 == 0x80184611);

struct rnd_user_source50 {
    char name[RND_NAME_SIZE];
    uint32_t unused[3];
    uint32_t total, type, flags;
    uint32_t unused_state;
};
// This also holds RND_NAME_SIZE at 16, since the other seven words take 28 of the 44 bytes.
static_assert(sizeof(rnd_user_source50) == 44);

inline constexpr auto RNDIOC_GETSRCNUM50 = ioctl_inout<rnd_list<rnd_user_source50>>('R', 102);
inline constexpr auto RNDIOC_GETSRCNAME50 = ioctl_inout<rnd_by_name<rnd_user_source50>>('R', 103);
static_assert(RNDIOC_GETSRCNUM50 == 0xc1c05266 && RNDIOC_GETSRCNAME50 == 0xc03c5267);

// Disk management: the current records are the old ones with eight more bytes.
inline constexpr auto BIOCDISK30 = ioctl_inout<char[112]>('B', 33),
                      BIOCDISK = ioctl_inout<char[120]>('B', 33);
// Old and new share a number and differ only in size: 80 bytes give 0xc0504222, 88 give
// 0xc0584222. A handler must compare the whole value, as number 34 alone does not tell how large
// the caller's record is. The char arrays serve only to supply the sizes.
inline constexpr auto BIOCVOL30 = ioctl_inout<char[80]>('B', 34), BIOCVOL = ioctl_inout<char[88]>('B', 34);
static_assert(BIOCDISK30 == 0xc0704221 && BIOCVOL == 0xc0584222);
