// Transfer descriptors: the source or destination of a read or write, in any address space.
//
// Everything here may take page faults and sleep, unless the space is the kernel's.
#pragma once

#include "abi/uio.h"
#include "lib/base.h"
#include "lib/user_ptr.h"

struct proc;
struct vmspace;

enum uio_rw : int {
    UIO_READ,  // from the kernel's buffer to the described space
    UIO_WRITE, // from the described space to the kernel's buffer
};

// Whether a pointer that stands alone is the user's or the kernel's.
enum uio_seg : int { UIO_USERSPACE, UIO_SYSSPACE };

inline constexpr int UIO_SMALLIOV = 8; // so many segments may live on the stack

struct uio {
    iovec* iov; // the segments are used up as data moves
    int iovcnt;
    off_t offset;
    size_t resid;
    uio_rw rw;
    vmspace* vm; // where the segments' addresses are valid
};

void uio_setup_sysspace(uio* io);
bool uio_sysspace_p(const uio* io);

// A descriptor with its one segment.
struct single_uio : uio {
    // Over a kernel buffer.
    single_uio(uio_rw direction, void* buffer, size_t length, off_t position = 0)
        : single_uio(direction, nullptr, buffer, length, position)
    {
        uio_setup_sysspace(this);
    }
    single_uio(uio_rw direction, vmspace* space, void* address, size_t length, off_t position = 0)
        : uio{&segment, 1, position, length, direction, space}, segment{address, length}
    {}
    single_uio(const single_uio&) = delete;

    iovec segment;
};

// Moves up to n bytes. After an error the descriptor has advanced only over what was moved completely.
// The machine's code makes the common moves and leaves the rest to uiomove_uncommon().
extern "C" {
[[nodiscard]] int uiomove(void* buffer, size_t n, uio* io);
[[nodiscard]] int uiomove_uncommon(void* buffer, size_t n, uio* io);
}
// For UIO_READ only.
[[nodiscard]] inline int uiomove(const void* buffer, size_t n, uio* io)
{
    return uiomove(const_cast<void*>(buffer), n, io);
}
// For UIO_WRITE: copies the next n bytes without taking them, then takes as many as were used, so that a
// caller that may use fewer than it copied counts just those.
[[nodiscard]] int uio_peek(const uio* io, void* buffer, size_t n);
void uio_skip(uio* io, size_t n);
// Moves the part of the buffer that lies at and after the descriptor's offset.
[[nodiscard]] int uiomove_frombuf(void* buffer, size_t length, uio* io);
[[nodiscard]] int ureadc(int c, uio* io);

// Copies across address spaces. The foreign address is a plain number: it means nothing in ours.
[[nodiscard]] int copyin_vmspace(vmspace* vm, vaddr_t from, void* to, size_t length);
[[nodiscard]] int copyout_vmspace(vmspace* vm, const void* from, vaddr_t to, size_t length);
[[nodiscard]] int copyin_proc(proc* p, vaddr_t from, void* to, size_t length);
[[nodiscard]] int copyout_proc(proc* p, const void* from, vaddr_t to, size_t length);
[[nodiscard]] int copyin_pid(pid_t pid, vaddr_t from, void* to, size_t length);

// For addresses inside an ioctl's argument, which are the kernel's if `ioctl_flags` has FKIOCTL.
[[nodiscard]] int ioctl_copyin(int ioctl_flags, const void* from, void* to, size_t length);
[[nodiscard]] int ioctl_copyout(int ioctl_flags, const void* from, void* to, size_t length);
