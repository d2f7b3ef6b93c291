// IPv4 group memberships of interfaces: counted records, the interface's filter, and the reports that
// IGMP sends for them.
#include "abi/sockio.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/socket.h"
#include "lib/endian.h"
#include "net/if.h"
#include "netinet/igmp_var.h"
#include "netinet/in_var.h"

using in_multi_chain = hlist<in_multi, &in_multi::inm_hash>;
static in_multi_chain in_multihashtbl[IN_MULTI_HASH_SIZE];

static in_multi_chain& chain_of(in_addr address)
{
    return in_multihashtbl[ntohl(address.s_addr) % IN_MULTI_HASH_SIZE];
}

in_multi* in_lookup_multi(in_addr address, const ifnet* ifp)
{
    return chain_of(address).find(
        [&](in_multi* inm) { return inm->inm_addr.s_addr == address.s_addr && inm->inm_ifp == ifp; });
}

bool in_multi_group(in_addr address, const ifnet* ifp, int)
{
    return in_lookup_multi(address, ifp) != nullptr;
}

static sockaddr_in group_address(in_addr address)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = address;
    return sin;
}

// The interface's filter is the driver's: its ioctl lock comes before softnet_lock, so the call is made
// without the latter.
static int change_filter(ifnet* ifp, ioctl_word command, in_addr address)
{
    const sockaddr_in group = group_address(address);
    const bool held = mutex_owned(softnet_lock);
    if (held)
        mutex_exit(softnet_lock);
    const int error = if_mcast_op(ifp, command, reinterpret_cast<const sockaddr*>(&group));
    if (held)
        mutex_enter(softnet_lock);
    return error;
}

in_multi* in_addmulti(in_addr address, ifnet* ifp)
{
    if (in_multi* inm = in_lookup_multi(address, ifp)) {
        inm->inm_refcount++;
        return inm;
    }
    auto* inm = static_cast<in_multi*>(kmem_intr_zalloc(sizeof(in_multi), KM_NOSLEEP));
    if (!inm)
        return nullptr;
    inm->inm_addr = address;
    inm->inm_ifp = ifp;
    inm->inm_refcount = 1;
    chain_of(address).push_front(inm);
    // Linked first, so that a second join meanwhile only counts.
    if (change_filter(ifp, SIOCADDMULTI, address) != 0) {
        if (--inm->inm_refcount == 0) {
            in_multi_chain::remove(inm);
            kmem_intr_free(inm, sizeof *inm);
        }
        return nullptr;
    }
    igmp_joingroup(inm);
    return inm;
}

void in_delmulti(in_multi* inm)
{
    if (--inm->inm_refcount > 0)
        return;
    in_multi_chain::remove(inm);
    // The filter first: a driver that starts afresh for it drops what it was still sending.
    (void)change_filter(inm->inm_ifp, SIOCDELMULTI, inm->inm_addr);
    igmp_leavegroup(inm);
    kmem_intr_free(inm, sizeof *inm);
}

// The interface has taken another link (a VLAN interface given a parent again) and its filter starts
// empty: each membership goes back on it and is reported there anew. Each filter change lets softnet_lock
// go, so the memberships are marked first and looked up again after each. The caller holds the interface's
// ioctl lock, and the filter changes of joins and leaves made meanwhile wait behind this: a join still
// waiting for the filter (state 0) puts its group there itself, and a membership left meanwhile has its
// group taken off again by its leave. Other interfaces' marks are theirs: two may be restored at once.
void in_restore_groups(ifnet* ifp)
{
    for (auto& chain : in_multihashtbl)
        for (in_multi* inm : chain)
            if (inm->inm_ifp == ifp)
                inm->inm_relinking = inm->inm_state != 0;
    for (;;) {
        in_multi* owed = nullptr;
        for (auto& chain : in_multihashtbl)
            if ((owed =
                     chain.find([ifp](in_multi* inm) { return inm->inm_ifp == ifp && inm->inm_relinking; })))
                break;
        if (!owed)
            return;
        owed->inm_relinking = false;
        const in_addr group = owed->inm_addr;
        if (change_filter(ifp, SIOCADDMULTI, group) != 0)
            continue;
        if (in_multi* inm = in_lookup_multi(group, ifp); inm && inm->inm_state != 0)
            igmp_joingroup(inm);
    }
}

int in_multi_foreach(int (*visit)(in_multi*, void*), void* argument)
{
    for (auto& chain : in_multihashtbl)
        for (in_multi* inm : chain.removable())
            if (int result = visit(inm, argument))
                return result;
    return 0;
}
