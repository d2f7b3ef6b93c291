"""The USB Ethernet framework, driven through the SMSC adapter's model: its life cycle leaves no memory
behind, flag changes re-initialise only when they must, the filter is left alone while the interface is
down, the transmit watchdog, sending without link, adapters pulled out under traffic, and a range of groups
that sets each adapter to all-multicast."""

import re

import pytest

from devices.test_usb import usb_boot
from devices.test_usb_ether_smsc import GUEST, PEER, PEER_MAC, counters, register_writes, sent_transfers

CHIP_RESET = (0x14, 0x8)  # HW_CFG's soft reset, the first write of the chip's initialisation


SLACK = 8
CACHE_GROUP_POOLS = {"pcgnormal", "pcglarge"}


def in_use(machine):
    values = dict(line.split("=") for line in machine.run("/tests/net/memory_in_use").splitlines() if "=" in line)
    return {name: int(count) for name, count in values.items()}


def resets(machine):
    log = machine.command("eth-log", "r").split(";")
    return sum(1 for entry in log if entry.startswith("w 0x00000014 0x00000008 "))


def released(machine):
    """What is in use once the sockets of finished pings and their routes, with the routes of an interface
    that went under them, have been let go: for some seconds after the processes are gone they are still
    held, and a reading then would count them."""
    for _ in range(20):
        counts = in_use(machine)
        if counts.get("socket", 0) == 0:
            return counts
        machine.run("sleep 3")
    raise AssertionError(counts)


def wait_for_link(machine, interface="usmsc0"):
    for _ in range(30):
        if "status: active" in machine.run(f"ifconfig {interface}"):
            return
        machine.run("sleep 1")
    raise AssertionError(machine.log)


def test_a_thousand_up_and_down_cycles_leave_memory_as_it_was(lab):
    machine = usb_boot(lab, "r:smsc95xx")
    machine.run(f"ifconfig usmsc0 inet {GUEST}/24 up; sleep 3; ifconfig usmsc0 down")
    in_use(machine)  # once, so that its own first run leaves nothing behind in the comparison
    before = in_use(machine)
    machine.run("for i in $(seq 1000); do ifconfig usmsc0 up; ifconfig usmsc0 down; done", seconds=3000)
    machine.run("ifconfig usmsc0 up; pcap -i usmsc0 -t 1 > /dev/null; ifconfig usmsc0 down")
    after = in_use(machine)
    assert "panic" not in machine.log
    assert after["mbufs"] == before["mbufs"], (before, after)
    # Caches and the shell's own work move a pool by a few items; a leak would move it by a thousand.
    grown = {name: (before.get(name, 0), count) for name, count in after.items() if count - before.get(name, 0) > 50}
    assert not grown, grown


def test_only_flags_that_need_it_reinitialise_the_chip(lab):
    machine = usb_boot(lab, "r:smsc95xx")
    machine.run(f"ifconfig usmsc0 inet {GUEST}/24 up")
    wait_for_link(machine)
    machine.command("eth-log", "r")
    machine.run("ifconfig usmsc0 debug; ifconfig usmsc0 -debug")
    assert resets(machine) == 0
    machine.run("pcap -i usmsc0 -t 1 > /dev/null")  # promiscuous for a second
    assert resets(machine) >= 2
    machine.run("ifconfig usmsc0 link0")
    assert resets(machine) >= 1


def test_a_group_joined_while_down_reaches_no_chip(lab):
    machine = usb_boot(lab, "r:smsc95xx")
    machine.run(f"ifconfig usmsc0 inet {GUEST}/24 up")
    wait_for_link(machine)
    machine.run("ifconfig usmsc0 down")
    machine.command("eth-log", "r")
    output = machine.run("/tests/net/usb_ether_groups joined", seconds=120)
    assert "joined" in output
    assert register_writes(machine) == {}


def test_the_watchdog_cancels_a_transfer_that_never_ends(lab):
    machine = usb_boot(lab, "r:smsc95xx")
    machine.run(f"ifconfig usmsc0 inet {GUEST}/24 up")
    wait_for_link(machine)
    machine.run(f"arp -s {PEER} {PEER_MAC}")
    machine.command("eth-hold-out", "r", "1")
    before = counters(machine)
    machine.run(f"ping -c 1 {PEER}", status=None)
    machine.run("sleep 7")
    assert machine.log.count("usmsc0: watchdog timeout\n") == 1, machine.log
    assert counters(machine)[3] - before[3] == 1
    machine.command("eth-hold-out", "r", "0")
    machine.command("eth-log", "r")
    machine.run(f"ping -c 2 {PEER}", status=None)
    assert len(sent_transfers(machine)) >= 2


def test_nothing_is_sent_without_link_and_what_waited_leaves_with_it(lab):
    machine = usb_boot(lab, "r:smsc95xx")
    machine.command("phy-link", "r", "0")
    machine.run(f"ifconfig usmsc0 inet {GUEST}/24 up")
    machine.run("sleep 3")
    machine.command("eth-log", "r")
    machine.run(f"ping -c 3 {PEER}", status=None)
    assert sent_transfers(machine) == []
    machine.command("phy-link", "r", "1")
    wait_for_link(machine)
    machine.run("sleep 2")
    # The ARP requests of the three pings, which waited.
    assert [t[1] for t in sent_transfers(machine)].count("50") >= 1, machine.log


@pytest.mark.parametrize("kind", ["smsc95xx", "cdc-ether", "rndis", "dm9601", "mcs7830", "rtl8150", "pegasus", "catc",
                                  "kl5kusb101:warm", "asix", "rtl8153", "ax88179",
                                  "lan78xx"])
def test_fifty_unplugs_under_traffic(lab, kind):
    """Each time the adapter goes in the middle of a ping: no panic, the interface leaves the list, and the
    next adapter attaches as a new unit that works. What is in use after the last 25 is what it was after
    the first 25: the first plugs of any USB device, a keyboard's too, fill caches that then stay as they are."""
    name = {"smsc95xx": "usmsc", "cdc-ether": "cdce", "rndis": "urndis", "dm9601": "udav", "mcs7830": "mos", "rtl8150": "url",
            "pegasus": "aue", "catc": "cue", "kl5kusb101:warm": "kue", "asix": "axe", "rtl8153": "ure", "ax88179": "axen", "lan78xx": "mue"}[kind]
    machine = usb_boot(lab, f"r:{kind}")
    machine.run(f"ifconfig {name}0 inet {GUEST}/24 up")
    in_use(machine)
    for cycle in range(50):
        machine.run(f"arp -s {PEER} {PEER_MAC}", status=None)
        machine.start(f"ping -c 3 {PEER}")
        machine.run_for(1.3)
        machine.command("usb-unplug", "r")
        output = machine.finish(seconds=120, status=None)
        assert "panic" not in output
        assert f"{name}0" not in machine.run("ifconfig -a"), machine.log
        if cycle == 24:
            before = released(machine)
        machine.command("usb-plug", "r", *(kind.split(":") + [""])[:2])
        machine.expect(re.compile(rf"{name}0: Ethernet address .*\n"), seconds=60)
        machine.run(f"ifconfig {name}0 inet {GUEST}/24 up")
    if kind in ("smsc95xx", "dm9601", "mcs7830", "rtl8150", "pegasus", "asix", "rtl8153", "ax88179", "lan78xx"):
        wait_for_link(machine, f"{name}0")
    assert "bytes from" not in machine.run(f"ping -c 1 {PEER}", status=None)  # it sends; nobody answers
    machine.command("usb-unplug", "r")
    after = released(machine)

    assert "panic" not in machine.log
    assert after["mbufs"] == before["mbufs"], (before, after)
    # Caches move a pool by a few items; a leak would move it by a cycle's worth each cycle. The pools of the
    # caches' own groups say only how much the caches hold, which a drain anywhere empties at once (a
    # reading of 22 or of 2 before, of 19 after, has been seen): what they hold shows in its own pool.
    grown = {n: (before.get(n, 0), c) for n, c in after.items()
             if c - before.get(n, 0) > SLACK and n not in CACHE_GROUP_POOLS}
    assert not grown, grown


def test_a_packet_the_adapter_refuses_does_not_block_the_queue(lab):
    machine = usb_boot(lab, "r:smsc95xx", kernel="TEST")
    machine.run(f"ifconfig usmsc0 inet {GUEST}/24 up")
    wait_for_link(machine)
    machine.command("eth-log", "r")
    machine.run("sysctl debug.run_test=usbnet_a_packet_the_adapter_refuses_is_dropped_and_the_next_goes", seconds=120)
    assert ["tx", "68", "0x0000303c", "0x0000003c"] in sent_transfers(machine)


FILTERING = {"usmsc0": "smsc95xx", "udav0": "dm9601", "mos0": "mcs7830", "url0": "rtl8150", "aue0": "pegasus",
             "cue0": "catc", "kue0": "kl5kusb101:warm", "axe0": "asix", "axen0": "ax88179", "ure0": "rtl8153",
             "mue0": "lan78xx"}


@pytest.mark.parametrize("interface", FILTERING)
def test_a_range_of_groups_makes_the_adapter_hear_every_group(lab, interface):
    """Before, the chip's filter keeps out a frame to a group nobody joined; with the range of all IPv4
    groups in the list the driver sets the chip to all-multicast, and the frame comes in."""
    machine = usb_boot(lab, f"r:{FILTERING[interface]}")
    machine.run(f"ifconfig {interface} inet {GUEST}/24 up")
    if interface not in ("cue0", "kue0"):
        wait_for_link(machine, interface)
    frame = "01005e7f0009" + PEER_MAC.replace(":", "") + "0800" + "00" * 46
    received = []
    for step in ("before", "range"):
        if step == "range":
            assert f"range on {interface}\n" in machine.run("/tests/net/usb_ether_groups range")
        before = counters(machine, interface)
        machine.command("eth-frame", "r", frame)
        machine.run("sleep 1")
        received.append(counters(machine, interface)[0] - before[0])
    assert received == [0, 1], received


def test_groups_joined_while_the_adapter_never_answers_leave_the_stack_running(lab):
    """The adapter leaves every control request unanswered. An IPv6 address (whose groups are joined under
    the stack's lock) and IPv4 groups are taken at once, the stack goes on (loopback answers) while the
    filter's transfers wait for their time-outs, and the adapter pulled out then goes while its filter is
    still being programmed."""
    machine = usb_boot(lab, "r:smsc95xx")
    machine.run(f"ifconfig lo0 inet 127.0.0.1 up; ifconfig usmsc0 inet {GUEST}/24 up")
    wait_for_link(machine)
    machine.run("sleep 3")
    machine.command("usb-fault", "r", "0", "out", "nak", "1000000000")
    machine.run("ifconfig usmsc0 inet6 2001:db8::2/64", seconds=3)
    machine.run("/tests/net/usb_ether_groups joined > /tmp/groups &")
    assert "joined" in machine.run("sleep 1; cat /tmp/groups", seconds=3)
    assert "bytes from 127.0.0.1" in machine.run("ping -c 1 127.0.0.1", seconds=3)
    machine.expect("usmsc0: warning: Failed to write register 0x10c\n", seconds=20)

    machine.command("usb-unplug", "r")
    machine.expect("usmsc0: detached\n", seconds=20)
    assert "usmsc0" not in machine.run("ifconfig -a", seconds=10)
    assert "received 0" in machine.run("sleep 11; cat /tmp/groups", seconds=30)
    assert "panic" not in machine.log
