// The network core's part in the start-up: the packet filters' heads, the taps' table and the drain of the
// interfaces' queues before the drivers attach their interfaces, and the interfaces' own set-up around the
// protocol domains.
#include "kern/init/init.h"
#include "kern/socket/mbuf.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pfil.h"

namespace {

void before_devices()
{
    mb_drain_interfaces = if_drain_all;
    pfil_init();
    bpf_setops();
    ifinit1();
}

constexpr start_hook network_start = {
    .before_devices = before_devices,
    .before_domains = ifinit,
    .after_domains = if_attachdomain,
    .after_configuration = ifinit_post,
};
LINK_SET_ADD(start_hooks, network_start);

} // namespace
