// Routines shared by the PHY drivers: the media list from a PHY's abilities, fixed media and clause 28
// autonegotiation, the once-a-second link check, reset, the resolution of the negotiated media and of flow
// control, and the report of a change to the interface. Everything here runs with the media lock held,
// but for the media list, which is built at attach.
#include "dev/mii/mii.h"
#include "dev/mii/miivar.h"

#include "abi/errno.h"
#include "abi/if.h"
#include "arch/mips/cpu.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/sync/sleepq.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "net/if.h"
#include "net/if_ether.h"

// A media entry's ifm_data indexes this table, so the rows must keep the order of the MII_MEDIA_*
// constants: 5, MII_MEDIA_100_TX_FDX, picks BMCR_S100 | BMCR_FDX with ANAR_TX_FD. Row 0 only
// isolates the PHY.
constinit const mii_media mii_media_table[MII_NMEDIA] = {
    {BMCR_ISO, ANAR_CSMA, 0},
    {BMCR_S10, ANAR_CSMA | ANAR_10, 0},
    {BMCR_S10 | BMCR_FDX, ANAR_CSMA | ANAR_10_FD, 0},
    {BMCR_S100, ANAR_CSMA | ANAR_T4, 0},
    {BMCR_S100, ANAR_CSMA | ANAR_TX, 0},
    {BMCR_S100 | BMCR_FDX, ANAR_CSMA | ANAR_TX_FD, 0},
    {BMCR_S1000, ANAR_CSMA, 0},
    {BMCR_S1000 | BMCR_FDX, ANAR_CSMA, 0},
    {BMCR_S1000, ANAR_CSMA, GTCR_ADV_1000THDX},
    {BMCR_S1000, ANAR_CSMA, GTCR_ADV_1000TFDX},
};

namespace {

constexpr int MII_RESET_TRIES = 500; // 1 ms apart
constexpr int IFM_FLOW_BOTH = IFM_FLOW | IFM_ETH_TXPAUSE | IFM_ETH_RXPAUSE;

mutex* media_lock(mii_softc* sc) { return sc->mii_pdata->mii_media.ifm_lock; }

// The instance fills the top bits, so two PHYs on one bus can offer the same subtype and still be
// told apart; instance 1 sets bit 28.
int media_word(int subtype, int options, int instance)
{
    return IFM_ETHER | subtype | options | (instance << IFM_ISHIFT);
}

bool has_1000t(const mii_softc* sc)
{
    return (sc->mii_flags & MIIF_HAVE_GTCR) && (sc->mii_extcapabilities & EXTSR_1000T);
}

// A PHY with 1000BASE-T offers symmetric and asymmetric pause, the others symmetric alone, so for
// those mii_phy_flowstatus() resolves to both directions or to none.
uint16_t pause_bits(const mii_softc* sc) { return has_1000t(sc) ? ANAR_PAUSE_BOTH : ANAR_PAUSE; }

// Both reads: the link bit latches low until read.
uint16_t read_bmsr_twice(mii_softc* sc)
{
    uint16_t bmsr = 0;
    (void)mii_phy_read(sc, MII_BMSR, &bmsr);
    (void)mii_phy_read(sc, MII_BMSR, &bmsr);
    return bmsr;
}

} // namespace

int mii_phy_read(mii_softc* sc, int reg, uint16_t* value)
{
    return sc->mii_pdata->mii_readreg(device_parent(sc->mii_dev), sc->mii_phy, reg, value);
}

int mii_phy_write(mii_softc* sc, int reg, uint16_t value)
{
    return sc->mii_pdata->mii_writereg(device_parent(sc->mii_dev), sc->mii_phy, reg, value);
}

// Each ability bit becomes a media entry whose data is its row in mii_media_table. The later paths
// depend on what is set on the way: mii_anegticks, MIIF_IS_1000X or MIIF_HAVE_GTCR, and the
// options allowed by ifm_mask. It must therefore run before the PHY is ticked or given a medium.
void mii_phy_add_media(mii_softc* sc)
{
    mii_data* mii = sc->mii_pdata;
    ifmedia* ifm = &mii->mii_media;
    const char* separator = "";
    bool full_duplex = false;
    auto add = [&](int subtype, int options, unsigned data, const char* name) {
        ifmedia_add(ifm, media_word(subtype, options, sc->mii_inst), data, nullptr);
        if (name != nullptr) {
            aprint_normal("%s%s", separator, name);
            separator = ", ";
        }
        full_duplex |= (options & IFM_FDX) != 0;
    };

    aprint_normal("%s: ", device_xname(sc->mii_dev));
    if ((sc->mii_capabilities & BMSR_MEDIA) == 0 && (sc->mii_extcapabilities & EXTSR_MEDIAMASK) == 0) {
        aprint_error("no media present\n");
    } else {
        {
            mutex_guard held(ifm->ifm_lock);
            sc->mii_anegticks = MII_ANEGTICKS;
        }
        // IFM_NONE is carried out by isolating the PHY, so a PHY that must not be isolated does
        // not offer it.
        if (!(sc->mii_flags & MIIF_NOISOLATE))
            add(IFM_NONE, 0, MII_MEDIA_NONE, nullptr);
        if (sc->mii_flags & MIIF_IS_HPNA) {
            if (sc->mii_capabilities & BMSR_10THDX)
                add(IFM_HPNA_1, 0, MII_MEDIA_10_T, "HomePNA1");
        } else {
            if (sc->mii_capabilities & BMSR_10THDX)
                add(IFM_10_T, 0, MII_MEDIA_10_T, "10baseT");
            if (sc->mii_capabilities & BMSR_10TFDX)
                add(IFM_10_T, IFM_FDX, MII_MEDIA_10_T_FDX, "10baseT-FDX");
            if (sc->mii_capabilities & BMSR_100TXHDX)
                add(IFM_100_TX, 0, MII_MEDIA_100_TX, "100baseTX");
            if (sc->mii_capabilities & BMSR_100TXFDX)
                add(IFM_100_TX, IFM_FDX, MII_MEDIA_100_TX_FDX, "100baseTX-FDX");
            if (sc->mii_capabilities & BMSR_100T4)
                add(IFM_100_T4, 0, MII_MEDIA_100_T4, "100baseT4");
            uint16_t ext = sc->mii_extcapabilities;
            if (ext & EXTSR_MEDIAMASK) {
                // Gigabit negotiation gets 10 ticks instead of 5 before it is restarted. The flag
                // later tells mii_phy_auto() which layout the advertisement register has and
                // whether to write MII_100T2CR. The lock is released on return, before add() runs.
                auto gigabit = [&](int flag) {
                    mutex_guard held(ifm->ifm_lock);
                    sc->mii_anegticks = MII_ANEGTICKS_GIGE;
                    sc->mii_flags |= flag;
                    if (flag == MIIF_HAVE_GTCR)
                        ifm->ifm_mask |= IFM_ETH_MASTER;
                };
                if (ext & EXTSR_1000XHDX) {
                    gigabit(MIIF_IS_1000X);
                    add(IFM_1000_SX, 0, MII_MEDIA_1000_X, "1000baseSX");
                }
                if (ext & EXTSR_1000XFDX) {
                    gigabit(MIIF_IS_1000X);
                    add(IFM_1000_SX, IFM_FDX, MII_MEDIA_1000_X_FDX, "1000baseSX-FDX");
                }
                if (ext & EXTSR_1000THDX) {
                    gigabit(MIIF_HAVE_GTCR);
                    add(IFM_1000_T, 0, MII_MEDIA_1000_T, "1000baseT");
                }
                if (ext & EXTSR_1000TFDX) {
                    gigabit(MIIF_HAVE_GTCR);
                    add(IFM_1000_T, IFM_FDX, MII_MEDIA_1000_T_FDX, "1000baseT-FDX");
                }
            }
            if (sc->mii_capabilities & BMSR_ANEG) {
                // MII_NMEDIA is one past the table, so this entry has no row: mii_phy_setmedia()
                // starts negotiation before it would look one up, and mii_anar() returns 0.
                add(IFM_AUTO, 0, MII_NMEDIA, "auto");
                if (full_duplex && (sc->mii_flags & MIIF_DOPAUSE)) {
                    mutex_guard held(ifm->ifm_lock);
                    ifm->ifm_mask |= IFM_FLOW_BOTH;
                }
            }
        }
        aprint_normal("\n");
    }
    if (!pmf_device_register(sc->mii_dev, nullptr, mii_phy_resume))
        aprint_error_dev(sc->mii_dev, "couldn't establish power handler\n");
}

void mii_phy_delete_media(mii_softc* sc)
{
    ifmedia_delete_instance(&sc->mii_pdata->mii_media, unsigned(sc->mii_inst));
}

// Auto and 1000BASE-T go to mii_phy_auto(), the latter because it cannot run without negotiation;
// other media are set from the table. ENXIO means that no medium is selected, which
// ether_mediachange() turns into success.
int mii_phy_setmedia(mii_softc* sc)
{
    mii_data* mii = sc->mii_pdata;
    const ifmedia_entry* ife = mii->mii_media.ifm_cur;
    if (ife == nullptr)
        return ENXIO;
    int subtype = IFM_SUBTYPE(ife->ifm_media);
    if (subtype == IFM_AUTO || subtype == IFM_1000_T) {
        (void)mii_phy_auto(sc);
        return 0;
    }
    // Master and slave are settled only by negotiation.
    if ((mii->mii_media.ifm_media & IFM_ETH_MASTER) || ife->ifm_data >= MII_NMEDIA)
        return EINVAL;
    const mii_media& row = mii_media_table[ife->ifm_data];
    uint16_t bmcr = row.mm_bmcr, anar = row.mm_anar, gtcr = row.mm_gtcr;
    if (mii->mii_media.ifm_media & IFM_FLOW)
        anar |= (sc->mii_flags & MIIF_IS_1000X) ? ANAR_X_PAUSE_BOTH : pause_bits(sc);
    if (ife->ifm_media & IFM_LOOP)
        bmcr |= BMCR_LOOP;
    (void)mii_phy_write(sc, MII_ANAR, anar);
    // A 10 or 100 Mbit/s row writes 0 here and so withdraws a gigabit advertisement left by an
    // earlier mii_phy_auto(). BMCR is written last, when the other registers already hold their
    // values.
    if (sc->mii_flags & MIIF_HAVE_GTCR)
        (void)mii_phy_write(sc, MII_100T2CR, gtcr);
    (void)mii_phy_write(sc, MII_BMCR, bmcr);
    return 0;
}

// Starts negotiation and has the result polled half a second later, either by sleeping here or
// through mii_nway_ch. MIIF_DOINGAUTO marks that wait: while it is set, the registers are not
// written again and a pending callout is not rearmed.
int mii_phy_auto(mii_softc* sc)
{
    mii_data* mii = sc->mii_pdata;
    sc->mii_ticks = 0;
    if (!(sc->mii_flags & MIIF_DOINGAUTO)) {
        if (sc->mii_flags & MIIF_IS_1000X) {
            uint16_t anar = 0;
            if (sc->mii_extcapabilities & EXTSR_1000XFDX)
                anar |= ANAR_X_FD;
            if (sc->mii_extcapabilities & EXTSR_1000XHDX)
                anar |= ANAR_X_HD;
            if (sc->mii_flags & MIIF_DOPAUSE)
                anar |= ANAR_X_PAUSE_BOTH;
            (void)mii_phy_write(sc, MII_ANAR, anar);
        } else {
            // The BMSR's media bits have the order of the ANAR's but stand six places higher. A
            // BMSR with 0x7800, 10BASE-T and 100BASE-TX in both duplexes, gives 0x01e0, and 0x01e1
            // with the selector ANAR_CSMA.
            uint16_t anar = uint16_t(
                ((sc->mii_capabilities >> BMSR_MEDIA_TO_ANAR_SHIFT) & ANAR_MEDIA_FROM_BMSR) | ANAR_CSMA);
            if (sc->mii_flags & MIIF_DOPAUSE)
                anar |= pause_bits(sc);
            // Choosing 1000BASE-T withdraws the 10 and 100 abilities, so the link cannot settle at
            // a lower speed; with IFM_AUTO they stay advertised.
            const ifmedia_entry* ife = mii->mii_media.ifm_cur;
            if (ife != nullptr && IFM_SUBTYPE(ife->ifm_media) == IFM_1000_T)
                anar &= uint16_t(~ANAR_10_100);
            (void)mii_phy_write(sc, MII_ANAR, anar);
            if (sc->mii_flags & MIIF_HAVE_GTCR) {
                uint16_t gtcr = 0;
                if (sc->mii_extcapabilities & EXTSR_1000TFDX)
                    gtcr |= GTCR_ADV_1000TFDX;
                if (sc->mii_extcapabilities & EXTSR_1000THDX)
                    gtcr |= GTCR_ADV_1000THDX;
                (void)mii_phy_write(sc, MII_100T2CR, gtcr);
            }
        }
        (void)mii_phy_write(sc, MII_BMCR, BMCR_AUTOEN | BMCR_STARTNEG);
    }

    // kpause() gives up the media lock while it sleeps, so the PHY may be deactivated meanwhile;
    // hence the device_is_active() test before the service routine is called. The broadcast wakes
    // mii_phy_down() whether or not the poll ran.
    if (sc->mii_flags & MIIF_AUTOTSLEEP) {
        sc->mii_flags |= MIIF_DOINGAUTO;
        (void)kpause("miiaut", false, hz / 2, media_lock(sc));
        // Cleared even for a PHY that went meanwhile, so that mii_phy_down() does not wait for ever.
        sc->mii_flags &= ~MIIF_DOINGAUTO;
        if (device_is_active(sc->mii_dev))
            (void)sc->mii_funcs->pf_service(sc, mii, MII_POLLSTAT);
        cv_broadcast(&sc->mii_nway_cv);
    } else if (!(sc->mii_flags & MIIF_DOINGAUTO)) {
        sc->mii_flags |= MIIF_DOINGAUTO;
        callout_reset(&sc->mii_nway_ch, hz / 2, mii_phy_auto_timeout, sc);
    }
    return EJUSTRETURN;
}

void mii_phy_auto_timeout(void* arg)
{
    auto* sc = static_cast<mii_softc*>(arg);
    if (!device_is_active(sc->mii_dev))
        return;
    mutex_guard held(media_lock(sc));
    // Tested again because the PHY may have been deactivated while this handler waited for the
    // lock.
    if (!device_is_active(sc->mii_dev))
        return;
    sc->mii_flags &= ~MIIF_DOINGAUTO;
    (void)sc->mii_funcs->pf_service(sc, sc->mii_pdata, MII_POLLSTAT);
}

int mii_phy_auto_restart(mii_softc* sc)
{
    uint16_t bmcr = 0;
    (void)mii_phy_read(sc, MII_BMCR, &bmcr);
    (void)mii_phy_write(sc, MII_BMCR, bmcr | BMCR_STARTNEG);
    sc->mii_ticks = 0;
    return EJUSTRETURN;
}

// With mii_anegticks at 5, a lost link gives 0 at the first tick that misses it, EJUSTRETURN at
// the second to fourth, and a restart at the fifth. The restart clears the count, so the cycle
// repeats until the link returns. Fixed media have no negotiation to restart and just ask for a
// poll.
int mii_phy_tick(mii_softc* sc)
{
    mii_data* mii = sc->mii_pdata;
    if (!(mii->mii_ifp->if_flags & IFF_UP))
        return EJUSTRETURN;
    const ifmedia_entry* ife = mii->mii_media.ifm_cur;
    int subtype = ife != nullptr ? IFM_SUBTYPE(ife->ifm_media) : IFM_NONE;
    if (subtype != IFM_AUTO && subtype != IFM_1000_T) {
        sc->mii_ticks = 0;
        return 0;
    }
    if (read_bmsr_twice(sc) & BMSR_LINK) {
        sc->mii_ticks = 0;
        return 0;
    }
    // The loss of the link is reported at the first tick that misses it.
    if (sc->mii_ticks++ == 0)
        return 0;
    if (sc->mii_ticks < sc->mii_anegticks)
        return EJUSTRETURN;
    return mii_phy_auto_restart(sc);
}

void mii_phy_reset(mii_softc* sc)
{
    uint16_t bmcr = (sc->mii_flags & MIIF_NOISOLATE) ? BMCR_RESET : BMCR_RESET | BMCR_ISO;
    (void)mii_phy_write(sc, MII_BMCR, bmcr);
    for (int i = 0; i < MII_RESET_TRIES; i++) {
        // Zeroed on each pass, so that a read which fails without storing a value ends the wait
        // instead of using up the tries.
        bmcr = 0;
        (void)mii_phy_read(sc, MII_BMCR, &bmcr);
        if (!(bmcr & BMCR_RESET))
            break;
        delay(1000);
    }
    // PHYs after the first are left isolated, since two PHYs driving the same MII lines would
    // disturb each other.
    if (sc->mii_inst != 0 && !(sc->mii_flags & MIIF_NOISOLATE))
        (void)mii_phy_write(sc, MII_BMCR, bmcr | BMCR_ISO);
}

void mii_phy_down(mii_softc* sc)
{
    // The sleeper in mii_phy_auto() clears the flag and broadcasts. cv_wait() drops the media
    // lock, so the flag is tested again after every wake-up.
    if (sc->mii_flags & MIIF_AUTOTSLEEP) {
        while (sc->mii_flags & MIIF_DOINGAUTO)
            cv_wait(&sc->mii_nway_cv, media_lock(sc));
    } else if ((sc->mii_flags & MIIF_DOINGAUTO) && !callout_stop(&sc->mii_nway_ch)) {
        // callout_stop() returns false when the callout had not fired, and then no handler will
        // run to clear the flag. When it returns true, the handler has already started and
        // clearing is left to it.
        sc->mii_flags &= ~MIIF_DOINGAUTO;
    }
}

void mii_phy_status(mii_softc* sc) { sc->mii_funcs->pf_status(sc); }

// Compares the bus's status with this PHY's copy from the last report, so the status routine must
// have run first. MII_MEDIACHG is reported even when nothing differs.
void mii_phy_update(mii_softc* sc, int command)
{
    mii_data* mii = sc->mii_pdata;
    if (sc->mii_media_active == mii->mii_media_active && sc->mii_media_status == mii->mii_media_status &&
        command != MII_MEDIACHG)
        return;
    ifnet* ifp = mii->mii_ifp;
    int state = LINK_STATE_UNKNOWN;
    if (mii->mii_media_status & IFM_AVALID)
        state = (mii->mii_media_status & IFM_ACTIVE) ? LINK_STATE_UP : LINK_STATE_DOWN;
    if_link_state_change(ifp, state);
    ifp->if_baudrate = ifmedia_baudrate(mii->mii_media_active);
    mii->mii_statchg(ifp);
    sc->mii_media_active = mii->mii_media_active;
    sc->mii_media_status = mii->mii_media_status;
}

// The pause resolution of IEEE 802.3 Annex 28B from both advertisements.
int mii_phy_flowstatus(mii_softc* sc)
{
    if (!(sc->mii_flags & MIIF_DOPAUSE))
        return 0;
    uint16_t anar = 0, anlpar = 0;
    (void)mii_phy_read(sc, MII_ANAR, &anar);
    (void)mii_phy_read(sc, MII_ANLPAR, &anlpar);
    // 1000BASE-X keeps its pause bits lower in the register. Moving both words up to the clause 28
    // positions lets the same tests serve both kinds.
    if (sc->mii_flags & MIIF_IS_1000X) {
        anar = uint16_t(anar << ANAR_X_TO_PAUSE_SHIFT);
        anlpar = uint16_t(anlpar << ANAR_X_TO_PAUSE_SHIFT);
    }
    bool local_pause = anar & ANAR_PAUSE, local_asym = anar & ANAR_ASYM_PAUSE;
    bool partner_pause = anlpar & ANAR_PAUSE, partner_asym = anlpar & ANAR_ASYM_PAUSE;
    if (local_pause && partner_pause)
        return IFM_FLOW_BOTH;
    // Offering asymmetric pause alone, against a partner with both bits, lets this side send pause
    // frames but not obey them.
    if (!local_pause)
        return local_asym && partner_pause && partner_asym ? IFM_FLOW | IFM_ETH_TXPAUSE : 0;
    if (!local_asym)
        return partner_pause ? IFM_FLOW_BOTH : 0;
    if (!partner_pause && !partner_asym)
        return 0;
    // Both local bits are set here. A partner with asymmetric pause alone will send pause frames
    // but not obey them, so this side only receives.
    return partner_pause ? IFM_FLOW_BOTH : IFM_FLOW | IFM_ETH_RXPAUSE;
}

const mii_phydesc* mii_phy_match(const mii_attach_args* ma, const mii_phydesc* table)
{
    uint32_t oui = mii_oui(ma->mii_id1, ma->mii_id2), model = MII_MODEL(ma->mii_id2);
    // The revision plays no part in the match. The row with OUI 0 ends the search, and a table
    // without one would be read past its end.
    for (; table->mpd_oui != 0; table++)
        if (table->mpd_oui == oui && table->mpd_model == model)
            return table;
    return nullptr;
}

int mii_phy_activate(device_t, int action) { return action == CFACT_DEACTIVATE ? 0 : EOPNOTSUPP; }

int mii_phy_detach(device_t self, int)
{
    auto* sc = device_private<mii_softc>(self);
    if (sc->mii_flags & MIIF_AUTOTSLEEP) {
        cv_destroy(&sc->mii_nway_cv);
    } else {
        // Waits for a handler that is already running. No interlock is passed and the handler
        // takes the media lock, so a caller holding that lock would wait for ever.
        callout_halt(&sc->mii_nway_ch, nullptr);
        callout_destroy(&sc->mii_nway_ch);
    }
    mii_phy_delete_media(sc);
    pmf_device_deregister(self);
    return 0;
}

bool mii_phy_resume(device_t self, const pmf_qual*)
{
    auto* sc = device_private<mii_softc>(self);
    mutex_guard held(media_lock(sc));
    sc->mii_funcs->pf_reset(sc);
    return sc->mii_funcs->pf_service(sc, sc->mii_pdata, MII_MEDIACHG) == 0;
}

uint16_t mii_anar(const ifmedia_entry* entry)
{
    return entry->ifm_data < MII_NMEDIA ? mii_media_table[entry->ifm_data].mm_anar : 0;
}

// The identity, bus pointer, instance and flags are filled in first because pf_reset uses them.
// The media lock is taken here, so the caller must not hold it, and a driver must set its own
// fields that its reset reads before calling.
void mii_phy_attach_common(mii_softc* sc, device_t self, const mii_attach_args* ma,
                           const mii_phy_funcs* funcs, int own_flags, bool extended_status)
{
    mii_data* mii = ma->mii_bus;
    sc->mii_dev = self;
    sc->mii_inst = mii->mii_instance;
    sc->mii_phy = ma->mii_phyno;
    sc->mii_mpd_oui = mii_oui(ma->mii_id1, ma->mii_id2);
    sc->mii_mpd_model = MII_MODEL(ma->mii_id2);
    sc->mii_mpd_rev = MII_REV(ma->mii_id2);
    sc->mii_pdata = mii;
    sc->mii_funcs = funcs;
    sc->mii_flags = ma->mii_flags | own_flags;

    mutex_guard held(mii->mii_media.ifm_lock);
    funcs->pf_reset(sc);
    uint16_t bmsr = 0;
    (void)mii_phy_read(sc, MII_BMSR, &bmsr);
    sc->mii_capabilities = bmsr & ma->mii_capmask;
    if (extended_status && (sc->mii_capabilities & BMSR_EXTSTAT)) {
        uint16_t extsr = 0;
        (void)mii_phy_read(sc, MII_EXTSR, &extsr);
        sc->mii_extcapabilities = extsr;
    }
}

void ukphy_status(mii_softc* sc)
{
    mii_data* mii = sc->mii_pdata;
    mii->mii_media_status = IFM_AVALID;
    mii->mii_media_active = IFM_ETHER;
    uint16_t bmsr = read_bmsr_twice(sc);
    if (bmsr & BMSR_LINK)
        mii->mii_media_status |= IFM_ACTIVE;
    uint16_t bmcr = 0;
    (void)mii_phy_read(sc, MII_BMCR, &bmcr);
    if (bmcr & BMCR_ISO) {
        mii->mii_media_active |= IFM_NONE;
        mii->mii_media_status = 0;
        return;
    }
    if (bmcr & BMCR_LOOP)
        mii->mii_media_active |= IFM_LOOP;
    // Without autonegotiation nothing needs resolving: the selected medium is reported as it
    // stands, with its options.
    if (!(bmcr & BMCR_AUTOEN)) {
        const ifmedia_entry* ife = mii->mii_media.ifm_cur;
        mii->mii_media_active = ife != nullptr ? ife->ifm_media : IFM_ETHER | IFM_NONE;
        return;
    }
    if (!(bmsr & BMSR_ACOMP)) {
        mii->mii_media_active |= IFM_NONE;
        return;
    }
    uint16_t anar = 0, anlpar = 0, gtcr = 0, gtsr = 0;
    (void)mii_phy_read(sc, MII_ANAR, &anar);
    (void)mii_phy_read(sc, MII_ANLPAR, &anlpar);
    if (has_1000t(sc)) {
        (void)mii_phy_read(sc, MII_100T2CR, &gtcr);
        (void)mii_phy_read(sc, MII_100T2SR, &gtsr);
    }
    // An ability counts only when both ends advertise it, and the tests below run from the highest
    // priority down. With 0x01e1 here and 0x0081 from the partner, 0x0081 is left, which is
    // 100BASE-TX at half duplex.
    uint16_t common = anar & anlpar;
    int media;
    // The two gigabit registers hold the abilities at different bit positions, so they cannot be
    // combined with one AND. Without 1000BASE-T both are still 0 and these tests fail.
    if ((gtcr & GTCR_ADV_1000TFDX) && (gtsr & GTSR_LP_1000TFDX))
        media = IFM_1000_T | IFM_FDX;
    else if ((gtcr & GTCR_ADV_1000THDX) && (gtsr & GTSR_LP_1000THDX))
        media = IFM_1000_T;
    else if (common & ANAR_TX_FD)
        media = IFM_100_TX | IFM_FDX;
    else if (common & ANAR_T4)
        media = IFM_100_T4;
    else if (common & ANAR_TX)
        media = IFM_100_TX;
    else if (common & ANAR_10_FD)
        media = IFM_10_T | IFM_FDX;
    else if (common & ANAR_10)
        media = IFM_10_T;
    else
        media = IFM_NONE;
    if (IFM_SUBTYPE(media) == IFM_1000_T && (gtsr & GTSR_MS_RES))
        media |= IFM_ETH_MASTER;
    if (media & IFM_FDX)
        media |= mii_phy_flowstatus(sc);
    mii->mii_media_active |= media;
}

int ether_mediachange(ifnet* ifp)
{
    if (!(ifp->if_flags & IFF_UP))
        return 0;
    int error = mii_mediachg(ether_of(ifp)->ec_mii);
    // A bus with no medium to set does not keep the interface from coming up.
    return error == ENXIO ? 0 : error;
}

void ether_mediastatus(ifnet* ifp, ifmediareq* request)
{
    mii_data* mii = ether_of(ifp)->ec_mii;
    // The poll refreshes the fields copied below; without it the caller would get the result of
    // the last tick.
    mii_pollstat(mii);
    request->ifm_active = mii->mii_media_active;
    request->ifm_status = mii->mii_media_status;
}
