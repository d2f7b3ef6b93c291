// Random numbers: the flags of getrandom and the control requests of the random devices.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

inline constexpr unsigned GRND_NONBLOCK = 0x1; // fail instead of waiting for entropy
inline constexpr unsigned GRND_RANDOM = 0x2;   // seed afresh, and give at most 32 bytes
inline constexpr unsigned GRND_INSECURE = 0x4; // never wait, never fail

// Source types.
inline constexpr uint32_t RND_TYPE_UNKNOWN = 0;
inline constexpr uint32_t RND_TYPE_DISK = 1;
inline constexpr uint32_t RND_TYPE_NET = 2;
inline constexpr uint32_t RND_TYPE_TAPE = 3;
inline constexpr uint32_t RND_TYPE_TTY = 4;
inline constexpr uint32_t RND_TYPE_RNG = 5;
inline constexpr uint32_t RND_TYPE_SKEW = 6;
inline constexpr uint32_t RND_TYPE_ENV = 7;
inline constexpr uint32_t RND_TYPE_VM = 8;
inline constexpr uint32_t RND_TYPE_POWER = 9;
inline constexpr uint32_t RND_TYPE_BY_NAME = 0xff; // in rnd_control: select by name instead

// Source flags.
inline constexpr uint32_t RNDSRC_NO_ESTIMATE = 0x100;   // credit nothing
inline constexpr uint32_t RNDSRC_NO_COLLECT = 0x200;    // ignore the samples
inline constexpr uint32_t RNDSRC_HAS_CALLBACK = 0x800;  // can be asked for data
inline constexpr uint32_t RNDSRC_COLLECT_TIME = 0x1000; // enter a time stamp with each sample
inline constexpr uint32_t RNDSRC_COLLECT_VALUE = 0x2000;
inline constexpr uint32_t RNDSRC_ESTIMATE_TIME = 0x4000; // count time stamps that look irregular
inline constexpr uint32_t RNDSRC_ESTIMATE_VALUE = 0x8000;
// What disks, terminals and network interfaces use.
inline constexpr uint32_t RNDSRC_DEFAULT = RNDSRC_COLLECT_TIME | RNDSRC_COLLECT_VALUE | RNDSRC_ESTIMATE_TIME;

inline constexpr size_t RND_NAME_SIZE = 16;
inline constexpr size_t RND_LIST_MAX = 10;
inline constexpr size_t RND_SEED_BYTES = 512;

struct rnd_user_source {
    char name[RND_NAME_SIZE];
    uint32_t total; // bits credited
    uint32_t type;
    uint32_t flags;
};
static_assert(sizeof(rnd_user_source) == 28);

struct rnd_user_source_est {
    rnd_user_source source;
    uint32_t time_samples;
    uint32_t time_bits;
    uint32_t value_samples;
    uint32_t value_bits;
};
static_assert(sizeof(rnd_user_source_est) == 44);

template <typename Source>
struct rnd_list {
    uint32_t start;
    uint32_t count; // in: wanted; out: returned
    Source sources[RND_LIST_MAX];
};

template <typename Source>
struct rnd_by_name {
    char name[RND_NAME_SIZE];
    Source source;
};

struct rnd_control {
    char name[RND_NAME_SIZE]; // empty: every source
    uint32_t type;
    uint32_t flags;
    uint32_t mask;
};

struct rnd_data {
    uint32_t length;
    uint32_t entropy; // bits
    uint8_t data[RND_SEED_BYTES];
};

struct rnd_pool_stat {
    uint32_t pool_words;
    uint32_t threshold;
    uint32_t max_entropy;
    uint32_t added;
    uint32_t current_entropy;
    uint32_t removed;
    uint32_t discarded;
    uint32_t generated;
};

// The seed that a boot loader hands over.
struct rndsave_t {
    uint32_t entropy; // bits
    uint8_t data[RND_SEED_BYTES];
    uint8_t digest[20]; // SHA-1 of the two fields above
};
static_assert(sizeof(rndsave_t) == 536);

inline constexpr auto RNDIOC_GETENTCNT = ioctl_out<uint32_t>('R', 101);
inline constexpr auto RNDIOC_GETSRCNUM = ioctl_inout<rnd_list<rnd_user_source>>('R', 102);
inline constexpr auto RNDIOC_GETSRCNAME = ioctl_inout<rnd_by_name<rnd_user_source>>('R', 103);
inline constexpr auto RNDIOC_CTL = ioctl_in<rnd_control>('R', 104);
inline constexpr auto RNDIOC_ADDDATA = ioctl_in<rnd_data>('R', 105);
inline constexpr auto RNDIOC_GETPOOLSTAT = ioctl_out<rnd_pool_stat>('R', 106);
inline constexpr auto RNDIOC_GETESTNUM = ioctl_inout<rnd_list<rnd_user_source_est>>('R', 107);
inline constexpr auto RNDIOC_GETESTNAME = ioctl_inout<rnd_by_name<rnd_user_source_est>>('R', 108);
static_assert(RNDIOC_GETENTCNT == 0x40045265 && RNDIOC_GETSRCNUM == 0xc1205266);
static_assert(RNDIOC_GETSRCNAME == 0xc02c5267 && RNDIOC_CTL == 0x801c5268);
static_assert(RNDIOC_ADDDATA == 0x82085269 && RNDIOC_GETPOOLSTAT == 0x4020526a);
static_assert(RNDIOC_GETESTNUM == 0xc1c0526b && RNDIOC_GETESTNAME == 0xc03c526c);
