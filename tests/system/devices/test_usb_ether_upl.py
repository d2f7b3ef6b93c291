"""The host-to-host cable driver on the simulator's model, whose far host is the test: bare IPv4 packets
each way, one to a transfer, the 1024-byte limit on the MTU and on what is sent."""

import re

from scapy.layers.inet import ICMP, IP

from devices.test_usb import usb_boot
from devices.usb_ether import GUEST, PEER, counters, entries

def sent_packets(machine):
    return [(int(e[1], 16), bytes.fromhex(e[2])) for e in entries(machine, "tx")]


def up(machine):
    machine.run(f"ifconfig upl0 inet {GUEST} broadcast {PEER} up")  # the far end, on a point-to-point link


def test_upl_attaches_as_a_point_to_point_interface(lab):
    machine = usb_boot(lab, "r.1:pl2301", "r.2:pl2301:foreign", extra=["--usb", "r:hub"])
    log = machine.log
    assert re.findall(r"(upl\d) at uhub1 port (\d)", log) == [("upl0", "1")], log
    assert "upl0: Ethernet address" not in log
    up(machine)
    shown = machine.run("ifconfig upl0")
    assert "POINTOPOINT" in shown and "NOARP" in shown and "mtu 1024" in shown, shown
    assert "EINVAL" in machine.run("ifconfig upl0 mtu 1025", status=None)
    assert "mtu 1024" in machine.run("ifconfig upl0")
    machine.run("ifconfig upl0 mtu 576")
    assert "mtu 576" in machine.run("ifconfig upl0")


def test_upl_carries_bare_ipv4_both_ways(lab):
    machine = usb_boot(lab, "r:pl2301")
    up(machine)
    machine.command("eth-log", "r")
    # The guest answers the far host's echo requests, each a transfer of its own, with good checksums.
    for size in (56, 996):
        for sequence in range(100):  # the model holds 64 transfers at most
            request = IP(src=PEER, dst=GUEST) / ICMP(id=7, seq=sequence) / (bytes([sequence]) * size)
            machine.command("eth-inject", "r", bytes(request).hex())
            if sequence % 25 == 24:
                machine.run("sleep 1")
        replies = []
        for length, packet in sent_packets(machine):
            reply = IP(packet)
            assert length == len(packet) == reply.len, (length, packet[:20].hex())
            if ICMP in reply and reply[ICMP].type == 0:
                checked = IP(bytes(reply))
                del checked.chksum
                del checked[ICMP].chksum
                assert bytes(IP(bytes(checked))) == packet, packet.hex()
                replies.append(reply[ICMP].seq)
        assert sorted(replies) == list(range(100)), (size, replies)
    assert counters(machine, "upl0")[1] == 0

    # A packet that fills the MTU goes as one transfer of 1024 bytes.
    machine.run(f"ping -c 1 -s 996 {PEER}", status=None)
    assert [length for length, _ in sent_packets(machine)] == [1024]


def test_upl_refuses_what_does_not_fit_a_transfer(lab):
    machine = usb_boot(lab, "r:pl2301", kernel="TEST")
    up(machine)
    machine.command("eth-log", "r")
    machine.run("sysctl debug.run_test=upl_a_1025_byte_packet_is_refused_and_a_1024_byte_one_goes", seconds=120)
    assert [length for length, _ in sent_packets(machine)] == [1024], machine.log
