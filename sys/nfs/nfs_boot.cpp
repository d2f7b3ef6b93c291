// The root over NFS: the interface named as root device is configured by BOOTP or DHCP, the server's MOUNT
// daemon gives the root handle and its port mapper the ports, and "/" is mounted from them. Also the small
// interface, address and route requests, and the send-and-wait loop that the boot's BOOTP and RPC clients
// share.
#include "nfs/nfs_boot.h"

#include "abi/errno.h"
#include "abi/route.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "abi/time.h"
#include "kern/alloc/kmem.h"
#include "kern/device/root.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kern/time/timecounter.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/route.h"
#include "nfs/nfs.h"

// Brings the network up far enough to mount "/" from a server. nfs_mountroot drives it:
// nfs_boot_init looks up the interface, runs nfs_bootdhcp, sets MTU and route, and asks the server
// for the handle and ports, all gathered in one diskless_info whose root_args point into it. Later
// steps need what earlier ones stored there. If finding or mounting the root fails,
// nfs_boot_cleanup undoes the configuration, and nfs_mountroot then drops the interface reference.
// With nfs_boot_rfc951 at 0, nfs_boot_init gives up with EADDRNOTAVAIL.
int nfs_boot_rfc951 = 1;

static constexpr time_t EARLIEST_PLAUSIBLE_TIME = 60; // seconds; an unset clock reads less
static constexpr int CONFIGURE_SETTLE = 3;            // seconds after an interface change
static constexpr int SENDRECV_TOTAL = 30;             // seconds of waiting in all
static constexpr int SENDRECV_LONGEST_WAIT = 5;       // seconds after one transmission
// The receive call needs a byte limit, and this one exceeds any UDP datagram.
static constexpr size_t SENDRECV_LARGEST_REPLY = 65536;
// A configured MTU below this, 0 included, leaves the interface's own in place.
static constexpr int MIN_CONFIGURED_MTU = 576;
static constexpr int MOUNT_STATUS_BYTES = 4;

// Sockets

int nfs_boot_setsockopt(socket* so, int level, int name, const void* value, size_t size)
{
    scoped_sockopt option(level, name, size);
    TRY(sockopt_set(&option, value, size));
    return sosetopt(so, &option);
}

// nfs_boot_sendrecv counts each timed-out receive as one second, so its sockets need this set
// first; without it a receive with no traffic would not return.
int nfs_boot_setrecvtimo(socket* so)
{
    const timeval one_second = {.tv_sec = 1, .tv_usec = 0};
    return nfs_boot_setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &one_second, sizeof one_second);
}

// A socket may not send to a broadcast address until this is set.
int nfs_boot_enbroadcast(socket* so)
{
    const int on = 1;
    return nfs_boot_setsockopt(so, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

// The port is given in host order, the address already in network order.
static sockaddr_in inet_address(in_addr_t address, uint16_t port = 0)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = address;
    return sin;
}

int nfs_boot_sobind_ipport(socket* so, uint16_t port, lwp* l)
{
    const sockaddr_in any = inet_address(INADDR_ANY, port);
    return sobind(so, reinterpret_cast<const sockaddr*>(&any), l);
}

// Adds up the whole chain, not just the first mbuf; a null chain gives 0.
size_t nfs_boot_length(const mbuf* m)
{
    size_t length = 0;
    for (; m; m = m->next)
        length += size_t(m->len);
    return length;
}

// Interfaces: each request goes through a datagram socket of its own, as a program's would.

nfs_boot_socket::~nfs_boot_socket()
{
    if (so)
        soclose(so);
}

// `complaint` is the format of the message for a failure, with the error.
static int interface_socket(nfs_boot_socket& holder, lwp* l, const char* complaint)
{
    // The holder belongs to the caller and closes the socket whichever way the caller returns.
    const int error = socreate(AF_INET, &holder.so, SOCK_DGRAM, 0, l, nullptr);
    if (error)
        printf(complaint, error);
    return error;
}

static ifreq named_request(const ifnet* ifp)
{
    ifreq request{};
    memcpy(request.ifr_name, ifp->if_xname, IFNAMSIZ);
    return request;
}

static int interface_request(socket* so, ioctl_word command, void* data, lwp* l, const char* complaint)
{
    const int error = ifioctl(so, command, data, l);
    if (error)
        printf(complaint, error);
    return error;
}

// Reads the flags first, so that only IFF_UP changes. Bringing the interface up then waits three
// seconds for it to settle; taking it down does not wait.
int nfs_boot_ifupdown(ifnet* ifp, lwp* l, bool up)
{
    nfs_boot_socket holder;
    TRY(interface_socket(holder, l, "ifupdown: socreate, error=%d\n"));
    ifreq request = named_request(ifp);
    TRY(interface_request(holder.so, SIOCGIFFLAGS, &request, l, "ifupdown: GIFFLAGS, error=%d\n"));
    if (up)
        request.ifr_ifru.ifru_flags |= IFF_UP;
    else
        request.ifr_ifru.ifru_flags &= ~IFF_UP;
    TRY(interface_request(holder.so, SIOCSIFFLAGS, &request, l, "ifupdown: SIFFLAGS, error=%d\n"));
    if (up)
        (void)kpause("nfsbif", false, CONFIGURE_SETTLE * hz, nullptr);
    return 0;
}

static void put_address(sockaddr& slot, in_addr_t address)
{
    const sockaddr_in sin = inet_address(address);
    memcpy(&slot, &sin, sizeof sin);
}

// A mask or broadcast address of INADDR_ANY means not given: its slot stays all zero, length byte
// included. The broadcast address travels in ifra_dstaddr, the slot it shares with a
// point-to-point destination.
int nfs_boot_setaddress(ifnet* ifp, lwp* l, in_addr_t address, in_addr_t mask, in_addr_t broadcast)
{
    nfs_boot_socket holder;
    TRY(interface_socket(holder, l, "setaddress: socreate, error=%d\n"));
    ifaliasreq request{};
    memcpy(request.ifra_name, ifp->if_xname, IFNAMSIZ);
    put_address(request.ifra_addr, address);
    if (broadcast != INADDR_ANY)
        put_address(request.ifra_dstaddr, broadcast);
    if (mask != INADDR_ANY)
        put_address(request.ifra_mask, mask);
    TRY(interface_request(holder.so, SIOCAIFADDR, &request, l, "setaddress, error=%d\n"));
    (void)kpause("nfsbtd", false, CONFIGURE_SETTLE * hz, nullptr);
    return 0;
}

// The current MTU is read only to find out whether the interface can report one; the value is
// replaced before the second request.
int nfs_boot_setmtu(ifnet* ifp, int mtu, lwp* l)
{
    nfs_boot_socket holder;
    TRY(interface_socket(holder, l, "setmtu: socreate, error=%d\n"));
    ifreq request = named_request(ifp);
    TRY(interface_request(holder.so, SIOCGIFMTU, &request, l, "setmtu: GIFMTU, error=%d\n"));
    request.ifr_ifru.ifru_mtu = mtu;
    return interface_request(holder.so, SIOCSIFMTU, &request, l, "setmtu: SIFMTU, error=%d\n");
}

int nfs_boot_deladdress(ifnet* ifp, lwp* l, in_addr_t address)
{
    nfs_boot_socket holder;
    TRY(interface_socket(holder, l, "deladdress: socreate, error=%d\n"));
    ifreq request = named_request(ifp);
    put_address(request.ifr_ifru.ifru_addr, address);
    return interface_request(holder.so, SIOCDIFADDR, &request, l, "deladdress, error=%d\n");
}

static int nfs_boot_delroute_matcher(rtentry* rt, void* ifp) { return rt->rt_ifp == ifp; }

void nfs_boot_flushrt(ifnet* ifp)
{
    // The route table may only be changed with this lock held.
    mutex_guard held(*softnet_lock);
    rt_delete_matched_entries(AF_INET, nfs_boot_delroute_matcher, ifp, true);
}

// Takes away the address, then the link, then the routes still left through the interface. Errors
// are dropped, for the callers are already failing. The interface is still used here, so
// release_interface must come later.
void nfs_boot_cleanup(diskless_info* nd, lwp* l)
{
    (void)nfs_boot_deladdress(nd->interface, l, nd->own_address.s_addr);
    (void)nfs_boot_ifupdown(nd->interface, l, false);
    nfs_boot_flushrt(nd->interface);
}

// The exchange

int nfs_boot_sendrecv(socket* so, const sockaddr_in* to, nfs_boot_send_hook send_hook, mbuf* request,
                      nfs_boot_filter filter, mbuf** reply, mbuf** sender, void* context, lwp* l)
{
    // The waits after the transmissions are 1, 2, 3, 4 and then 5 seconds each, so the eighth ends
    // at 30 and the loop gives up with ETIMEDOUT. The message starts with the sixth, after 15
    // seconds.
    static constexpr int QUIET_TRANSMISSIONS = 5;
    int waited = 0;
    // A second of waiting ends with a receive that timed out, or by the clock while packets that are dropped
    // keep the receive from timing out: other machines' traffic must hold back neither the next transmission
    // nor the end.
    int second_began = getticks();
    for (int transmission = 1;; ++transmission) {
        if (transmission > QUIET_TRANSMISSIONS)
            printf("nfs_boot: timeout...\n");
        // The hook can change the request before each transmission, and gets the seconds waited so
        // far.
        if (send_hook)
            TRY(send_hook(request, context, waited));
        // The send consumes the copy; the request stays whole for the next transmission and
        // remains the caller's.
        mbuf* copy = m_copypacket(request, MB_WAIT);
        if (!copy)
            return ENOBUFS;
        if (const int error =
                so->send(so, reinterpret_cast<const sockaddr*>(to), nullptr, copy, nullptr, 0, l)) {
            printf("nfs_boot: sosend: %d\n", error);
            return error;
        }

        const int wait = min(transmission, SENDRECV_LONGEST_WAIT);
        for (int second = 0; second < wait;) {
            uio counter{};
            counter.resid = SENDRECV_LARGEST_REPLY;
            uio_setup_sysspace(&counter);
            mbuf* from = nullptr;
            mbuf* packet = nullptr;
            int flags = 0;
            const int error = so->receive(so, &from, &counter, &packet, nullptr, &flags);
            // A second passed in silence, given the timeout of nfs_boot_setrecvtimo.
            if (error == EWOULDBLOCK) {
                ++second;
                ++waited;
                second_began = getticks();
                continue;
            }
            // Freed at the end of each round, unless an accepted reply hands it to the caller
            // below.
            mbuf_chain sender_owned(from);
            if (error) {
                m_freem(packet);
                return error;
            }
            // The filter gets the pointer's address, so it may replace the chain; 0 accepts the
            // packet.
            if (!packet || filter(&packet, from, context) != 0) {
                m_freem(packet);
                // Whole seconds are counted and the rest carried over: with hz at 100 and 250
                // ticks gone, two seconds count and 50 ticks remain, if the wait has that much
                // left.
                for (; second < wait && getticks() - second_began >= hz; second_began += hz) {
                    ++second;
                    ++waited;
                }
                continue;
            }
            if (reply)
                *reply = packet;
            else
                m_freem(packet);
            if (sender)
                *sender = sender_owned.release();
            return 0;
        }
        if (waited >= SENDRECV_TOTAL)
            return ETIMEDOUT;
    }
}

// The MOUNT daemon and the port mapper

// The root handle from a MNT reply of `version`.
static int take_root_handle(diskless_info* nd, mbuf* results, uint32_t version)
{
    // Each length is checked before its m_copydata, which must not be asked for more than the
    // chain holds.
    const size_t length = nfs_boot_length(results);
    if (length < MOUNT_STATUS_BYTES)
        return EBADRPC;
    uint8_t word[NFSX_UNSIGNED];
    m_copydata(results, 0, MOUNT_STATUS_BYTES, word);
    if (const uint32_t status = load<be32>(word))
        return mount_status_error(status);

    // Versions 1 and 2 return a handle of fixed size right after the status; version 3 puts its
    // length in front. A 28-byte handle then starts at byte 8, and the reply must have 36 bytes.
    size_t at = MOUNT_STATUS_BYTES;
    size_t size = NFSX_V2FH;
    if (version == RPCMNT_VER3) {
        if (length < at + NFSX_UNSIGNED)
            return EBADRPC;
        m_copydata(results, int(at), NFSX_UNSIGNED, word);
        at += NFSX_UNSIGNED;
        const uint32_t given = load<be32>(word);
        if (given == 0 || given > NFSX_V3FHMAX)
            return EBADRPC;
        size = given;
    }
    if (length < at + size)
        return EBADRPC;
    m_copydata(results, int(at), int(size), nd->root_fh);
    nd->root_args.file_handle_size = int32_t(size);
    return 0;
}

// Asks MOUNT version 3, then 2, then 1, for the handle of `path`.
static int get_root_handle(diskless_info* nd, const char* path, lwp* l)
{
    static constexpr uint32_t MOUNT_VERSIONS[] = {RPCMNT_VER3, 2, RPCMNT_VER1};
    int error = EPROGUNAVAIL;
    uint32_t version = 0;
    mbuf* results = nullptr;
    // A version that the port mapper cannot give a port for, or that the daemon rejects with
    // EPROGMISMATCH, leads on to the next older one. Any other answer from the daemon ends the
    // search.
    for (const uint32_t asked : MOUNT_VERSIONS) {
        uint16_t port = 0;
        error = krpc_portmap(&nd->root_server, RPCPROG_MNT, asked, IPPROTO_UDP, &port, l);
        // A port of 0 is the port mapper's "not registered".
        if (error == 0 && port == 0)
            error = EPROGUNAVAIL;
        if (error)
            continue;
        // Stored as krpc_portmap returns it, in network order, with no htons.
        nd->root_server.sin_port = port;
        mbuf* arguments = xdr_string_encode(path, int(strlen(path)));
        if (!arguments)
            return ENOMEM;
        // `arguments` goes in as the encoded path and comes back as the results, which are kept
        // only when the call succeeded.
        error = krpc_call(&nd->root_server, RPCPROG_MNT, asked, RPCMNT_MOUNT, &arguments, nullptr, l);
        if (error == EPROGMISMATCH)
            continue;
        if (error == 0) {
            version = asked;
            results = arguments;
        }
        break;
    }
    if (error) {
        printf("nfs_boot: mountd error=%d\n", error);
        return error;
    }
    const mbuf_chain owned(results);
    // An older MOUNT gives a version 2 handle, so the port lookup and the mount must use version 2
    // as well.
    if (version != RPCMNT_VER3)
        nd->root_args.flags &= ~NFSARG_V3;
    return take_root_handle(nd, results, version);
}

// Runs after get_root_handle: it needs the version settled there, and it overwrites the MOUNT port
// in root_server.
static int get_nfs_port(diskless_info* nd, lwp* l)
{
    const uint32_t version = nd->root_args.flags & NFSARG_V3 ? NFS_VER3 : NFS_VER2;
    auto ask = [&](int socket_type, uint16_t* port) {
        const uint32_t protocol = socket_type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        TRY(krpc_portmap(&nd->root_server, NFS_PROG, version, protocol, port, l));
        // Port 0 means not registered, and has to count as a failure for the fallback to UDP to
        // run.
        return *port == 0 ? EIO : 0;
    };
    uint16_t port = 0;
    int error = ask(nd->root_args.socket_type, &port);
    if (error && nd->root_args.socket_type == SOCK_STREAM) {
        // The type changes together with the port, so that the mount uses the protocol the port
        // belongs to.
        nd->root_args.socket_type = SOCK_DGRAM;
        error = ask(SOCK_DGRAM, &port);
    }
    if (error) {
        printf("nfs_boot: portmap NFS, error=%d\n", error);
        return error;
    }
    nd->root_server.sin_port = port;
    return 0;
}

// Stores pointers into nd itself, so nd must neither move nor be freed while the arguments are in
// use. Version 3 over TCP is the first choice; get_root_handle may lower the version and
// get_nfs_port the protocol.
static void prepare_root_arguments(diskless_info* nd)
{
    nfs_args& args = nd->root_args;
    args = {};
    args.version = NFS_ARGSVERSION;
    args.address = reinterpret_cast<const sockaddr*>(&nd->root_server);
    args.address_length = sizeof nd->root_server;
    args.socket_type = SOCK_STREAM;
    args.file_handle = nd->root_fh;
    args.host_name = nd->root_host;
    args.flags = NFSARG_RESVPORT | NFSARG_V3 | NFSARG_NOCONN;
}

static int find_root_on_server(diskless_info* nd, lwp* l)
{
    prepare_root_arguments(nd);
    // From "server:/export/root" the MOUNT daemon is asked for "/export/root".
    const char* colon = strchr(nd->root_host, ':');
    if (!colon) {
        printf("nfs_boot: getfh - no pathname\n");
        return EIO;
    }
    if (const int error = get_root_handle(nd, colon + 1, l)) {
        printf("nfs_boot: mountd `%s', error=%d\n", nd->root_host, error);
        return error;
    }
    return get_nfs_port(nd, l);
}

// A destination and mask of all zeros match every address. A failure is only printed, as a server
// on the local network can be reached without this route.
static void add_default_route(in_addr gateway)
{
    const sockaddr_in destination = inet_address(INADDR_ANY);
    const sockaddr_in mask = inet_address(INADDR_ANY);
    const sockaddr_in router = inet_address(gateway.s_addr);
    mutex_guard held(*softnet_lock);
    const int error = rtrequest(
        RTM_ADD, reinterpret_cast<const sockaddr*>(&destination), reinterpret_cast<const sockaddr*>(&router),
        reinterpret_cast<const sockaddr*>(&mask), RTF_UP | RTF_GATEWAY | RTF_STATIC, nullptr);
    if (error)
        printf("nfs_boot: add route, error=%d\n", error);
}

// Once the interface is found its reference stays held, on errors too, and the caller must drop
// it.
int nfs_boot_init(diskless_info* nd, lwp* l)
{
    const char* name = device_xname(root_device);
    nd->interface = if_get(name, &nd->interface_ref);
    if (!nd->interface) {
        printf("nfs_boot: '%s' not found\n", name);
        return ENXIO;
    }
    if (!nfs_boot_rfc951)
        return EADDRNOTAVAIL;
    printf("nfs_boot: trying DHCP/BOOTP\n");
    int found = 0;
    TRY(nfs_bootdhcp(nd, l, &found));

    if (nd->mtu >= MIN_CONFIGURED_MTU)
        (void)nfs_boot_setmtu(nd->interface, nd->mtu, l);
    // Must precede find_root_on_server, whose calls may have to pass the gateway.
    if (nd->gateway.s_addr != INADDR_ANY)
        add_default_route(nd->gateway);
    if (const int error = find_root_on_server(nd, l)) {
        nfs_boot_cleanup(nd, l);
        return error;
    }
    return 0;
}

// The root mount

static void release_interface(diskless_info* nd)
{
    if (nd->interface)
        if_put(nd->interface, &nd->interface_ref);
}

// Touches only a clock that reads below 60 seconds; the root's access time goes to setrootfstime
// once the mount is done.
static void make_clock_plausible()
{
    if (time_second >= EARLIEST_PLAUSIBLE_TIME)
        return;
    const timespec earliest = {.tv_sec = EARLIEST_PLAUSIBLE_TIME, .tv_nsec = 0};
    tc_setclock(&earliest);
}

// Each error path undoes what was set up before it and drops the interface reference last, because
// nfs_boot_cleanup still uses the interface.
int nfs_mountroot()
{
    if (device_class(root_device) != devclass::network)
        return ENODEV;
    make_clock_plausible();

    lwp* l = curlwp;
    kmem_ptr<diskless_info> nd;
    if (const int error = nfs_boot_init(nd.get(), l)) {
        release_interface(nd.get());
        return error;
    }
    mount* mp;
    if (const int error = vfs_rootmountalloc(MOUNT_NFS, nd->root_host, &mp)) {
        nfs_boot_cleanup(nd.get(), l);
        release_interface(nd.get());
        return error;
    }
    // The mount is allocated read-only, and the root is to be writable.
    mp->flag &= ~MNT_RDONLY;

    // Goes to mountnfs as the server's address; no path here frees it afterwards.
    mbuf* address = m_get(MB_WAIT, MBT_SONAME);
    if (!address)
        panic("nfs_mountroot: mget soname for %s", "/");
    memcpy(address->data, &nd->root_server, sizeof nd->root_server);
    address->len = sizeof nd->root_server;

    vnode* root;
    if (const int error = mountnfs(&nd->root_args, mp, address, "/", nd->root_host, &root, l)) {
        vfs_unbusy(mp);
        vfs_rele(mp);
        printf("nfs_mountroot: mount %s failed: %d\n", "/", error);
        nfs_boot_cleanup(nd.get(), l);
        release_interface(nd.get());
        return error;
    }
    // A server that gave the root's handle may still refuse to serve it. That is the server's answer, not a
    // fault of this system: the mount is undone and the failure reported like any other of the boot.
    vattr attributes;
    (void)vn_lock(root, VL_SHARED | VL_RETRY);
    if (const int error = VOP_GETATTR(root, &attributes, l->cred)) {
        // The forced unmount has to lock the root node itself, so this lock goes first.
        VOP_UNLOCK(root);
        printf("nfs_mountroot: getattr for root, error=%d\n", error);
        if (VFS_UNMOUNT(mp, MNT_FORCE) != 0) // takes the root node's reference
            panic("nfs_mountroot: getattr for root");
        vfs_unbusy(mp);
        vfs_rele(mp);
        nfs_boot_cleanup(nd.get(), l);
        release_interface(nd.get());
        return error;
    }
    VOP_UNLOCK(root);

    printf("root on %s\n", nd->root_host);
    // Only now, with the root mounted and its attributes read, do the mount list and rootvp show
    // it to the rest of the system.
    mountlist_append(mp);
    rootvp = root;
    vfs_unbusy(mp);
    setrootfstime(attributes.atime.tv_sec);
    // Drops the reference alone: the address and routes stay, as the root is reached through them.
    release_interface(nd.get());
    return 0;
}
