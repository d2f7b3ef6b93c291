// Ethernet: attaching an interface, framing and delivering packets, the Ethernet requests, and the counted
// list of multicast groups that drivers program their filters from.
#include "abi/compat_if.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net/pfil.h"
#include "net/pktqueue.h"

const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t ethermulticastaddr_slowprotocols[ETHER_ADDR_LEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
// Entry points of the optional parts. A null entry means the part is absent: without arpresolve
// IPv4 output fails with EAFNOSUPPORT, and without atalk_input AppleTalk frames are counted and
// dropped as unclaimed.
ether_hooks ether_hook;

constexpr uint64_t ETHER_BAUDRATE = 10'000'000; // until the driver knows its media
// The receive path keeps its two marks in the link-layer flag bits, so the build stops if either
// name drifts away from its bit.
static_assert(MF_PROMISC == MF_LINK1 && MF_HASFCS == MF_LINK0);

// ARP's fixed header, as RFC 826 has it, and its two requests.
constexpr size_t ARP_HEADER_LEN = 8;
constexpr uint16_t ARPOP_REQUEST = 1, ARPOP_REVREQUEST = 3, ARPOP_REVREPLY = 4;

// 802.2 SNAP, under which AppleTalk runs on Ethernet.
constexpr uint8_t LLC_SNAP_LSAP = 0xaa, LLC_UI = 0x03;
constexpr size_t LLC_SNAP_LEN = 8;
// The SNAP headers of AppleTalk phase 2: DDP under Apple's organisation code, AARP under none.
constexpr uint8_t APPLETALK_SNAP[LLC_SNAP_LEN] = {LLC_SNAP_LSAP, LLC_SNAP_LSAP, LLC_UI, 0x08,
                                                  0x00,          0x07,          0x80,   0x9b};
constexpr uint8_t AARP_SNAP[LLC_SNAP_LEN] = {LLC_SNAP_LSAP, LLC_SNAP_LSAP, LLC_UI, 0x00,
                                             0x00,          0x00,          0x80,   0xf3};

// The multicast addresses of the IPv4 and IPv6 groups.
constexpr uint8_t IPV4_GROUP_PREFIX[3] = {0x01, 0x00, 0x5e};
constexpr uint8_t IPV6_GROUP_PREFIX[2] = {0x33, 0x33};
// Addresses are picked out of a sockaddr by byte offset, which is why ether_multiaddr checks
// sa_len against the full sockaddr length before it reads any of them.
constexpr size_t INET_ADDRESS_OFFSET = 4, INET_ADDRESS_LEN = 4; // in a sockaddr_in
constexpr size_t INET6_ADDRESS_OFFSET = 8, INET6_ADDRESS_LEN = 16;
constexpr size_t INET_SOCKADDR_LEN = 16, INET6_SOCKADDR_LEN = 28;
constexpr uint8_t IPV4_MULTICAST_HIGH_NIBBLE = 0xe0, IPV6_MULTICAST_FIRST = 0xff;

static uint16_t type_of(const ether_header* eh)
{
    // The type is assembled byte by byte, so neither the host's byte order nor the alignment of
    // the header matters: bytes 0x08, 0x00 give 0x0800.
    return uint16_t(eh->ether_type[0] << 8 | eh->ether_type[1]);
}

static void set_type(ether_header* eh, uint16_t type)
{
    eh->ether_type[0] = type >> 8;
    eh->ether_type[1] = type;
}

// CRCs, four bits at a time.
uint32_t ether_crc32_le(const uint8_t* buffer, size_t length)
{
    static constexpr uint32_t table[16] = {
        0x00000000, 0x1db71064, 0x3b6e20c8, 0x26d930ac, 0x76dc4190, 0x6b6b51f4, 0x4db26158, 0x5005713c,
        0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c, 0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c,
    };
    // The register starts at all ones and is returned without the final complement, so an empty
    // buffer yields 0xffffffff and a caller wanting the checksum as transmitted has to invert the
    // result.
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < length; i++) {
        crc ^= buffer[i];
        // The low four bits leave the register and choose the table entry that stands for four
        // single-bit steps. Two rounds consume the byte, low nibble first.
        crc = (crc >> 4) ^ table[crc & 0xf];
        crc = (crc >> 4) ^ table[crc & 0xf];
    }
    return crc;
}

uint32_t ether_crc32_be(const uint8_t* buffer, size_t length)
{
    constexpr uint32_t POLYNOMIAL = 0x04c11db7;
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < length; i++)
        for (int bit = 0; bit < 8; bit++) {
            // Each byte goes in lowest bit first, the order Ethernet sends it, while the register
            // shifts left. The result is therefore the bit-reversed form of what ether_crc32_le
            // returns for the same bytes, again without a final complement.
            const uint32_t carry = ((crc >> 31) ^ (buffer[i] >> bit)) & 1;
            crc = (crc << 1) ^ (carry ? POLYNOMIAL : 0);
        }
    return crc;
}

// Addresses as text.
int lla_snprintf(char* buffer, size_t size, const uint8_t* address, size_t length)
{
    return link_address_print(buffer, size, address, length);
}

char* ether_snprintf(char* buffer, size_t size, const uint8_t* address)
{
    lla_snprintf(buffer, size, address, ETHER_ADDR_LEN);
    return buffer;
}

const char* ether_sprintf(const uint8_t* address)
{
    // Eighteen bytes hold six two-digit numbers, five separators and the terminating NUL. The
    // buffer is shared by all callers, so the text lasts only until the next call; code that needs
    // to keep it, or to print two addresses at once, should use ether_snprintf with its own
    // buffer.
    static char text[3 * ETHER_ADDR_LEN];
    return ether_snprintf(text, sizeof text, address);
}

// Six hexadecimal numbers of one or two digits, separated by colons or dashes.
int ether_aton_r(uint8_t* address, size_t size, const char* text)
{
    if (size < ETHER_ADDR_LEN)
        return ENOSPC;
    // Twelve digits and nothing else, as USB adapters give their address.
    size_t run = 0;
    // The scan may count up to thirteen digits, one more than an address has, so that a longer run
    // fails the exact test below. The NUL ends the run, so nothing past the end of the text is
    // read.
    while (run <= 2 * ETHER_ADDR_LEN && isxdigit(text[run]))
        run++;
    if (run == 2 * ETHER_ADDR_LEN && text[run] == '\0') {
        for (size_t i = 0; i < ETHER_ADDR_LEN; i++)
            address[i] = uint8_t(digit_value(text[2 * i]) * 16 + digit_value(text[2 * i + 1]));
        return 0;
    }
    // The separated form: "0:1b:2:3:4:5" gives 00 1b 02 03 04 05. Bytes are stored as they are
    // parsed, so after EINVAL the output may be partly overwritten and must not be used.
    for (size_t i = 0; i < ETHER_ADDR_LEN; i++) {
        unsigned value = 0, digits = 0;
        for (; digits < 2 && isxdigit(*text); digits++)
            value = value * 16 + digit_value(*text++);
        if (digits == 0)
            return EINVAL;
        address[i] = value;
        if (i + 1 < ETHER_ADDR_LEN) {
            if (*text != ':' && *text != '-')
                return EINVAL;
            text++;
        }
    }
    // Anything left after the sixth number makes the text invalid, including a third digit in that
    // number.
    return *text ? EINVAL : 0;
}

// Attaching.
void ether_ifattach(ifnet* ifp, const uint8_t* address)
{
    // The common part must already be reachable from the interface. What a driver may set
    // beforehand, its own if_input and a baud rate, is kept; the other fields here are
    // overwritten.
    ether_common* ec = ether_of(ifp);
    ifp->if_type = IFT_ETHER;
    ifp->if_hdrlen = ETHER_HDR_LEN;
    ifp->if_dlt = DLT_EN10MB;
    ifp->if_mtu = ETHERMTU;
    ifp->if_output = ether_output;
    if (ifp->if_input == nullptr)
        ifp->if_input = ether_input;
    if (ifp->if_baudrate == 0)
        ifp->if_baudrate = ETHER_BAUDRATE;
    // A null address leaves the link-level address alone. Until one is set, for_us matches nothing
    // and ether_output sends a zero source address.
    if (address)
        if_set_sadl(ifp, address, ETHER_ADDR_LEN, true);
    // The lock guards the multicast list and its count. It exists only between attach and detach,
    // and ether_ioctl takes a null lock as the sign of an interface without Ethernet multicast
    // state.
    ec->ec_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NET);
    ec->ec_multicnt = 0;
    bpf_attach(ifp, DLT_EN10MB, ETHER_HDR_LEN);
}

void ether_ifdetach(ifnet* ifp)
{
    ether_common* ec = ether_of(ifp);
    if (ifp->if_bpf)
        bpf_detach(ifp);
    {
        // Records are freed whatever their reference count. removable() allows the current record
        // to be unlinked during the walk, and the guard's scope has to close before the mutex
        // itself is freed below.
        mutex_guard held(ec->ec_lock);
        for (ether_multi* enm : ec->ec_multiaddrs.removable()) {
            ec->ec_multiaddrs.remove(enm);
            kmem_delete(enm);
        }
        ec->ec_multicnt = 0;
    }
    mutex_obj_free(std::exchange(ec->ec_lock, nullptr));
    ifp->if_mtu = 0;
}

// The callback runs when the flags of an interface that is up and running change. Returning
// ENETRESET from it asks for a full if_init; without a callback that is what happens anyway.
void ether_set_ifflags_cb(ether_common* ec, ether_cb_t callback) { ec->ec_ifflags_cb = callback; }

// The destination of an ARP packet: a request is broadcast, a reply goes to the target's hardware address.
static int arp_destination(ifnet* ifp, mbuf* m, uint8_t* destination, uint16_t* type)
{
    uint8_t header[ARP_HEADER_LEN];
    if (m->pkthdr.len < int(ARP_HEADER_LEN))
        return EINVAL;
    // The header is copied out because it need not lie contiguously in the first mbuf.
    m_copydata(m, 0, sizeof header, header);
    const uint8_t hardware_length = header[4], protocol_length = header[5];
    const uint16_t op = uint16_t(header[6] << 8 | header[7]);
    *type = op == ARPOP_REVREQUEST || op == ARPOP_REVREPLY ? ETHERTYPE_REVARP : ETHERTYPE_ARP;
    // Broadcasts are settled before the address lengths are looked at, so those lengths matter
    // only for replies. MF_BCAST already set on the packet forces a broadcast whatever the
    // operation.
    if (m->flags & MF_BCAST || op == ARPOP_REQUEST || op == ARPOP_REVREQUEST) {
        memcpy(destination, etherbroadcastaddr, ETHER_ADDR_LEN);
        m->flags |= MF_BCAST;
        return 0;
    }
    // After the fixed part: the sender's hardware and protocol addresses, then the target's hardware address.
    const int target = ARP_HEADER_LEN + hardware_length + protocol_length;
    // For IPv4 over Ethernet the target's hardware address starts at 8 + 6 + 4 = 18, so the packet
    // must hold at least 24 bytes. The length check keeps the copy from running past the packet.
    if (hardware_length != ETHER_ADDR_LEN || m->pkthdr.len < target + int(ETHER_ADDR_LEN))
        return EINVAL;
    m_copydata(m, target, ETHER_ADDR_LEN, destination);
    (void)ifp;
    return 0;
}

// A frame that no protocol here takes.
static void drop_unclaimed(ifnet* ifp, mbuf* m)
{
    // Takes ownership of the packet: the caller must not touch it afterwards.
    if_statinc(ifp, if_noproto);
    m_freem(m);
}

// Frames a packet, lets the packet filter see it, and queues it.
static int frame_and_send(ifnet* ifp, mbuf* m0, const uint8_t* destination, const uint8_t* source,
                          uint16_t type)
{
    // The chain owns the packet, so an early return frees it. Each path that passes the packet on
    // must call release() first, or it would be freed twice.
    mbuf_chain m(m0);
    const bool jumbo = ether_of(ifp)->ec_capenable & ETHERCAP_JUMBO_MTU;
    // An 802.11 interface carries frames above the Ethernet MTU: its own MTU is the limit there.
    const int most = max(int(ifp->if_mtu), int(jumbo ? ETHERMTU_JUMBO : ETHERMTU)) + int(ETHER_HDR_LEN);
    // Exactly one of the two flags is set, since the broadcast address also has the multicast bit.
    if (ETHER_IS_MULTICAST(destination))
        m->flags |= memcmp(destination, etherbroadcastaddr, ETHER_ADDR_LEN) == 0 ? MF_BCAST : MF_MCAST;
    *m.out() = mbuf_prepend_fast(m.release(), ETHER_HDR_LEN, MB_DONTWAIT);
    if (!m)
        return ENOBUFS;
    // The length now includes the header. Without jumbo frames and with an MTU of 1400 the limit
    // is still 1500 + 14 = 1514, because the larger of the two MTUs counts.
    if (m->pkthdr.len > most)
        return EMSGSIZE;
    auto* eh = m->data_as<ether_header>();
    memcpy(eh->ether_dhost, destination, ETHER_ADDR_LEN);
    // Without a link-level address the source is written as zeros; the prepended space holds
    // whatever was there before, so it has to be filled either way.
    if (source)
        memcpy(eh->ether_shost, source, ETHER_ADDR_LEN);
    else
        memset(eh->ether_shost, 0, ETHER_ADDR_LEN);
    set_type(eh, type);

    if (pfil_hook_get(PFIL_OUT, ifp->if_pfil)) {
        // The hooks may replace or consume the packet, so it leaves the chain's ownership first.
        // An error is returned without touching the packet again, and a null packet with no error
        // means a filter kept it, which counts as success.
        mbuf* packet = m.release();
        if (const int error = pfil_run_hooks(ifp->if_pfil, &packet, ifp, PFIL_OUT))
            return error;
        if (packet == nullptr)
            return 0;
        *m.out() = packet;
    }
    // A bridge member's frames, header and all, leave by whichever member the bridge chooses.
    if (ifp->if_bridge && ether_hook.bridge_output)
        return ether_hook.bridge_output(ifp, m.release(), nullptr, nullptr);
    // A CARP interface's frames, with its virtual MAC as source, leave by its parent.
    if (ifp->if_type == IFT_CARP && ifp->if_carp) {
        // The tap and the packet count are done here for the CARP interface, because the transmit
        // call below is given only the parent.
        bpf_mtap(ifp, m, BPF_TAP_OUT);
        if_statinc(ifp, if_opackets);
        return if_transmit_lock(static_cast<ifnet*>(ifp->if_carp), m.release());
    }
    return if_transmit_lock(ifp, m.release());
}

// Sends a packet: finds the destination's hardware address for its family, frames it and queues it.
int ether_output(ifnet* ifp, mbuf* m0, const sockaddr* dst, const rtentry* rt)
{
    // As in frame_and_send, the chain frees the packet on early returns; a resolver that keeps or
    // frees it takes it out of the chain's hands through release().
    mbuf_chain m(m0);
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
        return ENETDOWN;
    uint8_t destination[ETHER_ADDR_LEN];
    // The interface's own address is the default source. Only AF_HDRCMPLT replaces it, with the
    // one the caller supplies.
    const uint8_t* source = ifp->if_sadl ? CLLADDR(ifp->if_sadl) : nullptr;
    uint8_t given_source[ETHER_ADDR_LEN];
    uint16_t type;
    switch (dst->sa_family) {
    case AF_INET:
    case AF_INET6: {
        const bool inet = dst->sa_family == AF_INET;
        if (inet && ether_hook.arpresolve == nullptr)
            return EAFNOSUPPORT;
        const int error = inet ? ether_hook.arpresolve(ifp, rt, m, dst, destination, sizeof destination)
                               : nd6_resolve(ifp, rt, m, dst, destination, sizeof destination);
        // On any error the resolver has already kept or freed the packet. EWOULDBLOCK means it is
        // waiting for an answer, which is no failure to the sender, so it becomes 0.
        if (error) {
            m.release(); // the resolver has it
            return error == EWOULDBLOCK ? 0 : error;
        }
        type = inet ? ETHERTYPE_IP : ETHERTYPE_IPV6;
        break;
    }
    case AF_ARP:
        // The packet is only lent here: on error the chain still owns it and frees it on return.
        TRY(arp_destination(ifp, m, destination, &type));
        break;
    case AF_APPLETALK:
        if (ether_hook.aarpresolve == nullptr)
            return EAFNOSUPPORT;
        if (!ether_hook.aarpresolve(ifp, m, dst, destination)) {
            m.release(); // held until the address is known, or freed
            return 0;
        }
        if (ether_hook.at_phase2(dst, ifp)) {
            *m.out() = mbuf_prepend_fast(m.release(), LLC_SNAP_LEN, MB_DONTWAIT);
            if (!m)
                return ENOBUFS;
            // Phase 2 uses an 802.3 frame, whose type field is a length that counts the SNAP
            // header too: a payload of 100 bytes gives 108. The length is read after the prepend
            // for that reason.
            memcpy(m->data, APPLETALK_SNAP, LLC_SNAP_LEN);
            type = uint16_t(m->pkthdr.len);
        } else {
            type = ETHERTYPE_ATALK;
        }
        break;
    case AF_UNSPEC:
    case AF_HDRCMPLT: {
        // For these two families sa_data carries a whole Ethernet header, so the sockaddr must be
        // long enough for it before it is copied. AF_UNSPEC uses just the destination and type
        // from it.
        if (dst->sa_len < SOCKADDR_HEAD_SIZE + sizeof(ether_header))
            return EINVAL;
        ether_header given;
        memcpy(&given, dst->sa_data, sizeof given);
        memcpy(destination, given.ether_dhost, ETHER_ADDR_LEN);
        type = type_of(&given);
        if (dst->sa_family == AF_HDRCMPLT) {
            memcpy(given_source, given.ether_shost, ETHER_ADDR_LEN);
            source = given_source;
        }
        // Type 0 asks for an 802.3 frame, whose type field is the length of what follows.
        if (type == 0)
            type = uint16_t(m->pkthdr.len);
        break;
    }
    default:
        printf("%s: can't handle af%d\n", ifp->if_xname, dst->sa_family);
        return EAFNOSUPPORT;
    }
    return frame_and_send(ifp, m.release(), destination, source, type);
}

// Whether a frame is addressed to this interface.
static bool for_us(ifnet* ifp, const ether_header* eh)
{
    // Without a link-level address no unicast frame matches, so a promiscuous interface marks them
    // all as not its own.
    return ifp->if_sadl && memcmp(eh->ether_dhost, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN) == 0;
}

// Slow-protocol frames are told apart by their subtype, the first byte after the header.
constexpr uint8_t SLOWPROTOCOLS_LACP = 1, SLOWPROTOCOLS_MARKER = 2;

static void slow_protocols_input(ifnet* ifp, mbuf* m)
{
    // A frame that ends with its header leaves the subtype at 0, which matches neither protocol,
    // so it is dropped as unclaimed.
    uint8_t subtype = 0;
    if (m->pkthdr.len > int(ETHER_HDR_LEN))
        m_copydata(m, ETHER_HDR_LEN, 1, &subtype);
    if (subtype == SLOWPROTOCOLS_LACP)
        ieee8023ad_lacp_input(ifp, m);
    else if (subtype == SLOWPROTOCOLS_MARKER)
        ieee8023ad_marker_input(ifp, m);
    else
        drop_unclaimed(ifp, m);
}

static pktqueue* queue_for(uint16_t type)
{
    switch (type) {
    case ETHERTYPE_IP:
        return pktq_of_family(AF_INET);
    case ETHERTYPE_ARP:
    case ETHERTYPE_REVARP:
        return pktq_of_family(AF_ARP);
    case ETHERTYPE_IPV6:
        return pktq_of_family(AF_INET6);
    default:
        // Null tells ether_input that no queue takes this type, and the frame is then counted and
        // dropped.
        return nullptr;
    }
}

// Whether an 802.3 frame carries AppleTalk under SNAP, and which kind.
static bool appletalk_snap(mbuf* m, atalk_frame* kind)
{
    uint8_t llc[LLC_SNAP_LEN];
    // Header and SNAP together take 14 + 8 = 22 bytes; a shorter frame cannot be AppleTalk. The
    // copy leaves the mbuf unchanged, so a frame that does not match can go on to the other tests.
    if (m->pkthdr.len < int(ETHER_HDR_LEN + sizeof llc))
        return false;
    m_copydata(m, ETHER_HDR_LEN, sizeof llc, llc);
    if (memcmp(llc, APPLETALK_SNAP, sizeof llc) == 0)
        *kind = atalk_frame::phase2;
    else if (memcmp(llc, AARP_SNAP, sizeof llc) == 0)
        *kind = atalk_frame::aarp;
    else
        return false;
    return true;
}

// Receives a frame from the input soft interrupt, without softnet_lock: the protocols are reached through
// their queues, the optional parts through their hooks.
void ether_input(ifnet* ifp, mbuf* m)
{
    // From here on the function owns the packet: each path frees it, queues it or hands it on.
    if (!(ifp->if_flags & IFF_UP)) {
        m_freem(m);
        return;
    }
    // Some drivers deliver the frame check sequence with the frame. A negative count trims from
    // the tail, and the flag is cleared so that nobody trims it a second time.
    if (m->flags & MF_HASFCS) {
        m_adj(m, -int(ETHER_CRC_LEN));
        m->flags &= ~MF_HASFCS;
    }
    // The header must be contiguous before it is read through a pointer. m_pullup frees the chain
    // when it fails, so only the error count remains to be done.
    if (m->len < int(ETHER_HDR_LEN) && !(m = m_pullup(m, ETHER_HDR_LEN))) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    const auto* eh = m->data_as<ether_header>();
    const uint16_t type = type_of(eh);

    if (ETHER_IS_MULTICAST(eh->ether_dhost)) {
        m->flags |= memcmp(eh->ether_dhost, etherbroadcastaddr, ETHER_ADDR_LEN) == 0 ? MF_BCAST : MF_MCAST;
        if_statinc(ifp, if_imcasts);
    } else if ((ifp->if_flags & IFF_PROMISC) && !for_us(ifp, eh)) {
        m->flags |= MF_PROMISC;
    }

    if (pfil_hook_get(PFIL_IN, ifp->if_pfil)) {
        // After an error or a null packet the frame belongs to the filter and must not be freed
        // here. Otherwise a hook may have put another mbuf in its place, so the header pointer is
        // fetched again.
        if (pfil_run_hooks(ifp->if_pfil, &m, ifp, PFIL_IN) != 0 || m == nullptr)
            return;
        eh = m->data_as<ether_header>();
    }

    // Frames of the VLANs on this interface lose their tag to the packet header before anyone sees them.
    if (type == ETHERTYPE_VLAN && ether_of(ifp)->ec_nvlans) {
        // The strip function frees the frame when it fails. The local type stays ETHERTYPE_VLAN
        // afterwards; the frame is recognised by MF_VLANTAG further down and does not reach the
        // switch on type.
        if (!(m = ether_strip_vlantag(m))) {
            if_statinc(ifp, if_ierrors);
            return;
        }
        eh = m->data_as<ether_header>();
    }

    // On a parent of CARP interfaces, a virtual host takes the frames for its virtual MAC, and each gets a
    // copy of every broadcast and multicast.
    if (ifp->if_carp && ifp->if_type != IFT_CARP && ether_hook.carp_input) {
        // Zero means CARP took the frame. This has to come before the promiscuous drop: a frame
        // for a virtual MAC does not match the parent's own address, so it may carry MF_PROMISC.
        if (ether_hook.carp_input(ifp, m) == 0)
            return;
        eh = m->data_as<ether_header>();
    }

    // A port of an aggregate gives its frames away, except slow-protocol ones, which carry the
    // link's own LACP and marker traffic and are handled on the port itself.
    if (ifp->if_agrprivate && type != ETHERTYPE_SLOWPROTOCOLS) {
        agr_input(ifp, m);
        return;
    }
    if (m->flags & MF_PROMISC) {
        m_freem(m);
        return;
    }

    // The flag is tested, not the type, so a frame that arrived with its tag already in the packet
    // header is treated like one stripped above. A frame that the VLAN hook hands back belongs to
    // no configured VLAN and is dropped as unclaimed.
    if (m->flags & MF_VLANTAG) {
        if (if_vlan_vlan_input_hook.is_set()) {
            m = if_vlan_vlan_input_hook.call_or(m, ifp, m);
            if (m == nullptr)
                return;
        }
        drop_unclaimed(ifp, m);
        return;
    }

    switch (type) {
    case ETHERTYPE_PPPOEDISC:
        pppoedisc_input(ifp, m);
        return;
    case ETHERTYPE_PPPOE:
        pppoe_input(ifp, m);
        return;
    case ETHERTYPE_SLOWPROTOCOLS:
        slow_protocols_input(ifp, m);
        return;
    case ETHERTYPE_ATALK:
    case ETHERTYPE_AARP:
        // With no AppleTalk input the break leads to the unclaimed drop below.
        if (ether_hook.atalk_input) {
            m_adj(m, ETHER_HDR_LEN);
            ether_hook.atalk_input(ifp, m, type == ETHERTYPE_AARP ? atalk_frame::aarp : atalk_frame::phase1);
            return;
        }
        break;
    default:
        // A type field of at most ETHERMTU is an 802.3 length. Take a 60-byte frame with length
        // 20: 14 + 20 = 34, so 26 bytes of padding come off the tail, then the 22 bytes of
        // Ethernet and SNAP headers off the front, leaving 12 for AppleTalk.
        if (atalk_frame kind; type <= ETHERMTU && ether_hook.atalk_input && appletalk_snap(m, &kind)) {
            // The length field says where the frame's padding begins.
            if (m->pkthdr.len > int(ETHER_HDR_LEN) + type)
                m_adj(m, int(ETHER_HDR_LEN) + type - m->pkthdr.len);
            m_adj(m, ETHER_HDR_LEN + LLC_SNAP_LEN);
            ether_hook.atalk_input(ifp, m, kind);
            return;
        }
        if (pktqueue* pq = queue_for(type)) {
            // The protocol queues expect packets without the Ethernet header. The IPv6 fast path
            // gets a pointer to the packet and returns true when it has taken it; otherwise the
            // packet is queued as usual.
            m_adj(m, ETHER_HDR_LEN);
            if (type == ETHERTYPE_IPV6 && ether_hook.ip6flow_fastforward &&
                ether_hook.ip6flow_fastforward(&m))
                return;
            // A refused packet still belongs to this function, so it is counted and freed here.
            if (!pktq_enqueue(pq, m, 0)) {
                if_statinc(ifp, if_iqdrops);
                m_freem(m);
            }
            return;
        }
        break;
    }
    drop_unclaimed(ifp, m);
}

// The range of Ethernet groups that a group address of some family stands for. The unspecified address of
// a family stands for all of its groups.
int ether_multiaddr(const sockaddr* sa, uint8_t low[ETHER_ADDR_LEN], uint8_t high[ETHER_ADDR_LEN])
{
    // On success low and high hold an inclusive range, the same address twice for a single group.
    // On failure they may be partly written.
    const auto* bytes = reinterpret_cast<const uint8_t*>(sa);
    switch (sa->sa_family) {
    case AF_UNSPEC:
        if (sa->sa_len < SOCKADDR_HEAD_SIZE + ETHER_ADDR_LEN)
            return EINVAL;
        memcpy(low, sa->sa_data, ETHER_ADDR_LEN);
        memcpy(high, low, ETHER_ADDR_LEN);
        break;
    case AF_INET: {
        if (sa->sa_len < INET_SOCKADDR_LEN)
            return EINVAL;
        const uint8_t* address = bytes + INET_ADDRESS_OFFSET;
        const uint8_t none[INET_ADDRESS_LEN] = {};
        memcpy(low, IPV4_GROUP_PREFIX, sizeof IPV4_GROUP_PREFIX);
        if (memcmp(address, none, sizeof none) == 0) {
            // All IPv4 groups: 01:00:5e:00:00:00 to 01:00:5e:7f:ff:ff. The top bit of the fourth
            // byte stays clear because just 23 bits of the group are mapped.
            low[3] = low[4] = low[5] = 0;
            memcpy(high, low, ETHER_ADDR_LEN);
            high[3] = 0x7f;
            high[4] = high[5] = 0xff;
            break;
        }
        if ((address[0] & 0xf0) != IPV4_MULTICAST_HIGH_NIBBLE)
            return EADDRNOTAVAIL;
        low[3] = address[1] & 0x7f;
        low[4] = address[2];
        low[5] = address[3];
        memcpy(high, low, ETHER_ADDR_LEN);
        break;
    }
    case AF_INET6: {
        if (sa->sa_len < INET6_SOCKADDR_LEN)
            return EINVAL;
        const uint8_t* address = bytes + INET6_ADDRESS_OFFSET;
        const uint8_t none[INET6_ADDRESS_LEN] = {};
        memcpy(low, IPV6_GROUP_PREFIX, sizeof IPV6_GROUP_PREFIX);
        if (memcmp(address, none, sizeof none) == 0) {
            memset(low + 2, 0, 4);
            memcpy(high, low, ETHER_ADDR_LEN);
            memset(high + 2, 0xff, 4);
            break;
        }
        if (address[0] != IPV6_MULTICAST_FIRST)
            return EADDRNOTAVAIL;
        // The last four bytes of the group follow the prefix: ff02::1 becomes 33:33:00:00:00:01.
        memcpy(low + 2, address + INET6_ADDRESS_LEN - 4, 4);
        memcpy(high, low, ETHER_ADDR_LEN);
        break;
    }
    default:
        return EAFNOSUPPORT;
    }
    // The IP prefixes have the multicast bit set, so this can reject only an address given
    // directly through AF_UNSPEC.
    return ETHER_IS_MULTICAST(low) ? 0 : EINVAL;
}

ether_multi* ether_lookup_multi(const uint8_t low[ETHER_ADDR_LEN], const uint8_t high[ETHER_ADDR_LEN],
                                ether_common* ec)
{
    // Both ends must match exactly: a single group lying inside a recorded range is not found and
    // gets a record of its own. The callers in this file hold ec_lock, without which the list
    // could change during the walk.
    for (ether_multi* enm : ec->ec_multiaddrs)
        if (memcmp(enm->enm_addrlo, low, ETHER_ADDR_LEN) == 0 &&
            memcmp(enm->enm_addrhi, high, ETHER_ADDR_LEN) == 0)
            return enm;
    return nullptr;
}

static bool add_reference(ether_common* ec, const uint8_t* low, const uint8_t* high)
{
    mutex_guard held(ec->ec_lock);
    ether_multi* enm = ether_lookup_multi(low, high, ec);
    if (enm)
        enm->enm_refcount++;
    return enm != nullptr;
}

// The protocols join groups with softnet_lock held, so nothing here waits for memory.
int ether_addmulti(const sockaddr* sa, ether_common* ec)
{
    uint8_t low[ETHER_ADDR_LEN], high[ETHER_ADDR_LEN];
    TRY(ether_multiaddr(sa, low, high));
    // A group already on the list needs no allocation and leaves the filter as it is, hence 0.
    if (add_reference(ec, low, high))
        return 0;
    auto* fresh = kmem_new<ether_multi>(KM_NOSLEEP);
    if (fresh == nullptr)
        return ENOMEM;
    memcpy(fresh->enm_addrlo, low, ETHER_ADDR_LEN);
    memcpy(fresh->enm_addrhi, high, ETHER_ADDR_LEN);
    fresh->enm_refcount = 1;
    {
        mutex_guard held(ec->ec_lock);
        // The lock was not held during the allocation, so another thread may have added the same
        // range. Looking again keeps the list free of duplicates, which the counting relies on.
        if (ether_multi* enm = ether_lookup_multi(low, high, ec)) {
            enm->enm_refcount++; // added meanwhile
        } else {
            // The exchange leaves fresh null once the list owns the record, and the test below
            // uses that to tell the two outcomes apart. ec_multicnt counts records, not
            // references.
            ec->ec_multiaddrs.push_back(std::exchange(fresh, nullptr));
            ec->ec_multicnt++;
        }
    }
    // ENETRESET is not a failure: it says the list has changed and the hardware filter must be
    // programmed again. Joining one group twice returns ENETRESET, then 0; leaving it twice
    // returns 0, then ENETRESET.
    if (fresh == nullptr)
        return ENETRESET;
    kmem_delete(fresh);
    return 0;
}

int ether_delmulti(const sockaddr* sa, ether_common* ec)
{
    uint8_t low[ETHER_ADDR_LEN], high[ETHER_ADDR_LEN];
    TRY(ether_multiaddr(sa, low, high));
    ether_multi* gone;
    {
        mutex_guard held(ec->ec_lock);
        ether_multi* enm = ether_lookup_multi(low, high, ec);
        // Leaving a group that was never joined, or was already left by everyone, gives ENXIO.
        if (enm == nullptr)
            return ENXIO;
        if (--enm->enm_refcount > 0)
            return 0;
        ec->ec_multiaddrs.remove(enm);
        ec->ec_multicnt--;
        gone = enm;
    }
    // The record is off the list, so nobody else can find it and it can be freed after the lock is
    // dropped.
    kmem_delete(gone);
    return ENETRESET;
}

// Starting and stopping follow the up flag; a running interface that stays up hears of the change through
// its callback, or is initialised again.
static int flags_changed(ifnet* ifp)
{
    ether_common* ec = ether_of(ifp);
    // The flags already hold the new state: running but no longer up means stop, up but not yet
    // running means start, and neither means there is nothing to do.
    switch (ifp->if_flags & (IFF_UP | IFF_RUNNING)) {
    case IFF_RUNNING:
        if_stop(ifp, 1);
        return 0;
    case IFF_UP:
        return if_init(ifp);
    case IFF_UP | IFF_RUNNING: {
        const int error = ec->ec_ifflags_cb ? ec->ec_ifflags_cb(ec) : ENETRESET;
        return error == ENETRESET ? if_init(ifp) : error;
    }
    default:
        return 0;
    }
}

int ether_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    ether_common* ec = ether_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    switch (command) {
    case SIOCINITIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        // The request's data is an ifaddr here, not an ifreq. Giving an interface an address
        // brings it up, but one that already runs is not initialised again, so its traffic is not
        // interrupted.
        ifp->if_flags |= IFF_UP;
        if (!(ifp->if_flags & IFF_RUNNING))
            TRY(if_init(ifp));
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET && ether_hook.arp_ifinit)
            ether_hook.arp_ifinit(ifp, ifa);
        return 0;
    }
    case SIOCSIFFLAGS:
        // The common code stores the new flags first, since flags_changed acts on what if_flags
        // holds.
        TRY(ifioctl_common(ifp, command, data));
        {
            const int error = flags_changed(ifp);
            if (ec->ec_lock == nullptr) // never attached as Ethernet: there is no multicast state
                return error;
            mutex_guard held(ec->ec_lock);
            // IFF_ALLMULTI mirrors the driver's ETHER_F_ALLMULTI, so whatever the request did to
            // that bit is overridden, even when starting or stopping failed.
            if (ec->ec_flags & ETHER_F_ALLMULTI)
                ifp->if_flags |= IFF_ALLMULTI;
            else
                ifp->if_flags &= ~IFF_ALLMULTI;
            return error;
        }
    case SIOCSIFMTU: {
        const int most = ec->ec_capenable & ETHERCAP_JUMBO_MTU ? int(ETHERMTU_JUMBO) : int(ETHERMTU);
        // The upper limit follows the capabilities that are enabled, not those the hardware merely
        // has. ENETRESET from the common code is reported as success, without another
        // initialisation.
        if (ifr->ifr_ifru.ifru_mtu < int(ETHERMIN) || ifr->ifr_ifru.ifru_mtu > most)
            return EINVAL;
        const int error = ifioctl_common(ifp, command, data);
        return error == ENETRESET ? 0 : error;
    }
    case SIOCADDMULTI:
        return ether_addmulti(ifreq_getaddr(command, ifr), ec);
    case SIOCDELMULTI:
        return ether_delmulti(ifreq_getaddr(command, ifr), ec);
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
    case OSIOCSIFMEDIA: // the media layer's compatibility hook converts these
    case OSIOCGIFMEDIA:
        if (ec->ec_ifmedia == nullptr)
            return ENOTTY;
        return ifmedia_ioctl(ifp, ifr, ec->ec_ifmedia, command);
    case SIOCGETHERCAP: {
        auto* request = static_cast<eccapreq*>(data);
        request->eccr_capabilities = int32_t(ec->ec_capabilities);
        request->eccr_capenable = int32_t(ec->ec_capenable);
        return 0;
    }
    case SIOCSIFCAP: {
        const int error = ifioctl_common(ifp, command, data);
        // Only ENETRESET means the enabled capabilities need to reach the hardware. An interface
        // that is not running picks them up at its next if_init.
        if (error != ENETRESET)
            return error;
        return ifp->if_flags & IFF_RUNNING ? if_init(ifp) : 0;
    }
    default:
        return ifioctl_common(ifp, command, data);
    }
}

// VLANs on top of this interface.
int ether_enable_vlan_mtu(ifnet* ifp)
{
    // Three kinds of result: -1 when the hardware lacks the capability, 0 when it is enabled, and
    // a positive error when initialising again failed. ether_add_vlantag depends on the sign.
    ether_common* ec = ether_of(ifp);
    if (!(ec->ec_capabilities & ETHERCAP_VLAN_MTU))
        return -1;
    if (ec->ec_capenable & ETHERCAP_VLAN_MTU)
        return 0;
    ec->ec_capenable |= ETHERCAP_VLAN_MTU;
    return ifp->if_flags & IFF_RUNNING ? if_init(ifp) : 0;
}

void ether_disable_vlan_mtu(ifnet* ifp)
{
    ether_common* ec = ether_of(ifp);
    if (!(ec->ec_capenable & ETHERCAP_VLAN_MTU))
        return;
    ec->ec_capenable &= ~ETHERCAP_VLAN_MTU;
    if (ifp->if_flags & IFF_RUNNING)
        (void)if_init(ifp);
}

int ether_add_vlantag(ifnet* ifp, uint16_t, bool* first)
{
    ether_common* ec = ether_of(ifp);
    // Only the number of VLANs is kept, not their tags. The first one enables the larger frames
    // and the last one to go disables them.
    const bool is_first = ec->ec_nvlans++ == 0;
    if (first)
        *first = is_first;
    if (is_first) {
        const int error = ether_enable_vlan_mtu(ifp);
        // A result of -1 is let through: the VLAN still works on such hardware, without the room
        // for full-sized tagged frames. A real error takes the count back.
        if (error > 0) {
            ec->ec_nvlans--;
            return error;
        }
    }
    return 0;
}

int ether_del_vlantag(ifnet* ifp, uint16_t)
{
    ether_common* ec = ether_of(ifp);
    if (ec->ec_nvlans == 0)
        return ENOENT;
    if (--ec->ec_nvlans == 0)
        ether_disable_vlan_mtu(ifp);
    return 0;
}

mbuf* ether_strip_vlantag(mbuf* m)
{
    constexpr int TAGGED_HEADER_LEN = ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
    // A tagged header takes 14 + 4 = 18 bytes. Whichever step fails, the frame is freed, so a null
    // result leaves the caller nothing to release.
    if (m->pkthdr.len < TAGGED_HEADER_LEN) {
        m_freem(m);
        return nullptr;
    }
    if (m->len < TAGGED_HEADER_LEN && !(m = m_pullup(m, TAGGED_HEADER_LEN)))
        return nullptr;
    auto* bytes = reinterpret_cast<uint8_t*>(m->data);
    // The tag value lies at offset 14, after the two addresses and the VLAN type. It must be read
    // before the addresses move.
    m->pkthdr.vlan_tag = load<be16>(bytes + 2 * ETHER_ADDR_LEN + ETHER_TYPE_LEN);
    m->flags |= MF_VLANTAG;
    // The twelve address bytes slide forward by four, over the VLAN type and tag, and end right
    // before the inner type at offset 16. Trimming four bytes from the front then leaves an
    // ordinary 14-byte header. The areas overlap, hence memmove.
    memmove(bytes + ETHER_VLAN_ENCAP_LEN, bytes, 2 * ETHER_ADDR_LEN);
    m_adj(m, ETHER_VLAN_ENCAP_LEN);
    return m;
}

int ether_inject_vlantag(mbuf** mp, uint16_t type, uint16_t tag)
{
    // The reverse of ether_strip_vlantag: four bytes are added in front and the first 18 are made
    // contiguous. The caller's pointer is updated in every case and is null after ENOBUFS, when
    // the frame is gone.
    mbuf* m = mbuf_prepend_fast(*mp, ETHER_VLAN_ENCAP_LEN, MB_DONTWAIT);
    if (m)
        m = m_pullup(m, ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN);
    *mp = m;
    if (m == nullptr)
        return ENOBUFS;
    auto* bytes = reinterpret_cast<uint8_t*>(m->data);
    // The addresses move back to the new start, which opens a gap at offsets 12 to 15 for the VLAN
    // type and tag, written in network byte order. The original type stays at offset 16.
    memmove(bytes, bytes + ETHER_VLAN_ENCAP_LEN, 2 * ETHER_ADDR_LEN);
    const be16 fields[2] = {type, tag};
    memcpy(bytes + 2 * ETHER_ADDR_LEN, fields, sizeof fields);
    return 0;
}

// Until IPv6 is there, its neighbours cannot be found.
[[gnu::weak]] int nd6_resolve(ifnet*, const rtentry*, mbuf* m, const sockaddr*, uint8_t*, size_t)
{
    // ether_output gives up its packet after any resolver error, so a resolver that fails must
    // free it, as here. A strong definition elsewhere replaces this one at link time.
    m_freem(m);
    return EAFNOSUPPORT;
}

[[gnu::weak]] void in6_ifdetach(ifnet*) {}
[[gnu::weak]] void in_restore_groups(ifnet*) {}

// Until the link layers that take these frames are there, they are dropped as for no protocol.
[[gnu::weak]] void pppoe_input(ifnet* ifp, mbuf* m) { drop_unclaimed(ifp, m); }
[[gnu::weak]] void pppoedisc_input(ifnet* ifp, mbuf* m) { drop_unclaimed(ifp, m); }
[[gnu::weak]] void agr_input(ifnet* ifp, mbuf* m) { drop_unclaimed(ifp, m); }
[[gnu::weak]] void ieee8023ad_lacp_input(ifnet* ifp, mbuf* m) { drop_unclaimed(ifp, m); }
[[gnu::weak]] void ieee8023ad_marker_input(ifnet* ifp, mbuf* m) { drop_unclaimed(ifp, m); }
