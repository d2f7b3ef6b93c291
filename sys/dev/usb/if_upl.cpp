// Prolific USB host-to-host cables as a point-to-point interface carrying bare IPv4 packets, one to a bulk
// transfer each way. There is no link header, no address and no chip to set up.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "abi/if.h"
#include "abi/sockio.h"
#include "abi/usb.h"
#include "arch/mips/intr.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbnet.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "net/if.h"
#include "net/pktqueue.h"

namespace {

constexpr uint32_t UPL_BUFSZ = 1024;
constexpr uint32_t UPL_MTU = 1024;
constexpr uint64_t UPL_BAUDRATE = 12000000; // the bus's full speed
constexpr uint8_t UPL_IFACE_INDEX = 0;

constexpr usb_devno sc_devs[] = {
    {0x067b, 0x0000}, {0x067b, 0x0001}, {0x067b, 0x25a1}, {0x050d, 0x258a}, {0x3923, 0x7825},
};

int upl_uno_ioctl(ifnet*, ioctl_word command, void* data)
{
    if (command == SIOCSIFMTU && static_cast<ifreq*>(data)->ifr_ifru.ifru_mtu > int32_t(UPL_MTU))
        return EINVAL;
    return 0;
}

// The Ethernet layer takes any MTU up to its own limit before the adapter is asked, so a size that does not
// fit a transfer is refused here first and the MTU stays as it was.
int upl_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    if (command == SIOCSIFMTU)
        TRY(upl_uno_ioctl(ifp, command, data));
    return usbnet_if_ioctl(ifp, command, data);
}

unsigned upl_uno_tx_prepare(usbnet*, mbuf* m, usbnet_slot* slot)
{
    const uint32_t length = uint32_t(m->pkthdr.len);
    if (length > UPL_BUFSZ)
        return 0;
    m_copydata(m, 0, int(length), slot->xfer_buffer);
    return length;
}

void upl_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    usbnet_input(un, slot->xfer_buffer, total);
}

int upl_output(ifnet* ifp, mbuf* m, const sockaddr*, const rtentry*) { return if_transmit_lock(ifp, m); }

void upl_input(ifnet* ifp, mbuf* m)
{
    const uint64_t length = uint64_t(m->len);
    pktqueue* ip_queue = pktq_of_family(AF_INET); // the adapter carries bare IPv4 packets
    const int s = splvm();
    const bool queued = ip_queue != nullptr && pktq_enqueue(ip_queue, m, 0);
    splx(s);
    if (!queued) {
        if_statinc(ifp, if_iqdrops);
        m_freem(m);
        return;
    }
    if_statadd2(ifp, if_ipackets, 1, if_ibytes, length);
}

constexpr usbnet_ops upl_ops = {
    .uno_ioctl = upl_uno_ioctl,
    .uno_tx_prepare = upl_uno_tx_prepare,
    .uno_rx_loop = upl_uno_rx_loop,
};

int upl_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(sc_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void upl_attach(device_t, device_t self, void* aux)
{
    auto* un = device_private<usbnet>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    usbnet_single_slot_setup(un, self, uaa->uaa_device, &upl_ops, UPL_BUFSZ);
    if (!usbnet_attach_device(un, UPL_IFACE_INDEX, "failed to set configuration, err=%s\n",
                              "getting interface handle failed\n"))
        return;
    if (!usbnet_find_endpoints(un, "couldn't get ep %d\n"))
        return;
    un->endpoints[USBNET_ENDPT_INTR] = 0;
    if (!usbnet_have_endpoints(un, false, "missing endpoint\n"))
        return;

    usbnet_attach(un);
    ifnet* ifp = usbnet_ifp(un);
    ifp->if_mtu = UPL_MTU;
    ifp->if_type = IFT_OTHER;
    ifp->if_addrlen = 0;
    ifp->if_hdrlen = 0;
    ifp->if_output = upl_output;
    ifp->if_input = upl_input;
    ifp->if_baudrate = UPL_BAUDRATE;
    ifp->if_dlt = DLT_RAW;
    usbnet_attach_ifp(un, IFF_POINTOPOINT | IFF_NOARP | IFF_SIMPLEX, 0, nullptr);
    ifp->if_ioctl = upl_ioctl;
}

} // namespace

constinit cfattach upl_ca = {
    .name = "upl",
    .private_size = sizeof(usbnet),
    .match = upl_match,
    .attach = upl_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_upl, "usbnet");

static int if_upl_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
