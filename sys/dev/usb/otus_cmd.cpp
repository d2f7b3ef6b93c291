// otus' command layer and radio programming. The AR9170 runs firmware of its own, uploaded in two images;
// afterwards every register access is a command on the interrupt-out pipe, answered inside the bulk-in
// stream. Writes go out seven to a command. A channel change on a new band reloads the baseband from the
// PHY table and the radio banks from the bank table, both the chip maker's: they are read from files
// beside the firmware, and without them only the rows known here are written.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/firmware/firmware.h"
#include "dev/firmware/firmware_table.h"
#include "dev/usb/if_otusvar.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

// Drives the chip through one kind of command exchange, on which register writes, the EEPROM read
// and channel changes are built. otus_cmd sends a numbered command and sleeps until
// otus_cmd_rxeof, run from the bulk-in completion, matches the number and hands over the reply
// under cmd_lock. otus_reg_queue gathers writes, which go out when the queue fills or
// otus_reg_flush is called, so a step that depends on earlier writes must flush first.
// otus_set_chan relies on the EEPROM copy and on the tables, so otus_rom_read and otus_load_tables
// belong before it. Commands sleep for a reply, so the bulk-in completion must not issue them: it
// would wait for itself.
constexpr const char* OTUS_FW_DIR = "if_otus";
constexpr uint32_t OTUS_CMD_TIMEOUT = 1000; // ms
// One command fetches AR_MAX_READ_REGS registers of four bytes; the assertion pins the resulting
// number of commands.
constexpr unsigned OTUS_EEPROM_READS = AR_EEPROM_SIZE / (4 * AR_MAX_READ_REGS);
static_assert(OTUS_EEPROM_READS == 74);

const char* xname(const otus_softc* sc) { return device_xname(sc->sc_dev); }

// The PHY and radio bank tables: per row the register number and its 2 GHz and 5 GHz values. Without the
// maker's file only the rows given here are known; a known row of the PHY table has no known index, so
// the rows are kept in the order they are written.
constexpr unsigned PHY_ROWS = 329, BANK_ROWS = 68;
// How many rows differ between the two bands in the maker's tables; table_mismatch counts them as
// a check on the file.
constexpr unsigned PHY_BAND_DIFFERENCES = 58, BANK_BAND_DIFFERENCES = 2;
constexpr uint16_t PHY_FIRST_REGS[] = {0x000, 0x001, 0x002};
constexpr uint16_t PHY_LAST_REG = 0xee1;
constexpr uint16_t BANK_FIRST_REGS[] = {0x2c, 0x38, 0x2c, 0x3b, 0x2c, 0x38,
                                        0x3c, 0x2c, 0x3a, 0x2c, 0x39, 0x2c};

// reg is the number before AR_PHY() turns it into the address that a write command carries.
struct ar5416_row {
    uint16_t reg;
    uint32_t v2ghz, v5ghz;
};

// Rows given by the chip's documentation. PHY: registers 0x11 and 0x12, anywhere in the table. Banks:
// entries 6 and 63, at their places.
constexpr ar5416_row ar5416_phy_given[] = {{0x011, 0x137216a4, 0x1372161e}, {0x012, 0x00197a68, 0x001a6a65}};
struct bank_given {
    unsigned index;
    ar5416_row row;
};
constexpr bank_given ar5416_banks_given[] = {{6, {0x3c, 0x01c00018, 0x01400018}},
                                             {63, {0x38, 0x00000400, 0}}};

// cells and has run in parallel, each `rows` long, and a cell counts only where has is true. known
// reaches rows once a file has been taken.
struct ar5416_table {
    const char* name;
    unsigned rows;
    unsigned known; // rows held
    ar5416_row* cells;
    bool* has; // per row: known
};

constinit ar5416_row ar5416_phy_cells[PHY_ROWS];
constinit bool ar5416_phy_has[PHY_ROWS];
constinit ar5416_row ar5416_banks_cells[BANK_ROWS];
constinit bool ar5416_banks_has[BANK_ROWS];
constinit ar5416_table ar5416_phy = {"ar5416_phy", PHY_ROWS, 0, ar5416_phy_cells, ar5416_phy_has};
constinit ar5416_table ar5416_banks = {"ar5416_banks", BANK_ROWS, 0, ar5416_banks_cells, ar5416_banks_has};
// Guards the filling of both tables, which are shared by all adapters.
constinit firmware_tables_once tables_once{};

// Columns 0, 1 and 2 of the file are the register, its 2 GHz value and its 5 GHz value.
ar5416_row file_row(const firmware_table_section& s, unsigned row)
{
    return {uint16_t(firmware_table_value(s, row, 0)), firmware_table_value(s, row, 1),
            firmware_table_value(s, row, 2)};
}

// Why a file does not have the shape and the known rows of `t`, or null.
const char* table_mismatch(const ar5416_table& t, const firmware_table& file)
{
    if (file.count != 1)
        return "one section expected";
    // The shape is settled first, because the checks below index rows by constants, up to 63 in
    // the bank table.
    const firmware_table_section& s = file.sections[0];
    if (s.rows != t.rows || s.columns != 3)
        return "wrong number of rows or columns";
    unsigned differences = 0;
    for (unsigned row = 0; row < s.rows; row++) {
        const ar5416_row r = file_row(s, row);
        // The comparison adds 1 for a row whose value depends on the band and 0 for one that does
        // not.
        differences += r.v2ghz != r.v5ghz;
    }
    if (&t == &ar5416_phy) {
        for (unsigned i = 0; i < sizeof PHY_FIRST_REGS / sizeof PHY_FIRST_REGS[0]; i++)
            if (file_row(s, i).reg != PHY_FIRST_REGS[i])
                return "first registers differ";
        if (file_row(s, s.rows - 1).reg != PHY_LAST_REG)
            return "last register differs";
        // The place of these rows is not known, so the whole table is searched for the register
        // together with both values.
        for (const ar5416_row& given : ar5416_phy_given) {
            bool found = false;
            for (unsigned row = 0; row < s.rows && !found; row++) {
                const ar5416_row r = file_row(s, row);
                found = r.reg == given.reg && r.v2ghz == given.v2ghz && r.v5ghz == given.v5ghz;
            }
            if (!found)
                return "a known register's values differ";
        }
        if (differences != PHY_BAND_DIFFERENCES)
            return "wrong number of band differences";
        return nullptr;
    }
    for (unsigned i = 0; i < sizeof BANK_FIRST_REGS / sizeof BANK_FIRST_REGS[0]; i++)
        if (file_row(s, i).reg != BANK_FIRST_REGS[i])
            return "first registers differ";
    // Bank registers recur, 0x2c six times in the first twelve rows alone, so a bank row is
    // identified by its index and not by its register.
    for (const bank_given& given : ar5416_banks_given) {
        const ar5416_row r = file_row(s, given.index);
        if (r.reg != given.row.reg || r.v2ghz != given.row.v2ghz || r.v5ghz != given.row.v5ghz)
            return "a known row differs";
    }
    if (differences != BANK_BAND_DIFFERENCES)
        return "wrong number of band differences";
    return nullptr;
}

// Fills in the documented rows. The two PHY rows go into cells 0 and 1, which are not their places
// in the full table; that does no harm, as a file taken later overwrites all the cells.
void tables_given()
{
    unsigned n = 0;
    for (const ar5416_row& r : ar5416_phy_given) {
        ar5416_phy.cells[n] = r;
        ar5416_phy.has[n++] = true;
    }
    ar5416_phy.known = n;
    for (const bank_given& g : ar5416_banks_given) {
        ar5416_banks.cells[g.index] = g.row;
        ar5416_banks.has[g.index] = true;
    }
    ar5416_banks.known = sizeof ar5416_banks_given / sizeof ar5416_banks_given[0];
}

uint32_t band_value(const ar5416_row& r, bool five) { return five ? r.v5ghz : r.v2ghz; }

// The value the PHY table last written gives a register: 0 when it holds none for it.
uint32_t phy_default(const otus_softc* sc, uint32_t reg)
{
    // The first row for the register wins. The column follows phy_table_5ghz, the band last
    // written, so that flag must be up to date before board values are merged.
    for (unsigned row = 0; row < ar5416_phy.rows; row++)
        if (ar5416_phy.has[row] && AR_PHY(ar5416_phy.cells[row].reg) == reg)
            return band_value(ar5416_phy.cells[row], sc->phy_table_5ghz);
    return 0;
}

// The mask is given unshifted, and excess bits of the field are cut off: value 0x1234, shift 4,
// mask 0xf and field 0x1a give 0x12a4.
uint32_t replace_bits(uint32_t value, unsigned shift, uint32_t mask, uint32_t field)
{
    return (value & ~(mask << shift)) | ((field & mask) << shift);
}

// The board's own antenna, gain and timing values, from its EEPROM record for the band.
void otus_set_board_values(otus_softc* sc, bool five)
{
    const uint8_t* m = sc->rom + (five ? AR_EEP_MODAL_5GHZ : AR_EEP_MODAL_2GHZ);
    // Bits that the EEPROM record does not cover are taken from the table in memory; no register
    // is read back from the chip.
    const auto phy = [sc](uint32_t reg) { return phy_default(sc, reg); };
    otus_reg_queue(sc, AR_PHY_SWITCH_COM, load<le32>(m + AR_MODAL_ANT_COMMON));
    otus_reg_queue(sc, AR_PHY_SWITCH_CHAIN_0, load<le32>(m + AR_MODAL_ANT_CTL0));
    otus_reg_queue(sc, AR_PHY_SWITCH_CHAIN_0 + AR_PHY_CH2_OFFSET, load<le32>(m + AR_MODAL_ANT_CTL2));
    otus_reg_queue(sc, AR_PHY_SETTLING, replace_bits(phy(AR_PHY_SETTLING), 7, 0x7f, m[AR_MODAL_SWSETTLE]));
    otus_reg_queue(sc, AR_PHY_DESIRED_SZ,
                   replace_bits(phy(AR_PHY_DESIRED_SZ), 0, 0xffff,
                                uint32_t(m[AR_MODAL_PGA_SIZE]) << 8 | m[AR_MODAL_ADC_SIZE]));
    // Built from the EEPROM alone, with each value filling two bytes: 0x02 for off and 0x0e for on
    // give 0x02020e0e.
    otus_reg_queue(sc, AR_PHY_RF_CTL2,
                   uint32_t(m[AR_MODAL_TX_END_PA_OFF]) << 24 | uint32_t(m[AR_MODAL_TX_END_PA_OFF]) << 16 |
                       uint32_t(m[AR_MODAL_TX_FRAME_PA_ON]) << 8 | m[AR_MODAL_TX_FRAME_PA_ON]);
    otus_reg_queue(sc, AR_PHY_RF_CTL3, replace_bits(phy(AR_PHY_RF_CTL3), 16, 0xff, m[AR_MODAL_TX_END_RX_ON]));
    otus_reg_queue(sc, AR_PHY_EXT_CCA0, replace_bits(phy(AR_PHY_EXT_CCA0), 12, 0x7f, m[AR_MODAL_THRESH62]));
    otus_reg_queue(sc, AR_PHY_RXGAIN, replace_bits(phy(AR_PHY_RXGAIN), 12, 0x3f, m[AR_MODAL_LNA0]));
    otus_reg_queue(sc, AR_PHY_RXGAIN + AR_PHY_CH2_OFFSET,
                   replace_bits(phy(AR_PHY_RXGAIN + AR_PHY_CH2_OFFSET), 12, 0x3f, m[AR_MODAL_LNA2]));
    // Both fields are merged into one value before the write. Two separate writes, each starting
    // from the table's value, would let the second undo the first.
    uint32_t cca = replace_bits(phy(AR_PHY_CCA), 18, 0x3f, m[AR_MODAL_NF0]);
    if (five)
        cca = replace_bits(cca, 10, 0xf, m[AR_MODAL_SWMARGIN]);
    otus_reg_queue(sc, AR_PHY_CCA, cca);
    otus_reg_queue(sc, AR_PHY_CCA + AR_PHY_CH2_OFFSET,
                   replace_bits(phy(AR_PHY_CCA + AR_PHY_CH2_OFFSET), 18, 0x3f, m[AR_MODAL_NF2]));
    struct iq_fields {
        uint32_t offset;
        unsigned i, q;
    };
    for (const iq_fields f : {iq_fields{0, AR_MODAL_IQ_I0, AR_MODAL_IQ_Q0},
                              iq_fields{AR_PHY_CH2_OFFSET, AR_MODAL_IQ_I2, AR_MODAL_IQ_Q2}}) {
        const uint32_t reg = AR_PHY_TIMING_CTRL4 + f.offset;
        otus_reg_queue(sc, reg, replace_bits(replace_bits(phy(reg), 5, 0x3f, m[f.i]), 0, 0x1f, m[f.q]));
    }
    otus_reg_queue(sc, AR_PHY_GAIN_2GHZ, replace_bits(phy(AR_PHY_GAIN_2GHZ), 16, 0xf, m[AR_MODAL_XPD_GAIN]));
}

// The delta-slope coefficient for the firmware: exponent and mantissa of (100 << 24) / MHz, scaled.
void delta_slope(uint32_t coeff, uint32_t* exponent, uint32_t* mantissa)
{
    // b is the highest set bit, and the mantissa keeps about 15 bits from there, rounded to
    // nearest. At 2412 MHz the coefficient is 695572, so b is 19, the exponent 3 and the mantissa
    // (695572 + 16) >> 5 = 21737. A b above 22 would wrap the unsigned exponent.
    unsigned b = 1;
    for (unsigned bit = 30; bit >= 1; bit--)
        if (coeff & (1u << bit)) {
            b = bit;
            break;
        }
    *exponent = 22 - b;
    *mantissa = b >= 15 ? (coeff + (1u << (b - 15))) >> (b - 14) : coeff << (14 - b);
}

// Bit 0 ends up as bit 7 and so on: 0xb0 becomes 0x0d.
uint8_t reverse_bits(uint8_t v)
{
    uint8_t r = 0;
    for (unsigned i = 0; i < 8; i++)
        r = uint8_t(r << 1 | ((v >> i) & 1));
    return r;
}

} // namespace

// Commands

int otus_cmd(otus_softc* sc, uint8_t code, const void* idata, unsigned ilen, void* odata, unsigned osize)
{
    if (ilen > AR_CMD_MAX - sizeof(ar_cmd_hdr))
        return EINVAL;
    // There is one command buffer, one current number and one reply slot, and the lock is dropped
    // during the send, so callers must not overlap.
    mutex_guard held(&sc->cmd_lock);
    // The pipes are closed: nothing is sent, and the caller learns it.
    if (sc->cmd_buf == nullptr)
        return ENXIO;
    auto* hdr = reinterpret_cast<ar_cmd_hdr*>(sc->cmd_buf);
    hdr->len = uint8_t(ilen);
    hdr->code = code;
    // The reply brings this number back. A late answer to an earlier command carries another
    // number and is ignored.
    hdr->token = ++sc->cmd_seq;
    if (ilen)
        memcpy(sc->cmd_buf + sizeof *hdr, idata, ilen);
    // The transfer is padded to a multiple of four, 10 bytes going out as 12, while hdr->len keeps
    // the data's own length.
    const uint32_t xferlen = (uint32_t(sizeof *hdr + ilen) + 3) & ~3u;
    // The slot is made ready before the send, because the reply can arrive before
    // usbd_sync_transfer returns.
    sc->reply_buf = static_cast<uint8_t*>(odata);
    sc->reply_size = odata ? osize : 0;
    sc->reply_seen = 0;
    usbd_setup_xfer(sc->cmd_xfer, sc, sc->cmd_buf, xferlen, XFER_FORCE_SHORT, OTUS_CMD_TIMEOUT, nullptr);
    // The reply comes through the bulk-in completion, which takes cmd_lock: it is free during the send.
    mutex_exit(&sc->cmd_lock);
    const usbd_status status = usbd_sync_transfer(sc->cmd_xfer);
    // Needed again before reply_seen is read, and because the guard releases the lock on return.
    mutex_enter(&sc->cmd_lock);
    int error = 0;
    if (status != USBD_NORMAL_COMPLETION) {
        error = EIO;
    } else {
        // One deadline, a second after the send, covers the whole wait, so wake-ups without a
        // reply do not extend it.
        const int deadline = getticks() + hz;
        // A reply that came during the send ends the loop before it starts. Commands without a
        // reply buffer wait as well, the reply being their acknowledgement.
        while (!sc->reply_seen) {
            const int left = deadline - getticks();
            error = left > 0 ? cv_timedwait_sig(&sc->cmd_cv, &sc->cmd_lock, left) : EWOULDBLOCK;
            // A reply that arrives along with a timeout or a signal still counts as success.
            if (sc->reply_seen) {
                error = 0;
                break;
            }
            if (error) {
                printf("%s: timeout waiting for command 0x%02x reply\n", xname(sc), code);
                break;
            }
        }
    }
    // The buffer may be on the caller's stack, so a late reply must not find its address here.
    sc->reply_buf = nullptr;
    sc->reply_size = 0;
    return error;
}

void otus_cmd_rxeof(otus_softc* sc, const uint8_t* buf, unsigned len)
{
    if (len < sizeof(ar_cmd_hdr))
        return;
    const auto* hdr = reinterpret_cast<const ar_cmd_hdr*>(buf);
    // The length comes from the device, so the received bytes must really hold what the header
    // announces.
    if (hdr->len + sizeof *hdr > len || hdr->len + sizeof *hdr > AR_CMD_MAX)
        return;
    const uint8_t* payload = buf + sizeof *hdr;
    // Events answer no command, so they are handled before the number is compared and without
    // taking cmd_lock.
    if ((hdr->code & AR_RSP_EVENT) == AR_RSP_EVENT) {
        // The two status bytes must lie inside the payload before they are read; a status other
        // than zero is passed on as a retry.
        if ((hdr->code & AR_EVT_MASK) == AR_EVT_TX_COMP && hdr->len >= AR_TX_COMP_STATUS + 2 &&
            load<le16>(payload + AR_TX_COMP_STATUS) != 0)
            otus_bss_retry(sc);
        return;
    }
    mutex_guard held(&sc->cmd_lock);
    if (uint16_t(hdr->token) != sc->cmd_seq)
        return;
    // The device chooses the length: at most what the waiting buffer holds is copied.
    if (sc->reply_buf)
        memcpy(sc->reply_buf, payload, min(unsigned(hdr->len), sc->reply_size));
    // Set even for a reply without data or without a buffer to fill. Bytes past the end of a short
    // reply stay as the caller left them.
    sc->reply_seen = 1;
    cv_broadcast(&sc->cmd_cv);
}

void otus_reg_queue(otus_softc* sc, uint32_t reg, uint32_t val)
{
    // Pairs go out in the order they were queued, so a later value for the same register overrides
    // an earlier one.
    store<le32>(&sc->wqueue[2 * sc->wqueue_len], reg);
    store<le32>(&sc->wqueue[2 * sc->wqueue_len + 1], val);
    // The array can be refilled straight after the call, since otus_cmd copies the pairs into its
    // own buffer. A pair takes 8 bytes.
    if (++sc->wqueue_len == AR_MAX_WRITE_PAIRS) {
        (void)otus_cmd(sc, AR_CMD_WREG, sc->wqueue, 8 * sc->wqueue_len, nullptr, 0);
        sc->wqueue_len = 0;
    }
}

int otus_reg_flush(otus_softc* sc)
{
    if (sc->wqueue_len == 0)
        return 0;
    const unsigned n = sc->wqueue_len;
    // Emptied before the send, so pairs of a command that failed do not go out again with the next
    // batch.
    sc->wqueue_len = 0;
    return otus_cmd(sc, AR_CMD_WREG, sc->wqueue, 8 * n, nullptr, 0);
}

// Firmware and EEPROM

int otus_load_firmware(otus_softc* sc, const char* name, uint32_t addr)
{
    firmware_handle* fh;
    TRY(firmware_open(OTUS_FW_DIR, name, &fh));
    const size_t size = size_t(firmware_get_size(fh));
    // An empty image needs no buffer: the loop below sends nothing and the result is 0.
    uint8_t* fw = size ? static_cast<uint8_t*>(firmware_malloc(size)) : nullptr;
    if (size && fw == nullptr) {
        (void)firmware_close(fh);
        return ENOMEM;
    }
    if (size) {
        if (const int error = firmware_read(fh, 0, fw, size)) {
            firmware_free(fw, size);
            (void)firmware_close(fh);
            return error;
        }
    }
    (void)firmware_close(fh);
    int error = 0;
    // wValue carries the load address in units of 256 bytes. Pieces before the last must be
    // multiples of 256 for it to keep pace: a piece of 4096 bytes moves it on by 16.
    uint32_t value = addr >> 8;
    for (size_t at = 0; at < size;) {
        const uint16_t n = uint16_t(min(size - at, size_t(AR_FW_PIECE)));
        const usb_device_request req = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                        .bRequest = AR_FW_DOWNLOAD,
                                        .wValue = uint16_t(value),
                                        .wIndex = 0,
                                        .wLength = n};
        if (usbd_do_request(sc->sc_udev, &req, fw + at) != USBD_NORMAL_COMPLETION) {
            error = EIO;
            break;
        }
        at += n;
        value += n >> 8;
    }
    if (fw)
        firmware_free(fw, size);
    return error;
}

int otus_rom_read(otus_softc* sc)
{
    for (unsigned i = 0; i < OTUS_EEPROM_READS; i++) {
        le32 regs[AR_MAX_READ_REGS];
        // Asks for consecutive words: i = 1 and k = 2 address AR_EEPROM_OFFSET + sizeof regs + 8.
        // The reply lands at the matching offset in rom and stays little-endian, hence the
        // load<le32> where words are used.
        for (unsigned k = 0; k < AR_MAX_READ_REGS; k++)
            regs[k] = AR_EEPROM_OFFSET + uint32_t(sizeof regs) * i + 4 * k;
        TRY(otus_cmd(sc, AR_CMD_RREG, regs, sizeof regs, sc->rom + sizeof regs * i, sizeof regs));
    }
    return 0;
}

void otus_load_tables(const otus_softc* sc)
{
    const char* device = xname(sc);
    firmware_tables_read_once(tables_once, [device] {
        // Comes first, so that the documented rows are there when no file is accepted.
        tables_given();
        for (ar5416_table* t : {&ar5416_phy, &ar5416_banks}) {
            const auto check = [t](const firmware_table& file) { return table_mismatch(*t, file); };
            // Reads as many rows as the table has, so it depends on the check having found the
            // same number in the file.
            const auto take = [t](const firmware_table& file) {
                for (unsigned row = 0; row < t->rows; row++) {
                    t->cells[row] = file_row(file.sections[0], row);
                    t->has[row] = true;
                }
                t->known = t->rows;
            };
            (void)firmware_table_try(OTUS_FW_DIR, device, t->name, check, take);
        }
    });
    // The allocation may sleep, so this function needs thread context.
    auto* absent = static_cast<firmware_absent*>(kmem_alloc(sizeof(firmware_absent), KM_SLEEP));
    firmware_absent_clear(absent);
    // Done outside the part that runs once, so each adapter that calls this gets its own report.
    for (const ar5416_table* t : {&ar5416_phy, &ar5416_banks})
        if (t->known < t->rows)
            firmware_absent_add(absent, t->name, t->known, t->rows);
    firmware_absent_print(absent, device);
    kmem_free(absent, sizeof(firmware_absent));
}

// Channels

int otus_set_chan(otus_softc* sc, ieee80211_channel* c, bool assoc)
{
    const bool five = ieee80211_is_chan_5ghz(c);
    otus_reg_queue(sc, AR_MAC_REG_DYNAMIC_SIFS_ACK, five ? AR_PHY_ACTIVE_5GHZ : AR_PHY_ACTIVE_2GHZ);
    // Flushed step by step, so that each write has been sent before the next step begins.
    TRY(otus_reg_flush(sc));
    otus_reg_queue(sc, AR_PHY_FREQ_PREPARE, AR_PHY_FREQ_PREPARE_VALUE);
    TRY(otus_reg_flush(sc));
    TRY(otus_cmd(sc, AR_CMD_FREQ_STRAT, nullptr, 0, nullptr, 0));

    uint8_t code = AR_CMD_FREQUENCY;
    // A reload is due when a cold reset is pending, on the first channel, or when the channel
    // flags differ from the current ones. Otherwise the tables already in the chip stay, and the
    // synthesizer and the closing command do the work.
    if (sc->cold_reset || sc->cur_channel == nullptr || c->ic_flags != sc->cur_channel->ic_flags) {
        otus_reg_queue(sc, AR_PWR_REG_RESET, sc->cold_reset ? AR_PWR_COLD_RESET : AR_PWR_WARM_RESET);
        TRY(otus_reg_flush(sc));
        // The reset is raised and dropped in two commands; queued together, both writes would
        // travel in one.
        otus_reg_queue(sc, AR_PWR_REG_RESET, 0);
        TRY(otus_reg_flush(sc));
        sc->cold_reset = 0;

        for (unsigned row = 0; row < ar5416_phy.rows; row++)
            if (ar5416_phy.has[row])
                otus_reg_queue(sc, AR_PHY(ar5416_phy.cells[row].reg),
                               band_value(ar5416_phy.cells[row], five));
        // Has to precede otus_set_board_values, which gets its defaults through phy_default(). The
        // board's values are queued after the table rows so that they override them.
        sc->phy_table_5ghz = five;
        if (sc->rom[AR_EEP_BOARD_TYPE] == AR_EEP_BOARD_SPECIFIC)
            otus_set_board_values(sc, five);
        otus_reg_queue(sc, AR_PHY_POWER_TX_RATE_MAX, AR_TXPOWER_LIMIT_MAX);
        for (uint32_t reg : {AR_PHY_POWER_TX_RATE1, AR_PHY_POWER_TX_RATE2, AR_PHY_POWER_TX_RATE3,
                             AR_PHY_POWER_TX_RATE4, AR_PHY_POWER_TX_RATE5, AR_PHY_POWER_TX_RATE6,
                             AR_PHY_POWER_TX_RATE7, AR_PHY_POWER_TX_RATE8, AR_PHY_POWER_TX_RATE9})
            otus_reg_queue(sc, reg, AR_TXPOWER_LIMIT_ALL);
        otus_reg_queue(sc, AR_PWR_REG_PLL_ADDAC, five ? AR_PLL_5GHZ : AR_PLL_2GHZ);
        if (const int error = otus_reg_flush(sc)) {
            printf("%s: could not program PHY\n", xname(sc));
            return error;
        }
        // Registers recur in the bank table, so the rows must go out in index order.
        for (unsigned row = 0; row < ar5416_banks.rows; row++)
            if (ar5416_banks.has[row])
                otus_reg_queue(sc, AR_PHY(ar5416_banks.cells[row].reg),
                               band_value(ar5416_banks.cells[row], five));
        if (const int error = otus_reg_flush(sc)) {
            printf("%s: could not program RF\n", xname(sc));
            return error;
        }
        // After a reload the closing command is AR_CMD_RF_INIT instead of AR_CMD_FREQUENCY; both
        // get the same argument block.
        code = AR_CMD_RF_INIT;
    }

    const unsigned mhz = c->ic_freq;
    unsigned chansel;
    uint8_t d0;
    if (five) {
        // Counts steps of 5 MHz from 4800: 5180 MHz gives 76, which is even, so d0 is 0x25.
        chansel = (mhz - 4800) / 5;
        d0 = chansel & 1 ? 0x29 : 0x25;
    } else if (mhz == 2484) {
        // 2484 MHz lies off the 5 MHz grid of the other 2 GHz channels and needs its own base: (10
        // + 42) * 4 = 208.
        chansel = (10 + (2484 - 2274) / 5) * 4;
        d0 = 0x2b;
    } else {
        // For 2412 MHz this is (16 + 28) * 4 = 176.
        chansel = (16 + (mhz - 2272) / 5) * 4;
        d0 = 0x29;
    }
    // The selector must fit eight bits; it is reversed and split across two registers. At 2412
    // MHz, 176 (0xb0) turns into d1 = 0x0d, and with d0 = 0x29 the data register gets 0x0d << 5 |
    // 0x09 = 0x1a9 and the control register 0x01.
    const uint8_t d1 = reverse_bits(uint8_t(chansel));
    otus_reg_queue(sc, AR_PHY_SYNTH_DATA, uint32_t(d1 & 0x1f) << 5 | (d0 & 0x1f));
    otus_reg_queue(sc, AR_PHY_SYNTH_CTL, uint32_t(d1 & 0xe0) | uint32_t(d0 >> 5));
    TRY(otus_reg_flush(sc));
    usbd_delay_ms(sc->sc_udev, 10);

    otus_reg_queue(sc, AR_PHY_TURBO,
                   sc->tx_chains == AR_EEP_TWO_CHAINS ? AR_PHY_TURBO_2CHAINS : AR_PHY_TURBO_1CHAIN);
    TRY(otus_reg_flush(sc));

    ar_cmd_frequency cmd;
    memset(&cmd, 0, sizeof cmd);
    const uint32_t coeff = (100u << 24) / mhz;
    uint32_t exponent, mantissa;
    // The command takes kHz: 2412 MHz is sent as 2412000.
    cmd.freq = uint32_t(mhz) * 1000;
    cmd.dynht2040 = 0;
    cmd.htena = 1;
    delta_slope(coeff, &exponent, &mantissa);
    cmd.dsc_exp = exponent;
    cmd.dsc_man = mantissa;
    // The second pair describes nine tenths of the coefficient: at 2412 MHz that is 626014, giving
    // exponent 3 and mantissa 19563.
    delta_slope(coeff * 9 / 10, &exponent, &mantissa);
    cmd.dsc_shgi_exp = exponent;
    cmd.dsc_shgi_man = mantissa;
    cmd.check_loop_count = assoc ? 2000 : 1000;
    uint8_t reply[AR_REPLY_MAX];
    // A short reply fills just part of the buffer, and the test below must not see leftover stack
    // bytes.
    memset(reply, 0, sizeof reply);
    TRY(otus_cmd(sc, code, &cmd, sizeof cmd, reply, sizeof reply));
    // A calibration error does not fail the change: the channel is recorded and 0 returned, but
    // the next call will start with a cold reset and a full reload.
    if (load<le32>(reply) & (AR_CAL_ERR_AGC | AR_CAL_ERR_NF))
        sc->cold_reset = 1;
    // Reached when all the checked steps have succeeded. The pointer itself is kept for the flag
    // comparison next time, so the channel record must stay valid.
    sc->cur_channel = c;
    return 0;
}
