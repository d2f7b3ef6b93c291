/*
 * Copies bytes between kernel buffers and the memory that a uio or an address space describes,
 * choosing the copy routine by whose space it is. A uio move runs through its segments, and each
 * piece goes to a direct user copy, a kernel copy, or the VM system for a space that is not
 * current. Segments, resid and offset change together, after a piece has been copied, so on an
 * error they tell how far the transfer got. The variants that start from a process or a pid hold a
 * reference to its vmspace across the copy.
 */
#include "kern/fd/uio.h"

#include "arch/mips/copy.h"
#include "arch/mips/pmap.h"
#include "kern/fd/file.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "uvm/uvm.h"

static bool kernel_space_p(const vmspace* vm) { return vm->map.pmap == pmap_kernel(); }

void uio_setup_sysspace(uio* io) { io->vm = proc0.vmspace; }
// Compares pmaps rather than vmspace pointers, so a vmspace whose map uses the kernel's pmap
// counts as kernel space.
bool uio_sysspace_p(const uio* io) { return kernel_space_p(io->vm); }

// The uio here describes the kernel buffer, and the address in the other space travels as its
// offset. So UIO_READ fills the buffer and UIO_WRITE empties it.
[[gnu::noinline]] static int copy_foreign(vmspace* vm, vaddr_t address, void* buffer, size_t length,
                                          uio_rw rw)
{
    single_uio io(rw, buffer, length, address);
    return uvm_io(&vm->map, &io, 0);
}

int copyin_vmspace(vmspace* vm, vaddr_t from, void* to, size_t length)
{
    if (length == 0)
        return 0;
    // Tested before the current process: if that runs in kernel space itself, a user copy would be
    // the wrong one for its addresses.
    if (kernel_space_p(vm))
        return kcopy(reinterpret_cast<const void*>(from), to, length);
    if (likely(vm == curproc()->vmspace))
        return copyin(user_ptr<const void>(from), to, length);
    return copy_foreign(vm, from, to, length, UIO_READ);
}

int copyout_vmspace(vmspace* vm, const void* from, vaddr_t to, size_t length)
{
    if (length == 0)
        return 0;
    if (kernel_space_p(vm))
        return kcopy(from, reinterpret_cast<void*>(to), length);
    if (likely(vm == curproc()->vmspace))
        return copyout(from, user_ptr<void>(to), length);
    return copy_foreign(vm, to, const_cast<void*>(from), length, UIO_WRITE);
}

// Moves the whole of `count` between the buffer and the segment at `address`.
static inline int move(const uio* io, char* bytes, vaddr_t address, size_t count)
{
    vmspace* vm = io->vm;
    // The direction is the program's: UIO_READ stores into the segment, UIO_WRITE fetches from it.
    if (likely(vm == curproc()->vmspace && !kernel_space_p(vm)))
        return io->rw == UIO_READ ? copyout(bytes, user_ptr<void>(address), count)
                                  : copyin(user_ptr<const void>(address), bytes, count);
    return io->rw == UIO_READ ? copyout_vmspace(vm, bytes, address, count)
                              : copyin_vmspace(vm, address, bytes, count);
}

// Needs count <= segment->len and count <= resid, or the unsigned lengths wrap.
static void advance(uio* io, iovec* segment, size_t count)
{
    segment->base = static_cast<char*>(segment->base) + count;
    segment->len -= count;
    io->resid -= count;
    io->offset += count;
}

[[gnu::noinline]] static int move_segments(char* bytes, size_t n, uio* io)
{
    while (n > 0) {
        iovec* segment = io->iov;
        const size_t count = min(segment->len, n);
        // A used-up segment stays current until a later pass steps over it. As n never exceeds
        // resid, another segment must follow.
        if (count == 0) {
            KASSERT(io->iovcnt > 1);
            io->iov++;
            io->iovcnt--;
            continue;
        }
        if (unlikely(curcpu()->want_resched) && !kernel_space_p(io->vm))
            preempt_point();

        // A failure returns before the advance, so this piece still counts as not moved while
        // earlier ones stay counted.
        TRY(move(io, bytes, reinterpret_cast<vaddr_t>(segment->base), count));
        advance(io, segment, count);
        bytes += count;
        n -= count;
    }
    return 0;
}

// A move beyond the first segment or the count left, within another process's space or the kernel's, with
// a switch due, or of nothing.
int uiomove_uncommon(void* buffer, size_t n, uio* io)
{
    // Asking for more than is left is no error: the move is cut short and resid shows it.
    n = min(n, io->resid);
    return n == 0 ? 0 : move_segments(static_cast<char*>(buffer), n, io);
}

// Walks the segments with its own pointer and leaves the uio as it was, so the same bytes can
// still be moved or skipped.
int uio_peek(const uio* io, void* buffer, size_t n)
{
    KASSERT(io->rw == UIO_WRITE);
    auto* bytes = static_cast<char*>(buffer);
    n = min(n, io->resid);
    for (const iovec* segment = io->iov; n > 0; ++segment) {
        const size_t count = min(segment->len, n);
        TRY(copyin_vmspace(io->vm, reinterpret_cast<vaddr_t>(segment->base), bytes, count));
        bytes += count;
        n -= count;
    }
    return 0;
}

void uio_skip(uio* io, size_t n)
{
    // With segments of 4 and 10 bytes, skipping 6 uses up the first, steps past it, and leaves 8
    // in the second.
    n = min(n, io->resid);
    while (n > 0) {
        iovec* segment = io->iov;
        const size_t count = min(segment->len, n);
        if (count == 0) {
            io->iov++;
            io->iovcnt--;
            continue;
        }
        advance(io, segment, count);
        n -= count;
    }
}

int uiomove_frombuf(void* buffer, size_t length, uio* io)
{
    // Checked at off_t's full width: with a 32-bit size_t, 0x100000010 would otherwise narrow to
    // 16 and pass as a valid place.
    if (io->offset < 0 || io->offset > UINT32_MAX)
        return EINVAL;
    const size_t offset = io->offset;
    // With length 100 and offset 30 at most 70 bytes move; at 100 or beyond none do, which reads
    // as end of file.
    return offset < length ? uiomove(static_cast<char*>(buffer) + offset, length - offset, io) : 0;
}

// The caller must know that there is room, since a full uio panics instead of returning an error.
int ureadc(int c, uio* io)
{
    if (io->resid == 0)
        panic("ureadc: non-positive resid");
    for (; io->iovcnt > 0 && io->iov->len == 0; io->iovcnt--)
        io->iov++;
    if (io->iovcnt <= 0)
        panic("ureadc: non-positive iovcnt");

    iovec* segment = io->iov;
    const auto address = reinterpret_cast<vaddr_t>(segment->base);
    const char byte = c;
    TRY(copyout_vmspace(io->vm, &byte, address, 1));
    segment->base = reinterpret_cast<void*>(address + 1);
    segment->len--;
    io->resid--;
    io->offset++;
    return 0;
}

int copyin_proc(proc* p, vaddr_t from, void* to, size_t length)
{
    vmspace* vm;
    TRY(proc_vmspace_getref(p, &vm));
    scope_exit release([vm] { uvmspace_free(vm); });
    return copyin_vmspace(vm, from, to, length);
}

int copyout_proc(proc* p, const void* from, vaddr_t to, size_t length)
{
    vmspace* vm;
    TRY(proc_vmspace_getref(p, &vm));
    scope_exit release([vm] { uvmspace_free(vm); });
    return copyout_vmspace(vm, from, to, length);
}

int copyin_pid(pid_t pid, vaddr_t from, void* to, size_t length)
{
    vmspace* vm;
    {
        // The locks cover only the lookup and the taking of the reference. Both are dropped before
        // the copy, when the reference alone keeps the address space.
        mutex_guard table(proc_lock);
        proc* p = proc_find(pid);
        if (!p)
            return ESRCH;
        mutex_guard held(p->lock);
        TRY(proc_vmspace_getref(p, &vm));
    }
    scope_exit release([vm] { uvmspace_free(vm); });
    return copyin_vmspace(vm, from, to, length);
}

// FKIOCTL marks a request whose pointers are kernel addresses, which need kcopy.
int ioctl_copyin(int ioctl_flags, const void* from, void* to, size_t length)
{
    return ioctl_flags & FKIOCTL ? kcopy(from, to, length) : copyin(user_ptr(from), to, length);
}

int ioctl_copyout(int ioctl_flags, const void* from, void* to, size_t length)
{
    return ioctl_flags & FKIOCTL ? kcopy(from, to, length) : copyout(from, user_ptr(to), length);
}
