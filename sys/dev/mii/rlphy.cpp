// Realtek 10/100 PHYs (RTL8201L, RTL8201E, an IP101) and the internal PHY of the 8139-class MACs, which
// shows zero identifiers. None of them can be isolated.
#include "dev/mii/mii.h"
#include "dev/mii/miivar.h"

#include "abi/errno.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "net/if.h"

namespace {

// Claims a PHY by its identifiers, or by zero ones under certain parents, and hands its service,
// status and reset functions to the shared MII layer. Service carries out a command, then
// refreshes the status before it runs the update. Status works out the speed itself only when
// negotiation has finished without a common ability, and leaves the other cases to ukphy_status.
// As isolation is impossible, only the first PHY instance of a bus is accepted, and media of
// another instance is refused.
constexpr int RLPHY_MATCH = 10;
// Weaker than a match by identifier, yet above the generic driver's 1, so the internal PHY does
// not fall to ukphy.
constexpr int RLPHY_MATCH_INTERNAL = 5;

constexpr uint32_t MII_OUI_xxREALTEK = 0x000004, MII_OUI_REALTEK = 0x00e04c, MII_OUI_ICPLUS = 0x0009c3;
constexpr uint32_t MII_MODEL_RTL8201L = 0x20, MII_MODEL_RTL8201E = 0x08, MII_MODEL_IP101 = 0x05;

// Where the speed is read when the partner does not negotiate.
constexpr int RTL8201_PHY_STATUS = 25; // of the RTL8201
constexpr uint16_t RTL8201_STATUS_100 = 0x01;
constexpr int RTL8139_MEDIASTAT = 88; // the 8139 MAC's media status, answered by its read hook
constexpr uint16_t RTL8139_MEDIASTAT_10 = 0x08;

struct rlphy_softc {
    // Must stay first: rlphy_status casts the mii_softc pointer back to the whole structure.
    mii_softc sc_mii;
    bool sc_rtl8201;
};

constexpr mii_phydesc rlphys[] = {
    {MII_OUI_xxREALTEK, MII_MODEL_RTL8201L, "RTL8201L 10/100 media interface"},
    {MII_OUI_REALTEK, MII_MODEL_RTL8201E, "RTL8201E 10/100 media interface"},
    {MII_OUI_ICPLUS, MII_MODEL_IP101, "IP101 10/100 PHY"},
    {0, 0, nullptr},
};

void rlphy_status(mii_softc* sc)
{
    mii_data* mii = sc->mii_pdata;
    // The link bit of BMSR latches low, so the first read clears an old drop and the second gives
    // the present state. The ability words stay zero unless negotiation has completed.
    uint16_t bmsr = 0, bmcr = 0, anar = 0, anlpar = 0;
    (void)mii_phy_read(sc, MII_BMSR, &bmsr);
    (void)mii_phy_read(sc, MII_BMSR, &bmsr);
    (void)mii_phy_read(sc, MII_BMCR, &bmcr);
    if (!(bmcr & BMCR_ISO) && (bmcr & BMCR_AUTOEN) && (bmsr & BMSR_ACOMP)) {
        (void)mii_phy_read(sc, MII_ANAR, &anar);
        (void)mii_phy_read(sc, MII_ANLPAR, &anlpar);
    }
    // A partner that does not negotiate leaves no common ability: take the speed the PHY sensed.
    if (!(bmcr & BMCR_ISO) && (bmcr & BMCR_AUTOEN) && (bmsr & BMSR_ACOMP) &&
        (anar & anlpar & ANAR_10_100) == 0) {
        bool fast;
        uint16_t status = 0;
        if (reinterpret_cast<rlphy_softc*>(sc)->sc_rtl8201) {
            (void)mii_phy_read(sc, RTL8201_PHY_STATUS, &status);
            // The two sources have opposite senses: here a set 0x01 means 100 Mb/s, while below a
            // set 0x08 means 10, so a media status of 0x00 yields 100.
            fast = status & RTL8201_STATUS_100;
        } else {
            (void)mii_phy_read(sc, RTL8139_MEDIASTAT, &status);
            fast = !(status & RTL8139_MEDIASTAT_10);
        }
        mii->mii_media_status = IFM_AVALID | ((bmsr & BMSR_LINK) ? IFM_ACTIVE : 0);
        // Sensing the signal tells the speed but not the duplex, so half duplex is assumed.
        mii->mii_media_active = IFM_ETHER | (fast ? IFM_100_TX : IFM_10_T) | IFM_HDX;
        if (bmcr & BMCR_LOOP)
            mii->mii_media_active |= IFM_LOOP;
        return;
    }
    ukphy_status(sc);
}

void rlphy_reset(mii_softc* sc)
{
    // The write that follows replaces the whole register, so negotiation is requested with
    // loopback and isolate clear.
    mii_phy_reset(sc);
    (void)mii_phy_write(sc, MII_BMCR, BMCR_AUTOEN);
}

int rlphy_service(mii_softc* sc, mii_data* mii, int command)
{
    const ifmedia_entry* ife = mii->mii_media.ifm_cur;
    bool up = mii->mii_ifp->if_flags & IFF_UP;
    switch (command) {
    case MII_DOWN:
        mii_phy_down(sc);
        return 0;
    case MII_TICK:
        if (!up)
            return 0;
        break;
    case MII_MEDIACHG:
        // Another PHY's media would need this one isolated, which it cannot be.
        if (ife == nullptr || IFM_INST(ife->ifm_media) != sc->mii_inst)
            return EINVAL;
        // While the interface is down the media is not programmed, but the status is still
        // refreshed.
        if (up) {
            if (int error = mii_phy_setmedia(sc); error != 0)
                return error;
        }
        break;
    }
    mii_phy_status(sc);
    mii_phy_update(sc, command);
    return 0;
}

constexpr mii_phy_funcs rlphy_funcs = {
    .pf_service = rlphy_service,
    .pf_status = rlphy_status,
    .pf_reset = rlphy_reset,
};

int rlphymatch(device_t parent, cfdata*, void* aux)
{
    auto* ma = static_cast<mii_attach_args*>(aux);
    if (ma->mii_bus->mii_instance != 0)
        return 0;
    if (mii_phy_match(ma, rlphys) != nullptr)
        return RLPHY_MATCH;
    // Zero identifiers do not name a maker, so the parent's driver has to vouch for the chip.
    if (mii_oui(ma->mii_id1, ma->mii_id2) == 0 && MII_MODEL(ma->mii_id2) == 0 &&
        (device_is_a(parent, "rtk") || device_is_a(parent, "re")))
        return RLPHY_MATCH_INTERNAL;
    return 0;
}

void rlphyattach(device_t, device_t self, void* aux)
{
    auto* rsc = device_private<rlphy_softc>(self);
    auto* ma = static_cast<mii_attach_args*>(aux);
    const mii_phydesc* mpd = mii_phy_match(ma, rlphys);
    if (mpd != nullptr) {
        aprint_normal(": %s, rev. %d\n", mpd->mpd_name, int(MII_REV(ma->mii_id2)));
        rsc->sc_rtl8201 = mpd->mpd_model != MII_MODEL_IP101;
    } else {
        aprint_normal(": Realtek internal PHY\n");
    }
    aprint_naive("\n");
    mii_phy_attach_common(&rsc->sc_mii, self, ma, &rlphy_funcs, MIIF_NOISOLATE, false);
    mii_phy_add_media(&rsc->sc_mii);
}

} // namespace

constinit cfattach rlphy_ca = {
    .name = "rlphy",
    .private_size = sizeof(rlphy_softc),
    .match = rlphymatch,
    .attach = rlphyattach,
    .detach = mii_phy_detach,
    .activate = mii_phy_activate,
};
