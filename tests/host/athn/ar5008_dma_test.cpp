// The AR5008 family's DMA against a scripted chip: transmit descriptors chained in host memory and the
// receive ring the test fills as the chip would.
#include <gtest/gtest.h>

#include "dev/ic/athnreg.h"
#include "dma_chip.h"
#include "kern/socket/mbuf.h"

namespace {

constexpr unsigned TXD_DATA = 1, TXD_CTL0 = 2, TXD_CTL1 = 3, TXD_CTL3 = 5, TXD_CTL4 = 6, TXD_CTL5 = 7;
constexpr unsigned RXD_LINK = 0, RXD_STATUS1 = 5, RXD_STATUS8 = 12;
constexpr uint32_t RX_DONE_OK = 0x3;

struct ar5008_chip : dma_chip {
    ar5008_chip() : dma_chip(AR_SREV_VERSION_9280)
    {
        sc.ops.tx = ar5008_tx;
        bss.ridx[0] = 4; // 6 Mb/s
        EXPECT_EQ(ar5008_dma_alloc(&sc), 0);
        ar5008_rx_enable(&sc);
    }
    ~ar5008_chip()
    {
        for (unsigned q = 0; q < ATHN_TXQ_COUNT; q++)
            athn_tx_reclaim(&sc, int(q));
        ar5008_dma_free(&sc);
        EXPECT_EQ(dma.maps, 0);
        EXPECT_EQ(dma.memory, 0);
    }
    athn_rx_buf* rx(unsigned i) { return &sc.rxq[0].bf[i]; }
    // The chip's receive of `len` bytes into buffer i.
    void receive(unsigned i, unsigned len, uint32_t status = RX_DONE_OK)
    {
        const std::vector<uint8_t> frame = data_frame(64);
        memcpy(rx(i)->bf_m->data, frame.data(), frame.size());
        set_word(rx(i)->bf_desc, RXD_STATUS1, len);
        set_word(rx(i)->bf_desc, RXD_STATUS8, status);
    }
    int send(const std::vector<uint8_t>& frame, unsigned pieces = 1)
    {
        return sc.ops.tx(&sc, make_chain(frame, pieces), &bss.ni, 0);
    }
};

TEST(Ar5008Dma, AFrameOfFortySegmentsIsCopiedAndSentWithOneDescriptor)
{
    ar5008_chip chip;
    const std::vector<uint8_t> frame = data_frame(400);
    ASSERT_EQ(chip.send(frame, 40), 0);
    athn_tx_buf* bf = chip.sc.txq[0].head.first();
    ASSERT_NE(bf, nullptr);
    ASSERT_EQ(bf->bf_map->nsegs, 1);
    const void* ds = bf->bf_descs;
    const uint32_t at = chip.word(ds, TXD_DATA);
    EXPECT_EQ(std::vector<uint8_t>(chip.dma.host(at), chip.dma.host(at) + frame.size()), frame);
    EXPECT_EQ(chip.word(ds, TXD_CTL1) & 0x1fff, 400u); // this segment, no more follow
    EXPECT_EQ(chip.word(ds, TXD_CTL0), 0x213f0000u | 404);
    EXPECT_EQ(chip.word(ds, 0), 0u);
    EXPECT_EQ(chip.word(ds, TXD_CTL3), 0x0b0b0b0bu); // 6 Mb/s in all four series
    EXPECT_EQ(chip.written(AR_QTXDP(0)), std::vector<uint32_t>{bf->bf_daddr});
    EXPECT_EQ(chip.written(AR_Q_TXE), std::vector<uint32_t>{1});
    EXPECT_EQ(live_mbufs() - 64, 1); // the copy alone, beside the receive buffers
    EXPECT_EQ(chip.sc.txbufs.empty(), false);
}

TEST(Ar5008Dma, ProtectionAndAcknowledgementPolicyShapeTheDescriptor)
{
    {
        ar5008_chip chip;
        ASSERT_EQ(chip.send(data_frame(100, 0x20)), 0); // QoS, no acknowledgement
        const void* ds = chip.sc.txq[0].head.first()->bf_descs;
        EXPECT_TRUE(chip.word(ds, TXD_CTL1) & 0x01000000);
        EXPECT_EQ(chip.word(ds, TXD_CTL4), 0u);
        EXPECT_EQ(chip.word(ds, TXD_CTL5), 0u);
    }
    {
        ar5008_chip chip;
        chip.ic()->ic_rtsthreshold = 500;
        chip.bss.ridx[0] = 11; // 54 Mb/s, falling back to 6 Mb/s
        chip.bss.ridx[1] = 4;
        chip.bss.fallback[0] = 1;
        chip.bss.fallback[1] = 1;
        ASSERT_EQ(chip.send(data_frame(600)), 0);
        const void* ds = chip.sc.txq[0].head.first()->bf_descs;
        EXPECT_EQ(chip.word(ds, TXD_CTL0) & 0xfff00000, 0x21700000u); // RTS
        EXPECT_EQ(chip.word(ds, TXD_CTL3), 0x0c0c0c0cu);              // series 0's rate in all four
        EXPECT_EQ(chip.word(ds, TXD_CTL4) & 0x80008000, 0x80008000u);
    }
}

TEST(Ar5008Dma, ReceivedLengthsOutsideTwentyTo3872AreDropped)
{
    const struct {
        unsigned len;
        bool delivered;
    } rows[] = {{19, false}, {20, true}, {3872, true}, {3873, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        ar5008_chip chip;
        chip.ic()->ic_bss->ni_refcnt = 1;
        chip.receive(0, r.len);
        EXPECT_EQ(ar5008_rx_process(&chip.sc), 0);
        ASSERT_EQ(stack().input.size(), r.delivered ? 1u : 0u);
        if (r.delivered) {
            EXPECT_EQ(stack().input[0].size(), r.len - 4);
        }
        EXPECT_EQ(stack().counters[if_ierrors], r.delivered ? 0u : 1u);
        EXPECT_EQ(chip.bss.ni.ni_refcnt, 1u);
        EXPECT_EQ(ar5008_rx_process(&chip.sc), EBUSY); // the buffer went back to the end of the ring
    }
}

TEST(Ar5008Dma, ADescriptorDoneBeforeTheOneBeforeItRestartsTheRingThere)
{
    ar5008_chip chip;
    chip.receive(1, 100);
    EXPECT_EQ(ar5008_rx_process(&chip.sc), 0);
    EXPECT_EQ(chip.written(AR_RXDP).back(), chip.rx(1)->bf_daddr);
    EXPECT_EQ(stack().counters[if_ierrors], 1u);
    EXPECT_EQ(chip.sc.rxq[0].head.first(), chip.rx(1));
    // The skipped buffer went to the end of the ring, behind the last.
    EXPECT_EQ(chip.word(chip.rx(63)->bf_desc, RXD_LINK), chip.rx(0)->bf_daddr);
    EXPECT_EQ(chip.sc.rxq[0].lastds, chip.rx(0)->bf_desc);
    EXPECT_EQ(ar5008_rx_process(&chip.sc), 0);
    EXPECT_EQ(stack().input.size(), 1u);
}

} // namespace

namespace {

TEST(AthnRates, AnUnknownRateOfTheNodeIsSentAtTheFirstRow)
{
    ar5008_chip chip;
    ieee80211_node* ni = &chip.bss.ni;
    const uint8_t rates[] = {2, 4, 11, 22, 0x7f, 108}; // 63.5 Mb/s has no row
    ni->ni_rates.rs_nrates = sizeof rates;
    memcpy(ni->ni_rates.rs_rates, rates, sizeof rates);
    athn_newassoc(ni, 1);
    EXPECT_EQ(chip.bss.ridx[4], 0);
    EXPECT_EQ(chip.bss.ridx[5], 11);
    EXPECT_EQ(chip.bss.fallback[4], 3); // read as the first row, a CCK rate, it falls back to 11 Mb/s
    EXPECT_EQ(chip.bss.fallback[5], 5); // no lower OFDM rate
    ni->ni_txrate = 4;
    ASSERT_EQ(chip.send(data_frame(100)), 0);
    const void* ds = chip.sc.txq[0].head.first()->bf_descs;
    EXPECT_EQ(chip.word(ds, TXD_CTL3) & 0xff, 0x1bu); // 1 Mb/s
}

} // namespace

namespace {

TEST(Ar5008Dma, ACompletedFrameGivesBackItsBufferFrameAndNode)
{
    ar5008_chip chip;
    chip.bss.ni.ni_refcnt = 2; // the frame's reference beside the table's
    ASSERT_EQ(chip.send(data_frame(100)), 0);
    athn_tx_buf* bf = chip.sc.txq[0].head.first();
    chip.set_word(bf->bf_descs, 15, 1u << 8); // one long retry
    chip.set_word(bf->bf_descs, 23, 1);       // done
    chip.regs[AR_INTR_ASYNC_CAUSE] = AR_INTR_MAC_IRQ;
    chip.regs[AR_RTC_STATUS] = AR_RTC_STATUS_ON;
    chip.regs[AR_ISR] = chip.regs[AR_ISR_RAC] = AR_ISR_TXOK;
    chip.regs[AR_ISR_S0_S] = 1; // queue 0
    EXPECT_EQ(ar5008_intr(&chip.sc), 1);
    EXPECT_TRUE(chip.sc.txq[0].head.empty());
    EXPECT_EQ(chip.sc.txbufs.last(), bf);
    EXPECT_EQ(bf->bf_m, nullptr);
    EXPECT_EQ(chip.bss.ni.ni_refcnt, 1u);
    EXPECT_EQ(chip.bss.amn.amn_txcnt, 1);
    EXPECT_EQ(chip.bss.amn.amn_retrycnt, 1);
    EXPECT_EQ(stack().counters[if_opackets], 1u);
    EXPECT_EQ(stack().starts, 1u);
    EXPECT_EQ(live_mbufs(), 64); // the receive buffers alone
}

} // namespace
