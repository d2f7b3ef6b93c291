// The capture layer's locks against an interface's ioctl lock.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "abi/stat.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/lwp.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if.h"
#include "test_thread.h"

extern const cdevsw bpf_cdevsw;

// A listener switched to promiscuous mode changes its interface's count under that interface's ioctl lock,
// which a VLAN holds as it is attached to the capture layer. Here the test holds the loopback's ioctl lock,
// one thread asks for promiscuous mode and waits for it, and another attaches an interface: the attach must
// not wait for the first. The lock is let go in the end either way, so a failure does not hang.
KERNEL_TEST(an_attach_goes_ahead_while_a_promiscuous_change_waits)
{
    ifnet* loopback = ifunit("lo0");
    CHECK(loopback != nullptr);
    const dev_t node = makedev(cdevsw_lookup_major(&bpf_cdevsw), 0);
    CHECK_EQ(bpf_cdevsw.open(node, FREAD | FWRITE, S_IFCHR, curlwp), EMOVEFD);
    const int fd = curlwp->dupfd;
    file* fp = fd_getfile(unsigned(fd));
    CHECK(fp != nullptr);
    ifreq request = {};
    strlcpy(request.ifr_name, "lo0", sizeof request.ifr_name);
    const int set = fp->ops->ioctl(fp, BIOCSETIF, &request);

    auto* other = kmem_new<ifnet>();
    strlcpy(other->if_xname, "bpforder0", sizeof other->if_xname);
    volatile bool promiscuous = false, attached = false;
    bool attached_meanwhile = false;
    int promiscuous_error = -1;
    mutex_enter(loopback->if_ioctl_lock);
    {
        test_thread asker([&] {
            promiscuous_error = fp->ops->ioctl(fp, BIOCPROMISC, nullptr);
            promiscuous = true;
        });
        settle();
        test_thread attacher([&] {
            bpf_attach(other, DLT_NULL, 0);
            attached = true;
        });
        settle();
        attached_meanwhile = attached && !promiscuous;
        mutex_exit(loopback->if_ioctl_lock);
    }
    bpf_detach(other);
    kmem_delete(other);
    fd_putfile(unsigned(fd));
    CHECK_EQ(fd_close_number(unsigned(fd)), 0);

    CHECK_EQ(set, 0);
    CHECK_EQ(promiscuous_error, 0);
    CHECK(attached_meanwhile);
}
