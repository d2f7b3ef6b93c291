// What asynchronous I/O and the POSIX queues and semaphores share, and offer to the rest of the kernel.
#pragma once

#include "kern/exec/sysent.h"
#include "kern/log/printf.h"

struct aiocb;
struct condvar;
struct mutex;
struct proc;
struct sigevent;
struct timespec;

// An interruptible wait that ends with ETIMEDOUT at a time of day, if one is given.
[[nodiscard]] int cv_wait_until(condvar* cv, mutex* lock, const timespec* deadline);

// Sends the request's signal. With proc_lock.
void sigevent_post(proc* p, const sigevent& request, int code);

// For the calls of earlier releases. Times may be null.
[[nodiscard]] int aio_suspend1(lwp* l, user_ptr<user_ptr<aiocb>> blocks, int count, const timespec* timeout);
[[nodiscard]] int mq_send1(int fd, user_ptr<const void> text, size_t length, unsigned priority,
                           const timespec* deadline);
[[nodiscard]] int mq_recv1(int fd, user_ptr<void> buffer, size_t size, user_ptr<unsigned> priority,
                           const timespec* deadline, syscall_result& length);

// For the debugger.
void aio_print_jobs(print_function print);
void mqueue_print_list(print_function print);
