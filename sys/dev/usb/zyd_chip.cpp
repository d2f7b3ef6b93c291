// zyd's chip layer: the command exchange on the interrupt pipes, register access, the firmware upload, the
// EEPROM, the one-time hardware initialisation, the radio chips and channel selection.
//
// The chip and radio makers' register tables are read from files; only the rows whose values are known
// here are built in, and only known rows are ever written.
#include "abi/errno.h"
#include "dev/firmware/firmware.h"
#include "dev/firmware/firmware_table.h"
#include "dev/usb/if_zydvar.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"

namespace {

constexpr uint32_t ZYD_CMD_TIMEOUT = 1000; // ms
// Even, so that a full piece is a whole number of the 16-bit words in which the load address
// counts.
constexpr unsigned ZYD_FW_PIECE = 64;
constexpr unsigned ZYD_MAX_READ_PAIRS = 16;
constexpr unsigned ZYD_RF_WORD_MAX = 24;
// ZYD_CR203_BITS covers bits 1 to 3, which includes the data bit but not bit 4. zyd_rfwrite clears
// the former, so the state that zyd_maxim_select gives bit 4 lasts through the radio words.
constexpr uint16_t ZYD_CR203_BITS = 0x000e, ZYD_CR203_DATA = 1 << 3, ZYD_CR203_MAXIM = 1 << 4;
constexpr uint16_t ZYD_CR_RADIO_PD_BIT = 1 << 0;

// A table of the makers': its shape, and per row whether its values are known (given here or read from a
// file). The values live in `cells`, `columns` per row.
struct zyd_table {
    const char* name;
    // width is the size in bytes of a cell as the file check expects it; in memory a cell takes 32
    // bits whatever the width.
    uint16_t rows, columns, width;
    uint32_t* cells;
    uint8_t* known;
    // Row by row: in a two-column table, row 3, column 1 is cells[7]. Nothing is checked here, so
    // callers keep the row below rows and test known first.
    uint32_t at(unsigned row, unsigned column) const { return cells[row * columns + column]; }
};

template <uint16_t Rows, uint16_t Columns>
struct zyd_store {
    uint32_t cells[Rows * Columns];
    uint8_t known[Rows];
};

// Defines the storage and the descriptor pointing to it. Neither is const, because rows are filled
// in at run time and shared by all adapters.
#define ZYD_TABLE(var, file, rows, columns, width)                                                           \
    zyd_store<rows, columns> var##_store = {};                                                               \
    zyd_table var = {file, rows, columns, width, var##_store.cells, var##_store.known}

// PHY pairs are (register, value) with a 16-bit register; radio words are 24 bits at most.
ZYD_TABLE(def_phy, "zyd_def_phy", 176, 2, 2);
ZYD_TABLE(def_phyB, "zyd_def_phyB", 137, 2, 2);
ZYD_TABLE(al2230_phyini, "zyd_al2230_phyini", 56, 2, 2);
ZYD_TABLE(al2230s_phy, "zyd_al2230s_phy", 10, 2, 2);
ZYD_TABLE(al2230_rfini, "zyd_al2230_rfini", 22, 1, 4);
ZYD_TABLE(al2230_phyini_b, "zyd_al2230_phyini_b", 59, 2, 2);
ZYD_TABLE(al2230_rfini_b, "zyd_al2230_rfini_b", 17, 1, 4);
// One row per channel, 14 in all, here with three radio words to a channel; the other rfprog
// tables have one or two.
ZYD_TABLE(al2230_rfprog, "zyd_al2230_rfprog", 14, 3, 4);
ZYD_TABLE(rfmd_phyini, "zyd_rfmd_phyini", 75, 2, 2);
ZYD_TABLE(rfmd_rfini, "zyd_rfmd_rfini", 17, 1, 4);
ZYD_TABLE(rfmd_rfprog, "zyd_rfmd_rfprog", 14, 2, 4);
ZYD_TABLE(al7230b_phyini_1, "zyd_al7230b_phyini_1", 55, 2, 2);
ZYD_TABLE(al7230b_rfini_1, "zyd_al7230b_rfini_1", 16, 1, 4);
ZYD_TABLE(al7230b_phyini_2, "zyd_al7230b_phyini_2", 6, 2, 2);
ZYD_TABLE(al7230b_rfsc, "zyd_al7230b_rfsc", 12, 1, 4);
ZYD_TABLE(al7230b_rfprog, "zyd_al7230b_rfprog", 14, 2, 4);
ZYD_TABLE(al2210_phyini, "zyd_al2210_phyini", 22, 2, 2);
ZYD_TABLE(al2210_rfini, "zyd_al2210_rfini", 12, 1, 4);
ZYD_TABLE(al2210_rfprog, "zyd_al2210_rfprog", 14, 1, 4);
ZYD_TABLE(gct_phyini, "zyd_gct_phyini", 18, 2, 2);
ZYD_TABLE(gct_rfini, "zyd_gct_rfini", 40, 1, 4);
ZYD_TABLE(gct_rfprog, "zyd_gct_rfprog", 14, 1, 4);
ZYD_TABLE(maxim_phyini, "zyd_maxim_phyini", 67, 2, 2);
ZYD_TABLE(maxim_rfini, "zyd_maxim_rfini", 13, 1, 4);
ZYD_TABLE(maxim_rfprog, "zyd_maxim_rfprog", 14, 2, 4);
ZYD_TABLE(maxim2_phyini, "zyd_maxim2_phyini", 69, 2, 2);
ZYD_TABLE(maxim2_rfini, "zyd_maxim2_rfini", 13, 1, 4);
ZYD_TABLE(maxim2_rfprog, "zyd_maxim2_rfprog", 14, 2, 4);
#undef ZYD_TABLE

// Only tables listed here are looked for in files; one left out would keep just its given row.
zyd_table* const zyd_tables[] = {
    &def_phy,         &def_phyB,         &al2230_phyini, &al2230s_phy,    &al2230_rfini,  &al2230_phyini_b,
    &al2230_rfini_b,  &al2230_rfprog,    &rfmd_phyini,   &rfmd_rfini,     &rfmd_rfprog,   &al7230b_phyini_1,
    &al7230b_rfini_1, &al7230b_phyini_2, &al7230b_rfsc,  &al7230b_rfprog, &al2210_phyini, &al2210_rfini,
    &al2210_rfprog,   &gct_phyini,       &gct_rfini,     &gct_rfprog,     &maxim_phyini,  &maxim_rfini,
    &maxim_rfprog,    &maxim2_phyini,    &maxim2_rfini,  &maxim2_rfprog,
};

void given(zyd_table& t, unsigned row, uint32_t a, uint32_t b = 0)
{
    // Fills at most two columns, which suffices because the one three-column table, al2230_rfprog,
    // has no given row.
    t.cells[row * t.columns] = a;
    if (t.columns > 1)
        t.cells[row * t.columns + 1] = b;
    t.known[row] = 1;
}

// The rows the chips' documentation gives: the first of each table, and the Maxim's third radio word.
void zyd_given_rows()
{
    // These must be in place before files are read, because zyd_table_mismatch holds a file to
    // them. The rfprog tables have no given row, so without a file for its radio no channel is
    // known.
    given(def_phy, 0, zyd_cr(0), 0x0a);
    given(def_phyB, 0, zyd_cr(0), 0x14);
    given(al2230_phyini, 0, zyd_cr(15), 0x20);
    given(al2230s_phy, 0, zyd_cr(47), 0x1e);
    given(al2230_rfini, 0, 0x03f790);
    given(al2230_phyini_b, 0, zyd_cr(10), 0x89);
    given(al2230_rfini_b, 0, 0x03f790);
    given(rfmd_phyini, 0, zyd_cr(2), 0x1e);
    given(rfmd_rfini, 0, 0x000007);
    given(al7230b_phyini_1, 0, zyd_cr(240), 0x57);
    given(al7230b_rfini_1, 0, 0x09ec04);
    given(al7230b_phyini_2, 0, zyd_cr(251), 0x3f);
    given(al7230b_rfsc, 0, 0x4ff821);
    given(al2210_phyini, 0, zyd_cr(9), 0xe0);
    given(al2210_rfini, 0, 0x2396c0);
    given(gct_phyini, 0, zyd_cr(47), 0x1e);
    given(gct_rfini, 0, 0x1f0000);
    given(maxim_phyini, 0, zyd_cr(23), 0x40);
    given(maxim_rfini, 0, 0x00ccd4);
    given(maxim_rfini, 2, 0x000400);
    given(maxim2_phyini, 0, zyd_cr(23), 0x40);
    given(maxim2_rfini, 0, 0x033334);
}

// Why a file cannot stand for the table, or null.
const char* zyd_table_mismatch(const zyd_table& t, const firmware_table& file)
{
    // The shape comes first: the comparison after it relies on the file holding rows times columns
    // cells.
    if (const char* why = firmware_table_misshapen(file, t.rows, t.columns, t.width))
        return why;
    if (firmware_table_known_differ(file, t.rows, t.columns, t.cells, t.known))
        return "a given row differs";
    return nullptr;
}

// One flag for the driver, as the tables are shared: the first adapter reads the files and later
// ones use the result.
constinit firmware_tables_once tables_once{};

// Writes the known PHY pairs in order; a known pair with register 0 ends the table.
int zyd_write_phy_table(zyd_adapter* sc, const zyd_table& t)
{
    for (unsigned row = 0; row < t.rows; row++) {
        // A gap is skipped and not treated as the end, so rows after it are still written.
        if (!t.known[row])
            continue;
        if (t.at(row, 0) == 0)
            break;
        TRY(zyd_write16(sc, uint16_t(t.at(row, 0)), uint16_t(t.at(row, 1))));
    }
    return 0;
}

int zyd_rfwrite(zyd_adapter* sc, uint32_t value);

// The known radio words of rows [first, last) in order.
int zyd_write_rf_table(zyd_adapter* sc, const zyd_table& t, unsigned first = 0, unsigned last = ~0u)
{
    // The default last of ~0u means up to the table's end. Unknown rows are passed over by the
    // inner condition, before their cells are read.
    for (unsigned row = first; row < t.rows && row < last; row++)
        for (unsigned column = 0; t.known[row] && column < t.columns; column++)
            TRY(zyd_rfwrite(sc, t.at(row, column)));
    return 0;
}

// Row chan - 1 of a channel table, when it is known.
int zyd_write_rf_row(zyd_adapter* sc, const zyd_table& t, unsigned channel)
{
    // Refusing here keeps channel 0 from indexing row -1, and an unknown row from passing as a
    // success with nothing sent. Channel 6 is row 5, written as the range [5, 6).
    if (channel < 1 || channel > t.rows || !t.known[channel - 1])
        return EINVAL;
    return zyd_write_rf_table(sc, t, channel - 1, channel);
}

// Registers

uint16_t high_half(uint16_t reg)
{
    // A 32-bit register is two 16-bit ones. In the PHY range the upper half lies two addresses up,
    // elsewhere one.
    return uint16_t(reg >= ZYD_PHY_FIRST && reg <= ZYD_PHY_LAST ? reg + 2 : reg + 1);
}

// Sends the command synchronously; a read then waits for its reply on the request's own done flag, which
// the completion sets, so that a reply arriving before the wait starts is not lost.
int zyd_exchange(zyd_adapter* sc, uint8_t* message, unsigned total, zyd_rq* rq)
{
    if (sc->pipe_intr_out == nullptr || atomic_load_relaxed(&sc->dying))
        return ENXIO;
    usbd_xfer* xfer;
    if (const int error = usbd_create_xfer(sc->pipe_intr_out, total, XFER_FORCE_SHORT, 0, &xfer))
        return error;
    uint8_t* buf = static_cast<uint8_t*>(usbd_get_buffer(xfer));
    memcpy(buf, message, total);
    // Queued before the send, since the reply may arrive before the transfer call returns and
    // zyd_match_reply finds requests only in this list.
    if (rq) {
        mutex_guard held(sc->cmd_lock);
        rq->next = nullptr;
        *sc->rq_tail = rq;
        sc->rq_tail = &rq->next;
    }
    uint32_t n = total;
    const usbd_status status =
        usbd_intr_transfer(xfer, sc->pipe_intr_out, XFER_FORCE_SHORT, ZYD_CMD_TIMEOUT, buf, &n);
    usbd_destroy_xfer(xfer);
    int error = 0;
    if (status != USBD_NORMAL_COMPLETION) {
        printf("%s: could not send command (error=%s)\n", device_xname(sc->sc_dev), usbd_errstr(status));
        error = EIO;
    }
    if (rq == nullptr)
        return error;
    mutex_guard held(sc->cmd_lock);
    // A failed send skips the wait. A wakeup may be for another request, as they share cmd_cv, so
    // done is tested again and a new wait of one second begins. A timeout or a signal sets error
    // and ends the loop.
    while (error == 0 && !rq->done) {
        error = cv_timedwait_sig(&sc->cmd_cv, &sc->cmd_lock, hz);
        if (error == EWOULDBLOCK && !rq->done)
            printf("%s: zyd_read sleep timeout\n", device_xname(sc->sc_dev));
        // A reply that came in just as the wait timed out or was interrupted still counts.
        if (rq->done)
            error = 0;
    }
    // Done on success and failure alike: rq lives on the stack of zyd_cmd, and an entry left
    // behind would let a late reply write into a dead frame.
    for (zyd_rq** p = &sc->rq_head; *p; p = &(*p)->next)
        if (*p == rq) {
            *p = rq->next;
            // When the last entry goes, the tail moves back to the pointer that led to it, which
            // is &rq_head if the list is now empty.
            if (sc->rq_tail == &rq->next)
                sc->rq_tail = p;
            break;
        }
    return error;
}

} // namespace

int zyd_cmd(zyd_adapter* sc, uint16_t code, const void* idata, unsigned ilen, void* odata, unsigned olen,
            bool read)
{
    // Sized for the longest command, a radio word of 24 bits: 2 header words and 24 bit-words, 52
    // bytes. Sixteen addresses to read take 32 and fit as well.
    constexpr unsigned MAX_DATA = 2 * (2 + ZYD_RF_WORD_MAX);
    static_assert(MAX_DATA >= 2 * ZYD_MAX_READ_PAIRS);
    // A read sends 2 bytes per register and gets 4 back, so both counts must agree: two registers
    // are ilen 4 and olen 8. The bounds protect message below.
    if (ilen > MAX_DATA || (read && (olen / 4 > ZYD_MAX_READ_PAIRS || olen / 4 != ilen / 2)))
        return EINVAL;
    uint8_t message[2 + MAX_DATA];
    store<le16>(message, code);
    memcpy(message + 2, idata, ilen);
    if (!read)
        return zyd_exchange(sc, message, 2 + ilen, nullptr);
    // idata and odata stay the caller's memory; zyd_match_reply uses both while the request is
    // queued, and zyd_exchange takes it off the list before returning.
    zyd_rq rq = {.idata = static_cast<const uint16_t*>(idata),
                 .odata = static_cast<zyd_pair*>(odata),
                 .len = olen / 4,
                 .done = false,
                 .next = nullptr};
    return zyd_exchange(sc, message, 2 + ilen, &rq);
}

// Pairs a reply with its request. Replies carry no tag, so the list of registers, in the order
// asked for, is what identifies one.
void zyd_match_reply(zyd_adapter* sc, const uint8_t* pairs, unsigned len)
{
    // A message that starts with ZYD_CR_INTERRUPT is not an answer to a read and must not complete
    // one.
    if (len < 4 || len % 4 != 0 || load<le16>(pairs) == ZYD_CR_INTERRUPT)
        return;
    mutex_guard held(sc->cmd_lock);
    for (zyd_rq* rq = sc->rq_head; rq; rq = rq->next) {
        // Skipping finished entries lets two identical reads each take a reply of their own, the
        // older one first.
        if (rq->done || rq->len * 4 != len)
            continue;
        bool same = true;
        for (unsigned i = 0; i < rq->len && same; i++)
            same = load<le16>(pairs + 4 * i) == load<le16>(rq->idata + i);
        if (!same)
            continue;
        memcpy(rq->odata, pairs, len);
        // Set after the copy and under the lock, so a waiter that sees done finds its data
        // complete.
        rq->done = true;
        cv_broadcast(&sc->cmd_cv);
        return;
    }
}

// A failure also reads as 0; callers cannot tell it from a register holding 0.
uint16_t zyd_read16(zyd_adapter* sc, uint16_t reg)
{
    le16 address = reg;
    zyd_pair pair = {};
    if (zyd_cmd(sc, ZYD_CMD_IORD, &address, sizeof address, &pair, sizeof pair, true) != 0)
        return 0;
    return pair.val;
}

uint32_t zyd_read32(zyd_adapter* sc, uint16_t reg)
{
    // Both halves go in one command, the upper one first, and come back in that order: 0x1234 and
    // 0x5678 make 0x12345678.
    le16 addresses[2] = {high_half(reg), reg};
    zyd_pair pairs[2] = {};
    if (zyd_cmd(sc, ZYD_CMD_IORD, addresses, sizeof addresses, pairs, sizeof pairs, true) != 0)
        return 0;
    return uint32_t(pairs[0].val) << 16 | pairs[1].val;
}

int zyd_write16(zyd_adapter* sc, uint16_t reg, uint16_t value)
{
    const zyd_pair pair = {.reg = reg, .val = value};
    return zyd_cmd(sc, ZYD_CMD_IOWR, &pair, sizeof pair, nullptr, 0, false);
}

int zyd_write32(zyd_adapter* sc, uint16_t reg, uint32_t value)
{
    // For 0x007f043f, 0x007f goes to the upper half's address and then 0x043f to reg, in a single
    // command.
    const zyd_pair pairs[2] = {{.reg = high_half(reg), .val = uint16_t(value >> 16)},
                               {.reg = reg, .val = uint16_t(value)}};
    return zyd_cmd(sc, ZYD_CMD_IOWR, pairs, sizeof pairs, nullptr, 0, false);
}

// This is a bit in the chip and not a mutex, so it does not keep threads apart. PHY and radio
// writes go between this and zyd_unlock_phy, which the callers here reach even when a write has
// failed.
void zyd_lock_phy(zyd_adapter* sc)
{
    (void)zyd_write32(sc, ZYD_MAC_MISC, zyd_read32(sc, ZYD_MAC_MISC) & ~uint32_t(ZYD_UNLOCK_PHY_REGS));
}

void zyd_unlock_phy(zyd_adapter* sc)
{
    (void)zyd_write32(sc, ZYD_MAC_MISC, zyd_read32(sc, ZYD_MAC_MISC) | ZYD_UNLOCK_PHY_REGS);
}

namespace {

// One serial radio word: a bit-word per bit, most significant first, each the R203 value with bit 3 set
// for a one.
int zyd_rfwrite(zyd_adapter* sc, uint32_t value)
{
    // Set by zyd_rf_attach, which must have run. Bits above the width are not sent.
    const unsigned n = sc->rf.width;
    const uint16_t cr203 = uint16_t(zyd_read16(sc, ZYD_CR203) & ~ZYD_CR203_BITS);
    le16 words[2 + ZYD_RF_WORD_MAX];
    words[0] = ZYD_RF_CFG_VALUE;
    words[1] = uint16_t(n);
    // With width 24, the value 0x03f790 starts with six words of plain cr203, for its six leading
    // zeros, and goes on with six that have bit 3 set.
    for (unsigned i = 0; i < n; i++)
        words[2 + i] = uint16_t(value & (1u << (n - 1 - i)) ? cr203 | ZYD_CR203_DATA : cr203);
    // 4 + 2 * 24 is 52 bytes, exactly the limit in zyd_cmd; a wider radio word would need both
    // bounds raised.
    return zyd_cmd(sc, ZYD_CMD_RFCFG, words, 4 + 2 * n, nullptr, 0, false);
}

// The loop makes it one statement, so it can stand under an if without braces, as in
// zyd_al2230_init.
#define ZYD_TRY(expr)                                                                                        \
    do {                                                                                                     \
        if (const int e_ = (expr))                                                                           \
            return e_;                                                                                       \
    } while (0)

// AL2230 and AL2230S

int zyd_al2230_init(zyd_adapter* sc)
{
    // The PHY is set up before the radio words go out; the AL2230S pairs come after the common
    // ones, so where both set a register theirs stand.
    ZYD_TRY(zyd_write_phy_table(sc, al2230_phyini));
    if (sc->radio_type == ZYD_RF_AL2230S)
        ZYD_TRY(zyd_write_phy_table(sc, al2230s_phy));
    return zyd_write_rf_table(sc, al2230_rfini);
}

// The ZD1211B variant makes no difference between AL2230 and AL2230S, and zyd_tables_of leaves the
// extra table out to match.
int zyd_al2230_init_b(zyd_adapter* sc)
{
    ZYD_TRY(zyd_write_phy_table(sc, al2230_phyini_b));
    return zyd_write_rf_table(sc, al2230_rfini_b);
}

int zyd_al2230_switch_radio(zyd_adapter* sc, bool on)
{
    const uint16_t on251 = sc->chip_kind == ZYD_ZD1211B ? 0x7f : 0x3f;
    (void)zyd_write16(sc, zyd_cr(11), on ? 0x00 : 0x04);
    (void)zyd_write16(sc, zyd_cr(251), on ? on251 : 0x2f);
    return 0;
}

int zyd_al2230_set_channel(zyd_adapter* sc, unsigned channel)
{
    // An unknown channel ends here with EINVAL, before the PHY is touched.
    ZYD_TRY(zyd_write_rf_row(sc, al2230_rfprog, channel));
    (void)zyd_write16(sc, zyd_cr(138), 0x28);
    (void)zyd_write16(sc, ZYD_CR203, 0x06);
    return 0;
}

// RFMD

int zyd_rfmd_init(zyd_adapter* sc)
{
    ZYD_TRY(zyd_write_phy_table(sc, rfmd_phyini));
    return zyd_write_rf_table(sc, rfmd_rfini);
}

int zyd_rfmd_switch_radio(zyd_adapter* sc, bool on)
{
    (void)zyd_write16(sc, zyd_cr(10), on ? 0x89 : 0x15);
    (void)zyd_write16(sc, zyd_cr(11), on ? 0x00 : 0x81);
    return 0;
}

int zyd_rfmd_set_channel(zyd_adapter* sc, unsigned channel)
{
    return zyd_write_rf_row(sc, rfmd_rfprog, channel);
}

// AL7230B: every step's failure ends the initialisation.

int zyd_al7230B_init(zyd_adapter* sc)
{
    ZYD_TRY(zyd_write_phy_table(sc, al7230b_phyini_1));
    ZYD_TRY(zyd_write_rf_table(sc, al7230b_rfini_1));
    ZYD_TRY(zyd_write_phy_table(sc, al7230b_phyini_2));
    // Sent in this order after the tables; they are part of the code and so go out even when table
    // rows are unknown.
    for (uint32_t word : {0xf15d59u, 0xf15d5cu, 0xf15d58u})
        ZYD_TRY(zyd_rfwrite(sc, word));
    ZYD_TRY(zyd_write16(sc, ZYD_CR203, 0x06));
    return zyd_write16(sc, zyd_cr(240), 0x80);
}

int zyd_al7230B_switch_radio(zyd_adapter* sc, bool on)
{
    (void)zyd_write16(sc, zyd_cr(11), on ? 0x00 : 0x04);
    (void)zyd_write16(sc, zyd_cr(251), on ? 0x3f : 0x2f);
    return 0;
}

// Register 251 gets 0x2f before the radio words and 0x3f after them, the same values with which
// zyd_al7230B_switch_radio turns the radio off and on.
int zyd_al7230B_set_channel(zyd_adapter* sc, unsigned channel)
{
    (void)zyd_write16(sc, zyd_cr(240), 0x57);
    (void)zyd_write16(sc, zyd_cr(251), 0x2f);
    ZYD_TRY(zyd_write_rf_table(sc, al7230b_rfsc));
    (void)zyd_write16(sc, zyd_cr(128), 0x14);
    (void)zyd_write16(sc, zyd_cr(129), 0x12);
    (void)zyd_write16(sc, zyd_cr(130), 0x10);
    (void)zyd_write16(sc, zyd_cr(38), 0x38);
    (void)zyd_write16(sc, zyd_cr(136), 0xdf);
    ZYD_TRY(zyd_write_rf_row(sc, al7230b_rfprog, channel));
    ZYD_TRY(zyd_rfwrite(sc, 0x3c9000));
    (void)zyd_write16(sc, zyd_cr(251), 0x3f);
    (void)zyd_write16(sc, ZYD_CR203, 0x06);
    (void)zyd_write16(sc, zyd_cr(240), 0x08);
    return 0;
}

// AL2210

void zyd_al2210_pulse(zyd_adapter* sc)
{
    (void)zyd_write16(sc, zyd_cr(47), 0x1e);
    // Read once, so that the two writes differ in ZYD_CR_RADIO_PD_BIT alone: it is cleared, then
    // set.
    const uint32_t pd = zyd_read32(sc, ZYD_CR_RADIO_PD);
    (void)zyd_write32(sc, ZYD_CR_RADIO_PD, pd & ~uint32_t(ZYD_CR_RADIO_PD_BIT));
    (void)zyd_write32(sc, ZYD_CR_RADIO_PD, pd | ZYD_CR_RADIO_PD_BIT);
    (void)zyd_write32(sc, ZYD_CR_RF2948_PD, 0x5);
    (void)zyd_write32(sc, ZYD_CR_RF2948_PD, 0x0);
    (void)zyd_write16(sc, zyd_cr(47), 0x1e);
}

int zyd_al2210_init(zyd_adapter* sc)
{
    (void)zyd_write32(sc, ZYD_CR18, 2);
    ZYD_TRY(zyd_write_phy_table(sc, al2210_phyini));
    ZYD_TRY(zyd_write_rf_table(sc, al2210_rfini));
    zyd_al2210_pulse(sc);
    (void)zyd_write32(sc, ZYD_CR18, 3);
    return 0;
}

// Stands in for radios with no switching sequence, so zyd_switch_radio can call the pointer
// without a test.
int zyd_no_switch(zyd_adapter*, bool) { return 0; }

int zyd_al2210_set_channel(zyd_adapter* sc, unsigned channel)
{
    (void)zyd_write32(sc, ZYD_CR18, 2);
    zyd_al2210_pulse(sc);
    // Kept and returned later, because ZYD_CR18 has to go back to 3 whether or not the row was
    // written.
    const int error = zyd_write_rf_row(sc, al2210_rfprog, channel);
    (void)zyd_write32(sc, ZYD_CR18, 3);
    return error;
}

// GCT

int zyd_gct_init(zyd_adapter* sc)
{
    ZYD_TRY(zyd_write_phy_table(sc, gct_phyini));
    return zyd_write_rf_table(sc, gct_rfini);
}

int zyd_gct_set_channel(zyd_adapter* sc, unsigned channel)
{
    (void)zyd_rfwrite(sc, 0x1c0000);
    // The channel's word is sent between two fixed words; both fit the 21 bits of this radio,
    // 0x1c0008 being below 0x200000.
    ZYD_TRY(zyd_write_rf_row(sc, gct_rfprog, channel));
    return zyd_rfwrite(sc, 0x1c0008);
}

// MAXIM_NEW and MAXIM_NEW2: the radio is programmed with R203's bit 4 clear (a failed read counts as 0).

void zyd_maxim_select(zyd_adapter* sc, bool programming)
{
    const uint16_t cr203 = zyd_read16(sc, ZYD_CR203);
    (void)zyd_write16(sc, ZYD_CR203,
                      programming ? uint16_t(cr203 & ~ZYD_CR203_MAXIM) : uint16_t(cr203 | ZYD_CR203_MAXIM));
}

int zyd_maxim_common_init(zyd_adapter* sc, const zyd_table& phy, const zyd_table& rfini)
{
    ZYD_TRY(zyd_write_phy_table(sc, phy));
    zyd_maxim_select(sc, true);
    // The error is held until bit 4 of R203 is set again; returning at once would leave the chip
    // in programming state.
    const int error = zyd_write_rf_table(sc, rfini);
    zyd_maxim_select(sc, false);
    return error;
}

int zyd_maxim_common_channel(zyd_adapter* sc, const zyd_table& phy, const zyd_table& rfini,
                             const zyd_table& rfprog, unsigned channel)
{
    ZYD_TRY(zyd_write_phy_table(sc, phy));
    zyd_maxim_select(sc, true);
    int error = zyd_write_rf_row(sc, rfprog, channel);
    // Rows 2 to 12 follow the channel's words; the first two rows are sent at initialisation only.
    if (error == 0)
        error = zyd_write_rf_table(sc, rfini, 2, 13);
    zyd_maxim_select(sc, false);
    return error;
}

int zyd_maxim_init(zyd_adapter* sc) { return zyd_maxim_common_init(sc, maxim_phyini, maxim_rfini); }
int zyd_maxim_set_channel(zyd_adapter* sc, unsigned channel)
{
    return zyd_maxim_common_channel(sc, maxim_phyini, maxim_rfini, maxim_rfprog, channel);
}
int zyd_maxim2_init(zyd_adapter* sc) { return zyd_maxim_common_init(sc, maxim2_phyini, maxim2_rfini); }
int zyd_maxim2_set_channel(zyd_adapter* sc, unsigned channel)
{
    return zyd_maxim_common_channel(sc, maxim2_phyini, maxim2_rfini, maxim2_rfprog, channel);
}

// Has to name the same table as the radio's set_channel, or zyd_channel_known would promise
// channels that cannot be set.
const zyd_table* zyd_channel_table(uint8_t radio)
{
    switch (radio) {
    case ZYD_RF_AL2230:
    case ZYD_RF_AL2230S:
        return &al2230_rfprog;
    case ZYD_RF_RFMD:
        return &rfmd_rfprog;
    case ZYD_RF_AL7230B:
        return &al7230b_rfprog;
    case ZYD_RF_AL2210:
        return &al2210_rfprog;
    case ZYD_RF_GCT:
        return &gct_rfprog;
    case ZYD_RF_MAXIM_NEW:
        return &maxim_rfprog;
    case ZYD_RF_MAXIM_NEW2:
        return &maxim2_rfprog;
    default:
        return nullptr;
    }
}

// Indexed by the 4-bit radio type from the EEPROM, which is why there must be 16 entries.
constexpr const char* zyd_rfs[] = {"unknown",  "unknown", "UW2451",     "UCHIP",  "AL2230",  "AL7230B",
                                   "THETA",    "AL2210",  "MAXIM_NEW",  "GCT",    "AL2230S", "RALINK",
                                   "INTERSIL", "RFMD",    "MAXIM_NEW2", "PHILIPS"};
static_assert(sizeof zyd_rfs / sizeof zyd_rfs[0] == 16);

} // namespace

const char* zyd_rf_name(uint8_t type) { return type < 16 ? zyd_rfs[type] : "unknown"; }

namespace {

// The tables that the chip and its radio use.
unsigned zyd_tables_of(const zyd_adapter* sc, const zyd_table** out)
{
    // out needs room for six entries: the AL7230B has the most, five tables of its own after the
    // chip's PHY table.
    unsigned n = 0;
    const bool b = sc->chip_kind == ZYD_ZD1211B;
    out[n++] = b ? &def_phyB : &def_phy;
    switch (sc->radio_type) {
    case ZYD_RF_AL2230:
    case ZYD_RF_AL2230S:
        out[n++] = b ? &al2230_phyini_b : &al2230_phyini;
        if (!b && sc->radio_type == ZYD_RF_AL2230S)
            out[n++] = &al2230s_phy;
        out[n++] = b ? &al2230_rfini_b : &al2230_rfini;
        out[n++] = &al2230_rfprog;
        break;
    case ZYD_RF_RFMD:
        out[n++] = &rfmd_phyini;
        out[n++] = &rfmd_rfini;
        out[n++] = &rfmd_rfprog;
        break;
    case ZYD_RF_AL7230B:
        out[n++] = &al7230b_phyini_1;
        out[n++] = &al7230b_rfini_1;
        out[n++] = &al7230b_phyini_2;
        out[n++] = &al7230b_rfsc;
        out[n++] = &al7230b_rfprog;
        break;
    case ZYD_RF_AL2210:
        out[n++] = &al2210_phyini;
        out[n++] = &al2210_rfini;
        out[n++] = &al2210_rfprog;
        break;
    case ZYD_RF_GCT:
        out[n++] = &gct_phyini;
        out[n++] = &gct_rfini;
        out[n++] = &gct_rfprog;
        break;
    case ZYD_RF_MAXIM_NEW:
        out[n++] = &maxim_phyini;
        out[n++] = &maxim_rfini;
        out[n++] = &maxim_rfprog;
        break;
    case ZYD_RF_MAXIM_NEW2:
        out[n++] = &maxim2_phyini;
        out[n++] = &maxim2_rfini;
        out[n++] = &maxim2_rfprog;
        break;
    default:
        break;
    }
    return n;
}

} // namespace

void zyd_load_tables(const zyd_adapter* sc)
{
    const char* device = device_xname(sc->sc_dev);
    firmware_tables_read_once(tables_once, [device] {
        zyd_given_rows();
        for (zyd_table* t : zyd_tables) {
            const auto check = [t](const firmware_table& file) { return zyd_table_mismatch(*t, file); };
            const auto take = [t](const firmware_table& file) {
                firmware_table_take(file, t->rows, t->columns, t->cells, t->known);
            };
            (void)firmware_table_try("zyd", device, t->name, check, take);
        }
    });
    const zyd_table* used[6];
    const unsigned n = zyd_tables_of(sc, used);
    firmware_absent* absent = static_cast<firmware_absent*>(kmem_alloc(sizeof(firmware_absent), KM_SLEEP));
    firmware_absent_clear(absent);
    for (unsigned i = 0; i < n; i++) {
        unsigned rows = 0;
        // Without its file, def_phy has 1 known row of 176 and is reported; a complete table is
        // not.
        for (unsigned row = 0; row < used[i]->rows; row++)
            rows += used[i]->known[row];
        if (rows < used[i]->rows)
            firmware_absent_add(absent, used[i]->name, rows, used[i]->rows);
    }
    firmware_absent_print(absent, device);
    kmem_free(absent, sizeof(firmware_absent));
}

bool zyd_channel_known(const zyd_adapter* sc, unsigned channel)
{
    const zyd_table* t = zyd_channel_table(sc->radio_type);
    // The same test as in zyd_write_rf_row, so a channel can be ruled out before a switch is
    // tried. A radio without a table has no known channels.
    return t && channel >= 1 && channel <= t->rows && t->known[channel - 1];
}

// Needs radio_type and chip_kind to be set. On EINVAL the three pointers stay null, and
// zyd_hw_init, zyd_switch_radio and zyd_set_chan call them without a test, so the caller must stop
// there.
int zyd_rf_attach(zyd_adapter* sc)
{
    zyd_radio_ops& rf = sc->rf;
    rf = {.sc = sc, .width = 24, .init = nullptr, .switch_radio = nullptr, .set_channel = nullptr};
    switch (sc->radio_type) {
    case ZYD_RF_RFMD:
        rf.init = zyd_rfmd_init;
        rf.switch_radio = zyd_rfmd_switch_radio;
        rf.set_channel = zyd_rfmd_set_channel;
        break;
    case ZYD_RF_AL2230:
    case ZYD_RF_AL2230S:
        rf.init = sc->chip_kind == ZYD_ZD1211B ? zyd_al2230_init_b : zyd_al2230_init;
        rf.switch_radio = zyd_al2230_switch_radio;
        rf.set_channel = zyd_al2230_set_channel;
        break;
    case ZYD_RF_AL7230B:
        rf.init = zyd_al7230B_init;
        rf.switch_radio = zyd_al7230B_switch_radio;
        rf.set_channel = zyd_al7230B_set_channel;
        break;
    case ZYD_RF_AL2210:
        rf.init = zyd_al2210_init;
        rf.switch_radio = zyd_no_switch;
        rf.set_channel = zyd_al2210_set_channel;
        break;
    case ZYD_RF_GCT:
        rf.width = 21;
        rf.init = zyd_gct_init;
        rf.switch_radio = zyd_no_switch;
        rf.set_channel = zyd_gct_set_channel;
        break;
    case ZYD_RF_MAXIM_NEW:
        rf.width = 18;
        rf.init = zyd_maxim_init;
        rf.switch_radio = zyd_no_switch;
        rf.set_channel = zyd_maxim_set_channel;
        break;
    case ZYD_RF_MAXIM_NEW2:
        rf.width = 18;
        rf.init = zyd_maxim2_init;
        rf.switch_radio = zyd_no_switch;
        rf.set_channel = zyd_maxim2_set_channel;
        break;
    default:
        printf("%s: sorry, radio \"%s\" is not supported yet\n", device_xname(sc->sc_dev),
               zyd_rf_name(sc->radio_type));
        return EINVAL;
    }
    return 0;
}

// Firmware

int zyd_load_firmware(zyd_adapter* sc)
{
    const char* name = sc->chip_kind == ZYD_ZD1211B ? "zyd-zd1211b" : "zyd-zd1211";
    firmware_handle* fh;
    if (const int error = firmware_open("zyd", name, &fh)) {
        aprint_error_dev(sc->sc_dev, "failed to open firmware %s (error=%d)\n", name, error);
        return error;
    }
    const off_t size = firmware_get_size(fh);
    // An empty file takes the same path as a failed allocation and ends as ENOMEM.
    uint8_t* fw = size > 0 ? static_cast<uint8_t*>(firmware_malloc(size_t(size))) : nullptr;
    if (fw == nullptr) {
        aprint_error_dev(sc->sc_dev, "failed to allocate firmware memory\n");
        (void)firmware_close(fh);
        return ENOMEM;
    }
    if (const int error = firmware_read(fh, 0, fw, size_t(size))) {
        aprint_error_dev(sc->sc_dev, "failed to read firmware (error %d)\n", error);
        firmware_free(fw, size_t(size));
        (void)firmware_close(fh);
        return error;
    }
    (void)firmware_close(fh);
    // The load address is a 16-bit word address: a longer image would wrap to the bottom of the device's
    // memory.
    constexpr size_t ZYD_FW_MAX = (0x10000 - ZYD_FIRMWARE_START_ADDR) * 2;
    if (size_t(size) > ZYD_FW_MAX) {
        firmware_free(fw, size_t(size));
        aprint_error_dev(sc->sc_dev, "could not load firmware (error=%d)\n", EFBIG);
        return EFBIG;
    }

    usbd_status status = USBD_NORMAL_COMPLETION;
    uint16_t address = ZYD_FIRMWARE_START_ADDR;
    for (size_t at = 0; at < size_t(size) && status == USBD_NORMAL_COMPLETION;) {
        const uint16_t n = uint16_t(min(size_t(size) - at, size_t(ZYD_FW_PIECE)));
        const usb_device_request req = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                        .bRequest = ZYD_DOWNLOADREQ,
                                        .wValue = address,
                                        .wIndex = 0,
                                        .wLength = n};
        status = usbd_do_request(sc->sc_udev, &req, fw + at);
        at += n;
        // The address counts 16-bit words, so 64 bytes move it by 32. An odd length can occur only
        // in the last piece, after which the address is not used.
        address = uint16_t(address + n / 2);
    }
    firmware_free(fw, size_t(size));
    // Starts as failed, so success needs an answer from the chip.
    uint8_t answer = ZYD_FW_FAILED;
    if (status == USBD_NORMAL_COMPLETION) {
        const usb_device_request req = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                        .bRequest = ZYD_DOWNLOADSTS,
                                        .wValue = 0,
                                        .wIndex = 0,
                                        .wLength = 1};
        status = usbd_do_request(sc->sc_udev, &req, &answer);
    }
    if (status != USBD_NORMAL_COMPLETION || (answer & ZYD_FW_FAILED)) {
        aprint_error_dev(sc->sc_dev, "could not load firmware (error=%d)\n", EIO);
        return EIO;
    }
    return 0;
}

// EEPROM

void zyd_read_eeprom(zyd_adapter* sc)
{
    // 0x00010005 would give radio type 5, AL7230B by name, and pa_type 1.
    const uint32_t pod = zyd_read32(sc, ZYD_EEPROM_POD);
    sc->radio_type = uint8_t(pod & 0x0f);
    sc->pa_type = uint8_t((pod >> 16) & 0x0f);
    uint8_t* mac = sc->sc_ic.ic_myaddr;
    const uint32_t low = zyd_read32(sc, ZYD_EEPROM_MAC_ADDR_P1);
    const uint32_t high = zyd_read32(sc, ZYD_EEPROM_MAC_ADDR_P2);
    // Lowest byte first: a low word of 0x44332211 puts 0x11 in mac[0] and 0x44 in mac[3].
    for (unsigned k = 0; k < 4; k++)
        mac[k] = uint8_t(low >> 8 * k);
    mac[4] = uint8_t(high);
    mac[5] = uint8_t(high >> 8);
    const struct {
        uint16_t base;
        uint8_t* cal;
    } arrays[] = {{ZYD_EEPROM_PWR_CAL, sc->power_cal},
                  {ZYD_EEPROM_PWR_INT, sc->power_int},
                  {ZYD_EEPROM_36M_CAL, sc->cal_36m},
                  {ZYD_EEPROM_48M_CAL, sc->cal_48m},
                  {ZYD_EEPROM_54M_CAL, sc->cal_54m}};
    for (const auto& a : arrays)
        for (unsigned i = 0; i < ZYD_CHANNELS / 2; i++) {
            // A word holds two channels, the odd one in its upper byte: word 0 has channels 1 and
            // 2, stored at 0 and 1, which is the chan - 1 that zyd_set_chan looks up.
            const uint16_t word = zyd_read16(sc, uint16_t(a.base + i));
            a.cal[2 * i] = uint8_t(word >> 8);
            a.cal[2 * i + 1] = uint8_t(word);
        }
}

// Hardware initialisation

namespace {

struct zyd_reg32 {
    uint16_t reg;
    uint32_t value;
};

} // namespace

// Expects the radio pointers from zyd_rf_attach. A failure in the PHY table or the radio's own
// sequence stops it; the single register writes are best effort and their results are dropped.
int zyd_hw_init(zyd_adapter* sc)
{
    (void)zyd_write32(sc, ZYD_MAC_AFTER_PNP, 1);
    // The base is read from the chip and then used as an address itself: the word it points to is
    // the version.
    sc->fw_vars_base = zyd_read16(sc, ZYD_FW_FIRMWARE_VARS);
    sc->fw_version = zyd_read16(sc, sc->fw_vars_base);
    (void)zyd_write32(sc, ZYD_CR_GPI_EN, 0);
    (void)zyd_write32(sc, ZYD_MAC_CONT_WIN_LIMIT, 0x007f043f);
    (void)zyd_write32(sc, ZYD_CR_INTERRUPT, 0);

    zyd_lock_phy(sc);
    const int error = zyd_write_phy_table(sc, sc->chip_kind == ZYD_ZD1211B ? def_phyB : def_phy);
    // Unlocked before the error is looked at, so a failed table does not leave the registers
    // locked.
    zyd_unlock_phy(sc);
    if (error) {
        aprint_error_dev(sc->sc_dev, "hardware initialization failed\n");
        return error;
    }
    (void)zyd_write32(sc, ZYD_MAC_ACK_EXT, 0x20);
    (void)zyd_write32(sc, ZYD_CR_ADDA_MBIAS_WT, 0x30000808);
    if (sc->chip_kind == ZYD_ZD1211) {
        (void)zyd_write32(sc, ZYD_MAC_RETRY_LIMIT, 0x00000002);
    } else {
        static constexpr zyd_reg32 b_regs[] = {
            {ZYD_MAC_RETRY_LIMIT, 0x02020202}, {ZYD_MACB_TXPWR_CTL4, 0x007f003f},
            {ZYD_MACB_TXPWR_CTL3, 0x007f003f}, {ZYD_MACB_TXPWR_CTL2, 0x003f001f},
            {ZYD_MACB_TXPWR_CTL1, 0x001f000f}, {ZYD_MACB_AIFS_CTL1, 0x00280028},
            {ZYD_MACB_AIFS_CTL2, 0x008c003c},  {ZYD_MACB_TXOP, 0x01800824}};
        for (const auto& r : b_regs)
            (void)zyd_write32(sc, r.reg, r.value);
    }
    // The order matters: ZYD_CR_ADDA_PWR_DWN is given 0x7f and later 0, and ZYD_MAC_ACK_EXT, set
    // to 0x20 above, ends as 0x80. Sorting the table or merging the repeats would change what the
    // chip goes through.
    static constexpr zyd_reg32 mac_regs[] = {{ZYD_MAC_SNIFFER, 0},
                                             {ZYD_MAC_RXFILTER, 0},
                                             {ZYD_MAC_GHTBL, 0},
                                             {ZYD_MAC_GHTBH, 0x80000000},
                                             {ZYD_MAC_MISC, 0xa4},
                                             {ZYD_CR_ADDA_PWR_DWN, 0x7f},
                                             {ZYD_MAC_RETRY, 0x00f00401},
                                             {ZYD_MAC_BCNCFG, 0},
                                             {ZYD_MAC_ACK_EXT, 0x80},
                                             {ZYD_CR_ADDA_PWR_DWN, 0},
                                             {ZYD_MAC_TXRX_STATUS, 0x100},
                                             {ZYD_MAC_SIFS_ACK_TIME, 0x0547c032},
                                             {ZYD_CR_ENABLE_PS_MANUAL_AGC, 0x70},
                                             {ZYD_CR_PS_CTRL, 0x10000000},
                                             {ZYD_MAC_DIFS_EIFS_SIFS, 0x02030203},
                                             {ZYD_MAC_BCNPLCP, 0x000c0640},
                                             {ZYD_MAC_RX_THRESHOLD, 0x114}};
    for (const auto& r : mac_regs)
        (void)zyd_write32(sc, r.reg, r.value);

    zyd_lock_phy(sc);
    // Comes after the MAC registers: the table above writes ZYD_MAC_MISC as a whole, the register
    // that holds the lock bit, so it has to be done before this lock is taken.
    const int rf_error = sc->rf.init(sc);
    zyd_unlock_phy(sc);
    if (rf_error) {
        printf("%s: radio initialization failed\n", device_xname(sc->sc_dev));
        aprint_error_dev(sc->sc_dev, "hardware initialization failed\n");
        return rf_error;
    }
    (void)zyd_write32(sc, ZYD_CR_ATIM_WND_PERIOD, 0x62);
    (void)zyd_write32(sc, ZYD_CR_PRE_TBTT, 0x63);
    (void)zyd_write32(sc, ZYD_CR_BCN_INTERVAL, 0x64);
    return 0;
}

void zyd_switch_radio(zyd_adapter* sc, bool on)
{
    zyd_lock_phy(sc);
    (void)sc->rf.switch_radio(sc, on);
    zyd_unlock_phy(sc);
}

void zyd_set_chan(zyd_adapter* sc, ieee80211_channel* c)
{
    // No channel becomes 0, and is turned away below with channels that would index past the
    // calibration arrays.
    const unsigned chan = c ? ieee80211_chan2ieee(&sc->sc_ic, c) : 0;
    if (chan == 0 || chan == IEEE80211_CHAN_ANY || chan > ZYD_CHANNELS)
        return;
    zyd_lock_phy(sc);
    (void)sc->rf.set_channel(sc, chan);
    (void)zyd_write32(sc, ZYD_CR31, sc->power_int[chan - 1]);
    (void)zyd_write32(sc, ZYD_CR68, sc->power_cal[chan - 1]);
    // Only the ZD1211B gets the cal_36m, cal_48m and cal_54m values; ZYD_CR69 is written twice in
    // a row, so 0x2a is what remains.
    if (sc->chip_kind == ZYD_ZD1211B) {
        (void)zyd_write32(sc, ZYD_CR67, sc->cal_36m[chan - 1]);
        (void)zyd_write32(sc, ZYD_CR66, sc->cal_48m[chan - 1]);
        (void)zyd_write32(sc, ZYD_CR65, sc->cal_54m[chan - 1]);
        (void)zyd_write32(sc, ZYD_CR69, 0x28);
        (void)zyd_write32(sc, ZYD_CR69, 0x2a);
    }
    zyd_unlock_phy(sc);
}
