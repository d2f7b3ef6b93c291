// The local domain: sockets named by files, for talking within the machine.
//
// A send puts its data straight into the peer's receive buffer. On a connection, what lies there counts
// against the sender's own buffer, and that is the flow control. Datagrams that find no room are refused.
#include "kern/socket/local.h"

#include "abi/device.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/module/compat_hooks.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"

// Implements stream, datagram and seqpacket sockets whose names are files. Binding creates the
// file and points its vnode at the socket; connecting or sending to a name looks the file up and
// follows that pointer. Stream and seqpacket pairs point at each other through peer, while a
// datagram socket points one way and is listed among its target's referrers. The shared lock
// guards these links but is dropped around file system work, with UNP_BUSY holding off a second
// bind or connect meanwhile. Detaching undoes the links before it frees the control block. The
// last part lists the sockets for sysctl.
constexpr size_t SEND_SPACE = 8192, STREAM_RECEIVE_SPACE = 8192, DATAGRAM_RECEIVE_SPACE = 16384;
constexpr mode_t SOCKET_FILE_MODE = 0777;
constexpr size_t PCBLIST_SLACK = 20; // records for the sockets made between asking for the size and reading

constexpr sockaddr NO_NAME = {SOCKADDR_HEAD_SIZE, AF_LOCAL, {}};

constinit list<local_pcb, &local_pcb::link> local_pcbs;

// Never null: an unbound socket or a missing peer reads as a bare header with no path.
static const sockaddr* name_of(const local_pcb* unp) { return unp && unp->address ? unp->address : &NO_NAME; }
static const char* path_of(const sockaddr* address)
{
    return reinterpret_cast<const char*>(address) + SOCKADDR_HEAD_SIZE;
}

// A copy that ends where its path does, with a NUL behind it; null if KM_NOSLEEP finds no memory.
static sockaddr* copy_address(const sockaddr* from, int kmem_flags = KM_SLEEP)
{
    // The path may fill the address without a NUL, so the search is bounded by sa_len. For
    // "/tmp/s" the copy's sa_len is the header plus 6, and the block is one byte larger, left zero
    // by the allocation.
    const size_t length = SOCKADDR_HEAD_SIZE + strnlen(path_of(from), from->sa_len - SOCKADDR_HEAD_SIZE);
    void* block = kmem_zalloc(length + 1, kmem_flags);
    if (!block)
        return nullptr;
    auto* copy = static_cast<sockaddr*>(memcpy(block, from, length));
    copy->sa_len = length;
    return copy;
}

static void free_address(sockaddr* address)
{
    // The block's size is worked out from sa_len, which must therefore stay as copy_address set
    // it.
    if (address)
        kmem_free(address, address->sa_len + 1);
}

// The control block is had before the socket's lock where the socket has none yet: softnet_lock serves the
// network's timers too, and a wait for memory under it would stop every callout, the page daemon's next
// try among them, so that the memory might never come. Under a lock it shares, the block may come from the
// kernel's reserve but is not waited for.
static int unp_attach(socket* so, int)
{
    kmem_ptr<local_pcb> block(so->lock ? KM_NOSLEEP : KM_SLEEP);
    sosetlock(so);
    if (!block)
        return ENOBUFS;
    // A socket that arrives with its buffer sizes set keeps them. If the reservation fails, block
    // still owns the control block and frees it.
    if (so->rcv.hiwat == 0)
        TRY(soreserve(so, SEND_SPACE,
                      so->type == SOCK_DGRAM ? DATAGRAM_RECEIVE_SPACE : STREAM_RECEIVE_SPACE));
    local_pcb* unp = block.release();
    unp->so = so;
    getnanotime(&unp->created);
    local_pcbs.push_back(unp);
    so->pcb = unp;
    return 0;
}

// Without a peer this does nothing, so callers need not check. A datagram socket just leaves its
// target's referrers, and the target is not told. The other types are cut on both sides at once,
// so that neither end keeps a pointer to a control block that may soon be freed.
static int unp_disconnect(socket* so)
{
    local_pcb* unp = pcb_of(so);
    local_pcb* peer = std::exchange(unp->peer, nullptr);
    if (!peer)
        return 0;
    if (so->type == SOCK_DGRAM) {
        peer->referrers.remove(unp);
        so->state &= ~SS_ISCONNECTED;
        return 0;
    }
    peer->peer = nullptr;
    // Neither side will report its reads to the other through unp_rcvd any more, so the counts are
    // cleared here.
    so->snd.in_flight = peer->so->snd.in_flight = {};
    soisdisconnected(so);
    soisdisconnected(peer->so);
    return 0;
}

static void unp_drop(socket* so, int error)
{
    // The error is stored before the wakeups, so that the threads they wake find it.
    so->error = error;
    unp_disconnect(so);
    sowwakeup(so);
    sorwakeup(so);
}

static void unp_detach(socket* so)
{
    local_pcb* unp = pcb_of(so);
    unp_disconnect(so);
    // The loop ends because unp_drop takes each referrer off this list through unp_disconnect. A
    // referrer left on it would keep a peer pointer to the block freed below.
    while (local_pcb* referrer = unp->referrers.first())
        unp_drop(referrer->so, ECONNRESET);
    local_pcbs.remove(unp);
    so->pcb = nullptr;

    if (vnode* vp = unp->vp) {
        if (vp->socket == so) // unless it has been revoked
            vp->socket = nullptr;
        // Dropping the vnode reference can lead to file system work, which must not run under the
        // shared lock. By now the control block is off local_pcbs, has no peer or referrers and is
        // no longer so->pcb, so nobody finds it during the gap.
        socket_released unlocked(so);
        vrele(vp);
    }
    free_address(unp->address);
    kmem_delete(unp);
}

// The listener is closing, with this connection not yet accepted.
static int unp_abort(socket* so)
{
    so->rcv.flags &= ~SB_UPCALL;
    // Dropping the client clears the peer pointers on both sides, so unp_detach finds no
    // connection left to undo.
    if (const local_pcb* client = pcb_of(so)->peer)
        unp_drop(client->so, ECONNRESET);
    unp_detach(so);
    return 0;
}

// The new file comes back referenced.
static int create_socket_file(const char* path, lwp* l, vnode** vp)
{
    pathbuf_ref buffer(pathbuf_create(path));
    if (!buffer)
        return ENOMEM;
    namei_data nd(NAMEI_CREATE, NF_LOCKDIR | NF_EMULROOT, buffer);
    TRY(namei(&nd));
    scope_exit release_directory([&] { vput(nd.dvp); });
    // Any existing file is refused, even one left by a socket that has closed: detaching drops the
    // vnode but does not remove the name. The lookup was made for a create, which has to be called
    // off.
    if (nd.vp) {
        VOP_ABORTOP(nd.dvp, &nd.component);
        vrele(nd.vp);
        return EADDRINUSE;
    }

    vattr attributes;
    vattr_null(&attributes);
    attributes.type = VSOCK;
    // With a umask of 022 the file gets mode 0755, and then only its owner passes the write check
    // in find_socket_file by mode bits.
    attributes.mode = SOCKET_FILE_MODE & ~l->process->cwdi->cmask;
    return VOP_CREATE(nd.dvp, vp, &nd.component, &attributes);
}

static int unp_bind(socket* so, const sockaddr* name, lwp* l)
{
    local_pcb* unp = pcb_of(so);
    // A connection made by a listener carries a copy of the listener's name, so it cannot be bound
    // either.
    if (unp->address)
        return EINVAL;
    if (unp->flags & UNP_BUSY)
        return EALREADY;

    // The flag keeps the checks above true while the lock is dropped: another bind or connect on
    // this socket gets EALREADY until the result is stored.
    unp->flags |= UNP_BUSY;
    sockaddr* address;
    vnode* vp;
    int error;
    {
        socket_released unlocked(so);
        address = copy_address(name);
        error = create_socket_file(path_of(address), l, &vp);
    }
    unp->flags &= ~UNP_BUSY;
    if (error) {
        free_address(address);
        return error;
    }
    // These are set under the lock again. Once vp->socket is set, other threads can find the
    // socket by its name.
    unp->address = address;
    unp->vp = vp;
    vp->socket = so;
    return 0;
}

static int unp_listen(socket* so, lwp*)
{
    if (!(so->proto->flags & PRF_LISTEN))
        return EOPNOTSUPP;
    // The test is for the file, not the address, because an accepted connection has an address but
    // no file.
    return pcb_of(so)->vp && !(pcb_of(so)->flags & UNP_BUSY) ? 0 : EINVAL;
}

static int find_socket_file(const sockaddr* name, lwp* l, vnode_ref* vp)
{
    sockaddr* address = copy_address(name);
    int error = namei_simple_kernel(path_of(address), NSM_FOLLOW_TRYEMULROOT, vp->out());
    free_address(address);
    TRY(error);

    // Connecting or sending to a socket takes write permission on its file. The vnode lock covers
    // just the check, while the reference stays in vp for the caller.
    TRY(vn_lock(*vp, VL_SHARED));
    error = (*vp)->type == VSOCK ? VOP_ACCESS(*vp, AM_WRITE, l->cred) : ENOTSOCK;
    VOP_UNLOCK(*vp);
    return error;
}

// Calls use(target) on the socket that has a name. The lock is released before and after.
template <typename Use>
static int with_named_socket(socket* so, const sockaddr* name, lwp* l, Use use)
{
    if (name->sa_family != AF_LOCAL)
        return EAFNOSUPPORT;
    // The order of unlocked, vp and held matters on return: held lets go of the lock, then vp
    // drops its reference without it, and last unlocked takes the lock again for the caller.
    socket_released unlocked(so);
    vnode_ref vp;
    TRY(find_socket_file(name, l, &vp));

    socket_guard held(so);
    // The type is tested again because the file may have been revoked while no lock was held. The
    // pointer is null once the owner has closed, so a leftover file gives ECONNREFUSED.
    socket* target = vp->type == VSOCK ? vp->socket : nullptr;
    return !target ? ECONNREFUSED : target->type != so->type ? EPROTOTYPE : use(target);
}

// For datagrams only the first socket gets a peer, so a pair that talks both ways takes a second
// call with the arguments swapped.
int unp_connect2(socket* so, socket* other)
{
    if (so->type != other->type)
        return EPROTOTYPE;
    local_pcb *unp = pcb_of(so), *peer = pcb_of(other);
    unp->peer = peer;
    if (so->type == SOCK_DGRAM) {
        peer->referrers.push_front(unp);
    } else {
        peer->peer = unp;
        soisconnected(other);
    }
    soisconnected(so);
    return 0;
}

// Under the lock the two sockets share, which the network's timers take too: the new connection's copy of
// the listener's name may come from the kernel's reserve but is not waited for.
static int connect_to_listener(socket* so, socket* listener)
{
    if (!(listener->options & SO_ACCEPTCONN))
        return ECONNREFUSED;
    // The name is copied before the connection is made, so that a lack of memory leaves nothing
    // half made on the listener's queue. A listener has an address, since unp_listen asks for a
    // bound file.
    sockaddr* address = copy_address(pcb_of(listener)->address, KM_NOSLEEP);
    if (!address)
        return ENOBUFS;
    // With false the new socket is queued as not yet connected; soisconnected in unp_connect2 then
    // makes it ready for accept.
    socket* server = sonewconn(listener, false);
    if (!server) {
        free_address(address);
        return ECONNREFUSED;
    }
    pcb_of(server)->address = address;
    pcb_of(server)->flags = pcb_of(listener)->flags & UNP_OWANTCRED;
    return unp_connect2(so, server);
}

static int unp_connect(socket* so, const sockaddr* name, lwp* l)
{
    local_pcb* unp = pcb_of(so);
    if (unp->flags & UNP_BUSY)
        return EALREADY;
    if (so->state & SS_ISDISCONNECTED) // it could neither send nor receive
        return EISCONN;

    unp->flags |= UNP_BUSY;
    const int error = with_named_socket(so, name, l, [&](socket* target) {
        return so->type == SOCK_DGRAM ? unp_connect2(so, target) : connect_to_listener(so, target);
    });
    unp->flags &= ~UNP_BUSY;
    return error;
}

static int unp_shutdown(socket* so)
{
    socantsendmore(so);
    // A datagram target may hear from other senders, so it goes on receiving.
    if (const local_pcb* peer = pcb_of(so)->peer; peer && so->type != SOCK_DGRAM)
        socantrcvmore(peer->so);
    return 0;
}

static int unp_rcvd(socket* so, int, lwp*)
{
    if (const local_pcb* peer = pcb_of(so)->peer) {
        // The reader's remaining total replaces the sender's count. If 6000 of 8192 bytes have
        // been read, the count falls to 2192, and the sender is woken to use the room.
        peer->so->snd.in_flight = so->rcv.used;
        sowwakeup(peer->so);
    }
    return 0;
}

// On success it has taken the mbufs that it needs.
static int deliver(socket* so, socket* target, mbuf_chain& data, mbuf_chain& control, lwp* l)
{
    if (so->type != SOCK_DGRAM && (target->state & SS_CANTRCVMORE))
        return EPIPE;
    if (so->type == SOCK_STREAM && !control && mbuf_bytes(data) == 0)
        return 0; // an empty record would read as the end of the stream
    if (local_pcb* receiver = pcb_of(target); receiver->flags & UNP_OWANTCRED) {
        *control.out() = uipc_unp_70_hook.call_or(static_cast<mbuf*>(control), l, control);
        if (so->type != SOCK_DGRAM) // a connection has only one sender to tell of
            receiver->flags &= ~UNP_OWANTCRED;
    }

    socket_buffer* sb = &target->rcv;
    if (so->type == SOCK_DGRAM) {
        // The sender's name travels with each datagram, as the receiver may have many senders; an
        // unbound one shows as NO_NAME.
        if (!sbappendaddr(sb, name_of(pcb_of(so)), data, control)) {
            soroverflow(target);
            return ENOBUFS;
        }
    } else {
        // Control messages and seqpacket data start a record of their own, which keeps their
        // boundaries. Plain stream data has none to keep and may join what is already there.
        if (control || so->type == SOCK_SEQPACKET)
            sbappendrecord(sb, m_add(control, data));
        else
            sbappend(sb, data);
        so->snd.in_flight = sb->used;
    }
    // The receive buffer owns the mbufs now. Without the releases the chains would free them on
    // return.
    data.release();
    control.release();
    sorwakeup(target);
    return 0;
}

static int unp_send(socket* so, mbuf* packet, const sockaddr* to, mbuf* messages, lwp* l)
{
    mbuf_chain data(packet), control(messages);
    const local_pcb* peer = pcb_of(so)->peer;
    // On the connected types an address given with the data is ignored, and the peer alone decides
    // where it goes.
    if (so->type != SOCK_DGRAM)
        to = nullptr;
    if (to && peer)
        return EISCONN;
    if (!to && !peer)
        return ENOTCONN;
    // From here on the message holds file references in place of descriptor numbers. On failure
    // unp_internalize has already given up those it took.
    if (control)
        TRY(unp_internalize(control));

    const auto send_to = [&](socket* target) { return deliver(so, target, data, control, l); };
    const int error = to ? with_named_socket(so, to, l, send_to) : send_to(peer->so);
    // Freeing the mbufs alone would not drop the file references inside them.
    if (error)
        unp_dispose(control);
    return error;
}

static int unp_sockaddr(socket* so, sockaddr_buffer* name)
{
    sockaddr_copy(&name->head, sizeof(*name), name_of(pcb_of(so)));
    return 0;
}

static int unp_peeraddr(socket* so, sockaddr_buffer* name)
{
    sockaddr_copy(&name->head, sizeof(*name), name_of(pcb_of(so)->peer));
    return 0;
}

static int unp_stat(socket* so, struct stat* st)
{
    static ino_t last_ino;
    local_pcb* unp = pcb_of(so);
    // Zero means no number yet, so the first socket asked about gets 1. The counter is common to
    // all local sockets and relies on their shared lock.
    if (unp->ino == 0)
        unp->ino = ++last_ino;
    st->st_dev = DEV_NONE;
    st->st_ino = unp->ino;
    st->st_mode |= S_IRUSR | S_IWUSR;
    st->st_uid = kauth_cred_geteuid(so->cred);
    st->st_gid = kauth_cred_getegid(so->cred);
    st->st_size = so->rcv.used.bytes;
    st->st_blksize = so->snd.hiwat;
    st->st_atim = st->st_mtim = st->st_ctim = st->st_birthtim = unp->created;
    return 0;
}

static int uipc_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    if (option->level != SOL_LOCAL || option->name != LOCAL_OCREDS || !compat70_ocreds_valid)
        return ENOPROTOOPT;
    int& flags = pcb_of(so)->flags;
    if (op == PRCO_GETOPT)
        return sockopt_setint(option, (flags & UNP_OWANTCRED) != 0);
    int wanted;
    TRY(sockopt_getint(option, &wanted));
    flags = wanted ? flags | UNP_OWANTCRED : flags & ~UNP_OWANTCRED;
    return 0;
}

static const usrreqs unp_usrreqs = {
    .attach = unp_attach,
    .detach = unp_detach,
    .accept = unp_peeraddr,
    .connect = unp_connect,
    .connect2 = unp_connect2,
    .bind = unp_bind,
    .listen = unp_listen,
    .disconnect = unp_disconnect,
    .shutdown = unp_shutdown,
    .abort = unp_abort,
    .stat = unp_stat,
    .peeraddr = unp_peeraddr,
    .sockaddr = unp_sockaddr,
    .rcvd = unp_rcvd,
    .send = unp_send,
};

static constexpr protosw local_protocol(int type, uint16_t flags)
{
    return {.type = type,
            .domain = &unixdomain,
            .flags = uint16_t(flags | PRF_RIGHTS),
            .ctloutput = uipc_ctloutput,
            .usrreqs = &unp_usrreqs};
}

// PRF_WANTRCVD has the socket layer call unp_rcvd after reads, on which the flow control rests.
// Datagrams do without it, as they are refused and not held back.
static constexpr protosw unixsw[] = {
    local_protocol(SOCK_STREAM, PRF_CONNREQUIRED | PRF_WANTRCVD | PRF_LISTEN),
    local_protocol(SOCK_DGRAM, PRF_ATOMIC | PRF_ADDR),
    local_protocol(SOCK_SEQPACKET, PRF_CONNREQUIRED | PRF_WANTRCVD | PRF_LISTEN | PRF_ATOMIC),
};

constinit domain unixdomain = {
    .family = AF_LOCAL,
    .name = "unix",
    .init = uipc_init,
    .externalize = unp_externalize,
    .dispose = unp_dispose,
    .protocols = unixsw,
    .protocols_end = unixsw + countof(unixsw),
};

static void describe(socket* so, kinfo_pcb* record)
{
    const bool expose = get_expose_address(curproc());
    const auto address = [&](const void* p) { return sysctl_export_address(p, expose); };
    // One record serves for every socket in turn and is copied out whole, so anything left from
    // the one before would go out with it.
    zero(*record);

    socket_guard held(so);
    const local_pcb* unp = pcb_of(so);
    record->pcb = address(unp);
    record->socket = address(so);
    record->family = AF_LOCAL;
    record->type = so->type;
    record->protocol = so->proto->protocol;
    record->pcb_flags = unp->flags;
    record->socket_state = so->state;
    record->receive_queue = so->rcv.used.bytes;
    record->send_queue = so->snd.used.bytes;
    memcpy(record->local_address, name_of(unp), name_of(unp)->sa_len);
    if (unp->peer)
        memcpy(record->peer_address, name_of(unp->peer), name_of(unp->peer)->sa_len);
    record->inode = unp->ino;
    record->vnode = address(unp->vp);
    record->peer = address(unp->peer);
    record->first_referrer = address(unp->referrers.first());
    record->next_referrer = address(unp->peer && so->type == SOCK_DGRAM ? unp->referrers.next(unp) : nullptr);
}

// The next file after the marker that is a local socket of the type, with a reference. The marker moves past
// it.
static file* next_socket_file(file* marker, int type)
{
    mutex_guard held(filelist_lock);
    for (file* fp = filehead.next(marker); fp; fp = filehead.next(fp)) {
        // The file's lock is held from the test of the count to its increase, so that the last
        // reference cannot go away in between.
        mutex_guard file_held(fp->lock);
        const auto* so = fp->count != 0 && fp->type == DTYPE_SOCKET ? fp->data_as<socket>() : nullptr;
        if (so && so->type == type && sofamily(so) == AF_LOCAL) {
            fp->count++;
            // The marker keeps the place in the list between calls, when filelist_lock is not held
            // and fp itself may be closed and freed.
            filehead.remove(marker);
            filehead.insert_after(fp, marker);
            return fp;
        }
    }
    return nullptr;
}

static int list_sockets(file* marker, int type, unsigned count, sysctl_output* out, size_t* needed)
{
    kmem_ptr<kinfo_pcb> record;
    while (file* fp = next_socket_file(marker, type)) {
        // This may turn out to be the last reference, so the file is closed with no list lock
        // held, on every way out of the loop body.
        scope_exit release([&] { closef(fp); });
        auto* so = fp->data_as<socket>();
        if (kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_SOCKET, KAUTH_NETWORK_SOCKET_VIEW, so) != 0)
            continue;
        *needed += sizeof(kinfo_pcb);
        // The size needed has grown already, whether or not the record fits. With five sockets and
        // room for two records, two are copied and five are reported.
        if (count != 0 && out->fits(sizeof(kinfo_pcb))) {
            count--;
            describe(so, record.get());
            TRY(out->put(record.get(), sizeof(kinfo_pcb)));
        }
    }
    return 0;
}

static int sysctl_unpcblist(const sysctl_request& rq)
{
    if (rq.is_query())
        return sysctl_query(rq);
    if (rq.namelen != 4 || (rq.oldp && rq.name[2] != sizeof(kinfo_pcb)))
        return EINVAL;
    // A negative count becomes 0, which copies nothing but still measures.
    const int type = rq.oname[2], count = max(rq.name[3], 0);

    sysctl_unlocked unlocked;
    file* marker = fgetdummy();
    if (!marker)
        return ENOMEM;
    mutex_enter(&filelist_lock);
    filehead.push_front(marker);
    mutex_exit(&filelist_lock);

    sysctl_output out(rq);
    // A caller without a buffer is asking for the size: with 3 visible sockets it is told 23
    // records.
    size_t needed = rq.oldp ? 0 : PCBLIST_SLACK * sizeof(kinfo_pcb);
    // An error is kept until the end, because the marker has to come off the file list first.
    const int error = list_sockets(marker, type, count, &out, &needed);
    *rq.oldlenp = needed;

    mutex_guard held(filelist_lock);
    filehead.remove(marker);
    fputdummy(marker);
    return error;
}

SYSCTL_SETUP(sysctl_net_local_setup)
{
    const auto local =
        sysctl_dir(log, {CTL_NET}).node("local", "PF_LOCAL related settings", {.number = AF_LOCAL});
    local.node("stream", "SOCK_STREAM settings", {.number = SOCK_STREAM})
        .computed("pcblist", "SOCK_STREAM protocol control block list", sysctl_unpcblist);
    local.node("seqpacket", "SOCK_SEQPACKET settings", {.number = SOCK_SEQPACKET})
        .computed("pcblist", "SOCK_SEQPACKET protocol control block list", sysctl_unpcblist);
    local.node("dgram", "SOCK_DGRAM settings", {.number = SOCK_DGRAM})
        .computed("pcblist", "SOCK_DGRAM protocol control block list", sysctl_unpcblist);
}
