// urtwn's MAC, baseband and radio programming, channels, transmit power and calibrations.
//
// The maker's programs (MAC tables, baseband programs with their AGC values, radio programs) are read from
// files beside the firmware; built in are only the rows the chip's documentation gives. Without a file the
// driver says which rows it has and writes only those. Everything here runs with write_lock held.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/firmware/firmware_table.h"
#include "dev/usb/if_urtwnreg.h"
#include "dev/usb/if_urtwnvar.h"
#include "kern/log/printf.h"
#include "lib/string.h"

#include <initializer_list>

namespace {

// One program of the maker's data: a list of (register, value) rows, or of AGC values.
struct urtwn_rows {
    uint32_t count;
    uint32_t* regs; // null for a list of values
    uint32_t* values;
    bool* known;
};

// A file of one to four row lists. MAC tables are one section of (register, value); baseband programs a
// register section, a value section and an AGC section; radio programs a register and a value section per
// chain.
enum class urtwn_layout : uint8_t { mac, bb, rf };

struct urtwn_table {
    const char* name;
    urtwn_layout layout;
    uint32_t highest_reg;  // 0: no check
    uint32_t first_reg[2]; // the first registers every such file starts with; 0: none
    int waits[2];          // radio waits per chain; -1: no check
    unsigned lists;
    urtwn_rows rows[2]; // bb: the program, then the AGC values; rf: the chains
};

template <uint32_t N>
struct row_store {
    uint32_t regs[N];
    uint32_t values[N];
    bool known[N];
};
template <uint32_t N>
struct value_store {
    uint32_t values[N];
    bool known[N];
};

template <uint32_t N>
constexpr urtwn_rows rows_of(row_store<N>& s)
{
    return {N, s.regs, s.values, s.known};
}
template <uint32_t N>
constexpr urtwn_rows rows_of(value_store<N>& s)
{
    return {N, nullptr, s.values, s.known};
}

row_store<86> mac_92c;
row_store<91> mac_88e;
row_store<101> mac_92e;
row_store<187> bb_92cu, bb_92ce, bb_88cu, bb_88ce;
row_store<189> bb_88ru;
row_store<192> bb_88eu;
row_store<208> bb_92eu;
value_store<160> agc_92ce_cu, agc_92ce_ce, agc_88ce_cu, agc_88ce_ce, agc_88ru;
value_store<128> agc_88eu, agc_92eu;
row_store<141> rf_88cu, rf_88ce, rf_88ru, rf1_92ce;
row_store<39> rf2_92ce;
row_store<95> rf_88eu;
row_store<110> rf1_92eu;
row_store<90> rf2_92eu;

constexpr uint32_t BB_HIGHEST = 0xf4c;
constexpr uint32_t BB_92C_FIRST[2] = {0x024, 0x028}, BB_88E_FIRST[2] = {0x800, 0};

urtwn_table t_mac_92c = {"rtl8192cu_mac", urtwn_layout::mac, 0, {}, {-1, -1}, 1, {rows_of(mac_92c)}};
urtwn_table t_mac_88e = {"rtl8188eu_mac", urtwn_layout::mac, 0, {}, {-1, -1}, 1, {rows_of(mac_88e)}};
urtwn_table t_mac_92e = {"rtl8192eu_mac", urtwn_layout::mac, 0, {}, {-1, -1}, 1, {rows_of(mac_92e)}};
urtwn_table t_bb_92cu = {"rtl8192cu_bb_prog",
                         urtwn_layout::bb,
                         BB_HIGHEST,
                         {0x024, 0x028},
                         {-1, -1},
                         2,
                         {rows_of(bb_92cu), rows_of(agc_92ce_cu)}};
urtwn_table t_bb_92ce = {"rtl8192ce_bb_prog",
                         urtwn_layout::bb,
                         BB_HIGHEST,
                         {0x024, 0x028},
                         {-1, -1},
                         2,
                         {rows_of(bb_92ce), rows_of(agc_92ce_ce)}};
urtwn_table t_bb_88cu = {"rtl8188cu_bb_prog",
                         urtwn_layout::bb,
                         BB_HIGHEST,
                         {0x024, 0x028},
                         {-1, -1},
                         2,
                         {rows_of(bb_88cu), rows_of(agc_88ce_cu)}};
urtwn_table t_bb_88ce = {"rtl8188ce_bb_prog",
                         urtwn_layout::bb,
                         BB_HIGHEST,
                         {0x024, 0x028},
                         {-1, -1},
                         2,
                         {rows_of(bb_88ce), rows_of(agc_88ce_ce)}};
urtwn_table t_bb_88ru = {"rtl8188ru_bb_prog",
                         urtwn_layout::bb,
                         BB_HIGHEST,
                         {0x024, 0x028},
                         {-1, -1},
                         2,
                         {rows_of(bb_88ru), rows_of(agc_88ru)}};
urtwn_table t_bb_88eu = {"rtl8188eu_bb_prog",
                         urtwn_layout::bb,
                         BB_HIGHEST,
                         {0x800, 0},
                         {-1, -1},
                         2,
                         {rows_of(bb_88eu), rows_of(agc_88eu)}};
urtwn_table t_bb_92eu = {"rtl8192eu_bb_prog",
                         urtwn_layout::bb,
                         BB_HIGHEST,
                         {0x800, 0},
                         {-1, -1},
                         2,
                         {rows_of(bb_92eu), rows_of(agc_92eu)}};
urtwn_table t_rf_88cu = {"rtl8188cu_rf_prog", urtwn_layout::rf, 0, {}, {4, -1}, 1, {rows_of(rf_88cu)}};
urtwn_table t_rf_88ce = {"rtl8188ce_rf_prog", urtwn_layout::rf, 0, {}, {4, -1}, 1, {rows_of(rf_88ce)}};
urtwn_table t_rf_88ru = {"rtl8188ru_rf_prog", urtwn_layout::rf, 0, {}, {4, -1}, 1, {rows_of(rf_88ru)}};
urtwn_table t_rf_92ce = {
    "rtl8192ce_rf_prog", urtwn_layout::rf, 0, {}, {4, -1}, 2, {rows_of(rf1_92ce), rows_of(rf2_92ce)}};
urtwn_table t_rf_88eu = {"rtl8188eu_rf_prog", urtwn_layout::rf, 0, {}, {4, -1}, 1, {rows_of(rf_88eu)}};
urtwn_table t_rf_92eu = {
    "rtl8192eu_rf_prog", urtwn_layout::rf, 0, {}, {5, 4}, 2, {rows_of(rf1_92eu), rows_of(rf2_92eu)}};

urtwn_table* const all_tables[] = {&t_mac_92c, &t_mac_88e, &t_mac_92e, &t_bb_92cu, &t_bb_92ce, &t_bb_88cu,
                                   &t_bb_88ce, &t_bb_88ru, &t_bb_88eu, &t_bb_92eu, &t_rf_88cu, &t_rf_88ce,
                                   &t_rf_88ru, &t_rf_92ce, &t_rf_88eu, &t_rf_92eu};

void know(urtwn_rows& r, uint32_t row, uint32_t reg, uint32_t value)
{
    r.regs[row] = reg;
    r.values[row] = value;
    r.known[row] = true;
}

// The rows the chips' documentation gives.
void know_given_rows()
{
    know(t_mac_92c.rows[0], 0, 0x420, 0x80);
    know(t_mac_92c.rows[0], 85, 0x70b, 0x87);
    know(t_mac_88e.rows[0], 0, 0x026, 0x41);
    know(t_mac_92e.rows[0], 0, 0x011, 0xeb);
    know(t_bb_92cu.rows[0], 0, 0x024, 0x0011800d);
    know(t_bb_92cu.rows[0], 1, 0x028, 0x00ffdb83);
    know(t_bb_92cu.rows[0], 2, 0x800, 0x80040002);
}

constexpr bool is_wait(uint32_t reg) { return reg >= 0xf9 && reg <= 0xfe; }

// The sections a file of this table must have: (rows, columns, width) each.
struct section_shape {
    uint32_t rows;
    uint16_t columns, width;
};

unsigned shapes_of(const urtwn_table& t, section_shape* out)
{
    switch (t.layout) {
    case urtwn_layout::mac:
        out[0] = {t.rows[0].count, 2, 2};
        return 1;
    case urtwn_layout::bb:
        out[0] = {t.rows[0].count, 1, 2};
        out[1] = {t.rows[0].count, 1, 4};
        out[2] = {t.rows[1].count, 1, 4};
        return 3;
    case urtwn_layout::rf:
        for (unsigned c = 0; c < t.lists; c++) {
            out[2 * c] = {t.rows[c].count, 1, 1};
            out[2 * c + 1] = {t.rows[c].count, 1, 4};
        }
        return 2 * t.lists;
    }
    return 0;
}

// The (register, value) of row i of list `list` in the file.
std::pair<uint32_t, uint32_t> file_row(const urtwn_table& t, const firmware_table& f, unsigned list,
                                       uint32_t i)
{
    switch (t.layout) {
    case urtwn_layout::mac:
        return {firmware_table_value(f.sections[0], i, 0), firmware_table_value(f.sections[0], i, 1)};
    case urtwn_layout::bb:
        if (list == 1)
            return {0, firmware_table_value(f.sections[2], i, 0)};
        return {firmware_table_value(f.sections[0], i, 0), firmware_table_value(f.sections[1], i, 0)};
    case urtwn_layout::rf:
        return {firmware_table_value(f.sections[2 * list], i, 0),
                firmware_table_value(f.sections[2 * list + 1], i, 0)};
    }
    return {0, 0};
}

// Whether a file agrees with what is known of its table; null, or why not.
const char* check_table(const urtwn_table& t, const firmware_table& f)
{
    section_shape shapes[4];
    const unsigned n = shapes_of(t, shapes);
    if (f.count != n)
        return "not the table's sections";
    for (unsigned s = 0; s < n; s++)
        if (f.sections[s].rows != shapes[s].rows || f.sections[s].columns != shapes[s].columns ||
            f.sections[s].width != shapes[s].width)
            return "not the table's rows, columns and width";
    for (unsigned list = 0; list < t.lists; list++) {
        const urtwn_rows& r = t.rows[list];
        uint32_t highest = 0;
        int waits = 0;
        for (uint32_t i = 0; i < r.count; i++) {
            const auto [reg, value] = file_row(t, f, list, i);
            if (r.known[i] && ((r.regs && reg != r.regs[i]) || value != r.values[i]))
                return "a known row differs";
            highest = reg > highest ? reg : highest;
            waits += is_wait(reg);
        }
        if (t.layout == urtwn_layout::bb && list == 0) {
            if (highest != t.highest_reg)
                return "not the highest register";
            for (unsigned k = 0; k < 2; k++)
                if (t.first_reg[k] && file_row(t, f, 0, k).first != t.first_reg[k])
                    return "not the first registers";
        }
        if (t.layout == urtwn_layout::rf && t.waits[list] >= 0 && waits != t.waits[list])
            return "not the number of waits";
    }
    return nullptr;
}

constinit firmware_tables_once tables_once{};
firmware_absent absent; // under tables_once.lock

const urtwn_table& mac_table(const urtwn_softc* sc)
{
    if (sc->chip & urtwn_chip::chip_88e)
        return t_mac_88e;
    if (sc->chip & urtwn_chip::chip_92e)
        return t_mac_92e;
    return t_mac_92c;
}

const urtwn_table& bb_table(const urtwn_softc* sc)
{
    if (sc->chip & urtwn_chip::chip_88e)
        return t_bb_88eu;
    if (sc->chip & urtwn_chip::chip_92e)
        return t_bb_92eu;
    if (sc->chip & urtwn_chip::chip_92c)
        return sc->board_type == 2 ? t_bb_92ce : t_bb_92cu;
    return sc->board_type == 2 ? t_bb_88ce : sc->board_type == 1 ? t_bb_88ru : t_bb_88cu;
}

const urtwn_table& rf_table(const urtwn_softc* sc)
{
    if (sc->chip & urtwn_chip::chip_88e)
        return t_rf_88eu;
    if (sc->chip & urtwn_chip::chip_92e)
        return t_rf_92eu;
    if (sc->chip & urtwn_chip::chip_92c)
        return t_rf_92ce;
    return sc->board_type == 2 ? t_rf_88ce : sc->board_type == 1 ? t_rf_88ru : t_rf_88cu;
}

} // namespace

void urtwn_load_tables(const char* device)
{
    firmware_tables_read_once(tables_once, [device] {
        know_given_rows();
        firmware_absent_clear(&absent);
        for (urtwn_table* t : all_tables) {
            const auto check = [t](const firmware_table& f) { return check_table(*t, f); };
            const auto take = [t](const firmware_table& f) {
                for (unsigned list = 0; list < t->lists; list++) {
                    urtwn_rows& r = t->rows[list];
                    for (uint32_t i = 0; i < r.count; i++) {
                        const auto [reg, value] = file_row(*t, f, list, i);
                        if (r.regs)
                            r.regs[i] = reg;
                        r.values[i] = value;
                        r.known[i] = true;
                    }
                }
            };
            if (firmware_table_try("if_urtwn", device, t->name, check, take))
                continue;
            unsigned known = 0, all = 0;
            for (unsigned list = 0; list < t->lists; list++) {
                all += t->rows[list].count;
                for (uint32_t i = 0; i < t->rows[list].count; i++)
                    known += t->rows[list].known[i];
            }
            firmware_absent_add(&absent, t->name, known, all);
        }
        firmware_absent_print(&absent, device);
    });
}

// Registers

namespace {

constexpr uint16_t R92C_FPGA0_RFMOD = 0x0800, R92C_FPGA1_RFMOD = 0x0900, R92C_FPGA0_XA_HSSI_PARAM1 = 0x0820,
                   R92C_FPGA0_XA_HSSI_PARAM2 = 0x0824, R92C_FPGA0_XA_RFIFACEOE = 0x0860,
                   R92C_FPGA0_XAB_RFIFACESW = 0x0870, R92C_FPGA0_ANAPARAM2 = 0x0884,
                   R92C_HSPI_READBACK = 0x08b8, R92C_LSSI_READBACK = 0x08a0, R92C_OFDM0_AGCCORE1 = 0x0c50,
                   R92C_OFDM0_AGCRSSITABLE = 0x0c78, R92C_LSSI_PARAM = 0x0840, R92C_CCK0_AFESETTING = 0x0a04,
                   R92C_FPGA0_TXINFO = 0x0804, R92C_FPGA0_RFIFACESW = 0x0874, R92C_OFDM0_TRXPATHENA = 0x0c04,
                   R92C_OFDM0_TRMUXPAR = 0x0c08, R92C_OFDM0_RXIQEXTANTA = 0x0c70, R92C_OFDM1_LSTF = 0x0d03,
                   R92C_TXPAUSE = 0x0522, R92C_BCN_CTRL = 0x0550, R92C_BCN_CTRL1 = 0x0551,
                   R92C_GPIO_MUXCFG_16 = 0x0040, R92C_BWOPMODE = 0x0603, R92C_AFE_PLL_CTRL_1 = 0x0029,
                   R92C_SYS_FUNC_EN_16 = 0x0002, R92C_RF_CTRL_REG = 0x001f, R92C_LDOHCI12_CTRL = 0x0022,
                   R92C_AFE_XTAL_CTRL_1B = 0x0025, R92C_AFE_XTAL_CTRL_8 = 0x0024, R92C_SPS0_CTRL = 0x0015,
                   R92C_AFE_XTAL_CTRL_PA = 0x0016;
constexpr uint32_t HSSI_READ_EDGE = 0x80000000, HSSI_READ_ADDR_KEEP = 0x807fffff, HSSI_PI_MODE = 0x00000100;
constexpr unsigned HSSI_READ_ADDR_SHIFT = 23;
constexpr uint32_t RF_VALUE_MASK = 0xfffff;
constexpr unsigned RF_WAIT_MS = 50, BB_ROW_US = 1, RF_STEP_US = 50, RF_ROW_US = 5;

// EDCA.
constexpr uint16_t R92C_EDCA_VO_PARAM = 0x0500, R92C_EDCA_VI_PARAM = 0x0504, R92C_EDCA_BE_PARAM = 0x0508,
                   R92C_EDCA_BK_PARAM = 0x050c, R92C_SPEC_SIFS = 0x0428, R92C_MAC_SPEC_SIFS = 0x063a,
                   R92C_SIFS_CCK = 0x0514, R92C_SIFS_OFDM = 0x0516;
constexpr uint16_t R92C_SIFS_VALUE = 0x100a;

// Receive filter and the key table.
constexpr uint16_t R92C_RCR = 0x0608, R92C_MAR = 0x0620, R92C_RXFLTMAP0 = 0x06a0, R92C_RXFLTMAP1 = 0x06a2,
                   R92C_RXFLTMAP2 = 0x06a4, R92C_CAMCMD = 0x0670, R92C_CAMWRITE = 0x0674, R92C_MSR = 0x0102;
constexpr uint32_t R92C_RCR_VALUE = 0x7000600f;
constexpr uint32_t R92C_CAMCMD_POLLING = 0x80000000, R92C_CAMCMD_CLR = 0x40000000,
                   R92C_CAMCMD_WRITE = 0x00010000;
constexpr uint32_t R92C_CAM_VALID = 0x8000, R92C_CAM_ALGO_NONE_ID = 0x10;
constexpr unsigned R92C_CAM_ENTRIES = 32, R92C_CAM_WORDS = 8;
constexpr uint8_t R92C_MSR_KEEP = 0x0c;

void bb_set_bits(urtwn_softc* sc, uint16_t reg, uint32_t clear, uint32_t set)
{
    (void)urtwn_write_4(sc, reg, (urtwn_read_4(sc, reg) & ~clear) | set);
}

} // namespace

uint32_t urtwn_rf_read(urtwn_softc* sc, int chain, uint8_t addr)
{
    const uint16_t param = uint16_t(R92C_FPGA0_XA_HSSI_PARAM2 + 8 * chain);
    const uint32_t p0 = urtwn_read_4(sc, R92C_FPGA0_XA_HSSI_PARAM2);
    const uint32_t pc = chain != 0 ? urtwn_read_4(sc, param) : p0;
    (void)urtwn_write_4(sc, R92C_FPGA0_XA_HSSI_PARAM2, p0 & ~HSSI_READ_EDGE);
    urtwn_wait_ms(sc, 1);
    (void)urtwn_write_4(sc, param,
                        (pc & HSSI_READ_ADDR_KEEP) | uint32_t(addr) << HSSI_READ_ADDR_SHIFT | HSSI_READ_EDGE);
    urtwn_wait_ms(sc, 1);
    (void)urtwn_write_4(sc, R92C_FPGA0_XA_HSSI_PARAM2, p0 | HSSI_READ_EDGE);
    urtwn_wait_ms(sc, 1);
    const bool pi = urtwn_read_4(sc, uint16_t(R92C_FPGA0_XA_HSSI_PARAM1 + 8 * chain)) & HSSI_PI_MODE;
    const uint32_t v = urtwn_read_4(sc, uint16_t((pi ? R92C_HSPI_READBACK : R92C_LSSI_READBACK) + 4 * chain));
    return v & RF_VALUE_MASK;
}

void urtwn_mac_init(urtwn_softc* sc)
{
    const urtwn_rows& r = mac_table(sc).rows[0];
    for (uint32_t i = 0; i < r.count; i++)
        if (r.known[i])
            (void)urtwn_write_1(sc, uint16_t(r.regs[i]), uint8_t(r.values[i]));
}

void urtwn_bb_init(urtwn_softc* sc)
{
    const bool c92c = urtwn_is_92c_gen(sc);
    (void)urtwn_write_2(sc, R92C_SYS_FUNC_EN_16, urtwn_read_2(sc, R92C_SYS_FUNC_EN_16) | 0x2003);
    if (c92c) {
        (void)urtwn_write_1(sc, R92C_AFE_PLL_CTRL, 0x83);
        (void)urtwn_write_1(sc, R92C_AFE_PLL_CTRL_1, 0xdb);
    }
    (void)urtwn_write_1(sc, R92C_RF_CTRL_REG, 0x07);
    (void)urtwn_write_1(sc, R92C_SYS_FUNC_EN_16, 0x17);
    if (c92c) {
        (void)urtwn_write_1(sc, R92C_LDOHCI12_CTRL, 0x0f);
        (void)urtwn_write_1(sc, R92C_SPS0_CTRL, 0xe9);
        (void)urtwn_write_1(sc, R92C_AFE_XTAL_CTRL_1B, 0x80);
    }
    const urtwn_table& t = bb_table(sc);
    const urtwn_rows& prog = t.rows[0];
    for (uint32_t i = 0; i < prog.count; i++)
        if (prog.known[i]) {
            (void)urtwn_write_4(sc, uint16_t(prog.regs[i]), prog.values[i]);
            delay(BB_ROW_US);
        }
    if (sc->chip & urtwn_chip::chip_92c_1t2r) {
        bb_set_bits(sc, R92C_FPGA0_TXINFO, 0x00000003, 0x00000002);
        bb_set_bits(sc, 0x090c, 0x00300033, 0x00200022);
        bb_set_bits(sc, R92C_CCK0_AFESETTING, 0xff000000, 0x45000000);
        bb_set_bits(sc, R92C_OFDM0_TRXPATHENA, 0x000000ff, 0x00000023);
        bb_set_bits(sc, R92C_OFDM0_RXIQEXTANTA, 0x00000030, 0x00000010);
        for (uint16_t reg : {0x0e74, 0x0e78, 0x0e7c, 0x0e80, 0x0e88})
            bb_set_bits(sc, reg, 0x0c000000, 0x08000000);
    }
    const urtwn_rows& agc = t.rows[1];
    for (uint32_t i = 0; i < agc.count; i++)
        if (agc.known[i]) {
            (void)urtwn_write_4(sc, R92C_OFDM0_AGCRSSITABLE, agc.values[i]);
            delay(BB_ROW_US);
        }
    if (!c92c) {
        (void)urtwn_write_4(sc, R92C_OFDM0_AGCCORE1, 0x69553422);
        delay(BB_ROW_US);
        (void)urtwn_write_4(sc, R92C_OFDM0_AGCCORE1, 0x69553420);
        delay(BB_ROW_US);
    }
    constexpr uint32_t XTAL_KEEP = 0xff8007ff;
    constexpr unsigned ROM88E_XTAL = 0xb9;
    if (sc->chip & urtwn_chip::chip_88e) {
        const uint8_t b = sc->rom_88e[ROM88E_XTAL];
        const uint32_t x = b == 0xff ? 0x20 : b & 0x3f;
        (void)urtwn_write_4(sc, R92C_AFE_XTAL_CTRL_8,
                            (urtwn_read_4(sc, R92C_AFE_XTAL_CTRL_8) & XTAL_KEEP) | x << 11 | x << 17);
    } else if (sc->chip & urtwn_chip::chip_92e) {
        const uint8_t b = sc->rom_88e[ROM88E_XTAL];
        const uint32_t x = b == 0 ? 0x20 : b & 0x3f;
        (void)urtwn_write_4(sc, R92E_AFE_XTAL_CTRL_EXT,
                            (urtwn_read_4(sc, R92E_AFE_XTAL_CTRL_EXT) & XTAL_KEEP) | x << 11 | x << 17);
        (void)urtwn_write_4(sc, R92C_AFE_XTAL_CTRL_8, 0x000f81fb);
    } else if (urtwn_read_4(sc, R92C_FPGA0_XA_HSSI_PARAM2) & 0x200) {
        sc->urtwn_flags |= urtwn_flag::cck_hipwr;
    }
}

void urtwn_rf_init(urtwn_softc* sc)
{
    const urtwn_table& t = rf_table(sc);
    for (int c = 0; c < sc->rx_chains && c < int(t.lists); c++) {
        const uint16_t sw = uint16_t(R92C_FPGA0_XAB_RFIFACESW + 4 * (c / 2));
        const unsigned shift = 16 * (c % 2);
        const uint32_t saved = urtwn_read_4(sc, sw);
        const uint16_t oe = uint16_t(R92C_FPGA0_XA_RFIFACEOE + 4 * c);
        const uint16_t param = uint16_t(R92C_FPGA0_XA_HSSI_PARAM2 + 8 * c);
        (void)urtwn_write_4(sc, oe, urtwn_read_4(sc, oe) | 0x00100000);
        delay(RF_STEP_US);
        (void)urtwn_write_4(sc, oe, urtwn_read_4(sc, oe) | 0x00000010);
        delay(RF_STEP_US);
        (void)urtwn_write_4(sc, param, urtwn_read_4(sc, param) & ~0x400u);
        delay(RF_STEP_US);
        (void)urtwn_write_4(sc, param, urtwn_read_4(sc, param) & ~0x800u);
        delay(RF_STEP_US);
        const urtwn_rows& r = t.rows[c];
        for (uint32_t i = 0; i < r.count; i++) {
            if (!r.known[i])
                continue;
            if (is_wait(r.regs[i])) {
                urtwn_wait_ms(sc, RF_WAIT_MS);
                continue;
            }
            sc->rf_write(sc, c, uint8_t(r.regs[i]), r.values[i]);
            delay(RF_ROW_US);
        }
        const uint32_t half = 0xffffu << shift;
        (void)urtwn_write_4(sc, sw, (urtwn_read_4(sc, sw) & ~half) | (saved & half));
    }
    if ((sc->chip & (urtwn_chip::chip_umc_a_cut | urtwn_chip::chip_92c)) == urtwn_chip::chip_umc_a_cut) {
        sc->rf_write(sc, 0, 0x1a, 0x30255);
        sc->rf_write(sc, 0, 0x1b, 0x50a00);
    }
    sc->rf_chnlbw[0] = urtwn_rf_read(sc, 0, 0x18);
    sc->rf_chnlbw[1] = urtwn_rf_read(sc, 1, 0x18);
}

void urtwn_edca_init(urtwn_softc* sc)
{
    for (uint16_t reg : {R92C_SPEC_SIFS, R92C_MAC_SPEC_SIFS, R92C_SIFS_CCK, R92C_SIFS_OFDM})
        (void)urtwn_write_2(sc, reg, R92C_SIFS_VALUE);
    (void)urtwn_write_4(sc, R92C_EDCA_BE_PARAM, 0x005ea42b);
    (void)urtwn_write_4(sc, R92C_EDCA_BK_PARAM, 0x0000a44f);
    (void)urtwn_write_4(sc, R92C_EDCA_VI_PARAM, 0x005ea324);
    (void)urtwn_write_4(sc, R92C_EDCA_VO_PARAM, 0x002fa226);
}

void urtwn_wme_update_cb(urtwn_softc* sc, void*)
{
    ieee80211com* ic = &sc->ic;
    spl_guard net(IPL_NET);
    mutex_guard held(&sc->write_lock);
    const unsigned slot = (ic->ic_flags & IEEE80211_F_SHSLOT) ? 9 : 20;
    static constexpr struct {
        ieee80211_ac ac;
        uint16_t reg;
    } order[] = {{WME_AC_BE, R92C_EDCA_BE_PARAM},
                 {WME_AC_BK, R92C_EDCA_BK_PARAM},
                 {WME_AC_VI, R92C_EDCA_VI_PARAM},
                 {WME_AC_VO, R92C_EDCA_VO_PARAM}};
    for (const auto& o : order) {
        const wmeParams& p = ic->ic_wme.wme_chanParams.cap_wmeParams[o.ac];
        const uint32_t v = ((p.wmep_aifsn * slot + 10) & 0xff) | uint32_t(p.wmep_logcwmin & 0xf) << 8 |
                           uint32_t(p.wmep_logcwmax & 0xf) << 12 | uint32_t(p.wmep_txopLimit) << 16;
        (void)urtwn_write_4(sc, o.reg, v);
    }
}

void urtwn_rxfilter_init(urtwn_softc* sc)
{
    (void)urtwn_write_4(sc, R92C_RCR, R92C_RCR_VALUE);
    (void)urtwn_write_4(sc, R92C_MAR, 0xffffffff);
    (void)urtwn_write_4(sc, R92C_MAR + 4, 0xffffffff);
    (void)urtwn_write_2(sc, R92C_RXFLTMAP0, 0xffff);
    (void)urtwn_write_2(sc, R92C_RXFLTMAP1, 0x0000);
    (void)urtwn_write_2(sc, R92C_RXFLTMAP2, 0xffff);
}

void urtwn_cam_init(urtwn_softc* sc)
{
    if (sc->chip & urtwn_chip::chip_92e)
        return;
    const auto entry_word0 = [](uint32_t e) { return (e & 3) | R92C_CAM_ALGO_NONE_ID | R92C_CAM_VALID; };
    for (uint32_t e = 0; e < R92C_CAM_ENTRIES; e++) {
        (void)urtwn_write_4(sc, R92C_CAMWRITE, entry_word0(e));
        (void)urtwn_write_4(sc, R92C_CAMCMD, R92C_CAMCMD_POLLING | R92C_CAMCMD_WRITE | e << 3);
    }
    for (uint32_t e = 0; e < R92C_CAM_ENTRIES; e++)
        for (uint32_t w = 0; w < R92C_CAM_WORDS; w++) {
            (void)urtwn_write_4(sc, R92C_CAMWRITE, w == 0 ? entry_word0(e) : 0);
            (void)urtwn_write_4(sc, R92C_CAMCMD, R92C_CAMCMD_POLLING | R92C_CAMCMD_WRITE | e << 3 | w);
        }
    (void)urtwn_write_4(sc, R92C_CAMCMD, R92C_CAMCMD_POLLING | R92C_CAMCMD_CLR);
}

void urtwn_set_nettype0_msr(urtwn_softc* sc, uint8_t type)
{
    (void)urtwn_write_1(sc, R92C_MSR, uint8_t((urtwn_read_1(sc, R92C_MSR) & R92C_MSR_KEEP) | type));
}

// Channels and transmit power

namespace {

constexpr unsigned RATES = 28, CCK_RATES = 4, OFDM_FIRST = 4, MCS_FIRST = 12;
constexpr int POWER_MAX = 63;

// The maker's per-rate power tables, as the chips' documentation gives them.
constexpr uint8_t rtl8192cu_txagc[2][3][RATES] = {
    {{0, 0, 0, 0, 12, 12, 12, 10, 8, 6, 4, 2, 14, 13, 12, 10, 8, 6, 4, 2, 14, 13, 12, 10, 8, 6, 4, 2},
     {},
     {0, 0, 0, 0, 4, 4, 4, 4, 4, 2, 2, 0}},
    {{}, {}, {0, 0, 0, 0, 4, 4, 4, 4, 4, 2, 2, 0}},
};
constexpr uint8_t rtl8188ru_txagc[3][RATES] = {
    {0, 0, 0, 0, 8, 8, 8, 6, 6, 4, 4, 0, 8, 6, 6, 4, 4, 2, 2, 0, 8, 6, 6, 4, 4, 2, 2, 0}, {}, {}};
// The 88E's table holds zeros only: two row sets of six rows.
constexpr uint8_t rtl8188eu_txagc[2][6][RATES] = {};

// ROM offsets of the 92C generation's powers.
constexpr unsigned ROM92C_CCK = 0x5a, ROM92C_HT40_1S = 0x60, ROM92C_HT40_2S_DIFF = 0x66,
                   ROM92C_HT20_DIFF = 0x69, ROM92C_OFDM_DIFF = 0x6c, ROM92C_HT20_MAX = 0x72;

unsigned group_92c(unsigned chan) { return chan <= 3 ? 0 : chan <= 9 ? 1 : 2; }
unsigned group_88e(unsigned chan)
{
    return chan <= 2 ? 0 : chan <= 5 ? 1 : chan <= 8 ? 2 : chan <= 11 ? 3 : chan <= 13 ? 4 : 5;
}

// The table part of each rate's power by regulatory class.
void table_part(int* p, const uint8_t (*b)[RATES], uint8_t regulatory, unsigned group, int ht20_max)
{
    if (regulatory == 0)
        for (unsigned i = 0; i < CCK_RATES; i++)
            p[i] = b[0][i];
    for (unsigned i = OFDM_FIRST; i < RATES; i++) {
        switch (regulatory) {
        case 3:
            p[i] = ht20_max >= 0 && b[0][i] > ht20_max ? ht20_max : b[0][i];
            break;
        case 1:
            p[i] = b[group][i];
            break;
        case 2:
            break;
        default:
            p[i] = b[0][i];
        }
    }
}

void powers_92c(urtwn_softc* sc, int chain, unsigned chan, int* p)
{
    const uint8_t* rom = sc->rom_92c;
    const unsigned g = group_92c(chan), s = 4 * unsigned(chain);
    const auto nibble = [rom, s](unsigned at) { return int((rom[at] >> s) & 0xf); };
    const uint8_t(*b)[RATES] = (!(sc->chip & urtwn_chip::chip_92c) && sc->board_type == 1)
                                   ? rtl8188ru_txagc
                                   : rtl8192cu_txagc[chain];
    table_part(p, b, sc->regulatory, g, nibble(ROM92C_HT20_MAX + g));
    for (unsigned i = 0; i < CCK_RATES; i++)
        p[i] += rom[ROM92C_CCK + 3 * chain + g];
    int h = rom[ROM92C_HT40_1S + 3 * chain + g];
    if (sc->tx_chains > 1) {
        const int d = nibble(ROM92C_HT40_2S_DIFF + g);
        h = h > d ? h - d : 0;
    }
    for (unsigned i = OFDM_FIRST; i < MCS_FIRST; i++)
        p[i] += h + nibble(ROM92C_OFDM_DIFF + g);
    for (unsigned i = MCS_FIRST; i < RATES; i++)
        p[i] += h + nibble(ROM92C_HT20_DIFF + g);
}

void powers_88e(urtwn_softc* sc, int chain, unsigned chan, int* p)
{
    const unsigned g = group_88e(chan);
    table_part(p, rtl8188eu_txagc[chain], sc->regulatory, g, -1);
    for (unsigned i = 0; i < CCK_RATES; i++)
        p[i] += sc->cck_power[g];
    // Channel 14 has a CCK value of its own but shares the HT40 value of group 4.
    const int h = sc->ht40_power[g < 5 ? g : 4];
    for (unsigned i = OFDM_FIRST; i < MCS_FIRST; i++)
        p[i] += h + sc->ofdm_diff;
    for (unsigned i = MCS_FIRST; i < RATES; i++)
        p[i] += h + sc->bw20_diff;
}

uint32_t lanes(const int* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void write_powers(urtwn_softc* sc, int chain, const int* p)
{
    if (chain == 0) {
        bb_set_bits(sc, 0x0e08, 0x0000ff00, uint32_t(p[0]) << 8);
        bb_set_bits(sc, 0x086c, 0xffffff00,
                    uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    } else {
        bb_set_bits(sc, 0x0838, 0xffffff00,
                    uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24);
        bb_set_bits(sc, 0x086c, 0x000000ff, uint32_t(p[3]));
    }
    static constexpr uint16_t regs[2][6] = {{0x0e00, 0x0e04, 0x0e10, 0x0e14, 0x0e18, 0x0e1c},
                                            {0x0830, 0x0834, 0x083c, 0x0848, 0x084c, 0x0868}};
    for (unsigned k = 0; k < 6; k++)
        (void)urtwn_write_4(sc, regs[chain][k], lanes(p + OFDM_FIRST + 4 * k));
}

} // namespace

void urtwn_set_chan(urtwn_softc* sc, ieee80211_channel* c)
{
    const unsigned chan = ieee80211_chan2ieee(&sc->ic, c);
    for (int chain = 0; chain < sc->tx_chains && chain < 2; chain++) {
        int p[RATES] = {};
        if (urtwn_is_92c_gen(sc))
            powers_92c(sc, chain, chan, p);
        else
            powers_88e(sc, chain, chan, p);
        // Sums are signed, and kept to what a lane holds: a negative difference is no power, not full power.
        for (int& v : p)
            v = v < 0 ? 0 : v > POWER_MAX ? POWER_MAX : v;
        write_powers(sc, chain, p);
    }
    for (int chain = 0; chain < sc->rx_chains && chain < 2; chain++)
        sc->rf_write(sc, chain, 0x18, (sc->rf_chnlbw[chain] & ~0x3ffu) | (chan & 0x3ff));
    (void)urtwn_write_1(sc, R92C_BWOPMODE, urtwn_read_1(sc, R92C_BWOPMODE) | 0x04);
    bb_set_bits(sc, R92C_FPGA0_RFMOD, 1, 0);
    bb_set_bits(sc, R92C_FPGA1_RFMOD, 1, 0);
    if (urtwn_is_92c_gen(sc))
        bb_set_bits(sc, R92C_FPGA0_ANAPARAM2, 0, 0x400);
    sc->rf_write(sc, 0, 0x18, (sc->rf_chnlbw[0] & ~0xfffu) | chan | (urtwn_is_92c_gen(sc) ? 0x400u : 0xc00u));
}

// Calibrations

namespace {

constexpr uint16_t ADDA_REGS[16] = {0x085c, 0x0e6c, 0x0e70, 0x0e74, 0x0e78, 0x0e7c, 0x0e80, 0x0e84,
                                    0x0e88, 0x0e8c, 0x0ed0, 0x0ed4, 0x0ed8, 0x0edc, 0x0ee0, 0x0eec};
// The value each calibration pass writes to the ADDA registers: the number of the list's last register,
// as the chip's makers give it.
constexpr uint32_t ADDA_CALIB_VALUE = 0x00000eec;
constexpr unsigned LC_CALIB_MS = 100;

} // namespace

void urtwn_iq_calib(urtwn_softc* sc)
{
    uint32_t adda[16];
    const uint32_t c04 = urtwn_read_4(sc, R92C_OFDM0_TRXPATHENA), c08 = urtwn_read_4(sc, R92C_OFDM0_TRMUXPAR),
                   rf874 = urtwn_read_4(sc, R92C_FPGA0_RFIFACESW);
    for (unsigned k = 0; k < 16; k++)
        adda[k] = urtwn_read_4(sc, ADDA_REGS[k]);
    const uint8_t pause = urtwn_read_1(sc, R92C_TXPAUSE), bcn0 = urtwn_read_1(sc, R92C_BCN_CTRL),
                  bcn1 = urtwn_read_1(sc, R92C_BCN_CTRL1);
    const uint16_t mux = urtwn_read_2(sc, R92C_GPIO_MUXCFG_16);
    const bool pi_was_clear = !(urtwn_read_4(sc, R92C_FPGA0_XA_HSSI_PARAM1) & HSSI_PI_MODE);
    if (pi_was_clear) {
        bb_set_bits(sc, R92C_FPGA0_XA_HSSI_PARAM1, 0, HSSI_PI_MODE);
        bb_set_bits(sc, R92C_FPGA0_XA_HSSI_PARAM1 + 8, 0, HSSI_PI_MODE);
    }
    for (int pass = 0; pass < 2; pass++) {
        for (uint16_t reg : ADDA_REGS)
            (void)urtwn_write_4(sc, reg, ADDA_CALIB_VALUE);
        (void)urtwn_write_2(sc, R92C_CCK0_AFESETTING, urtwn_read_2(sc, R92C_CCK0_AFESETTING));
        (void)urtwn_write_2(sc, R92C_OFDM0_TRXPATHENA, 0x5600);
        (void)urtwn_write_2(sc, R92C_OFDM0_TRMUXPAR, 0x00e4);
        (void)urtwn_write_2(sc, R92C_FPGA0_RFIFACESW, 0x8200);
        (void)urtwn_write_4(sc, R92C_LSSI_PARAM, 0x00010000);
        if (sc->tx_chains > 1)
            (void)urtwn_write_4(sc, R92C_LSSI_PARAM + 4, 0x00010000);
        (void)urtwn_write_1(sc, R92C_TXPAUSE, 0xbf);
        (void)urtwn_write_1(sc, R92C_BCN_CTRL, bcn0 & 0xf7);
        (void)urtwn_write_1(sc, R92C_BCN_CTRL1, bcn1 & 0xf7);
        (void)urtwn_write_1(sc, R92C_GPIO_MUXCFG_16, uint8_t(mux & 0xdf));
        (void)urtwn_write_4(sc, 0x0b68, 0x00080000);
        if (sc->tx_chains > 1)
            (void)urtwn_write_4(sc, 0x0b6c, 0x00080000);
        (void)urtwn_write_4(sc, 0x0e28, 0x80800000);
        (void)urtwn_write_4(sc, 0x0e40, 0x01007c00);
        (void)urtwn_write_4(sc, 0x0e44, 0x01004800);
        (void)urtwn_write_4(sc, R92C_OFDM0_TRXPATHENA, c04);
        (void)urtwn_write_4(sc, R92C_FPGA0_RFIFACESW, rf874);
        (void)urtwn_write_4(sc, R92C_OFDM0_TRMUXPAR, c08);
        (void)urtwn_write_4(sc, 0x0e28, 0);
        (void)urtwn_write_4(sc, R92C_LSSI_PARAM, 0x00032ed3);
        if (sc->rx_chains > 1)
            (void)urtwn_write_4(sc, R92C_LSSI_PARAM + 4, 0x00032ed3);
    }
    if (pi_was_clear) {
        bb_set_bits(sc, R92C_FPGA0_XA_HSSI_PARAM1, HSSI_PI_MODE, 0);
        bb_set_bits(sc, R92C_FPGA0_XA_HSSI_PARAM1 + 8, HSSI_PI_MODE, 0);
    }
    for (unsigned k = 0; k < 16; k++)
        (void)urtwn_write_4(sc, ADDA_REGS[k], adda[k]);
    (void)urtwn_write_1(sc, R92C_TXPAUSE, pause);
    (void)urtwn_write_1(sc, R92C_BCN_CTRL, bcn0);
    (void)urtwn_write_1(sc, R92C_BCN_CTRL1, bcn1);
    (void)urtwn_write_4(sc, R92C_GPIO_MUXCFG_16, mux);
}

void urtwn_lc_calib(urtwn_softc* sc)
{
    const uint8_t t = urtwn_read_1(sc, R92C_OFDM1_LSTF);
    uint32_t a[2] = {};
    const int chains = sc->rx_chains < 2 ? sc->rx_chains : 2;
    if (t & 0x70) {
        (void)urtwn_write_1(sc, R92C_OFDM1_LSTF, t & 0x8f);
        for (int c = 0; c < chains; c++) {
            a[c] = urtwn_rf_read(sc, c, 0x00);
            sc->rf_write(sc, c, 0x00, (a[c] & ~0x70000u) | 0x10000);
        }
    } else {
        (void)urtwn_write_1(sc, R92C_TXPAUSE, 0xff);
    }
    sc->rf_write(sc, 0, 0x18, urtwn_rf_read(sc, 0, 0x18) | 0x8000);
    urtwn_wait_ms(sc, LC_CALIB_MS);
    if (t & 0x70) {
        (void)urtwn_write_1(sc, R92C_OFDM1_LSTF, t);
        for (int c = 0; c < chains; c++)
            sc->rf_write(sc, c, 0x00, a[c]);
    } else {
        (void)urtwn_write_1(sc, R92C_TXPAUSE, 0x00);
    }
}

void urtwn_thermal_calib(urtwn_softc* sc)
{
    const uint8_t m = (sc->chip & urtwn_chip::chip_92e) ? 0x42 : 0x24;
    if (sc->temp_state == 0) {
        sc->rf_write(sc, 0, m, 0x60);
        sc->temp_state = 1;
        return;
    }
    sc->temp_state = 0;
    const int t = int(urtwn_rf_read(sc, 0, m) & 0x1f);
    if (t == 0)
        return;
    if (sc->lc_temp == 0) {
        sc->lc_temp = t;
    } else if ((t > sc->lc_temp ? t - sc->lc_temp : sc->lc_temp - t) >= 2) {
        urtwn_lc_calib(sc);
        sc->lc_temp = t;
    }
}

void urtwn_pa_bias_init(urtwn_softc* sc)
{
    for (int c = 0; c < sc->rx_chains; c++) {
        if (sc->pa_setting & (1u << c))
            continue;
        for (uint32_t v : {0x0f406u, 0x4f406u, 0x8f406u, 0xcf406u})
            sc->rf_write(sc, c, 0x15, v);
    }
    if (!(sc->pa_setting & 0x10))
        (void)urtwn_write_1(sc, R92C_AFE_XTAL_CTRL_PA,
                            uint8_t((urtwn_read_1(sc, R92C_AFE_XTAL_CTRL_PA) & 0x0f) | 0x90));
}
