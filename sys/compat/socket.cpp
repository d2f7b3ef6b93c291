// 4.3 addresses and access rights, and the socket options and control messages that have changed since.
#include "syscalls/socket.h"
#include "abi/compat_socket.h"
#include "compat/compat.h"
#include "compat/convert.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/socket/syscalls.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "syscalls/uipc_syscalls_30.h"
#include "syscalls/uipc_syscalls_43.h"

// Addresses. Those that come in need nothing: the current calls recognise the old form.

static void make_address_old(uint8_t* head)
{
    // The family must be read before the next line clears a byte, because it lies in the second
    // byte, after the length. An address starting {16, 2} becomes {2, 0}, which is a 16-bit family
    // of 2 with its low byte first.
    head[0] = head[offsetof(sockaddr, sa_family)];
    head[1] = 0;
}

// Rewrites the start of an address that the current call has already copied out to the program, so
// it must run after that call has succeeded.
static int make_returned_address_old(user_ptr<sockaddr> name, user_ptr<socklen_t> returned_length)
{
    uint8_t head[offsetof(sockaddr, sa_data)];
    socklen_t length = 0;
    // If either pointer is null the length stays 0, and the function ends below with nothing to
    // convert.
    if (name && returned_length)
        TRY(copyin(returned_length, &length));
    // The test uses the length the current call stored. An address shorter than its two leading
    // bytes is left alone.
    if (length < sizeof(head))
        return 0;
    TRY(copyin(name, head, sizeof(head)));
    make_address_old(head);
    return copyout(head, name, sizeof(head));
}

int compat_43_sys_accept(lwp* l, const compat_43_sys_accept_args& args, syscall_result& result)
{
    TRY(sys_accept(l, {args.fd, args.name, args.length}, result));
    return make_returned_address_old(args.name, args.length);
}

int compat_43_sys_getsockname(lwp* l, const compat_43_sys_getsockname_args& args, syscall_result& result)
{
    TRY(sys_getsockname(l, {args.fd, args.name, args.length}, result));
    return make_returned_address_old(args.name, args.length);
}

int compat_43_sys_getpeername(lwp* l, const compat_43_sys_getpeername_args& args, syscall_result& result)
{
    TRY(sys_getpeername(l, {args.fd, args.name, args.length}, result));
    return make_returned_address_old(args.name, args.length);
}

int compat_43_sys_recvfrom(lwp* l, const compat_43_sys_recvfrom_args& args, syscall_result& result)
{
    TRY(sys_recvfrom(l, {args.fd, args.buffer, args.size, args.flags, args.name, args.length}, result));
    return make_returned_address_old(args.name, args.length);
}

int compat_43_sys_recv(lwp* l, const compat_43_sys_recv_args& args, syscall_result& result)
{
    // No address is asked for, so there is none to convert afterwards.
    return sys_recvfrom(l, {args.fd, args.buffer, args.size, args.flags, nullptr, nullptr}, result);
}

int compat_43_sys_send(lwp* l, const compat_43_sys_send_args& args, syscall_result& result)
{
    return sys_sendto(l, {args.fd, args.buffer, args.size, args.flags, nullptr, 0}, result);
}

int compat_30_sys_socket(lwp* l, const compat_30_sys_socket_args& args, syscall_result& result)
{
    const int error = sys___socket30(l, {args.family, args.type, args.protocol}, result);
    // Only this error is renamed; success and other errors pass through.
    return error == EAFNOSUPPORT ? EPROTONOSUPPORT : error;
}

// Messages

static msghdr without_rights(const msghdr43& old, int flags)
{
    // The control fields start empty, because the old header has access rights in their place.
    // Masking the flags keeps a program from setting kernel bits such as MSG_CONTROLMBUF itself;
    // MSG_IOVUSRSPACE says that the vector is still in user memory.
    return {old.msg_name,
            old.msg_namelen,
            old.msg_iov,
            old.msg_iovlen,
            nullptr,
            0,
            (flags & MSG_USERFLAGS) | MSG_IOVUSRSPACE};
}

static int compat43_set_accrights(msghdr* message, user_ptr<const void> rights, size_t length)
{
    // Without rights the message keeps its null control pointer, and sending goes on as usual.
    if (!rights || length == 0)
        return 0;
    // The first test is not redundant: CMSG_SPACE adds a header and rounding, so a length near the
    // top of size_t could wrap to a small value and pass the second alone.
    if (length > MLEN || CMSG_SPACE(length) > MLEN)
        return EINVAL;

    void* data;
    // The chain owns the buffer until release below, so a failed copyin frees it on the way out.
    mbuf_chain control(sbcreatecontrol1(&data, length, SCM_RIGHTS, SOL_SOCKET, MB_WAIT));
    if (!control)
        return ENOBUFS;
    TRY(copyin(rights, data, length));
    // Read before release, which leaves control empty.
    message->msg_controllen = control->len;
    message->msg_control = control.release();
    // Marks msg_control as a kernel mbuf and not a user address.
    message->msg_flags |= MSG_CONTROLMBUF;
    return 0;
}

int compat_43_sys_sendmsg(lwp* l, const compat_43_sys_sendmsg_args& args, syscall_result& result)
{
    msghdr43 old;
    size_t sent;
    TRY(copyin(args.message, &old));
    msghdr message = without_rights(old, 0);
    TRY(compat43_set_accrights(&message, user_ptr(old.msg_accrights), old.msg_accrightslen));
    TRY(do_sys_sendmsg(l, args.fd, &message, args.flags, &sent));
    result = sent;
    return 0;
}

// Consumes the control messages, and closes the descriptors that the program does not get.
static int deliver_rights(lwp* l, mbuf* control, msghdr43* old)
{
    // Zeroed at once, so that each early return reports no rights; the room offered is kept aside.
    const size_t room = std::exchange(old->msg_accrightslen, 0);
    const mbuf* undelivered = control;
    // Captures by reference, so it sees the value undelivered has at return: the whole chain,
    // unless the copy below succeeds.
    scope_exit release([&] { free_control_mbuf(l, control, undelivered); });
    if (!control || !mbuf_carries_rights(control))
        return 0;

    // The room is for the descriptors alone: the old header has no control message's header to make room for.
    cmsghdr* header = control->data_as<cmsghdr>();
    const size_t size = header->cmsg_len - sizeof(*header);
    // All or nothing. Two 4-byte descriptors need 8 bytes; with room for 4, none is copied and the
    // reported length stays 0.
    if (size > room)
        return 0;
    TRY(copyout(CMSG_DATA(header), user_ptr(old->msg_accrights), size));
    old->msg_accrightslen = size;
    // Moved on only after the copy, so descriptors the program never received still count as
    // undelivered.
    undelivered = control->next;
    return 0;
}

int compat_43_sys_recvmsg(lwp* l, const compat_43_sys_recvmsg_args& args, syscall_result& result)
{
    msghdr43 old;
    TRY(copyin(args.message, &old));
    // The cast also refuses a negative length. Without a rights buffer the length is not used, so
    // it is not checked.
    if (old.msg_accrights && unsigned(old.msg_accrightslen) > MLEN)
        return EINVAL;

    msghdr message = without_rights(old, args.flags);
    mbuf_chain from;
    mbuf* control = nullptr;
    size_t received;
    // When no rights are wanted, control stays null and deliver_rights only clears the length.
    TRY(do_sys_recvmsg(l, args.fd, &message, from.out(), old.msg_accrights ? &control : nullptr, &received));
    TRY(deliver_rights(l, control, &old));
    // Made old only once copied: the copy's length is read from the address's length byte, which the old
    // form's wider family takes over.
    TRY(copyout_sockname(user_ptr(old.msg_name), &old.msg_namelen, 0, from));
    // A shorter address has no complete length and family to rewrite. The bytes come from the
    // kernel's copy, so the program's memory need not be read back.
    if (from && old.msg_namelen >= 2) {
        uint8_t head[2];
        memcpy(head, from->data, sizeof(head));
        make_address_old(head);
        TRY(copyout(head, user_ptr(old.msg_name), sizeof(head)));
    }
    result = received;
    return copyout(old, args.message);
}

// Options

static socket_buffer* timed_by(socket* so, int name)
{
    // Doubles as the test for a timeout option: null means that the name is something else.
    return name == SO_OSNDTIMEO ? &so->snd : name == SO_ORCVTIMEO ? &so->rcv : nullptr;
}

int uipc_socket_50_setopt1(int name, socket* so, const sockopt* option)
{
    if (socket_buffer* buffer = timed_by(so, name)) {
        timeval50 timeout;
        TRY(sockopt_get(option, &timeout, sizeof(timeout)));
        return sbsettimeout(buffer, widen(timeout));
    }
    if (name != SO_OTIMESTAMP)
        return EPASSON;
    int on;
    TRY(sockopt_getint(option, &on));
    // The option's name is also its bit in the socket's options.
    so->options = on ? so->options | name : so->options & ~name;
    return 0;
}

int uipc_socket_50_getopt1(int name, socket* so, sockopt* option)
{
    if (const socket_buffer* buffer = timed_by(so, name)) {
        timeval50 timeout;
        narrow(sbgettimeout(buffer), &timeout);
        return sockopt_set(option, &timeout, sizeof(timeout));
    }
    return name == SO_OTIMESTAMP ? sockopt_setint(option, (so->options & name) != 0) : EPASSON;
}

// Control messages

int uipc_socket_50_sbts(int options, mbuf*** link)
{
    if (!(options & SO_OTIMESTAMP))
        return EPASSON;
    timeval now;
    timeval50 stamp;
    microtime(&now);
    narrow(now, &stamp);
    // *link is the address of the pointer that ends the chain, so this assignment appends the
    // message, or stores null if none could be made. Advancing *link lets the next message follow
    // this one. Failure is not reported: the data just arrives without a stamp.
    if (mbuf* message = ** link = sbcreatecontrol(&stamp, sizeof(stamp), SCM_OTIMESTAMP, SOL_SOCKET))
        *link = &message->next;
    return 0;
}

mbuf* compat_70_unp_addsockcred(lwp* l, mbuf* control)
{
    const kauth_cred* cred = l->cred;
    const unsigned groups = kauth_cred_ngroups(cred);
    void* data;
    // Sized for the groups actually held, but never fewer than one: 5 groups take 20 bytes after
    // the fixed part, and 0 groups take 4. The record's own count still says 0 in that case.
    mbuf* message = sbcreatecontrol1(&data, offsetof(sockcred70, groups) + max(groups, 1u) * sizeof(gid_t),
                                     SCM_OCREDS, SOL_SOCKET, MB_DONTWAIT);
    // Built under softnet_lock, which the network's callouts take: it is not waited for there.
    if (!message)
        return control;

    auto* record = static_cast<sockcred70*>(data);
    *record = {kauth_cred_getuid(cred), kauth_cred_geteuid(cred), kauth_cred_getgid(cred),
               kauth_cred_getegid(cred), int32_t(groups)};
    gid_t* group = record->groups;
    for (unsigned i = 0; i < groups; ++i)
        *group++ = kauth_cred_group(cred, i);
    return m_add(control, message);
}
