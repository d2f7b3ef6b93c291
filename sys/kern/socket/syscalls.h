// The bodies of the socket system calls, for the calls of earlier releases to build on.
#pragma once

#include "kern/socket/socket.h"
#include "lib/user_ptr.h"

struct sigset_t;

// In the flags of a msghdr that the kernel has built. An mbuf so marked is consumed.
inline constexpr int MSG_USERFLAGS = 0x0ffffff;
inline constexpr int MSG_NAMEMBUF = 0x1000000;    // msg_name is an mbuf
inline constexpr int MSG_CONTROLMBUF = 0x2000000; // msg_control is an mbuf
inline constexpr int MSG_IOVUSRSPACE = 0x4000000; // msg_iov is a user address
inline constexpr int MSG_LENUSRSPACE = 0x8000000; // for copyout_sockname(): so is the length's address

[[nodiscard]] int fsocreate(int family, socket** so, int type, int protocol, int* fd);

// Two sockets that are connected to each other, on reserved descriptors: publish() makes those visible, and
// without it they are closed at the end of the scope.
class socket_pair : noncopyable {
public:
    ~socket_pair();
    [[nodiscard]] int create(lwp* l, int family, int type, int protocol);
    void publish(lwp* l);

    int fds[2];
    file* files[2] = {};
};

[[nodiscard]] int do_sys_bind(lwp* l, int fd, const sockaddr* name);
[[nodiscard]] int do_sys_connect(lwp* l, int fd, const sockaddr* name);
[[nodiscard]] int do_sys_accept(lwp* l, int fd, sockaddr_buffer* peer, int* new_fd, const sigset_t* mask,
                                int flags, int cleared_file_flags);
[[nodiscard]] int do_sys_getsockname(int fd, sockaddr_buffer* name);
[[nodiscard]] int do_sys_getpeername(int fd, sockaddr_buffer* name);

[[nodiscard]] int do_sys_sendmsg(lwp* l, int fd, msghdr* message, int flags, size_t* sent);
[[nodiscard]] int do_sys_recvmsg(lwp* l, int fd, msghdr* message, mbuf** from, mbuf** control,
                                 size_t* received);

// An address or control data, from the user, as an mbuf.
[[nodiscard]] int sockargs(mbuf** result, user_ptr<const void> from, size_t length, mbuf_type type);

// These cut the address to *length, and store there how much they copied. It may be null.
[[nodiscard]] int copyout_sockname(user_ptr<void> to, socklen_t* length, int flags, const mbuf* name);
[[nodiscard]] int copyout_sockname_sb(user_ptr<void> to, socklen_t* length, int flags, const sockaddr* name);

// These consume the control messages, and close the descriptors in those that the program will not see.
[[nodiscard]] int copyout_msg_control(lwp* l, msghdr* message, mbuf* control);
void free_control_mbuf(lwp* l, mbuf* control, const mbuf* first_uncopied);
