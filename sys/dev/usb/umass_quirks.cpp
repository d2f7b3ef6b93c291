// Mass-storage devices that need help: a wire or command protocol other than their interface claims,
// a status wrapper of their own, or commands they cannot take.
#include "dev/scsipi/scsipi.h"
#include "dev/usb/umassvar.h"

// Keeps a constant table of per-device exceptions and hands out the entry for a vendor and product
// pair. Entries are built at compile time: quirk() makes one with both protocols unspecified and
// no hooks, and with_protocols() and with_hooks() each take an entry by value and return a changed
// copy, so the calls nest inside the initializer. The functions at the top are the hooks that
// entries point to; they work on the softc they are given and keep no state of their own.
static constexpr uint8_t UR_SHUTTLE_INIT = 0x01;
static constexpr uint16_t SHUTTLE_INIT_LENGTH = 2;
static constexpr int INSYSTEM_ALTERNATE = 1;
static constexpr uint8_t UISUBCLASS_VENDOR = 0xff;

// The match values: a vendor and product, or between that and the device-class value.
static constexpr int MATCH_OVER_CLASS = 11;
static constexpr int MATCH_VENDOR_PRODUCT = UMATCH_VENDOR_PRODUCT;

// Alternate settings can carry different endpoints, so endpoints looked up before this call need
// not be the ones in force after it.
static usbd_status umass_init_insystem(umass_softc* sc)
{
    return usbd_set_interface(sc->sc_iface, INSYSTEM_ALTERNATE);
}

static usbd_status umass_init_shuttle(umass_softc* sc)
{
    // The request names the interface in wIndex, so sc_ifaceno has to be set before the hook runs.
    const usb_device_request req = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                    .bRequest = UR_SHUTTLE_INIT,
                                    .wValue = 0,
                                    .wIndex = sc->sc_ifaceno,
                                    .wLength = SHUTTLE_INIT_LENGTH};
    // The two bytes read back are dropped; only the outcome of the request reaches the caller.
    uint8_t status[SHUTTLE_INIT_LENGTH];
    return usbd_do_request(sc->sc_udev, &req, status);
}

static void umass_fixup_sony(umass_softc* sc)
{
    // The interface's own subclass decides, so one table entry serves both kinds of interface:
    // subclass 0xff switches the commands to RBC, and another value leaves sc_cmd as it was. An
    // assignment to sc_cmd after this hook would undo it.
    if (usbd_get_interface_descriptor(sc->sc_iface)->bInterfaceSubClass == UISUBCLASS_VENDOR)
        sc->sc_cmd = UMASS_CPROTO_RBC;
}

static constexpr umass_quirk quirk(uint16_t vendor, uint16_t product, int match, uint32_t flags = 0,
                                   int busquirks = 0)
{
    return {.uq_dev = {vendor, product},
            .uq_wire = UMASS_WPROTO_UNSPEC,
            .uq_cmd = UMASS_CPROTO_UNSPEC,
            .uq_flags = flags,
            .uq_busquirks = busquirks,
            .uq_match = match,
            .uq_init = nullptr,
            .uq_fixup = nullptr};
}

// Both protocols are overwritten, so a caller with only one to force passes the unspecified value
// for the other, as the entry for 0x054c, 0x0298 does.
static constexpr umass_quirk with_protocols(umass_quirk entry, uint8_t wire, uint8_t cmd)
{
    entry.uq_wire = wire;
    entry.uq_cmd = cmd;
    return entry;
}

static constexpr umass_quirk with_hooks(umass_quirk entry, usbd_status (*init)(umass_softc*),
                                        void (*fixup)(umass_softc*))
{
    entry.uq_init = init;
    entry.uq_fixup = fixup;
    return entry;
}

// Bus quirks in the combinations the table uses.
static constexpr int NO_SYNC_NO_LOCK = QUIRK_NO_CACHE_SYNC | QUIRK_NO_DOOR_LOCK;

// The fourth argument of quirk() holds wire flags and the fifth bus quirks, so entries with only
// bus quirks need the literal 0 to keep the position.
static constexpr umass_quirk umass_quirks[] = {
    with_hooks(
        with_protocols(quirk(0x05ab, 0x081a, MATCH_VENDOR_PRODUCT), UMASS_WPROTO_CBI, UMASS_CPROTO_ATAPI),
        umass_init_insystem, nullptr),
    with_hooks(
        with_protocols(quirk(0x04e6, 0x0001, MATCH_VENDOR_PRODUCT), UMASS_WPROTO_CBI_I, UMASS_CPROTO_ATAPI),
        umass_init_shuttle, nullptr),
    quirk(0x07b4, 0x0102, MATCH_OVER_CLASS, UMASS_QUIRK_WRONG_CSWSIG),
    quirk(0x04ce, 0x0002, MATCH_OVER_CLASS, UMASS_QUIRK_WRONG_CSWTAG),
    quirk(0x04e6, 0x0325, MATCH_OVER_CLASS, UMASS_QUIRK_WRONG_CSWTAG),
    with_hooks(quirk(0x054c, 0x0010, MATCH_OVER_CLASS, UMASS_QUIRK_RBC_PAD_TO_12), nullptr, umass_fixup_sony),
    with_protocols(quirk(0x054c, 0x006d, MATCH_OVER_CLASS), UMASS_WPROTO_UNSPEC, UMASS_CPROTO_UFI),
    with_protocols(quirk(0x054c, 0x0298, MATCH_OVER_CLASS, UMASS_QUIRK_NOGETMAXLUN), UMASS_WPROTO_BBB,
                   UMASS_CPROTO_UNSPEC),
    quirk(0x08ec, 0x0010, MATCH_OVER_CLASS, 0, QUIRK_SMALL_MODE_SENSE),
    quirk(0x08ec, 0x0011, MATCH_OVER_CLASS, 0, QUIRK_SMALL_MODE_SENSE),
    quirk(0x08ec, 0x0012, MATCH_OVER_CLASS, 0, QUIRK_SMALL_MODE_SENSE),
    quirk(0x066f, 0x8134, MATCH_VENDOR_PRODUCT, 0, NO_SYNC_NO_LOCK),
    quirk(0x066f, 0x8008, MATCH_VENDOR_PRODUCT, 0, NO_SYNC_NO_LOCK),
    quirk(0x066f, 0x8009, MATCH_VENDOR_PRODUCT, 0, NO_SYNC_NO_LOCK),
    quirk(0x0471, 0x016a, MATCH_VENDOR_PRODUCT, 0, NO_SYNC_NO_LOCK),
    quirk(0x041e, 0x4106, MATCH_VENDOR_PRODUCT, 0, NO_SYNC_NO_LOCK),
    quirk(0x4102, 0x1101, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_DOOR_LOCK),
    quirk(0x4102, 0x1103, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_DOOR_LOCK),
    quirk(0x4102, 0x1105, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_DOOR_LOCK),
    quirk(0x0492, 0x0140, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_CACHE_SYNC),
    quirk(0x0781, 0x5530, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_CACHE_SYNC),
    quirk(0x0781, 0x7433, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_CACHE_SYNC),
    quirk(0x0951, 0x1625, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_DOOR_LOCK),
    quirk(0x0951, 0x1642, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_DOOR_LOCK),
    quirk(0x0951, 0x1624, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_DOOR_LOCK),
    quirk(0x0951, 0x162c, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_DOOR_LOCK),
    quirk(0x0930, 0x6544, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_DOOR_LOCK),
    quirk(0x03f0, 0x3307, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_DOOR_LOCK),
    quirk(0x40bb, 0x0a09, MATCH_VENDOR_PRODUCT),
    quirk(0x058f, 0x6366, MATCH_VENDOR_PRODUCT, 0, QUIRK_NO_CACHE_SYNC),
};
// With 4-byte pointers: 4 for the device, 2 for the protocols, 2 of padding, 12 for flags, bus
// quirks and match, and 8 for the hooks. A one-byte field added after uq_cmd would disappear into
// the padding and not trip this.
static_assert(sizeof(umass_quirk) == 28);

// The result points into the constant table, so it stays valid and is not the caller's to free.
const umass_quirk* umass_lookup(uint16_t vendor, uint16_t product)
{
    return usb_lookup(umass_quirks, vendor, product);
}
