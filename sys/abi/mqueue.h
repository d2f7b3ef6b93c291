// POSIX message queues and semaphores.
#pragma once

#include "abi/types.h"

struct mq_attr {
    int32_t mq_flags; // O_NONBLOCK, for every descriptor of the queue
    int32_t mq_maxmsg;
    int32_t mq_msgsize;
    int32_t mq_curmsgs;
};
static_assert(sizeof(mq_attr) == 16);

// In the identifier word given to _ksem_init(): other processes are to reach the semaphore too.
inline constexpr int KSEM_PSHARED = 0x50535244; // "PSRD"
