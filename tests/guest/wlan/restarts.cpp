// restarts IF COUNT: COUNT requests in a row that each restart a running wireless interface (its BSSID set to
// none, which always asks the driver for a reset), with no pause between them, so that each restart meets
// the state change its predecessor left to the driver's task. Prints the interface's flags at the end.
#include "abi/ieee80211.h"
#include "abi/if.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "check.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        dprintf(STDERR, "usage: restarts IF COUNT\n");
        return 2;
    }
    const int count = int(strtoul(argv[2], nullptr, 10));
    const int sock = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    int failed = 0;
    for (int n = 0; n < count; n++) {
        wlan_bssid_req req{};
        strlcpy(req.i_name, argv[1], sizeof req.i_name);
        if (ioctl(sock, WLANIOC_SET_BSSID, &req) != 0)
            failed++;
    }
    ifreq ifr{};
    strlcpy(ifr.ifr_name, argv[1], sizeof ifr.ifr_name);
    CHECK_OK(ioctl(sock, SIOCGIFFLAGS, &ifr));
    const bool running = (ifr.ifr_ifru.ifru_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
    printf("restarts: %d of %d refused, %s\n", failed, count, running ? "running" : "not running");
    return 0;
}
