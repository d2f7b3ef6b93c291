// Capture's lock against the interfaces' ioctl locks. An interface attaches to capture with its ioctl lock
// held, as a VLAN interface does while it is configured, and a listener's promiscuous request waits for that
// lock meanwhile: the request once held capture's lock as it waited, and the attaching waited for that.
// While such a request waits, a detach of the interface waits for it, and takes the count it raises away.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "abi/stat.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/lwp.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "stand_in_ether.h"
#include "test_thread.h"

extern const cdevsw bpf_cdevsw;

namespace {

constexpr uint8_t OUR_ADDRESS[ETHER_ADDR_LEN] = {0x08, 0x00, 0x2b, 0x5e, 0x00, 0x07};

int idle_init(ifnet* ifp)
{
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

// A listener of this thread's process, on the interface.
struct listener {
    unsigned fd = 0;
    file* fp = nullptr;

    int open(const ifnet* ifp)
    {
        if (const int error = bpf_cdevsw.open(0, FREAD | FWRITE, S_IFCHR, curlwp); error != EMOVEFD)
            return error == 0 ? ENXIO : error;
        fd = unsigned(curlwp->dupfd);
        fp = fd_getfile(fd);
        ifreq ifr;
        zero(ifr);
        strlcpy(ifr.ifr_name, ifp->if_xname, sizeof ifr.ifr_name);
        return request(BIOCSETIF, &ifr);
    }
    int request(ioctl_word command, void* data) { return fp->ops->ioctl(fp, command, data); }
    ~listener()
    {
        if (fp)
            (void)fd_close(fd);
    }
};

// Lets the thread in until the other one sleeps with the message, or a second has passed.
void await_sleeping(const lwp* other, const char* wmesg)
{
    for (int tick = 0; tick < hz; tick++) {
        if (other->wchan != nullptr && other->wmesg != nullptr && strcmp(other->wmesg, wmesg) == 0)
            return;
        settle(1);
    }
}

} // namespace

KERNEL_TEST(capture_attaches_under_an_ioctl_lock_while_a_listener_goes_promiscuous)
{
    auto* ec = kmem_new<ether_common>();
    stand_in_attach(ec, "bpfo", OUR_ADDRESS, stand_in_idle_entries(idle_init));
    ifnet* ifp = &ec->ec_if;
    {
        listener l;
        CHECK_EQ(l.open(ifp), 0);
        int promiscuous = -1;
        event_trace trace;
        {
            const lwp* requester = curlwp;
            test_thread attacher([ifp, requester, &trace] {
                mutex_guard held(ifp->if_ioctl_lock);
                trace.add('L');
                await_sleeping(requester, "tstile"); // the listener's request waits for the lock
                bpf_attach(ifp, DLT_RAW, 0);
                trace.add('A');
            });
            settle(1);
            promiscuous = l.request(BIOCPROMISC, nullptr);
            trace.add('P');
        }
        CHECK(trace.is("LAP"));
        CHECK_EQ(promiscuous, 0);
        CHECK(ifp->if_flags & IFF_PROMISC);
        // The listener may take the new link type: the count stays with the interface.
        uint32_t dlt = DLT_RAW;
        CHECK_EQ(l.request(BIOCSDLT, &dlt), 0);
        CHECK_EQ(ifp->if_pcount, 1);
    }
    CHECK_EQ(ifp->if_pcount, 0);
    CHECK(!(ifp->if_flags & IFF_PROMISC));
    ether_ifdetach(ifp);
    if_detach(ifp);
    kmem_delete(ec);
}

KERNEL_TEST(a_detach_waits_for_a_promiscuous_request_on_its_way)
{
    auto* ec = kmem_new<ether_common>();
    stand_in_attach(ec, "bpfo", OUR_ADDRESS, stand_in_idle_entries(idle_init));
    ifnet* ifp = &ec->ec_if;
    listener l;
    CHECK_EQ(l.open(ifp), 0);
    int promiscuous = -1;
    {
        // The holder keeps the request waiting until the detach waits too, then lets it go.
        const lwp* requester = curlwp;
        test_thread detacher([ifp, requester] {
            await_sleeping(requester, "tstile");
            bpf_detach(ifp);
        });
        const lwp* detaching = detacher.thread;
        test_thread holder([ifp, requester, detaching] {
            mutex_guard held(ifp->if_ioctl_lock);
            await_sleeping(requester, "tstile");
            await_sleeping(detaching, "bpfswtch");
        });
        settle(1);
        promiscuous = l.request(BIOCPROMISC, nullptr);
    }
    CHECK_EQ(promiscuous, 0);
    // The detach came after the request raised the count, and lowered it with the listener gone.
    CHECK_EQ(ifp->if_pcount, 0);
    CHECK(!(ifp->if_flags & IFF_PROMISC));
    uint32_t dlt = 0;
    CHECK_EQ(l.request(BIOCGDLT, &dlt), EINVAL);
    ether_ifdetach(ifp);
    if_detach(ifp);
    kmem_delete(ec);
}
