// Stand-in Ethernet interfaces for the tests of the network layers: the test gives the driver's entries,
// and the interface is attached with its own address as an Ethernet one.
#pragma once

#include "abi/errno.h"
#include "net/if_ether.h"

struct stand_in_entries {
    int (*init)(ifnet*);
    void (*stop)(ifnet*, int);
    void (*start)(ifnet*);
    int (*ioctl)(ifnet*, ioctl_word, void*);
};

inline void stand_in_attach(ether_common* ec, const char* name, const uint8_t (&address)[ETHER_ADDR_LEN],
                            const stand_in_entries& entries)
{
    ifnet* ifp = &ec->ec_if;
    if_initname(ifp, name, 0);
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_init = entries.init;
    ifp->if_stop = entries.stop;
    ifp->if_start = entries.start;
    ifp->if_ioctl = entries.ioctl;
    if_attach(ifp);
    ether_ifattach(ifp, address);
}

// The entries of a stand-in whose hardware does nothing: stopping only clears the flag, and what it is given
// to send is dropped.
inline void stand_in_idle_stop(ifnet* ifp, int) { ifp->if_flags &= ~IFF_RUNNING; }
inline void stand_in_dropping_start(ifnet* ifp) { ifq_purge(&ifp->if_snd); }

// The ioctl entry of a stand-in that has no filter to reprogram.
inline int stand_in_filterless_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    const int error = ether_ioctl(ifp, command, data);
    return error == ENETRESET ? 0 : error;
}

// The entries of an idle stand-in without a filter, which only its `init` sets apart.
inline stand_in_entries stand_in_idle_entries(int (*init)(ifnet*))
{
    return {.init = init,
            .stop = stand_in_idle_stop,
            .start = stand_in_dropping_start,
            .ioctl = stand_in_filterless_ioctl};
}
