// Cutting a large TCP segment over IPv6 into packets in software, for interfaces that cannot segment.
#include "abi/in.h"
#include "abi/ip6.h"
#include "abi/tcp.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "netinet6/ip6_var.h"

// Builds one TCP packet whose payload is exactly four segments long, hands it to tcp6_segment, and
// takes apart the list that comes back. Each resulting packet is checked for length, sequence
// number, checksum and payload against the headers and bytes the big one was made from.
KERNEL_TEST(a_large_segment_becomes_packets_of_one_segment_each)
{
    constexpr int mss = 1440, count = 4, payload = mss * count;
    ip6_hdr ip6{};
    ip6.ip6_flow = htonl(0x60000000);
    ip6.ip6_nxt = IPPROTO_TCP;
    ip6.ip6_hlim = 64;
    // The IPv6 length leaves out its own 40-byte header: 20 + 5760 = 5780.
    ip6.ip6_plen = htons(uint16_t(sizeof(tcphdr) + payload));
    ip6.ip6_src.s6_addr[0] = 0x20, ip6.ip6_src.s6_addr[1] = 0x01, ip6.ip6_src.s6_addr[15] = 1;
    ip6.ip6_dst.s6_addr[0] = 0xfe, ip6.ip6_dst.s6_addr[1] = 0x80,
    ip6.ip6_dst.s6_addr[3] = 2; // zone 2 embedded
    ip6.ip6_dst.s6_addr[15] = 1;
    tcphdr th{};
    th.th_sport = htons(1234);
    th.th_dport = htons(80);
    // The start is 4096 below the wrap, so the fourth segment, 4320 bytes on, has sequence number
    // 224.
    th.th_seq = htonl(0xfffff000); // the numbers wrap within the segment
    th.th_offx2 = 5 << 4;
    th.th_flags = 0x18;
    th.th_win = htons(8192);

    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m_copyback(m, 0, sizeof ip6, &ip6);
    m_copyback(m, sizeof ip6, sizeof th, &th);
    static uint8_t bytes[payload];
    // i * 7 alone repeats every 256 bytes; adding i / 256 makes a piece copied from 256 bytes off
    // compare unequal.
    for (int i = 0; i < payload; i++)
        bytes[i] = uint8_t(i * 7 + i / 256);
    m_copyback(m, sizeof ip6 + sizeof th, payload, bytes);
    CHECK_EQ(m->pkthdr.len, int(sizeof ip6 + sizeof th) + payload);
    m->pkthdr.segsz = mss;
    m->pkthdr.csum_flags = CSUMF_TSOv6;

    mbuf* segments = tcp6_segment(m, 0);
    CHECK(segments != nullptr);
    int i = 0;
    while (mbuf* segment = segments) {
        // The link is taken before m_freem releases the segment that holds it.
        segments = std::exchange(segment->nextpkt, nullptr);
        CHECK_EQ(segment->pkthdr.len, 40 + 20 + mss);
        CHECK_EQ(segment->pkthdr.csum_flags, 0u);
        ip6_hdr out_ip6;
        tcphdr out_th;
        m_copydata(segment, 0, sizeof out_ip6, &out_ip6);
        m_copydata(segment, sizeof out_ip6, sizeof out_th, &out_th);
        CHECK_EQ(ntohs(out_ip6.ip6_plen), 20 + mss);
        // The sum is done in 32 bits so that it wraps as sequence numbers do.
        CHECK_EQ(ntohl(out_th.th_seq), 0xfffff000u + uint32_t(i * mss));
        CHECK_EQ(ntohs(out_th.th_dport), 80);
        // Checked with the pseudo-header, whose destination leaves the zone out.
        CHECK_EQ(in6_cksum(segment, IPPROTO_TCP, 40, 20 + mss), 0);
        static uint8_t data[mss];
        m_copydata(segment, 60, mss, data);
        CHECK(memcmp(data, bytes + i * mss, mss) == 0);
        m_freem(segment);
        i++;
    }
    // The loop checks only the packets it meets, so a list that ends early shows up here.
    CHECK_EQ(i, count);
}
