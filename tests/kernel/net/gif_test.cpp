// gif's configuration while the encapsulation lock is held elsewhere: an interrupted wait for it is
// answered with its error, and nothing is deleted or destroyed.
#include "abi/in.h"
#include "abi/sockio.h"
#include "arch/mips/curlwp.h"
#include "kern/proc/lwp.h"
#include "kern/sync/mutex.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "netinet/ip_encap.h"

static sockaddr inet(in_addr_t address)
{
    const sockaddr_in sin = {.sin_len = sizeof(sockaddr_in),
                             .sin_family = AF_INET,
                             .sin_port = 0,
                             .sin_addr = {htonl(address)},
                             .sin_zero = {}};
    sockaddr sa;
    memcpy(&sa, &sin, sizeof sa);
    return sa;
}

static int request(ifnet* ifp, ioctl_word command, void* data)
{
    mutex_guard held(ifp->if_ioctl_lock);
    return if_ioctl(ifp, command, data);
}

// The next interruptible sleep of this thread ends at once, as when it is woken to handle a signal.
static void interrupt_next_sleep()
{
    lwp_guard held(curlwp);
    curlwp->flags |= LWF_CANCELLED;
}

KERNEL_TEST(gif_delete_and_destroy_answer_an_interrupted_wait_and_keep_the_tunnel)
{
    CHECK_EQ(if_clone_create("gif90"), 0);
    ifnet* ifp = ifunit("gif90");
    CHECK(ifp != nullptr);
    ifaliasreq pair = {};
    strlcpy(pair.ifra_name, "gif90", sizeof pair.ifra_name);
    pair.ifra_addr = inet(0xc6120001);
    pair.ifra_dstaddr = inet(0xc6120002);
    CHECK_EQ(request(ifp, SIOCSIFPHYADDR, &pair), 0);

    CHECK_EQ(encap_lock_enter(), 0); // held here, so the requests below must wait for it
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, "gif90", sizeof ifr.ifr_name);
    interrupt_next_sleep();
    CHECK_EQ(request(ifp, SIOCDIFPHYADDR, &ifr), EINTR);
    interrupt_next_sleep();
    CHECK_EQ(if_clone_destroy("gif90"), EINTR);
    encap_lock_exit();

    CHECK(ifunit("gif90") == ifp);
    CHECK_EQ(request(ifp, SIOCGIFPSRCADDR, &ifr), 0); // the tunnel is still there
    CHECK_EQ(request(ifp, SIOCDIFPHYADDR, &ifr), 0);
    CHECK_EQ(request(ifp, SIOCGIFPSRCADDR, &ifr), EADDRNOTAVAIL);
    CHECK_EQ(if_clone_destroy("gif90"), 0);
}
