"""TCP over IPv6 against Linux's stack in a network namespace behind a TAP: socat as the peer for data each
way over a wire that loses frames, a refused connection, and scapy's packet-too-big shrinking a connection's
segments, with tshark judging what crossed the wire. These need root."""

import re
import subprocess
import time

from net.test_inet6_sockets import GUEST6, PEER6
from net.test_inet6_tap import MAC, counters, scapy, while_guest_runs
from net.test_inet_tap import (NamespacedMachine, first_difference, namespace, needs_root,  # noqa: F401
                               received_copy, run)
from net.test_tcp_tap import bulk_pattern

SIZE = 4 * 1024 * 1024


def tcp6_fields(pcap, display_filter, *fields):
    command = ["tshark", "-r", str(pcap), "-o", "tcp.check_checksum:TRUE", "-d", "tcp.port==7000,data",
               "-d", "tcp.port==7001,data", "-d", "tcp.port==7003,data", "-o", "tcp.desegment_tcp_streams:FALSE",
               "-Y", display_filter, "-T", "fields"]
    for field in fields:
        command += ["-e", field]
    return [line.split("\t") for line in run(*command).stdout.splitlines() if line]


def guest_on(lab, namespace, pcap, disk, wire=""):
    """The guest on the TAP, with its capture as machine.capture."""
    namespace.run("ip", "-6", "addr", "add", f"{PEER6}/64", "dev", "tap0", "nodad")
    capture = namespace.capture(pcap)
    machine = NamespacedMachine(namespace, [disk], ["--net", f"builtin=tap:tap0,mac={MAC}{wire}"])
    machine.capture = capture
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig le0 inet6 {GUEST6}/64 up")
    machine.run("sleep 3", seconds=60)  # duplicate address detection
    return machine


@needs_root
def test_four_megabytes_cross_each_way_over_a_lossy_wire_and_a_closed_port_refuses(lab, namespace, tmp_path):
    expected = bulk_pattern(SIZE)
    served = tmp_path / "served.bin"
    served.write_bytes(expected[::-1])
    received = tmp_path / "received.bin"
    receiver = namespace.listen(7000, "socat", "-u", "TCP6-LISTEN:7000,reuseaddr", f"CREATE:{received}",
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    namespace.listen(7001, "socat", "-u", f"OPEN:{served}", "TCP6-LISTEN:7001,reuseaddr",
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pcap = tmp_path / "tap.pcap"
    disk = lab.root_disk({"/tmp/outgoing.bin": expected})
    machine = guest_on(lab, namespace, pcap, disk, ",loss=0.01,seed=11")

    machine.run(f"nc6 -N {PEER6} 7000 < /tmp/outgoing.bin", seconds=600)
    machine.run(f"nc6 {PEER6} 7001 > /tmp/incoming.bin", seconds=600)
    output = machine.run(f"nc6 {PEER6} 7999", seconds=60, status=1)
    assert "nc: connect: ECONNREFUSED" in output, output
    counters = machine.run("netstat -s")
    machine.halt()
    namespace.stop(machine.capture)
    back = received_copy(receiver, received)
    assert back == expected, "Linux's copy: " + first_difference(expected, back)
    incoming = disk.read("/tmp/incoming.bin")
    assert incoming == served.read_bytes(), "the guest's copy: " + first_difference(served.read_bytes(), incoming)

    guest = f"ipv6.src == {GUEST6} && tcp"
    assert tcp6_fields(pcap, f"{guest} && (tcp.checksum.status == 0 || _ws.malformed)", "frame.number") == []
    # The SYNs offer what the link carries behind the two headers, with a window scale and timestamps.
    syns = tcp6_fields(pcap, f"{guest} && tcp.flags.syn == 1 && tcp.flags.ack == 0", "tcp.options.mss_val",
                       "tcp.options.wscale.shift", "tcp.options.timestamp.tsval")
    assert syns and all(mss == "1440" and shift and tsval for mss, shift, tsval in syns), syns
    assert tcp6_fields(pcap, f"{guest} && tcp.analysis.retransmission", "frame.number"), counters
    # The closed port answered with a reset, which is what the guest reported.
    assert tcp6_fields(pcap, f"ipv6.dst == {GUEST6} && tcp.srcport == 7999 && tcp.flags.reset == 1", "frame.number")


@needs_root
def test_a_packet_too_big_lowers_a_connections_path_mtu_and_segment_size(lab, namespace, tmp_path):
    namespace.listen(7003, "socat", "-u", "TCP6-LISTEN:7003,reuseaddr", "/dev/null",
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pcap = tmp_path / "tap.pcap"
    machine = guest_on(lab, namespace, pcap, lab.root_disk())
    peer = scapy(namespace, f"""
        def full_segment(p):
            return TCP in p and p[IPv6].src == '{GUEST6}' and p[TCP].dport == 7003 and p[IPv6].plen > 1400
        segment = sniff(iface=IFACE, count=1, timeout=120, lfilter=full_segment,
                        started_callback=lambda: print('ready', flush=True))[0]
        sendp(Ether(dst=GUEST_MAC) / IPv6(src='{PEER6}', dst='{GUEST6}') / ICMPv6PacketTooBig(mtu=1400)
              / Raw(bytes(segment[IPv6])[:1232]), iface=IFACE)
        print('told', flush=True)
        """)
    assert peer.stdout.readline().strip() == "ready"
    machine.guest("net/inet6_wire", "a_packet_too_big_shrinks_a_connections_segments", seconds=300)
    output, _ = peer.communicate(timeout=60)
    assert "told" in output, output
    machine.halt()
    namespace.stop(machine.capture)
    told = [int(n) for (n,) in tcp6_fields(pcap, "icmpv6.type == 2", "frame.number")]
    sizes = tcp6_fields(pcap, f"ipv6.src == {GUEST6} && !icmpv6 && tcp.dstport == 7003", "frame.number",
                        "ipv6.plen")
    before = [int(length) + 40 for number, length in sizes if int(number) < told[0]]
    after = [int(length) + 40 for number, length in sizes if int(number) > told[0]]
    assert max(before) == 1500 and after and max(after) == 1400, (before, after)
    assert not tcp6_fields(pcap, f"ipv6.src == {GUEST6} && ipv6.fraghdr", "frame.number")
    # (The quote in the packet-too-big is cut, so it is left out.)
    assert not tcp6_fields(pcap, f"ipv6.src == {GUEST6} && !icmpv6 && (tcp.checksum.status == 0 || _ws.malformed)",
                           "frame.number")


@needs_root
def test_a_guest_listener_takes_linuxs_connection_and_a_closed_port_resets(lab, namespace, tmp_path):
    pcap = tmp_path / "tap.pcap"
    machine = guest_on(lab, namespace, pcap, lab.root_disk())
    # Linux connects while the guest's clock runs in its sleep.
    sender = namespace.start("sh", "-c", f"sleep 2; echo from-linux | socat - TCP6:[{GUEST6}]:7005; "
                             f"sleep 1; socat - TCP6:[{GUEST6}]:7006 < /dev/null; echo refused $?",
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    listing = machine.run("nc6 -l -w 5 7005 > /tmp/got & sleep 1; netstat -a; sleep 7", seconds=120)
    output, _ = sender.communicate(timeout=60)
    assert re.search(r"^tcp6\s+0\s+0\s+\*\.7005\s+\*\.0\s*$", listing, re.M), listing
    assert "from-linux" in machine.run("cat /tmp/got")
    assert "Connection refused" in output and "refused 1" in output, output
    machine.halt()
    namespace.stop(machine.capture)
    # The listener's SYN-ACK and the closed port's reset, each with a good checksum (status 1).
    answers = tcp6_fields(pcap, f"ipv6.src == {GUEST6} && tcp.flags.syn == 1 && tcp.flags.ack == 1",
                          "tcp.srcport", "tcp.options.mss_val", "tcp.checksum.status")
    assert answers and all(port == "7005" and mss == "1440" and status == "1" for port, mss, status in answers), answers
    resets = tcp6_fields(pcap, f"ipv6.src == {GUEST6} && tcp.flags.reset == 1", "tcp.srcport", "tcp.checksum.status")
    assert ["7006", "1"] in resets, resets


@needs_root
def test_port_unreachables_for_its_syns_end_a_connection_attempt(lab, namespace, tmp_path):
    # Linux itself stays silent on the port, and a scripted peer answers each SYN with a port unreachable.
    namespace.run("nft", "add", "table", "inet", "silent")
    namespace.run("nft", "add", "chain", "inet", "silent", "input",
                  "{ type filter hook input priority 0; policy accept; }")
    namespace.run("nft", "add", "rule", "inet", "silent", "input", "tcp", "dport", "7010", "drop")
    pcap = tmp_path / "tap.pcap"
    machine = guest_on(lab, namespace, pcap, lab.root_disk())
    peer = scapy(namespace, f"""
        def syn(p):
            return TCP in p and p[IPv6].src == '{GUEST6}' and p[TCP].dport == 7010 and p[TCP].flags == 'S'
        def answer(p):
            sendp(Ether(dst=GUEST_MAC) / IPv6(src='{PEER6}', dst='{GUEST6}') / ICMPv6DestUnreach(code=4)
                  / Raw(bytes(p[IPv6])), iface=IFACE)
            print('answered', flush=True)
        sniff(iface=IFACE, timeout=90, lfilter=syn, prn=answer, started_callback=lambda: print('ready', flush=True))
        """)
    assert peer.stdout.readline().strip() == "ready"
    started = time.monotonic()
    output = machine.run(f"nc6 {PEER6} 7010", seconds=120, status=1)
    waited = time.monotonic() - started
    peer.kill()
    assert "nc: connect: ECONNREFUSED" in output, output
    machine.halt()
    namespace.stop(machine.capture)
    # A soft error at first (RFC 1122 4.2.3.9): the attempt ends once the SYN has gone a fifth time.
    syns = tcp6_fields(pcap, f"ipv6.src == {GUEST6} && !icmpv6 && tcp.dstport == 7010 && tcp.flags.syn == 1",
                       "frame.number")
    assert len(syns) == 5 and 14 < waited < 40, (syns, waited)


@needs_root
def test_hostile_segments_over_ipv6_are_counted_and_only_a_good_one_answered(lab, namespace, tmp_path):
    pcap = tmp_path / "tap.pcap"
    machine = guest_on(lab, namespace, pcap, lab.root_disk())
    before = counters(machine, "tcp")
    peer = scapy(namespace, f"""
        base = Ether(dst=GUEST_MAC) / IPv6(src='{PEER6}', dst='{GUEST6}')
        time.sleep(2)
        for frame in [base / TCP(sport=1000, dport=7, flags='S', chksum=0x1234),
                      base / TCP(sport=1001, dport=7, flags='S', dataofs=15),
                      base / TCP(sport=1002, dport=7, flags='S', dataofs=4),
                      base / TCP(sport=1003, dport=7, flags='S', dataofs=6) / Raw(bytes([2, 0, 0, 0])),
                      base / IPv6ExtHdrDestOpt() / TCP(sport=1004, dport=7, flags='S'),
                      Ether(dst='33:33:00:00:00:01') / IPv6(src='{PEER6}', dst='ff02::1')
                      / TCP(sport=1005, dport=7, flags='S'),
                      Ether(dst=GUEST_MAC) / IPv6(src='{PEER6}', dst='{GUEST6}', nh=6) / Raw(bytes(10))]:
            sendp(frame, iface=IFACE)
            time.sleep(0.2)
        print('sent', flush=True)
        """)
    assert "sent" in while_guest_runs(machine, peer, 6)
    after = counters(machine, "tcp")
    grown = {name: after[name] - before.get(name, 0) for name in after}
    assert grown["discarded for bad checksums"] == 1, grown
    assert grown["discarded for bad header offset fields"] == 2, grown
    assert grown["discarded for bad options"] == 1, grown
    assert grown["discarded because packet too short"] == 1, grown
    machine.run(f"ping6 -c 1 {PEER6}", seconds=60)
    machine.halt()
    namespace.stop(machine.capture)
    # Only the SYN behind a destination-options header reached a closed port and drew a reset.
    resets = tcp6_fields(pcap, f"ipv6.src == {GUEST6} && tcp.flags.reset == 1", "tcp.dstport")
    assert resets == [["1004"]], resets
