// What the family's own files share and nobody else needs.
#pragma once

#include "kern/sync/psref.h"
#include "lib/base.h"
#include "net/if.h"

struct percpu;

extern percpu* ip6stat_percpu;
extern percpu* icmp6stat_percpu;

struct protosw;

void ip6_sysctl_setup();
// The row of the protocol switch that takes a next-header value.
const protosw* ip6_protocol_row(int nxt);

// The interface of an index, held while the record lives; `ifp` is null when there is none.
struct held_interface : noncopyable {
    psref ref;
    ifnet* ifp;
    explicit held_interface(unsigned index) : ifp(if_get_byindex(index, &ref)) {}
    ~held_interface()
    {
        if (ifp)
            if_put(ifp, &ref);
    }
};
