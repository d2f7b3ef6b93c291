// The MII bus: probing the 32 management addresses, attaching a PHY driver at each PHY found, detaching them,
// and handing the four commands to every PHY.
//
// The list, the flags and the waiter count are guarded by the media lock. It is let go around the attach
// and detach of a PHY driver, so probes and partial detaches keep each other out with MIIF_EXCLUSIVE; a
// final detach sets MIIF_DETACHING, after which probes return at once.
#include "dev/mii/mii.h"
#include "dev/mii/miivar.h"

#include "abi/errno.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "lib/text_format.h"

bool miiverbose_loaded;
const char* (*mii_findvendor_hook)(char* buffer, size_t size, uint32_t oui);
const char* (*mii_findproduct_hook)(char* buffer, size_t size, uint32_t oui, uint32_t model);

namespace {

constexpr int MII_LOCATOR_PHY = 0;
constexpr int MII_LOCATOR_COUNT = 1;
constexpr size_t MII_NAME_SIZE = 68;

mutex* bus_lock(mii_data* mii) { return mii->mii_media.ifm_lock; }

// Waits until no probe or partial detach runs and claims the bus; false when it is going for good.
bool mii_enter_exclusive(mii_data* mii)
{
    mii->mii_probe_waiters++;
    while ((mii->mii_flags & (MIIF_EXCLUSIVE | MIIF_DETACHING)) == MIIF_EXCLUSIVE)
        cv_wait(&mii->mii_probe_cv, bus_lock(mii));
    mii->mii_probe_waiters--;
    if (mii->mii_flags & MIIF_DETACHING) {
        cv_signal(&mii->mii_probe_cv);
        return false;
    }
    mii->mii_flags |= MIIF_EXCLUSIVE;
    return true;
}

void mii_leave_exclusive(mii_data* mii)
{
    mii->mii_flags &= ~MIIF_EXCLUSIVE;
    cv_signal(&mii->mii_probe_cv);
}

void mii_load_verbose()
{
    if (!miiverbose_loaded)
        module_autoload("miiverbose", MODULE_CLASS_MISC);
}

constexpr int MII_BITS_PER_BYTE = 8;
constexpr uint8_t MII_HIGH_BIT = 0x80;

uint8_t reverse_bits(uint8_t byte)
{
    uint8_t result = 0;
    for (int i = 0; i < MII_BITS_PER_BYTE; i++)
        if (byte & (1u << i))
            result |= uint8_t(MII_HIGH_BIT >> i);
    return result;
}

// The OUI's bits 3-18 are in the first identifier, bits 19-24 at the top of the second; each byte of the
// 24 bits so gathered is bit-reversed.
constexpr int MII_OUI_ID1_SHIFT = 6, MII_OUI_ID2_SHIFT = 10;
constexpr uint16_t MII_BMSR_NONE = 0xffff; // what a read of an absent PHY gives

// Runs one command on every active PHY, newest first.
void mii_broadcast(mii_data* mii, int command)
{
    for (mii_softc* child : mii->mii_phys)
        if (device_is_active(child->mii_dev))
            (void)child->mii_funcs->pf_service(child, mii, command);
}

void mii_clear_status(mii_data* mii)
{
    mii->mii_media_status = 0;
    mii->mii_media_active = IFM_ETHER | IFM_NONE;
}

} // namespace

uint32_t mii_oui(uint16_t id1, uint16_t id2)
{
    uint32_t h = uint32_t(id1) << MII_OUI_ID1_SHIFT | id2 >> MII_OUI_ID2_SHIFT;
    return uint32_t(reverse_bits(uint8_t(h >> (2 * MII_BITS_PER_BYTE)))) << (2 * MII_BITS_PER_BYTE) |
           uint32_t(reverse_bits(uint8_t(h >> MII_BITS_PER_BYTE))) << MII_BITS_PER_BYTE |
           reverse_bits(uint8_t(h));
}

void mii_attach(device_t parent, mii_data* mii, int capmask, int phyloc, int offloc, int flags)
{
    if (phyloc != MII_PHY_ANY && offloc != MII_OFFSET_ANY)
        panic("mii_attach: phyloc and offloc specified");
    int first = phyloc == MII_PHY_ANY ? 0 : phyloc;
    int last = phyloc == MII_PHY_ANY ? MII_NPHY - 1 : phyloc;

    mutex_enter(bus_lock(mii));
    if (!(mii->mii_flags & MIIF_INITDONE)) {
        mii->mii_phys = {};
        cv_init(&mii->mii_probe_cv, "mii_attach");
        mii->mii_flags |= MIIF_INITDONE;
    }
    if (!mii_enter_exclusive(mii)) {
        mutex_exit(bus_lock(mii));
        return;
    }

    int offset = 0;
    for (int phy = first; phy <= last; phy++) {
        for (mii_softc* child : mii->mii_phys)
            if (child->mii_phy == phy)
                offset++;

        uint16_t bmsr = 0;
        if (mii->mii_readreg(parent, phy, MII_BMSR, &bmsr) != 0)
            continue;
        if (bmsr == 0 || bmsr == MII_BMSR_NONE || (bmsr & BMSR_MEDIAMASK) == 0)
            continue;
        if (offloc != MII_OFFSET_ANY && offloc != offset) {
            offset++;
            continue;
        }
        uint16_t id1 = 0, id2 = 0;
        if (mii->mii_readreg(parent, phy, MII_PHYIDR1, &id1) != 0 ||
            mii->mii_readreg(parent, phy, MII_PHYIDR2, &id2) != 0)
            continue;

        mii_attach_args ma = {
            .mii_bus = mii,
            .mii_phyno = phy,
            .mii_id1 = id1,
            .mii_id2 = id2,
            .mii_capmask = uint16_t(capmask),
            .mii_flags = flags | (mii->mii_flags & MIIF_INHERIT_MASK),
        };
        int locators[MII_LOCATOR_COUNT];
        locators[MII_LOCATOR_PHY] = phy;
        mutex_exit(bus_lock(mii));
        device_t child_dev = config_found(
            parent, &ma, mii_print, {.submatch = config_stdsubmatch, .iattr = "mii", .locators = locators});
        mutex_enter(bus_lock(mii));

        if (child_dev != nullptr) {
            auto* child = device_private<mii_softc>(child_dev);
            if (child->mii_flags & MIIF_AUTOTSLEEP) {
                cv_init(&child->mii_nway_cv, "miiauto");
            } else {
                callout_init(&child->mii_nway_ch, 0);
            }
            mii->mii_phys.push_front(child);
            child->mii_offset = offset;
            mii->mii_instance++;
        }
        offset++;
    }
    mii_leave_exclusive(mii);
    mutex_exit(bus_lock(mii));
}

void mii_detach(mii_data* mii, int phyloc, int offloc)
{
    if (phyloc != MII_PHY_ANY && offloc != MII_OFFSET_ANY)
        panic("mii_detach: phyloc and offloc specified");
    bool final = phyloc == MII_PHY_ANY;

    mutex_enter(bus_lock(mii));
    if (!(mii->mii_flags & MIIF_INITDONE) || (mii->mii_flags & MIIF_DETACHING)) {
        mutex_exit(bus_lock(mii));
        return;
    }
    if (final) {
        mii->mii_flags |= MIIF_DETACHING;
        cv_broadcast(&mii->mii_probe_cv);
        mii->mii_probe_waiters++;
        while ((mii->mii_flags & MIIF_EXCLUSIVE) || mii->mii_probe_waiters != 1)
            cv_wait(&mii->mii_probe_cv, bus_lock(mii));
        mii->mii_probe_waiters = 0;
    } else if (!mii_enter_exclusive(mii)) {
        mutex_exit(bus_lock(mii));
        return;
    }

    for (mii_softc* child : mii->mii_phys.removable()) {
        if (phyloc != MII_PHY_ANY && phyloc != child->mii_phy)
            continue;
        if (offloc != MII_OFFSET_ANY && offloc != child->mii_offset)
            continue;
        mii->mii_phys.remove(child);
        mutex_exit(bus_lock(mii));
        (void)config_detach(child->mii_dev, CFDETACH_FORCE);
        mutex_enter(bus_lock(mii));
    }

    if (final) {
        cv_destroy(&mii->mii_probe_cv);
    } else {
        mii_leave_exclusive(mii);
    }
    mutex_exit(bus_lock(mii));
}

int mii_mediachg(mii_data* mii)
{
    KASSERT(mutex_owned(bus_lock(mii)));
    mii_clear_status(mii);
    for (mii_softc* child : mii->mii_phys) {
        if (!device_is_active(child->mii_dev))
            return ENXIO;
        int error = child->mii_funcs->pf_service(child, mii, MII_MEDIACHG);
        if (error != 0)
            return error;
    }
    return 0;
}

void mii_tick(mii_data* mii)
{
    KASSERT(mutex_owned(bus_lock(mii)));
    mii_broadcast(mii, MII_TICK);
}

void mii_pollstat(mii_data* mii)
{
    KASSERT(mutex_owned(bus_lock(mii)));
    mii_clear_status(mii);
    mii_broadcast(mii, MII_POLLSTAT);
}

void mii_down(mii_data* mii)
{
    KASSERT(mutex_owned(bus_lock(mii)));
    mii_broadcast(mii, MII_DOWN);
}

int mii_ifmedia_change(mii_data* mii) { return ifmedia_change(&mii->mii_media, mii->mii_ifp); }

int mii_print(void* aux, const char* parent_name)
{
    auto* ma = static_cast<mii_attach_args*>(aux);
    if (parent_name != nullptr)
        aprint_normal("OUI 0x%06x model 0x%04x rev %d at %s", unsigned(mii_oui(ma->mii_id1, ma->mii_id2)),
                      unsigned(MII_MODEL(ma->mii_id2)), int(MII_REV(ma->mii_id2)), parent_name);
    aprint_normal(" phy %d", ma->mii_phyno);
    return PRINT_UNCONFIGURED;
}

const char* mii_findvendor(char* buffer, size_t size, uint32_t oui)
{
    mii_load_verbose();
    if (miiverbose_loaded && mii_findvendor_hook != nullptr)
        return mii_findvendor_hook(buffer, size, oui);
    snprintf(buffer, size, "oui %6.6x", unsigned(oui));
    return nullptr;
}

const char* mii_findproduct(char* buffer, size_t size, uint32_t oui, uint32_t model)
{
    mii_load_verbose();
    if (miiverbose_loaded && mii_findproduct_hook != nullptr)
        return mii_findproduct_hook(buffer, size, oui, model);
    snprintf(buffer, size, "model %4.4x", unsigned(model));
    return nullptr;
}

const char* mii_get_descr(char* buffer, size_t size, uint32_t oui, uint32_t model)
{
    mii_load_verbose();
    if (!miiverbose_loaded) {
        snprintf(buffer, size, "OUI 0x%06x model 0x%04x", unsigned(oui), unsigned(model));
        return nullptr;
    }
    char vendor[MII_NAME_SIZE], product[MII_NAME_SIZE];
    if (mii_findvendor(vendor, sizeof vendor, oui) == nullptr ||
        mii_findproduct(product, sizeof product, oui, model) == nullptr) {
        if (size != 0)
            buffer[0] = '\0';
        return nullptr;
    }
    snprintf(buffer, size, "%s %s", vendor, product);
    return buffer;
}
