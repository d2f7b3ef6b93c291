// The methods of the IPv6 link-layer tables.
#include "netinet6/in6_llatbl.h"

#include "abi/errno.h"
#include "abi/in6.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/socket/domain.h"
#include "kern/sync/pserialize.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_llatbl.h"
#include "net/route.h"

static const in6_addr& address_of(const sockaddr* sa)
{
    return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
}

static uint32_t in6_lltable_hash(const llentry* lle, uint32_t buckets)
{
    const uint8_t* a = lle->r_l3addr.addr6;
    return uint32_t(a[12] ^ a[13] ^ a[14] ^ a[15]) & (buckets - 1);
}

static llentry* in6_lltable_find(lltable* llt, const in6_addr& address)
{
    llentry probe{};
    memcpy(probe.r_l3addr.addr6, &address, sizeof address);
    return llt->lle_head[llt->llt_hash(&probe, llt->llt_hsize)].find([&](llentry* lle) {
        return !(lle->la_flags & LLE_DELETED) && memcmp(lle->r_l3addr.addr6, &address, sizeof address) == 0;
    });
}

static llentry* in6_lltable_lookup(lltable* llt, unsigned flags, const sockaddr* l3addr)
{
    return llentry_lock_found(in6_lltable_find(llt, address_of(l3addr)), flags);
}

static llentry* in6_lltable_alloc(lltable* llt, unsigned flags, const sockaddr* l3addr)
{
    const in6_addr& address = address_of(l3addr);
    if (!(flags & LLE_IFADDR)) {
        pserialize_read_guard read;
        if (!ifaof_ifpforaddr(l3addr, llt->llt_ifp)) {
            char text[INET6_ADDRSTRLEN];
            in6_print(text, sizeof text, address.s6_addr);
            log(LOG_INFO, "IPv6 address: \"%s\" is not on the network\n", text);
            return nullptr;
        }
    }
    llentry* lle = llentry_new(llt, llentry_destroy);
    if (!lle) {
        log(LOG_INFO, "lla_lookup: new lle malloc failed\n");
        return nullptr;
    }
    memcpy(lle->r_l3addr.addr6, &address, sizeof address);
    lle->la_flags = uint16_t(flags & ~LLE_EXCLUSIVE);
    const ifnet* ifp = llt->llt_ifp;
    if (flags & LLE_IFADDR && ifp->if_sadl) {
        memcpy(lle->ll_addr, CLLADDR(ifp->if_sadl), min<size_t>(ifp->if_addrlen, LLE_ADDR_SIZE));
        lle->la_flags |= LLE_VALID;
    }
    return lle;
}

static int in6_lltable_delete(lltable* llt, unsigned, const sockaddr* l3addr)
{
    llentry* lle;
    {
        rw_guard tables(lltable_rwlock, RW_READER);
        lle = in6_lltable_lookup(llt, LLE_EXCLUSIVE, l3addr);
    }
    if (!lle)
        return ENOENT;
    llentry_free(lle);
    return 0;
}

static bool in6_lltable_match_prefix(const sockaddr* prefix, const sockaddr* mask, unsigned flags,
                                     const llentry* lle)
{
    const in6_addr& p = address_of(prefix);
    const in6_addr& m = address_of(mask);
    for (int i = 0; i < 16; i++)
        if ((lle->r_l3addr.addr6[i] ^ p.s6_addr[i]) & m.s6_addr[i])
            return false;
    return flags & LLE_STATIC || !(lle->la_flags & LLE_STATIC);
}

static void in6_lltable_fill_sa_entry(const llentry* lle, sockaddr* sa)
{
    sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    memcpy(&sin6.sin6_addr, lle->r_l3addr.addr6, sizeof sin6.sin6_addr);
    memcpy(sa, &sin6, sizeof sin6);
}

static int in6_lltable_dump_entry(lltable* llt, llentry* lle, rt_walkarg* w)
{
    if (lle->la_flags & LLE_DELETED)
        return 0;
    sockaddr_in6 sin6;
    in6_lltable_fill_sa_entry(lle, reinterpret_cast<sockaddr*>(&sin6));
    return lltable_dump_entry(llt, lle, w, reinterpret_cast<const sockaddr*>(&sin6));
}

// Called with the entry locked as writer.
static void in6_lltable_free_entry(lltable*, llentry* lle) { llentry_free(lle); }

lltable* in6_lltable_create(ifnet* ifp, uint32_t buckets)
{
    lltable* llt = lltable_allocate_htbl(buckets);
    llt->llt_af = AF_INET6;
    llt->llt_ifp = ifp;
    llt->llt_lookup = in6_lltable_lookup;
    llt->llt_alloc_entry = in6_lltable_alloc;
    llt->llt_delete = in6_lltable_delete;
    llt->llt_hash = in6_lltable_hash;
    llt->llt_match_prefix = in6_lltable_match_prefix;
    llt->llt_fill_sa_entry = in6_lltable_fill_sa_entry;
    llt->llt_dump_entry = in6_lltable_dump_entry;
    llt->llt_free_entry = in6_lltable_free_entry;
    lltable_link(llt);
    return llt;
}
