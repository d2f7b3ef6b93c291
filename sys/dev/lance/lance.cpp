// The LANCE's interface layer: the Ethernet interface, the initialisation handshake, the requests, the
// copies between mbufs and the buffer memory, and the multicast filter.
#include "dev/lance/lance.h"

#include "abi/errno.h"
#include "abi/sockio.h"
#include "abi/syslog.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/cstring.h"
#include "lib/string.h"

#include <cstdarg>

static constexpr int STOP_SETTLE_MICROSECONDS = 100;
static constexpr int IDON_POLLS = 100'000;
static constexpr uint16_t ADDRESS_LOW_MASK = 0xffff;
static constexpr unsigned ADDRESS_HIGH_SHIFT = 16;
static constexpr unsigned FILTER_HASH_SHIFT = 26; // the top six bits of the CRC pick one of 64
static constexpr unsigned FILTER_WORD_SHIFT = 4, FILTER_BIT_MASK = 0xf;
static constexpr uint16_t FILTER_ALL = 0xffff;
static constexpr int ETHER_ALIGNMENT = 8; // of what follows the Ethernet header
static constexpr timeval MESSAGE_INTERVAL = {.tv_sec = 1, .tv_usec = 0};

// Ring sizes for the usual sizes of buffer memory; others keep one transmit buffer for every five.
struct ring_sizes {
    int memory, receive, transmit;
};
static constexpr ring_sizes RING_SIZES[] = {
    {8192, 4, 1}, {16384, 8, 2}, {32768, 16, 4}, {65536, 32, 8}, {131072, 64, 16}, {262144, 128, 32},
};
static constexpr int BUFFERS_PER_TRANSMIT_BUFFER = 5;

void lance_complain(lance_state* sc, lance_message which, const char* format, ...)
{
    if (!ratecheck(&sc->sc_said[which], &MESSAGE_INTERVAL))
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void lance_config(lance_state* sc)
{
    ifnet* ifp = lance_ifnet(sc);
    strlcpy(ifp->if_xname, device_xname(sc->sc_dev), IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_start = sc->sc_start;
    ifp->if_ioctl = lance_ioctl;
    ifp->if_watchdog = lance_watchdog;
    ifp->if_init = lance_init;
    ifp->if_stop = lance_stop;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;

    sc->sc_ethercom.ec_ifmedia = &sc->sc_media;
    ifmedia_init(&sc->sc_media, 0, lance_mediachange, lance_mediastatus);
    if (sc->sc_supmedia) {
        for (int n = 0; n < sc->sc_nsupmedia; n++)
            ifmedia_add(&sc->sc_media, sc->sc_supmedia[n], 0, nullptr);
        ifmedia_set(&sc->sc_media, sc->sc_defaultmedia);
    } else {
        ifmedia_add(&sc->sc_media, IFM_ETHER | IFM_MANUAL, 0, nullptr);
        ifmedia_set(&sc->sc_media, IFM_ETHER | IFM_MANUAL);
    }

    sc->sc_nrbuf =
        sc->sc_memsize / LE_BUFFER_SIZE - sc->sc_memsize / (LE_BUFFER_SIZE * BUFFERS_PER_TRANSMIT_BUFFER);
    sc->sc_ntbuf = sc->sc_memsize / (LE_BUFFER_SIZE * BUFFERS_PER_TRANSMIT_BUFFER);
    for (const ring_sizes& sizes : RING_SIZES)
        if (sizes.memory == sc->sc_memsize) {
            sc->sc_nrbuf = sizes.receive;
            sc->sc_ntbuf = sizes.transmit;
        }

    aprint_normal(": address %s\n", ether_sprintf(sc->sc_enaddr));
    aprint_normal_dev(sc->sc_dev, "%d receive buffers, %d transmit buffers\n", sc->sc_nrbuf, sc->sc_ntbuf);

    sc->sc_hooks.wrcsr(sc, LE_CSR0, LE_C0_STOP);
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, sc->sc_enaddr);

    if (pmf_device_register1(sc->sc_dev, nullptr, nullptr, lance_shutdown))
        pmf_class_network_register(sc->sc_dev, ifp);
    else
        aprint_error_dev(sc->sc_dev, "couldn't establish power handler\n");

    sc->sc_rbufaddr = static_cast<int*>(kmem_alloc(sc->sc_nrbuf * sizeof(int), KM_SLEEP));
    sc->sc_tbufaddr = static_cast<int*>(kmem_alloc(sc->sc_ntbuf * sizeof(int), KM_SLEEP));
    rnd_attach_source(&sc->rnd_source, device_xname(sc->sc_dev), RND_TYPE_NET, RNDSRC_DEFAULT);
}

// Answers EIO when the chip never reports the end of its initialisation, so that an interface that does
// not run is not brought up as if it did.
int lance_init(ifnet* ifp)
{
    auto* sc = static_cast<lance_state*>(ifp->if_softc);
    sc->sc_hooks.wrcsr(sc, LE_CSR0, LE_C0_STOP);
    delay(STOP_SETTLE_MICROSECONDS);
    if (sc->sc_hooks.hwreset)
        sc->sc_hooks.hwreset(sc);
    sc->sc_hooks.wrcsr(sc, LE_CSR3, sc->sc_conf3);
    sc->sc_meminit(sc);

    const uint32_t block = sc->sc_addr + uint32_t(sc->sc_initaddr);
    sc->sc_hooks.wrcsr(sc, LE_CSR1, uint16_t(block & ADDRESS_LOW_MASK));
    sc->sc_hooks.wrcsr(sc, LE_CSR2, uint16_t(block >> ADDRESS_HIGH_SHIFT));
    delay(STOP_SETTLE_MICROSECONDS);
    sc->sc_hooks.wrcsr(sc, LE_CSR0, LE_C0_INIT);
    for (int polls = 0; polls < IDON_POLLS; polls++)
        if (sc->sc_hooks.rdcsr(sc, LE_CSR0) & LE_C0_IDON)
            break;

    int error = 0;
    if (sc->sc_hooks.rdcsr(sc, LE_CSR0) & LE_C0_IDON) {
        sc->sc_hooks.wrcsr(sc, LE_CSR0, LE_C0_INEA | LE_C0_STRT);
        ifp->if_timer = 0;
        ifp->if_flags = uint16_t((ifp->if_flags | IFF_RUNNING) & ~IFF_OACTIVE);
        sc->sc_start(ifp);
    } else {
        printf("%s: controller failed to initialize\n", device_xname(sc->sc_dev));
        error = EIO;
    }
    if (sc->sc_hooks.hwinit)
        sc->sc_hooks.hwinit(sc);
    return error;
}

// After a fatal chip error: the next request or the watchdog learns whether it came back.
void lance_reset(lance_state* sc)
{
    spl_guard raised(IPL_VM);
    (void)lance_init(lance_ifnet(sc));
}

void lance_stop(ifnet* ifp, int)
{
    auto* sc = static_cast<lance_state*>(ifp->if_softc);
    sc->sc_hooks.wrcsr(sc, LE_CSR0, LE_C0_STOP);
}

bool lance_shutdown(device_t self, int)
{
    auto* sc = device_private<lance_state>(self);
    sc->sc_hooks.wrcsr(sc, LE_CSR0, LE_C0_STOP);
    return true;
}

void lance_watchdog(ifnet* ifp)
{
    auto* sc = static_cast<lance_state*>(ifp->if_softc);
    log(LOG_ERR, "%s: device timeout\n", device_xname(sc->sc_dev));
    if_statinc(ifp, if_oerrors);
    spl_guard raised(IPL_VM);
    (void)lance_init(ifp);
}

// Only the multicast requests reload the filter; for the others a reset request means nothing more. The
// chip takes a new filter only through a fresh initialisation, which stops it and empties its rings, so the
// frames already handed to it go out first: a report or a leave sent just before the change would be lost.
int lance_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    spl_guard raised(IPL_VM);
    int error = ether_ioctl(ifp, command, data);
    if (error == ENETRESET) {
        error = 0;
        if ((command == SIOCADDMULTI || command == SIOCDELMULTI) && (ifp->if_flags & IFF_RUNNING)) {
            auto* sc = static_cast<lance_state*>(ifp->if_softc);
            sc->sc_drain(sc);
            error = lance_init(ifp);
        }
    }
    return error;
}

int lance_mediachange(ifnet* ifp)
{
    auto* sc = static_cast<lance_state*>(ifp->if_softc);
    return sc->sc_hooks.mediachange ? sc->sc_hooks.mediachange(sc) : 0;
}

void lance_mediastatus(ifnet* ifp, ifmediareq* request)
{
    auto* sc = static_cast<lance_state*>(ifp->if_softc);
    if (!(ifp->if_flags & IFF_UP))
        return;
    request->ifm_status = IFM_AVALID;
    if (sc->sc_havecarrier)
        request->ifm_status |= IFM_ACTIVE;
    if (sc->sc_hooks.mediastatus)
        sc->sc_hooks.mediastatus(sc, request);
}

// The chain goes into the transmit buffer at `offset` and is freed. The length sent is at least the
// minimum frame, and no more than the buffer holds.
int lance_put(lance_state* sc, int offset, mbuf* m)
{
    int total = 0;
    for (; m; m = m_free(m)) {
        const int length = min(m->len, LE_BUFFER_SIZE - total);
        if (length <= 0)
            continue;
        sc->sc_hooks.copytobuf(sc, m->data, offset + total, length);
        total += length;
    }
    if (total < LE_MIN_FRAME) {
        sc->sc_hooks.zerobuf(sc, offset + total, LE_MIN_FRAME - total);
        total = LE_MIN_FRAME;
    }
    return total;
}

// A frame of 409 bytes or more goes into one cluster, and what follows its Ethernet header starts on an
// 8-byte boundary.
mbuf* lance_get(lance_state* sc, int offset, int length)
{
    ifnet* ifp = lance_ifnet(sc);
    mbuf* head = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!head)
        return nullptr;
    head->pkthdr.rcvif = ifp->if_index;
    head->pkthdr.len = length;

    mbuf* m = head;
    mbuf** link = &head;
    int room = MHLEN;
    while (length > 0) {
        *link = m;
        if (length >= MB_MINCLSIZE) {
            if (!m_clget(m, MB_DONTWAIT)) {
                m_freem(head);
                return nullptr;
            }
            room = MCLBYTES;
        }
        if (m == head) {
            const uintptr_t start = reinterpret_cast<uintptr_t>(m->data);
            const uintptr_t aligned = roundup(start + ETHER_HDR_LEN, ETHER_ALIGNMENT) - ETHER_HDR_LEN;
            m->data = reinterpret_cast<char*>(aligned);
            room -= int(aligned - start);
        }
        m->len = min(length, room);
        sc->sc_hooks.copyfrombuf(sc, m->data, offset, m->len);
        offset += m->len;
        length -= m->len;
        link = &m->next;
        if (length > 0) {
            m = m_get(MB_DONTWAIT, MBT_DATA);
            if (!m) {
                m_freem(head);
                return nullptr;
            }
            room = MLEN;
        }
    }
    return head;
}

void lance_read(lance_state* sc, int offset, int length)
{
    ifnet* ifp = lance_ifnet(sc);
    const int longest = sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU ? int(ETHER_MAX_LEN)
                                                                         : int(ETHER_MAX_LEN - ETHER_CRC_LEN);
    if (length <= int(ETHER_HDR_LEN) || length > longest) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    mbuf* m = lance_get(sc, offset, length);
    if (!m) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    // Our own frames, as a repeater may echo them, are dropped without counting.
    const uint8_t* source = reinterpret_cast<const uint8_t*>(m->data) + ETHER_ADDR_LEN;
    if (memcmp(source, sc->sc_enaddr, ETHER_ADDR_LEN) == 0) {
        m_freem(m);
        return;
    }
    if_percpuq_enqueue(ifp->if_percpuq, m);
}

static void set_allmulti(ether_common* ec, bool on)
{
    ifnet* ifp = &ec->ec_if;
    ifp->if_flags = uint16_t(on ? ifp->if_flags | IFF_ALLMULTI : ifp->if_flags & ~IFF_ALLMULTI);
    ec->ec_flags = on ? ec->ec_flags | ETHER_F_ALLMULTI : ec->ec_flags & ~ETHER_F_ALLMULTI;
}

// A range of groups, like promiscuous mode, needs every bit of the filter.
void lance_setladrf(ether_common* ec, uint16_t filter[4])
{
    ifnet* ifp = &ec->ec_if;
    bool every = ifp->if_flags & IFF_PROMISC;
    if (!every) {
        for (int n = 0; n < 4; n++)
            filter[n] = 0;
        mutex_guard held(ec->ec_lock);
        for (const ether_multi* group : ec->ec_multiaddrs) {
            if (memcmp(group->enm_addrlo, group->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                every = true;
                break;
            }
            const uint32_t bucket = ether_crc32_le(group->enm_addrlo, ETHER_ADDR_LEN) >> FILTER_HASH_SHIFT;
            filter[bucket >> FILTER_WORD_SHIFT] |= uint16_t(1u << (bucket & FILTER_BIT_MASK));
        }
        if (!every)
            set_allmulti(ec, false);
    }
    if (every) {
        mutex_guard held(ec->ec_lock);
        set_allmulti(ec, true);
        for (int n = 0; n < 4; n++)
            filter[n] = FILTER_ALL;
    }
}

// The buffer memory is uncached device memory: every access is made as written, one at a time.
void lance_copytobuf_contig(lance_state* sc, const void* from, int offset, int length)
{
    volatile uint8_t* to = static_cast<volatile uint8_t*>(sc->sc_mem) + offset;
    const auto* bytes = static_cast<const uint8_t*>(from);
    for (int n = 0; n < length; n++)
        to[n] = bytes[n];
}

void lance_copyfrombuf_contig(lance_state* sc, void* to, int offset, int length)
{
    const volatile uint8_t* from = static_cast<const volatile uint8_t*>(sc->sc_mem) + offset;
    auto* bytes = static_cast<uint8_t*>(to);
    for (int n = 0; n < length; n++)
        bytes[n] = from[n];
}

void lance_zerobuf_contig(lance_state* sc, int offset, int length)
{
    volatile uint8_t* to = static_cast<volatile uint8_t*>(sc->sc_mem) + offset;
    for (int n = 0; n < length; n++)
        to[n] = 0;
}
