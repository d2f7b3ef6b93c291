// The network port of an Option modem: raw IPv4 packets on a bulk pair, with no link header. Output sends
// one packet a transfer; input cuts the byte stream back into packets by their own total lengths, carrying
// a packet that a transfer ends in the middle of over to the next.
//
// The pipes and transfers exist while the interface runs: set up when it is given an address or brought
// up, released when it goes down or the set-up fails.
#include "abi/errno.h"
#include "abi/if.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "dev/usb/uhsovar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"

namespace {

constexpr size_t UHSO_IFNET_BUFSIZE = 2048; // each way; a received packet must fit one cluster
static_assert(UHSO_IFNET_BUFSIZE <= size_t(MCLBYTES));
constexpr uint32_t UHSO_IFNET_MTU = 1500;

constexpr uint8_t IPV4_PLAIN_HEADER = 0x45; // version 4, a 20-byte header
constexpr size_t IPV4_HEADER_LENGTH = 20, IPV4_TOTAL_LENGTH = 2;

uhso_port* port_of(ifnet* ifp) { return static_cast<uhso_port*>(ifp->if_softc); }

int uhso_ifnet_init(uhso_port* hp)
{
    if (!uhso_active(hp->hp_sc))
        return EIO;
    TRY(hp->hp_ops->init(hp));
    return hp->hp_ops->read(hp);
}

// A packet cut off here is dropped: the modem's stream starts at a packet again once the port runs.
void uhso_ifnet_abort(uhso_port* hp)
{
    hp->hp_ifp->if_flags &= ~IFF_RUNNING;
    hp->hp_ops->clean(hp);
    m_freem(std::exchange(hp->hp_mbuf, nullptr));
}

void uhso_ifnet_detach(uhso_port* hp)
{
    ifnet* ifp = hp->hp_ifp;
    {
        const int s = splvm();
        if (ifp->if_bpf)
            bpf_detach(ifp);
        splx(s);
    }
    if_detach(ifp);
    if_free(ifp);
    m_freem(std::exchange(hp->hp_mbuf, nullptr));
    kmem_free(hp, sizeof *hp);
}

void uhso_ifnet_start(ifnet* ifp)
{
    uhso_port* hp = port_of(ifp);
    if (!(ifp->if_flags & IFF_RUNNING) || hp->hp_wbuf == nullptr)
        return;
    ifp->if_flags |= IFF_OACTIVE;
    mbuf* m = ifq_dequeue(&ifp->if_snd);
    if (m == nullptr) {
        ifp->if_flags &= ~IFF_OACTIVE;
        return;
    }
    size_t length = size_t(m->pkthdr.len);
    if (length > hp->hp_wsize) {
        printf("%s: packet too long (%zd > %zd), truncating\n", ifp->if_xname, length, hp->hp_wsize);
        length = hp->hp_wsize;
    }
    bpf_mtap(ifp, m, BPF_TAP_OUT);
    m_copydata(m, 0, int(length), hp->hp_wbuf);
    m_freem(m);
    hp->hp_wlen = length;
    if (hp->hp_ops->write(hp)) {
        if_statinc(ifp, if_oerrors);
        ifp->if_flags &= ~IFF_OACTIVE;
    }
}

int uhso_ifnet_output(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry*)
{
    if (!(ifp->if_flags & IFF_RUNNING)) {
        m_freem(m);
        return EIO;
    }
    if (dst->sa_family != AF_INET) {
        m_freem(m);
        return EAFNOSUPPORT;
    }
    return ifq_enqueue(ifp, m);
}

// Brings the port up; it runs only if that works.
void start_running(ifnet* ifp)
{
    uhso_port* hp = port_of(ifp);
    if (uhso_ifnet_init(hp) == 0)
        ifp->if_flags |= IFF_RUNNING;
    else
        uhso_ifnet_abort(hp);
}

int uhso_ifnet_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    uhso_port* hp = port_of(ifp);
    const int s = splvm();
    int error = 0;
    switch (command) {
    case SIOCSIFMTU:
        if (uint32_t(static_cast<ifreq*>(data)->ifr_ifru.ifru_mtu) > hp->hp_wsize) {
            error = EINVAL;
            break;
        }
        error = ifioctl_common(ifp, command, data);
        if (error == ENETRESET)
            error = 0;
        break;
    case SIOCINITIFADDR:
        if (static_cast<ifaddr*>(data)->ifa_addr->sa_family != AF_INET) {
            error = EAFNOSUPPORT;
            break;
        }
        if (!(ifp->if_flags & IFF_RUNNING)) {
            ifp->if_flags |= IFF_UP;
            start_running(ifp);
        }
        break;
    case SIOCSIFFLAGS:
        error = ifioctl_common(ifp, command, data);
        if (error)
            break;
        if ((ifp->if_flags & IFF_UP) && !(ifp->if_flags & IFF_RUNNING))
            start_running(ifp);
        else if (!(ifp->if_flags & IFF_UP) && (ifp->if_flags & IFF_RUNNING))
            uhso_ifnet_abort(hp);
        break;
    default:
        error = ifioctl_common(ifp, command, data);
        break;
    }
    splx(s);
    return error;
}

void uhso_ifnet_write_cb(usbd_xfer*, void* priv, usbd_status status)
{
    auto* hp = static_cast<uhso_port*>(priv);
    uhso_unref(hp->hp_sc);
    ifnet* ifp = hp->hp_ifp;
    if (!(ifp->if_flags & IFF_RUNNING))
        return;
    if (status == USBD_NORMAL_COMPLETION) {
        if_statinc(ifp, if_opackets);
    } else if (status == USBD_STALLED) {
        if (hp->hp_wpipe)
            usbd_clear_endpoint_stall_async(hp->hp_wpipe);
        if_statinc(ifp, if_oerrors);
    } else {
        return; // output stays blocked until the interface is brought up again
    }
    const int s = splvm();
    ifp->if_flags &= ~IFF_OACTIVE;
    uhso_ifnet_start(ifp);
    splx(s);
}

// Hands a whole packet to IPv4.
void deliver(ifnet* ifp, mbuf* m)
{
    m->pkthdr.len = m->len;
    m->pkthdr.rcvif = ifp->if_index;
    bpf_mtap(ifp, m, BPF_TAP_IN);
    const uint64_t length = uint64_t(m->len);
    pktqueue* pq = pktq_of_family(AF_INET);
    const int s = splvm();
    const bool queued = pq && pktq_enqueue(pq, m, 0);
    splx(s);
    if (!queued) {
        m_freem(m);
        if_statinc(ifp, if_iqdrops);
        return;
    }
    if_statadd2(ifp, if_ipackets, 1, if_ibytes, length);
}

// Moves received bytes into the packet until it holds `want`; returns how many were taken.
size_t fill(mbuf* m, size_t want, const uint8_t* from, size_t available)
{
    const size_t have = size_t(m->len);
    if (have >= want)
        return 0;
    const size_t take = want - have < available ? want - have : available;
    memcpy(m->data + have, from, take);
    m->len += int(take);
    return take;
}

// Cuts a transfer's bytes into packets. False when the rest of the transfer is to be dropped.
bool receive(uhso_port* hp, const uint8_t* bytes, size_t count)
{
    ifnet* ifp = hp->hp_ifp;
    while (count > 0) {
        mbuf* m = hp->hp_mbuf;
        if (m == nullptr) {
            m = m_gethdr(MB_DONTWAIT, MBT_DATA);
            if (m == nullptr) {
                printf("%s: no mbufs\n", ifp->if_xname);
                if_statinc(ifp, if_ierrors);
                return false;
            }
            if (!m_clget(m, MB_DONTWAIT)) {
                printf("%s: no mbuf clusters\n", ifp->if_xname);
                if_statinc(ifp, if_ierrors);
                m_freem(m);
                return false;
            }
            m->len = 0;
            hp->hp_mbuf = m;
        }
        const auto* packet = reinterpret_cast<const uint8_t*>(m->data);
        const uint8_t first = m->len > 0 ? packet[0] : bytes[0];
        if (first != IPV4_PLAIN_HEADER) {
            printf("%s: bad IP header (v=%d, hl=%zd)\n", ifp->if_xname, first >> 4, size_t(first & 0xf) * 4);
            if_statinc(ifp, if_ierrors);
            m_freem(std::exchange(hp->hp_mbuf, nullptr));
            return false;
        }
        size_t taken = fill(m, IPV4_HEADER_LENGTH, bytes, count);
        bytes += taken;
        count -= taken;
        if (size_t(m->len) < IPV4_HEADER_LENGTH)
            return true; // the rest comes in the next transfer
        const size_t total = size_t(packet[IPV4_TOTAL_LENGTH]) << 8 | packet[IPV4_TOTAL_LENGTH + 1];
        // Shorter than its header, or longer than the cluster: nothing tells where the next one starts.
        if (total < IPV4_HEADER_LENGTH || total > UHSO_IFNET_BUFSIZE) {
            printf("%s: bad IP header (v=%d, hl=%zd)\n", ifp->if_xname, packet[0] >> 4,
                   size_t(packet[0] & 0xf) * 4);
            if_statinc(ifp, if_ierrors);
            m_freem(std::exchange(hp->hp_mbuf, nullptr));
            return false;
        }
        taken = fill(m, total, bytes, count);
        bytes += taken;
        count -= taken;
        if (size_t(m->len) < total)
            return true;
        hp->hp_mbuf = nullptr;
        deliver(ifp, m);
    }
    return true;
}

void uhso_ifnet_read_cb(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* hp = static_cast<uhso_port*>(priv);
    uhso_unref(hp->hp_sc);
    ifnet* ifp = hp->hp_ifp;
    if (!(ifp->if_flags & IFF_RUNNING))
        return;
    if (status == USBD_STALLED && hp->hp_rpipe) {
        usbd_clear_endpoint_stall_async(hp->hp_rpipe);
        if_statinc(ifp, if_ierrors);
    } else if (status != USBD_NORMAL_COMPLETION) {
        return;
    } else {
        uint32_t count;
        usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
        (void)receive(hp, hp->hp_rbuf, count);
    }
    (void)hp->hp_ops->read(hp);
}

constexpr uhso_port_ops ifnet_ops = {
    .abort = uhso_ifnet_abort,
    .detach = uhso_ifnet_detach,
    .init = uhso_bulk_init,
    .clean = uhso_bulk_clean,
    .write = uhso_bulk_write,
    .write_cb = uhso_ifnet_write_cb,
    .read = uhso_bulk_read,
    .read_cb = uhso_ifnet_read_cb,
    .control = nullptr,
};

} // namespace

bool uhso_ifnet_attach(uhso_softc* sc, usbd_interface* ifh, unsigned index)
{
    device* self = sc->sc_dev;
    const usb_endpoint_descriptor* in = uhso_get_endpoint(ifh, UE_BULK, UE_DIR_IN);
    const usb_endpoint_descriptor* out = uhso_get_endpoint(ifh, UE_BULK, UE_DIR_OUT);
    if (in == nullptr) {
        aprint_error_dev(self, "could not find bulk-in endpoint\n");
        return false;
    }
    if (out == nullptr) {
        aprint_error_dev(self, "could not find bulk-out endpoint\n");
        return false;
    }
    if (sc->sc_port[index]) {
        aprint_error_dev(self, "ifnet port %d is duplicate!\n", index);
        return false;
    }
    auto* hp = static_cast<uhso_port*>(kmem_zalloc(sizeof(uhso_port), KM_SLEEP));
    hp->hp_sc = sc;
    hp->hp_ifh = ifh;
    hp->hp_index = usbd_get_interface_descriptor(ifh)->bInterfaceNumber;
    hp->hp_ops = &ifnet_ops;
    hp->hp_iaddr = -1;
    hp->hp_raddr = in->bEndpointAddress;
    hp->hp_waddr = out->bEndpointAddress;
    hp->hp_rsize = hp->hp_wsize = UHSO_IFNET_BUFSIZE;

    ifnet* ifp = if_alloc(IFT_IP);
    ifp->if_softc = hp;
    strlcpy(ifp->if_xname, device_xname(self), IFNAMSIZ);
    ifp->if_flags = IFF_NOARP | IFF_SIMPLEX;
    ifp->if_mtu = UHSO_IFNET_MTU;
    ifp->if_output = uhso_ifnet_output;
    ifp->if_start = uhso_ifnet_start;
    ifp->if_ioctl = uhso_ifnet_ioctl;
    hp->hp_ifp = ifp;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_RAW, 0);
    sc->sc_port[index] = hp;
    return true;
}
