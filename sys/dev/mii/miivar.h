// The MII bus that a network adapter shares with its PHYs, and the records of the PHY drivers on it.
//
// A MAC driver embeds one mii_data, fills in its interface and its three register and status hooks, and calls
// mii_attach() to probe and attach the PHYs. Every PHY driver's record begins with mii_softc. The bus and
// its PHYs run under the interface's media lock (the lock of mii_media): the media and tick paths hold it
// around every call into a PHY, and a PHY's register access is the MAC's hook, which may sleep on USB.
#pragma once
#include "kern/device/device.h"
#include "kern/sync/condvar.h"
#include "kern/time/callout.h"
#include "lib/list.h"
#include "net/if_media.h"

struct pmf_qual;

struct ifmediareq;

struct ifnet;
struct mii_softc;

// Commands of a PHY's service routine.
inline constexpr int MII_TICK = 1;
inline constexpr int MII_MEDIACHG = 2;
inline constexpr int MII_POLLSTAT = 3;
inline constexpr int MII_DOWN = 4;

// Flags of the bus and of each PHY. The bus passes MIIF_INHERIT_MASK on to every PHY it attaches.
inline constexpr int MIIF_INITDONE = 0x0001;
inline constexpr int MIIF_NOISOLATE = 0x0002;
inline constexpr int MIIF_NOLOOP = 0x0004;
inline constexpr int MIIF_DOINGAUTO = 0x0008;
inline constexpr int MIIF_AUTOTSLEEP = 0x0010;
inline constexpr int MIIF_HAVE_GTCR = 0x0040;
inline constexpr int MIIF_IS_1000X = 0x0080;
inline constexpr int MIIF_DOPAUSE = 0x0100;
inline constexpr int MIIF_IS_HPNA = 0x0200;
inline constexpr int MIIF_EXCLUSIVE = 0x0800; // a probe or detach is running on the bus
inline constexpr int MIIF_DETACHING = 0x1000;
inline constexpr int MIIF_INHERIT_MASK = MIIF_NOISOLATE | MIIF_NOLOOP | MIIF_AUTOTSLEEP;

// Locations: any PHY address, any offset.
inline constexpr int MII_PHY_ANY = -1;
inline constexpr int MII_OFFSET_ANY = -1;
inline constexpr int MII_NPHY = 32;

// The MAC's hooks. The register hooks return 0 or an error number.
using mii_readreg_t = int (*)(device_t dev, int phy, int reg, uint16_t* value);
using mii_writereg_t = int (*)(device_t dev, int phy, int reg, uint16_t value);
using mii_statchg_t = void (*)(ifnet* ifp);

struct mii_data;

// A PHY driver's operations, in this order.
struct mii_phy_funcs {
    int (*pf_service)(mii_softc* sc, mii_data* mii, int command); // 0, or an error number
    void (*pf_status)(mii_softc* sc);
    void (*pf_reset)(mii_softc* sc);
};

// What a PHY driver's match and attach are given.
struct mii_attach_args {
    mii_data* mii_bus;
    int mii_phyno;
    uint16_t mii_id1, mii_id2;
    uint16_t mii_capmask;
    int mii_flags;
};

// The head of every PHY driver's record.
struct mii_softc {
    device_t mii_dev;
    list_link<mii_softc> mii_list;
    uint32_t mii_mpd_oui, mii_mpd_model, mii_mpd_rev;
    int mii_phy;    // address on the bus
    int mii_offset; // index among the PHYs found on the bus
    int mii_inst;   // media instance, in bits 31..28 of this PHY's media words
    const mii_phy_funcs* mii_funcs;
    mii_data* mii_pdata;
    int mii_flags;
    uint16_t mii_capabilities;    // BMSR masked by the MAC's capability mask
    uint16_t mii_extcapabilities; // EXTSR
    int mii_ticks;
    int mii_anegticks;
    callout mii_nway_ch; // autonegotiation time-out, without MIIF_AUTOTSLEEP
    condvar mii_nway_cv; // with it
    int mii_media_active;
    int mii_media_status;
};

struct mii_data {
    ifmedia mii_media;
    ifnet* mii_ifp;
    condvar mii_probe_cv;
    int mii_probe_waiters;
    int mii_flags;
    list<mii_softc, &mii_softc::mii_list> mii_phys; // most recently attached first
    int mii_instance;
    int mii_media_status; // IFM_AVALID, IFM_ACTIVE
    int mii_media_active;
    mii_readreg_t mii_readreg;
    mii_writereg_t mii_writereg;
    mii_statchg_t mii_statchg;
};

// The bus: probing and attaching PHYs (locations of -1 mean any; giving both is a caller error), detaching
// them, and the command paths. The command paths run with the media lock held by the caller.
void mii_attach(device_t parent, mii_data* mii, int capmask, int phyloc, int offloc, int flags);
void mii_detach(mii_data* mii, int phyloc, int offloc);
[[nodiscard]] int mii_mediachg(mii_data* mii);
void mii_tick(mii_data* mii);
void mii_pollstat(mii_data* mii);
void mii_down(mii_data* mii);
[[nodiscard]] int mii_ifmedia_change(mii_data* mii);
uint32_t mii_oui(uint16_t id1, uint16_t id2);
int mii_print(void* aux, const char* parent_name); // the print routine of a PHY that no driver takes

// Names for identifiers, from the optional description module; without it the numbers, and null.
const char* mii_findvendor(char* buffer, size_t size, uint32_t oui);
const char* mii_findproduct(char* buffer, size_t size, uint32_t oui, uint32_t model);
const char* mii_get_descr(char* buffer, size_t size, uint32_t oui, uint32_t model);
extern bool miiverbose_loaded;
extern const char* (*mii_findvendor_hook)(char* buffer, size_t size, uint32_t oui);
extern const char* (*mii_findproduct_hook)(char* buffer, size_t size, uint32_t oui, uint32_t model);

// A row of a PHY driver's match table; the table ends with a row whose OUI is 0.
struct mii_phydesc {
    uint32_t mpd_oui;
    uint32_t mpd_model;
    const char* mpd_name;
};

// The BMCR, ANAR and GTCR values of a fixed media, by the media entry's data index.
struct mii_media {
    uint16_t mm_bmcr, mm_anar, mm_gtcr;
};
inline constexpr unsigned MII_MEDIA_NONE = 0;
inline constexpr unsigned MII_MEDIA_10_T = 1;
inline constexpr unsigned MII_MEDIA_10_T_FDX = 2;
inline constexpr unsigned MII_MEDIA_100_T4 = 3;
inline constexpr unsigned MII_MEDIA_100_TX = 4;
inline constexpr unsigned MII_MEDIA_100_TX_FDX = 5;
inline constexpr unsigned MII_MEDIA_1000_X = 6;
inline constexpr unsigned MII_MEDIA_1000_X_FDX = 7;
inline constexpr unsigned MII_MEDIA_1000_T = 8;
inline constexpr unsigned MII_MEDIA_1000_T_FDX = 9;
inline constexpr unsigned MII_NMEDIA = 10; // also the data index of the "auto" entry
extern const mii_media mii_media_table[MII_NMEDIA];

// Seconds without link before autonegotiation is restarted.
inline constexpr int MII_ANEGTICKS = 5;
inline constexpr int MII_ANEGTICKS_GIGE = 10;

// Routines shared by the PHY drivers; all run with the media lock held but mii_phy_add_media, which runs
// at attach. Register access goes through the bus's hooks with the PHY's parent and address.
int mii_phy_read(mii_softc* sc, int reg, uint16_t* value);
int mii_phy_write(mii_softc* sc, int reg, uint16_t value);
void mii_phy_add_media(mii_softc* sc);
void mii_phy_delete_media(mii_softc* sc);
[[nodiscard]] int mii_phy_setmedia(mii_softc* sc); // EINVAL for a fixed media with the master option
int mii_phy_auto(mii_softc* sc);                   // EJUSTRETURN
int mii_phy_auto_restart(mii_softc* sc);           // EJUSTRETURN
void mii_phy_auto_timeout(void* arg);
int mii_phy_tick(mii_softc* sc); // 0: poll the status; EJUSTRETURN: skip it
void mii_phy_reset(mii_softc* sc);
void mii_phy_down(mii_softc* sc);
void mii_phy_status(mii_softc* sc);
void mii_phy_update(mii_softc* sc, int command);
int mii_phy_flowstatus(mii_softc* sc);
const mii_phydesc* mii_phy_match(const mii_attach_args* ma, const mii_phydesc* table);
int mii_phy_activate(device_t self, int action);
int mii_phy_detach(device_t self, int flags);
bool mii_phy_resume(device_t self, const pmf_qual* qual);
uint16_t mii_anar(const ifmedia_entry* entry);
void ukphy_status(mii_softc* sc);

// Fills in the head of a PHY driver's record and reads the PHY's abilities, as every driver's attach does.
void mii_phy_attach_common(mii_softc* sc, device_t self, const mii_attach_args* ma,
                           const mii_phy_funcs* funcs, int own_flags, bool extended_status = true);

// The media callbacks of an Ethernet interface whose driver has an MII bus in its ether_common.
[[nodiscard]] int ether_mediachange(ifnet* ifp);
void ether_mediastatus(ifnet* ifp, ifmediareq* request);

// The current media entry's subtype and instance.
inline int mii_cur_media(const mii_data* mii) { return mii->mii_media.ifm_cur->ifm_media; }
