// Synchronous PPP and PPPoE interfaces: the requests that configure and inspect them, made on a socket
// with the interface's name at the head of each record. Names and secrets travel by pointer; secrets are
// never returned.
#pragma once

#include "abi/if.h"
#include "abi/ioctl.h"

// Authentication protocols in the requests.
inline constexpr uint32_t SPPP_AUTHPROTO_NONE = 0;
inline constexpr uint32_t SPPP_AUTHPROTO_PAP = 1;
inline constexpr uint32_t SPPP_AUTHPROTO_CHAP = 2;
inline constexpr uint32_t SPPP_AUTHPROTO_NOCHG = 3; // on set: leave the protocol as it is

// Authentication flags.
inline constexpr uint32_t SPPP_AUTHFLAG_NOCALLOUT = 0x1;        // do not insist on it when we placed the call
inline constexpr uint32_t SPPP_AUTHFLAG_NORECHALLENGE = 0x2;    // no periodic CHAP challenges
inline constexpr uint32_t SPPP_AUTHFLAG_PASSIVEAUTHPROTO = 0x4; // take whichever of PAP or CHAP the peer asks

// The network control protocols that SPPPSETNCPCFG lets run.
inline constexpr uint32_t SPPP_NCP_IPCP = 0x1;
inline constexpr uint32_t SPPP_NCP_IPV6CP = 0x2;

inline constexpr uint32_t SPPP_NAME_MAX = 2047; // bytes of a name or secret, its NUL included

struct spppauthcfg {
    char ifname[IFNAMSIZ];
    uint32_t hisauth;
    uint32_t myauth;
    uint32_t myname_length; // each with its NUL
    uint32_t mysecret_length;
    uint32_t hisname_length;
    uint32_t hissecret_length;
    uint32_t myauthflags;
    uint32_t hisauthflags;
    char* myname;
    char* mysecret;
    char* hisname;
    char* hissecret;
};
static_assert(sizeof(spppauthcfg) == 64);

struct spppcommon {
    char ifname[IFNAMSIZ];
    uint32_t value;
};
static_assert(sizeof(spppcommon) == 20);

struct spppstatusncp {
    char ifname[IFNAMSIZ];
    int32_t phase;
    int32_t ncpup;
};
static_assert(sizeof(spppstatusncp) == 24);

struct spppidletimeout {
    char ifname[IFNAMSIZ];
    int64_t idle_seconds;
};
static_assert(sizeof(spppidletimeout) == 24);

struct spppauthfailurestats {
    char ifname[IFNAMSIZ];
    int32_t auth_failures;
    int32_t max_failures;
};
static_assert(sizeof(spppauthfailurestats) == 24);

struct spppkeepalivesettings {
    char ifname[IFNAMSIZ];
    uint32_t maxalive;
    uint32_t padding;
    int64_t max_noreceive;
    uint32_t alive_interval;
    uint32_t padding2;
};
static_assert(sizeof(spppkeepalivesettings) == 40);

struct spppdnsaddrs {
    char ifname[IFNAMSIZ];
    uint32_t dns[2]; // host order
};
static_assert(sizeof(spppdnsaddrs) == 24);

struct sppplcpstatus {
    char ifname[IFNAMSIZ];
    int32_t state;
    uint32_t unwritten;
    uint32_t opts;
    uint32_t magic;
    uint32_t mru;
};
static_assert(sizeof(sppplcpstatus) == 36);

struct spppipcpstatus {
    char ifname[IFNAMSIZ];
    int32_t state;
    uint32_t opts;
    uint32_t myaddr; // network order
};
static_assert(sizeof(spppipcpstatus) == 28);

struct spppipv6cpstatus {
    char ifname[IFNAMSIZ];
    int32_t state;
    uint32_t unwritten;
    uint8_t my_ifid[8];
    uint8_t his_ifid[8];
};
static_assert(sizeof(spppipv6cpstatus) == 40);

// The layouts of an earlier release: 32-bit idle seconds and keepalive interval.
struct spppidletimeout50 {
    char ifname[IFNAMSIZ];
    uint32_t idle_seconds;
};
static_assert(sizeof(spppidletimeout50) == 20);

struct spppkeepalivesettings50 {
    char ifname[IFNAMSIZ];
    uint32_t maxalive;
    uint32_t max_noreceive;
};
static_assert(sizeof(spppkeepalivesettings50) == 24);

inline constexpr auto SPPPGETAUTHCFG = ioctl_inout<spppauthcfg>('i', 120);
inline constexpr auto SPPPSETAUTHCFG = ioctl_in<spppauthcfg>('i', 121);
inline constexpr auto SPPPGETLCPCFG = ioctl_inout<spppcommon>('i', 122);
inline constexpr auto SPPPSETLCPCFG = ioctl_in<spppcommon>('i', 123);
inline constexpr auto SPPPGETSTATUS = ioctl_inout<spppcommon>('i', 124);
inline constexpr auto SPPPGETSTATUSNCP = ioctl_inout<spppstatusncp>('i', 125);
inline constexpr auto SPPPSETIDLETO = ioctl_in<spppidletimeout>('i', 126);
inline constexpr auto SPPPGETIDLETO = ioctl_inout<spppidletimeout>('i', 127);
inline constexpr auto SPPPSETAUTHFAILURE = ioctl_in<spppcommon>('i', 128);
inline constexpr auto SPPPSETDNSOPTS = ioctl_in<spppcommon>('i', 129);
inline constexpr auto SPPPGETDNSOPTS = ioctl_inout<spppcommon>('i', 130);
inline constexpr auto SPPPGETAUTHFAILURES = ioctl_inout<spppauthfailurestats>('i', 131);
inline constexpr auto SPPPSETKEEPALIVE = ioctl_in<spppkeepalivesettings>('i', 132);
inline constexpr auto SPPPGETKEEPALIVE = ioctl_inout<spppkeepalivesettings>('i', 133);
inline constexpr auto SPPPGETDNSADDRS = ioctl_inout<spppdnsaddrs>('i', 134);
inline constexpr auto SPPPGETLCPSTATUS = ioctl_inout<sppplcpstatus>('i', 135);
inline constexpr auto SPPPGETIPCPSTATUS = ioctl_inout<spppipcpstatus>('i', 136);
inline constexpr auto SPPPGETIPV6CPSTATUS = ioctl_inout<spppipv6cpstatus>('i', 137);
inline constexpr auto SPPPGETNCPCFG = ioctl_inout<spppcommon>('i', 138);
inline constexpr auto SPPPSETNCPCFG = ioctl_in<spppcommon>('i', 139);
static_assert(SPPPGETAUTHCFG == 0xc0406978 && SPPPSETAUTHCFG == 0x80406979);
static_assert(SPPPGETSTATUSNCP == 0xc018697d && SPPPSETKEEPALIVE == 0x80286984);
static_assert(SPPPGETLCPSTATUS == 0xc0246987 && SPPPGETIPCPSTATUS == 0xc01c6988);
static_assert(SPPPGETIPV6CPSTATUS == 0xc0286989 && SPPPSETNCPCFG == 0x8014698b);

inline constexpr auto SPPPSETIDLETO50 = ioctl_in<spppidletimeout50>('i', 126);
inline constexpr auto SPPPGETIDLETO50 = ioctl_inout<spppidletimeout50>('i', 125);
inline constexpr auto SPPPSETKEEPALIVE50 = ioctl_in<spppkeepalivesettings50>('i', 132);
inline constexpr auto SPPPGETKEEPALIVE50 = ioctl_inout<spppkeepalivesettings50>('i', 133);
static_assert(SPPPSETIDLETO50 == 0x8014697e && SPPPGETIDLETO50 == 0xc014697d);
static_assert(SPPPSETKEEPALIVE50 == 0x80186984 && SPPPGETKEEPALIVE50 == 0xc0186985);

// Phases, as the status requests report them.
inline constexpr int32_t SPPP_PHASE_DEAD = 0;
inline constexpr int32_t SPPP_PHASE_ESTABLISH = 1;
inline constexpr int32_t SPPP_PHASE_TERMINATE = 2;
inline constexpr int32_t SPPP_PHASE_AUTHENTICATE = 3;
inline constexpr int32_t SPPP_PHASE_NETWORK = 4;

// PPPoE: the Ethernet interface, access concentrator and service to use, and the session's state.
struct pppoediscparms {
    char ifname[IFNAMSIZ];     // the PPPoE interface
    char eth_ifname[IFNAMSIZ]; // the Ethernet interface it runs over
    char* ac_name;
    uint32_t ac_name_len;
    char* service_name;
    uint32_t service_name_len;
};
static_assert(sizeof(pppoediscparms) == 48);

struct pppoeconnectionstate {
    char ifname[IFNAMSIZ];
    uint32_t state;
    uint32_t session_id;
    uint32_t padi_retry_no;
    uint32_t padr_retry_no;
};
static_assert(sizeof(pppoeconnectionstate) == 32);

inline constexpr auto PPPOESETPARMS = ioctl_in<pppoediscparms>('i', 110);
inline constexpr auto PPPOEGETPARMS = ioctl_inout<pppoediscparms>('i', 111);
inline constexpr auto PPPOEGETSESSION = ioctl_inout<pppoeconnectionstate>('i', 112);
static_assert(PPPOESETPARMS == 0x8030696e && PPPOEGETPARMS == 0xc030696f && PPPOEGETSESSION == 0xc0206970);

// Session states.
inline constexpr uint32_t PPPOE_STATE_INITIAL = 0;
inline constexpr uint32_t PPPOE_STATE_PADI_SENT = 1;
inline constexpr uint32_t PPPOE_STATE_PADR_SENT = 2;
inline constexpr uint32_t PPPOE_STATE_SESSION = 3;
inline constexpr uint32_t PPPOE_STATE_CLOSING = 4;
