// Realtek gigabit PHYs: the RTL8169S/8110S/8211 family and the RTL8251. Revisions differ in where the link,
// speed and duplex are read: register 26 from revision 6, register 17 for revisions 2 to 5, and for the
// oldest the MAC's own media status, which its read hook answers as register 108. Those oldest revisions
// also want a DSP patch after every reset and media change.
#include "dev/mii/mii.h"
#include "dev/mii/miivar.h"

#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "libprop/proplib.h"
#include "net/if.h"

namespace {

constexpr int RGEPHY_MATCH = 10;

constexpr uint32_t MII_OUI_xxREALTEK = 0x000732, MII_OUI_REALTEK = 0x00e04c;
constexpr uint32_t MII_MODEL_RTL8169S = 0x11, MII_MODEL_RTL8251 = 0x00;

constexpr int RGEPHY_MII_SSR = 17; // specific status, revisions 2 to 5
constexpr uint16_t RGEPHY_SSR_SPD_MASK = 0xc000;
constexpr uint16_t RGEPHY_SSR_S1000 = 0x8000, RGEPHY_SSR_S100 = 0x4000, RGEPHY_SSR_S10 = 0x0000;
constexpr uint16_t RGEPHY_SSR_FDX = 0x2000;
constexpr uint16_t RGEPHY_SSR_LINK = 0x0400;
constexpr uint16_t RGEPHY_SSR_ALDPS = 0x0008; // the RTL8211B's power saving
constexpr int RGEPHY_MII_21 = 21;
constexpr int RGEPHY_MII_CR = 24;            // revision 6 control
constexpr uint16_t RGEPHY_CR_CLEAR = 0x0204; // cleared at reset
constexpr int RGEPHY_MII_PHYSR = 26;         // status, from revision 6
constexpr uint16_t RGEPHY_PHYSR_SPD_MASK = 0x0030;
constexpr uint16_t RGEPHY_PHYSR_S1000 = 0x0020, RGEPHY_PHYSR_S100 = 0x0010, RGEPHY_PHYSR_S10 = 0x0000;
constexpr uint16_t RGEPHY_PHYSR_FDX = 0x0008;
constexpr uint16_t RGEPHY_PHYSR_LINK = 0x0004;
constexpr int RGEPHY_MII_28 = 28, RGEPHY_MII_30 = 30; // receive clock delay
constexpr int RGEPHY_MII_PAGE = 31;
constexpr int MII_MMDACR = 13, MII_MMDAADR = 14; // clause 45 registers, reached indirectly

// The MAC's gigabit media status, answered by its read hook.
constexpr int RGEPHY_MII_GMEDIASTAT = 108;
constexpr uint16_t RGEPHY_GMS_1000 = 0x10, RGEPHY_GMS_100 = 0x08, RGEPHY_GMS_10 = 0x04;
constexpr uint16_t RGEPHY_GMS_LINK = 0x02, RGEPHY_GMS_FDX = 0x01;

constexpr uint16_t RGEPHY_ANAR_DEFAULT = ANAR_TX_FD | ANAR_TX | ANAR_10_FD | ANAR_10 | ANAR_CSMA;
constexpr uint16_t RGEPHY_GTCR_DEFAULT = GTCR_ADV_1000TFDX | GTCR_ADV_1000THDX;
// Advertisement bits 5 to 8 are 10BASE-T half and full duplex, then 100BASE-TX half and full.
// 0xfe1f clears all four, 0xff5f the half-duplex bits 5 and 7, and 0xfebf the full-duplex bits 6
// and 8.
constexpr uint16_t RGEPHY_ANAR_KEEP = 0xfe1f; // all but the 10/100 abilities
constexpr uint16_t RGEPHY_ANAR_FDX = 0xff5f;  // without the half-duplex abilities
constexpr uint16_t RGEPHY_ANAR_HDX = 0xfebf;  // without the full-duplex abilities

// The revisions whose registers differ: the DSP revisions below 2, the specific status from 2, the
// RTL8211B's power saving at 3, the receive clock delay at 5, the status register from 6, and EEE from 4.
constexpr uint32_t RGEPHY_REV_SSR = 2, RGEPHY_REV_ALDPS = 3, RGEPHY_REV_EEE = 4, RGEPHY_REV_RX_DELAY = 5,
                   RGEPHY_REV_PHYSR = 6;
constexpr uint16_t RGEPHY_PAGE_BASE = 0, RGEPHY_PAGE_DSP = 1, RGEPHY_PAGE_EXT = 7;
// The DSP load: register 21 and the control register's values on the DSP page.
constexpr uint16_t RGEPHY_DSP_21 = 0x1000, RGEPHY_DSP_CR = 0x65c7;
constexpr int RGEPHY_DSP_COEFFICIENTS = 4, RGEPHY_DSP_LAST_REG = 3; // registers 3, 2, 1 and 0
constexpr unsigned RGEPHY_DSP_WAIT = 40;                            // us
// Without the MAC's receive clock delay the PHY adds its own, on the extension page.
constexpr uint16_t RGEPHY_RX_DELAY_30 = 0x00a4, RGEPHY_RX_DELAY_28 = 0xb591;
constexpr unsigned RGEPHY_RESET_WAIT = 1000, RGEPHY_EEE_WAIT = 10000; // us
// Clause 45 access: the device in the control register, then the register, then its data.
constexpr uint16_t MII_MMDACR_DEVAD_EEE = 0x0007, MII_MMDACR_DATA = 0x4000;
constexpr uint16_t MMD_EEE_ADV = 0x003c, MMD_EEE_ADV_NONE = 0x0000;
constexpr char RGEPHY_REV_LETTER_BASE = 'A' - 1; // revision 1 is the RTL8211A
constexpr int RGEPHY_LOOP_TRIES = 15000;         // 10 us apart
constexpr int RGEPHY_LOOP_MS = 150;              // each read may be a USB request of a millisecond or more

struct rgephy_softc {
    // It must stay the first member: rgephy_of() casts a mii_softc to the whole record, and
    // mii_phy_detach() and mii_phy_resume() read the device's private data as a mii_softc.
    mii_softc mii_sc;
    bool no_rx_delay;
};

constexpr mii_phydesc rgephys[] = {
    {MII_OUI_xxREALTEK, MII_MODEL_RTL8169S, "RTL8169S/8110S/8211 1000BASE-T media interface"},
    {MII_OUI_REALTEK, MII_MODEL_RTL8169S, "RTL8169S/8110S/8211 1000BASE-T media interface"},
    {MII_OUI_REALTEK, MII_MODEL_RTL8251, "RTL8251 1000BASE-T media interface"},
    {0, 0, nullptr},
};

rgephy_softc* rgephy_of(mii_softc* sc) { return reinterpret_cast<rgephy_softc*>(sc); }

// The revision alone does not decide: an RTL8251 with revision 0 or 1 gets neither the DSP load
// nor the power-down in rgephy_loop().
bool dsp_revision(const mii_softc* sc)
{
    return sc->mii_mpd_model != MII_MODEL_RTL8251 && sc->mii_mpd_rev < RGEPHY_REV_SSR;
}

void rgephy_set(mii_softc* sc, int reg, uint16_t bits)
{
    uint16_t value = 0;
    (void)mii_phy_read(sc, reg, &value);
    (void)mii_phy_write(sc, reg, value | bits);
}

void rgephy_clear(mii_softc* sc, int reg, uint16_t bits)
{
    uint16_t value = 0;
    (void)mii_phy_read(sc, reg, &value);
    (void)mii_phy_write(sc, reg, value & uint16_t(~bits));
}

// The DSP coefficients come in five groups of four, for registers 3, 2, 1 and 0; the top nibble of register 4
// selects each group after the first. Only the first group is known here: the rest are the maker's tuning
// for these revisions, which this system does not have, and half a patch is worse than none.
constexpr uint16_t RGEPHY_DSP_GROUP_SELECT = 0xf000;
constexpr uint16_t RGEPHY_DSP_LOAD = 0x0800;
struct rgephy_dsp_group {
    uint16_t select; // register 4's top nibble
    uint16_t coefficients[RGEPHY_DSP_COEFFICIENTS];
    bool known;
};
constexpr rgephy_dsp_group rgephy_dsp_groups[] = {
    {0x0000, {0x00a1, 0x0008, 0x1020, 0x1000}, true},
    {0x7000, {}, false},
    {0xa000, {}, false},
    {0xb000, {}, false},
    {0xf000, {}, false},
};

void rgephy_load_dspcode(mii_softc* sc)
{
    // The whole table is checked before the first register write, so a load is either complete or
    // not begun. If a group is unknown, the PHY's registers stay as they were.
    for (const rgephy_dsp_group& group : rgephy_dsp_groups)
        if (!group.known) {
            static bool told;
            if (!told) {
                printf("rgephy: no DSP coefficients for revision %d\n", int(sc->mii_mpd_rev));
                told = true;
            }
            return;
        }
    (void)mii_phy_write(sc, RGEPHY_MII_PAGE, RGEPHY_PAGE_DSP);
    (void)mii_phy_write(sc, RGEPHY_MII_21, RGEPHY_DSP_21);
    (void)mii_phy_write(sc, RGEPHY_MII_CR, RGEPHY_DSP_CR);
    rgephy_clear(sc, MII_ANAR, RGEPHY_DSP_LOAD);
    rgephy_clear(sc, MII_ANAR, RGEPHY_DSP_GROUP_SELECT);
    bool first = true;
    for (const rgephy_dsp_group& group : rgephy_dsp_groups) {
        if (!first)
            rgephy_set(sc, MII_ANAR, group.select);
        for (int i = 0; i < RGEPHY_DSP_COEFFICIENTS; i++)
            (void)mii_phy_write(sc, RGEPHY_DSP_LAST_REG - i, group.coefficients[i]);
        if (first) {
            rgephy_set(sc, MII_ANAR, RGEPHY_DSP_LOAD);
            rgephy_clear(sc, MII_ANAR, RGEPHY_DSP_LOAD);
            first = false;
        }
    }
    rgephy_set(sc, MII_ANAR, RGEPHY_DSP_LOAD);
    rgephy_clear(sc, MII_ANAR, RGEPHY_DSP_LOAD);
    (void)mii_phy_write(sc, RGEPHY_MII_PAGE, RGEPHY_PAGE_BASE);
    delay(RGEPHY_DSP_WAIT);
}

// The tests run from the highest revision down, since each asks only for a minimum: revision 6
// would also pass the RGEPHY_REV_SSR test and read the wrong register.
bool rgephy_linkup(mii_softc* sc)
{
    uint16_t value = 0;
    if (sc->mii_mpd_rev >= RGEPHY_REV_PHYSR) {
        (void)mii_phy_read(sc, RGEPHY_MII_PHYSR, &value);
        return value & RGEPHY_PHYSR_LINK;
    }
    if (sc->mii_mpd_rev >= RGEPHY_REV_SSR) {
        (void)mii_phy_read(sc, RGEPHY_MII_SSR, &value);
        return value & RGEPHY_SSR_LINK;
    }
    (void)mii_phy_read(sc, RGEPHY_MII_GMEDIASTAT, &value);
    return value & RGEPHY_GMS_LINK;
}

// Speed and duplex come from the register in which the PHY reports the resolved result, so unlike
// ukphy_status() this does not compare advertisements for them. BMSR serves only to tell whether
// negotiation is complete, so it is read once; the link comes from rgephy_linkup().
void rgephy_status(mii_softc* sc)
{
    mii_data* mii = sc->mii_pdata;
    mii->mii_media_status = IFM_AVALID;
    mii->mii_media_active = IFM_ETHER;
    if (rgephy_linkup(sc))
        mii->mii_media_status |= IFM_ACTIVE;
    uint16_t bmsr = 0, bmcr = 0;
    (void)mii_phy_read(sc, MII_BMSR, &bmsr);
    (void)mii_phy_read(sc, MII_BMCR, &bmcr);
    // Clearing the status also drops IFM_AVALID, so mii_phy_update() reports the link of an
    // isolated PHY as unknown, not as down.
    if (bmcr & BMCR_ISO) {
        mii->mii_media_active |= IFM_NONE;
        mii->mii_media_status = 0;
        return;
    }
    if (bmcr & BMCR_LOOP)
        mii->mii_media_active |= IFM_LOOP;
    if ((bmcr & BMCR_AUTOEN) && !(bmsr & BMSR_ACOMP)) {
        mii->mii_media_active |= IFM_NONE;
        return;
    }

    int speed;
    bool fdx;
    uint16_t value = 0;
    if (sc->mii_mpd_rev >= RGEPHY_REV_PHYSR) {
        (void)mii_phy_read(sc, RGEPHY_MII_PHYSR, &value);
        // A value of 0x002c gives 0x0020 under the mask, so 1000BASE-T, with 0x0008 for full
        // duplex and 0x0004 for link. A field of 0x0030 matches no speed and ends as IFM_NONE.
        uint16_t s = value & RGEPHY_PHYSR_SPD_MASK;
        speed = s == RGEPHY_PHYSR_S1000  ? IFM_1000_T
                : s == RGEPHY_PHYSR_S100 ? IFM_100_TX
                : s == RGEPHY_PHYSR_S10  ? IFM_10_T
                                         : IFM_NONE;
        fdx = value & RGEPHY_PHYSR_FDX;
    } else if (sc->mii_mpd_rev >= RGEPHY_REV_SSR) {
        (void)mii_phy_read(sc, RGEPHY_MII_SSR, &value);
        uint16_t s = value & RGEPHY_SSR_SPD_MASK;
        speed = s == RGEPHY_SSR_S1000  ? IFM_1000_T
                : s == RGEPHY_SSR_S100 ? IFM_100_TX
                : s == RGEPHY_SSR_S10  ? IFM_10_T
                                       : IFM_NONE;
        fdx = value & RGEPHY_SSR_FDX;
    } else {
        (void)mii_phy_read(sc, RGEPHY_MII_GMEDIASTAT, &value);
        speed = (value & RGEPHY_GMS_1000)  ? IFM_1000_T
                : (value & RGEPHY_GMS_100) ? IFM_100_TX
                : (value & RGEPHY_GMS_10)  ? IFM_10_T
                                           : IFM_NONE;
        fdx = value & RGEPHY_GMS_FDX;
    }
    mii->mii_media_active |= speed;
    if (fdx)
        mii->mii_media_active |= IFM_FDX | mii_phy_flowstatus(sc);
    else
        mii->mii_media_active |= IFM_HDX;
    if (speed == IFM_1000_T) {
        uint16_t gtsr = 0;
        (void)mii_phy_read(sc, MII_100T2SR, &gtsr);
        if (gtsr & GTSR_MS_RES)
            mii->mii_media_active |= IFM_ETH_MASTER;
    }
}

// Runs the common reset, then the steps for the revision at hand, then sets default advertisements
// and starts negotiation. Callers that want other advertisements must write them afterwards, as
// rgephy_mii_phy_auto() does. Only a failed EEE write is returned, and rgephy_reset() drops even
// that.
int rgephy_reset_chip(mii_softc* sc)
{
    mii_phy_reset(sc);
    delay(RGEPHY_RESET_WAIT);
    uint32_t rev = sc->mii_mpd_rev;
    if (dsp_revision(sc)) {
        rgephy_load_dspcode(sc);
    } else if (rev == RGEPHY_REV_ALDPS) {
        uint16_t ssr = 0;
        (void)mii_phy_read(sc, RGEPHY_MII_SSR, &ssr);
        if (ssr & RGEPHY_SSR_ALDPS)
            (void)mii_phy_write(sc, RGEPHY_MII_SSR, ssr & uint16_t(~RGEPHY_SSR_ALDPS));
    } else if (rev == RGEPHY_REV_RX_DELAY) {
        // Registers 28 and 30 are meant on the extension page here, so that page is selected
        // first. Page 0 must be restored at the end, or the standard register writes below would
        // go to the wrong page.
        if (rgephy_of(sc)->no_rx_delay) {
            (void)mii_phy_write(sc, RGEPHY_MII_PAGE, RGEPHY_PAGE_EXT);
            (void)mii_phy_write(sc, RGEPHY_MII_30, RGEPHY_RX_DELAY_30);
            (void)mii_phy_write(sc, RGEPHY_MII_28, RGEPHY_RX_DELAY_28);
            (void)mii_phy_write(sc, RGEPHY_MII_PAGE, RGEPHY_PAGE_BASE);
        }
    } else if (rev == RGEPHY_REV_PHYSR) {
        rgephy_clear(sc, RGEPHY_MII_CR, RGEPHY_CR_CLEAR);
    } else {
        (void)mii_phy_write(sc, RGEPHY_MII_PAGE, RGEPHY_PAGE_BASE);
        (void)mii_phy_write(sc, MII_MMDAADR, 0);
    }
    (void)mii_phy_write(sc, MII_ANAR, RGEPHY_ANAR_DEFAULT);
    (void)mii_phy_write(sc, MII_100T2CR, RGEPHY_GTCR_DEFAULT);
    (void)mii_phy_write(sc, MII_BMCR, BMCR_RESET | BMCR_AUTOEN | BMCR_STARTNEG);

    if (rev < RGEPHY_REV_EEE)
        return 0;
    // Energy Efficient Ethernet off: its advertisement, in device 7 register 0x3c.
    delay(RGEPHY_EEE_WAIT);
    // Register 13 decides what register 14 means. 0x0007 selects device 7 and makes the next write
    // the register number, 0x3c; 0x4007 then makes the following write the data, 0, which
    // advertises no EEE mode.
    static constexpr struct {
        int reg;
        uint16_t value;
    } eee_off[] = {{MII_MMDACR, MII_MMDACR_DEVAD_EEE},
                   {MII_MMDAADR, MMD_EEE_ADV},
                   {MII_MMDACR, MII_MMDACR_DATA | MII_MMDACR_DEVAD_EEE},
                   {MII_MMDAADR, MMD_EEE_ADV_NONE}};
    // Stops at the first failure because each write gives the next its meaning: after a lost step,
    // the final 0 could be taken as an address or land in another register.
    for (const auto& step : eee_off)
        if (int error = mii_phy_write(sc, step.reg, step.value); error != 0)
            return error;
    return 0;
}

void rgephy_reset(mii_softc* sc) { (void)rgephy_reset_chip(sc); }

// Waits for the link to drop, which the oldest revisions need powered down first.
void rgephy_loop(mii_softc* sc)
{
    if (dsp_revision(sc)) {
        (void)mii_phy_write(sc, MII_BMCR, BMCR_PDOWN);
        delay(1000);
    }
    // Both limits come to about 150 ms: 15000 tries of 10 us when reads are quick, the tick count
    // when they are slow. Ticks are rounded up, so hz 100 gives 15999 / 1000 = 15, and hz 64 gives
    // 10599 / 1000 = 10 for 9.6. If the link is still up by then, the caller goes on regardless.
    int until = getticks() + (RGEPHY_LOOP_MS * hz + 999) / 1000;
    for (int i = 0; i < RGEPHY_LOOP_TRIES && getticks() - until < 0; i++) {
        uint16_t bmsr = 0;
        (void)mii_phy_read(sc, MII_BMSR, &bmsr);
        if (!(bmsr & BMSR_LINK))
            break;
        delay(10);
    }
}

// The advertisement is written after rgephy_reset(), which puts defaults in the same registers,
// and BMCR last, so that negotiation starts from the final values. Unlike mii_phy_auto() this sets
// no MIIF_DOINGAUTO and arms no callout: a later tick or poll picks up the outcome. Clearing
// mii_ticks gives the PHY a full count to find a link.
int rgephy_mii_phy_auto(mii_softc* sc)
{
    sc->mii_ticks = 0;
    rgephy_loop(sc);
    rgephy_reset(sc);
    uint16_t anar =
        uint16_t(((sc->mii_capabilities >> BMSR_MEDIA_TO_ANAR_SHIFT) & ANAR_MEDIA_FROM_BMSR) | ANAR_CSMA);
    if (sc->mii_flags & MIIF_DOPAUSE)
        anar |= ANAR_PAUSE_BOTH;
    (void)mii_phy_write(sc, MII_ANAR, anar);
    delay(1000);
    (void)mii_phy_write(sc, MII_100T2CR, RGEPHY_GTCR_DEFAULT);
    delay(1000);
    (void)mii_phy_write(sc, MII_BMCR, BMCR_AUTOEN | BMCR_STARTNEG);
    delay(100);
    return EJUSTRETURN;
}

// A fixed speed: `speed` holds the BMCR speed bits, `anar` the advertisement with the speed's abilities.
void rgephy_set_fixed(mii_softc* sc, const ifmedia_entry* ife, uint16_t speed, uint16_t anar)
{
    rgephy_loop(sc);
    uint16_t gig;
    // For 100BASE-TX, an ANAR of 0x0001 arrives here as 0x0181, and full duplex masks it with
    // 0xff5f to 0x0101, a single ability. Negotiation stays on for 10 and 100 Mbit/s, so it is
    // this narrow offer that fixes the speed and duplex.
    if (ife->ifm_media & IFM_FDX) {
        gig = GTCR_ADV_1000TFDX;
        speed |= BMCR_FDX;
        anar &= RGEPHY_ANAR_FDX;
    } else {
        gig = GTCR_ADV_1000THDX;
        anar &= RGEPHY_ANAR_HDX;
    }
    if (IFM_SUBTYPE(ife->ifm_media) == IFM_1000_T) {
        // Master and slave are set by hand: IFF_LINK0 on the interface makes this end the master,
        // and without it the slave. Two ends set by hand to the same role get no link.
        gig |= GTCR_MAN_MS;
        if (sc->mii_pdata->mii_ifp->if_flags & IFF_LINK0)
            gig |= GTCR_ADV_MS;
        (void)mii_phy_write(sc, MII_100T2CR, gig);
    } else {
        (void)mii_phy_write(sc, MII_100T2CR, 0);
        (void)mii_phy_write(sc, MII_ANAR, anar);
    }
    (void)mii_phy_write(sc, MII_BMCR, speed | BMCR_AUTOEN | BMCR_STARTNEG);
}

// Commands that break out of the switch end in a status read and mii_phy_update(), while those
// that return leave the bus's shared status alone. With no current medium the PHY counts as not
// selected.
int rgephy_service(mii_softc* sc, mii_data* mii, int command)
{
    const ifmedia_entry* ife = mii->mii_media.ifm_cur;
    bool selected = ife != nullptr && IFM_INST(ife->ifm_media) == sc->mii_inst;
    bool up = mii->mii_ifp->if_flags & IFF_UP;
    switch (command) {
    case MII_POLLSTAT:
        if (!selected)
            return 0;
        break;
    case MII_MEDIACHG: {
        // The PHY is taken off the MII lines, and its status is not read, as that would overwrite
        // the selected PHY's in mii_data.
        if (!selected) {
            rgephy_set(sc, MII_BMCR, BMCR_ISO);
            return 0;
        }
        // With the interface down no register is changed, but the report at the end is still made,
        // since mii_phy_update() does not skip MII_MEDIACHG.
        if (!up)
            break;
        rgephy_reset(sc);
        uint16_t anar = 0;
        (void)mii_phy_read(sc, MII_ANAR, &anar);
        anar &= RGEPHY_ANAR_KEEP;
        switch (IFM_SUBTYPE(ife->ifm_media)) {
        case IFM_AUTO:
            (void)rgephy_mii_phy_auto(sc);
            break;
        case IFM_NONE:
            (void)mii_phy_write(sc, MII_BMCR, BMCR_ISO | BMCR_PDOWN);
            break;
        case IFM_10_T:
            rgephy_set_fixed(sc, ife, BMCR_S10, anar | ANAR_10_FD | ANAR_10);
            break;
        case IFM_100_TX:
            rgephy_set_fixed(sc, ife, BMCR_S100, anar | ANAR_TX_FD | ANAR_TX);
            break;
        case IFM_1000_T:
            rgephy_set_fixed(sc, ife, BMCR_S1000, anar);
            break;
        default:
            return EINVAL;
        }
        break;
    }
    case MII_TICK: {
        if (!selected || !up)
            return 0;
        int subtype = IFM_SUBTYPE(ife->ifm_media);
        if ((subtype != IFM_AUTO && subtype != IFM_1000_T) || rgephy_linkup(sc)) {
            sc->mii_ticks = 0;
            break;
        }
        // With mii_anegticks at 10, the first missed tick counts 1 and reports the loss, ticks 2
        // to 10 return without a status read, and the eleventh negotiates afresh. That clears the
        // count, and the cycle starts again.
        if (++sc->mii_ticks == 1)
            break;
        if (sc->mii_ticks <= sc->mii_anegticks)
            return 0;
        (void)rgephy_mii_phy_auto(sc);
        break;
    }
    default:
        break;
    }

    mii_phy_status(sc);
    // This comparison must come after mii_phy_status(), which fetches the new values, and before
    // mii_phy_update(), which copies them into sc and so would hide the change.
    if (dsp_revision(sc) && (command == MII_MEDIACHG || sc->mii_media_active != mii->mii_media_active ||
                             sc->mii_media_status != mii->mii_media_status))
        rgephy_load_dspcode(sc);
    mii_phy_update(sc, command);
    return 0;
}

constexpr mii_phy_funcs rgephy_funcs = {
    .pf_service = rgephy_service,
    .pf_status = rgephy_status,
    .pf_reset = rgephy_reset,
};

int rgephy_match(device_t, cfdata*, void* aux)
{
    return mii_phy_match(static_cast<mii_attach_args*>(aux), rgephys) != nullptr ? RGEPHY_MATCH : 0;
}

void rgephy_attach(device_t, device_t self, void* aux)
{
    auto* rsc = device_private<rgephy_softc>(self);
    mii_softc* sc = &rsc->mii_sc;
    auto* ma = static_cast<mii_attach_args*>(aux);
    // Not null here, since rgephy_match() found the same identifiers in the same table.
    const mii_phydesc* mpd = mii_phy_match(ma, rgephys);
    uint32_t rev = MII_REV(ma->mii_id2);
    if (MII_MODEL(ma->mii_id2) == MII_MODEL_RTL8169S) {
        aprint_normal(": RTL8211");
        // Revision 1 prints A and revision 6 prints F; revision 0 has no letter and would come out
        // as '@'.
        if (rev != 0)
            aprint_normal("%c", char(RGEPHY_REV_LETTER_BASE + char(rev)));
        aprint_normal(" 1000BASE-T media interface\n");
    } else {
        aprint_normal(": %s, rev. %d\n", mpd->mpd_name, int(rev));
    }
    aprint_naive(": Media interface\n");

    bool no_rx_delay = false;
    if (prop_dictionary* props = device_properties(self); props != nullptr)
        (void)prop_dictionary_get_bool(props, "no-rx-delay", &no_rx_delay);
    // Must be set before mii_phy_attach_common(), whose reset reads it for revision 5. Without the
    // property it is false, and the PHY's delay registers are not written.
    rsc->no_rx_delay = no_rx_delay;

    mii_phy_attach_common(sc, self, ma, &rgephy_funcs, 0);
    // Added whatever the BMSR and the MAC's mask say, and before mii_phy_add_media(), which lists
    // the auto medium only when this bit is set.
    sc->mii_capabilities |= BMSR_ANEG;
    mii_phy_add_media(sc);
}

} // namespace

// The private size must be that of the whole record, not of mii_softc, or no_rx_delay would lie
// beyond the allocation.
constinit cfattach rgephy_ca = {
    .name = "rgephy",
    .private_size = sizeof(rgephy_softc),
    .match = rgephy_match,
    .attach = rgephy_attach,
    .detach = mii_phy_detach,
    .activate = mii_phy_activate,
};
