/*
 * Programs the chip through short I2C transactions: a choice of modulation, input or audio becomes
 * a run of register writes, while status and signal quality come from single register reads.
 * write_reg and au8522_read_1 form the register bytes, and each register access takes and releases
 * the bus by itself, so other bus users may come in between the rows of a table.
 * au8522_set_modulation records its choice in the handle, and au8522_get_dtv_status and
 * au8522_get_snr pick their register and table by it, returning 0 until one is set. The handle
 * comes from au8522_open and must go back through au8522_close.
 */
#include "dev/i2c/au8522.h"

#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

namespace {

// Combined with the high byte of the register number to mark the direction of the access. Register
// numbers must stay below 0x4000, or their own bits would run into the prefix.
constexpr uint8_t WRITE_PREFIX = 0x80, READ_PREFIX = 0x40;
// The one intermediate frequency that has a register table, au8522_if_6mhz.
constexpr uint32_t IF_6MHZ = 6000000;

struct reg_write {
    uint16_t reg;
    uint8_t value;
    bool raw; // the two register bytes go out as they are, without the write prefix
};

// One step of a table that turns a raw reading into tenths of a decibel. `threshold` is an
// exclusive upper bound: the figure holds for readings below it and not below the previous row's
// threshold.
struct snr_pair {
    uint16_t threshold, figure;
};

// Rows are sent from first to last and the order counts: 0x0a4 is written 0x00 near the start and
// 0xca near the end, so the rows must not be sorted or merged by register.
constexpr reg_write au8522_modulation_qam64[] = {
    {0x0a3, 0x09, false}, {0x0a4, 0x00, false}, {0x081, 0xc4, false}, {0x0a5, 0x40, false},
    {0x0aa, 0x77, false}, {0x0ad, 0x77, false}, {0x0a6, 0x67, false}, {0x262, 0x20, false},
    {0x21c, 0x30, false}, {0x0b8, 0x3e, false}, {0x0b9, 0xf0, false}, {0x0ba, 0x01, false},
    {0x0bb, 0x18, false}, {0x0bc, 0x50, false}, {0x0bd, 0x00, false}, {0x0be, 0xea, false},
    {0x0bf, 0xef, false}, {0x0c0, 0xfc, false}, {0x0c1, 0xbd, false}, {0x0c2, 0x1f, false},
    {0x0c3, 0xfc, false}, {0x0c4, 0xdd, false}, {0x0c5, 0xaf, false}, {0x0c6, 0x00, false},
    {0x0c7, 0x38, false}, {0x0c8, 0x30, false}, {0x0c9, 0x05, false}, {0x0ca, 0x4a, false},
    {0x0cb, 0xd0, false}, {0x0cc, 0x01, false}, {0x0cd, 0xd9, false}, {0x0ce, 0x6f, false},
    {0x0cf, 0xf9, false}, {0x0d0, 0x70, false}, {0x0d1, 0xdf, false}, {0x0d2, 0xf7, false},
    {0x0d3, 0xc2, false}, {0x0d4, 0xdf, false}, {0x0d5, 0x02, false}, {0x0d6, 0x9a, false},
    {0x0d7, 0xd0, false}, {0x250, 0x0d, false}, {0x251, 0xcd, false}, {0x252, 0xe0, false},
    {0x253, 0x05, false}, {0x254, 0xa7, false}, {0x255, 0xff, false}, {0x256, 0xed, false},
    {0x257, 0x5b, false}, {0x258, 0xae, false}, {0x259, 0xe6, false}, {0x25a, 0x3d, false},
    {0x25b, 0x0f, false}, {0x25c, 0x0d, false}, {0x25d, 0xea, false}, {0x25e, 0xf2, false},
    {0x25f, 0x51, false}, {0x260, 0xf5, false}, {0x261, 0x06, false}, {0x21a, 0x00, false},
    {0x546, 0x40, false}, {0x210, 0xc7, false}, {0x211, 0xaa, false}, {0x212, 0xab, false},
    {0x213, 0x02, false}, {0x502, 0x00, false}, {0x121, 0x04, false}, {0x122, 0x04, false},
    {0x52e, 0x10, false}, {0x0a4, 0xca, false}, {0x0a7, 0x40, false}, {0x526, 0x01, false}};
// Has the same registers in the same order as the QAM-64 table and differs in four values, those
// of 0x210, 0x211, 0x212 and 0x502. A change to the common rows belongs in both tables.
constexpr reg_write au8522_modulation_qam256[] = {
    {0x0a3, 0x09, false}, {0x0a4, 0x00, false}, {0x081, 0xc4, false}, {0x0a5, 0x40, false},
    {0x0aa, 0x77, false}, {0x0ad, 0x77, false}, {0x0a6, 0x67, false}, {0x262, 0x20, false},
    {0x21c, 0x30, false}, {0x0b8, 0x3e, false}, {0x0b9, 0xf0, false}, {0x0ba, 0x01, false},
    {0x0bb, 0x18, false}, {0x0bc, 0x50, false}, {0x0bd, 0x00, false}, {0x0be, 0xea, false},
    {0x0bf, 0xef, false}, {0x0c0, 0xfc, false}, {0x0c1, 0xbd, false}, {0x0c2, 0x1f, false},
    {0x0c3, 0xfc, false}, {0x0c4, 0xdd, false}, {0x0c5, 0xaf, false}, {0x0c6, 0x00, false},
    {0x0c7, 0x38, false}, {0x0c8, 0x30, false}, {0x0c9, 0x05, false}, {0x0ca, 0x4a, false},
    {0x0cb, 0xd0, false}, {0x0cc, 0x01, false}, {0x0cd, 0xd9, false}, {0x0ce, 0x6f, false},
    {0x0cf, 0xf9, false}, {0x0d0, 0x70, false}, {0x0d1, 0xdf, false}, {0x0d2, 0xf7, false},
    {0x0d3, 0xc2, false}, {0x0d4, 0xdf, false}, {0x0d5, 0x02, false}, {0x0d6, 0x9a, false},
    {0x0d7, 0xd0, false}, {0x250, 0x0d, false}, {0x251, 0xcd, false}, {0x252, 0xe0, false},
    {0x253, 0x05, false}, {0x254, 0xa7, false}, {0x255, 0xff, false}, {0x256, 0xed, false},
    {0x257, 0x5b, false}, {0x258, 0xae, false}, {0x259, 0xe6, false}, {0x25a, 0x3d, false},
    {0x25b, 0x0f, false}, {0x25c, 0x0d, false}, {0x25d, 0xea, false}, {0x25e, 0xf2, false},
    {0x25f, 0x51, false}, {0x260, 0xf5, false}, {0x261, 0x06, false}, {0x21a, 0x00, false},
    {0x546, 0x40, false}, {0x210, 0x26, false}, {0x211, 0xf6, false}, {0x212, 0x84, false},
    {0x213, 0x02, false}, {0x502, 0x01, false}, {0x121, 0x04, false}, {0x122, 0x04, false},
    {0x52e, 0x10, false}, {0x0a4, 0xca, false}, {0x0a7, 0x40, false}, {0x526, 0x01, false}};
// Two rows are raw, as their register numbers already hold the complete first byte: 0xc092 goes
// out as 0xc0, 0x92. Here too 0x0a4 is written twice, so the order must be kept.
constexpr reg_write au8522_modulation_8vsb[] = {
    {0x090, 0x84, false}, {0xc092, 0x11, true}, {0xa005, 0x00, true}, {0x091, 0x80, false},
    {0x0a3, 0x0c, false}, {0x0a4, 0xe8, false}, {0x081, 0xc4, false}, {0x0a5, 0x40, false},
    {0x0a7, 0x40, false}, {0x0a6, 0x67, false}, {0x262, 0x20, false}, {0x21c, 0x30, false},
    {0x0d8, 0x1a, false}, {0x227, 0xa0, false}, {0x121, 0xff, false}, {0x0a8, 0xf0, false},
    {0x0a9, 0x05, false}, {0x0aa, 0x77, false}, {0x0ab, 0xf0, false}, {0x0ac, 0x05, false},
    {0x0ad, 0x77, false}, {0x0ae, 0x41, false}, {0x0af, 0x66, false}, {0x21b, 0xcc, false},
    {0x21d, 0x80, false}, {0x0a4, 0xe8, false}, {0x231, 0x13, false}};
// Thresholds must rise, because lookup stops at the first one above the reading. A reading of 49
// passes 48 and stops at 50, giving 239, or 23.9 dB; a reading below 15 gives 0.
constexpr snr_pair au8522_snr_qam64[] = {
    {15, 0},    {16, 290},  {17, 288},  {18, 286},  {19, 284},  {20, 282},  {21, 281},  {22, 279},
    {23, 277},  {24, 275},  {25, 273},  {26, 271},  {27, 269},  {28, 268},  {29, 266},  {30, 264},
    {31, 262},  {32, 260},  {33, 259},  {34, 258},  {35, 256},  {36, 255},  {37, 254},  {38, 252},
    {39, 251},  {40, 250},  {41, 249},  {42, 248},  {43, 246},  {44, 245},  {45, 244},  {46, 242},
    {47, 241},  {48, 240},  {50, 239},  {51, 238},  {53, 237},  {54, 236},  {56, 235},  {57, 234},
    {59, 233},  {60, 232},  {62, 231},  {63, 230},  {65, 229},  {67, 228},  {68, 227},  {70, 226},
    {71, 225},  {73, 224},  {74, 223},  {76, 222},  {78, 221},  {80, 220},  {82, 219},  {85, 218},
    {88, 217},  {90, 216},  {92, 215},  {93, 214},  {94, 212},  {95, 211},  {97, 210},  {99, 209},
    {101, 208}, {102, 207}, {104, 206}, {107, 205}, {111, 204}, {114, 203}, {118, 202}, {122, 201},
    {125, 200}, {128, 199}, {130, 198}, {132, 197}, {256, 190}};
// A higher reading means a poorer signal: 16 gives 400, or 40.0 dB, while 89 and above give 280.
// Readings below 16 give 0.
constexpr snr_pair au8522_snr_qam256[] = {
    {16, 0},   {17, 400}, {18, 398}, {19, 396}, {20, 394}, {21, 392}, {22, 390}, {23, 388},
    {24, 386}, {25, 384}, {26, 382}, {27, 380}, {28, 379}, {29, 378}, {30, 377}, {31, 376},
    {32, 375}, {33, 374}, {34, 373}, {35, 372}, {36, 371}, {37, 370}, {38, 362}, {39, 354},
    {40, 346}, {41, 338}, {42, 330}, {43, 328}, {44, 326}, {45, 324}, {46, 322}, {47, 320},
    {48, 319}, {49, 318}, {50, 317}, {51, 316}, {52, 315}, {53, 314}, {54, 313}, {55, 312},
    {56, 311}, {57, 310}, {58, 308}, {59, 306}, {60, 304}, {61, 302}, {62, 300}, {63, 298},
    {65, 295}, {68, 294}, {70, 293}, {73, 292}, {76, 291}, {78, 290}, {79, 289}, {81, 288},
    {82, 287}, {83, 286}, {84, 285}, {85, 284}, {86, 283}, {88, 282}, {89, 281}, {256, 280}};
// The thresholds leave gaps, and a reading inside one takes the next row up: 10 is past 9 and
// below 12, so it gives 200, or 20.0 dB.
constexpr snr_pair au8522_snr_8vsb[] = {{0, 270},  {2, 250},  {3, 240},  {5, 230},  {7, 220},  {9, 210},
                                        {12, 200}, {13, 195}, {15, 190}, {17, 185}, {19, 180}, {21, 175},
                                        {24, 170}, {27, 165}, {31, 160}, {32, 158}, {33, 156}, {36, 152},
                                        {37, 150}, {39, 148}, {40, 146}, {41, 144}, {43, 142}, {44, 140},
                                        {48, 135}, {50, 130}, {53, 125}, {56, 120}, {256, 115}};

constexpr reg_write au8522_if_6mhz[] = {{0x0b5, 0xfb, false}, {0x0b6, 0x8e, false}, {0x0b7, 0x39, false}};

enum : uint16_t {
    REG_MODULATION = 0x0a4,
    REG_GATE = 0x106,
    REG_QAM_STATUS = 0x541,
    REG_VSB_STATUS = 0x088,
    REG_QAM_SNR = 0x522,
    REG_VSB_SNR = 0x311,
    REG_ANALOG_STATUS = 0x000,
};
// VSB_LOCKED and ANALOG_LOCKED have two bits each, and both must be set, so they are compared for
// equality after masking; a plain nonzero test would accept half a lock.
constexpr uint8_t QAM_LOCKED = 0x80, QAM_SIGNAL = 0x20, VSB_LOCKED = 0x03, ANALOG_LOCKED = 0xa0;

// Scans from the lowest threshold up. Each table ends with 256, above what a uint8_t can hold, so
// a reading of 255 still finds a row; a new table needs the same last row.
template <size_t N>
uint32_t lookup(const snr_pair (&table)[N], uint8_t value)
{
    for (const snr_pair& p : table)
        if (p.threshold > value)
            return p.figure;
    return 0;
}

} // namespace

struct au8522 {
    // Used only to name the device in messages.
    device* parent;
    // Borrowed from the opener: au8522_close frees the handle and leaves the tag alone, so the tag
    // must outlive it.
    i2c_tag* i2c;
    i2c_addr addr;
    uint32_t if_freq;
    // The DTV_* value last set, or -1 before that, which matches no case in the status and quality
    // switches.
    int32_t modulation;
};

[[nodiscard]] static int send(au8522* au, const uint8_t* bytes, size_t n)
{
    TRY(iic_acquire_bus(au->i2c, 0));
    // The error is kept, not returned at once, so that the bus is released on failure as well.
    const int error = iic_exec(au->i2c, IIC_WRITE, au->addr, bytes, n, nullptr, 0, 0);
    iic_release_bus(au->i2c, 0);
    return error;
}

static int write_reg(au8522* au, const reg_write& w)
{
    // Register 0x106 with value 1 goes out as 0x81, 0x06, 0x01: the prefix 0x80 joins the high
    // byte 0x01. A raw row skips the prefix.
    const uint8_t bytes[3] = {uint8_t(w.raw ? w.reg >> 8 : WRITE_PREFIX | (w.reg >> 8)), uint8_t(w.reg),
                              w.value};
    return send(au, bytes, sizeof bytes);
}

static int write_1(au8522* au, uint16_t reg, uint8_t value) { return write_reg(au, {reg, value, false}); }

// Sends the register number, then reads one byte back. On failure the caller must not use
// `*value`, which may not have been written.
int au8522_read_1(au8522* au, uint16_t reg, uint8_t* value)
{
    // Register 0x541 becomes 0x45, 0x41.
    const uint8_t command[2] = {uint8_t(READ_PREFIX | (reg >> 8)), uint8_t(reg)};
    // The bus is held over both transfers; if it were released between them, another user could
    // address the chip and change which register the read returns.
    TRY(iic_acquire_bus(au->i2c, 0));
    int error = iic_exec(au->i2c, IIC_WRITE, au->addr, command, sizeof command, nullptr, 0, 0);
    if (!error)
        error = iic_exec(au->i2c, IIC_READ, au->addr, nullptr, 0, value, 1, 0);
    iic_release_bus(au->i2c, 0);
    return error;
}

// Sends every row even when an earlier one fails, and drops the errors, so callers cannot learn
// from it whether the chip took the table.
template <size_t N>
static void write_table(au8522* au, const reg_write (&table)[N])
{
    for (const reg_write& w : table)
        (void)write_reg(au, w);
}

au8522* au8522_open(device* parent, i2c_tag* tag, i2c_addr address, uint32_t if_freq)
{
    auto* au = kmem_new<au8522>();
    *au = {parent, tag, address, if_freq, -1};
    // These writes also show whether the chip answers. The second is skipped when the first fails,
    // and either failure frees the handle. On success the gate is left on.
    if (write_1(au, REG_MODULATION, 0x20) || write_1(au, REG_GATE, 1)) {
        kmem_delete(au);
        return nullptr;
    }
    return au;
}

void au8522_close(au8522* au) { kmem_delete(au); }

int au8522_enable(au8522* au, bool on)
{
    // Switching off takes one write; switching on takes two with a pause between them.
    if (!on)
        return write_1(au, REG_MODULATION, 0x10);
    (void)write_1(au, REG_MODULATION, 0x01);
    (void)kpause("au8522", false, max(int(mstohz(1)), 1), nullptr);
    // Follows a pause of at least one tick: a millisecond can round down to 0 ticks on a slow
    // clock, and max raises that to 1. Only this last write decides the result.
    return write_1(au, REG_MODULATION, 0x9d);
}

int au8522_set_gate(au8522* au, bool on) { return write_1(au, REG_GATE, on ? 1 : 0); }

int au8522_set_modulation(au8522* au, uint32_t modulation)
{
    switch (modulation) {
    case DTV_QAM_64:
        write_table(au, au8522_modulation_qam64);
        break;
    case DTV_QAM_256:
        write_table(au, au8522_modulation_qam256);
        break;
    case DTV_VSB_8:
        write_table(au, au8522_modulation_8vsb);
        break;
    default:
        // Leaves before any register is written, so the previous modulation stays in force and on
        // record.
        return EINVAL;
    }
    // Comes after the modulation table and touches registers that table does not set. Another
    // frequency is only logged: the modulation is still recorded and the call returns 0.
    if (au->if_freq == IF_6MHZ)
        write_table(au, au8522_if_6mhz);
    else
        aprint_error_dev(au->parent, "au8522: unsupported if freq %dHz\n", int(au->if_freq));
    au->modulation = int32_t(modulation);
    return 0;
}

uint32_t au8522_get_dtv_status(au8522* au)
{
    uint8_t v;
    switch (au->modulation) {
    case DTV_QAM_64:
    case DTV_QAM_256:
        // A failed read is reported as no status at all, the same answer as for a chip without a
        // signal.
        if (au8522_read_1(au, REG_QAM_STATUS, &v))
            return 0;
        // The two bits are judged apart, so a signal can show without a lock: 0x20 gives signal
        // and carrier only, and 0xa0 gives all five flags.
        return (v & QAM_LOCKED ? DTV_FE_HAS_VITERBI | DTV_FE_HAS_SYNC | DTV_FE_HAS_LOCK : 0) |
               (v & QAM_SIGNAL ? DTV_FE_HAS_SIGNAL | DTV_FE_HAS_CARRIER : 0);
    case DTV_VSB_8:
        if (au8522_read_1(au, REG_VSB_STATUS, &v))
            return 0;
        // All or nothing: a reading of 0x01 masks to 0x01, not 0x03, and gives 0.
        return (v & VSB_LOCKED) == VSB_LOCKED ? 0x1f : 0;
    default:
        return 0;
    }
}

// Reads the register of the recorded modulation and converts it with the matching table. A result
// of 0 can mean a failed read, no modulation set or, for QAM, a reading below the table's first
// threshold.
uint32_t au8522_get_snr(au8522* au)
{
    uint8_t v;
    switch (au->modulation) {
    case DTV_QAM_64:
        return au8522_read_1(au, REG_QAM_SNR, &v) ? 0 : lookup(au8522_snr_qam64, v);
    case DTV_QAM_256:
        return au8522_read_1(au, REG_QAM_SNR, &v) ? 0 : lookup(au8522_snr_qam256, v);
    case DTV_VSB_8:
        return au8522_read_1(au, REG_VSB_SNR, &v) ? 0 : lookup(au8522_snr_8vsb, v);
    default:
        return 0;
    }
}

// Does not depend on the recorded modulation. Both bits of ANALOG_LOCKED must be set, so 0x80
// alone gives 0, as does a failed read.
int au8522_get_signal(au8522* au)
{
    uint8_t v;
    if (au8522_read_1(au, REG_ANALOG_STATUS, &v))
        return 0;
    return (v & ANALOG_LOCKED) == ANALOG_LOCKED ? 1 : 0;
}

// Writes 0x20 to REG_MODULATION, sets up the video source, then the audio. Write errors are
// dropped throughout.
void au8522_set_input(au8522* au, int source, int audio)
{
    static constexpr reg_write composite_or_tuner_head[] = {
        {0x0a3, 0x12, false}, {0x082, 0x00, false}, {0x083, 0x0e, false}, {0x082, 0x10, false}};
    // The last row puts 0x9d in 0x0a4, the register set to 0x20 at the start of the call, and the
    // same value au8522_enable ends with. It must stay last, after the other video registers.
    static constexpr reg_write video_tail[] = {
        {0x010, 0x00, false}, {0x011, 0x00, false}, {0x012, 0x0f, false}, {0x0a4, 0x9d, false}};
    static constexpr reg_write svideo[] = {{0x0a3, 0x02, false}, {0x081, 0x23, false}, {0x083, 0x00, false},
                                           {0x010, 0x00, false}, {0x011, 0x04, false}, {0x012, 0x0f, false},
                                           {0x0a4, 0x9d, false}};
    static constexpr reg_write audio_off[] = {
        {0x0f2, 0x00, false}, {0x0f3, 0x00, false}, {0x0f4, 0x00, false}};
    // Leaves 0x0f4 at the 0x00 that audio_off wrote, whereas tuner_audio raises it to 0xff.
    static constexpr reg_write line_audio[] = {
        {0x101, 0x00, false}, {0x0f2, 0x7f, false}, {0x0f3, 0x7f, false}, {0x0f1, 0x40, false},
        {0x0a5, 0x04, false}, {0x606, 0x03, false}, {0x112, 0x02, false}, {0x0a4, 0x9d, false}};
    static constexpr reg_write tuner_audio[] = {
        {0x0a4, 0x9d, false}, {0x0f1, 0x82, false}, {0x0a5, 0x09, false}, {0x606, 0x03, false},
        {0x112, 0xc2, false}, {0x0f2, 0x7f, false}, {0x0f3, 0x7f, false}, {0x0f4, 0xff, false}};
    (void)write_1(au, REG_MODULATION, 0x20);
    // Composite and tuner differ only in the value of 0x081, which is written between the common
    // head and tail.
    if (source == AU8522_INPUT_COMPOSITE || source == AU8522_INPUT_TUNER) {
        write_table(au, composite_or_tuner_head);
        (void)write_1(au, 0x081, source == AU8522_INPUT_COMPOSITE ? 0xa2 : 0x28);
        write_table(au, video_tail);
    } else if (source == AU8522_INPUT_SVIDEO) {
        write_table(au, svideo);
    }
    if (audio == AU8522_AUDIO_UNCHANGED)
        return;
    // The levels go to zero before the source is switched. An audio value that is neither line nor
    // tuner therefore ends up silent.
    write_table(au, audio_off);
    if (audio == AU8522_AUDIO_LINE)
        write_table(au, line_audio);
    else if (audio == AU8522_AUDIO_TUNER)
        write_table(au, tuner_audio);
}

// Writes the same three level registers as the audio tables; on gives the levels of tuner_audio,
// 0x0f4 included, whatever audio source is selected.
void au8522_set_audio(au8522* au, bool on)
{
    const uint8_t level = on ? 0x7f : 0x00;
    (void)write_1(au, 0x0f2, level);
    (void)write_1(au, 0x0f3, level);
    (void)write_1(au, 0x0f4, on ? 0xff : 0x00);
}

// Loading and unloading need no work, as the driver keeps no global state; other module commands
// are refused.
static int au8522_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

// Names i2cexec as a requirement because the iic_* calls above live there.
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, au8522, "i2cexec", au8522_modcmd);
