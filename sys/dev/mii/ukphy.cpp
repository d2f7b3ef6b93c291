// The generic PHY driver: any clause 22 PHY, through the standard registers alone. It takes whatever no
// more particular driver wants.
#include "dev/mii/mii.h"
#include "dev/mii/miivar.h"

#include "abi/errno.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "net/if.h"

namespace {

// Offers its low match value for every PHY, then drives the PHY through the shared MII helpers and
// ukphy_status. Service first works out whether the current media belongs to this instance: an
// unselected PHY is isolated on a media change and left alone by polls and ticks. Commands that
// get past the switch refresh the status and then run the update.
constexpr int UKPHY_MATCH = 1;
constexpr size_t UKPHY_DESCR_SIZE = 140;

int ukphy_service(mii_softc* sc, mii_data* mii, int command)
{
    const ifmedia_entry* ife = mii->mii_media.ifm_cur;
    bool selected = ife != nullptr && IFM_INST(ife->ifm_media) == sc->mii_inst;
    switch (command) {
    case MII_POLLSTAT:
        if (!selected)
            return 0;
        break;
    case MII_MEDIACHG:
        if (!selected) {
            // Read first, so that setting isolate keeps the other control bits. Two PHYs driving
            // the same MII lines would clash.
            uint16_t bmcr = 0;
            (void)mii_phy_read(sc, MII_BMCR, &bmcr);
            (void)mii_phy_write(sc, MII_BMCR, bmcr | BMCR_ISO);
            return 0;
        }
        if (mii->mii_ifp->if_flags & IFF_UP) {
            if (int error = mii_phy_setmedia(sc); error != 0)
                return error;
        }
        break;
    case MII_TICK:
        // The order matters: an unselected PHY is not ticked. EJUSTRETURN from the tick ends the
        // command without a status refresh or an update.
        if (!selected || mii_phy_tick(sc) == EJUSTRETURN)
            return 0;
        break;
    case MII_DOWN:
        // Applies whether or not the PHY's media is selected.
        mii_phy_down(sc);
        return 0;
    }
    mii_phy_status(sc);
    mii_phy_update(sc, command);
    return 0;
}

constexpr mii_phy_funcs ukphy_funcs = {
    .pf_service = ukphy_service,
    .pf_status = ukphy_status,
    .pf_reset = mii_phy_reset,
};

int ukphymatch(device_t, cfdata*, void*) { return UKPHY_MATCH; }

void ukphyattach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<mii_softc>(self);
    auto* ma = static_cast<mii_attach_args*>(aux);
    uint32_t oui = mii_oui(ma->mii_id1, ma->mii_id2), model = MII_MODEL(ma->mii_id2);
    int rev = int(MII_REV(ma->mii_id2));
    char descr[UKPHY_DESCR_SIZE];
    // With no description, or an empty one, the raw numbers alone identify the PHY.
    if (mii_get_descr(descr, sizeof descr, oui, model) != nullptr && descr[0] != '\0')
        aprint_normal(": %s (OUI 0x%06x, model 0x%04x), rev. %d\n", descr, unsigned(oui), unsigned(model),
                      rev);
    else
        aprint_normal(": OUI 0x%06x, model 0x%04x, rev. %d\n", unsigned(oui), unsigned(model), rev);
    aprint_naive(": Media interface\n");
    mii_phy_attach_common(sc, self, ma, &ukphy_funcs, MIIF_NOLOOP);
    mii_phy_add_media(sc);
}

} // namespace

constinit cfattach ukphy_ca = {
    .name = "ukphy",
    .private_size = sizeof(mii_softc),
    .match = ukphymatch,
    .attach = ukphyattach,
    .detach = mii_phy_detach,
    .activate = mii_phy_activate,
};
