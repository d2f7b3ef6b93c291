// What the sysctl nodes kern.vnode, kern.buf and vfs.namecache_stats report.
#pragma once

#include "abi/types.h"

// kern.vnode is a packed array of these. Pointers are kernel addresses.
struct [[gnu::packed, gnu::aligned(4)]] kinfo_vnode
{
    uint32_t address;
    uint8_t object[32];
    int64_t size;
    int64_t writesize;
    uint8_t reserved0[80];
    uint8_t condvar[8];
    uint32_t iflag;
    uint32_t uflag;
    uint32_t usecount;
    int32_t numoutput;
    int32_t writecount;
    int32_t holdcount;
    uint32_t clean_bufs;
    uint32_t dirty_bufs;
    uint8_t reserved1[88];
    uint32_t vflag;
    uint32_t interlock;
    uint32_t mount;
    uint32_t op;
    uint32_t typedata;
    uint32_t type;
    uint32_t tag;
    uint32_t data;
    uint32_t klist;
    uint32_t segvguard;
    uint8_t reserved2[88];
};
static_assert(sizeof(kinfo_vnode) == 388);

// kern.buf.<KERN_BUF_ALL>.<KERN_BUF_ALL>.<element size>.<element count>
inline constexpr int KERN_BUF = 76;
inline constexpr int KERN_BUF_ALL = 0;

struct kinfo_buf {
    uint32_t b_flags; // all three flag words
    int32_t b_error;
    int32_t b_priority;
    uint32_t b_dev;
    int64_t b_bufsize;
    int64_t b_bcount;
    int64_t b_resid;
    uint64_t b_data;
    int64_t b_blkno;
    int64_t b_rawblkno;
    uint64_t b_iodone;
    uint64_t b_userproc;
    uint64_t b_vp;
    uint64_t b_saveaddr;
    int64_t b_lblkno;
};
static_assert(sizeof(kinfo_buf) == 104);

template <class Count>
struct namecache_counts {
    Count nc_hits;
    Count nc_neghits;
    Count nc_badhits;   // found, and dropped because the operation makes them stale
    Count nc_falsehits; // found, but the vnode was being reclaimed
    Count nc_misses;
    Count nc_toolong;
    Count nc_pass2;   // directory scans that needed a second pass
    Count nc_2passes; // directory scans that made two full passes
    Count nc_revhits;
    Count nc_revmisses;
    Count nc_denied;
};
using namecache_stats = namecache_counts<uint64_t>;
static_assert(sizeof(namecache_stats) == 88);
