// The diskless boot: an interface configured by BOOTP or DHCP, the root handle and ports asked of the
// server's MOUNT daemon and port mapper, and the root mounted over NFS.
//
// All of it runs once, in the start-up thread, before the root exists and before any user process; nothing
// here is locked. Addresses in these records are in network order. The boot record lives only inside
// nfs_mountroot(); the mount keeps copies of what it needs.
#pragma once

#include "abi/in.h"
#include "abi/nfs.h"
#include "kern/sync/psref.h"
#include "lib/base.h"

struct ifnet;
struct lwp;
struct mbuf;
struct socket;

inline constexpr int DISKLESS_HOST_SIZE = 90; // "server:path", terminated

struct diskless_info {
    ifnet* interface; // held through `interface_ref`
    psref interface_ref;
    in_addr own_address;
    in_addr mask;
    in_addr gateway; // 0: none
    int mtu;         // 0: none given
    nfs_args root_args;
    sockaddr_in root_server; // the port is the one the port mapper gave
    char root_host[DISKLESS_HOST_SIZE];
    uint8_t root_fh[NFSX_V3FHMAX];
};

// What nfs_bootdhcp() has learnt, in `found`; a known item is not overwritten.
inline constexpr int NFS_BOOT_HAS_MYIP = 0x1;
inline constexpr int NFS_BOOT_HAS_GWIP = 0x2;
inline constexpr int NFS_BOOT_HAS_MASK = 0x4;
inline constexpr int NFS_BOOT_HAS_SERVADDR = 0x8;
inline constexpr int NFS_BOOT_HAS_SERVER = 0x10;
inline constexpr int NFS_BOOT_HAS_ROOTPATH = 0x40;
inline constexpr int NFS_BOOT_ALLINFO = NFS_BOOT_HAS_MYIP | NFS_BOOT_HAS_GWIP | NFS_BOOT_HAS_MASK |
                                        NFS_BOOT_HAS_SERVADDR | NFS_BOOT_HAS_SERVER | NFS_BOOT_HAS_ROOTPATH;

// 0 turns the BOOTP/DHCP method off, and with it the diskless boot.
extern int nfs_boot_rfc951;

[[nodiscard]] int nfs_mountroot();
[[nodiscard]] int nfs_boot_init(diskless_info* nd, lwp* l);
void nfs_boot_cleanup(diskless_info* nd, lwp* l);

// The send-and-wait loop that BOOTP and the boot RPCs share: the request goes out again with a longer wait
// each time, over 30 seconds at most. `send_hook` (may be null) sees the request and the seconds waited
// before each transmission; `filter` keeps a reply (0) or drops it (-1), seeing its sender's address (an
// mbuf holding a sockaddr_in; may be null). A kept reply and its sender are handed over through `reply` and
// `sender` when those are given. The request stays the caller's.
using nfs_boot_send_hook = int (*)(mbuf* request, void* context, int waited);
using nfs_boot_filter = int (*)(mbuf** reply, const mbuf* sender, void* context);
[[nodiscard]] int nfs_boot_sendrecv(socket* so, const sockaddr_in* to, nfs_boot_send_hook send_hook,
                                    mbuf* request, nfs_boot_filter filter, mbuf** reply, mbuf** sender,
                                    void* context, lwp* l);

// A socket of the boot's, closed at the end of the scope.
struct nfs_boot_socket : noncopyable {
    socket* so = nullptr;
    ~nfs_boot_socket();
};

// Bytes in a chain, packet header or not.
size_t nfs_boot_length(const mbuf* m);

[[nodiscard]] int nfs_boot_setsockopt(socket* so, int level, int name, const void* value, size_t size);
[[nodiscard]] int nfs_boot_setrecvtimo(socket* so);
[[nodiscard]] int nfs_boot_enbroadcast(socket* so);
[[nodiscard]] int nfs_boot_sobind_ipport(socket* so, uint16_t port, lwp* l);

[[nodiscard]] int nfs_boot_ifupdown(ifnet* ifp, lwp* l, bool up);
[[nodiscard]] int nfs_boot_setaddress(ifnet* ifp, lwp* l, in_addr_t address, in_addr_t mask,
                                      in_addr_t broadcast);
[[nodiscard]] int nfs_boot_setmtu(ifnet* ifp, int mtu, lwp* l);
[[nodiscard]] int nfs_boot_deladdress(ifnet* ifp, lwp* l, in_addr_t address);
void nfs_boot_flushrt(ifnet* ifp);

// BOOTP and DHCP: fills the addresses, the server and the host text, and the system's host and domain names.
[[nodiscard]] int nfs_bootdhcp(diskless_info* nd, lwp* l, int* found);

// The boot's RPC client: one call over a fresh UDP socket from a reserved port. The argument chain is
// consumed; on success *data holds the results. A reply counts only from the server's address and port.
// With `sender` given, the call may be broadcast: any address may answer from that port, and it comes back.
[[nodiscard]] int krpc_call(const sockaddr_in* server, uint32_t program, uint32_t version, uint32_t procedure,
                            mbuf** data, mbuf** sender, lwp* l);
// The port in network order.
[[nodiscard]] int krpc_portmap(const sockaddr_in* server, uint32_t program, uint32_t version,
                               uint32_t protocol, uint16_t* port, lwp* l);

mbuf* xdr_string_encode(const char* text, int length);
mbuf* xdr_string_decode(mbuf* m, char* buffer, int* length);
mbuf* xdr_inaddr_encode(const in_addr* address);
mbuf* xdr_inaddr_decode(mbuf* m, in_addr* address);
