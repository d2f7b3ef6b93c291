// Scheduling classes, processor sets and the processor control device.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

inline constexpr int SCHED_NONE = -1;
inline constexpr int SCHED_OTHER = 0; // time-sharing
inline constexpr int SCHED_FIFO = 1;
inline constexpr int SCHED_RR = 2;

// Real-time priorities.
inline constexpr int SCHED_PRI_MIN = 0;
inline constexpr int SCHED_PRI_MAX = 63;

struct sched_param {
    int32_t sched_priority;
};
static_assert(sizeof(sched_param) == 4);

// In place of a priority, for _sched_protect().
inline constexpr int SCHED_PROTECT_LEAVE = -1;
inline constexpr int SCHED_PROTECT_QUERY = -2;

inline constexpr psetid_t PS_NONE = 0; // the default set
inline constexpr psetid_t PS_MYID = -1;
inline constexpr psetid_t PS_QUERY = -2;

// Load averages and processor shares are fixed-point numbers.
inline constexpr unsigned FSHIFT = 11;
inline constexpr unsigned FSCALE = 1u << FSHIFT;

struct loadavg {
    uint32_t ldavg[3]; // over 1, 5 and 15 minutes
    int32_t fscale;
};
static_assert(sizeof(loadavg) == 16);

struct cpustate {
    uint32_t index;
    uint8_t online; // unbound threads may run there
    uint8_t interrupts;
    uint8_t reserved1[2];
    uint32_t last_change_low;
    uint8_t reserved2[16];
    uint32_t last_change_high;
    uint32_t interrupt_count; // handlers, plus one
    uint32_t hardware_id;
    uint32_t reserved3;
};

inline constexpr auto IOC_CPU_SETSTATE = ioctl_in<cpustate>('c', 0);
inline constexpr auto IOC_CPU_GETSTATE = ioctl_inout<cpustate>('c', 1);
inline constexpr auto IOC_CPU_GETCOUNT = ioctl_out<int>('c', 2);
inline constexpr auto IOC_CPU_MAPID = ioctl_inout<int>('c', 3);
static_assert(IOC_CPU_SETSTATE == 0x802c6300 && IOC_CPU_MAPID == 0xc0046303);

// kern.intr
inline constexpr unsigned INTR_ID_SIZE = 64;

struct intrio_set {
    char id[INTR_ID_SIZE];
    void* cpuset;
    uint32_t cpuset_size;
};
static_assert(sizeof(intrio_set) == 72);
