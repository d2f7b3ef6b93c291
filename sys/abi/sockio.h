// The interface requests: ioctls of group 'i' made on any socket.
//
// Every request that names an interface carries its name first. Those that take an ifreq keep the numbers
// they had when the record was 32 bytes long; the compatibility layer turns the old words into these.
#pragma once

#include "abi/if.h"
#include "abi/if_ether.h"
#include "abi/ioctl.h"

inline constexpr char IOCGROUP_INTERFACE = 'i';

// Addresses. Those of one family are the protocol's to answer.
inline constexpr auto SIOCSIFADDR = ioctl_in<ifreq>('i', 12);
inline constexpr auto SIOCSIFDSTADDR = ioctl_in<ifreq>('i', 14);
inline constexpr auto SIOCSIFBRDADDR = ioctl_in<ifreq>('i', 19);
inline constexpr auto SIOCSIFNETMASK = ioctl_in<ifreq>('i', 22);
inline constexpr auto SIOCDIFADDR = ioctl_in<ifreq>('i', 25);
inline constexpr auto SIOCAIFADDR = ioctl_in<ifaliasreq>('i', 26);
inline constexpr auto SIOCGIFALIAS = ioctl_inout<ifaliasreq>('i', 27);
inline constexpr auto SIOCGIFADDR = ioctl_inout<ifreq>('i', 33);
inline constexpr auto SIOCGIFDSTADDR = ioctl_inout<ifreq>('i', 34);
inline constexpr auto SIOCGIFBRDADDR = ioctl_inout<ifreq>('i', 35);
inline constexpr auto SIOCGIFNETMASK = ioctl_inout<ifreq>('i', 37);
static_assert(SIOCDIFADDR == 0x80906919 && SIOCAIFADDR == 0x8040691a && SIOCGIFADDR == 0xc0906921);

// Link-level addresses (AF_LINK), and source preference of addresses.
inline constexpr auto SIOCALIFADDR = ioctl_in<laddr_request>('i', 28);
inline constexpr auto SIOCGLIFADDR = ioctl_inout<laddr_request>('i', 29);
inline constexpr auto SIOCDLIFADDR = ioctl_in<laddr_request>('i', 30);
inline constexpr auto SIOCSIFADDRPREF = ioctl_in<ifaddrprefreq>('i', 31);
inline constexpr auto SIOCGIFADDRPREF = ioctl_inout<ifaddrprefreq>('i', 32);
static_assert(SIOCALIFADDR == 0x8118691c && SIOCGLIFADDR == 0xc118691d && SIOCDLIFADDR == 0x8118691e);
static_assert(SIOCSIFADDRPREF == 0x8098691f && SIOCGIFADDRPREF == 0xc0986920);

// Flags, metric, MTU, capabilities, media.
inline constexpr auto SIOCSIFFLAGS = ioctl_in<ifreq>('i', 16);
inline constexpr auto SIOCGIFFLAGS = ioctl_inout<ifreq>('i', 17);
inline constexpr auto SIOCGIFMETRIC = ioctl_inout<ifreq>('i', 23);
inline constexpr auto SIOCSIFMETRIC = ioctl_in<ifreq>('i', 24);
inline constexpr auto SIOCGIFMTU = ioctl_inout<ifreq>('i', 126);
inline constexpr auto SIOCSIFMTU = ioctl_in<ifreq>('i', 127);
inline constexpr auto SIOCSIFCAP = ioctl_in<ifcapreq>('i', 117);
inline constexpr auto SIOCGIFCAP = ioctl_inout<ifcapreq>('i', 118);
inline constexpr auto SIOCSIFMEDIA = ioctl_inout<ifreq>('i', 55);
inline constexpr auto SIOCGIFMEDIA = ioctl_inout<ifmediareq>('i', 56);
static_assert(SIOCSIFFLAGS == 0x80906910 && SIOCGIFFLAGS == 0xc0906911);
static_assert(SIOCGIFMTU == 0xc090697e && SIOCSIFMTU == 0x8090697f);
static_assert(SIOCSIFCAP == 0x80206975 && SIOCGIFCAP == 0xc0206976);
static_assert(SIOCSIFMEDIA == 0xc0906937 && SIOCGIFMEDIA == 0xc0286938);

// Ethernet capabilities.
inline constexpr auto SIOCGETHERCAP = ioctl_inout<eccapreq>('i', 139);
static_assert(SIOCGETHERCAP == 0xc018698b);

// Multicast groups: the address in ifr_addr (AF_UNSPEC carries an Ethernet address in sa_data).
inline constexpr auto SIOCADDMULTI = ioctl_in<ifreq>('i', 49);
inline constexpr auto SIOCDELMULTI = ioctl_in<ifreq>('i', 50);
static_assert(SIOCADDMULTI == 0x80906931 && SIOCDELMULTI == 0x80906932);

// Driver-defined requests, and the capture link type (ifr_dlt).
inline constexpr auto SIOCSIFGENERIC = ioctl_in<ifreq>('i', 57);
inline constexpr auto SIOCGIFGENERIC = ioctl_inout<ifreq>('i', 58);
inline constexpr auto SIOCGIFDLT = ioctl_inout<ifreq>('i', 119);

// Interface kinds that are created on request: the name of the new interface or of the one to destroy.
inline constexpr auto SIOCIFDESTROY = ioctl_in<ifreq>('i', 121);
inline constexpr auto SIOCIFCREATE = ioctl_in<ifreq>('i', 122);
inline constexpr auto SIOCIFGCLONERS = ioctl_inout<if_clonereq>('i', 120);
static_assert(SIOCIFDESTROY == 0x80906979 && SIOCIFCREATE == 0x8090697a && SIOCIFGCLONERS == 0xc00c6978);

// Lists and statistics. The list's records are ifreq, longer where an address does not fit.
inline constexpr auto SIOCGIFCONF = ioctl_inout<ifconf>('i', 38);
inline constexpr auto SIOCGIFDATA = ioctl_inout<ifdatareq>('i', 133);
inline constexpr auto SIOCZIFDATA = ioctl_inout<ifdatareq>('i', 134); // and clears the counters
inline constexpr auto SIOCGIFINDEX = ioctl_inout<ifreq>('i', 140);    // ifr_value
static_assert(SIOCGIFCONF == 0xc0086926 && SIOCGIFDATA == 0xc0986985 && SIOCZIFDATA == 0xc0986986);

// Tunnels: the outer addresses. The IPv4 and IPv6 forms of the set and get requests take the family's own
// records (the source first, then the destination); the pair forms take any family.
inline constexpr auto SIOCSIFPHYADDR = ioctl_in<ifaliasreq>('i', 70);
inline constexpr auto SIOCGIFPSRCADDR = ioctl_inout<ifreq>('i', 71);
inline constexpr auto SIOCGIFPDSTADDR = ioctl_inout<ifreq>('i', 72);
inline constexpr auto SIOCDIFPHYADDR = ioctl_in<ifreq>('i', 73);
inline constexpr auto SIOCSLIFPHYADDR = ioctl_in<laddr_request>('i', 74);
inline constexpr auto SIOCGLIFPHYADDR = ioctl_inout<laddr_request>('i', 75);
static_assert(SIOCSIFPHYADDR == 0x80406946 && SIOCGIFPSRCADDR == 0xc0906947 && SIOCGIFPDSTADDR == 0xc0906948);
static_assert(SIOCDIFPHYADDR == 0x80906949 && SIOCSLIFPHYADDR == 0x8118694a && SIOCGLIFPHYADDR == 0xc118694b);

// Handed by the kernel to a driver to set up a new address; never made by a program, so no record is
// copied, and the size is only part of the number.
inline constexpr ioctl_word SIOCINITIFADDR = ioctl_encode(IOC_INOUT, 'i', 132, 88);
static_assert(SIOCINITIFADDR == 0xc0586984);
