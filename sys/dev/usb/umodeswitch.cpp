// 3G data cards that first show themselves as a disk, holding their maker's driver, and become modems
// only when told to. The match routine tells them: a mass-storage command block on the first bulk-out
// endpoint, or a control request, depending on the card. It then claims the device with the highest
// priority, so that no disk driver takes it; the card leaves the bus and comes back as a modem, which
// `u3g` drives. Since a reattach may match again, a card may be told twice, which does no harm.
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"

#include <cstring>

namespace {

// A Bulk-Only command block wrapper, built bytewise: it is 31 bytes long and never aligned.
constexpr size_t CBW_LENGTH = 31, CBW_COMMAND = 15, CBW_COMMAND_MAX = 16;
constexpr uint8_t CBW_DATA_IN = 0x80;

struct switch_block {
    uint32_t tag;
    uint32_t length;
    uint8_t flags;
    uint8_t command_length;
    uint8_t command[CBW_COMMAND_MAX];
};

constexpr switch_block SCSI_EJECT = {1, 0, 0, 6, {0x1b, 0, 0, 0, 0x02}}; // START STOP UNIT, eject
constexpr switch_block ATA_EJECT = {1, 0, 0, 6, {0x85, 0, 0, 0, 0x24}};
constexpr switch_block HUAWEI_SHORT = {0, 0, 0, 0, {0x11, 0x06}};
constexpr switch_block HUAWEI_LONG = {0, 0, 0, 0, {0x11, 0x06, 0x20, 0, 0, 0x01}};
constexpr switch_block HUAWEI_512 = {0x7f, 512, CBW_DATA_IN, 10, {0x11, 0x06, 0x20, 0, 0, 0, 0, 0, 0x01}};
// Its tag is the bytes 12 34 56 78 in that order.
constexpr switch_block VENDOR_1C9E = {0x78563412, 128, CBW_DATA_IN, 6, {0x06, 0xf5, 0x04, 0x02, 0x52, 0x70}};

enum class action : uint8_t { scsi_eject, ata_then_scsi_eject, block, none, huawei_feature, sierra_request };

struct switch_device {
    usb_devno devno;
    action what;
    const switch_block* block;
};

constexpr uint16_t VENDOR_HUAWEI = 0x12d1, VENDOR_ZOOM = 0x1410;
constexpr uint16_t PRODUCT_ZOOM_5010 = 0x5010, PRODUCT_ZOOM_5030 = 0x5030;

// First match wins: 12d1:1465 comes before the rule for every other Huawei product.
constexpr switch_device umodeswitch_devs[] = {
    {{0x148f, 0x2578}, action::scsi_eject, nullptr},
    {{VENDOR_ZOOM, PRODUCT_ZOOM_5010}, action::scsi_eject, nullptr},
    {{VENDOR_ZOOM, PRODUCT_ZOOM_5030}, action::scsi_eject, nullptr},
    {{0x1004, 0x61dd}, action::scsi_eject, nullptr},
    {{0x2001, 0xa707}, action::ata_then_scsi_eject, nullptr},
    {{0x2001, 0xab00}, action::ata_then_scsi_eject, nullptr},
    {{0x2001, 0xa407}, action::ata_then_scsi_eject, nullptr},
    {{0x19d2, 0x0166}, action::ata_then_scsi_eject, nullptr},
    {{0x19d2, 0x2000}, action::ata_then_scsi_eject, nullptr},
    {{VENDOR_HUAWEI, 0x1446}, action::block, &HUAWEI_SHORT},
    {{VENDOR_HUAWEI, 0x1520}, action::block, &HUAWEI_SHORT},
    {{VENDOR_HUAWEI, 0x14fe}, action::block, &HUAWEI_LONG},
    {{VENDOR_HUAWEI, 0x1f01}, action::block, &HUAWEI_512},
    {{0x1c9e, 0xf000}, action::block, &VENDOR_1C9E},
    {{VENDOR_HUAWEI, 0x1465}, action::none, nullptr},
    {{VENDOR_HUAWEI, USB_PRODUCT_ANY}, action::huawei_feature, nullptr},
    {{0x1199, 0x0fff}, action::sierra_request, nullptr},
};

void put_le32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        at[i] = uint8_t(value >> (8 * i));
}

// Sends one command block on the first bulk-out endpoint of interface 0. The card's answer, if any, is not
// waited for and its outcome does not matter: what counts is that the card was told.
int send_bulkmsg(usbd_device* dev, const switch_block& block)
{
    if (usbd_set_config_index(dev, 0, false)) {
        printf("%s: failed to set config index\n", __func__);
        return UMATCH_NONE;
    }
    usbd_interface* iface;
    if (usbd_device2interface_handle(dev, 0, &iface)) {
        printf("%s: failed to get interface\n", __func__);
        return UMATCH_NONE;
    }
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(iface);
    int out = -1;
    for (uint8_t i = 0; i < id->bNumEndpoints && out < 0; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(iface, i);
        if (ed && UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_OUT &&
            UE_GET_XFERTYPE(ed->bmAttributes) == UE_BULK)
            out = ed->bEndpointAddress;
    }
    if (out < 0)
        return UMATCH_NONE;
    usbd_pipe* pipe;
    if (usbd_open_pipe(iface, uint8_t(out), PIPE_EXCLUSIVE, &pipe)) {
        printf("%s: failed to open bulk transfer pipe %d\n", __func__, out);
        return UMATCH_NONE;
    }
    usbd_xfer* xfer;
    if (usbd_create_xfer(pipe, CBW_LENGTH, 0, 0, &xfer)) {
        printf("%s: failed to allocate xfer\n", __func__);
        usbd_abort_pipe(pipe);
        usbd_close_pipe(pipe);
        return UMATCH_NONE;
    }
    uint8_t cbw[CBW_LENGTH] = {'U', 'S', 'B', 'C'};
    put_le32(&cbw[4], block.tag);
    put_le32(&cbw[8], block.length);
    cbw[12] = block.flags;
    cbw[14] = block.command_length;
    memcpy(&cbw[CBW_COMMAND], block.command, CBW_COMMAND_MAX);
    uint32_t size = CBW_LENGTH;
    (void)usbd_bulk_transfer(xfer, pipe, 0, USBD_DEFAULT_TIMEOUT, cbw, &size);
    usbd_destroy_xfer(xfer);
    usbd_abort_pipe(pipe);
    usbd_close_pipe(pipe);
    return UMATCH_HIGHEST;
}

int u3g_bulk_scsi_eject(usbd_device* dev) { return send_bulkmsg(dev, SCSI_EJECT); }
int u3g_bulk_ata_eject(usbd_device* dev) { return send_bulkmsg(dev, ATA_EJECT); }

// A Huawei card with one configuration of fewer than two interfaces is still a disk, and a feature
// request switches it; with two or more it is a modem already, and is left to the serial drivers.
int huawei_switch(usbd_device* dev)
{
    constexpr uint16_t FEATURE = 1, INDEX = 2;
    if (usbd_get_device_descriptor(dev)->bNumConfigurations != 1)
        return UMATCH_NONE;
    if (usbd_get_config_descriptor(dev) == nullptr && usbd_set_config_index(dev, 0, false))
        return UMATCH_NONE;
    const usb_config_descriptor* cd = usbd_get_config_descriptor(dev);
    if (cd == nullptr || cd->bNumInterface >= 2)
        return UMATCH_NONE;
    const usb_device_request r = {.bmRequestType = UT_WRITE_DEVICE,
                                  .bRequest = UR_SET_FEATURE,
                                  .wValue = FEATURE,
                                  .wIndex = INDEX,
                                  .wLength = 0};
    (void)usbd_do_request(dev, &r, nullptr);
    return UMATCH_HIGHEST;
}

int sierra_switch(usbd_device* dev)
{
    constexpr uint8_t SWITCH = 0x0b;
    const usb_device_request r = {
        .bmRequestType = UT_WRITE_VENDOR_DEVICE, .bRequest = SWITCH, .wValue = 1, .wIndex = 0, .wLength = 0};
    (void)usbd_do_request(dev, &r, nullptr);
    return UMATCH_HIGHEST;
}

int umodeswitch_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    const switch_device* found =
        usb_lookup(umodeswitch_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product));
    if (found == nullptr)
        return UMATCH_NONE;
    usbd_device* dev = uaa->uaa_device;
    switch (found->what) {
    case action::scsi_eject:
        return u3g_bulk_scsi_eject(dev);
    case action::ata_then_scsi_eject:
        (void)u3g_bulk_ata_eject(dev);
        (void)u3g_bulk_scsi_eject(dev);
        return UMATCH_HIGHEST;
    case action::block:
        return send_bulkmsg(dev, *found->block);
    case action::huawei_feature:
        return huawei_switch(dev);
    case action::sierra_request:
        return sierra_switch(dev);
    case action::none:
        break;
    }
    return UMATCH_NONE;
}

void umodeswitch_attach(device_t, device_t, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    aprint_normal(": Switching off umass mode\n");
    // Configured, so that the card is in a known state until it leaves; the two Zoom cards are not.
    if (uaa->uaa_vendor != VENDOR_ZOOM ||
        (uaa->uaa_product != PRODUCT_ZOOM_5010 && uaa->uaa_product != PRODUCT_ZOOM_5030))
        (void)usbd_set_config_index(uaa->uaa_device, 0, false);
}

int umodeswitch_detach(device_t, int) { return 0; }

} // namespace

cfattach umodeswitch_ca = {
    .name = "umodeswitch",
    .private_size = 0,
    .match = umodeswitch_match,
    .attach = umodeswitch_attach,
    .detach = umodeswitch_detach,
};
