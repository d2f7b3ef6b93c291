// Protocol families, their protocols, and socket addresses in general.
//
// Domains are attached at start-up and never go away, so looking one up takes no lock.
#pragma once

#include "abi/socket.h"
#include "lib/base.h"
#include "lib/default_ops.h"
#include "lib/list.h"

struct domain;
struct ifnet;
struct lwp;
struct mbuf;
struct socket;
struct sockopt;
struct stat;

// Room for any address, and for a NUL behind it.
union sockaddr_buffer {
    sockaddr head;
    char bytes[SOCKADDR_MAX_SIZE + 1];
    uint32_t alignment;
};

int pru_send_unsupported(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp* l);
int pru_sendoob_unsupported(socket* so, mbuf* data, mbuf* control);

// What a protocol does for its sockets. All but ioctl are called, and return, with the socket locked; attach
// gives the socket its lock if it has none, even when it fails. The two sends always consume their mbufs.
struct usrreqs {
    int (*attach)(socket* so, int protocol);
    void (*detach)(socket* so); // clears socket::pcb
    int (*accept)(socket* so, sockaddr_buffer* peer) = eopnotsupp;
    int (*connect)(socket* so, const sockaddr* to, lwp* l) = eopnotsupp;
    int (*connect2)(socket* so, socket* other) = eopnotsupp;
    int (*bind)(socket* so, const sockaddr* name, lwp* l) = eopnotsupp;
    int (*listen)(socket* so, lwp* l) = eopnotsupp;
    int (*disconnect)(socket* so) = eopnotsupp;
    int (*shutdown)(socket* so) = eopnotsupp;
    int (*abort)(socket* so) = eopnotsupp;
    int (*ioctl)(socket* so, ioctl_word request, void* data, ifnet* interface) = enoioctl;
    int (*stat)(socket* so, struct stat* st) = nullop;
    int (*peeraddr)(socket* so, sockaddr_buffer* peer) = eopnotsupp;
    int (*sockaddr)(socket* so, sockaddr_buffer* name) = eopnotsupp;
    int (*rcvd)(socket* so, int flags, lwp* l) = eopnotsupp;
    int (*recvoob)(socket* so, mbuf* data, int flags) = eopnotsupp;
    int (*send)(socket* so, mbuf* data, const struct sockaddr* to, mbuf* control,
                lwp* l) = pru_send_unsupported;
    int (*sendoob)(socket* so, mbuf* data, mbuf* control) = pru_sendoob_unsupported;
    int (*purgeif)(socket* so, ifnet* interface) = eopnotsupp;
};

inline constexpr uint16_t PRF_ATOMIC = 0x001; // a send is one message
inline constexpr uint16_t PRF_ADDR = 0x002;   // each record begins with its sender's address
inline constexpr uint16_t PRF_CONNREQUIRED = 0x004;
inline constexpr uint16_t PRF_WANTRCVD = 0x008; // wants to know when data has been read
inline constexpr uint16_t PRF_RIGHTS = 0x010;   // passes descriptors
inline constexpr uint16_t PRF_LISTEN = 0x020;
inline constexpr uint16_t PRF_LASTHDR = 0x040;
inline constexpr uint16_t PRF_ABRTACPTDIS = 0x080; // a connection that has ended cannot be accepted
inline constexpr uint16_t PRF_PURGEIF = 0x100;
inline constexpr uint16_t PRF_ADDR_OPT = 0x200; // some records begin with an address

enum sockopt_op { PRCO_GETOPT, PRCO_SETOPT };

struct protosw {
    int type; // 0 for an entry that serves no sockets
    const struct domain* domain;
    int16_t protocol = 0;
    uint16_t flags = 0;
    void (*input)(mbuf* packet, ...) = nullptr;
    // The IPv6 family's input: it takes the packet and the offset of its header, and answers the next
    // header with the offset moved past this one, or IPPROTO_DONE once it has taken the packet.
    int (*input6)(mbuf** packet, int* offset, int protocol) = nullptr;
    void (*ctlinput)(int command, const sockaddr* address, void* parameter) = nullptr;
    int (*ctloutput)(sockopt_op op, socket* so, sockopt* option) = nullptr;
    const struct usrreqs* usrreqs = nullptr;
    void (*init)() = nullptr;
    void (*fasttimo)() = nullptr; // five times a second
    void (*slowtimo)() = nullptr; // twice
    void (*drain)() = nullptr;    // mbufs are short
};

struct domain {
    int family;
    const char* name;
    void (*init)() = nullptr;

    // Passed descriptors: the first turns a control message into the receiver's; the second releases those of
    // all the records queued from `records` on.
    int (*externalize)(mbuf* rights, lwp* l, bool close_on_exec) = nullptr;
    void (*dispose)(mbuf* records) = nullptr;

    const protosw *protocols, *protocols_end;

    // For the routing and interface layers.
    int (*rtattach)(void** table, int key_offset) = nullptr;
    int rtoffset = 0, maxrtkey = 0;
    void (*if_up)(ifnet*) = nullptr;
    void (*if_down)(ifnet*) = nullptr;
    void* (*ifattach)(ifnet*) = nullptr;
    void (*ifdetach)(ifnet*, void* data) = nullptr;
    void (*if_link_state_change)(ifnet*, int state) = nullptr;

    // Its addresses. Without `compare`, the bytes at compare_offset count, or with no length all of them.
    const void* (*address_of)(const sockaddr* sa, socklen_t* length) = nullptr;
    int (*compare)(const sockaddr* a, const sockaddr* b) = nullptr;
    sockaddr* (*externalize_address)(sockaddr* to, socklen_t size, const sockaddr* from) = nullptr;
    const sockaddr* any = nullptr;
    unsigned compare_offset = 0, compare_length = 0;

    list_link<domain> link = {};

    const protosw* begin() const { return protocols; }
    const protosw* end() const { return protocols_end; }
};

extern domain linkdomain, unixdomain, routedomain, inetdomain, arpdomain;
extern unsigned pffasttimo_now, pfslowtimo_now;

void domaininit_post(); // after domaininit(false) and the caller's own attachments
void domain_attach(domain* dom);

const domain* pffinddomain(int family);
const protosw* pffindtype(int family, int type);
const protosw* pffindproto(int family, int protocol, int type);

// These tell the protocols of all domains, or of the address's own.
void pfctlinput(int command, const sockaddr* address);
void pfctlinput2(int command, const sockaddr* address, void* parameter);
void pfdrain();

// Copying into too small a buffer is fatal. The flags are those of kern_malloc().
sockaddr* sockaddr_alloc(int family, socklen_t length, int flags);
sockaddr* sockaddr_dup(const sockaddr* from, int flags);
void sockaddr_free(sockaddr* sa);
sockaddr* sockaddr_copy(sockaddr* to, socklen_t size, const sockaddr* from);
sockaddr* sockaddr_externalize(sockaddr* to, socklen_t size, const sockaddr* from);
int sockaddr_cmp(const sockaddr* a, const sockaddr* b);

// The host's part of an address, and the family's wildcard; null where there is no such thing.
const void* sockaddr_const_addr(const sockaddr* sa, socklen_t* length);
void* sockaddr_addr(sockaddr* sa, socklen_t* length);
const sockaddr* sockaddr_any_by_family(int family);
const sockaddr* sockaddr_any(const sockaddr* sa);
const void* sockaddr_anyaddr(const sockaddr* sa, socklen_t* length);
socklen_t sockaddr_getsize_by_family(int family);

// Addresses as text. The results are those of snprintf(); sockaddr_format() does not count its prefix.
inline constexpr size_t ADDRESS_TEXT_SIZE = 46;
int sockaddr_format(const sockaddr* sa, char* text, size_t size);
int in_print(char* text, size_t size, const uint8_t address[4]);
int in6_print(char* text, size_t size, const uint8_t address[16]);
int sin6_print(char* text, size_t size, const sockaddr* sin6); // "[address]:port", or the address alone
int link_address_print(char* text, size_t size, const uint8_t* address, size_t length);
// A link-level address as "name:address:selector", each part present only when it has bytes; and as
// "link#index" when it has none, else "[" that "]:index".
int dl_print(char* text, size_t size, const sockaddr_dl* sdl);
int sdl_print(char* text, size_t size, const sockaddr_dl* sdl);

// Link-level addresses. Those that are given a size return null if the result does not fit it.
constexpr size_t sockaddr_dl_measure(uint8_t name_length, uint8_t address_length)
{
    return offsetof(sockaddr_dl, sdl_data) + name_length + address_length;
}

sockaddr_dl* sockaddr_dl_init(sockaddr_dl* sdl, socklen_t size, uint16_t index, uint8_t type,
                              const void* name, uint8_t name_length, const void* address,
                              uint8_t address_length);
sockaddr* sockaddr_dl_alloc(uint16_t index, uint8_t type, const void* name, uint8_t name_length,
                            const void* address, uint8_t address_length, int flags);
sockaddr_dl* sockaddr_dl_setaddr(sockaddr_dl* sdl, socklen_t size, const void* address,
                                 uint8_t address_length);
