// Realtek RTL8150L USB 1.1 Ethernet: one vendor request reads or writes the bytes at a register address,
// among them an image of the internal PHY's MII registers. Received frames carry a 4-byte status trailer;
// frames go bare, padded to the Ethernet minimum.
#include "abi/errno.h"
#include "abi/usb.h"
#include "arch/mips/cpu.h"
#include "dev/mii/mii.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbnet.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "net/if.h"

namespace {

// The multicast hash: the top bit of the big-endian CRC picks the word of the table, the next 5 the bit.
constexpr int URL_HASH_WORD_SHIFT = 31, URL_HASH_BIT_SHIFT = 26;
// The mask drops the top bit, which already chose the word: a CRC of 0xc4000000 gives word 1 and,
// from 49 & 31, bit 17.
constexpr uint32_t URL_HASH_BIT_MASK = 31;

constexpr uint8_t URL_REQ_MEM = 0x05;

constexpr uint16_t URL_IDR = 0x0120;
constexpr uint16_t URL_MAR0 = 0x0126, URL_MAR4 = 0x012a;
constexpr uint16_t URL_CR = 0x012e;
constexpr uint8_t URL_CR_SOFT_RST = 0x10, URL_CR_RE = 0x08, URL_CR_TE = 0x04;
constexpr uint16_t URL_TCR = 0x012f;
// Init clears these bits and keeps whatever the register holds in the remaining ones, 0x26.
constexpr uint8_t URL_TCR_CLEAR = 0xd9;
constexpr uint16_t URL_RCR = 0x0130;
constexpr uint16_t URL_RCR_AAP = 0x0001, URL_RCR_AAM = 0x0002, URL_RCR_AM = 0x0010, URL_RCR_INIT = 0x008c;
// AAP, AAM and AM together, so that url_uno_mcast can drop the previous choice of filter. It
// shares no bit with URL_RCR_INIT, which therefore survives a filter update.
constexpr uint16_t URL_RCR_FILTER = 0x0013;
// One byte wide, unlike the 16-bit PHY images below, so the MII accessors handle it separately.
constexpr uint16_t URL_MSR = 0x0137;
constexpr uint16_t URL_BMCR = 0x0140, URL_BMSR = 0x0142, URL_ANAR = 0x0144, URL_ANLP = 0x0146;

constexpr uint32_t URL_BUFSZ = 1536;
constexpr uint32_t URL_MIN_FRAME = 60;
constexpr uint32_t URL_RX_TRAILER = 4;
constexpr uint16_t URL_RXHDR_VALID = 0x1000;
constexpr int URL_RESET_TRIES = 1000; // 10 us apart
constexpr uint8_t URL_IFACE_INDEX = 0;

struct url_type {
    usb_devno devno;
    uint32_t flags;
};

constexpr url_type url_devs[] = {
    {{0x0411, 0x0012}, 0}, {{0x0bda, 0x8150}, 0}, {{0x07b8, 0x401a}, 0},
    {{0x3980, 0x0003}, 0}, {{0x1557, 0x8150}, 0},
};

// The bytes at `address`; reads of a dying device, and failed ones, give zeros.
int url_mem(usbnet* un, bool write, uint16_t address, void* buffer, uint16_t length)
{
    // A dying device gets no request and the call reports success, so callers can't tell this case
    // from a completed transfer by the result alone.
    if (usbnet_isdying(un)) {
        if (!write)
            memset(buffer, 0, length);
        return 0;
    }
    const usb_device_request request = {.bmRequestType =
                                            write ? UT_WRITE_VENDOR_DEVICE : UT_READ_VENDOR_DEVICE,
                                        .bRequest = URL_REQ_MEM,
                                        .wValue = address,
                                        .wIndex = 0,
                                        .wLength = length};
    usbd_status err = usbd_do_request(un->udev, &request, buffer);
    // The transfer may have left the buffer untouched or partly filled, so a failed read is zeroed
    // as a whole. A failed write leaves the caller's data as it was.
    if (err != USBD_NORMAL_COMPLETION && !write)
        memset(buffer, 0, length);
    return err;
}

uint8_t url_csr_read_1(usbnet* un, uint16_t address)
{
    // Needs no initial value: url_mem fills it on every path. A failed read comes back as 0, which
    // looks the same as a register holding 0.
    uint8_t value;
    (void)url_mem(un, false, address, &value, 1);
    return value;
}

uint16_t url_csr_read_2(usbnet* un, uint16_t address)
{
    uint8_t bytes[2];
    (void)url_mem(un, false, address, bytes, 2);
    return usbnet_le16(bytes);
}

void url_csr_write_1(usbnet* un, uint16_t address, uint8_t value)
{
    (void)url_mem(un, true, address, &value, 1);
}

void url_csr_write_2(usbnet* un, uint16_t address, uint16_t value)
{
    // The chip takes its registers low byte first, so the value is laid out byte by byte whatever
    // the CPU's own order.
    uint8_t bytes[2];
    usbnet_put_le16(bytes, value);
    (void)url_mem(un, true, address, bytes, 2);
}

void url_csr_write_4(usbnet* un, uint16_t address, uint32_t value)
{
    uint8_t bytes[4];
    usbnet_put_le32(bytes, value);
    (void)url_mem(un, true, address, bytes, 4);
}

// Sets the reset bit, then polls until the chip clears it. Polling waits at most 1000 times 10 us,
// about 10 ms, and running out of tries is not reported.
void url_reset(usbnet* un)
{
    url_csr_write_1(un, URL_CR, url_csr_read_1(un, URL_CR) | URL_CR_SOFT_RST);
    for (int i = 0; i < URL_RESET_TRIES && !usbnet_isdying(un); i++) {
        uint8_t command;
        // The error is tested here because a failed read yields zeros, which would otherwise pass
        // for a finished reset. Either way the polling ends.
        if (url_mem(un, false, URL_CR, &command, 1) != 0 || !(command & URL_CR_SOFT_RST))
            break;
        delay(10);
    }
    // A further 10 ms to settle, spent however the loop ended.
    delay(10000);
}

// Programs the chip from a fresh reset: station address, transmit and receive settings, and the
// receiver and transmitter enables last, so that no frame moves under half-written settings.
int url_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (!usbnet_isdying(un))
        url_reset(un);
    // The address comes from the interface's link-level entry, not from the copy read at attach,
    // so a changed address takes effect at the next init.
    const uint8_t* address = CLLADDR(ifp->if_sadl);
    for (size_t i = 0; i < ETHER_ADDR_LEN; i++)
        url_csr_write_1(un, uint16_t(URL_IDR + i), address[i]);
    url_csr_write_1(un, URL_TCR, url_csr_read_1(un, URL_TCR) & uint8_t(~URL_TCR_CLEAR));
    // Only adds bits; the filter bits are left to url_uno_mcast.
    url_csr_write_2(un, URL_RCR, url_csr_read_2(un, URL_RCR) | URL_RCR_INIT);
    url_csr_write_1(un, URL_CR, url_csr_read_1(un, URL_CR) | URL_CR_RE | URL_CR_TE);
    return 0;
}

void url_uno_stop(ifnet* ifp, int)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (!usbnet_isdying(un))
        url_reset(un);
}

// The hash: bit (h >> 26) & 31 of word h >> 31, h the big-endian CRC.
void url_uno_mcast(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    ether_common* ec = usbnet_ec(un);
    // Start from the current settings with the filter bits cleared. The code below adds back only
    // what the present flags and list call for.
    uint16_t control = url_csr_read_2(un, URL_RCR) & uint16_t(~URL_RCR_FILTER);
    uint32_t hashes[2] = {0, 0};
    bool write_hashes = false;
    {
        // The lock covers the flags and the address list only. Register writes wait on USB
        // transfers, so the results are gathered in locals and written after it is released.
        mutex_guard held(ec->ec_lock);
        if (ifp->if_flags & IFF_PROMISC) {
            ec->ec_flags |= ETHER_F_ALLMULTI;
            control |= URL_RCR_AAP | URL_RCR_AAM;
        } else {
            ec->ec_flags &= ~ETHER_F_ALLMULTI;
            write_hashes = true;
            int hashed = 0;
            for (ether_multi* enm : ec->ec_multiaddrs) {
                // Differing ends mean a range of addresses, which the hash can't express, so all
                // multicast is accepted. The hashes gathered so far are abandoned and the table in
                // the chip is left alone.
                if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                    ec->ec_flags |= ETHER_F_ALLMULTI;
                    control |= URL_RCR_AAM;
                    write_hashes = false;
                    break;
                }
                uint32_t h = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN);
                // Addresses that share a hash set the same bit, so the table can let through
                // groups nobody joined.
                hashes[h >> URL_HASH_WORD_SHIFT] |= 1u << ((h >> URL_HASH_BIT_SHIFT) & URL_HASH_BIT_MASK);
                hashed++;
            }
            if (write_hashes && hashed != 0)
                control |= URL_RCR_AM;
        }
    }
    // An empty list also gets here: it writes two zero words and leaves AM off.
    if (write_hashes) {
        url_csr_write_4(un, URL_MAR0, hashes[0]);
        url_csr_write_4(un, URL_MAR4, hashes[1]);
    }
    url_csr_write_2(un, URL_RCR, control);
}

// The PHY's registers as the chip mirrors them; 0 for an address it does not hold.
uint16_t url_phy_image(int reg)
{
    switch (reg) {
    case MII_BMCR:
        return URL_BMCR;
    case MII_BMSR:
        return URL_BMSR;
    case MII_ANAR:
        return URL_ANAR;
    case MII_ANLPAR:
        return URL_ANLP;
    // Not an MII register number but the chip's own address, passed through so that callers of the
    // MII accessors can reach this register too.
    case URL_MSR:
        return URL_MSR;
    default:
        // Zero can mark a miss because no image lives at address 0.
        return 0;
    }
}

int url_uno_mii_read_reg(usbnet* un, int phy, int reg, uint16_t* value)
{
    *value = 0;
    if (phy != 0)
        return EINVAL;
    // The chip has no image of the PHY identifiers. They read as 0 with success, without the
    // message printed for other unknown registers.
    if (reg == MII_PHYIDR1 || reg == MII_PHYIDR2)
        return 0;
    uint16_t image = url_phy_image(reg);
    if (image == 0) {
        printf("%s: %s: bad register %04x\n", device_xname(un->dev), "url_uno_mii_read_reg", unsigned(reg));
        return EINVAL;
    }
    *value = image == URL_MSR ? url_csr_read_1(un, URL_MSR) : url_csr_read_2(un, image);
    return 0;
}

int url_uno_mii_write_reg(usbnet* un, int phy, int reg, uint16_t value)
{
    if (phy != 0)
        return EINVAL;
    // Writes to the identifiers are accepted and dropped, matching the read side.
    if (reg == MII_PHYIDR1 || reg == MII_PHYIDR2)
        return 0;
    uint16_t image = url_phy_image(reg);
    if (image == 0) {
        printf("%s: %s: bad register %04x\n", device_xname(un->dev), "url_uno_mii_write_reg", unsigned(reg));
        return EINVAL;
    }
    if (image == URL_MSR)
        url_csr_write_1(un, URL_MSR, uint8_t(value));
    else
        url_csr_write_2(un, image, value);
    return 0;
}

void url_uno_mii_statchg(ifnet* ifp) { usbnet_set_link(static_cast<usbnet*>(ifp->if_softc), true); }

// Copies the frame into the slot's buffer and returns the length to send, or 0 with nothing copied
// if the frame doesn't fit.
unsigned url_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    uint32_t length = uint32_t(m->pkthdr.len);
    if (length > un->tx_buffer_size)
        return 0;
    m_copydata(m, 0, int(length), slot->xfer_buffer);
    if (length < URL_MIN_FRAME) {
        // The padding is zeroed so that old buffer contents don't go out on the wire. A 42-byte
        // frame gets bytes 42 to 59 cleared and is sent as 60.
        memset(slot->xfer_buffer + length, 0, URL_MIN_FRAME - length);
        length = URL_MIN_FRAME;
    }
    return length;
}

void url_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    // The length test must come first: it keeps the trailer offset from wrapping below zero. A
    // transfer of exactly 4 bytes holds no frame and counts as an error too.
    if (total <= URL_RX_TRAILER ||
        !(usbnet_le16(slot->xfer_buffer + total - URL_RX_TRAILER) & URL_RXHDR_VALID)) {
        if_statinc(usbnet_ifp(un), if_ierrors);
        return;
    }
    // Each transfer holds one frame, passed up without its trailer: of 68 bytes, the status is
    // read at offset 64 and 64 bytes are queued.
    usbnet_enqueue(un, slot->xfer_buffer, total - URL_RX_TRAILER, 0, 0, 0);
}

constexpr usbnet_ops url_ops = {
    .uno_stop = url_uno_stop,
    .uno_mcast = url_uno_mcast,
    .uno_init = url_uno_init,
    .uno_mii_read_reg = url_uno_mii_read_reg,
    .uno_mii_write_reg = url_uno_mii_write_reg,
    .uno_mii_statchg = url_uno_mii_statchg,
    .uno_tx_prepare = url_uno_tx_prepare,
    .uno_rx_loop = url_uno_rx_loop,
};

int url_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(url_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void url_attach(device_t, device_t self, void* aux)
{
    auto* un = device_private<usbnet>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    usbnet_single_slot_setup(un, self, uaa->uaa_device, &url_ops, URL_BUFSZ);
    if (!usbnet_attach_device(un, URL_IFACE_INDEX, "failed to set configuration, err=%s\n",
                              "failed to get interface, err=%s\n"))
        return;
    // The lookup finds an entry because url_match accepted the same vendor and product before
    // attach ran.
    un->driver_flags = usb_lookup(url_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product))->flags;
    if (!usbnet_find_endpoints(un, "couldn't get endpoint %d\n"))
        return;
    // All three endpoints are required, including the interrupt one, and the check comes before
    // any network state is set up.
    if (un->endpoints[USBNET_ENDPT_RX] == 0 || un->endpoints[USBNET_ENDPT_TX] == 0 ||
        un->endpoints[USBNET_ENDPT_INTR] == 0) {
        aprint_error_dev(self, "missing endpoint\n");
        return;
    }

    usbnet_attach(un);
    if (!usbnet_isdying(un))
        url_reset(un);
    // The station address is read after the reset and before the interface is attached, which
    // needs it. A failed read ends the attach with no interface created.
    if (url_mem(un, false, URL_IDR, un->mac_address, ETHER_ADDR_LEN) != 0) {
        aprint_error_dev(self, "read MAC address failed\n");
        return;
    }
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, &usbnet_mii_any);
}

} // namespace

// The private area is a bare usbnet, which is what url_attach takes it to be; the driver keeps no
// state of its own beside it.
constinit cfattach url_ca = {
    .name = "url",
    .private_size = sizeof(usbnet),
    .match = url_match,
    .attach = url_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_url, "usbnet");

static int if_url_modcmd(module_cmd command, void*)
{
    // Loading and unloading need no work here; other commands are refused.
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
