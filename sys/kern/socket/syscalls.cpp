// The socket system calls.
#include "kern/socket/syscalls.h"

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/time/time.h"
#include "kern/trace/ktrace.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "syscalls/socket.h"

constexpr size_t MAX_CONTROL = PAGE_SIZE;
constexpr size_t MAX_OPTION = MCLBYTES;
constexpr unsigned MAX_MESSAGES = 1024; // in one call

namespace {

// A descriptor that is a socket, looked up for a scope.
class socket_fd : noncopyable {
public:
    explicit socket_fd(int descriptor) : fd(descriptor), error(fd_getsock1(descriptor, &so, &fp)) {}

    ~socket_fd()
    {
        if (!error)
            fd_putfile(fd);
    }

    const int fd;
    socket* so;
    file* fp;
    const int error;
};

// The data of a message, as a transfer.
class message_transfer : public uio {
public:
    [[nodiscard]] int load(lwp* l, const msghdr* message, uio_rw direction);

    // Turns the outcome of the transfer into that of the call.
    int finish(int fd, int error, size_t* moved);

private:
    iovec few[UIO_SMALLIOV];
    kmem_array<iovec> many, for_trace;
    size_t total;
};

} // namespace

static void trace(const char* label, const void* data, size_t size)
{
    if (unlikely(ktrace_on))
        ktr_kuser(label, data, size);
}

static void make_file(lwp* l, file* fp, int fd, socket* so, int file_flags, int socket_flags)
{
    fp->flags = file_flags | (socket_flags & SOCK_NONBLOCK ? FNONBLOCK : 0) |
                (socket_flags & SOCK_NOSIGPIPE ? FNOSIGPIPE : 0);
    fp->type = DTYPE_SOCKET;
    fp->ops = &socketops;
    fp->data = so;
    fd_set_exclose(l, fd, socket_flags & SOCK_CLOEXEC);

    socket_guard held(so);
    so->state = fp->flags & FNONBLOCK ? so->state | SS_NBIO : so->state & ~SS_NBIO;
}

// A new socket on a descriptor that is not yet visible.
static int makesocket(lwp* l, file** result, int* fd, int family, int type, int protocol,
                      socket* share_lock_with)
{
    file* fp;
    socket* so;
    TRY(fd_allocfile(&fp, fd));
    if (const int error = socreate(family, &so, type & SOCK_TYPE_MASK, protocol, l, share_lock_with)) {
        fd_abort(l->process, fp, *fd);
        return error;
    }
    make_file(l, *result = fp, *fd, so, FREAD | FWRITE, type);
    return 0;
}

int fsocreate(int family, socket** so, int type, int protocol, int* fd)
{
    file* fp;
    TRY(makesocket(curlwp, &fp, fd, family, type, protocol, nullptr));
    if (so)
        *so = fp->data_as<socket>();
    fd_affix(curproc(), fp, *fd);
    return 0;
}

int sys___socket30(lwp*, const sys___socket30_args& args, syscall_result& result)
{
    int fd;
    TRY(fsocreate(args.family, nullptr, args.type, args.protocol, &fd));
    result = fd;
    return 0;
}

int socket_pair::create(lwp* l, int family, int type, int protocol)
{
    TRY(makesocket(l, &files[0], &fds[0], family, type, protocol, nullptr));
    auto* first = files[0]->data_as<socket>();
    TRY(makesocket(l, &files[1], &fds[1], family, type, protocol, first));
    auto* second = files[1]->data_as<socket>();

    socket_guard held(first);
    TRY(soconnect2(first, second));
    return first->type == SOCK_DGRAM ? soconnect2(second, first) : 0;
}

void socket_pair::publish(lwp* l)
{
    for (int i : {1, 0})
        fd_affix(l->process, std::exchange(files[i], nullptr), fds[i]);
}

socket_pair::~socket_pair()
{
    for (int i : {1, 0}) {
        if (files[i]) {
            soclose(files[i]->data_as<socket>());
            fd_abort(curproc(), files[i], fds[i]);
        }
    }
}

int sys_socketpair(lwp* l, const sys_socketpair_args& args, syscall_result&)
{
    socket_pair pair;
    TRY(pair.create(l, args.family, args.type, args.protocol));
    TRY(copyout(pair.fds, args.fds, sizeof(pair.fds)));
    pair.publish(l);
    return 0;
}

static int copyin_sockname(user_ptr<const void> from, size_t length, sockaddr* to)
{
    if (length <= SOCKADDR_HEAD_SIZE || length > SOCKADDR_MAX_SIZE)
        return EINVAL;
    TRY(copyin(from, to, length));
    trace("mbsoname", to, length);

    // Old programs have a 16-bit family where the length and the family now are.
    if (to->sa_family == 0 && to->sa_len < AF_MAX)
        to->sa_family = to->sa_len;
    to->sa_len = length;
    return 0;
}

static void trace_control(const mbuf* m)
{
    for (size_t offset = 0; ktrace_on && offset + sizeof(cmsghdr) <= size_t(m->len);) {
        const auto* header = reinterpret_cast<const cmsghdr*>(m->data + offset);
        if (header->cmsg_len < sizeof(cmsghdr) || header->cmsg_len > m->len - offset)
            return;
        trace("mbcontrol", header, header->cmsg_len);
        offset += CMSG_ALIGN(header->cmsg_len);
    }
}

int sockargs(mbuf** result, user_ptr<const void> from, size_t length, mbuf_type type)
{
    if (length > MAX_CONTROL)
        return EINVAL;
    mbuf_chain m(m_get_sized(MB_WAIT, type, length));
    TRY(type == MBT_SONAME ? copyin_sockname(from, length, m->data_as<sockaddr>())
                           : copyin(from, m->data, length));
    if (type == MBT_CONTROL)
        trace_control(m);
    *result = m.release();
    return 0;
}

int copyout_sockname_sb(user_ptr<void> to, socklen_t* length, int flags, const sockaddr* name)
{
    if (!to)
        return 0;
    const bool in_user_space = flags & MSG_LENUSRSPACE;
    const user_ptr<socklen_t> user_length(length);
    socklen_t size = in_user_space ? 0 : *length;
    if (in_user_space)
        TRY(copyin(user_length, &size, sizeof(size)));
    if (int(size) < 0)
        return EINVAL;

    size = name ? min<socklen_t>(size, name->sa_len) : 0;
    if (name)
        trace("mbsoname", name, size);
    TRY(copyout(name, to, size));
    if (in_user_space)
        return copyout(&size, user_length, sizeof(size));
    *length = size;
    return 0;
}

int copyout_sockname(user_ptr<void> to, socklen_t* length, int flags, const mbuf* name)
{
    return copyout_sockname_sb(to, length, flags, name ? name->data_as<sockaddr>() : nullptr);
}

template <typename Args>
static int copyout_name(const Args& args, const sockaddr* name)
{
    return copyout_sockname_sb(args.name, args.length.for_user(), MSG_LENUSRSPACE, name);
}

int do_sys_bind(lwp* l, int fd, const sockaddr* name)
{
    const socket_fd s(fd);
    return s.error ? s.error : sobind(s.so, name, l);
}

int sys_bind(lwp* l, const sys_bind_args& args, syscall_result&)
{
    sockaddr_buffer name;
    TRY(copyin_sockname(args.name, args.length, &name.head));
    return do_sys_bind(l, args.fd, &name.head);
}

int sys_listen(lwp* l, const sys_listen_args& args, syscall_result&)
{
    const socket_fd s(args.fd);
    return s.error ? s.error : solisten(s.so, args.backlog, l);
}

// After an interruption the connection goes on being made, so the call must not be restarted.
int do_sys_connect(lwp* l, int fd, const sockaddr* name)
{
    const socket_fd s(fd);
    TRY(s.error);
    socket* so = s.so;
    socket_guard held(so);
    if (so->state & SS_ISCONNECTING)
        return EALREADY;

    int error = soconnect(so, name, l);
    if (!error && (so->state & SS_NBIO) && (so->state & SS_ISCONNECTING))
        return EINPROGRESS;
    // A close of the descriptor elsewhere restarts the socket: that wait ends as if interrupted.
    for (restartable_wait wait; !error && !so->error && (so->state & SS_ISCONNECTING);) {
        const int interrupted = wait(so, [&] { return sowait(so, true, 0); });
        if (so->state & SS_ISABORTING)
            return EPIPE;
        if (interrupted)
            return EINTR;
    }
    so->state &= ~SS_ISCONNECTING;
    return error == ERESTART ? EINTR : error ? error : std::exchange(so->error, 0);
}

int sys_connect(lwp* l, const sys_connect_args& args, syscall_result&)
{
    sockaddr_buffer name;
    TRY(copyin_sockname(args.name, args.length, &name.head));
    return do_sys_connect(l, args.fd, &name.head);
}

static int await_connection(socket* listener)
{
    if (!(listener->proto->flags & PRF_LISTEN))
        return EOPNOTSUPP;
    if (!(listener->options & SO_ACCEPTCONN))
        return EINVAL;

    const auto& complete = listener->queues[SOQ_COMPLETE];
    if ((listener->state & SS_NBIO) && complete.empty())
        return EWOULDBLOCK;
    for (restartable_wait wait; complete.empty() && !listener->error;) {
        if (listener->state & SS_CANTRCVMORE)
            return ECONNABORTED;
        TRY(wait(listener, [&] { return sowait(listener, true, 0); }));
    }
    return std::exchange(listener->error, 0);
}

// Even with an error, *so may have been set: the connection is then the caller's to close.
static int take_connection(socket* listener, socket** so, sockaddr_buffer* peer)
{
    socket_guard held(listener);
    TRY(await_connection(listener));
    *so = listener->queues[SOQ_COMPLETE].first();
    if (!soqremque(*so, SOQ_COMPLETE))
        panic("accept");
    knote(&listener->rcv.sel.knotes, NOTE_SUBMIT);
    return soaccept(*so, peer);
}

int do_sys_accept(lwp* l, int fd, sockaddr_buffer* peer, int* new_fd, const sigset_t* mask, int flags,
                  int cleared_file_flags)
{
    const socket_fd s(fd);
    TRY(s.error);
    file* fp;
    TRY(fd_allocfile(&fp, new_fd));

    socket* so = nullptr;
    if (mask)
        sigsuspendsetup(l, mask);
    const int error = take_connection(s.so, &so, peer);
    if (mask)
        sigsuspendteardown(l);
    if (error) {
        if (so)
            soclose(so);
        fd_abort(l->process, fp, *new_fd);
        return error;
    }

    so->cred = kauth_cred_dup(s.so->cred);
    make_file(l, fp, *new_fd, so, s.fp->flags & FMASK & ~cleared_file_flags, flags);
    fd_affix(l->process, fp, *new_fd);
    return 0;
}

template <typename Args>
static int accept_and_report(lwp* l, const Args& args, syscall_result& result, const sigset_t* mask,
                             int flags, int cleared)
{
    sockaddr_buffer peer;
    int fd;
    TRY(do_sys_accept(l, args.fd, &peer, &fd, mask, flags, cleared));
    const int error = copyout_name(args, &peer.head);
    if (error)
        fd_close_number(fd);
    result = fd;
    return error;
}

int sys_accept(lwp* l, const sys_accept_args& args, syscall_result& result)
{
    return accept_and_report(l, args, result, nullptr, 0, 0);
}

int sys_paccept(lwp* l, const sys_paccept_args& args, syscall_result& result)
{
    sigset_t mask;
    if (args.mask)
        TRY(copyin(args.mask, &mask, sizeof(mask)));
    return accept_and_report(l, args, result, args.mask ? &mask : nullptr, args.flags, FNONBLOCK);
}

int sys_shutdown(lwp*, const sys_shutdown_args& args, syscall_result&)
{
    const socket_fd s(args.fd);
    TRY(s.error);
    socket_guard held(s.so);
    return soshutdown(s.so, args.how);
}

int do_sys_getsockname(int fd, sockaddr_buffer* name)
{
    const socket_fd s(fd);
    TRY(s.error);
    socket_guard held(s.so);
    return s.so->ops().sockaddr(s.so, name);
}

int do_sys_getpeername(int fd, sockaddr_buffer* name)
{
    const socket_fd s(fd);
    TRY(s.error);
    socket_guard held(s.so);
    return s.so->state & SS_ISCONNECTED ? s.so->ops().peeraddr(s.so, name) : ENOTCONN;
}

int sys_getsockname(lwp*, const sys_getsockname_args& args, syscall_result&)
{
    sockaddr_buffer name;
    TRY(do_sys_getsockname(args.fd, &name));
    return copyout_name(args, &name.head);
}

int sys_getpeername(lwp*, const sys_getpeername_args& args, syscall_result&)
{
    sockaddr_buffer name;
    TRY(do_sys_getpeername(args.fd, &name));
    return copyout_name(args, &name.head);
}

// The file's flag is what counts; the socket's option is only the way to reach it.
static void mirror_nosigpipe(const socket_fd& s)
{
    socket_guard held(s.so);
    s.so->options = s.fp->flags & FNOSIGPIPE ? s.so->options | SO_NOSIGPIPE : s.so->options & ~SO_NOSIGPIPE;
}

int sys_setsockopt(lwp*, const sys_setsockopt_args& args, syscall_result&)
{
    if (args.size > MAX_OPTION || (args.size != 0 && !args.value))
        return EINVAL;
    const socket_fd s(args.fd);
    TRY(s.error);
    scoped_sockopt option(args.level, args.option, args.size);
    TRY(copyin(args.value, option.data, args.size));
    TRY(sosetopt(s.so, &option));

    if (s.so->options & SO_NOSIGPIPE)
        atomic_or(&s.fp->flags, FNOSIGPIPE);
    else if (args.level == SOL_SOCKET && args.option == SO_NOSIGPIPE)
        atomic_and(&s.fp->flags, ~FNOSIGPIPE);
    return 0;
}

template <typename Args>
static int get_option(const Args& args, bool value_is_input)
{
    socklen_t size = 0;
    if (args.size)
        TRY(copyin(args.size, &size, sizeof(size)));
    if (size > MAX_OPTION)
        return EINVAL;
    const socket_fd s(args.fd);
    TRY(s.error);
    scoped_sockopt option(args.level, args.option, size);
    if (value_is_input)
        TRY(copyin(args.value, option.data, size));

    mirror_nosigpipe(s);
    TRY(sogetopt(s.so, &option));
    if (size == 0)
        return 0;
    size = min(size, option.result_size);
    TRY(copyout(option.data, args.value, size));
    return copyout(&size, args.size, sizeof(size));
}

int sys_getsockopt(lwp*, const sys_getsockopt_args& args, syscall_result&) { return get_option(args, false); }
int sys_getsockopt2(lwp*, const sys_getsockopt2_args& args, syscall_result&)
{
    return get_option(args, true);
}

int message_transfer::load(lwp* l, const msghdr* message, uio_rw direction)
{
    trace("msghdr", message, sizeof(*message));
    const size_t count = message->msg_iovlen;
    if (count > IOV_MAX)
        return EMSGSIZE;
    iovec* segments = message->msg_iov;
    if (message->msg_flags & MSG_IOVUSRSPACE) {
        segments = count <= countof(few) ? few : (many = kmem_array<iovec>(count)).data();
        TRY(copyin(user_ptr(message->msg_iov), segments, count * sizeof(iovec)));
    }

    total = 0;
    for (size_t i = 0; i < count; i++)
        if (ssize_t(segments[i].len) < 0 || ssize_t(total += segments[i].len) < 0)
            return EINVAL;
    if (ktrace_on) {
        for_trace = kmem_array<iovec>(count);
        memcpy(for_trace.data(), segments, for_trace.size_bytes());
    }
    static_cast<uio&>(*this) = {segments, int(count), 0, total, direction, l->process->vmspace};
    return 0;
}

int message_transfer::finish(int fd, int error, size_t* moved)
{
    *moved = total - resid;
    if (*moved != 0 && (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
        error = 0;
    if (for_trace)
        ktr_geniov(fd, rw, for_trace.data(), *moved, error);
    return error;
}

static int do_sys_sendmsg_so(lwp* l, const socket_fd& s, msghdr* message, int flags, size_t* sent)
{
    mbuf_chain name(message->msg_flags & MSG_NAMEMBUF ? static_cast<mbuf*>(message->msg_name) : nullptr);
    mbuf_chain control(message->msg_flags & MSG_CONTROLMBUF ? static_cast<mbuf*>(message->msg_control)
                                                            : nullptr);
    TRY(s.error);

    message_transfer transfer;
    TRY(transfer.load(l, message, UIO_WRITE));
    if (message->msg_name && !name)
        TRY(sockargs(name.out(), user_ptr(message->msg_name), message->msg_namelen, MBT_SONAME));
    if (message->msg_control && message->msg_controllen < sizeof(cmsghdr))
        return EINVAL;
    if (message->msg_control && !control)
        TRY(sockargs(control.out(), user_ptr(message->msg_control), message->msg_controllen, MBT_CONTROL));

    const int error = s.so->send(s.so, name ? name->data_as<sockaddr>() : nullptr, &transfer, nullptr,
                                 control.release(), flags, l);
    if (error == EPIPE && !(s.fp->flags & FNOSIGPIPE) && !(flags & MSG_NOSIGNAL)) {
        mutex_guard held(proc_lock);
        psignal(l->process, SIGPIPE);
    }
    return transfer.finish(s.fd, error, sent);
}

int do_sys_sendmsg(lwp* l, int fd, msghdr* message, int flags, size_t* sent)
{
    return do_sys_sendmsg_so(l, socket_fd(fd), message, flags & MSG_USERFLAGS, sent);
}

static int send_and_report(lwp* l, int fd, msghdr* message, int flags, syscall_result& result)
{
    size_t sent;
    TRY(do_sys_sendmsg(l, fd, message, flags, &sent));
    result = sent;
    return 0;
}

int sys_sendto(lwp* l, const sys_sendto_args& args, syscall_result& result)
{
    iovec segment = {const_cast<void*>(args.buffer.for_user()), args.size};
    msghdr message = {const_cast<sockaddr*>(args.name.for_user()), args.length, &segment, 1, nullptr, 0, 0};
    return send_and_report(l, args.fd, &message, args.flags, result);
}

int sys_sendmsg(lwp* l, const sys_sendmsg_args& args, syscall_result& result)
{
    msghdr message;
    TRY(copyin(args.message, &message, sizeof(message)));
    message.msg_flags = MSG_IOVUSRSPACE;
    return send_and_report(l, args.fd, &message, args.flags, result);
}

static int send_entry(lwp* l, const socket_fd& s, user_ptr<mmsghdr> place, int flags)
{
    mmsghdr entry;
    TRY(copyin(place, &entry, sizeof(entry)));
    msghdr message = entry.msg_hdr;
    message.msg_flags = MSG_IOVUSRSPACE;
    TRY(do_sys_sendmsg_so(l, s, &message, flags & MSG_USERFLAGS, &entry.msg_len));
    return copyout(&entry, place, sizeof(entry));
}

int sys_sendmmsg(lwp* l, const sys_sendmmsg_args& args, syscall_result& result)
{
    const socket_fd s(args.fd);
    TRY(s.error);
    unsigned done = 0;
    int error = 0;
    while (done < min(args.count, MAX_MESSAGES) &&
           !(error = send_entry(l, s, args.messages + done, args.flags)))
        done++;
    result = done;
    return done == 0 ? error : 0;
}

void free_control_mbuf(lwp*, mbuf* control, const mbuf* first_uncopied)
{
    for (const mbuf* m = first_uncopied; m; m = m->next)
        if (mbuf_carries_rights(m))
            for (const int fd : passed_rights<int>(m))
                fd_close_number(fd);
    m_freem(control);
}

int copyout_msg_control(lwp* l, msghdr* message, mbuf* control)
{
    const size_t room = max<int>(std::exchange(message->msg_controllen, 0), 0);
    const mbuf* m = control;
    scope_exit release([&] { free_control_mbuf(l, control, m); });

    for (size_t offset = 0; m && room != 0; m = m->next, offset = CMSG_ALIGN(message->msg_controllen)) {
        // The padding of the last message need not fit.
        const size_t size = min<size_t>(m->len, room - min(offset, room));
        if (size < m->data_as<cmsghdr>()->cmsg_len) {
            message->msg_flags |= MSG_CTRUNC;
            if (size == 0 || mbuf_carries_rights(m))
                break;
        }
        trace("mbcontrol", m->data, size);
        TRY(copyout(m->data, user_ptr(message->msg_control) + offset, size));
        message->msg_controllen = offset + size;
    }
    if (m)
        message->msg_flags |= MSG_CTRUNC;
    return 0;
}

static int do_sys_recvmsg_so(lwp* l, const socket_fd& s, msghdr* message, mbuf** from, mbuf** control,
                             size_t* received)
{
    *from = nullptr;
    if (control)
        *control = nullptr;
    TRY(s.error);
    message_transfer transfer;
    TRY(transfer.load(l, message, UIO_READ));

    message->msg_flags &= MSG_USERFLAGS;
    const int error = transfer.finish(
        s.fd, s.so->receive(s.so, from, &transfer, nullptr, control, &message->msg_flags), received);
    if (error) {
        m_freem(std::exchange(*from, nullptr));
        if (mbuf* undelivered = control ? std::exchange(*control, nullptr) : nullptr)
            free_control_mbuf(l, undelivered, undelivered);
    }
    return error;
}

int do_sys_recvmsg(lwp* l, int fd, msghdr* message, mbuf** from, mbuf** control, size_t* received)
{
    return do_sys_recvmsg_so(l, socket_fd(fd), message, from, control, received);
}

int sys_recvfrom(lwp* l, const sys_recvfrom_args& args, syscall_result& result)
{
    iovec segment = {args.buffer.for_user(), args.size};
    msghdr message = {nullptr, 0, &segment, 1, nullptr, 0, args.flags & MSG_USERFLAGS};
    mbuf_chain from;
    size_t received;
    TRY(do_sys_recvmsg(l, args.fd, &message, from.out(), nullptr, &received));
    result = received;
    return copyout_name(args, from ? from->data_as<sockaddr>() : nullptr);
}

// Fills the buffers that a program's header names, and updates the kernel's copy of that header.
static int receive_message(lwp* l, const socket_fd& s, msghdr* message, int flags, size_t* received)
{
    message->msg_flags = (flags & MSG_USERFLAGS) | MSG_IOVUSRSPACE;
    mbuf_chain from;
    mbuf* control = nullptr;
    TRY(do_sys_recvmsg_so(l, s, message, from.out(), message->msg_control ? &control : nullptr, received));
    if (message->msg_control)
        TRY(copyout_msg_control(l, message, control));
    TRY(copyout_sockname(user_ptr(message->msg_name), &message->msg_namelen, 0, from));
    trace("msghdr", message, sizeof(*message));
    return 0;
}

int sys_recvmsg(lwp* l, const sys_recvmsg_args& args, syscall_result& result)
{
    msghdr message;
    size_t received;
    TRY(copyin(args.message, &message, sizeof(message)));
    TRY(receive_message(l, socket_fd(args.fd), &message, args.flags, &received));
    result = received;
    return copyout(&message, args.message, sizeof(message));
}

static int read_deadline(user_ptr<const timespec> timeout, timespec* deadline)
{
    *deadline = {INT64_MAX, NSEC_PER_SEC - 1, 0};
    if (!timeout)
        return 0;
    timespec interval, now;
    TRY(copyin(timeout, &interval, sizeof(interval)));
    if (!time_is_normal(interval))
        return EINVAL;
    getnanotime(&now);
    if (timespecaddok(&now, &interval))
        *deadline = now + interval;
    return 0;
}

static int receive_entries(lwp* l, const socket_fd& s, const sys_recvmmsg_args& args,
                           const timespec& deadline, unsigned* done)
{
    for (int flags = args.flags & ~MSG_WAITFORONE; *done < min(args.count, MAX_MESSAGES);) {
        mmsghdr entry;
        TRY(copyin(args.messages + *done, &entry, sizeof(entry)));
        TRY(receive_message(l, s, &entry.msg_hdr, flags, &entry.msg_len));
        TRY(copyout(&entry, args.messages + *done, sizeof(entry)));
        ++*done;

        timespec now;
        getnanotime(&now);
        if ((entry.msg_hdr.msg_flags & MSG_OOB) || now > deadline)
            break;
        if (args.flags & MSG_WAITFORONE)
            flags |= MSG_DONTWAIT;
    }
    return 0;
}

// An error that follows some messages is kept for the next call.
int sys_recvmmsg(lwp* l, const sys_recvmmsg_args& args, syscall_result& result)
{
    timespec deadline;
    TRY(read_deadline(args.timeout, &deadline));
    const socket_fd s(args.fd);
    TRY(s.error);
    {
        socket_guard held(s.so);
        TRY(std::exchange(s.so->receive_error, 0));
    }

    unsigned done = 0;
    const int error = receive_entries(l, s, args, deadline, &done);
    result = done;
    if (done == 0)
        return error;
    if (error && error != EWOULDBLOCK && error != EINTR && error != ERESTART) {
        socket_guard held(s.so);
        s.so->receive_error = error;
    }
    return 0;
}
