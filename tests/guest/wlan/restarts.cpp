// restarts IF COUNT: makes the wireless interface IF, which is down, an access point (the media request) and
// brings it up at once, then restarts it COUNT times in a row (its BSSID set to none, which always asks the
// driver for a reset). Nothing pauses between the requests, so that each meets what the one before left to
// the driver's task. Prints the interface's state at the end.
#include "../net/cloned.h"
#include "abi/ieee80211.h"
#include "abi/if.h"
#include "abi/if_media.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "check.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        dprintf(STDERR, "usage: restarts IF COUNT\n");
        return 2;
    }
    const char* name = argv[1];
    const int count = int(strtoul(argv[2], nullptr, 10));
    const int sock = control_socket();
    ifreq ifr = named(name);
    ifr.ifr_ifru.ifru_media = int32_t(IFM_IEEE80211 | IFM_AUTO | IFM_IEEE80211_HOSTAP);
    CHECK_OK(ioctl(sock, SIOCSIFMEDIA, &ifr));
    ifr = named(name);
    CHECK_OK(ioctl(sock, SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags = int16_t(ifr.ifr_ifru.ifru_flags | IFF_UP);
    CHECK_OK(ioctl(sock, SIOCSIFFLAGS, &ifr));
    int failed = 0;
    for (int n = 0; n < count; n++) {
        wlan_bssid_req req{};
        strlcpy(req.i_name, name, sizeof req.i_name);
        if (ioctl(sock, WLANIOC_SET_BSSID, &req) != 0)
            failed++;
    }
    ifr = named(name);
    CHECK_OK(ioctl(sock, SIOCGIFFLAGS, &ifr));
    const bool running = (ifr.ifr_ifru.ifru_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
    printf("restarts: %d of %d refused, %s\n", failed, count, running ? "running" : "not running");
    return 0;
}
