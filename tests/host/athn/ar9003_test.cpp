// The AR9003 family against a scripted chip: its transmit FIFOs and status ring, its receive queues, the
// initial I/Q calibration (checked against a reference in Python) and the target-power interpolation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dev/ic/ar9003reg.h"
#include "dev/ic/athnreg.h"
#include "dma_chip.h"
#include "kern/socket/mbuf.h"

namespace {

// The two differ only in bit 15. Both leave bits 8 to 11 clear, and complete() puts the queue
// number there.
constexpr uint32_t TXS_VALID = 0x168c8000, RXS_VALID = 0x168c0000;

struct ar9003_chip : dma_chip {
    ar9003_chip() : dma_chip(AR_SREV_VERSION_9380)
    {
        sc.ops.tx = ar9003_tx;
        bss.ridx[0] = 4;
        EXPECT_EQ(ar9003_dma_alloc(&sc), 0);
        ar9003_reset_txsring(&sc);
        ar9003_rx_enable(&sc);
        sc.isync = 0x60;
    }
    // Every queue is reclaimed before the DMA state goes, so that frames a test left unsent give
    // back their buffers. The fake's counts of live maps and memory must then be zero, which makes
    // each test on this chip a leak check too.
    ~ar9003_chip()
    {
        for (unsigned q = 0; q < ATHN_TXQ_COUNT; q++)
            athn_tx_reclaim(&sc, int(q));
        ar9003_dma_free(&sc);
        EXPECT_EQ(dma.maps, 0);
        EXPECT_EQ(dma.memory, 0);
    }
    // The frame travels as a single mbuf, and the tests find it on txq[0].
    int send(const std::vector<uint8_t>& frame) { return ar9003_tx(&sc, make_chain(frame, 1), &bss.ni, 0); }
    // The chip reports entry i of the status ring done for `qid`.
    void complete(unsigned i, uint32_t qid, uint32_t status3 = 0)
    {
        uint8_t* e = static_cast<uint8_t*>(sc.txsring) + AR9003_TXS_SIZE * i;
        // Queue 9, for example, gives 0x168c8900.
        set_word(e, 0, TXS_VALID | qid << 8);
        set_word(e, 3, status3);
        // Word 8 marks the entry as filled in. The driver has to put it back to 0 once it has
        // dealt with the entry, which a test below checks.
        set_word(e, 8, 1);
    }
    // A transmit interrupt from the MAC.
    int interrupt(uint32_t isr)
    {
        regs[AR_INTR_ASYNC_CAUSE] = AR_INTR_MAC_IRQ;
        regs[AR_RTC_STATUS] = AR_RTC_STATUS_ON;
        // The cause goes into the plain and the read-and-clear register alike, so the handler sees
        // the same bits whichever it reads.
        regs[AR_ISR] = regs[AR_ISR_RAC] = isr;
        regs[AR_INTR_SYNC_CAUSE] = 0;
        return ar9003_intr(&sc);
    }
};

TEST(Ar9003Dma, TheNinthFrameOfAQueueWaitsForACompletion)
{
    ar9003_chip chip;
    // All nine sends must succeed: a full FIFO is no error to the caller, the frame just stays on
    // the queue.
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(chip.send(data_frame(100)), 0);
    athn_txq* txq = &chip.sc.txq[0];
    std::vector<uint32_t> pushed = chip.written(AR9003_QTXDP(0));
    ASSERT_EQ(pushed.size(), 8u);
    EXPECT_EQ(txq->queued, 9);
    ASSERT_NE(txq->wait, nullptr);
    // Noted now, because `wait` is null again once the frame has been pushed.
    const uint32_t ninth = txq->wait->bf_daddr;
    EXPECT_EQ(txq->wait, txq->head.last());

    // It goes once a completion brings the count below 8.
    chip.complete(0, 0);
    EXPECT_EQ(chip.interrupt(0x40), 1);
    // Nothing new is pushed yet: `queued` counts the waiting frame as well, so the first
    // completion takes it from 9 to 8, which is not below 8. The second takes it to 7, and the
    // ninth frame goes out.
    EXPECT_EQ(chip.written(AR9003_QTXDP(0)).size(), 8u);
    EXPECT_EQ(txq->queued, 8);
    chip.complete(1, 0);
    EXPECT_EQ(chip.interrupt(0x40), 1);
    pushed = chip.written(AR9003_QTXDP(0));
    ASSERT_EQ(pushed.size(), 9u);
    EXPECT_EQ(pushed.back(), ninth);
    EXPECT_EQ(txq->wait, nullptr);
    EXPECT_EQ(txq->queued, 7);
    EXPECT_EQ(stack().counters[if_opackets], 2u);
    // One restart of the output for each of the two interrupts.
    EXPECT_EQ(stack().starts, 2u);
    EXPECT_EQ(chip.sc.txscur, 2u);
}

TEST(Ar9003Dma, AStatusForAMissingQueueOrAWaitingHeadIsSkipped)
{
    ar9003_chip chip;
    ASSERT_EQ(chip.send(data_frame(100)), 0);
    athn_txq* txq = &chip.sc.txq[0];
    chip.complete(0, 9);           // the queue number has four bits, the chip eight queues
    txq->wait = txq->head.first(); // as if it had not been pushed yet
    chip.complete(1, 0);
    // A single interrupt has to work through both entries.
    EXPECT_EQ(chip.interrupt(0x80000), 1);
    EXPECT_EQ(stack().counters[if_opackets], 0u);
    EXPECT_EQ(txq->queued, 1);
    // The cursor moves past skipped entries too. If it stopped at one, the driver would fall out
    // of step with the chip, which fills the ring in order.
    EXPECT_EQ(chip.sc.txscur, 2u);
    for (unsigned i = 0; i < 2; i++) // both entries cleared for the chip
        EXPECT_EQ(chip.word(static_cast<uint8_t*>(chip.sc.txsring) + AR9003_TXS_SIZE * i, 8), 0u);
    // With the head no longer marked as waiting, the next status for queue 0 applies to it.
    txq->wait = nullptr;
    chip.complete(2, 0, 0x2); // failed: excessive retries
    EXPECT_EQ(chip.interrupt(0x40), 1);
    // A frame that failed counts both as output and as an error.
    EXPECT_EQ(stack().counters[if_opackets], 1u);
    EXPECT_EQ(stack().counters[if_oerrors], 1u);
}

TEST(Ar9003Dma, AReceivedHeaderWhoseLengthIsNotAMultipleOfFourIsMovedOverThePad)
{
    // A header has 24 bytes, plus 6 for a fourth address and 2 for QoS, so the last row has 24 + 6
    // + 2 = 32. The pad fills it up to a multiple of four: 26 needs 2 bytes, 24 and 32 need none.
    const struct {
        const char* what;
        uint8_t fc0, fc1;
        unsigned hdrlen, pad;
    } rows[] = {
        {"QoS data, three addresses", 0x88, 0x01, 26, 2},
        {"data, three addresses", 0x08, 0x01, 24, 0},
        {"QoS data, four addresses", 0x88, 0x03, 32, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new chip for each row also empties the fake stack, so exactly one input frame is
        // expected every time.
        ar9003_chip chip;
        athn_rx_buf* bf = chip.sc.rxq[0].head.first();
        std::vector<uint8_t> header(r.hdrlen, 0x11), payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        header[0] = r.fc0;
        header[1] = r.fc1;
        std::vector<uint8_t> air = header;
        // The pad has a value of its own, so a byte of it left in the delivered frame would show.
        air.insert(air.end(), r.pad, 0xee);
        air.insert(air.end(), payload.begin(), payload.end());
        air.insert(air.end(), 4, 0xfc); // FCS
        uint8_t* status = static_cast<uint8_t*>(bf->bf_desc);
        // The buffer starts with the status words, and the frame follows right behind them.
        memcpy(status + AR9003_RXS_SIZE, air.data(), air.size());
        chip.set_word(status, 0, RXS_VALID);
        chip.set_word(status, 1, 1);
        // The length covers header, pad, payload and FCS, which is 26 + 2 + 10 + 4 = 42 in the
        // first row. The stack must get only the header and the payload, 36 bytes.
        chip.set_word(status, 2, uint32_t(air.size()));
        chip.set_word(status, 11, 2);
        ASSERT_EQ(ar9003_rx_process(&chip.sc, 0), 0);
        ASSERT_EQ(stack().input.size(), 1u);
        std::vector<uint8_t> want = header;
        want.insert(want.end(), payload.begin(), payload.end());
        EXPECT_EQ(stack().input[0], want);
        EXPECT_EQ(chip.written(AR9003_LP_RXDP).back(), bf->bf_daddr); // back to the chip, with a new buffer
        // The buffer taken from the head is now the last of the queue, behind those the chip fills
        // first.
        EXPECT_EQ(chip.sc.rxq[0].head.last(), bf);
    }
}

// Four sets of (magnitude, power, cross term), 12 bits each, as the chip packs them into six words.
std::vector<uint32_t> pack(const int s[4][3])
{
    // Masking keeps the low 12 bits of the two's complement, so -20 becomes 0xfec.
    auto v = [&](int k, int i) { return uint32_t(s[k][i]) & 0xfff; };
    // Each pair of words holds four fields in 48 bits, so the second word of a pair uses only its
    // low half. The third field is split, 8 bits in the first word and 4 in the second. With -2048
    // (0x800) as both v(0, 2) and v(1, 0), the second word is 0x8008.
    return {
        v(0, 0) | v(0, 1) << 12 | (v(0, 2) & 0xff) << 24, v(0, 2) >> 8 | v(1, 0) << 4,
        v(1, 1) | v(1, 2) << 12 | (v(2, 0) & 0xff) << 24, v(2, 0) >> 8 | v(2, 1) << 4,
        v(2, 2) | v(3, 0) << 12 | (v(3, 1) & 0xff) << 24, v(3, 1) >> 8 | v(3, 2) << 4,
    };
}

// Hands the six words to the script in hex and returns the first line it prints, newline included.
// An empty string means that the script could not be run or printed nothing, and the caller checks
// for that first.
std::string reference(const std::vector<uint32_t>& r)
{
    std::string command = "python3 -B " SOURCE_DIR "/iq_reference.py";
    char word[16];
    for (uint32_t w : r) {
        snprintf(word, sizeof word, " %x", w);
        command += word;
    }
    FILE* p = popen(command.c_str(), "r");
    char line[64] = {};
    if (p == nullptr || fgets(line, sizeof line, p) == nullptr)
        line[0] = '\0';
    if (p != nullptr)
        pclose(p);
    return line;
}

TEST(Ar9003Calib, IqCorrectionsAreTheReferenceFieldsWithoutOverflow)
{
    // The second set sits at the ends of the signed 12-bit range, -2048 to 2047.
    const int measured[][4][3] = {
        {{200, 1000, 30}, {180, 1010, -20}, {220, 990, 40}, {150, 1005, -35}},
        {{2047, 1, -2048}, {-2048, 1, 2047}, {2047, 2, 2047}, {-2000, 3, -5}}, // 32 bits would overflow
        {{-300, 700, 12}, {310, -650, 90}, {-5, 800, -400}, {77, 900, 3}},
    };
    for (const auto& m : measured) {
        dma_chip chip(AR_SREV_VERSION_9380);
        chip.sc.ntxchains = 1;
        // The masks start at one chain, so the check for 7 further down shows that the calibration
        // itself widened them.
        chip.sc.txchainmask = chip.sc.rxchainmask = 1;
        const std::vector<uint32_t> r = pack(m);
        // The start bit reads as clear at once, so the wait for the end of the measurement
        // finishes. Bit 0 of the AGC control is answered the same way.
        chip.answers[AR9003_PHY_TX_IQCAL_START] = [] { return 0u; };
        chip.answers[AR9003_PHY_AGC_CONTROL] = [&chip] { return chip.reg(AR9003_PHY_AGC_CONTROL) & ~1u; };
        // Three registers deliver six words: bit 3 of the channel info register selects the odd
        // word of each pair, so register 1 yields r[2] or r[3].
        for (unsigned j = 0; j < 3; j++)
            chip.answers[AR9003_PHY_IQ_RESULTS + 4 * j] = [&chip, &r, j] {
                return (chip.reg(AR9003_PHY_CHAN_INFO_MEMORY) & 8) ? r[2 * j + 1] : r[2 * j];
            };
        ASSERT_EQ(ar9003_init_calib(&chip.sc), 0);
        const std::string want = reference(r);
        ASSERT_FALSE(want.empty());
        char got[64];
        const uint32_t rx = chip.reg(AR9003_PHY_RX_IQCAL_CORR);
        // No correction can be derived from such values, so the driver must leave the receive
        // correction off.
        if (want == "degenerate\n") {
            EXPECT_FALSE(rx & AR9003_RX_IQCAL_ENABLE);
            continue;
        }
        // Printed in the script's own format. The receive fields stay in place at bits 15 to 28,
        // and the enable bit is tested apart from them.
        snprintf(got, sizeof got, "%u %u\n", chip.reg(AR9003_PHY_TX_IQCAL_CORR_COEFF) & 0x3fff,
                 rx & 0x1fff8000);
        EXPECT_EQ(std::string(got), want);
        EXPECT_TRUE(rx & AR9003_RX_IQCAL_ENABLE);
        EXPECT_TRUE(chip.reg(AR9003_PHY_TX_IQCAL_CONTROL_3) & AR9003_TX_IQCAL_ENABLE);
        EXPECT_EQ(chip.sc.txchainmask, 7); // 0x40D8 bit 17 clear: three chains
    }
}

TEST(Ar9003Calib, AFailedChainLeavesTheCorrectionsOffAndAStuckAgcTimesOut)
{
    dma_chip chip(AR_SREV_VERSION_9380);
    chip.sc.ntxchains = 1;
    chip.regs[AR9003_EFUSE_CHAINS] = AR9003_EFUSE_CHAINS_TWO;
    chip.answers[AR9003_PHY_TX_IQCAL_START] = [] { return 0u; };
    chip.regs[AR9003_PHY_TX_IQCAL_STATUS] = AR9003_TX_IQCAL_FAILED;
    chip.answers[AR9003_PHY_AGC_CONTROL] = [&chip] { return chip.reg(AR9003_PHY_AGC_CONTROL) & ~1u; };
    // A failed measurement is not an error of the call: it returns 0 and only leaves the
    // correction off.
    ASSERT_EQ(ar9003_init_calib(&chip.sc), 0);
    EXPECT_FALSE(chip.reg(AR9003_PHY_RX_IQCAL_CORR) & AR9003_RX_IQCAL_ENABLE);
    EXPECT_EQ(chip.sc.txchainmask, 3);
    EXPECT_EQ(chip.sc.rxchainmask, 3);
    // Without the scripted answer bit 0 is no longer cleared on a read, so the wait runs out.
    chip.answers.erase(AR9003_PHY_AGC_CONTROL);
    chip.sc.txchainmask = 1;
    EXPECT_EQ(ar9003_init_calib(&chip.sc), ETIMEDOUT);
    // A call that times out leaves the mask as it found it, where the successful one had widened
    // it to 3.
    EXPECT_EQ(chip.sc.txchainmask, 1);
}

TEST(Ar9003Power, TargetPowersAtACalibrationChannelAreThatChannels)
{
    dma_chip chip(AR_SREV_VERSION_9380);
    const uint8_t fbins[3] = {102, 112, 137}; // 2402, 2412 and 2437 MHz
    const uint8_t tpow[3][4] = {{10, 11, 12, 13}, {20, 21, 22, 23}, {30, 31, 32, 33}};
    // 2422 MHz lies 10 of the 25 MHz between 2412 and 2437, so the first rate gets 20 + 10 * 10 /
    // 25 = 24. 2472 MHz is above the last channel and takes that channel's powers unchanged.
    const struct {
        uint16_t freq;
        uint8_t want[4];
    } rows[] = {{2412, {20, 21, 22, 23}}, {2422, {24, 25, 26, 27}}, {2472, {30, 31, 32, 33}}};
    for (const auto& r : rows) {
        chip.chan.ic_freq = r.freq;
        uint8_t out[4];
        ar9003_get_lg_tpow(&chip.sc, &chip.chan, 0, fbins, &tpow[0][0], 3, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(r.want, r.want + 4)) << r.freq;
    }
}

} // namespace

namespace {

TEST(Ar9003Dma, ABeaconAlertSendsTheBeaconWithTheNextSequenceNumber)
{
    ar9003_chip chip;
    chip.sc.bcnbuf = chip.sc.txbufs.pop_front();
    chip.bss.ni.ni_txseqs[0] = 5;
    chip.ic()->ic_dtim_period = 3;
    chip.ic()->ic_dtim_count = 0;
    EXPECT_EQ(chip.interrupt(0x00010000), 1);
    athn_tx_buf* bf = chip.sc.bcnbuf;
    ASSERT_NE(bf->bf_m, nullptr);
    const void* ds = bf->bf_descs;
    EXPECT_EQ(chip.word(ds, 0), 0x168cc717u);
    EXPECT_EQ(chip.word(ds, 11), 0x3f0000u | 64); // the 60-byte beacon and its FCS
    EXPECT_EQ(chip.word(ds, 12), 0x01300000u);
    EXPECT_EQ(chip.word(ds, 14), 0x1bu);
    const uint32_t at = chip.word(ds, 2);
    // The sequence control field is at byte 22 of an 802.11 header, and its low four bits are the
    // fragment number, hence the shift.
    EXPECT_EQ(load<le16>(chip.dma.host(at) + 22), 5u << 4);
    EXPECT_EQ(chip.bss.ni.ni_txseqs[0], 6);
    // Word 10 is the descriptor's checksum, the sum of its words with the upper half folded onto
    // the lower.
    const uint32_t s = chip.word(ds, 0) + chip.word(ds, 2) + chip.word(ds, 3);
    EXPECT_EQ(chip.word(ds, 10), (s + (s >> 16)) & 0xffff);
    EXPECT_EQ(chip.written(AR9003_QTXDP(7)), std::vector<uint32_t>{bf->bf_daddr});
    EXPECT_EQ(chip.written(AR_Q_TXE).back(), 0x80u);
    // From 0 the count wraps to the period less one. The two alerts below take it on to 1 and 0.
    EXPECT_EQ(chip.ic()->ic_dtim_count, 2);
    // While queue 7 still sends, an alert only counts the DTIM; once it is idle the next beacon replaces
    // the last.
    EXPECT_EQ(chip.interrupt(0x00010000), 1);
    EXPECT_EQ(chip.bss.ni.ni_txseqs[0], 6);
    EXPECT_EQ(chip.ic()->ic_dtim_count, 1);
    // The driver's own write left bit 7 set in the register. Clearing it plays the chip finishing
    // the queue.
    chip.regs[AR_Q_TXE] = 0;
    EXPECT_EQ(chip.interrupt(0x00010000), 1);
    EXPECT_EQ(chip.bss.ni.ni_txseqs[0], 7);
    EXPECT_EQ(chip.ic()->ic_dtim_count, 0);
    // The test releases the last beacon and its mapping itself, before the destructor frees the
    // DMA state and checks the counts.
    m_freem(bf->bf_m);
    bf->bf_m = nullptr;
    bus_dmamap_unload(chip.sc.sc_dmat, bf->bf_map);
}

} // namespace
