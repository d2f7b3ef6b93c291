// The USB network layer's send queue, on a running adapter that the system test plugs in: a packet that the
// adapter can never frame is dropped and counted, and the one behind it still goes.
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

// Puts a packet of `refused` bytes at the head of the send queue of `name`, with one of `framed` behind it.
void refused_then_sent(const char* name, int refused, int framed)
{
    psref ref;
    ifnet* ifp = if_get(name, &ref);
    CHECK(ifp != nullptr);
    const uint64_t errors = if_stat_sum(ifp, if_oerrors), sent = if_stat_sum(ifp, if_opackets);
    CHECK_EQ(ifq_enqueue2(ifp, nullptr, broadcast_frame(refused)), 0);
    CHECK_EQ(ifq_enqueue2(ifp, nullptr, broadcast_frame(framed)), 0);
    if_start_lock(ifp);
    (void)kpause("usbnetq", false, hz, nullptr);
    CHECK_EQ(if_stat_sum(ifp, if_oerrors) - errors, 1);
    CHECK_EQ(if_stat_sum(ifp, if_opackets) - sent, 1);
    if_put(ifp, &ref);
}

} // namespace

// Longer than the adapter's transfer buffer.
KERNEL_TEST(usbnet_a_packet_the_adapter_refuses_is_dropped_and_the_next_goes)
{
    refused_then_sent("usmsc0", 3000, 60);
}

// One byte more than a host-to-host cable's transfer, and one that fills it.
KERNEL_TEST(upl_a_1025_byte_packet_is_refused_and_a_1024_byte_one_goes)
{
    refused_then_sent("upl0", 1025, 1024);
}
