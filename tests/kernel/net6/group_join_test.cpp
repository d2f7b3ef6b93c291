// A group joined again while its first join waits for the driver to take it into the filter, which the
// driver then refuses. The first join fails; the second holds the record, which must outlive the failure
// and stay the interface's until that holder leaves.
#include "abi/errno.h"
#include "abi/in6.h"
#include "abi/sockio.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/socket.h"
#include "kernel_test.h"
#include "net/if_ether.h"
#include "netinet6/in6_var.h"
#include "netinet6/mld6_var.h"
#include "stand_in_ether.h"

namespace {

constexpr uint8_t OUR_ADDRESS[ETHER_ADDR_LEN] = {0x08, 0x00, 0x2b, 0x5e, 0x00, 0x03};
constexpr in6_addr GROUP = {{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77}};

struct meanwhile {
    bool joined = false;
    in6_multi* record = nullptr;
    int error = -1;
};
meanwhile second;

int idle_init(ifnet* ifp)
{
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

// The first change of the filter lets another join of the group in first, and is then refused.
int refusing_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    if (command == SIOCADDMULTI && !second.joined) {
        second.joined = true;
        second.record = in6_addmulti(GROUP, ifp, &second.error, 0);
        return ENOSPC;
    }
    return stand_in_filterless_ioctl(ifp, command, data);
}

bool has_group(const ifnet* ifp)
{
    mutex_guard held(in6_multilock);
    return in6_lookup_multi(GROUP, ifp) != nullptr;
}

} // namespace

KERNEL_TEST(a_refused_filter_change_spares_a_join_made_meanwhile)
{
    auto* ec = kmem_new<ether_common>();
    stand_in_entries entries = stand_in_idle_entries(idle_init);
    entries.ioctl = refusing_ioctl;
    stand_in_attach(ec, "grpjoin", OUR_ADDRESS, entries);
    ifnet* ifp = &ec->ec_if;

    int error = 0;
    {
        mutex_guard net(softnet_lock);
        CHECK(!in6_addmulti(GROUP, ifp, &error, 0));
    }
    CHECK_EQ(error, ENOSPC);
    CHECK(second.joined);
    CHECK_EQ(second.error, 0);
    CHECK(second.record);
    CHECK(has_group(ifp));
    {
        mutex_guard held(in6_multilock);
        CHECK_EQ(in6_lookup_multi(GROUP, ifp), second.record);
        CHECK_EQ(second.record->in6m_refcount, 1u);
    }
    {
        mutex_guard net(softnet_lock);
        in6_delmulti(second.record);
    }
    CHECK(!has_group(ifp));

    ether_ifdetach(ifp);
    if_detach(ifp);
    kmem_delete(ec);
}
