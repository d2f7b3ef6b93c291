// Sockets: the part of communication that is the same for every protocol.
//
// A socket and its two buffers are guarded by the mutex it points at, which it shares with its protocol and
// with the sockets it is tied to. A protocol may point it at another, so take it only through solock().
// Besides, a sender or a receiver has its buffer to itself (sblock) for a whole call, across the copies for
// which it lets go of the mutex. Functions expect the socket locked unless they say otherwise.
#pragma once

#include "kern/fd/file.h"
#include "kern/fd/select.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/condvar.h"

struct accept_filter_use;
struct file;
struct fileops;
struct kauth_cred;
struct timeval;
struct uidinfo;
struct uio;

// socket_buffer::flags
inline constexpr int SB_LOCK = 0x001;
inline constexpr int SB_WAIT = 0x004; // somebody sleeps or polls
inline constexpr int SB_ASYNC = 0x010;
inline constexpr int SB_UPCALL = 0x020;
inline constexpr int SB_NOINTR = 0x040;
inline constexpr int SB_KNOTE = 0x100;
inline constexpr int SB_AUTOSIZE = 0x800;
inline constexpr int SB_NOTIFY = SB_WAIT | SB_ASYNC | SB_UPCALL | SB_KNOTE;

// An amount of buffered data, and the memory it takes up.
struct buffer_usage {
    size_t bytes, storage;
};

// A queue of records. A record is a chain: an address, control messages and data, each of them optional.
struct socket_buffer {
    selinfo sel;
    socket* so;
    condvar cv;

    buffer_usage used;
    buffer_usage
        in_flight; // of a send buffer: waits in the peer's receive buffer, and counts against this one
    size_t hiwat;  // the limit on bytes, which is charged to the user
    size_t max_storage;
    size_t lowat;
    mbuf* first;
    mbuf* last_record;
    mbuf* tail; // the last mbuf of that
    int flags;
    int timeout; // in ticks; 0: none
    unsigned overflows;
};

// socket::state
inline constexpr int SS_NOFDREF = 0x0001; // no file refers to it
inline constexpr int SS_ISCONNECTED = 0x0002;
inline constexpr int SS_ISCONNECTING = 0x0004;
inline constexpr int SS_ISDISCONNECTING = 0x0008;
inline constexpr int SS_CANTSENDMORE = 0x0010;
inline constexpr int SS_CANTRCVMORE = 0x0020;
inline constexpr int SS_RCVATMARK = 0x0040;
inline constexpr int SS_ISABORTING = 0x0080;
inline constexpr int SS_RESTARTSYS = 0x0100; // a descriptor was once closed under its sleepers
inline constexpr int SS_POLLRDBAND = 0x0200;
inline constexpr int SS_MORETOCOME = 0x0400;
inline constexpr int SS_ISDISCONNECTED = 0x0800;
inline constexpr int SS_ISAPIPE = 0x1000; // fstat() calls it a FIFO
inline constexpr int SS_NBIO = 0x2000;

// A listener's two queues.
enum listen_queue { SOQ_INCOMPLETE, SOQ_COMPLETE };

using socket_upcall = void (*)(socket* so, void* arg, int poll_events, mbuf_wait how);

// These two lock the socket themselves. Exactly one of `from` and `data` is given, and the mbufs are
// consumed.
[[nodiscard]] int sosend(socket* so, const sockaddr* to, uio* from, mbuf* data, mbuf* control, int flags,
                         lwp* l);

// All but `to` may be null. Given `data`, the mbufs are handed over, and `to` only counts them.
[[nodiscard]] int soreceive(socket* so, mbuf** address, uio* to, mbuf** data, mbuf** control, int* flags);

struct socket {
    mutex* volatile lock; // referenced
    condvar cv;           // for changes of state, and for the buffers' locks
    int type;
    int options; // SO_ bits
    int state;
    uint16_t linger;
    int16_t connect_timeout;
    void* pcb; // null once the protocol has let go
    const protosw* proto;

    // A connection waits on its listener, `head`, until it is accepted.
    list_link<socket> queue_link;
    socket* head;
    listen_queue on_queue;
    list<socket, &socket::queue_link> queues[2];
    int queue_lengths[2];
    int queue_limit;

    int error;         // for the next operation
    int receive_error; // for the next receive
    int aborting;      // calls of soabort() under way
    unsigned restarts; // calls of sorestart(), for the sleepers of restartable_wait
    file_owner owner;  // gets SIGIO and SIGURG
    size_t oobmark;    // bytes before the out-of-band mark

    socket_buffer snd, rcv;
    socket_upcall upcall;
    void* upcall_arg;
    decltype(&sosend) send;
    decltype(&soreceive) receive;

    struct uidinfo* uidinfo; // these four are the creator's
    gid_t egid;
    pid_t cpid;
    kauth_cred* cred;
    accept_filter_use* accept_filter;

    const usrreqs& ops() const { return *proto->usrreqs; }
};

extern mutex* softnet_lock;
extern const fileops socketops;

// The lock.

void solockretry(socket* so, mutex* held);

inline void solock(socket* so)
{
    mutex* lock = so->lock;
    mutex_enter(lock);
    if (unlikely(lock != so->lock))
        solockretry(so, lock);
}

inline void sounlock(socket* so) { mutex_exit(so->lock); }
inline bool solocked(const socket* so) { return mutex_owned(so->lock); }
inline bool solocked2(const socket* a, const socket* b) { return a->lock == b->lock && solocked(a); }

void sosetlock(socket* so); // gives it softnet_lock, held, unless it has a lock
void solockreset(socket* so, mutex* lock);

template <void First(socket*), void Last(socket*)>
class [[nodiscard]] socket_scope : noncopyable {
public:
    explicit socket_scope(socket* of) : so(of) { First(so); }
    ~socket_scope() { Last(so); }

private:
    socket* so;
};

using socket_guard = socket_scope<solock, sounlock>;
using socket_released = socket_scope<sounlock, solock>;

// The life of a socket. These are called without the lock,
[[nodiscard]] int socreate(int family, socket** result, int type, int protocol, lwp* l,
                           socket* share_lock_with);
[[nodiscard]] int sobind(socket* so, const sockaddr* name, lwp* l);
[[nodiscard]] int solisten(socket* so, int backlog, lwp* l);
int soclose(socket* so);
void sorestart(socket* so);

// these with it,
[[nodiscard]] int soconnect(socket* so, const sockaddr* to, lwp* l);
[[nodiscard]] int soconnect2(socket* so, socket* other);
[[nodiscard]] int soaccept(socket* so, sockaddr_buffer* peer);
[[nodiscard]] int sodisconnect(socket* so);
[[nodiscard]] int soshutdown(socket* so, int how);
socket* sonewconn(socket* listener, bool ready);
void soqinsque(socket* listener, socket* so, listen_queue queue);
bool soqremque(socket* so, listen_queue queue);

// and these release it, and may free the socket.
int soabort(socket* so);
void sofree(socket* so);

int sofamily(const socket* so);

// Joins two local sockets that share their lock: streams both ways, datagram sockets from the first to the
// second.
[[nodiscard]] int unp_connect2(socket* so, socket* other);

// What protocols report.
void soisconnecting(socket* so);
void soisconnected(socket* so);
void soisdisconnecting(socket* so);
void soisdisconnected(socket* so);
void socantsendmore(socket* so);
void socantrcvmore(socket* so);
void sohasoutofband(socket* so);
void soroverflow(socket* so);

// Hands a connection on the incomplete queue to accept(), past any filter that was holding it.
void soisready(socket* so);

void sowakeup(socket* so, socket_buffer* sb, int code); // POLL_IN, POLL_OUT...
void sorwakeup(socket* so);
void sowwakeup(socket* so);
int sowait(socket* so, bool interruptible, int ticks);

// For a call that sleeps in a loop. Once a descriptor has been closed under it, it gives up with ERESTART
// instead of going back to sleep. Only a close during its own sleep counts: the socket's restart bit stays
// set for good, and a later call that waited again and again would end early, a write with part of its data.
class restartable_wait {
public:
    template <typename Sleep>
    [[nodiscard]] int operator()(const socket* so, Sleep sleep)
    {
        if (restart)
            return ERESTART;
        const unsigned before = so->restarts;
        const int error = sleep();
        restart = so->restarts != before;
        return error;
    }

    void made_progress() { restart = false; }

private:
    bool restart = false;
};

// Buffers.

extern size_t sb_max;        // the most storage one may have
extern int sock_loan_thresh; // sends of this size borrow the sender's pages; negative: never
extern bool sofixedbuf;

inline size_t sbspace(const socket_buffer* sb)
{
    const size_t bytes = sb->used.bytes + sb->in_flight.bytes,
                 storage = sb->used.storage + sb->in_flight.storage;
    return bytes < sb->hiwat && storage < sb->max_storage ? min(sb->hiwat - bytes, sb->max_storage - storage)
                                                          : 0;
}

[[nodiscard]] int sb_max_set(size_t bytes);
[[nodiscard]] int soreserve(socket* so, size_t send_size, size_t receive_size);
[[nodiscard]] bool sbreserve(socket_buffer* sb, size_t size, socket* so);
void sbrelease(socket_buffer* sb, socket* so);
[[nodiscard]] int sbsettimeout(socket_buffer* sb, const timeval& value);
timeval sbgettimeout(const socket_buffer* sb);
void sbflush(socket_buffer* sb);
void sorflush(socket* so);

[[nodiscard]] int sblock(socket_buffer* sb, bool nowait);
void sbunlock(socket_buffer* sb);
[[nodiscard]] int sbwait(socket_buffer* sb);

// These take the chain, room or no room.
void sbappend(socket_buffer* sb, mbuf* data);
void sbappendstream(socket_buffer* sb, mbuf* data);
void sbappendrecord(socket_buffer* sb, mbuf* data);
void sbinsertoob(socket_buffer* sb, mbuf* data);

// When these fail, the mbufs stay the caller's. Only the first two look for room.
[[nodiscard]] bool sbappendaddr(socket_buffer* sb, const sockaddr* from, mbuf* data, mbuf* control);
[[nodiscard]] bool sbappendcontrol(socket_buffer* sb, mbuf* data, mbuf* control);
[[nodiscard]] bool sbappendaddrchain(socket_buffer* sb, const sockaddr* from, mbuf* packets);

mbuf* sbtake(socket_buffer* sb); // unlinks the very first mbuf
void sbdrop(socket_buffer* sb, size_t bytes);
void sbdroprecord(socket_buffer* sb);

// Control messages, one to an mbuf. These need no lock.
mbuf* sbcreatecontrol1(void** data, size_t size, int type, int level, mbuf_wait how);
mbuf* sbcreatecontrol(const void* data, size_t size, int type, int level);
mbuf** sbsavetimestamp(int options, mbuf** link);

inline bool mbuf_carries_rights(const mbuf* m)
{
    const auto* header = m->data_as<cmsghdr>();
    return m->type == MBT_CONTROL && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS;
}

// The entries of such a message: descriptors towards a program, files on the way.
template <typename Entry>
struct passed_rights {
    explicit passed_rights(const mbuf* m) : header(m->data_as<cmsghdr>()) {}
    Entry* begin() const { return static_cast<Entry*>(CMSG_DATA(header)); }
    Entry* end() const { return begin() + (header->cmsg_len - sizeof(cmsghdr)) / sizeof(Entry); }

    cmsghdr* header;
};

// Addresses for pages on loan, within a budget; 0 if a signal ends the wait for them. These need no lock.
vaddr_t sokvaalloc(vaddr_t source, vsize_t size, socket* so);
void sokvafree(vaddr_t kva, vsize_t size);
void soloanfree(mbuf* m, void* buffer, size_t size, void* arg);

// Options. These lock the socket themselves.

struct sockopt {
    int level, name;
    size_t size;        // of the value's buffer
    size_t result_size; // how much of it a get has filled
    void* data;
    int small_value;
};

void sockopt_init(sockopt* option, int level, int name, size_t size);
void sockopt_destroy(sockopt* option);
int sockopt_set(sockopt* option, const void* value, size_t size);
int sockopt_setint(sockopt* option, int value);
[[nodiscard]] int sockopt_setmbuf(sockopt* option, mbuf* value);
[[nodiscard]] int sockopt_get(const sockopt* option, void* value, size_t size);
[[nodiscard]] int sockopt_getint(const sockopt* option, int* value);
mbuf* sockopt_getmbuf(const sockopt* option);

struct scoped_sockopt : sockopt, noncopyable {
    scoped_sockopt(int level, int name, size_t size) { sockopt_init(this, level, name, size); }
    ~scoped_sockopt() { sockopt_destroy(this); }
};

[[nodiscard]] int sosetopt(socket* so, sockopt* option);
[[nodiscard]] int sogetopt(socket* so, sockopt* option);
[[nodiscard]] int so_setsockopt(lwp* l, socket* so, int level, int name, const void* value, size_t size);

// Polling and events. A note's hook is its buffer; the last of these locks the socket itself.
bool soreadable(const socket* so, size_t lowat);
bool sowritable(const socket* so, size_t lowat);
void sbselrecord(socket_buffer* sb);
void sbattach_knote(socket_buffer* sb, struct knote* kn);
void filt_sodetach(struct knote* kn);

// A socket as a file. These lock it themselves.

// Where requests about network interfaces go.
extern int (*ifioctl)(socket* so, ioctl_word request, void* data, lwp* l);

[[nodiscard]] int soioctl(socket* so, ioctl_word request, void* data);
[[nodiscard]] int soo_ioctl(file* fp, ioctl_word request, void* data);
int sopoll(socket* so, int events);

// For the debugger.
void socket_print(const char* modifiers, print_function print);
int sofindproc(const socket* so, bool all, print_function print);
