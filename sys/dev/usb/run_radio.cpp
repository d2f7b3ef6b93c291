// run's radio layer: the baseband and radio behind their register windows, the default tables, the
// baseband and radio set-up of init with the receive-filter calibration, and channel switching with the
// per-channel transmit power of each radio family.
#include "arch/mips/cpu.h"
#include "dev/usb/if_runvar.h"
#include "kern/log/printf.h"

namespace {

// Drives the baseband (BBP) and the radio (RF) through register windows, brings them up with
// default tables, and tunes them to a channel. A window access polls until the window is idle and
// then writes a command; the get and update helpers build read-modify-write steps on that.
// run_rf_init must come before the first run_set_chan, because it leaves the filter setting and
// the saved BBP 25 and 26 that tuning writes back. The ROM's gains, powers and chain counts and
// the maker's tables come from the chip layer. Register writes return nothing, so one that meets a
// busy window is dropped without a word.
constexpr int RUN_BBP_POLLS = 10;
constexpr int RUN_RF_WRITE_POLLS = 10, RUN_RF_READ_POLLS = 100;
constexpr int RUN_CALIB_TRIES = 100;
constexpr unsigned RUN_CALIB_MS = 10;
constexpr unsigned RUN_TUNE_MS = 10;
constexpr uint8_t RUN_FILTER_CAL_DEFAULT = 0x1f;
constexpr uint8_t RUN_FREQ_OFFSET_MAX = 0x5f;

const run_bbp_pair rt2860_def_bbp[] = {
    {65, 0x2c}, {66, 0x38}, {68, 0x0b}, {69, 0x12}, {70, 0x0a}, {73, 0x10},  {81, 0x37},  {82, 0x62},
    {83, 0x6a}, {84, 0x99}, {86, 0x00}, {91, 0x04}, {92, 0x00}, {103, 0x00}, {105, 0x05}, {106, 0x35},
};
// Pins the row count, so a row lost or doubled while editing stops the build.
static_assert(sizeof rt2860_def_bbp / sizeof rt2860_def_bbp[0] == 16);

const run_bbp_pair rt5390_def_bbp[] = {
    {31, 0x08}, {65, 0x2c},  {66, 0x38},  {68, 0x0b},  {69, 0x0d},  {70, 0x06},  {73, 0x13}, {75, 0x46},
    {76, 0x28}, {77, 0x59},  {81, 0x37},  {82, 0x62},  {83, 0x7a},  {84, 0x9a},  {86, 0x38}, {91, 0x04},
    {92, 0x02}, {103, 0xc0}, {104, 0x92}, {105, 0x3c}, {106, 0x03}, {128, 0x12},
};
static_assert(sizeof rt5390_def_bbp / sizeof rt5390_def_bbp[0] == 22);

const run_bbp_pair rt3070_def_rf[] = {
    {4, 0x40},  {5, 0x03},  {6, 0x02},  {7, 0x60},  {9, 0x0f},  {10, 0x41}, {11, 0x21},
    {12, 0x7b}, {14, 0x90}, {15, 0x58}, {16, 0xb3}, {17, 0x92}, {18, 0x2c}, {19, 0x02},
    {20, 0xba}, {21, 0xdb}, {24, 0x16}, {25, 0x01}, {29, 0x1f},
};
static_assert(sizeof rt3070_def_rf / sizeof rt3070_def_rf[0] == 19);

const run_bbp_pair rt5592_def_rf[] = {
    {1, 0x3f},  {3, 0x08},  {5, 0x10},  {6, 0xe4},  {7, 0x00},  {14, 0x00}, {15, 0x00},
    {16, 0x00}, {18, 0x03}, {19, 0x4d}, {20, 0x10}, {21, 0x8d}, {26, 0x82}, {28, 0x00},
    {29, 0x10}, {33, 0xc0}, {34, 0x07}, {35, 0x12}, {47, 0x0c}, {53, 0x22}, {63, 0x07},
};
static_assert(sizeof rt5592_def_rf / sizeof rt5592_def_rf[0] == 21);

// Rows go out in the order listed. That matters for tables that name a register more than once,
// such as the 142 and 143 pairs in run_rf_setup.
template <size_t N>
void write_bbp_table(run_softc* sc, const run_bbp_pair (&table)[N])
{
    for (const run_bbp_pair& p : table)
        run_bbp_write(sc, p.reg, p.val);
}

template <size_t N>
void write_rf_table(run_softc* sc, const run_bbp_pair (&table)[N])
{
    for (const run_bbp_pair& p : table)
        run_rt3070_rf_write(sc, p.reg, p.val);
}

// A register table of the maker's: the rows known, in order; no unknown row is written.
void write_maker_rf(run_softc* sc, const run_table& t)
{
    for (unsigned i = 0; i < t.rows; i++)
        if (t.known[i])
            run_rt3070_rf_write(sc, uint8_t(run_table_value(t, i, 0)), uint8_t(run_table_value(t, i, 1)));
}

void write_maker_bbp(run_softc* sc, const run_table& t)
{
    for (unsigned i = 0; i < t.rows; i++)
        if (t.known[i])
            run_bbp_write(sc, uint8_t(run_table_value(t, i, 0)), uint8_t(run_table_value(t, i, 1)));
}

// run_rt3070_rf_read leaves its output alone on failure, so a failed read counts as 0 here.
uint8_t rf_get(run_softc* sc, uint8_t reg)
{
    uint8_t v = 0;
    run_rt3070_rf_read(sc, reg, &v);
    return v;
}

uint8_t bbp_get(run_softc* sc, uint8_t reg)
{
    uint8_t v = 0;
    (void)run_bbp_read(sc, reg, &v);
    return v;
}

// Needs no starting value, since run_read stores all ones when it fails.
uint32_t reg_get(run_softc* sc, uint16_t reg)
{
    uint32_t v;
    (void)run_read(sc, reg, &v);
    return v;
}

// Keeps the bits in keep, then ORs set in. A keep of 0xff only sets bits and a set of 0 only
// clears them. With keep 0xe7 and set 0x10, an old value of 0x5f becomes 0x57. set is not masked,
// so it must fit the cleared field.
void rf_update(run_softc* sc, uint8_t reg, uint8_t keep, uint8_t set)
{
    run_rt3070_rf_write(sc, reg, uint8_t((rf_get(sc, reg) & keep) | set));
}

void bbp_update(run_softc* sc, uint8_t reg, uint8_t keep, uint8_t set)
{
    run_bbp_write(sc, reg, uint8_t((bbp_get(sc, reg) & keep) | set));
}

void ldo_set(run_softc* sc, uint32_t keep, uint32_t set)
{
    (void)run_write(sc, RT3070_LDO_CFG0, (reg_get(sc, RT3070_LDO_CFG0) & keep) | set);
}

// The first mask clears bits 24 to 28, the one for the 0x3070 only bits 24 to 27, and the two
// levels below fit either field.
constexpr uint32_t LDO_KEEP = 0xe0ffffff, LDO_KEEP_3070 = 0xf0ffffff;
constexpr uint32_t LDO_HIGH = 0x0d000000, LDO_LOW = 0x01000000;

} // namespace

// Access windows

namespace {

// Polls the window register `reg` until its `busy` bit reads clear, at most `polls` times: 0 with the value
// last read in *last, the read's error, or ETIMEDOUT.
int run_window_idle(run_softc* sc, uint16_t reg, uint32_t busy, int polls, uint32_t* last)
{
    for (int n = 0; n < polls; n++) {
        // No pause between polls: each read is a USB request and takes its own time.
        TRY(run_read(sc, reg, last));
        if (!(*last & busy))
            return 0;
    }
    return ETIMEDOUT;
}

} // namespace

// Two waits are needed: the first lets an earlier access finish, the second lets this one deliver
// its byte in the low bits of the same register. On failure *val is not touched, which is why
// bbp_get starts from 0.
int run_bbp_read(run_softc* sc, uint8_t reg, uint8_t* val)
{
    uint32_t tmp;
    TRY(run_window_idle(sc, RT2860_BBP_CSR_CFG, RT2860_BBP_CSR_KICK, RUN_BBP_POLLS, &tmp));
    TRY(run_write(sc, RT2860_BBP_CSR_CFG,
                  RT2860_BBP_CSR_READ | RT2860_BBP_CSR_KICK | uint32_t(reg) << RT2860_BBP_ADDR_SHIFT));
    TRY(run_window_idle(sc, RT2860_BBP_CSR_CFG, RT2860_BBP_CSR_KICK, RUN_BBP_POLLS, &tmp));
    *val = uint8_t(tmp & 0xff);
    return 0;
}

// Returns as soon as the command is written; the next access waits for it to complete. If the
// window is still busy after ten polls the write is skipped.
void run_bbp_write(run_softc* sc, uint8_t reg, uint8_t val)
{
    uint32_t tmp;
    if (run_window_idle(sc, RT2860_BBP_CSR_CFG, RT2860_BBP_CSR_KICK, RUN_BBP_POLLS, &tmp) == 0)
        (void)run_write(sc, RT2860_BBP_CSR_CFG,
                        RT2860_BBP_CSR_KICK | uint32_t(reg) << RT2860_BBP_ADDR_SHIFT | val);
}

// The older radios take whole words instead of byte registers. Value bits beyond the field are
// masked off so they cannot reach the control bits, and only the low two bits of reg select the
// word.
void run_rt2870_rf_write(run_softc* sc, uint8_t reg, uint32_t val)
{
    uint32_t tmp;
    if (run_window_idle(sc, RT2860_RF_CSR_CFG0, RT2860_RF_BUSY, RUN_BBP_POLLS, &tmp) == 0)
        (void)run_write(sc, RT2860_RF_CSR_CFG0,
                        RT2860_RF_WORD | ((val << RT2860_RF_VALUE_SHIFT) & RT2860_RF_VALUE_MASK) | (reg & 3));
}

void run_rt3070_rf_write(run_softc* sc, uint8_t reg, uint8_t val)
{
    uint32_t tmp;
    if (run_window_idle(sc, RT3070_RF_CSR_CFG, RT3070_RF_KICK, RUN_RF_WRITE_POLLS, &tmp) == 0)
        (void)run_write(sc, RT3070_RF_CSR_CFG,
                        RT3070_RF_KICK | RT3070_RF_WRITE | uint32_t(reg) << RT3070_RF_ADDR_SHIFT | val);
}

// Works like run_bbp_read, with the direction given by leaving out the write bit. Any failure
// returns with *val unchanged, so callers set a default first.
void run_rt3070_rf_read(run_softc* sc, uint8_t reg, uint8_t* val)
{
    uint32_t tmp;
    if (run_window_idle(sc, RT3070_RF_CSR_CFG, RT3070_RF_KICK, RUN_RF_READ_POLLS, &tmp) != 0 ||
        run_write(sc, RT3070_RF_CSR_CFG, RT3070_RF_KICK | uint32_t(reg) << RT3070_RF_ADDR_SHIFT) != 0 ||
        run_window_idle(sc, RT3070_RF_CSR_CFG, RT3070_RF_KICK, RUN_RF_READ_POLLS, &tmp) != 0)
        return;
    *val = uint8_t(tmp & 0xff);
}

// Moves RF register 17 to the ROM's frequency offset by a microcontroller command rather than a
// direct write, so the microcode must be running. With an offset of 0x70 and an old value of 0x10,
// the result is capped at 0x5f and the argument is 0x105f.
void run_adjust_freq_offset(run_softc* sc)
{
    const uint8_t old = rf_get(sc, 17);
    uint8_t now = uint8_t((sc->freq_offset & 0x7f) | (old & 0x80));
    if (now > RUN_FREQ_OFFSET_MAX)
        now = RUN_FREQ_OFFSET_MAX;
    // The command carries the old value in its high byte and the new one in its low byte; when
    // they are equal there is nothing to move and nothing is sent.
    if (now != old)
        (void)run_mcu_cmd(sc, RT2860_MCU_CMD_FREQ_OFFSET, uint16_t(old << 8 | now));
}

// Finds a receive-filter setting by measuring a tone inside the band, then one outside it, and
// raising RF 24 until the second is weaker than the first by more than target. *val is written
// only on success, so the caller's default survives a failed run.
void run_rt3070_filter_calib(run_softc* sc, uint8_t init, uint8_t target, uint8_t* val)
{
    uint8_t rf24 = uint8_t((rf_get(sc, 24) & 0xc0) | init);
    run_rt3070_rf_write(sc, 24, rf24);
    rf_update(sc, 22, 0xff, 0x01);
    run_bbp_write(sc, 24, 0x00); // the passband tone

    uint8_t passband = 0;
    int n = 0;
    for (; n < RUN_CALIB_TRIES; n++) {
        // Each write of 0x90 to BBP 25 starts a new measurement, whose result is read from BBP 55
        // after the delay. It has to be repeated on every turn.
        run_bbp_write(sc, 25, 0x90);
        usbd_delay_ms(sc->sc_udev, RUN_CALIB_MS);
        passband = bbp_get(sc, 55);
        if (passband != 0)
            break;
    }
    if (n == RUN_CALIB_TRIES)
        return;

    run_bbp_write(sc, 24, 0x06); // the stopband tone
    for (n = 0; n < RUN_CALIB_TRIES; n++) {
        run_bbp_write(sc, 25, 0x90);
        usbd_delay_ms(sc->sc_udev, RUN_CALIB_MS);
        const uint8_t stopband = bbp_get(sc, 55);
        // With target 0x16, a passband of 0x40 and a stopband of 0x29 differ by 0x17, which ends
        // the search.
        if (uint8_t(passband - stopband) > target)
            break;
        run_rt3070_rf_write(sc, 24, ++rf24);
    }
    if (n < RUN_CALIB_TRIES) {
        // The setting that ended the search is one past the last that stayed within the target, so
        // step back by one: starting at 0x07 and stopping at 0x0a gives 0x09. When the value still
        // equals init there is no earlier one to go back to.
        if (rf24 != init)
            rf24--;
        *val = rf24;
        run_rt3070_rf_write(sc, 24, rf24);
    }
    run_bbp_write(sc, 24, 0x00);
    rf_update(sc, 22, uint8_t(~0x01), 0);
}

// Set-up steps of init

void run_bbp_init(run_softc* sc)
{
    const uint16_t ver = sc->mac_version, rev = sc->mac_revision;
    // From 0x5390 on the chips have their own defaults; the older ones share one table, and later
    // blocks replace single values in it, so those blocks must stay below the table writes.
    if (ver >= 0x5390) {
        if (sc->rx_chains > 1)
            bbp_update(sc, 105, 0xff, 0x04);
        bbp_update(sc, 4, 0xff, 0x40);
        if (ver == 0x5592) {
            write_maker_bbp(sc, run_rt5592_def_bbp);
            for (unsigned i = 0; i < run_rt5592_bbp_r196.rows; i++) {
                if (!run_rt5592_bbp_r196.known[i])
                    continue;
                // BBP 195 selects an inner register and 196 carries its value, so the two writes
                // belong together. Row 3 writes 0x32 to inner register 0x83.
                run_bbp_write(sc, 195, uint8_t(0x80 + i));
                run_bbp_write(sc, 196, uint8_t(run_table_value(run_rt5592_bbp_r196, i, 0)));
            }
        } else {
            write_bbp_table(sc, rt5390_def_bbp);
        }
        // Must follow the common table, since it changes BBP 106 from 0x03 to 0x12.
        if (ver == 0x5392) {
            static constexpr run_bbp_pair rows[] = {{88, 0x90},  {95, 0x9a},  {98, 0x12}, {106, 0x12},
                                                    {134, 0xd0}, {135, 0xf6}, {148, 0x84}};
            write_bbp_table(sc, rows);
        }
        bbp_update(sc, 152, 0xff, 0x80);
        if (ver == 0x5592 && rev >= 0x0221)
            bbp_update(sc, 254, 0xff, 0x80);
        if (ver == 0x5390)
            run_bbp_write(sc, 154, 0);
        run_bbp_write(sc, 142, 1);
        run_bbp_write(sc, 143, 0x39);
    } else {
        write_bbp_table(sc, rt2860_def_bbp);
    }
    // The 0x3593 starts from the older chips' table, and these rows then turn BBP 86 from 0x00
    // into 0x46.
    if (ver == 0x3593) {
        static constexpr run_bbp_pair rows[] = {{79, 0x13}, {80, 0x05}, {81, 0x33}, {86, 0x46}, {137, 0x0f}};
        write_bbp_table(sc, rows);
    }
    // Later revisions of the 0x2860 replace the table's 0x99 in BBP 84; the 0x0100 revision also
    // gets new values for BBP 69 and 73 below.
    if (ver == 0x2860 && rev != 0x0101)
        run_bbp_write(sc, 84, 0x19);
    if (ver >= 0x3070 && ver != 0x3593 && ver != 0x5592) {
        static constexpr run_bbp_pair rows[] = {{79, 0x13}, {80, 0x05}, {81, 0x33}};
        write_bbp_table(sc, rows);
    } else if (ver == 0x2860 && rev == 0x0100) {
        run_bbp_write(sc, 69, 0x16);
        run_bbp_write(sc, 73, 0x12);
    }
}

// Board-specific values from the ROM, meant to override the defaults, so it has to run after
// run_bbp_init. From 0x3593 on the ROM reader fills no such entries.
void run_write_vendor_bbp(run_softc* sc)
{
    if (sc->mac_version >= 0x3593)
        return;
    // Register numbers 0 and 0xff mark empty or erased entries.
    for (const run_bbp_pair& p : sc->vendor_bbp)
        if (p.reg != 0 && p.reg != 0xff)
            run_bbp_write(sc, p.reg, p.val);
}

namespace {

void rf_init_5390(run_softc* sc)
{
    const uint16_t ver = sc->mac_version, rev = sc->mac_revision;
    if (ver == 0x5390) {
        // Sets bit 7 for 10 ms and then clears it, keeping the other bits. The 0x5392 and 0x5592
        // get a plain 0x80 instead and keep it.
        const uint8_t rf2 = rf_get(sc, 2);
        run_rt3070_rf_write(sc, 2, rf2 | 0x80);
        usbd_delay_ms(sc->sc_udev, RUN_TUNE_MS);
        run_rt3070_rf_write(sc, 2, rf2 & 0x7f);
    } else {
        run_rt3070_rf_write(sc, 2, 0x80);
        usbd_delay_ms(sc->sc_udev, RUN_TUNE_MS);
    }
    if (ver == 0x5592) {
        write_rf_table(sc, rt5592_def_rf);
        run_adjust_freq_offset(sc);
    } else if (ver == 0x5392) {
        write_maker_rf(sc, run_rt5392_def_rf);
        // Newer revisions amend the maker's table just written, so the order matters; the same
        // holds for the 0x5390 below, where RF 6 goes from 0xa0 to 0xe0.
        if (rev >= 0x0223) {
            static constexpr run_bbp_pair rows[] = {{23, 0x0f}, {24, 0x3e}, {51, 0x32},
                                                    {53, 0x22}, {56, 0xc1}, {59, 0x0f}};
            write_rf_table(sc, rows);
        }
    } else {
        write_maker_rf(sc, run_rt5390_def_rf);
        if (rev >= 0x0502) {
            static constexpr run_bbp_pair rows[] = {{6, 0xe0},  {25, 0x80}, {46, 0x73},
                                                    {53, 0x00}, {56, 0x42}, {61, 0xd1}};
            write_rf_table(sc, rows);
        }
    }
    // This family runs no filter calibration; the fixed default is stored in its place.
    sc->filter_cal_20mhz = RUN_FILTER_CAL_DEFAULT;
    if (rev < 0x0211)
        run_rt3070_rf_write(sc, 27, 0x03);
    (void)run_write(sc, RT2860_OPT_14, reg_get(sc, RT2860_OPT_14) | RT3070_RF_DONE);
}

void rf_init_3593(run_softc* sc)
{
    (void)run_write(sc, RT3070_GPIO_SWITCH, reg_get(sc, RT3070_GPIO_SWITCH) & ~0x90u);
    write_maker_rf(sc, run_rt3593_def_rf);
    run_rt3070_rf_write(sc, 2, 0x80);
    run_adjust_freq_offset(sc);
    rf_update(sc, 18, 0xff, 0x40);
    // Read once, so that both writes start from the same value: the field is raised for one
    // millisecond and then lowered.
    const uint32_t old = reg_get(sc, RT3070_LDO_CFG0);
    (void)run_write(sc, RT3070_LDO_CFG0, (old & LDO_KEEP) | LDO_HIGH);
    usbd_delay_ms(sc->sc_udev, 1);
    (void)run_write(sc, RT3070_LDO_CFG0, (old & LDO_KEEP) | LDO_LOW);
    sc->filter_cal_20mhz = RUN_FILTER_CAL_DEFAULT;
    // Saved now because tuning to 5 GHz overwrites both registers, and band_bbp needs these values
    // to go back to 2 GHz.
    sc->bbp25_saved = bbp_get(sc, 25);
    sc->bbp26_saved = bbp_get(sc, 26);
    (void)run_write(sc, RT2860_OPT_14, reg_get(sc, RT2860_OPT_14) | RT3070_RF_DONE);
}

void rf_init_3070(run_softc* sc)
{
    const uint16_t ver = sc->mac_version, rev = sc->mac_revision;
    const uint8_t rf30 = rf_get(sc, 30);
    // Bit 7 of RF 30 is held for 10 ms and then cleared, before the defaults are loaded.
    run_rt3070_rf_write(sc, 30, rf30 | 0x80);
    usbd_delay_ms(sc->sc_udev, RUN_TUNE_MS);
    run_rt3070_rf_write(sc, 30, rf30 & 0x7f);

    if (ver == 0x3572)
        write_maker_rf(sc, run_rt3572_def_rf);
    else
        write_rf_table(sc, rt3070_def_rf);

    if (ver == 0x3572) {
        rf_update(sc, 6, 0xff, 0x40);
        run_rt3070_rf_write(sc, 31, 0x14);
        // Only early revisions whose ROM sets patch_dac get the higher level here; for the 0x3071
        // below the revision alone decides.
        ldo_set(sc, LDO_KEEP, rev < 0x0211 && sc->patch_dac ? LDO_HIGH : LDO_LOW);
    } else if (ver == 0x3071) {
        rf_update(sc, 6, 0xff, 0x40);
        run_rt3070_rf_write(sc, 31, 0x14);
        ldo_set(sc, LDO_KEEP, rev >= 0x0211 ? LDO_LOW : LDO_HIGH);
        (void)run_write(sc, RT3070_GPIO_SWITCH, reg_get(sc, RT3070_GPIO_SWITCH) & ~0x20u);
    } else if (ver == 0x3070 && rev < 0x0201) {
        ldo_set(sc, LDO_KEEP_3070, LDO_HIGH);
    }

    // Bit 5 of RF 31 is cleared for the 20 MHz run and set for the 40 MHz one, which also switches
    // bits 3 and 4 of BBP 4.
    rf_update(sc, 31, uint8_t(~0x20), 0);
    // Stored first because the calibration writes its result only when it succeeds.
    sc->filter_cal_20mhz = RUN_FILTER_CAL_DEFAULT;
    run_rt3070_filter_calib(sc, 0x07, ver == 0x3070 ? 0x16 : 0x13, &sc->filter_cal_20mhz);
    // The 40 MHz setting is calibrated too, but nothing uses what it finds.
    bbp_update(sc, 4, 0xe7, 0x10);
    rf_update(sc, 31, 0xff, 0x20);
    uint8_t unused_40mhz = 0;
    run_rt3070_filter_calib(sc, 0x27, ver == 0x3070 ? 0x19 : 0x15, &unused_40mhz);
    // Puts BBP 4 back to 20 MHz, which the 40 MHz run had changed.
    bbp_update(sc, 4, 0xe7, 0);

    if (ver == 0x3572) {
        sc->bbp25_saved = bbp_get(sc, 25);
        sc->bbp26_saved = bbp_get(sc, 26);
    } else if (rev < 0x0211) {
        run_rt3070_rf_write(sc, 27, 0x03);
    }
    (void)run_write(sc, RT2860_OPT_14, reg_get(sc, RT2860_OPT_14) | RT3070_RF_DONE);

    if (ver == 0x3070 || ver == 0x3071) {
        // The value is built in full and written once. A register reading 0x4f loses bit 3 to give
        // 0x47, gains 0x20 without an external amplifier to give 0x67, and with a mixer gain of 5
        // ends as 0x65. A gain of 0 leaves the low bits as read.
        uint8_t rf17 = rf_get(sc, 17) & uint8_t(~0x08);
        if ((ver == 0x3070 || rev >= 0x0211) && !sc->ext_lna_2ghz)
            rf17 |= 0x20;
        if (sc->tx_mixer_gain_2ghz != 0)
            rf17 = uint8_t((rf17 & ~0x07) | sc->tx_mixer_gain_2ghz);
        run_rt3070_rf_write(sc, 17, rf17);
    }
    if (ver == 0x3071) {
        rf_update(sc, 1, 0xf3, 0x31);
        for (const uint8_t reg : {uint8_t(15), uint8_t(20), uint8_t(21)})
            rf_update(sc, reg, uint8_t(~0x08), 0);
    }
    if (ver == 0x3070 || ver == 0x3071)
        rf_update(sc, 27, 0x88, rev < 0x0211 ? 0x03 : 0);
}

uint32_t tx_sw_cfg2(const run_softc* sc)
{
    return sc->mac_revision >= 0x0211 ? 0 : sc->patch_dac ? 0x2c : 0x0f;
}

// A single transmit chain sets bit 5 and a single receive chain clears bit 1; with more chains the
// register goes back as it was read.
void bbp138(run_softc* sc)
{
    uint8_t v = bbp_get(sc, 138);
    if (sc->tx_chains == 1)
        v |= 0x20;
    if (sc->rx_chains == 1)
        v &= uint8_t(~0x02);
    run_bbp_write(sc, 138, v);
}

} // namespace

void run_rf_init(run_softc* sc)
{
    // Tested from the newest down, as the version ranges overlap. Chips below 0x3070 need nothing
    // here: their radio gets complete words at each channel switch.
    if (sc->mac_version >= 0x5390)
        rf_init_5390(sc);
    else if (sc->mac_version == 0x3593)
        rf_init_3593(sc);
    else if (sc->mac_version >= 0x3070)
        rf_init_3070(sc);
}

void run_set_rxtx_chains(run_softc* sc)
{
    // Bits 3 and 4 hold the receive chains less one: one chain leaves 0, two give 0x08, three give
    // 0x10.
    uint8_t bbp3 = bbp_get(sc, 3) & 0xe7;
    if (sc->rx_chains == 2)
        bbp3 |= 0x08;
    else if (sc->rx_chains == 3)
        bbp3 |= 0x10;
    run_bbp_write(sc, 3, bbp3);
    if (sc->tx_chains == 1)
        bbp_update(sc, 1, 0xe7, 0);
}

// Applies the settings that depend on revision, chain counts and ROM gains on top of the defaults,
// so it belongs after run_bbp_init and run_rf_init.
void run_rf_setup(run_softc* sc)
{
    const uint16_t ver = sc->mac_version, rev = sc->mac_revision;
    if (ver >= 0x5390) {
        if (rev >= 0x0211) {
            run_bbp_write(sc, 103, 0xc0);
            if (ver != 0x5592)
                bbp_update(sc, 31, 0xfc, 0);
        }
        bbp138(sc);
        rf_update(sc, 38, uint8_t(~0x20), 0);
        rf_update(sc, 39, uint8_t(~0x80), 0);
        bbp_update(sc, 4, 0xff, 0x40);
        rf_update(sc, 30, 0xe7, 0x10);
        if (ver != 0x5592) {
            (void)run_write(sc, RT2860_TX_SW_CFG1, 0);
            (void)run_write(sc, RT2860_TX_SW_CFG2, tx_sw_cfg2(sc));
        }
    } else if (ver == 0x3593) {
        if (rev >= 0x0211)
            run_bbp_write(sc, 103, 0xc0);
        (void)run_write(sc, RT2860_TX_SW_CFG1, 0);
        (void)run_write(sc, RT2860_TX_SW_CFG2, tx_sw_cfg2(sc));
        rf_update(sc, 50, uint8_t(~0x10), 0);
        // The mixer gain sits in bits 2 to 4 here, so a gain of 5 is written as 0x14.
        rf_update(sc, 51, 0xe3, uint8_t((sc->tx_mixer_gain_2ghz << 2) & 0x1c));
        rf_update(sc, 38, uint8_t(~0x20), 0);
        rf_update(sc, 39, uint8_t(~0x80), 0);
        rf_update(sc, 1, 0xfc, 0);
        rf_update(sc, 30, 0xe7, 0x10);
        if (sc->rx_chains > 1)
            bbp_update(sc, 105, 0xff, 0x04);
        bbp_update(sc, 4, 0xff, 0x40);
        // The rows must keep their order: 142 and 143 appear three times as pairs, each 143 value
        // going with the 142 before it.
        static constexpr run_bbp_pair rows[] = {
            {92, 0x02},  {82, 0x82},  {106, 0x05}, {104, 0x92}, {88, 0x90},  {148, 0xc8},
            {47, 0x48},  {120, 0x50}, {163, 0x9d}, {142, 0x06}, {143, 0xa0}, {142, 0x07},
            {143, 0xa1}, {142, 0x08}, {143, 0xa2}, {31, 0x08},  {68, 0x0b},  {105, 0x04},
        };
        write_bbp_table(sc, rows);
    } else if (ver == 0x3572) {
        if (rev >= 0x0201)
            run_bbp_write(sc, 103, 0xc0);
        bbp138(sc);
        if (rev >= 0x0211)
            bbp_update(sc, 31, 0xfc, 0);
        // The gain needs no mask, since the ROM reader already cut it to three bits, the field
        // cleared here.
        rf_update(sc, 16, 0xf8, sc->tx_mixer_gain_2ghz);
    } else if (ver == 0x3071) {
        if (rev >= 0x0201)
            run_bbp_write(sc, 103, 0xc0);
        bbp138(sc);
        if (rev >= 0x0211)
            bbp_update(sc, 31, 0xfc, 0);
        (void)run_write(sc, RT2860_TX_SW_CFG1, 0);
        (void)run_write(sc, RT2860_TX_SW_CFG2, tx_sw_cfg2(sc));
    } else if (ver == 0x3070) {
        if (rev >= 0x0201) {
            run_bbp_write(sc, 103, 0xc0);
            bbp_update(sc, 31, 0xfc, 0);
        }
        if (rev >= 0x0211) {
            (void)run_write(sc, RT2860_TX_SW_CFG2, 0);
        } else {
            (void)run_write(sc, RT2860_TX_SW_CFG1, 0);
            (void)run_write(sc, RT2860_TX_SW_CFG2, 0x2c);
        }
    }
    // Comes last so that the ROM's values win over the defaults. The version range is the one for
    // which run_read_eeprom fills vendor_rf.
    if (ver >= 0x3071 && ver < 0x3593)
        for (const run_bbp_pair& p : sc->vendor_rf)
            if (p.reg != 0 && p.reg != 0xff)
                run_rt3070_rf_write(sc, p.reg, p.val);
}

// Channels

bool run_slot_programmable(const run_softc* sc, unsigned slot)
{
    if (slot >= RUN_CHANNEL_SLOTS)
        return false;
    if (run_is_rt2860(sc))
        return run_rf2850_table.known[slot];
    // The channel width is read from the chip only while tuning, so both tables must hold the slot
    // before the channel counts as usable.
    if (sc->mac_version == 0x5592)
        return run_rt5592_freqs_20mhz.known[slot] && run_rt5592_freqs_40mhz.known[slot];
    return run_rt3070_freqs.known[slot];
}

namespace {

// One power per transmit chain; the third is 0 unless the chip is a 0x3593 with three chains.
struct chan_power {
    int8_t txpow1, txpow2, txpow3;
};

// The fewer the chains, the more bits are set: one transmit and two receive chains give 0xa0 |
// 0x40 = 0xe0, and three of each give 0. The low two bits stay free, as the callers keep those of
// RF 1.
uint8_t rx_tx_bits(const run_softc* sc)
{
    const uint8_t tx = sc->tx_chains == 1 ? 0xa0 : sc->tx_chains == 2 ? 0x80 : 0;
    const uint8_t rx = sc->rx_chains == 1 ? 0x50 : sc->rx_chains == 2 ? 0x40 : 0;
    return tx | rx;
}

// Combines the slot's four table words with chain bits, powers and the frequency offset, then
// sends them in three passes. The powers must not be negative once scaled, or their sign bits
// would spill over the rest of the word; the corrections in the chip layer ensure this.
void set_chan_rt2860(run_softc* sc, unsigned c, unsigned slot, chan_power p)
{
    const run_table& t = run_rf2850_table;
    const uint32_t r1 = run_table_value(t, slot, 1);
    uint32_t r2 = run_table_value(t, slot, 2);
    uint32_t r3 = run_table_value(t, slot, 3);
    uint32_t r4 = run_table_value(t, slot, 4);
    if (sc->tx_chains == 1)
        r2 |= 0x1000;
    r2 |= sc->rx_chains == 1 ? 0x8010 : sc->rx_chains == 2 ? 0x0010 : 0;
    int txpow1 = p.txpow1, txpow2 = p.txpow2;
    if (c > 14) {
        // Bit 0 tells which half of the range a 5 GHz value came from: 5 becomes 11, -1 becomes 12
        // and -7 becomes 0. The result stays within 0 to 31.
        const auto scale = [](int v) { return v >= 0 ? v * 2 + 1 : (v + 7) * 2; };
        txpow1 = scale(txpow1);
        txpow2 = scale(txpow2);
    }
    r3 |= uint32_t(txpow1) << 7;
    r4 |= uint32_t(sc->freq_offset) << 13 | uint32_t(txpow2) << 4;
    const auto pass = [&](uint32_t word3) {
        run_rt2870_rf_write(sc, RT2860_RF1, r1);
        run_rt2870_rf_write(sc, RT2860_RF2, r2);
        run_rt2870_rf_write(sc, RT2860_RF3, word3);
        run_rt2870_rf_write(sc, RT2860_RF4, r4);
    };
    // All four words go out each time, and only bit 0 of the third changes: clear, set, clear,
    // with 10 ms between passes.
    pass(r3);
    usbd_delay_ms(sc->sc_udev, RUN_TUNE_MS);
    pass(r3 | 1);
    usbd_delay_ms(sc->sc_udev, RUN_TUNE_MS);
    pass(r3);
}

struct nrk {
    uint8_t n, r, k;
};
nrk rt3070_row(unsigned slot)
{
    const run_table& t = run_rt3070_freqs;
    return {uint8_t(run_table_value(t, slot, 0)), uint8_t(run_table_value(t, slot, 1)),
            uint8_t(run_table_value(t, slot, 2))};
}

// The powers were limited to 31 when the ROM was read, so they fit the five bits cleared in RF 12
// and 13. The filter setting comes from the calibration in run_rf_init.
void set_chan_rt3070(run_softc* sc, unsigned slot, chan_power p)
{
    const nrk f = rt3070_row(slot);
    run_rt3070_rf_write(sc, 2, f.n);
    run_rt3070_rf_write(sc, 3, f.k);
    rf_update(sc, 6, 0xfc, f.r);
    rf_update(sc, 12, 0xe0, uint8_t(p.txpow1));
    rf_update(sc, 13, 0xe0, uint8_t(p.txpow2));
    rf_update(sc, 1, 0x03, rx_tx_bits(sc));
    rf_update(sc, 23, 0x80, sc->freq_offset);
    rf_update(sc, 24, 0xc0, sc->filter_cal_20mhz);
    rf_update(sc, 31, 0xc0, sc->filter_cal_20mhz);
    // Bit 0 of RF 7 is set last, when frequency, power and filter are all in place.
    rf_update(sc, 7, 0xff, 0x01);
}

// BBP 25 and 26 of the RT3572 and RT3593 for the band: the values saved at start-up at 2 GHz, fixed ones at
// 5 GHz.
void band_bbp(run_softc* sc, bool two)
{
    run_bbp_write(sc, 25, two ? sc->bbp25_saved : 0x09);
    run_bbp_write(sc, 26, two ? sc->bbp26_saved : 0xff);
}

void set_chan_rt3572(run_softc* sc, unsigned c, unsigned slot, chan_power p)
{
    const bool two = c <= 14;
    band_bbp(sc, two);
    const nrk f = rt3070_row(slot);
    run_rt3070_rf_write(sc, 2, f.n);
    run_rt3070_rf_write(sc, 3, f.k);
    rf_update(sc, 6, 0xf0, uint8_t(f.r | (two ? 0x08 : 0x04)));
    rf_update(sc, 5, 0xf3, two ? 0x04 : 0x08);
    // At 5 GHz bits 2 and 3 of the power move up by one and the low two stay: 6 becomes 0xe0 |
    // 0x08 | 0x02 = 0xea. At 2 GHz the value is used as it is, having been limited to 31.
    const auto power = [two](int8_t v) {
        return two ? uint8_t(0x60 | v) : uint8_t(0xe0 | ((v << 1) & 0x18) | (v & 0x03));
    };
    run_rt3070_rf_write(sc, 12, power(p.txpow1));
    run_rt3070_rf_write(sc, 13, power(p.txpow2));
    rf_update(sc, 1, 0x03, rx_tx_bits(sc));
    rf_update(sc, 23, 0x80, sc->freq_offset);
    run_rt3070_rf_write(sc, 24, sc->filter_cal_20mhz);
    run_rt3070_rf_write(sc, 31, sc->filter_cal_20mhz);
    if (two) {
        const run_bbp_pair rows[] = {
            {7, 0xd8},  {9, 0xc3},  {10, 0xf1},
            {11, 0xb9}, {15, 0x53}, {16, uint8_t(sc->tx_mixer_gain_2ghz | 0x48)},
            {17, 0x23}, {19, 0x93}, {20, 0xb3},
            {25, 0x15}, {26, 0x85}, {27, 0x00},
            {29, 0x9b},
        };
        write_rf_table(sc, rows);
        (void)run_write(sc, RT2860_GPIO_CTRL, (reg_get(sc, RT2860_GPIO_CTRL) & ~0x8080u) | 0x80);
    } else {
        rf_update(sc, 7, 0x23, 0x14);
        const run_bbp_pair rows[] = {
            {9, 0xc0}, {10, 0xf1}, {11, 0x00}, {15, 0x43}, {16, uint8_t(sc->tx_mixer_gain_5ghz | 0x78)},
            {17, 0x23}};
        write_rf_table(sc, rows);
        // The 5 GHz band is cut at channels 64 and 128 for these values; only RF 25 does without
        // the second cut.
        const uint8_t r19 = c <= 64 ? 0xb7 : c <= 128 ? 0x74 : 0x72;
        const uint8_t r20 = c <= 64 ? 0xf6 : c <= 128 ? 0xf4 : 0xf3;
        const uint8_t r25 = c <= 64 ? 0x3d : 0x01;
        const run_bbp_pair tail[] = {{19, r19}, {20, r20}, {25, r25}, {26, 0x87}, {27, 0x01}, {29, 0x9f}};
        write_rf_table(sc, tail);
        (void)run_write(sc, RT2860_GPIO_CTRL, reg_get(sc, RT2860_GPIO_CTRL) & ~0x8080u);
    }
    rf_update(sc, 7, 0xff, 0x01);
    usbd_delay_ms(sc->sc_udev, 2);
}

void set_chan_rt3593(run_softc* sc, unsigned c, unsigned slot, chan_power p)
{
    const bool two = c <= 14;
    band_bbp(sc, two);
    const nrk f = rt3070_row(slot);
    run_rt3070_rf_write(sc, 8, f.n);
    run_rt3070_rf_write(sc, 9, f.k & 0x0f);
    rf_update(sc, 11, 0xfc, f.r & 0x03);
    rf_update(sc, 11, 0xb3, two ? 0x44 : 0x48);
    // At 5 GHz bits 3 and 4 move up by one, the low three stay and 0x40 is added: 13 becomes 0x10
    // | 0x05 | 0x40 = 0x55.
    const auto power = [two](int8_t v) {
        return two ? uint8_t(v & 0x1f) : uint8_t(((v << 1) & 0x30) | (v & 0x07) | 0x40);
    };
    run_rt3070_rf_write(sc, 53, power(p.txpow1));
    // The registers do not follow the chain order: the second chain uses 55 and the third 54.
    run_rt3070_rf_write(sc, 55, power(p.txpow2));
    run_rt3070_rf_write(sc, 54, power(p.txpow3));
    run_rt3070_rf_write(sc, 1, sc->tx_chains == 3 ? 0xff : 0x7f);
    run_adjust_freq_offset(sc);
    run_rt3070_rf_write(sc, 31, two ? 0xa0 : 0x80);
    rf_update(sc, 30, 0xf9, sc->filter_cal_20mhz & 0x20 ? 0x06 : 0);
    if (two) {
        rf_update(sc, 36, 0xff, 0x80);
        run_rt3070_rf_write(sc, 34, 0x3c);
        run_rt3070_rf_write(sc, 12, 0x1a);
        rf_update(sc, 6, 0x3f, 0x40);
        rf_update(sc, 30, 0xe7, 0x10);
        run_rt3070_rf_write(sc, 10, 0xd3);
        run_rt3070_rf_write(sc, 13, 0x12);
        // Three updates fill three separate fields of RF 51, which together make 0x75 at 2 GHz and
        // 0x51 at 5 GHz.
        rf_update(sc, 51, 0xfc, 0x01);
        rf_update(sc, 51, 0xe3, 0x14);
        rf_update(sc, 51, 0x1f, 0x60);
        rf_update(sc, 49, 0xe3, 0x0c);
        rf_update(sc, 50, 0xdf, 0);
        rf_update(sc, 57, 0x03, 0x6c);
        run_rt3070_rf_write(sc, 44, 0x93);
        run_rt3070_rf_write(sc, 52, 0x45);
        rf_update(sc, 3, 0x7f, 0x80);
        run_rt3070_rf_write(sc, 39, 0x23);
        run_rt3070_rf_write(sc, 45, 0xbb);
    } else {
        rf_update(sc, 36, 0x7f, 0);
        run_rt3070_rf_write(sc, 34, 0x20);
        run_rt3070_rf_write(sc, 12, 0x12);
        // The top two bits are cleared first, so the addition cannot carry and works as an OR.
        run_rt3070_rf_write(sc, 6, uint8_t((rf_get(sc, 6) & 0x3f) + (c <= 128 ? 0x80 : 0x40)));
        rf_update(sc, 30, 0xe7, 0x10);
        run_rt3070_rf_write(sc, 10, 0xd8);
        run_rt3070_rf_write(sc, 13, 0x23);
        rf_update(sc, 51, 0xfc, 0x01);
        rf_update(sc, 51, 0xe3, 0x10);
        rf_update(sc, 51, 0x1f, 0x40);
        rf_update(sc, 49, 0xe3, 0x08);
        rf_update(sc, 50, 0xdf, 0);
        rf_update(sc, 57, 0x03, 0x3c);
        run_rt3070_rf_write(sc, 44, 0x9b);
        run_rt3070_rf_write(sc, 52, 0x05);
        rf_update(sc, 3, 0xff, 0xbe);
        run_rt3070_rf_write(sc, 39, c <= 64 ? 0x36 : c <= 128 ? 0x32 : 0x30);
        run_rt3070_rf_write(sc, 45, c <= 64 ? 0xeb : c <= 128 ? 0xb3 : 0x9b);
    }
    run_bbp_write(sc, 105, 0x34);
}

void set_chan_rt5390(run_softc* sc, unsigned c, unsigned slot, chan_power p)
{
    const uint16_t ver = sc->mac_version, rev = sc->mac_revision;
    const nrk f = rt3070_row(slot);
    run_rt3070_rf_write(sc, 8, f.n);
    run_rt3070_rf_write(sc, 9, f.k & 0x0f);
    rf_update(sc, 11, 0xfc, f.r & 0x03);
    // The cap of 0x27 is 39, the same limit the ROM correction applies to this family.
    const auto power = [](int8_t v) { return uint8_t(min(int(v & 0x3f), 0x27)); };
    rf_update(sc, 49, 0xc0, power(p.txpow1));
    if (ver == 0x5392)
        rf_update(sc, 50, 0xc0, power(p.txpow2));
    rf_update(sc, 1, 0xff, ver == 0x5392 ? 0x3f : 0x0f);
    if (ver == 0x5390) {
        // Bit 7 is set for 10 ms and cleared again, after the new frequency has been written;
        // rf_init_5390 does the same at start-up.
        const uint8_t rf2 = rf_get(sc, 2) | 0x80;
        run_rt3070_rf_write(sc, 2, rf2);
        usbd_delay_ms(sc->sc_udev, RUN_TUNE_MS);
        run_rt3070_rf_write(sc, 2, rf2 & 0x7f);
    }
    run_adjust_freq_offset(sc);
    // From here on the values depend on revision and channel. On a 0x5392 of revision 0x0223 or
    // later, channel 6 gets 0x0e in RF 23 and 0x0a in RF 59.
    if (ver == 0x5392 && rev < 0x0223) {
        run_rt3070_rf_write(sc, 59, c > 11 ? 0x0b : 0x0f);
    } else if (ver == 0x5392) {
        if (c <= 4) {
            run_rt3070_rf_write(sc, 23, 0x0f);
            run_rt3070_rf_write(sc, 59, 0x0c);
        } else if (c <= 7) {
            run_rt3070_rf_write(sc, 23, 0x0e);
            run_rt3070_rf_write(sc, 59, c == 5 ? 0x0b : 0x0a);
        } else {
            run_rt3070_rf_write(sc, 23, 0x0d);
            run_rt3070_rf_write(sc, 59, c <= 10 ? 0x09 : 0x08);
        }
    } else if (rev < 0x0502) {
        run_rt3070_rf_write(sc, 55, 0x44);
        run_rt3070_rf_write(sc, 59, 0x8f);
    } else if (c < 12) {
        run_rt3070_rf_write(sc, 55, 0x43);
        run_rt3070_rf_write(sc, 59, 0x0f);
    } else {
        run_rt3070_rf_write(sc, 55, 0x23);
        run_rt3070_rf_write(sc, 59, c == 12 ? 0x0d : 0x0b);
    }
    rf_update(sc, 3, 0xff, 0x80);
}

void set_chan_rt5592(run_softc* sc, unsigned c, unsigned slot, chan_power p)
{
    const bool two = c <= 14;
    // Bit 31 of this register picks the table on every switch, so the choice follows the chip's
    // present state and not a copy in the softc.
    const run_table& t =
        reg_get(sc, RT5592_DEBUG_INDEX) & (1u << 31) ? run_rt5592_freqs_40mhz : run_rt5592_freqs_20mhz;
    const uint32_t n = run_table_value(t, slot, 0), k = run_table_value(t, slot, 1),
                   m = run_table_value(t, slot, 2), r = run_table_value(t, slot, 3);
    (void)run_write(sc, RT3070_LDO_CFG0,
                    (reg_get(sc, RT3070_LDO_CFG0) & 0xe3ffffff) | (two ? 0 : 0x14000000));
    // The first value has nine bits: 0x1e2 puts 0xe2 in RF 8 and its top bit in bit 4 of RF 9.
    run_rt3070_rf_write(sc, 8, uint8_t(n & 0xff));
    rf_update(sc, 9, 0xef, uint8_t((n >> 4) & 0x10));
    rf_update(sc, 9, 0xf0, uint8_t(k & 0x0f));
    rf_update(sc, 11, 0xf3, uint8_t((m << 2) & 0x0c));
    // The third value is split as well: its low two bits went to RF 11 above, and bit 2 goes here
    // to bit 7. 0x0a gives 0 and 0x0c gives 0x80. It must be at least 8, or the unsigned
    // subtraction wraps.
    rf_update(sc, 9, 0x7f, uint8_t(((m - 8) >> 2) << 7));
    // Stored less one in two bits, so the table's value must lie between 1 and 4.
    rf_update(sc, 11, 0xfc, uint8_t(r - 1));

    uint8_t band, limit;
    if (two) {
        write_maker_rf(sc, run_rt5592_2ghz_def_rf);
        run_rt3070_rf_write(sc, 23, c < 11 ? 0x07 : 0x06);
        run_rt3070_rf_write(sc, 59, c < 11 ? 0x07 : 0x06);
        run_rt3070_rf_write(sc, 55, 0x43);
        band = 0x80;
        limit = 0x27;
    } else {
        write_maker_rf(sc, run_rt5592_5ghz_def_rf);
        const run_table& rows = run_rt5592_chan_5ghz;
        // There is no stop at the first match: the bounds are inclusive and one channel can need
        // several registers.
        for (unsigned i = 0; i < rows.rows; i++)
            if (rows.known[i] && c >= run_table_value(rows, i, 0) && c <= run_table_value(rows, i, 1))
                run_rt3070_rf_write(sc, uint8_t(run_table_value(rows, i, 2)),
                                    uint8_t(run_table_value(rows, i, 3)));
        band = 0xc0;
        limit = 0x2b;
    }
    // Masking comes before the cap, so a 5 GHz power of -1 becomes 0x3f, is capped at 0x2b and is
    // written as 0xeb. This matters as the ROM's 5 GHz powers are not corrected for this chip.
    run_rt3070_rf_write(sc, 49, uint8_t(band | min(uint8_t(p.txpow1 & 0x3f), limit)));
    run_rt3070_rf_write(sc, 50, uint8_t(band | min(uint8_t(p.txpow2 & 0x3f), limit)));
    uint8_t rf1 = 0x0f;
    if (sc->tx_chains > 1)
        rf1 |= 0x20;
    if (sc->rx_chains > 1)
        rf1 |= 0x10;
    rf_update(sc, 1, 0xff, rf1);
    run_rt3070_rf_write(sc, 6, 0xe4);
    run_rt3070_rf_write(sc, 30, 0x10);
    run_rt3070_rf_write(sc, 31, 0x80);
    run_rt3070_rf_write(sc, 32, 0x80);
    run_adjust_freq_offset(sc);
    rf_update(sc, 3, 0xff, 0x80);
}

// reg is an inner register number here, not a BBP one: it goes to BBP 195 and its value to 196, so
// nothing else may use that pair in between.
void bbp_indexed(run_softc* sc, std::initializer_list<run_bbp_pair> rows)
{
    for (const run_bbp_pair& p : rows) {
        run_bbp_write(sc, 195, p.reg);
        run_bbp_write(sc, 196, p.val);
    }
}

// The index into lna_gain, matching the order the ROM reader fills: channel 100 gives 2 and
// channel 149 gives 3.
unsigned channel_group(unsigned c) { return c <= 14 ? 0 : c <= 64 ? 1 : c <= 128 ? 2 : 3; }

// The IQ calibration of the newest chips: byte reads of the EFUSE, whatever the ROM is.
void iq_calibrate(run_softc* sc, unsigned c)
{
    // -1 means there is no EFUSE address for the channel, which happens above 165; zeros are then
    // written so that the previous channel's values do not linger.
    int a = -1, b = -1;
    if (c <= 14) {
        a = 0x130;
        b = 0x133;
    } else if (c <= 64) {
        a = 0x144;
        b = 0x14a;
    } else if (c <= 138) {
        a = 0x146;
        b = 0x14c;
    } else if (c <= 165) {
        a = 0x148;
        b = 0x14e;
    }
    const auto put = [sc](uint8_t index, int addr) {
        uint16_t value = 0; // what a failed or skipped read leaves
        if (addr >= 0)
            (void)run_efuse_read(sc, uint16_t(addr), &value, 1);
        run_bbp_write(sc, 158, index);
        // The narrowing is needed: a read at an even address also returns the following byte in
        // the high half.
        run_bbp_write(sc, 159, uint8_t(value));
    };
    // Each address names a pair of neighbouring bytes: channel 36 reads 0x144 and 0x145, then
    // 0x14a and 0x14b. The last two reads are the same for all channels.
    put(0x2c, a);
    put(0x2d, a < 0 ? -1 : a + 1);
    put(0x4a, b);
    put(0x4b, b < 0 ? -1 : b + 1);
    put(0x04, 0x13c);
    put(0x03, 0x13d);
}

} // namespace

// Tunes the family's radio first, then sets what depends on the band: gains, band select, transmit
// and receive pins and the AGC start value. A channel that cannot be tuned returns before anything
// is written, so the chip stays on the old one.
void run_set_chan(run_softc* sc, ieee80211_channel* ch)
{
    ieee80211com* ic = &sc->sc_ic;
    const unsigned c = ieee80211_chan2ieee(ic, ch);
    if (c == 0 || c == IEEE80211_CHAN_ANY)
        return;
    const int found = run_channel_slot(c);
    // A channel whose row the maker's tables did not give is never offered; nothing is written for it.
    if (found < 0 || !run_slot_programmable(sc, unsigned(found)))
        return;
    const unsigned slot = unsigned(found);
    const uint16_t ver = sc->mac_version;
    // The slot found above indexes the powers, so these arrays and the frequency tables must share
    // one order.
    const chan_power p = {sc->tx_power[0][slot], sc->tx_power[1][slot],
                          ver == 0x3593 && sc->tx_chains == 3 ? sc->tx_power[2][slot] : int8_t(0)};
    const bool two = c <= 14;

    if (ver < 0x3070)
        set_chan_rt2860(sc, c, slot, p);
    else if (ver == 0x3572)
        set_chan_rt3572(sc, c, slot, p);
    else if (ver == 0x3593)
        set_chan_rt3593(sc, c, slot, p);
    else if (ver == 0x5390 || ver == 0x5392)
        set_chan_rt5390(sc, c, slot, p);
    else if (ver == 0x5592)
        set_chan_rt5592(sc, c, slot, p);
    else
        set_chan_rt3070(sc, slot, p);

    const unsigned g = channel_group(c);
    // More amplifier gain lowers the threshold: a gain of 8 writes 0x2f to all three registers.
    for (const uint8_t reg : {uint8_t(62), uint8_t(63), uint8_t(64)})
        run_bbp_write(sc, reg, uint8_t(0x37 - sc->lna_gain[g]));
    if (ver < 0x3572)
        run_bbp_write(sc, 86, 0);
    if (ver == 0x3593) {
        run_bbp_write(sc, 77, 0x98);
        run_bbp_write(sc, 83, g == 0 ? 0x8a : 0x9a);
    }

    // Exactly one of the two band bits is set; both are cleared in the register before it is ORed
    // in.
    uint32_t band_bit;
    if (!two) {
        if (ver == 0x5592) {
            static constexpr run_bbp_pair rows[] = {{79, 0x18}, {80, 0x08}, {81, 0x38}, {82, 0x92}};
            write_bbp_table(sc, rows);
            bbp_indexed(sc,
                        {{0x80, 0xf0}, {0x81, 0x1e}, {0x82, 0x28}, {0x83, 0x20}, {0x85, 0x7f}, {0x86, 0x7f}});
        } else {
            run_bbp_write(sc, 82, ver == 0x3572 ? 0x94 : ver == 0x3593 ? 0x82 : 0xf2);
        }
        run_bbp_write(sc, 75, sc->ext_lna_5ghz ? 0x46 : 0x50);
        band_bit = 0x02;
    } else {
        if (sc->ext_lna_2ghz) {
            if (ver < 0x5390) {
                run_bbp_write(sc, 82, 0x62);
                run_bbp_write(sc, 75, 0x46);
            } else {
                run_bbp_write(sc, 75, 0x52);
            }
        } else if (ver == 0x5592) {
            static constexpr run_bbp_pair rows[] = {{79, 0x1c}, {80, 0x0e}, {81, 0x3a}, {82, 0x62}};
            write_bbp_table(sc, rows);
            bbp_indexed(sc,
                        {{0x80, 0xe0}, {0x81, 0x1f}, {0x82, 0x38}, {0x83, 0x32}, {0x85, 0x28}, {0x86, 0x19}});
        } else {
            if (ver < 0x5390)
                run_bbp_write(sc, 82, ver == 0x3593 ? 0x62 : 0x84);
            run_bbp_write(sc, 75, 0x50);
        }
        band_bit = 0x04;
    }
    (void)run_write(sc, RT2860_TX_BAND_CFG, (reg_get(sc, RT2860_TX_BAND_CFG) & ~0x06u) | band_bit);

    // Starts from a fixed base and adds bits by chain count and band. Two chains each way at 2 GHz
    // on a chip other than the 0x3593 give 0x00050f0a.
    uint32_t pin = ver == 0x3593 ? 0x30050300 : 0x00050300;
    if (sc->rx_chains > 1)
        pin |= 0x0c00;
    if (two)
        pin |= sc->tx_chains == 1 ? 0x02 : 0x0a;
    else
        pin |= (sc->tx_chains == 1 ? 0x01 : 0x05) | (ver == 0x3593 && sc->tx_chains == 3 ? 0x02000000 : 0);
    // On the 0x3572 RF 8 is zeroed around the pin change and set to 0x80 after it, so the pin
    // write must stay between the two.
    if (ver == 0x3572)
        run_rt3070_rf_write(sc, 8, 0x00);
    (void)run_write(sc, RT2860_TX_PIN_CFG, pin);
    if (ver == 0x3572)
        run_rt3070_rf_write(sc, 8, 0x80);

    if (ver == 0x5592)
        bbp_indexed(sc, {{0x8d, 0x1a}});
    if (ver == 0x3593)
        (void)run_write(sc, RT2860_GPIO_CTRL,
                        (reg_get(sc, RT2860_GPIO_CTRL) & 0xfefe6f6f) | 0x90 | (two ? 0x10000 : 0));

    // Derived from the amplifier gain: at 5 GHz a gain of 6 adds 10 to the base, giving 0x3c for
    // chips other than the 0x3572. At 2 GHz, from 0x3070 on, a gain of 8 gives 0x1c + 16 = 0x2c.
    uint8_t agc;
    if (!two)
        agc = uint8_t((ver == 0x3572 ? 0x22 : 0x32) + uint8_t(sc->lna_gain[g] * 5 / 3));
    else if (ver < 0x3070)
        agc = uint8_t(0x2e + sc->lna_gain[0]);
    else
        agc = uint8_t(0x1c + 2 * sc->lna_gain[0]);
    if (ver == 0x3572) {
        // On this chip bits 5 and 6 of BBP 27 are switched between two writes of BBP 66, so the
        // same value is written once under each selection.
        const uint8_t bbp27 = bbp_get(sc, 27) & 0x9f;
        run_bbp_write(sc, 27, bbp27);
        run_bbp_write(sc, 66, agc);
        run_bbp_write(sc, 27, bbp27 | 0x20);
        run_bbp_write(sc, 66, agc);
    } else {
        run_bbp_write(sc, 66, agc);
    }
    // The calibration values go in only after the 10 ms settling time.
    usbd_delay_ms(sc->sc_udev, RUN_TUNE_MS);
    if (ver >= 0x5392)
        iq_calibrate(sc, c);
}
