// The Am79C30 audio processor: initialisation, gains and switches, mixer controls, and the byte-by-byte
// sample path. The core writes the chip only in am7930_commit_settings(); the mixer controls change the
// levels in the record, and the framework commits after every mixer write.
#include "dev/am7930/am7930.h"
#include "arch/mips/intr.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sched/softint.h"
#include "lib/atomic.h"
#include "lib/string.h"

static constexpr uint8_t INIT_ACTIVE = 0x01, INIT_INTERRUPTS_OFF = 0x04;
static constexpr uint8_t MCR1_AP_TO_PP = 0x36, MCR3_AP_TO_BB = 0x43, MCR4_SAMPLE_INTERRUPT = 0x08;
static constexpr uint8_t PPCR1_SERIAL = 0x01;
static constexpr uint8_t MMR1_GAINS_ON = 0x4e, MMR2_LOUDSPEAKER = 0x02, MMR3_MUTE = 0x08;
static constexpr uint8_t IR_ANY = 0x1f;
static constexpr int DEFAULT_LEVEL = 128;

// Gain coefficients by level; the receive side goes on into the extra-gain table past 255.
static constexpr uint16_t gx_coeff[256] = {
    0x9008, 0x8e7c, 0x8e51, 0x8e45, 0x8d42, 0x8d3b, 0x8c36, 0x8c33, 0x8b32, 0x8b2a, 0x8b2b, 0x8b2c, 0x8b25,
    0x8b23, 0x8b22, 0x8b22, 0x9122, 0x8b1a, 0x8aa3, 0x8aa3, 0x8b1c, 0x8aa6, 0x912d, 0x912b, 0x8aab, 0x8b12,
    0x8aaa, 0x8ab2, 0x9132, 0x8ab4, 0x913c, 0x8abb, 0x9142, 0x9144, 0x9151, 0x8ad5, 0x8aeb, 0x8a79, 0x8a5a,
    0x8a4a, 0x8b03, 0x91c2, 0x91bb, 0x8a3f, 0x8a33, 0x91b2, 0x9212, 0x9213, 0x8a2c, 0x921d, 0x8a23, 0x921a,
    0x9222, 0x9223, 0x922d, 0x9231, 0x9234, 0x9242, 0x925b, 0x92dd, 0x92c1, 0x92b3, 0x92ab, 0x92a4, 0x92a2,
    0x932b, 0x9341, 0x93d3, 0x93b2, 0x93a2, 0x943c, 0x94b2, 0x953a, 0x9653, 0x9782, 0x9e21, 0x9d23, 0x9cd2,
    0x9c23, 0x9baa, 0x9bde, 0x9b33, 0x9b22, 0x9b1d, 0x9ab2, 0xa142, 0xa1e5, 0x9a3b, 0xa213, 0xa1a2, 0xa231,
    0xa2eb, 0xa313, 0xa334, 0xa421, 0xa54b, 0xada4, 0xac23, 0xab3b, 0xaaab, 0xaa5c, 0xb1a3, 0xb2ca, 0xb3bd,
    0xbe24, 0xbb2b, 0xba33, 0xc32b, 0xcb5a, 0xd2a2, 0xe31d, 0x0808, 0x72ba, 0x62c2, 0x5c32, 0x52db, 0x513e,
    0x4cce, 0x43b2, 0x4243, 0x41b4, 0x3b12, 0x3bc3, 0x3df2, 0x34bd, 0x3334, 0x32c2, 0x3224, 0x31aa, 0x2a7b,
    0x2aaa, 0x2b23, 0x2bba, 0x2c42, 0x2e23, 0x25bb, 0x242b, 0x240f, 0x231a, 0x22bb, 0x2241, 0x2223, 0x221f,
    0x1a33, 0x1a4a, 0x1acd, 0x2132, 0x1b1b, 0x1b2c, 0x1b62, 0x1c12, 0x1c32, 0x1d1b, 0x1e71, 0x16b1, 0x1522,
    0x1434, 0x1412, 0x1352, 0x1323, 0x1315, 0x12bc, 0x127a, 0x1235, 0x1226, 0x11a2, 0x1216, 0x0a2a, 0x11bc,
    0x11d1, 0x1163, 0x0ac2, 0x0ab2, 0x0aab, 0x0b1b, 0x0b23, 0x0b33, 0x0c0f, 0x0bb3, 0x0c1b, 0x0c3e, 0x0cb1,
    0x0d4c, 0x0ec1, 0x079a, 0x0614, 0x0521, 0x047c, 0x0422, 0x03b1, 0x03e3, 0x0333, 0x0322, 0x031c, 0x02aa,
    0x02ba, 0x02f2, 0x0242, 0x0232, 0x0227, 0x0222, 0x021b, 0x01ad, 0x0212, 0x01b2, 0x01bb, 0x01cb, 0x01f6,
    0x0152, 0x013a, 0x0133, 0x0131, 0x012c, 0x0123, 0x0122, 0x00a2, 0x011b, 0x011e, 0x0114, 0x00b1, 0x00aa,
    0x00b3, 0x00bd, 0x00ba, 0x00c5, 0x00d3, 0x00f3, 0x0062, 0x0051, 0x0042, 0x003b, 0x0033, 0x0032, 0x002a,
    0x002c, 0x0025, 0x0023, 0x0022, 0x001a, 0x0021, 0x001b, 0x001b, 0x001d, 0x0015, 0x0013, 0x0013, 0x0012,
    0x0012, 0x000a, 0x000a, 0x0011, 0x0011, 0x000b, 0x000b, 0x000c, 0x000e,
};
// Entry 0 goes out whenever the receive level stays within gx_coeff, so it has to remain the extra
// gain that belongs with the ordinary range.
static constexpr uint16_t ger_coeff[] = {
    0x431f, 0x331f, 0x40dd, 0x11dd, 0x440f, 0x411f, 0x311f, 0x5520, 0x10dd, 0x4211, 0x410f,
    0x111f, 0x600b, 0x00dd, 0x4210, 0x110f, 0x7200, 0x2110, 0x2200, 0x000b, 0x000f,
};
// Pins three landmarks: 138 is where the default play level 128 lands, 255 is the last ordinary
// gain, and 19 is the highest extra-gain index that a level can reach (255 * 277 >> 8 = 275, less
// 256).
static_assert(gx_coeff[138] == 0x231a && gx_coeff[255] == 0x000e && ger_coeff[19] == 0x000b);
static constexpr int RECEIVE_SPREAD = 277; // 256 + 21: 0-255 over both tables

// An indirect access takes two steps: the register code goes to CR, then the data passes through
// DR to whatever is selected. No other indirect access may come between them, or the data would
// land in the wrong register.
void am7930_iwrite(am7930_state* sc, uint8_t reg, uint8_t value)
{
    sc->glue->codec_dwrite(sc, AM7930_DREG_CR, reg);
    sc->glue->codec_dwrite(sc, AM7930_DREG_DR, value);
}

// One selection serves both data bytes, so 0x231a goes out as 0x1a and then 0x23.
void am7930_iwrite16(am7930_state* sc, uint8_t reg, uint16_t value)
{
    sc->glue->codec_dwrite(sc, AM7930_DREG_CR, reg);
    sc->glue->codec_dwrite(sc, AM7930_DREG_DR, uint8_t(value));
    sc->glue->codec_dwrite(sc, AM7930_DREG_DR, uint8_t(value >> 8));
}

// A read also writes CR, so it disturbs the selection just as a write does and needs the same
// exclusion.
uint8_t am7930_iread(am7930_state* sc, uint8_t reg)
{
    sc->glue->codec_dwrite(sc, AM7930_DREG_CR, reg);
    return sc->glue->codec_dread(sc, AM7930_DREG_DR);
}

// `glue` must be set before the call, since the register writes go through it. The mutexes exist
// only once this returns, so a handler that takes `intr_lock` has to be established afterwards, as
// bba_attach() does.
void am7930_init(am7930_state* sc, int mode)
{
    sc->rlevel = sc->plevel = DEFAULT_LEVEL;
    sc->mlevel = 0;
    sc->out_port = 0;
    sc->mic_mute = 0;
    sc->p_start = sc->p_end = sc->p_cur = sc->p_blkend = nullptr;
    sc->r_start = sc->r_end = sc->r_cur = sc->r_blkend = nullptr;
    sc->p_intr = sc->r_intr = nullptr;

    // MCR4 is cleared before INIT activates the chip, so the sample interrupt stays off while the
    // routing is set up. Byte mode enables it as its last step; DMA mode leaves it at 0.
    am7930_iwrite(sc, AM7930_IREG_MUX_MCR4, 0);
    am7930_iwrite(sc, AM7930_IREG_INIT, INIT_ACTIVE | INIT_INTERRUPTS_OFF);
    int level;
    if (mode == AM7930_MODE_DMA) {
        am7930_iwrite(sc, AM7930_IREG_PP_PPCR1, PPCR1_SERIAL);
        am7930_iwrite(sc, AM7930_IREG_MUX_MCR1, MCR1_AP_TO_PP);
        am7930_iwrite(sc, AM7930_IREG_MUX_MCR2, 0);
        am7930_iwrite(sc, AM7930_IREG_MUX_MCR3, 0);
        level = IPL_SCHED;
    } else {
        am7930_iwrite(sc, AM7930_IREG_MUX_MCR1, 0);
        am7930_iwrite(sc, AM7930_IREG_MUX_MCR2, 0);
        am7930_iwrite(sc, AM7930_IREG_MUX_MCR3, MCR3_AP_TO_BB);
        am7930_iwrite(sc, AM7930_IREG_MUX_MCR4, MCR4_SAMPLE_INTERRUPT);
        // In byte mode the lock is taken at interrupt time by am7930_swintr() alone, so the
        // soft-serial level is enough. am7930_hwintr() runs above that level and takes no lock; it
        // passes its news on through the done flags.
        level = IPL_SOFTSERIAL;
    }
    mutex_init(&sc->intr_lock, MUTEX_DEFAULT, level);
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_NONE);
    sc->si_cookie = softint_establish(SOFTINT_SERIAL, am7930_swintr, sc);
    if (!sc->si_cookie)
        device_printf(sc->dev, "cannot establish software interrupt\n");
}

// Works out every gain and switch afresh from the record, so repeating it gives the same result.
int am7930_commit_settings(void* hdl)
{
    auto* sc = static_cast<am7930_state*>(hdl);
    // The levels are uint8_t, so they cannot pass the end of the 256 entries and need no range
    // check.
    const uint16_t gx = gx_coeff[sc->rlevel], stg = gx_coeff[sc->mlevel];
    // Stretches the play level over both tables. 128 gives 35456 >> 8 = 138, an ordinary gain; 236
    // gives 255, the last of those; 237 gives 256, the first extra-gain step; 255 gives 275.
    const int level = (sc->plevel * RECEIVE_SPREAD) >> 8;
    uint16_t gr, ger;
    if (level < 256) {
        gr = gx_coeff[level];
        ger = ger_coeff[0];
    } else {
        // Past the first table the ordinary gain stays at its last entry and only the extra gain
        // goes on rising.
        gr = gx_coeff[255];
        ger = ger_coeff[level - 256];
    }
    // Held across the whole sequence, because each MMR update is a read, a change and a write, and
    // each of those is itself more than one access to the chip.
    mutex_guard held(sc->intr_lock);
    // Only the loudspeaker bit is changed; the rest of MMR2 is written back as it was read. MMR3
    // is treated the same way for the mute bit.
    uint8_t mmr2 = am7930_iread(sc, AM7930_IREG_MAP_MMR2);
    mmr2 = sc->out_port == 0 ? mmr2 | MMR2_LOUDSPEAKER : mmr2 & ~MMR2_LOUDSPEAKER;
    am7930_iwrite(sc, AM7930_IREG_MAP_MMR2, mmr2);
    uint8_t mmr3 = am7930_iread(sc, AM7930_IREG_MAP_MMR3);
    mmr3 = sc->mic_mute ? mmr3 | MMR3_MUTE : mmr3 & ~MMR3_MUTE;
    am7930_iwrite(sc, AM7930_IREG_MAP_MMR3, mmr3);
    am7930_iwrite(sc, AM7930_IREG_MAP_MMR1, MMR1_GAINS_ON);
    am7930_iwrite16(sc, AM7930_IREG_MAP_GX, gx);
    am7930_iwrite16(sc, AM7930_IREG_MAP_STG, stg);
    am7930_iwrite16(sc, AM7930_IREG_MAP_GR, gr);
    am7930_iwrite16(sc, AM7930_IREG_MAP_GER, ger);
    return 0;
}

// The mixer controls.
enum : int {
    // These values are both the indexes that programs pass and the positions in `controls`, so the
    // enum and the table must keep the same order. A new control that can be read or set also
    // needs a case in control_fits() and, if it holds a level, in value_of().
    AM7930_SPEAKER,
    AM7930_HEADPHONES,
    AM7930_OUTPUT_CLASS,
    AM7930_MONITOR,
    AM7930_OUTPUT,
    AM7930_MONITOR_CLASS,
    AM7930_MIC,
    AM7930_MIC_MUTE,
    AM7930_INPUT_CLASS,
    AM7930_RECORD_SOURCE,
    AM7930_RECORD_CLASS,
    AM7930_CONTROLS,
};
static constexpr int OUTPUT_SPEAKER = 0, OUTPUT_HEADPHONES = 1;

// Speaker and headphones share the one play level, so setting either changes what both report. The
// port functions dereference the result without a check: control_fits() lets only the four level
// controls through to their default case.
static uint8_t* value_of(am7930_state* sc, int index)
{
    switch (index) {
    case AM7930_SPEAKER:
    case AM7930_HEADPHONES:
        return &sc->plevel;
    case AM7930_MONITOR:
        return &sc->mlevel;
    case AM7930_MIC:
        return &sc->rlevel;
    default:
        return nullptr;
    }
}

// Checks a control against its kind; null for an unknown index.
static bool control_fits(const mixer_control* control)
{
    switch (control->dev) {
    case AM7930_RECORD_SOURCE:
    case AM7930_OUTPUT:
    case AM7930_MIC_MUTE:
        return control->type == MIXER_ENUM;
    case AM7930_SPEAKER:
    case AM7930_HEADPHONES:
    case AM7930_MONITOR:
    case AM7930_MIC:
        // `type` tells which member of `un` is in use, so it is tested before `num_channels` is
        // read. One channel is required because only level[0] is used.
        return control->type == MIXER_VALUE && control->un.value.num_channels == 1;
    default:
        return false;
    }
}

int am7930_set_port(void* hdl, mixer_control* control)
{
    auto* sc = static_cast<am7930_state*>(hdl);
    if (!control_fits(control))
        return EINVAL;
    switch (control->dev) {
    case AM7930_RECORD_SOURCE:
        // The microphone is the only source, so choosing it changes nothing. Its ordinal is the
        // control's own index, 6, the same value that `controls` lists for it.
        return control->un.ord == AM7930_MIC ? 0 : EINVAL;
    case AM7930_OUTPUT:
        if (control->un.ord != OUTPUT_SPEAKER && control->un.ord != OUTPUT_HEADPHONES)
            return EINVAL;
        // The check above comes before the narrowing, since an ordinal of 256 would otherwise
        // become 0 and select the speaker.
        sc->out_port = uint8_t(control->un.ord);
        return 0;
    case AM7930_MIC_MUTE:
        // Any non-zero ordinal is stored as 1, so am7930_get_port() reports one of the two
        // ordinals listed for the control.
        sc->mic_mute = control->un.ord != 0;
        return 0;
    default:
        *value_of(sc, control->dev) = control->un.value.level[0];
        return 0;
    }
}

// The caller fills in `dev`, `type` and, for a level, `num_channels`, because control_fits()
// checks them on a read as well; only the value is written back.
int am7930_get_port(void* hdl, mixer_control* control)
{
    auto* sc = static_cast<am7930_state*>(hdl);
    if (!control_fits(control))
        return EINVAL;
    switch (control->dev) {
    case AM7930_RECORD_SOURCE:
        control->un.ord = AM7930_MIC;
        return 0;
    case AM7930_OUTPUT:
        control->un.ord = sc->out_port;
        return 0;
    case AM7930_MIC_MUTE:
        control->un.ord = sc->mic_mute;
        return 0;
    default:
        control->un.value.level[0] = *value_of(sc, control->dev);
        return 0;
    }
}

// `next` and `prev` are indexes that tie related controls together: mic points on to its mute, and
// mute points back. A class entry carries its own index as `mixer_class`. ords[i] is the value of
// members[i], and the first null member ends the list.
struct control_entry {
    const char* label;
    int type;
    int mixer_class;
    int next, prev;
    const char* members[2];
    int ords[2];
};

static constexpr control_entry controls[AM7930_CONTROLS] = {
    {"speaker", MIXER_VALUE, AM7930_OUTPUT_CLASS, MIXER_NONE, MIXER_NONE, {}, {}},
    {"headphones", MIXER_VALUE, AM7930_OUTPUT_CLASS, MIXER_NONE, MIXER_NONE, {}, {}},
    {"outputs", MIXER_CLASS, AM7930_OUTPUT_CLASS, MIXER_NONE, MIXER_NONE, {}, {}},
    {"monitor", MIXER_VALUE, AM7930_MONITOR_CLASS, MIXER_NONE, MIXER_NONE, {}, {}},
    {"output",
     MIXER_ENUM,
     AM7930_MONITOR_CLASS,
     MIXER_NONE,
     MIXER_NONE,
     {"speaker", "headphones"},
     {OUTPUT_SPEAKER, OUTPUT_HEADPHONES}},
    {"monitor", MIXER_CLASS, AM7930_MONITOR_CLASS, MIXER_NONE, MIXER_NONE, {}, {}},
    {"mic", MIXER_VALUE, AM7930_INPUT_CLASS, AM7930_MIC_MUTE, MIXER_NONE, {}, {}},
    {"mute", MIXER_ENUM, AM7930_INPUT_CLASS, MIXER_NONE, AM7930_MIC, {"off", "on"}, {0, 1}},
    {"inputs", MIXER_CLASS, AM7930_INPUT_CLASS, MIXER_NONE, MIXER_NONE, {}, {}},
    {"source", MIXER_ENUM, AM7930_RECORD_CLASS, MIXER_NONE, MIXER_NONE, {"mic"}, {AM7930_MIC}},
    {"record", MIXER_CLASS, AM7930_RECORD_CLASS, MIXER_NONE, MIXER_NONE, {}, {}},
};

int am7930_query_devinfo(void* hdl, mixer_device_info* info)
{
    (void)hdl;
    // Indexes come from programs: a negative one must not reach the table.
    if (uint32_t(info->index) >= AM7930_CONTROLS)
        return ENXIO;
    const control_entry& entry = controls[info->index];
    // zero() wipes the index along with everything else, so it is kept aside and put back. The
    // clearing also starts `num_mem` at 0 for the loop below.
    const int index = info->index;
    zero(*info);
    info->index = index;
    strlcpy(info->label.name, entry.label, sizeof info->label.name);
    info->type = entry.type;
    info->mixer_class = entry.mixer_class;
    info->next = entry.next;
    info->prev = entry.prev;
    if (entry.type == MIXER_VALUE) {
        strlcpy(info->un.v.units, "volume", sizeof info->un.v.units);
        info->un.v.num_channels = 1;
    } else if (entry.type == MIXER_ENUM) {
        for (const char* member : entry.members) {
            if (!member)
                break;
            mixer_member& m = info->un.e.member[info->un.e.num_mem];
            strlcpy(m.name, member, sizeof m.name);
            // `num_mem` is both the slot being filled and the count, so it goes up only after the
            // name and value are in place: "on" fills member[1] with value 1 and leaves the count
            // at 2.
            m.value = entry.ords[info->un.e.num_mem++];
        }
    }
    return 0;
}

int am7930_get_props(void*) { return int(AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE | AUDIO_PROP_FULL_DUPLEX); }

void am7930_get_locks(void* hdl, mutex** intr, mutex** thread)
{
    auto* sc = static_cast<am7930_state*>(hdl);
    *intr = &sc->intr_lock;
    *thread = &sc->lock;
}

static constexpr audio_hw_format am7930_format = {
    .driver_data = 0,
    .mode = AUDIO_MODE_PLAY | AUDIO_MODE_RECORD,
    .encoding = AUDIO_ENCODING_ULAW,
    .precision = 8,
    .stride = 8,
    .channels = 1,
    .channel_mask = AUDIO_CHANNEL_MASK_MONO,
    .rate_count = 1,
    .rates = {8000},
    .priority = 0,
};

int am7930_query_format(void*, audio_hw_format_query* query)
{
    return audio_query_format(&am7930_format, 1, query);
}

// Only the directions named in `mode` get a filter. Playback converts to mu-law on its way to the
// chip, recording converts from it.
int am7930_set_format(void*, int mode, const audio_pcm_format*, const audio_pcm_format*,
                      audio_filter_reg* pfil, audio_filter_reg* rfil)
{
    if (mode & AUDIO_MODE_PLAY)
        *pfil = {.codec = audio_internal_to_mulaw, .context = nullptr};
    if (mode & AUDIO_MODE_RECORD)
        *rfil = {.codec = audio_mulaw_to_internal, .context = nullptr};
    return 0;
}

// The byte-by-byte path.

int am7930_trigger_output(void* hdl, void* start, void* end, int blksize, audio_callback intr, void* arg,
                          const audio_pcm_format*)
{
    auto* sc = static_cast<am7930_state*>(hdl);
    sc->p_intr = intr;
    sc->p_arg = arg;
    sc->p_start = sc->p_cur = static_cast<uint8_t*>(start);
    sc->p_end = static_cast<uint8_t*>(end);
    sc->p_blksize = blksize;
    sc->p_blkend = sc->p_start + blksize;
    // Both directions run off the same sample interrupt, so it needs turning on only when the
    // other one is not already running.
    if (!sc->r_intr)
        am7930_iwrite(sc, AM7930_IREG_INIT, INIT_ACTIVE);
    return 0;
}

int am7930_trigger_input(void* hdl, void* start, void* end, int blksize, audio_callback intr, void* arg,
                         const audio_pcm_format*)
{
    auto* sc = static_cast<am7930_state*>(hdl);
    sc->r_intr = intr;
    sc->r_arg = arg;
    sc->r_start = sc->r_cur = static_cast<uint8_t*>(start);
    sc->r_end = static_cast<uint8_t*>(end);
    sc->r_blksize = blksize;
    sc->r_blkend = sc->r_start + blksize;
    if (!sc->p_intr)
        am7930_iwrite(sc, AM7930_IREG_INIT, INIT_ACTIVE);
    return 0;
}

int am7930_halt_output(void* hdl)
{
    auto* sc = static_cast<am7930_state*>(hdl);
    // A null callback marks the direction as stopped: am7930_hwintr() no longer moves its bytes,
    // and am7930_swintr() drops a report that is still waiting.
    sc->p_intr = nullptr;
    // Recording may still depend on the sample interrupt, so it is masked only when the last
    // direction stops.
    if (!sc->r_intr)
        am7930_iwrite(sc, AM7930_IREG_INIT, INIT_ACTIVE | INIT_INTERRUPTS_OFF);
    return 0;
}

int am7930_halt_input(void* hdl)
{
    auto* sc = static_cast<am7930_state*>(hdl);
    sc->r_intr = nullptr;
    if (!sc->p_intr)
        am7930_iwrite(sc, AM7930_IREG_INIT, INIT_ACTIVE | INIT_INTERRUPTS_OFF);
    return 0;
}

// Moves the cursor one byte on; at the end of a block starts the next (wrapping at the ring's end) and says
// so.
static bool advance(uint8_t*& cur, uint8_t*& blkend, uint8_t* start, uint8_t* end, int blksize)
{
    if (++cur < blkend)
        return false;
    // In a 4096-byte ring with 1024-byte blocks, the first three block ends let the cursor run on;
    // the fourth equals `end` and sends it back to `start`. The ring must hold a whole number of
    // blocks, or the last one would run past `end` before the wrap.
    if (blkend >= end)
        cur = start;
    blkend = cur + blksize;
    return true;
}

int am7930_hwintr(void* hdl)
{
    auto* sc = static_cast<am7930_state*>(hdl);
    // Reading the register clears it, so it is read once and the copy is tested.
    const uint8_t ir = sc->glue->codec_dread(sc, AM7930_DREG_IR);
    if (!(ir & IR_ANY))
        return 0;
    if (sc->r_intr) {
        *sc->r_cur = sc->glue->codec_dread(sc, AM7930_DREG_BBRB);
        if (advance(sc->r_cur, sc->r_blkend, sc->r_start, sc->r_end, sc->r_blksize)) {
            // The flag goes up before the soft interrupt is scheduled, so am7930_swintr() finds it
            // however soon it runs.
            sc->r_done = 1;
            softint_schedule(sc->si_cookie);
        }
    }
    if (sc->p_intr) {
        sc->glue->codec_dwrite(sc, AM7930_DREG_BBTB, *sc->p_cur);
        if (advance(sc->p_cur, sc->p_blkend, sc->p_start, sc->p_end, sc->p_blksize)) {
            sc->p_done = 1;
            softint_schedule(sc->si_cookie);
        }
    }
    sc->intrcnt++;
    return 1;
}

void am7930_swintr(void* hdl)
{
    auto* sc = static_cast<am7930_state*>(hdl);
    mutex_guard held(sc->intr_lock);
    // The swap tests and clears the flag in one step, so a block that finishes at the same moment
    // is not lost between the two. It stands first in the condition so that the flag is cleared
    // even if the direction has been halted.
    if (atomic_cas(&sc->r_done, 1u, 0u) == 1 && sc->r_intr)
        sc->r_intr(sc->r_arg);
    if (atomic_cas(&sc->p_done, 1u, 0u) == 1 && sc->p_intr)
        sc->p_intr(sc->p_arg);
}
