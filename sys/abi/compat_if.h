// Interface requests of earlier releases: the 32-byte request, the old interface list and statistics, and
// the media words before the extended Ethernet subtypes.
#pragma once

#include "abi/compat_route.h"
#include "abi/if.h"
#include "abi/if_media.h"
#include "abi/ioctl.h"

// A name and 16 bytes, mostly an address: in the 4.3 requests one that begins with a 16-bit family.
struct oifreq {
    char ifr_name[IFNAMSIZ];
    union {
        sockaddr ifru_addr;
        int16_t ifru_flags;
        int32_t ifru_metric;
        void* ifru_data;
        uint8_t ifru_bytes[16];
    } ifr_ifru;
};
static_assert(sizeof(oifreq) == 32);

inline constexpr size_t OIFREQ_SIZE = sizeof(oifreq);
inline constexpr size_t IFREQ_SIZE = sizeof(ifreq);

// The four get-address requests that gave 4.3 addresses, and their set-address partners.
inline constexpr auto OSIOCSIFADDR = ioctl_in<oifreq>('i', 12);
inline constexpr auto OSIOCGIFADDR = ioctl_inout<oifreq>('i', 13);
inline constexpr auto OSIOCSIFDSTADDR = ioctl_in<oifreq>('i', 14);
inline constexpr auto OSIOCGIFDSTADDR = ioctl_inout<oifreq>('i', 15);
inline constexpr auto OSIOCGIFBRDADDR = ioctl_inout<oifreq>('i', 18);
inline constexpr auto OSIOCSIFBRDADDR = ioctl_in<oifreq>('i', 19);
inline constexpr auto OSIOCGIFNETMASK = ioctl_inout<oifreq>('i', 21);
inline constexpr auto OSIOCSIFNETMASK = ioctl_in<oifreq>('i', 22);
static_assert(OSIOCGIFADDR == 0xc020690d && OSIOCSIFADDR == 0x8020690c);
static_assert(OSIOCGIFNETMASK == 0xc0206915 && OSIOCSIFNETMASK == 0x80206916);

// The old interface lists: 32-byte records, with 4.3 addresses or with today's.
struct oifconf {
    int32_t ifc_len;
    void* ifc_buf;
};
static_assert(sizeof(oifconf) == 8);
inline constexpr auto OOSIOCGIFCONF = ioctl_inout<oifconf>('i', 20);
inline constexpr auto OSIOCGIFCONF = ioctl_inout<oifconf>('i', 36);
static_assert(OOSIOCGIFCONF == 0xc0086914 && OSIOCGIFCONF == 0xc0086924);

// The statistics of 5.0.
struct ifdatareq50 {
    char ifdr_name[IFNAMSIZ];
    if_data50 ifdr_data;
};
static_assert(sizeof(ifdatareq50) == 144);
inline constexpr auto OSIOCGIFDATA = ioctl_inout<ifdatareq50>('i', 128);
inline constexpr auto OSIOCZIFDATA = ioctl_inout<ifdatareq50>('i', 129);
static_assert(OSIOCGIFDATA == 0xc0906980 && OSIOCZIFDATA == 0xc0906981);

// Media requests before the extended subtypes.
inline constexpr auto OSIOCSIFMEDIA = ioctl_inout<ifreq>('i', 53);
inline constexpr auto OSIOCGIFMEDIA = ioctl_inout<ifmediareq>('i', 54);
static_assert(OSIOCSIFMEDIA == 0xc0906935 && OSIOCGIFMEDIA == 0xc0286936);

// 802.11 statistics of 2.0, through the request's pointer.
inline constexpr auto OSIOCG80211STATS = ioctl_inout<ifreq>('i', 242);
inline constexpr auto OSIOCG80211ZSTATS = ioctl_inout<ifreq>('i', 243);
static_assert(OSIOCG80211STATS == 0xc09069f2 && OSIOCG80211ZSTATS == 0xc09069f3);
