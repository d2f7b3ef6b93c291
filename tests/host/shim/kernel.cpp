// The kernel's services on the host, where the sanitizers watch over them.
#include <stdlib.h>

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sync/rwlock.h"
#include "lib/atomic.h"

[[noreturn]] static void abort_with(const char* format, va_list arguments)
{
    vfprintf(stderr, format, arguments);
    // A panic or failed assertion thus ends the whole test process, after its message.
    abort();
}

void panic(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    abort_with(format, arguments);
}

void kern_assert(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    abort_with(format, arguments);
}

void* kmem_alloc(size_t size, int) { return malloc(size); }
void* kmem_zalloc(size_t size, int) { return calloc(1, size); }
void kmem_free(void* block, size_t) { free(block); }
// Only M_ZERO is looked at among the flags.
void* kern_malloc(size_t size, int flags) { return flags & M_ZERO ? calloc(1, size) : malloc(size); }
void* kern_realloc(void* block, size_t size, int) { return realloc(block, size); }
void kern_free(void* block) { free(block); }

// Nothing waits here: a lock that cannot be had at once fails the assertion. Readers add up in the
// owner word, while a writer needs it to be zero.
void rw_enter(rwlock* rw, rw_op op)
{
    KASSERT(op == RW_READER ? rw->owner != RW_WRITE_LOCKED : rw->owner == 0);
    rw->owner += op == RW_READER ? RW_ONE_READER : RW_WRITE_LOCKED;
}

void rw_exit(rwlock* rw)
{
    // An owner word equal to RW_WRITE_LOCKED means the writer leaves; other values lose one
    // reader.
    KASSERT(rw->owner != 0);
    rw->owner -= rw->owner == RW_WRITE_LOCKED ? RW_WRITE_LOCKED : RW_ONE_READER;
}

uint32_t _atomic_cas_32(volatile uint32_t* word, uint32_t expected, uint32_t desired)
{
    // Returns the old value, so the exchange took place if that equals `expected`.
    return __sync_val_compare_and_swap(word, expected, desired);
}
