// Asynchronous I/O. A control block stays in the program's memory, where the kernel records the outcome.
#pragma once

#include "abi/signal.h"

enum : int { LIO_NOP, LIO_WRITE, LIO_READ };
enum : int { LIO_NOWAIT, LIO_WAIT };
enum : int { AIO_CANCELED = 1, AIO_NOTCANCELED, AIO_ALLDONE };
enum aio_state : int { JOB_NONE, JOB_IN_PROGRESS, JOB_DONE };

struct aiocb {
    off_t aio_offset;
    void* aio_buf;
    size_t aio_nbytes;
    int aio_fildes;
    int aio_lio_opcode;
    int aio_reqprio; // not used
    sigevent aio_sigevent;

    aio_state state;
    int error;
    ssize_t result;
    uint32_t padding;
};
static_assert(sizeof(aiocb) == 64);
