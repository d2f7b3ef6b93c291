// RFCOMM frames from the peer handed straight to a session, for what no peer can reach in a test's time.
#include "bluetooth/rfcomm.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"

namespace {

// A UIH frame on `dlci` that carries `credits` and no data.
mbuf* credit_frame(uint8_t dlci, uint8_t credits)
{
    uint8_t frame[5] = {uint8_t(dlci << 2 | RFCOMM_CR | RFCOMM_EA), uint8_t(RFCOMM_FRAME_UIH | RFCOMM_PF),
                        RFCOMM_EA, credits};
    frame[4] = rfcomm_fcs(frame, 2);
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 0;
    m_copyback(m, 0, sizeof frame, frame);
    return m;
}

} // namespace

// A peer may go on granting credits for ever; the count of those not yet used stays a count and does not
// wrap to a negative number after some eight million grants.
KERNEL_TEST(rfcomm_credits_granted_without_end_do_not_wrap)
{
    auto* rs = static_cast<rfcomm_session*>(kmem_zalloc(sizeof(rfcomm_session), KM_SLEEP));
    auto* dlc = static_cast<rfcomm_dlc*>(kmem_zalloc(sizeof(rfcomm_dlc), KM_SLEEP));
    rs->flags = SESSION_CFC;
    rs->state = SESSION_OPEN;
    dlc->dlci = 4;
    dlc->state = DLC_OPEN;
    dlc->mtu = RFCOMM_MTU_DEFAULT;
    dlc->parent_session = rs;
    rs->dlcs.push_back(dlc);
    {
        mutex_guard held(bt_lock);
        rfcomm_session_input(rs, credit_frame(4, 7));
        CHECK_EQ(dlc->tx_credits, 7);
        // Where eight million frames of 255 credits each would leave it.
        dlc->tx_credits = INT32_MAX - 100;
        rfcomm_session_input(rs, credit_frame(4, 255));
        CHECK(dlc->tx_credits >= INT32_MAX - 100);
    }
    rs->dlcs.remove(dlc);
    kmem_free(dlc, sizeof *dlc);
    kmem_free(rs, sizeof *rs);
}
