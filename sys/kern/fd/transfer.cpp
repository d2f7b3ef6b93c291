// read, write, their vector forms, and ioctl, for descriptors of any type.

#include "abi/disk.h"
#include "abi/filio.h"
#include "abi/unistd.h"
#include "arch/mips/copy.h"
#include "kern/alloc/scratch.h"
#include "kern/fd/buffer_call.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/signal/signal.h"
#include "kern/trace/ktrace.h"
#include "lib/string.h"
#include "syscalls/descriptor.h"
#include "syscalls/vfs_io.h"

// The count goes back to the program as a signed word.
static constexpr size_t TRANSFER_MAX = INT32_MAX;

static constexpr unsigned access_flag(uio_rw direction) { return direction == UIO_READ ? FREAD : FWRITE; }

[[gnu::cold]] static int transfer_error(const file* fp, uio_rw direction, int error, size_t done)
{
    if (done != 0 && (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
        return 0;
    if (error == EPIPE && direction == UIO_WRITE && !(fp->flags & FNOSIGPIPE)) {
        mutex_guard held(proc_lock);
        psignal(curproc(), SIGPIPE);
    }
    return error;
}

[[gnu::always_inline]] static inline int transfer(uio_rw direction, file* fp, uio* io, off_t* offset,
                                                  int flags, size_t* done)
{
    const size_t wanted = io->resid;
    const int error =
        (direction == UIO_READ ? fp->ops->read : fp->ops->write)(fp, offset, io, fp->cred, flags);
    *done = wanted - io->resid;
    return likely(error == 0) ? 0 : transfer_error(fp, direction, error, *done);
}

[[gnu::always_inline]] static inline int transfer_buffer(uio_rw direction, int fd, file* fp,
                                                         user_ptr<const void> buffer, size_t count,
                                                         off_t* offset, int flags, size_t* done)
{
    if (unlikely(count > TRANSFER_MAX))
        return EINVAL;
    single_uio io(direction, curproc()->vmspace, const_cast<void*>(buffer.for_user()), count);
    const int error = transfer(direction, fp, &io, offset, flags, done);
    if (unlikely(ktrace_on))
        ktr_genio(fd, direction, buffer, *done, error);
    return error;
}

// They consume the reference to the descriptor.
int dofileread(int fd, file* fp, user_ptr<void> buffer, size_t count, off_t* offset, int flags, size_t* done)
{
    const int error = transfer_buffer(UIO_READ, fd, fp, buffer, count, offset, flags, done);
    fd_putfile(fd);
    return error;
}

int dofilewrite(int fd, file* fp, user_ptr<const void> buffer, size_t count, off_t* offset, int flags,
                size_t* done)
{
    const int error = transfer_buffer(UIO_WRITE, fd, fp, buffer, count, offset, flags, done);
    fd_putfile(fd);
    return error;
}

// An error or a trace after a transfer. Out of line, so that across the file's operation the system calls
// keep little more than their arguments, the slot and the result.
[[gnu::noinline]] static int finish_uncommon(uio_rw direction, int fd, const file* fp,
                                             user_ptr<const void> buffer, size_t done, int error)
{
    if (error != 0)
        error = transfer_error(fp, direction, error, done);
    if (ktrace_on)
        ktr_genio(fd, direction, buffer, done, error);
    return error;
}

// The descriptor's slot is held across it, but a close may clear the slot's file while the operation
// sleeps: the file looked up before it is the one the slot keeps alive.
template <uio_rw Direction>
static int call_by_descriptor(fdfile* ff, user_ptr<const void> buffer, size_t count, syscall_result& result)
{
    file* const fp = ff->file;
    const int fd = ff->number;
    single_uio io(Direction, curproc()->vmspace, const_cast<void*>(buffer.for_user()), count);
    int error = (Direction == UIO_READ ? fp->ops->read : fp->ops->write)(fp, &fp->offset, &io, fp->cred,
                                                                         FOF_UPDATE_OFFSET);
    const size_t done = count - io.resid;
    if (unlikely(error != 0 || ktrace_on))
        error = finish_uncommon(Direction, fd, fp, buffer, done, error);
    result = done;
    fd_putslot(fd, ff);
    return error;
}

int read_call_by_descriptor(fdfile* ff, user_ptr<const void> buffer, size_t count, syscall_result& result)
{
    return call_by_descriptor<UIO_READ>(ff, buffer, count, result);
}

int write_call_by_descriptor(fdfile* ff, user_ptr<const void> buffer, size_t count, syscall_result& result)
{
    return call_by_descriptor<UIO_WRITE>(ff, buffer, count, result);
}

// A read() or write() that is refused after the lookup.
[[gnu::noinline]] static int refuse_call(fdfile* ff, int error)
{
    fd_putslot(ff->number, ff);
    return error;
}

int end_buffer_call(uio_rw direction, fdfile* ff, const file* fp, user_ptr<const void> buffer, size_t done,
                    int error, syscall_result& result)
{
    const int fd = ff->number;
    if (error != 0 || ktrace_on)
        error = finish_uncommon(direction, fd, fp, buffer, done, error);
    result = done;
    fd_putslot(fd, ff);
    return error;
}

template <uio_rw Direction>
static auto buffer_call_of(const fileops* ops)
{
    if constexpr (Direction == UIO_READ)
        return ops->read_call;
    else
        return ops->write_call;
}

// The arguments lie in the program's saved registers, which a debugger may change while the operation
// sleeps: they are read before it. The file's call is jumped to, so that this needs no frame.
template <uio_rw Direction, typename Args>
static int transfer_call(const Args& args, syscall_result& result)
{
    const user_ptr<const void> buffer = args.buffer;
    const size_t count = args.count;
    fdfile* ff = fd_getslot(args.fd);
    if (unlikely(!ff))
        return EBADF;
    const file* fp = ff->file;
    const unsigned flags = fp->flags;
    const auto call = buffer_call_of<Direction>(fp->ops);
    if (unlikely(!(flags & access_flag(Direction))))
        return refuse_call(ff, EBADF);
    if (unlikely(count > TRANSFER_MAX))
        return refuse_call(ff, EINVAL);
    return call(ff, buffer, count, result);
}

int sys_read(lwp*, const sys_read_args& args, syscall_result& result)
{
    return transfer_call<UIO_READ>(args, result);
}

int sys_write(lwp*, const sys_write_args& args, syscall_result& result)
{
    return transfer_call<UIO_WRITE>(args, result);
}

// The flags, the operations and the seek are all read before any is tested, so that their loads overlap.
static int check_position(file* fp, unsigned access, off_t offset)
{
    const unsigned flags = fp->flags;
    const fileops* ops = fp->ops;
    asm("" : : "r"(flags), "r"(ops));
    const auto seek = ops->seek;
    asm("" : : "r"(seek));
    if (!(flags & access))
        return EBADF;
    return seek ? seek(fp, offset, SEEK_SET, nullptr, 0) : ESPIPE;
}

// The ends of a positioned transfer but the common one: a refusal, an error or a trace, or a descriptor that
// is being closed. Calls, so that across the file's operation the transfer keeps no more than it needs.
[[gnu::noinline]] static int put_slot_then(int fd, fdfile* ff, size_t done, int error, syscall_result& result)
{
    fd_putslot(fd, ff);
    result = done;
    return error;
}

[[gnu::noinline]] static int end_transfer_at(uio_rw direction, int fd, fdfile* ff, const file* fp,
                                             user_ptr<const void> buffer, size_t done, int error,
                                             syscall_result& result)
{
    if (error != 0 || ktrace_on)
        error = finish_uncommon(direction, fd, fp, buffer, done, error);
    return put_slot_then(fd, ff, done, error, result);
}

// pread() and pwrite() move data as dofileread() and dofilewrite() do, at a place that the file's seek
// operation has accepted, and leave the file's offset alone. Their arguments are more than the registers
// hold, so they lie in the kernel's own copy, which nothing changes while the call sleeps: they are read
// again where they are needed.
//
// A file whose transfer checks the place itself does so under the lock it takes for the transfer, and the
// seek's own lock is saved. The refusals come in the same order either way: access, place, count.
template <uio_rw Direction, typename Args>
static int transfer_at(const Args& args, syscall_result& result)
{
    fdfile* ff = fd_getslot(args.fd);
    if (unlikely(!ff))
        return EBADF;
    file* fp = ff->file;
    const unsigned flags = fp->flags;
    const fileops* ops = fp->ops;
    const size_t count = args.count;
    asm("" : : "r"(flags), "r"(ops), "r"(count));
    auto at = Direction == UIO_READ ? ops->read_at : ops->write_at;
    if (unlikely(!(flags & access_flag(Direction)) || !at || count > TRANSFER_MAX)) {
        if (const int refusal = check_position(fp, access_flag(Direction), args.offset);
            unlikely(refusal != 0))
            return put_slot_then(args.fd, ff, 0, refusal, result);
        if (unlikely(args.count > TRANSFER_MAX))
            return put_slot_then(args.fd, ff, 0, EINVAL, result);
        at = nullptr;
    }
    single_uio io(Direction, curproc()->vmspace, const_cast<void*>(args.buffer.for_user()), args.count,
                  args.offset);
    int error;
    if (likely(at)) {
        error = at(fp, &io, fp->cred);
    } else {
        off_t place = args.offset;
        error = (Direction == UIO_READ ? ops->read : ops->write)(fp, &place, &io, fp->cred, 0);
    }
    const size_t done = args.count - io.resid;
    unsigned more = unsigned(error) | unsigned(ktrace_on) | (ff->refcnt & FDFILE_CLOSING);
    if (likely(more == 0)) {
        ff->refcnt--;
        result = done;
        asm("" : "+r"(more)); // 0, returned from where it is rather than kept from before the operation
        return int(more);
    }
    return end_transfer_at(Direction, args.fd, ff, fp, args.buffer, done, error, result);
}

int sys_pread(lwp*, const sys_pread_args& args, syscall_result& result)
{
    return transfer_at<UIO_READ>(args, result);
}

int sys_pwrite(lwp*, const sys_pwrite_args& args, syscall_result& result)
{
    return transfer_at<UIO_WRITE>(args, result);
}

static int transfer_vector(uio_rw direction, int fd, user_ptr<const iovec> vector, int count, off_t* offset,
                           int flags, size_t* done)
{
    if (count == 0)
        return EINVAL;
    fd_ref fp(fd);
    if (!fp || !(fp->flags & access_flag(direction)))
        return EBADF;
    if (!offset)
        offset = &fp->offset;
    else if (!fp->ops->seek)
        return ESPIPE;
    else
        TRY(fp->ops->seek(fp, *offset, SEEK_SET, nullptr, 0));
    if (unsigned(count) > IOV_MAX)
        return EINVAL;

    const size_t vector_size = count * sizeof(iovec);
    scratch_buffer<UIO_SMALLIOV * sizeof(iovec)> segments(vector_size);
    if (flags & FOF_IOV_SYSSPACE)
        memcpy(segments.data(), vector.for_user(), vector_size);
    else
        TRY(copyin(vector, segments.data(), vector_size));

    uio io = {.iov = segments.as<iovec>(),
              .iovcnt = count,
              .offset = 0,
              .resid = 0,
              .rw = direction,
              .vm = curproc()->vmspace};
    for (int i = 0; i < count; i++) {
        if (io.iov[i].len > TRANSFER_MAX - io.resid)
            return EINVAL;
        io.resid += io.iov[i].len;
    }

    // The transfer uses the segments up, so the trace needs its own.
    kmem_array<iovec> traced(ktrace_on && ktr_point(trace_facility(TR_GENIO)) ? count : 0);
    if (traced)
        memcpy(traced.data(), io.iov, vector_size);
    const int error = transfer(direction, fp, &io, offset, flags, done);
    if (traced)
        ktr_geniov(fd, direction, traced.data(), *done, error);
    return error;
}

int do_filereadv(int fd, user_ptr<const iovec> vector, int count, off_t* offset, int flags, size_t* done)
{
    return transfer_vector(UIO_READ, fd, vector, count, offset, flags, done);
}

int do_filewritev(int fd, user_ptr<const iovec> vector, int count, off_t* offset, int flags, size_t* done)
{
    return transfer_vector(UIO_WRITE, fd, vector, count, offset, flags, done);
}

int sys_readv(lwp*, const sys_readv_args& args, syscall_result& result)
{
    size_t done;
    TRY(do_filereadv(args.fd, args.vector, args.count, nullptr, FOF_UPDATE_OFFSET, &done));
    result = done;
    return 0;
}

int sys_writev(lwp*, const sys_writev_args& args, syscall_result& result)
{
    size_t done;
    TRY(do_filewritev(args.fd, args.vector, args.count, nullptr, FOF_UPDATE_OFFSET, &done));
    result = done;
    return 0;
}

// ioctl.

// Programs that were built without the disk label's tail padding ask for four bytes less.
static ioctl_word padded_label_request(ioctl_word request)
{
    constexpr size_t TAIL_PADDING = 4;
    const ioctl_word padded = request + (TAIL_PADDING << IOCPARM_SHIFT);
    const bool is_label =
        padded == DIOCGDINFO || padded == DIOCSDINFO || padded == DIOCWDINFO || padded == DIOCGDEFAULTLABEL;
    return is_label ? padded : request;
}

static int file_ioctl(file* fp, ioctl_word request, void* data)
{
    if (request == FIONBIO || request == FIOASYNC) {
        const unsigned flag = request == FIONBIO ? FNONBLOCK : FASYNC;
        fp->flags = *static_cast<int*>(data) ? fp->flags | flag : fp->flags & ~flag;
    }
    return fp->ops->ioctl(fp, request, data);
}

static int buffered_ioctl(int fd, file* fp, ioctl_word given, user_ptr<void> argument)
{
    constexpr size_t STACK_BYTES = 128;
    constexpr size_t ARGUMENT_MAX = 4096;

    const ioctl_word request = padded_label_request(given);
    const size_t user_size = ioctl_size(given);
    const size_t size = ioctl_size(request);
    if (size > ARGUMENT_MAX)
        return ENOTTY;
    // A request with neither direction nor length: only the driver knows what the argument is.
    if (size == 0 && !(request & IOC_DIRMASK))
        return file_ioctl(fp, request, argument.for_user());

    scratch_buffer<STACK_BYTES> buffer(size);
    memset(buffer.data(), 0, max(size, sizeof(argument)));
    if (size == 0 || !(request & IOC_INOUT)) {
        *buffer.as<user_ptr<void>>() = argument;
    } else if (request & IOC_IN) {
        TRY(copyin(argument, buffer.data(), user_size));
        if (ktrace_on)
            ktr_genio(fd, UIO_WRITE, argument, user_size, 0);
    }

    TRY(file_ioctl(fp, request, buffer.data()));

    if (size != 0 && (request & IOC_OUT)) {
        TRY(copyout(buffer.data(), argument, user_size));
        if (ktrace_on)
            ktr_genio(fd, UIO_READ, argument, user_size, 0);
    }
    return 0;
}

int sys_ioctl(lwp* l, const sys_ioctl_args& args, syscall_result&)
{
    constexpr int DRIVER_BUG = -1;
    const ioctl_word request = args.request;

    fd_ref fp(args.fd);
    if (!fp || !(fp->flags & (FREAD | FWRITE)))
        return EBADF;
    if (request == FIOCLEX || request == FIONCLEX) {
        fd_set_exclose(l, args.fd, request == FIOCLEX);
        return 0;
    }
    const int error = buffered_ioctl(args.fd, fp, request, args.data.cast<void>());
    if (error == DRIVER_BUG)
        printf("sys_ioctl: _IO%s%s('%c', %lu, %lu) returned -1: pid=%d comm=%s\n",
               request & IOC_IN ? "W" : "", request & IOC_OUT ? "R" : "", ioctl_group(request),
               static_cast<unsigned long>(ioctl_number(request)),
               static_cast<unsigned long>(ioctl_size(request)), l->process->pid, l->process->comm);
    return error == DRIVER_BUG || error == EPASSON ? ENOTTY : error;
}
