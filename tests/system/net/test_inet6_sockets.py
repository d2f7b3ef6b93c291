"""IPv6 sockets against Linux in a namespace behind a TAP: UDP with socat, raw ICMPv6 with ping6, options and
control messages with scapy as the scripted peer, and tshark judging what crossed the wire."""

import re
import subprocess
import textwrap
import time

from net.echoes import echoes
from net.test_inet6_tap import MAC, counters, guest6, scapy, while_guest_runs
from net.test_inet_tap import GUEST, PEER, namespace, needs_root, tshark_fields  # noqa: F401

GUEST6 = "2001:db8:1::5"
PEER6 = "2001:db8:1::1"


def guest_with_global(lab, namespace, pcap):
    namespace.run("ip", "-6", "addr", "add", f"{PEER6}/64", "dev", "tap0", "nodad")
    machine = guest6(lab, namespace, pcap)
    machine.run(f"ifconfig le0 inet6 {GUEST6}/64")
    machine.run("sleep 2", seconds=60)
    return machine


@needs_root
def test_udp_datagrams_cross_both_ways_and_large_ones_leave_in_fragments(lab, namespace, tmp_path):
    pcap = tmp_path / "tap.pcap"
    machine = guest_with_global(lab, namespace, pcap)
    namespace.start("socat", "UDP6-RECVFROM:7777,fork", "EXEC:cat", stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    time.sleep(1)
    machine.run("echo hello-zorvik > /tmp/line")
    output = machine.run(f"nc6 -u -w 3 {PEER6} 7777 < /tmp/line", seconds=60)
    assert "hello-zorvik" in output

    # 3,000 bytes leave as three fragments that Linux puts together and echoes whole.
    machine.run("dd if=/dev/zero bs=3000 count=1 2>/dev/null | tr '\\0' x > /tmp/big")
    output = machine.run(f"nc6 -u -w 3 {PEER6} 7777 < /tmp/big | wc -c", seconds=60)
    assert output.split()[0] == "3000", output
    time.sleep(1)
    # The capture goes on: these read what it has written so far.
    fragments = tshark_fields(pcap, f"ipv6.src == {GUEST6} && ipv6.fraghdr", "ipv6.plen", live=True)
    assert [int(length) for (length,) in fragments][:3] == [1456, 1456, 120], fragments
    assert not tshark_fields(pcap, "udp.checksum.status == 0", "frame.number", live=True)
    # Datagrams of every size up to 8,000 bytes come back unchanged, Linux fragmenting its own echo.
    for size in (1, 1232, 1233, 8000):
        machine.run(f"dd if=/dev/urandom of=/tmp/sent bs={size} count=1 2>/dev/null")
        machine.run(f"nc6 -u -w 3 {PEER6} 7777 < /tmp/sent > /tmp/back", seconds=60)
        assert machine.run("cmp /tmp/sent /tmp/back && wc -c < /tmp/back").split() == [str(size)], size
    time.sleep(1)
    assert tshark_fields(pcap, f"ipv6.src == {PEER6} && ipv6.fraghdr", "frame.number"), "Linux sent no fragments"

    # A server in the guest takes Linux's datagram (the guest sleeps meanwhile, so that its clock runs).
    sender = namespace.start("sh", "-c", f"sleep 2; echo from-linux | socat - UDP6-SENDTO:[{GUEST6}]:7778")
    machine.run("nc6 -u -l -w 3 7778 > /tmp/got & sleep 8", seconds=120)
    sender.wait(timeout=30)
    assert "from-linux" in machine.run("cat /tmp/got")



@needs_root
def test_ping6_matches_replies_and_its_filter_hides_them(lab, namespace, tmp_path):
    machine = guest_with_global(lab, namespace, tmp_path / "tap.pcap")
    output = machine.run(f"ping6 -c 3 -s 100 {PEER6}", seconds=120)
    assert len(re.findall(rf"108 bytes from {PEER6}: icmp_seq=\d hlim=64", output)) == 3, output
    assert (3, 3, 0) in echoes(output)
    assert "wrong" not in output
    output = machine.run(f"ping6 -c 2 -b 129 {PEER6}", seconds=120, status=2)
    assert (2, 0, 0) in echoes(output)
    # Linux saw requests with the hop limit asked for.
    machine.run(f"ping6 -c 1 -h 7 {PEER6}", seconds=60)
    time.sleep(1)
    assert ["7"] in tshark_fields(tmp_path / "tap.pcap", f"icmpv6.type == 128 && ipv6.src == {GUEST6}", "ipv6.hlim")


@needs_root
def test_a_peers_hop_limit_reaches_the_socket_and_its_packet_too_big_the_path(lab, namespace, tmp_path):
    pcap = tmp_path / "tap.pcap"
    machine = guest_with_global(lab, namespace, pcap)
    peer = scapy(namespace, f"""
        for _ in range(20):
            sendp(Ether(dst=GUEST_MAC) / IPv6(src='{PEER6}', dst='{GUEST6}', hlim=7) / UDP(sport=1234, dport=7000)
                  / Raw(b'seven'), iface=IFACE)
            time.sleep(0.5)
        """)
    machine.guest("net/inet6_wire", "a_peer_datagram_brings_its_hop_limit_and_interface", seconds=300)
    peer.kill()

    namespace.start("socat", "-u", "UDP6-RECV:7777", "/dev/null", stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    peer = scapy(namespace, f"""
        def first_fragment(p):
            return IPv6ExtHdrFragment in p and p[IPv6ExtHdrFragment].offset == 0 and p[IPv6].dst == '{PEER6}'
        fragment = sniff(iface=IFACE, count=1, timeout=60, lfilter=first_fragment,
                         started_callback=lambda: print('ready', flush=True))[0]
        quote = bytes(fragment[IPv6])[:1232]
        for mtu in (1400, 40):
            sendp(Ether(dst=GUEST_MAC) / IPv6(src='{PEER6}', dst='{GUEST6}') / ICMPv6PacketTooBig(mtu=mtu)
                  / Raw(quote), iface=IFACE)
            print('told', mtu, flush=True)
            time.sleep(3)
        """)
    # The guest sends its one big datagram only once the peer listens for its first fragment.
    assert peer.stdout.readline().strip() == "ready"
    machine.guest("net/inet6_wire", "a_packet_too_big_lowers_the_path_mtu", seconds=300)
    output, _ = peer.communicate(timeout=60)
    # A host route learned the MTU; like the prefix it was cloned from, it is reached on the link itself.
    assert re.search(rf"{PEER6}\s+link#1\s+UHD\s+le0", machine.run("netstat -r"))
    assert "told 40" in output, output
    time.sleep(1)
    told = [int(n) for (n,) in tshark_fields(pcap, "icmpv6.type == 2", "frame.number")]
    sizes = tshark_fields(pcap, f"ipv6.src == {GUEST6} && ipv6.fraghdr && !icmpv6", "frame.number", "ipv6.plen")
    before = [int(length) + 40 for number, length in sizes if int(number) < told[0]]
    after = [int(length) + 40 for number, length in sizes if told[0] < int(number)]
    assert max(before) == 1496 and after and max(after) <= 1400, (before, after)


@needs_root
def test_raw_input_answers_unknown_headers_and_shuffled_fragments_reach_udp(lab, namespace, tmp_path):
    machine = guest_with_global(lab, namespace, tmp_path / "tap.pcap")
    peer = scapy(namespace, f"""
        base = Ether(dst=GUEST_MAC) / IPv6(src='{PEER6}', dst='{GUEST6}')
        def problem(p):
            return ICMPv6ParamProblem in p
        time.sleep(2)
        for name, packet in [('unknown', base / IPv6ExtHdrDestOpt(nh=253) / Raw(b'x' * 14)),
                             ('none', IPv6(src='{PEER6}', dst='{GUEST6}', nh=59) / Raw(b'y' * 8)),
                             ('short', base / IPv6ExtHdrFragment(nh=17, m=1, id=7) / Raw(b'z' * 13)),
                             ('beyond', base / IPv6ExtHdrFragment(nh=17, offset=8190, m=1, id=8) / Raw(b'w' * 16))]:
            if name == 'none':
                packet = Ether(dst=GUEST_MAC) / packet
            answer = exchange(packet, problem)
            print(name, 'none' if answer is None else f"code={{answer.code}} ptr={{answer.ptr}}", flush=True)
        datagram = IPv6(src='{PEER6}', dst='{GUEST6}') / UDP(sport=5000, dport=7000) / Raw(b'shuffled-' * 100)
        whole = bytes(datagram[UDP])
        pieces = [(at, whole[at:at + 304]) for at in range(0, len(whole), 304)]
        random.shuffle(pieces)
        for at, piece in pieces:
            more = at + len(piece) < len(whole)
            sendp(base / IPv6ExtHdrFragment(nh=17, offset=at // 8, m=int(more), id=99) / Raw(piece), iface=IFACE)
        print('sent', len(pieces), flush=True)
        """)
    machine.run("nc6 -u -l -w 3 7000 > /tmp/got & sleep 14", seconds=200)
    output, _ = peer.communicate(timeout=60)
    assert "unknown code=1 ptr=40" in output, output
    assert "none none" in output, output
    assert "short code=0 ptr=4" in output, output
    assert "beyond code=0 ptr=42" in output, output
    assert machine.run("cat /tmp/got") == "shuffled-" * 100


@needs_root
def test_redirects_from_the_router_are_taken_and_others_refused(lab, namespace, tmp_path):
    machine = guest_with_global(lab, namespace, tmp_path / "tap.pcap")
    peer = scapy(namespace, f"""
        def redirect(source, hlim, destination, quoted=b''):
            frame = (Ether(dst=GUEST_MAC) / IPv6(src=source, dst='{GUEST6}', hlim=hlim)
                     / ICMPv6ND_Redirect(tgt='fe80::aa', dst=destination)
                     / ICMPv6NDOptDstLLAddr(lladdr='02:00:00:00:00:aa'))
            if quoted:
                frame = frame / ICMPv6NDOptRedirectedHdr(pkt=IPv6(src='{GUEST6}', dst=destination)
                                                         / ICMPv6EchoRequest(data=quoted))
            return frame
        time.sleep(3)
        for _ in range(15):
            # Those for ::a and ::b quote the packet they answer, as routers do: a frame of 254 bytes,
            # more than the first mbuf of a received frame holds, and one of 1158 bytes, in a cluster.
            sendp([redirect('fe80::99', 255, '2001:db8:9::a', b'q' * 100),
                   redirect('fe80::99', 255, '2001:db8:9::b', b'q' * 1000),
                   redirect('fe80::99', 255, '2001:db8:9::7'), redirect('{PEER6}', 255, '2001:db8:9::8'),
                   redirect('fe80::99', 64, '2001:db8:9::9')], iface=IFACE)
            time.sleep(1)
        """)
    machine.guest("net/inet6_wire", "redirects_from_the_router_change_its_route", seconds=300)
    peer.kill()
    peer.wait(timeout=30)
    # 0 ends the redirect routes' queue, which takes its routes away at once; a later value starts another.
    machine.run("sysctl -w net.inet6.icmp6.redirtimeout=0 && sysctl -w net.inet6.icmp6.redirtimeout=600")
    for last in ("7", "a", "b"):
        route = machine.run(f"route get 2001:db8:9::{last}")
        flags = re.search(r"^flags: (\S*)$", route, re.M)
        assert re.search(r"^gateway: fe80::99\b", route, re.M) and flags and "H" not in flags[1], route


@needs_root
def test_a_group_is_reported_and_a_silent_neighbour_reported_down(lab, namespace, tmp_path):
    pcap = tmp_path / "tap.pcap"
    machine = guest_with_global(lab, namespace, pcap)
    machine.guest("net/inet6_wire", "a_group_is_joined_once_and_left", seconds=120)
    machine.run("sleep 1", seconds=60)
    time.sleep(1)
    messages = tshark_fields(pcap, f"eth.src == {MAC} && icmpv6.mld.multicast_address == ff05::1:3",
                             "icmpv6.type", "ipv6.dst", live=True)  # the capture goes on
    assert ["131", "ff05::1:3"] in messages, messages
    assert ["132", "ff02::2"] in messages, messages

    machine.guest("net/inet6_wire", "a_silent_neighbour_is_reported_down_to_a_connected_sender", seconds=120)
    solicitations = tshark_fields(pcap, "icmpv6.type == 135 && icmpv6.nd.ns.target_address == 2001:db8:1::77",
                                  "ipv6.dst")
    assert solicitations == [["ff02::1:ff00:77"]] * 3, solicitations


@needs_root
def test_an_atomic_fragment_is_taken_at_once_and_maxfrags_0_takes_none(lab, namespace, tmp_path):
    machine = guest_with_global(lab, namespace, tmp_path / "tap.pcap")
    script = f"""
        base = Ether(dst=GUEST_MAC) / IPv6(src='{PEER6}', dst='{GUEST6}')
        time.sleep(2)
        for piece, at, more in PIECES:
            sendp(base / IPv6ExtHdrFragment(nh=17, offset=at, m=more, id=ID) / Raw(piece), iface=IFACE)
        """
    # The UDP sums are those of the whole datagram, which scapy computes with the IPv6 header under it.
    datagram = f"bytes((IPv6(src='{PEER6}', dst='{GUEST6}') / UDP(sport=5000, dport=7000) / Raw(b'atomic'))[UDP])"
    atomic = scapy(namespace, script.replace("PIECES", f"[({datagram}, 0, 0)]").replace("ID", "5"))
    machine.run("nc6 -u -l -w 3 7000 > /tmp/got & sleep 8", seconds=200)
    atomic.communicate(timeout=60)
    assert machine.run("cat /tmp/got") == "atomic"

    machine.run("sysctl -w net.inet6.ip6.maxfrags=0")
    whole = f"bytes((IPv6(src='{PEER6}', dst='{GUEST6}') / UDP(sport=5000, dport=7001) / Raw(b'x' * 100))[UDP])"
    split = f"[({whole}[:56], 0, 1), ({whole}[56:], 7, 0)]"
    dropped = scapy(namespace, script.replace("PIECES", split).replace("ID", "6"))
    machine.run("nc6 -u -l -w 3 7001 > /tmp/none & sleep 8", seconds=200)
    dropped.communicate(timeout=60)
    assert machine.run("cat /tmp/none") == ""


@needs_root
def test_a_socket_open_to_ipv4_hears_linuxs_ipv4_datagram_and_answers_in_ipv4(lab, namespace, tmp_path):
    pcap = tmp_path / "tap.pcap"
    machine = guest_with_global(lab, namespace, pcap)
    machine.run(f"ifconfig le0 inet {GUEST}/24")
    sender = namespace.start("/usr/bin/python3", "-c", textwrap.dedent(f"""
        import socket
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(('{PEER}', 7200))
        s.settimeout(0.5)
        for _ in range(60):
            s.sendto(b'mapped', ('{GUEST}', 7100))
            s.sendto(b'mapped', ('{GUEST}', 7101))
            try:
                print('reply', s.recvfrom(64)[0].decode(), flush=True)
                break
            except socket.timeout:
                pass
        """), stdout=subprocess.PIPE, text=True)
    machine.guest("net/inet6_wire", "a_mapped_socket_takes_linuxs_ipv4_datagram_and_answers_it", seconds=300)
    output, _ = sender.communicate(timeout=60)
    assert "reply back" in output, output
    time.sleep(1)
    # The answer left as IPv4; the IPv6-only socket's port was closed to IPv4.
    assert tshark_fields(pcap, f"ip.src == {GUEST} && udp.srcport == 7100", "frame.number")
    assert tshark_fields(pcap, f"ip.src == {GUEST} && icmp.type == 3 && icmp.code == 3", "frame.number")

