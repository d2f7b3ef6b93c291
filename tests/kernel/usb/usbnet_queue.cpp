// The USB network layer's send queue, on a running SMSC adapter that the system test plugs in as usmsc0: a
// packet that the adapter can never frame is dropped and counted, and the one behind it still goes.
#include "abi/errno.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/psref.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "net/if.h"

namespace {

mbuf* broadcast_frame(int length)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 0;
    static uint8_t bytes[4096];
    memset(bytes, 0, sizeof bytes);
    memset(bytes, 0xff, 6);
    bytes[12] = 0x08;
    bytes[13] = 0x06;
    m_copyback(m, 0, length, bytes);
    return m;
}

} // namespace

KERNEL_TEST(usbnet_a_packet_the_adapter_refuses_is_dropped_and_the_next_goes)
{
    psref ref;
    ifnet* ifp = if_get("usmsc0", &ref);
    CHECK(ifp != nullptr);
    const uint64_t errors = if_stat_sum(ifp, if_oerrors), sent = if_stat_sum(ifp, if_opackets);
    // Longer than the adapter's transfer buffer, at the head of the queue, with a good frame behind it.
    CHECK_EQ(ifq_enqueue2(ifp, nullptr, broadcast_frame(3000)), 0);
    CHECK_EQ(ifq_enqueue2(ifp, nullptr, broadcast_frame(60)), 0);
    if_start_lock(ifp);
    (void)kpause("usbnetq", false, hz, nullptr);
    CHECK_EQ(if_stat_sum(ifp, if_oerrors) - errors, 1);
    CHECK_EQ(if_stat_sum(ifp, if_opackets) - sent, 1);
    if_put(ifp, &ref);
}
