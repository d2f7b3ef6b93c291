// The MII bus and the PHY drivers over a bus of register files: probing, identification, the media a
// selection programs, the link check and the pause resolution.
#include "abi/errno.h"
#include "abi/if.h"
#include "arch/mips/intr.h"
#include "dev/mii/mii.h"
#include "dev/mii/miivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sync/mutex.h"
#include "kernel_test.h"
#include "net/if.h"
#include "net/if_ether.h"

namespace {

// 32 PHY addresses of 32 registers. A written BMCR reset completes at once; every write is logged.
struct fake_bus {
    uint16_t regs[MII_NPHY][32];
    struct write {
        int phy, reg;
        uint16_t value;
    } log[256];
    int writes;
    int statchg_calls;
};

// The register callbacks get only a device, so they reach the registers through this global, which
// the fixture sets and clears.
fake_bus* bus;
device_t miisim_dev;

int fake_read(device_t, int phy, int reg, uint16_t* value)
{
    *value = bus->regs[phy][reg];
    return 0;
}

int fake_write(device_t, int phy, int reg, uint16_t value)
{
    // The log keeps the value as written, BMCR_RESET included, while the register loses that bit.
    // Past 256 entries writes go unlogged but still change the register.
    if (bus->writes < int(sizeof bus->log / sizeof bus->log[0]))
        bus->log[bus->writes++] = {phy, reg, value};
    bus->regs[phy][reg] = reg == MII_BMCR ? uint16_t(value & ~BMCR_RESET) : value;
    return 0;
}

void fake_statchg(ifnet*) { bus->statchg_calls++; }

// The last value written to a register, or -1.
int last_write(int phy, int reg)
{
    // Scans backwards so that the newest match wins. What counts as recent is up to the caller,
    // who sets bus->writes to 0 before the step under test.
    for (int i = bus->writes - 1; i >= 0; i--)
        if (bus->log[i].phy == phy && bus->log[i].reg == reg)
            return bus->log[i].value;
    return -1;
}

// The identifier registers of IEEE 802.3 22.2.4.3.1: register 2 holds OUI bits 3 to 18, register 3 bits 19
// to 24 above the model and revision, bit k of the OUI being bit (k - 1) % 8 of its byte (k - 1) / 8.
void encode_ids(uint32_t oui, uint32_t model, uint32_t rev, uint16_t* id1, uint16_t* id2)
{
    // For 0x00e04c, bits 14 to 16 are the three set bits of the middle byte 0xe0 and land at
    // positions 4 to 2, so id1 is 0x001c. Bits 19, 20 and 23 come from 0x4c and land at 15, 14 and
    // 11, which is 0xc800; with model 0x11 and revision 0 id2 becomes 0xc910.
    auto bit = [&](int k) { return (oui >> (8 * (2 - (k - 1) / 8))) >> ((k - 1) % 8) & 1; };
    *id1 = 0;
    for (int k = 3; k <= 18; k++)
        *id1 |= uint16_t(bit(k) << (15 - (k - 3)));
    *id2 = uint16_t(model << 4 | rev);
    // These six bits fill positions 15 to 10, so the model must fit in six bits and the revision
    // in four, or they would overlap.
    for (int k = 19; k <= 24; k++)
        *id2 |= uint16_t(bit(k) << (15 - (k - 19)));
}

constexpr uint16_t BMSR_10_100 = BMSR_100TXFDX | BMSR_100TXHDX | BMSR_10TFDX | BMSR_10THDX | BMSR_ANEG;

// Stores straight into the registers, so nothing appears in the write log. It has to come after
// the fixture is made, which allocates the bus, and before attach, which probes it.
void place_phy(int phy, uint16_t id1, uint16_t id2, uint16_t bmsr, uint16_t extsr = 0)
{
    bus->regs[phy][MII_PHYIDR1] = id1;
    bus->regs[phy][MII_PHYIDR2] = id2;
    bus->regs[phy][MII_BMSR] = bmsr;
    bus->regs[phy][MII_EXTSR] = extsr;
}

// A bus, its interface (up, and deactivated so that link changes go nowhere) and the media lock.
struct fixture {
    mii_data mii;
    ether_common ec;
    mutex lock;

    fixture()
    {
        bus = kmem_new<fake_bus>();
        mutex_init(&lock, MUTEX_DEFAULT, IPL_NONE);
        ec.ec_if.if_flags = IFF_UP;
        ec.ec_if.if_deactivated = true;
        mii.mii_ifp = &ec.ec_if;
        mii.mii_readreg = fake_read;
        mii.mii_writereg = fake_write;
        mii.mii_statchg = fake_statchg;
        ifmedia_init_with_lock(&mii.mii_media, 0, nullptr, nullptr, &lock);
    }

    ~fixture()
    {
        // The PHYs go first, while the registers, the media list and the lock they were set up
        // with still exist.
        mii_detach(&mii, MII_PHY_ANY, MII_OFFSET_ANY);
        ifmedia_fini(&mii.mii_media);
        mutex_destroy(&lock);
        kmem_delete(bus);
        bus = nullptr;
    }

    void attach(int phyloc = MII_PHY_ANY, int offloc = MII_OFFSET_ANY, int flags = 0)
    {
        mii_attach(miisim_dev, &mii, 0xffff, phyloc, offloc, flags);
    }

    // Null when no PHY was taken. With several it is the one attached last: the test with PHYs at
    // 1 and 2 gets the one at 2.
    mii_softc* phy() { return mii.mii_phys.first(); }

    // The log is emptied after the selection and just before mii_mediachg, so last_write sees only
    // what this change programs, and a refused change leaves bus->writes at 0. The media lock is
    // held over the change.
    int select(int word)
    {
        ifmedia_set(&mii.mii_media, word);
        mutex_guard held(&lock);
        bus->writes = 0;
        return mii_mediachg(&mii);
    }
};

constexpr uint32_t OUI_REALTEK = 0x00e04c;

KERNEL_TEST(mii_probe_takes_only_phys_that_show_abilities)
{
    // Bits in the low byte alone do not make a PHY, while a single one in the high byte does, as
    // 0x0100 and 0x8000 show. All ones is refused although its high byte is set, since that is
    // what an address nobody answers reads as.
    static constexpr struct {
        uint16_t bmsr;
        bool present;
    } cases[] = {
        {0x0000, false}, {0xffff, false}, {0x00ff, false},     {0x0009, false},
        {0x0100, true},  {0x8000, true},  {BMSR_10_100, true},
    };
    for (const auto& c : cases) {
        kmem_ptr<fixture> f;
        place_phy(5, 0x0007, 0xc0c1, c.bmsr);
        f->attach();
        CHECK_EQ(f->mii.mii_phys.count(), c.present ? 1u : 0u);
        CHECK_EQ(f->mii.mii_instance, c.present ? 1 : 0);
    }
}

KERNEL_TEST(mii_offset_location_counts_the_phys_found)
{
    kmem_ptr<fixture> f;
    place_phy(3, 0x0007, 0xc0c1, BMSR_10_100);
    place_phy(7, 0x0007, 0xc0c1, BMSR_10_100);
    // Offsets count PHYs found, not addresses: the one at 3 is offset 0 and is passed over, the
    // one at 7 is offset 1. Instances count only those attached, so the PHY at 7 still becomes
    // instance 0.
    f->attach(MII_PHY_ANY, 1);
    CHECK_EQ(f->mii.mii_phys.count(), 1u);
    CHECK_EQ(f->phy()->mii_phy, 7);
    CHECK_EQ(f->phy()->mii_offset, 1);
    CHECK_EQ(f->phy()->mii_inst, 0);
}

KERNEL_TEST(mii_phys_are_identified_and_taken_by_their_drivers)
{
    // Fixed register words test the decoding on their own; a mistake shared by encode_ids and
    // mii_oui would cancel out in the round trip below.
    CHECK_EQ(mii_oui(0x001c, 0xc910), OUI_REALTEK);
    CHECK_EQ(MII_MODEL(0xc910), 0x11u);
    CHECK_EQ(MII_REV(0xc910), 0u);

    // The OUI alone does not choose the driver: under OUI_REALTEK model 0x11 goes to rgephy, 0x08
    // to rlphy, and 0x12, which neither claims, to the generic ukphy.
    static constexpr struct {
        uint32_t oui, model, rev;
        const char* driver;
    } cases[] = {
        {OUI_REALTEK, 0x11, 0, "rgephy"}, {OUI_REALTEK, 0x11, 2, "rgephy"}, {0x000732, 0x11, 5, "rgephy"},
        {OUI_REALTEK, 0x00, 1, "rgephy"}, {0x000004, 0x20, 0, "rlphy"},     {OUI_REALTEK, 0x08, 1, "rlphy"},
        {0x0009c3, 0x05, 0, "rlphy"},     {0x00800f, 0x0c, 1, "ukphy"},     {OUI_REALTEK, 0x12, 0, "ukphy"},
    };
    for (const auto& c : cases) {
        uint16_t id1, id2;
        encode_ids(c.oui, c.model, c.rev, &id1, &id2);
        CHECK_EQ(mii_oui(id1, id2), c.oui);
        kmem_ptr<fixture> f;
        // Every row offers extended status with 1000baseT, so a capability of 0 below means that
        // the driver ignored the register, not that it was empty.
        place_phy(2, id1, id2, BMSR_10_100 | BMSR_EXTSTAT, EXTSR_1000T);
        f->attach();
        CHECK(f->phy() != nullptr);
        CHECK(device_is_a(f->phy()->mii_dev, c.driver));
        CHECK_EQ(f->phy()->mii_mpd_oui, c.oui);
        CHECK_EQ(f->phy()->mii_mpd_model, c.model);
        CHECK_EQ(f->phy()->mii_mpd_rev, c.rev);
        // The 10/100 PHYs have no extended status to read.
        bool rlphy = device_is_a(f->phy()->mii_dev, "rlphy");
        CHECK_EQ(f->phy()->mii_extcapabilities, rlphy ? 0 : EXTSR_1000T);
    }
}

// rlphy wants to be the only PHY: once another has attached, the generic driver takes the next.
KERNEL_TEST(mii_rlphy_is_not_taken_beside_another_phy)
{
    uint16_t id1, id2;
    encode_ids(0x000004, 0x20, 0, &id1, &id2);
    kmem_ptr<fixture> f;
    place_phy(1, 0x0007, 0xc0c1, BMSR_10_100);
    place_phy(2, id1, id2, BMSR_10_100);
    f->attach();
    CHECK_EQ(f->mii.mii_phys.count(), 2u);
    CHECK(device_is_a(f->phy()->mii_dev, "ukphy"));
    CHECK_EQ(f->phy()->mii_phy, 2);
}

KERNEL_TEST(mii_media_list_follows_the_abilities)
{
    kmem_ptr<fixture> f;
    place_phy(1, 0x0007, 0xc0c1, BMSR_10_100);
    f->attach();
    mii_softc* sc = f->phy();
    CHECK_EQ(sc->mii_anegticks, MII_ANEGTICKS);
    // The order counts too, as the loop compares entry by entry. The check inside it stops a list
    // that is too long from reading past this array, and the one after it catches a list that ends
    // early.
    static constexpr int words[] = {IFM_ETHER | IFM_NONE,
                                    IFM_ETHER | IFM_10_T,
                                    IFM_ETHER | IFM_10_T | IFM_FDX,
                                    IFM_ETHER | IFM_100_TX,
                                    IFM_ETHER | IFM_100_TX | IFM_FDX,
                                    IFM_ETHER | IFM_AUTO};
    size_t i = 0;
    for (ifmedia_entry* entry : f->mii.mii_media.ifm_list) {
        CHECK(i < sizeof words / sizeof words[0]);
        CHECK_EQ(entry->ifm_media, words[i]);
        i++;
    }
    CHECK_EQ(i, sizeof words / sizeof words[0]);

    kmem_ptr<fixture> g;
    place_phy(1, 0x0007, 0xc0c1, BMSR_10_100 | BMSR_EXTSTAT, EXTSR_1000T);
    g->attach();
    // A PHY with 1000baseT gets the longer negotiation limit and is marked as having the gigabit
    // control register, which the manual 1000baseT selection below writes.
    CHECK_EQ(g->phy()->mii_anegticks, MII_ANEGTICKS_GIGE);
    CHECK(g->phy()->mii_flags & MIIF_HAVE_GTCR);
}

KERNEL_TEST(mii_selected_media_program_the_phy)
{
    {
        kmem_ptr<fixture> f;
        place_phy(1, 0x0007, 0xc0c1, BMSR_10_100);
        f->attach();
        CHECK_EQ(f->select(IFM_ETHER | IFM_NONE), 0);
        CHECK_EQ(last_write(1, MII_BMCR), BMCR_ISO);
        CHECK_EQ(last_write(1, MII_ANAR), ANAR_CSMA);
        CHECK_EQ(f->select(IFM_ETHER | IFM_100_TX | IFM_FDX), 0);
        // A fixed media leaves BMCR_AUTOEN out, and the advertisement shrinks to the one mode
        // selected.
        CHECK_EQ(last_write(1, MII_BMCR), BMCR_S100 | BMCR_FDX);
        CHECK_EQ(last_write(1, MII_ANAR), ANAR_TX_FD | ANAR_CSMA);
        // Master and slave are settled only by negotiation: refused on a fixed media, and nothing written.
        f->mii.mii_media.ifm_mask |= IFM_ETH_MASTER;
        // The mask bit set above lets this word match the plain 10baseT entry of the list, so the
        // refusal comes from programming the media and not from a failed lookup.
        CHECK_EQ(f->select(IFM_ETHER | IFM_10_T | IFM_ETH_MASTER), EINVAL);
        CHECK_EQ(bus->writes, 0);
        CHECK_EQ(f->select(IFM_ETHER | IFM_AUTO), 0);
        CHECK_EQ(last_write(1, MII_ANAR), ANAR_TX_FD | ANAR_TX | ANAR_10_FD | ANAR_10 | ANAR_CSMA);
        CHECK_EQ(last_write(1, MII_BMCR), BMCR_AUTOEN | BMCR_STARTNEG);
    }
    {
        // A manual 1000baseT negotiates, advertising nothing but 1000baseT.
        kmem_ptr<fixture> f;
        place_phy(1, 0x0007, 0xc0c1, BMSR_10_100 | BMSR_EXTSTAT, EXTSR_1000T);
        f->attach();
        CHECK_EQ(f->select(IFM_ETHER | IFM_1000_T | IFM_FDX), 0);
        CHECK_EQ(last_write(1, MII_ANAR), ANAR_CSMA);
        // Both duplexes are advertised although full duplex was selected.
        CHECK_EQ(last_write(1, MII_100T2CR), GTCR_ADV_1000TFDX | GTCR_ADV_1000THDX);
        CHECK_EQ(last_write(1, MII_BMCR), BMCR_AUTOEN | BMCR_STARTNEG);
    }
    {
        kmem_ptr<fixture> f;
        uint16_t id1, id2;
        encode_ids(OUI_REALTEK, 0x11, 2, &id1, &id2);
        place_phy(1, id1, id2, BMSR_10_100 | BMSR_EXTSTAT, EXTSR_1000T);
        f->attach();
        CHECK(device_is_a(f->phy()->mii_dev, "rgephy"));
        CHECK_EQ(f->select(IFM_ETHER | IFM_100_TX | IFM_FDX), 0);
        CHECK_EQ(last_write(1, MII_100T2CR), 0);
        CHECK_EQ(last_write(1, MII_ANAR), ANAR_TX_FD | ANAR_CSMA);
        // The generic driver turns negotiation off for this same selection. Here 0x3300 is
        // BMCR_S100, BMCR_AUTOEN, BMCR_STARTNEG and BMCR_FDX together: negotiation runs, but with
        // the gigabit register at 0 and ANAR_TX_FD alone it can settle only on the mode selected.
        CHECK_EQ(last_write(1, MII_BMCR), 0x3300);
    }
}

KERNEL_TEST(mii_tick_restarts_negotiation_after_the_limit)
{
    kmem_ptr<fixture> f;
    place_phy(1, 0x0007, 0xc0c1, BMSR_10_100);
    f->attach();
    mii_softc* sc = f->phy();
    // Only selects the media and programs nothing, so any BMCR write found below was made by a
    // tick.
    ifmedia_set(&f->mii.mii_media, IFM_ETHER | IFM_AUTO);
    mutex_guard held(&f->lock);
    bus->writes = 0;
    // The first tick without link returns 0 and the following ones EJUSTRETURN. The fifth restarts
    // negotiation and the count with it, which is why the sixth returns 0 again like the first.
    static constexpr int expected[] = {0, EJUSTRETURN, EJUSTRETURN, EJUSTRETURN, EJUSTRETURN, 0, EJUSTRETURN};
    for (int tick = 0; tick < 7; tick++) {
        CHECK_EQ(mii_phy_tick(sc), expected[tick]);
        // Only the fifth tick without link restarts negotiation.
        CHECK_EQ(last_write(1, MII_BMCR) >= 0, tick >= 4);
    }
    CHECK_EQ(last_write(1, MII_BMCR) & BMCR_STARTNEG, BMCR_STARTNEG);

    // Link clears the tick count, so a later loss gets the full limit again. An interface that is
    // down ends the tick with EJUSTRETURN even though the link bit is still set.
    bus->regs[1][MII_BMSR] |= BMSR_LINK;
    CHECK_EQ(mii_phy_tick(sc), 0);
    CHECK_EQ(sc->mii_ticks, 0);
    f->ec.ec_if.if_flags = 0;
    CHECK_EQ(mii_phy_tick(sc), EJUSTRETURN);
}

// IEEE 802.3 Annex 28B, table 28B-3: local and partner PAUSE and ASM_DIR give the pause of each direction.
KERNEL_TEST(mii_flow_control_follows_the_pause_resolution)
{
    kmem_ptr<fixture> f;
    place_phy(1, 0x0007, 0xc0c1, BMSR_10_100);
    f->attach();
    mii_softc* sc = f->phy();
    // Pause is resolved only with this flag. The end of the test clears it while the registers
    // still hold the last pattern, which gave BOTH, and expects 0.
    sc->mii_flags |= MIIF_DOPAUSE;
    constexpr int NONE = 0, BOTH = IFM_FLOW | IFM_ETH_TXPAUSE | IFM_ETH_RXPAUSE;
    constexpr int TX_ONLY = IFM_FLOW | IFM_ETH_TXPAUSE, RX_ONLY = IFM_FLOW | IFM_ETH_RXPAUSE;
    // Index: local PAUSE, local ASM_DIR, partner PAUSE, partner ASM_DIR, most significant first.
    static constexpr int resolution[16] = {
        NONE, NONE,    NONE, NONE,    // local neither
        NONE, NONE,    NONE, TX_ONLY, // local ASM_DIR only
        NONE, NONE,    BOTH, BOTH,    // local PAUSE only
        NONE, RX_ONLY, BOTH, BOTH,    // local both
    };
    mutex_guard held(&f->lock);
    for (int i = 0; i < 16; i++) {
        auto bits = [](bool pause, bool asym) {
            return uint16_t((pause ? ANAR_PAUSE : 0) | (asym ? ANAR_ASYM_PAUSE : 0) | ANAR_CSMA);
        };
        // Index 7 is 0111: local ASM_DIR only, partner both, so this side may send pause but not
        // receive it, TX_ONLY. Index 13 is 1101, the mirror case, and gives RX_ONLY.
        bus->regs[1][MII_ANAR] = bits(i & 8, i & 4);
        bus->regs[1][MII_ANLPAR] = bits(i & 2, i & 1);
        CHECK_EQ(mii_phy_flowstatus(sc), resolution[i]);
    }
    sc->mii_flags &= ~MIIF_DOPAUSE;
    CHECK_EQ(mii_phy_flowstatus(sc), 0);
}

KERNEL_TEST(mii_status_resolves_the_best_common_mode)
{
    kmem_ptr<fixture> f;
    place_phy(1, 0x0007, 0xc0c1, BMSR_10_100);
    f->attach();
    ifmedia_set(&f->mii.mii_media, IFM_ETHER | IFM_AUTO);
    // Each row's result differs from the one before, so each is reported.
    static constexpr struct {
        // The partner's abilities. Speed outranks duplex: 100baseTX half duplex wins over 10baseT
        // full duplex in the second row. T4 alone shares nothing with the local advertisement and
        // gives IFM_NONE with the link still active.
        uint16_t anlpar;
        bool complete, link;
        int media;
    } cases[] = {
        {ANAR_TX_FD | ANAR_TX | ANAR_10_FD | ANAR_10, true, true, IFM_100_TX | IFM_FDX},
        {ANAR_TX | ANAR_10_FD, true, true, IFM_100_TX},
        {ANAR_10_FD | ANAR_10, true, true, IFM_10_T | IFM_FDX},
        {ANAR_10, true, true, IFM_10_T},
        {ANAR_T4, true, true, IFM_NONE},
        {ANAR_TX_FD, false, false, IFM_NONE},
    };
    mutex_guard held(&f->lock);
    // Set directly in the registers, since the status is worked out from what the PHY holds and
    // the selection above programmed nothing.
    bus->regs[1][MII_BMCR] = BMCR_AUTOEN;
    bus->regs[1][MII_ANAR] = ANAR_TX_FD | ANAR_TX | ANAR_10_FD | ANAR_10 | ANAR_CSMA;
    for (const auto& c : cases) {
        bus->regs[1][MII_BMSR] = BMSR_10_100 | (c.link ? BMSR_LINK : 0) | (c.complete ? BMSR_ACOMP : 0);
        bus->regs[1][MII_ANLPAR] = c.anlpar | ANAR_CSMA;
        int calls = bus->statchg_calls;
        mii_pollstat(&f->mii);
        CHECK_EQ(f->mii.mii_media_active, IFM_ETHER | c.media);
        CHECK_EQ(f->mii.mii_media_status, IFM_AVALID | (c.link ? IFM_ACTIVE : 0));
        // Media or status must change for a report. The last two rows both give IFM_NONE, but the
        // link goes from active to down, so that too counts as a change.
        CHECK_EQ(bus->statchg_calls, calls + 1);
    }
    // An unchanged status is not reported again.
    int calls = bus->statchg_calls;
    mii_pollstat(&f->mii);
    CHECK_EQ(bus->statchg_calls, calls);
}

int miisim_match(device_t, cfdata*, void*) { return 1; }
// Keeps the device that each fixture passes to mii_attach as the parent of its PHYs, so
// miisimattach has to run before the tests.
void miisim_attach(device_t, device_t self, void*) { miisim_dev = self; }

constinit cfattach miisim_ca = {.name = "miisim", .match = miisim_match, .attach = miisim_attach};

} // namespace

void miisimattach(int)
{
    static constinit cfdata entry = {.name = "miisim", .attachment = "miisim", .state = CFSTATE_STAR};
    // The driver must be registered before an instance can attach; if registering fails, the
    // instance is not tried.
    if (config_cfattach_attach("miisim", &miisim_ca) != 0 || !config_attach_pseudo(&entry))
        aprint_error("miisim: cannot attach\n");
}
